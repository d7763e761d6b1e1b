/*
 * Decodes a picture from a stream, either as one file of a given kind or by searching the stream's
 * first part for a picture embedded in it. The search slides a window over the data, filters
 * positions by their first byte, compares signatures, and hands each hit to the matching reader
 * through a bounded view that makes the hit look like a stream of its own. A hit counts only if it
 * decodes to a picture of sufficient size; otherwise the search goes on until the tries run out. A
 * JPEG at the very start is put aside and may be decoded after the search.
 */
#include "views/pictures/thumbsearch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/logging.h"
#include "views/pictures/newfpreadbmp.h"
#include "views/pictures/newfpreadgif.h"
#include "views/pictures/newfpreadjpeg.h"
#include "views/pictures/newfpreadpng.h"
#include "views/pictures/newfpreadtiff.h"

namespace kv {

namespace {

// A read-only view of part of another stream: base offset onward, at most
// limit bytes, and never past the parent's end. It moves the parent itself,
// so the caller restores the parent's position afterwards.
class TCandidateStream : public TStream {
public:
    TCandidateStream(TStream& parent, int64_t base, int64_t limit)
        : TStream("TCandidateStream"), parent_(parent), base_(base) {
        // A base beyond the parent's end gives an empty view, not a negative size.
        const int64_t available = std::max<int64_t>(0, parent.Size() - base);
        size_ = std::min(available, limit);
    }

