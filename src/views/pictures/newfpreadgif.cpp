/*
 * Decodes one GIF picture into an image. InternalRead rewinds the stream, reads the header and
 * palettes, and lets SkipBlock pass over extensions while it looks for the image, keeping the last
 * graphic control seen. CheckHeaderAndDescriptor then settles size, interlacing and transparency
 * and prepares indexes_, which DecodeLZW fills and WriteScanLine maps through palette_ to pixels.
 * The steps share their results through members, so their order matters: the palette has to be
 * loaded before transparency is marked in it. Several kinds of bad data end the read without an
 * exception, and then the ending report is left out.
 */
#include "views/pictures/newfpreadgif.h"

#include <cstring>

#include "foundation/byteorder.h"

namespace kv {

namespace {

// One past the last table index, so a bounds check against kTableSize rejects it too. It marks the
// missing prefix of a root entry and, in previous, that no code has come since the last clear.
constexpr int kNoCode = 4096;
constexpr int kTableSize = 4096;

bool ValidHeader(const uint8_t* b) {
    return std::memcmp(b, "GIF", 3) == 0 &&
           (std::memcmp(b + 3, "87a", 3) == 0 || std::memcmp(b + 3, "89a", 3) == 0);
}

uint8_t ReadByte(TStream& stream) {
    uint8_t b = 0;
    stream.ReadBuffer(&b, 1);
    return b;
}

int Percent(TStream& stream) {
    const int64_t size = stream.Size();
    // An empty stream counts as 0 percent, which avoids dividing by zero.
    return size > 0 ? static_cast<int>(stream.Position() * 100 / size) : 0;
}

}  // namespace

bool TFPReaderGif::InternalCheck(TStream& stream) {
    // The position is put back whether or not the header matches, and an exception from the read
    // counts as no match.
    const int64_t position = stream.Position();
    bool valid = false;
    try {
        uint8_t b[13];
        stream.ReadBuffer(b, sizeof b);
        valid = ValidHeader(b);
    } catch (const std::exception&) {
        valid = false;
    }
    stream.SetPosition(position);
    return valid;
}

// Replaces the whole palette, so a picture's own table takes over from the one shared by the file.
void TFPReaderGif::ReadPalette(TStream& stream, int entries) {
    std::vector<uint8_t> rgb(static_cast<size_t>(entries) * 3);
    stream.ReadBuffer(rgb.data(), static_cast<int64_t>(rgb.size()));
    palette_.Clear();
    for (int i = 0; i < entries; ++i) {
        const uint8_t* p = &rgb[static_cast<size_t>(i) * 3];
        palette_.Add(TFPColor{static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>(p[1] * 257),
                              static_cast<uint16_t>(p[2] * 257), alphaOpaque});
    }
}

// Skips data sub-blocks up to their zero terminator; false after 1,000
// non-empty ones (one more is skipped then).
bool TFPReaderGif::SkipSubBlocks(TStream& stream) {
    for (int blocks = 0;; ++blocks) {
        const uint8_t length = ReadByte(stream);
        if (length == 0) {
            return true;
        }
        stream.Seek(length, TSeekOrigin::soCurrent);
        if (blocks == maxBlocks) {
            return false;
        }
    }
}

// Returns the introducer it read, or 0 when SkipSubBlocks gives up. After a byte other than 0x21
// nothing more is consumed, so on 0x2C the stream stands at the image descriptor.
int TFPReaderGif::SkipBlock(TStream& stream) {
    const uint8_t introducer = ReadByte(stream);
    if (introducer != 0x21) {
        return introducer;
    }
    const uint8_t label = ReadByte(stream);
    switch (label) {
        case 0xF9:
            // The six bytes are block size, flags, two bytes of delay, transparent index and
            // terminator. CheckHeaderAndDescriptor uses [1] and [4].
            stream.ReadBuffer(graphicControl_, sizeof graphicControl_);
            graphicControlPresent_ = true;
            break;
        case 0xFE:
        case 0xFF:
            if (!SkipSubBlocks(stream)) {
                return 0;
            }
            break;
        case 0x01:
            // The first length covers the plain text settings; the text itself follows in
            // sub-blocks.
            stream.Seek(ReadByte(stream), TSeekOrigin::soCurrent);
            if (!SkipSubBlocks(stream)) {
                return 0;
            }
            break;
        default:
            break;
    }
    return introducer;
}

bool TFPReaderGif::CheckHeaderAndDescriptor() {
    resolution_ = ((header_.flags >> 5) & 3) + 1;
    bitsPerPixel_ = (header_.flags & 7) + 1;
    background_ = header_.background;
    // Tested before indexes_ is allocated. On false, InternalRead returns before it sizes the
    // image.
    if (descriptor_.width > maxSide || descriptor_.height > maxSide) {
        return false;
    }
    width_ = descriptor_.width;
    height_ = descriptor_.height;
    interlaced_ = (descriptor_.flags & 0x40) != 0;
    // Without a graphic control, a background index other than 0 doubles as the transparent one.
    // With one, its flag decides and its index replaces the background's.
    transparent_ = background_ != 0;
    if (graphicControlPresent_) {
        transparent_ = (graphicControl_[1] & 1) != 0;
        if (transparent_) {
            background_ = graphicControl_[4];
        }
    }
    // Holds one row more than the picture, all index 0: 2000 x 2001 = 4,002,000 bytes at the
    // largest size. The spare row takes pixels decoded past the end.
    indexes_.assign(static_cast<size_t>(width_) * (static_cast<size_t>(height_) + 1), 0);
    written_ = 0;
    // An index the colour table does not have cannot be made transparent.
    if (transparent_ && background_ < palette_.Count()) {
        // Marking the palette entry itself lets WriteScanLine treat transparent pixels like all
        // others.
        TFPColor c = palette_.Color(background_);
        c.alpha = alphaTransparent;
        palette_.SetColor(background_, c);
    }
    return true;
}

void TFPReaderGif::InternalRead(TStream& stream, TFPCustomImage& image) {
    graphicControlPresent_ = false;
    if (!image.Progress(TFPImgProgressStage::psStarting, 0)) {
        return;
    }
    palette_.Clear();
    stream.SetPosition(0);
    uint8_t b[13];
    stream.ReadBuffer(b, sizeof b);
    if (!ValidHeader(b)) {
        throw FPImageException("Unknown/Unsupported GIF image type");
    }
    std::memcpy(header_.signature, b, 3);
    std::memcpy(header_.version, b + 3, 3);
    header_.screenWidth = GetLE16(b + 6);
    header_.screenHeight = GetLE16(b + 8);
    header_.flags = b[10];
    header_.background = b[11];
    header_.aspect = b[12];
    if (!image.Progress(TFPImgProgressStage::psRunning, Percent(stream))) {
        return;
    }
    if (header_.flags & 0x80) {
        // The low three bits give the table size: 0 means 2 colours, 7 means 2 << 7 = 256.
        ReadPalette(stream, 2 << (header_.flags & 7));
    }
    int blocks = 0;
    for (;;) {
        const int introducer = SkipBlock(stream);
        if (introducer == 0x2C || introducer == 0x3B) {
            break;
        }
        // Stray bytes count as blocks too. After 1,000 turns the search ends and the image is left
        // unsized.
        if (++blocks >= maxBlocks) {
            return;
        }
    }
    uint8_t d[9];
    stream.ReadBuffer(d, sizeof d);
    // The picture takes its size from here, not from the screen size in the header. left and top
    // are stored but do not shift it.
    descriptor_ = Descriptor{GetLE16(d), GetLE16(d + 2), GetLE16(d + 4), GetLE16(d + 6), d[8]};
    if (descriptor_.flags & 0x80) {
        ReadPalette(stream, 2 << (descriptor_.flags & 7));
    }
    if (!CheckHeaderAndDescriptor()) {
        return;
    }
    image.SetSize(width_, height_);
    // The image already has its size, so a failed decode leaves it sized but without pixels from
    // WriteScanLine.
    const bool done = ReadScanLine(stream, image) && WriteScanLine(image);
    indexes_.clear();
    palette_.Clear();
    if (done) {
        image.Progress(TFPImgProgressStage::psEnding, 100);
    }
}

bool TFPReaderGif::ReadPackedData(TStream& stream, std::vector<uint8_t>& packed) {
    const int64_t start = stream.Position();
    const int64_t size = stream.Size();
    // Even with a clear code before every code, LZW data needs less than two
    // bytes a pixel: what lies beyond four cannot belong to this picture.
    const int64_t cap = 4 * int64_t{width_} * height_ + 65536;
    // The first pass only adds up the block lengths, so packed can be allocated once; the second
    // goes back to start and copies.
    int64_t total = 0;
    for (;;) {
        const uint8_t length = ReadByte(stream);
        if (length > 0) {
            total += length;
            stream.Seek(length, TSeekOrigin::soCurrent);
        }
        // Applies after the terminator as well: if that is the stream's last byte, the result is
        // false.
        if (stream.Position() >= size) {
            return false;
        }
        if (length == 0) {
            break;
        }
    }
    packed.assign(static_cast<size_t>(std::min(total, cap)), 0);
    stream.SetPosition(start);
    size_t filled = 0;
    for (;;) {
        const uint8_t length = ReadByte(stream);
        if (length == 0) {
            break;
        }
        uint8_t block[255];
        stream.ReadBuffer(block, length);
        // Becomes 0 once the cap is reached, yet the loop goes on, so the stream still ends up
        // behind the terminator.
        const size_t take = std::min<size_t>(length, packed.size() - filled);
        std::memcpy(packed.data() + filled, block, take);
        filled += take;
        if (stream.Position() >= size) {
            return false;
        }
    }
    return true;
}

bool TFPReaderGif::ReadScanLine(TStream& stream, TFPCustomImage& image) {
    // This byte stands before the sub-blocks and must be taken first, or ReadPackedData would read
    // it as a block length.
    const int initialCodeSize = ReadByte(stream);
    std::vector<uint8_t> packed;
    if (!ReadPackedData(stream, packed)) {
        return false;
    }
    // Cancelling works only here; the result of the report after decoding is ignored.
    if (!image.Progress(TFPImgProgressStage::psRunning, Percent(stream))) {
        return false;
    }
    const bool ok = DecodeLZW(packed, initialCodeSize);
    image.Progress(TFPImgProgressStage::psRunning, Percent(stream));
    return ok;
}

bool TFPReaderGif::DecodeLZW(const std::vector<uint8_t>& packed, int initialCodeSize) {
    // Code sizes of 0 or above 12 are refused before they are shifted; 12
    // itself leaves no room in the table and fails at its first new entry.
    if (initialCodeSize < 1 || initialCodeSize > 12) {
        return false;
    }
    // With an initial size of 2, codes 0 to 3 are colours, 4 clears, 5 ends and new entries start
    // at 6. Codes are then 3 bits wide at first, with mask 7.
    const int clearCode = 1 << initialCodeSize;
    const int endCode = clearCode + 1;
    if (clearCode > kTableSize) {
        return false;
    }
    std::vector<uint16_t> prefix(kTableSize, 0);
    std::vector<uint8_t> suffix(kTableSize, 0);
    std::vector<uint8_t> stack;
    stack.reserve(kTableSize);
    for (int i = 0; i < clearCode && i < kTableSize; ++i) {
        prefix[static_cast<size_t>(i)] = kNoCode;
        suffix[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    int codeSize = initialCodeSize + 1;
    int mask = (1 << codeSize) - 1;
    int nextFree = clearCode + 2;
    int previous = kNoCode;
    uint8_t firstChar = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    int64_t remaining = int64_t{width_} * height_;
    const auto put = [&](uint8_t index) {
        // Needed because the outer loop tests its limits once per input byte, while one byte can
        // complete a code that stands for many pixels.
        if (written_ < indexes_.size()) {
            indexes_[written_++] = index;
        }
        --remaining;
    };
    for (size_t i = 0; i < packed.size() && remaining > 0 && written_ < indexes_.size(); ++i) {
        // Codes are packed low bits first. Fewer than codeSize bits remain from the turn before,
        // so 8 more always fit in 32.
        bits |= uint32_t{packed[i]} << bitCount;
        bitCount += 8;
        while (bitCount >= codeSize) {
            const int code = static_cast<int>(bits & static_cast<uint32_t>(mask));
            bits >>= codeSize;
            bitCount -= codeSize;
            // The end code, or a code the table cannot have yet, ends the
            // data: what follows could only be decoded from bits left over
            // from it. The pixels not reached keep index 0.
            if (code == endCode || code > nextFree) {
                return true;
            }
            if (code == clearCode) {
                codeSize = initialCodeSize + 1;
                mask = (1 << codeSize) - 1;
                nextFree = clearCode + 2;
                previous = kNoCode;
                continue;
            }
            // The first code after a clear has no predecessor to extend, so it is output without
            // making a table entry.
            if (previous == kNoCode) {
                if (code >= kTableSize) {
                    return false;
                }
                firstChar = suffix[static_cast<size_t>(code)];
                put(firstChar);
                previous = code;
                continue;
            }
            stack.clear();
            int current = code;
            // The code names the entry about to be made, whose string is the previous string plus
            // its own first character. With an initial size of 2, code 1 followed by 6 outputs 1,
            // then 1, 1. The extra character is pushed first because the stack is emptied from the
            // top.
            if (code == nextFree) {
                stack.push_back(firstChar);
                current = previous;
            }
            while (current >= clearCode) {
                // The stack limit also ends the walk should the prefix links form a loop.
                if (current >= kTableSize || stack.size() >= kTableSize - 1) {
                    return false;
                }
                stack.push_back(suffix[static_cast<size_t>(current)]);
                current = prefix[static_cast<size_t>(current)];
            }
            if (current >= kTableSize) {
                return false;
            }
            firstChar = suffix[static_cast<size_t>(current)];
            stack.push_back(firstChar);
            if (nextFree >= kTableSize) {
                return false;
            }
            // The new entry is the previous string plus the first character of this one, which is
            // known only after the walk down to the root.
            prefix[static_cast<size_t>(nextFree)] = static_cast<uint16_t>(previous);
            suffix[static_cast<size_t>(nextFree)] = firstChar;
            // Entry 7 is the last that 3 bits can name, so after it codes are read with 4. The
            // width stops growing at 12.
            if (nextFree == mask && codeSize < 12) {
                ++codeSize;
                mask = (1 << codeSize) - 1;
            }
            if (nextFree < 4095) {
                ++nextFree;
            }
            previous = code;
            // The walk pushed the string from its last character to its first, so popping restores
            // the order.
            while (!stack.empty()) {
                put(stack.back());
                stack.pop_back();
            }
        }
    }
    return true;
}

bool TFPReaderGif::WriteScanLine(TFPCustomImage& image) {
    size_t next = 0;
    if (!interlaced_) {
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                image.SetColors(x, y, palette_.Color(indexes_[next++]));
            }
        }
        return true;
    }
    static constexpr int kFirst[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    // A pass whose first row lies below a short picture is simply empty, so
    // pictures of four rows or fewer still get their later passes.
    for (int pass = 0; pass < 4; ++pass) {
        // Interlaced rows are stored in pass order, so next simply runs on while y jumps. Ten rows
        // arrive as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        for (int y = kFirst[pass]; y < height_; y += kStep[pass]) {
            for (int x = 0; x < width_; ++x) {
                const uint8_t index = indexes_[next++];
                if (index >= palette_.Count()) {
                    // Pixels set before this one stay in the image.
                    return false;
                }
                image.SetColors(x, y, palette_.Color(index));
            }
        }
    }
    return true;
}

}  // namespace kv
