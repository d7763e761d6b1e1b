#include "carving/analysers/qtboxtypes.h"

#include <algorithm>
#include <array>

namespace kv {

namespace {

// QuickTime's top-level atoms, fragments included (as ffmpeg writes them),
// and the thumbnail some cameras write under a name with a blank.
constexpr std::array<std::string_view, 11> kQuickTimeBoxes = {
    "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "moof", "mfra", "sidx", "thm "};

// ISO base media files (MP4, 3GPP, Flash MP4, HEIF and their kin).
constexpr std::array<std::string_view, 17> kIsoMediaBoxes = {
    "moov", "mdat", "free", "skip", "wide", "meta", "moof", "mfra", "pdin",
    "styp", "sidx", "ssix", "prft", "emsg", "meco", "uuid", "thm "};

// JPEG 2000 pictures (JP2, JPX, JPM) and Motion JPEG 2000 movies, which
// are ISO base media files after their signature box.
constexpr std::array<std::string_view, 31> kJpeg2000Boxes = {
    "jp2h", "jp2c", "jp2i", "rreq", "jpch", "jplh", "cgrp", "ftbl", "dtbl", "comp", "asoc",
    "drep", "bfil", "gtso", "chck", "mp7b", "uinf", "uuid", "xml ", "free", "mhdr", "pcol",
    "page", "pagt", "sdat", "objc", "mdat", "moov", "moof", "mfra", "skip"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isTextByte(uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r';
}

// An "ftyp" box beyond this holds more compatible brands than any writer
// lists.
constexpr uint64_t kLargestFileTypeBox = 4096;
// Size, type, major brand, minor version.
constexpr uint64_t kSmallestFileTypeBox = 16;

}  // namespace

bool isTopLevelBox(TBoxFormat format, std::string_view type) {
    switch (format) {
        case TBoxFormat::QuickTime:
            return listed(kQuickTimeBoxes, type);
        case TBoxFormat::IsoMedia:
            return listed(kIsoMediaBoxes, type);
        case TBoxFormat::Jpeg2000:
            return listed(kJpeg2000Boxes, type);
    }
    return false;
}

bool isOwnBoxType(TBoxFormat format, std::string_view type) {
    // A file type box begins the next file.
    if (format == TBoxFormat::Jpeg2000 || type.size() != 4 || type == "ftyp") {
        return false;
    }
    const bool lower = std::all_of(type.begin(), type.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c); });
    const bool upper = std::all_of(type.begin(), type.end(),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); });
    return lower || upper;
}

TBoxFormat boxFormatOfFileType(std::string_view mimeType) {
    if (mimeType == "video/quicktime") {
        return TBoxFormat::QuickTime;
    }
    if (mimeType == "image/jp2" || mimeType == "image/jpx" || mimeType == "image/jpm" ||
        mimeType == "video/mj2") {
        return TBoxFormat::Jpeg2000;
    }
    return TBoxFormat::IsoMedia;
}

bool looksLikeFileTypeBox(uint64_t size, std::string_view brand) {
    return size >= kSmallestFileTypeBox && size <= kLargestFileTypeBox && brand.size() == 4 &&
           std::all_of(brand.begin(), brand.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool sizeReadsAsText(uint32_t size) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (!isTextByte(static_cast<uint8_t>(size >> shift))) {
            return false;
        }
    }
    return true;
}

bool isPaddingBoxType(std::string_view type) {
    return type == "free" || type == "skip" || type == "wide";
}

bool runsFarPastEnd(int64_t end, int64_t mediumSize) {
    return end > mediumSize && end - mediumSize > mediumSize;
}

}  // namespace kv