    int64_t Read(void* buffer, int64_t count) override {
        if (count <= 0 || position_ < 0 || position_ >= size_) {
            return 0;
        }
        const int64_t wanted = std::min(count, size_ - position_);
        // The view keeps its own position and places the parent anew for every read, so it does
        // not matter where the parent was left in between.
        if (parent_.Seek(base_ + position_, TSeekOrigin::soBeginning) != base_ + position_) {
            return 0;
        }
        const int64_t got = parent_.Read(buffer, wanted);
        if (got > 0) {
            position_ += got;
        }
        return std::max<int64_t>(got, 0);
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        int64_t from = 0;
        if (origin == TSeekOrigin::soCurrent) {
            from = position_;
        } else if (origin == TSeekOrigin::soEnd) {
            from = size_;
        }
        // The first test runs before the addition, because a signed overflow would be undefined. A
        // refused seek leaves the position unchanged. Seeking past the end is allowed, and Read
        // then returns 0.
        if ((offset > 0 && from > INT64_MAX - offset) || from + offset < 0) {
            return -1;
        }
        position_ = from + offset;
        return position_;
    }
    int64_t Size() override { return size_; }

private:
    // Held by reference, so the parent must outlive the view.
    TStream& parent_;
    int64_t base_;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

std::unique_ptr<TFPCustomImageReader> readerOfHint(int32_t hint) {
    switch (hint) {
        case hintJPEG:
            return std::make_unique<TFPReaderJPEG>();
        case hintTIFF:
            return std::make_unique<TFPReaderTiff>();
        case hintGIF:
            return std::make_unique<TFPReaderGif>();
        case hintBMP:
            return std::make_unique<TFPReaderBMP>();
        case hintPNG:
            return std::make_unique<TFPReaderPNG>();
        default:
            return nullptr;
    }
}

// The first bytes of the signatures signatureAt knows; at any other byte it
// finds none, so the search looks no further there (a call with its
// comparisons for every byte of 20 MiB cost most of the search).
struct TFirstBytes {
    // Indexed by byte value. A signature added to signatureAt needs its first byte in this table
    // too, or the search will pass over it.
    bool may[256] = {};
    constexpr TFirstBytes() {
        for (const uint8_t b : {uint8_t{0x89}, uint8_t{'B'}, uint8_t{0xFF}, uint8_t{'G'},
                                uint8_t{'M'}, uint8_t{'I'}}) {
            may[b] = true;
        }
    }
};
constexpr TFirstBytes kFirstBytes;

// Compares by length, since the TIFF signatures contain a zero byte at which a string comparison
// would stop.
bool startsWith(const uint8_t* p, const char* signature, size_t length) {
    return std::memcmp(p, signature, length) == 0;
}

// The kind of signature at p (at least six bytes readable), 0 for none.
// PNG and BMP count only at the start of the stream; a JPEG there is only
// remembered (atStart tells the caller).
int32_t signatureAt(const uint8_t* p, int64_t offset, bool& jpegAtStart) {
    if (offset == 0 && startsWith(p, "\x89PNG", 4)) {
        globalLogger().LogFmt(TLogLevel::DEBUG2, "png at %d", offset);
        return hintPNG;
    }
    if (offset == 0 && startsWith(p, "BM", 2)) {
        globalLogger().LogFmt(TLogLevel::DEBUG2, "bmp at %d", offset);
        return hintBMP;
    }
    if (startsWith(p, "\xFF\xD8\xFF", 3)) {
        if (offset == 0) {
            jpegAtStart = true;
            return 0;
        }
        // An embedded JPEG takes precedence over the one at the start, so the later attempt at
        // offset 0 is called off, even if this candidate then fails to decode.
        jpegAtStart = false;
        globalLogger().LogFmt(TLogLevel::DEBUG2, "embedded jpeg at %d", offset);
        return hintJPEG;
    }
    if (startsWith(p, "GIF87a", 6) || startsWith(p, "GIF89a", 6)) {
        globalLogger().LogFmt(TLogLevel::DEBUG2, "embedded gif at %d", offset);
        return hintGIF;
    }
    if (startsWith(p, "MM\x00\x2A", 4) || startsWith(p, "II\x2A\x00", 4)) {
        globalLogger().LogFmt(TLogLevel::DEBUG2, "embedded tiff at %d", offset);
        return hintTIFF;
    }
    return 0;
}

// Decodes the candidate at offset through a bounded view; the stream's
// position is restored.
std::unique_ptr<TFPCustomImage> tryCandidate(int32_t kind, const std::string& fileName,
                                             TStream& stream, int64_t offset) {
    const int64_t saved = stream.Position();
    TCandidateStream view(stream, offset, kCandidateViewSize);
    std::unique_ptr<TFPCustomImage> image = ReadImageByTypeHint(kind, fileName, view);
    // Reached after a failed decode as well, since ReadImageByTypeHint catches the readers'
    // standard exceptions.
    stream.Seek(saved, TSeekOrigin::soBeginning);
    return image;
}

}  // namespace

int32_t HintOfFileName(const std::string& fileName) {
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    // A dot before the last slash belongs to a directory: in "a.b/c" the dot is at 1 and the slash
    // at 3, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
        return hintNone;
    }
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (ext == "JPG") {
        return hintJPEG;
    }
    if (ext == "TIFF" || ext == "TIF") {
        return hintTIFF;
    }
    if (ext == "GIF") {
        return hintGIF;
    }
    if (ext == "BMP") {
        return hintBMP;
    }
    if (ext == "PNG") {
        return hintPNG;
    }
    return hintNone;
}

// The file name matters only when the hint is hintNone. The caller positions the stream
// beforehand, as FindEmbeddedImage does before its attempt at offset 0.
std::unique_ptr<TFPCustomImage> ReadImageByTypeHint(int32_t hint, const std::string& fileName,
                                                    TStream& stream) {
    TLogger& log = globalLogger();
    log.LogFmt(TLogLevel::DEBUG2, "-------read hint=%d", hint);
    if (hint == hintNone) {
        hint = HintOfFileName(fileName);
    }
    std::unique_ptr<TFPCustomImageReader> reader = readerOfHint(hint);
    if (!reader) {
        log.Log(TLogLevel::DEBUG2, "------read done");
        return nullptr;
    }
    auto image = std::make_unique<TFPCustomImage>();
    try {
        reader->ImageRead(stream, *image);
    } catch (const std::exception& e) {
        // What was decoded before the refusal is kept.
        log.Log(TLogLevel::DEBUG, std::string("EX2: ") + e.what());
    }
    log.Log(TLogLevel::DEBUG2, "------read done");
    // Size is the only test of success: an exception alone does not discard the picture, so a
    // partly decoded one is returned if both sides are large enough.
    if (image->Width() < kMinThumbSide || image->Height() < kMinThumbSide) {
        return nullptr;
    }
    return image;
}

// Returns the kind found at the last position examined and hands the picture over in image. The
// two are separate results: when the tries run out, kind is nonzero while image may be null, so a
// caller has to test image.
int32_t FindEmbeddedImage(const std::string& fileName, TStream& stream,
                          std::unique_ptr<TFPCustomImage>& image) {
    TLogger& log = globalLogger();
    image.reset();
    int32_t kind = 0;
    int32_t tries = 0;
    bool jpegAtStart = false;
    const int64_t area = std::min(stream.Size(), kSearchAreaSize);
    std::vector<uint8_t> window(static_cast<size_t>(kSearchWindowSize));
    int64_t position = 0;
    bool done = false;
    while (!done && position < area) {
        if (stream.Seek(position, TSeekOrigin::soBeginning) != position) {
            break;
        }
        const int64_t got =
            stream.Read(window.data(), std::min(kSearchWindowSize, area - position));
        // A stream that delivers nothing (bad sectors, a size that overstates
        // the data) would otherwise keep the search in place forever.
        if (got <= 0) {
            break;
        }
        if (got >= 6) {
            // signatureAt reads up to six bytes, so the last start in a window of got bytes is got
            // - 6.
            for (int64_t i = 0; i <= got - 6 && !done; ++i) {
                if (!kFirstBytes.may[window[static_cast<size_t>(i)]]) {
                    // Clears the kind of a candidate that failed earlier, so that after the loop a
                    // nonzero kind means the search ended on a signature.
                    kind = 0;
                    continue;
                }
                const int64_t offset = position + i;
                kind = signatureAt(window.data() + i, offset, jpegAtStart);
                if (kind == 0) {
                    continue;
                }
                image = tryCandidate(kind, fileName, stream, offset);
                if (image) {
                    log.Log(TLogLevel::DEBUG2, "thumb ok");
                    done = true;
                } else if (++tries >= kSearchMaxTries) {
                    log.Log(TLogLevel::DEBUG2, "thumgenerator: reached max. tries");
                    done = true;
                }
            }
            if (position + got >= area) {
                break;
            }
            // Steps back so that a signature cut off by the window's end is seen whole in the next
            // one. Starts from got - 5 on are still unchecked, so the overlap must be at least 5.
            position += got - kSearchWindowOverlap;
        } else {
            position += got;
        }
    }
    // Runs when the search ended on a signature and no embedded JPEG cleared the flag. A picture
    // found inside, for instance a TIFF preview, is then dropped in favour of the JPEG at the
    // start.
    if (kind != 0 && jpegAtStart) {
        log.Log(TLogLevel::DEBUG2, "trying jpeg at ofs0");
        stream.Seek(0, TSeekOrigin::soBeginning);
        image.reset();
        image = ReadImageByTypeHint(hintJPEG, fileName, stream);
        if (image) {
            log.Log(TLogLevel::DEBUG2, "thumb ok");
        }
    }
    return kind;
}

}  // namespace kv
