/*
 * Decodes a Windows bitmap row by row into an image. InternalCheck has to run first, since it
 * moves the stream past the file header and InternalRead starts at the info header. SetupRead then
 * loads the palette or the channel masks and sizes the row buffer, and for each row ReadScanLine
 * fills that buffer and WriteScanLine turns it into pixels. A run-length delta can reach into
 * later rows, so its target is kept in members between rows. The image can stop the loop through
 * the result of its Progress call.
 */
#include "views/pictures/newfpreadbmp.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3;

// A palette entry or an uncompressed 32-bit pixel: blue, green, red and a
// fourth byte that counts as transparency (0 opaque, 255 transparent).
TFPColor QuadColor(const uint8_t* p) {
    // Multiplying by 257 repeats the byte in both halves of the 16-bit channel, so 0 stays 0 and
    // 255 becomes 65535.
    return TFPColor{static_cast<uint16_t>(p[2] * 257), static_cast<uint16_t>(p[1] * 257),
                    static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>((255 - p[3]) * 257)};
}

// Gives the right shift that brings the top of a channel mask to bit 7, negative where the channel
// must move left. 0x7C00 has 10 trailing zeros and 5 set bits: 10 + 5 - 8 = 7. 0x001F gives 0 + 5
// - 8 = -3.
int8_t MaskShift(uint32_t mask) {
    // For a zero mask countr_zero returns 32, and shifting a 32-bit value by 32 is undefined.
    if (mask == 0) {
        return 0;
    }
    const int zeros = std::countr_zero(mask);
    const int bits = std::popcount((mask >> zeros) & 0xFF);
    return static_cast<int8_t>(zeros + bits - 8);
}

}  // namespace

bool TFPReaderBMP::InternalCheck(TStream& stream) {
    uint8_t fileHeader[14];
    if (stream.Read(fileHeader, sizeof fileHeader) != sizeof fileHeader) {
        return false;
    }
    return fileHeader[0] == 0x42 && fileHeader[1] == 0x4D;
}

void TFPReaderBMP::ReadInfoHeader(TStream& stream) {
    uint8_t b[40];
    stream.ReadBuffer(b, sizeof b);
    header_.size = GetLE32(b);
    header_.width = static_cast<int32_t>(GetLE32(b + 4));
    // The sign carries the row order: 0xFFFFFFF6 becomes -10, a top-down picture of 10 rows.
    header_.height = static_cast<int32_t>(GetLE32(b + 8));
    header_.planes = GetLE16(b + 12);
    header_.bitCount = GetLE16(b + 14);
    header_.compression = GetLE32(b + 16);
    header_.imageSize = GetLE32(b + 20);
    header_.xPelsPerMeter = static_cast<int32_t>(GetLE32(b + 24));
    header_.yPelsPerMeter = static_cast<int32_t>(GetLE32(b + 28));
    header_.colorsUsed = GetLE32(b + 32);
    header_.colorsImportant = GetLE32(b + 36);
    // Larger headers (v4, v5) carry fields this reader does not use.
    stream.Seek(int64_t{header_.size} - 40, TSeekOrigin::soCurrent);
}

void TFPReaderBMP::InternalRead(TStream& stream, TFPCustomImage& image) {
    palette_.clear();
    rowBuffer_.clear();
    rowsRead_ = 0;
    continue_ = image.Progress(TFPImgProgressStage::psStarting, 0);
    if (!continue_) {
        return;
    }
    ReadInfoHeader(stream);
    const uint32_t compression = header_.compression;
    const uint16_t bits = header_.bitCount;
    // Later steps lean on this check: a palette picture can never reach the mask branch of
    // SetupRead.
    if ((compression == BI_RLE4 && bits != 4) || (compression == BI_RLE8 && bits != 8) ||
        (compression == BI_BITFIELDS && bits != 16 && bits != 32) || compression > 3) {
        throw FPImageException("Bad BMP compression mode");
    }
    // A negative width, or a height whose magnitude does not fit, has no
    // sensible rows.
    if (header_.width < 0 || header_.height == INT32_MIN) {
        throw FPImageException("Bad BMP size");
    }
    topDown_ = header_.height < 0;
    width_ = std::min(header_.width, maxSide);
    // INT32_MIN was refused above, so the negation cannot overflow. Of a bottom-up picture with
    // 3000 rows, the 2000 kept are the first ones stored, which are its lowest.
    height_ = std::min(topDown_ ? -header_.height : header_.height, maxSide);
    if (topDown_ && compression != BI_RGB && compression != BI_BITFIELDS) {
        throw FPImageException("Top-down bitmaps cannot be compressed");
    }
    image.SetSize(0, 0);
    image.SetUsePalette(bits <= 8);
    image.Palette().Clear();

    const int64_t rowBits = int64_t{width_} * bits;
    const bool known =
        bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (known) {
        // Must come before the palette is copied below: it fills palette_ and lowers colorsUsed to
        // at most 1 << bits, which keeps the copy inside palette_. An 8-bit header claiming 1000
        // colours is cut to 256 there.
        SetupRead(stream, bits <= 8 ? 1 << bits : 0, rowBits);
    }
    if (bits <= 8 && known) {
        const int entries =
            header_.colorsUsed > 0 ? static_cast<int>(header_.colorsUsed) : 1 << bits;
        for (int i = 0; i < entries; ++i) {
            image.Palette().Add(palette_[static_cast<size_t>(i)]);
        }
    }
    image.SetSize(width_, height_);
    // Any other bit depth leaves the image sized, with no row written and no ending report.
    if (!known) {
        return;
    }
    // Each row adds 4 to the counter, and one percent is due per step. At 200 rows the step is 8,
    // so every second row moves the percentage by one.
    progressStep_ = 4 * height_ / 100;
    progressCounter_ = 0;
    percentage_ = 0;
    // -1 means no delta is pending. One left over from an earlier picture would make the first
    // compressed rows skip pixels.
    deltaColumn_ = -1;
    deltaRow_ = -1;
    for (int i = 0; i < height_ && continue_; ++i) {
        // Bottom-up files store the lowest row first: of 10 rows, the first one read goes to row
        // 9.
        const int row = topDown_ ? i : height_ - 1 - i;
        ReadScanLine(stream, row);
        WriteScanLine(image, row);
        // Has to follow ReadScanLine, because the RLE readers compare deltaRow_ with the number of
        // rows finished before the current one.
        ++rowsRead_;
        ReportRowProgress(image);
    }
    if (continue_) {
        image.Progress(TFPImgProgressStage::psEnding, 100);
    }
}

void TFPReaderBMP::ReportRowProgress(TFPCustomImage& image) {
    // Pictures of fewer than 25 rows report only their start and end.
    if (progressStep_ <= 0) {
        return;
    }
    progressCounter_ += 4;
    if (progressCounter_ >= progressStep_) {
        // The step is rounded down, so the sum can overshoot: with 30 rows it is 120 / 100 = 1,
        // each row adds 4 percent, and 100 is reached at the 25th row.
        percentage_ = std::min(100, percentage_ + progressCounter_ / progressStep_);
        progressCounter_ %= progressStep_;
        continue_ = image.Progress(TFPImgProgressStage::psRunning, percentage_);
    }
}

void TFPReaderBMP::SetupRead(TStream& stream, int paletteEntries, int64_t rowBits) {
    const uint16_t bits = header_.bitCount;
    if (header_.compression == BI_RGB && bits == 16) {
        // Five bits a channel, red highest. The shifts equal what MaskShift would return for these
        // masks.
        masks_[0] = 0x7C00;
        masks_[1] = 0x03E0;
        masks_[2] = 0x001F;
        shifts_[0] = 7;
        shifts_[1] = 2;
        shifts_[2] = -3;
    } else if (header_.compression == BI_BITFIELDS) {
        uint8_t b[12];
        stream.ReadBuffer(b, sizeof b);
        for (int i = 0; i < 3; ++i) {
            masks_[i] = GetLE32(b + 4 * i);
            shifts_[i] = MaskShift(masks_[i]);
        }
    } else if (paletteEntries > 0) {
        // All 1 << bits slots exist even if the file stores fewer colours, and those not read keep
        // the default colour.
        palette_.assign(static_cast<size_t>(paletteEntries), TFPColor{});
        if (header_.colorsUsed > static_cast<uint32_t>(paletteEntries)) {
            header_.colorsUsed = static_cast<uint32_t>(paletteEntries);
        }
        const int count =
            header_.colorsUsed > 0 ? static_cast<int>(header_.colorsUsed) : paletteEntries;
        std::vector<uint8_t> quads(static_cast<size_t>(count) * 4);
        stream.ReadBuffer(quads.data(), static_cast<int64_t>(quads.size()));
        for (int i = 0; i < count; ++i) {
            palette_[static_cast<size_t>(i)] = QuadColor(&quads[static_cast<size_t>(i) * 4]);
        }
    } else if (header_.colorsUsed > 0) {
        // In a 24- or 32-bit picture the pixels do not use a stored palette, so its 4-byte entries
        // are passed over to reach the first row.
        stream.Seek(int64_t{header_.colorsUsed} * 4, TSeekOrigin::soCurrent);
    }
    // Rows are padded to a multiple of 4 bytes. Ten pixels of 24 bits are 240 bits: (240 + 31) /
    // 32 * 4 = 32 bytes, two more than the pixels need.
    rowSize_ = (rowBits + 31) / 32 * 4;
    rowBuffer_.assign(static_cast<size_t>(rowSize_), 0);
}

void TFPReaderBMP::ReadScanLine(TStream& stream, int row) {
    if (header_.compression == BI_RLE8) {
        ReadRLE8(stream, row);
    } else if (header_.compression == BI_RLE4) {
        ReadRLE4(stream, row);
    } else {
        // A stream that ends early leaves the rest of the row as it was.
        stream.Read(rowBuffer_.data(), rowSize_);
    }
}

void TFPReaderBMP::RaiseRLE(TStream& stream, int row, int64_t column) {
    char offset[24];
    // The position is already past the chunk's two bytes, so the offset names the byte after them.
    std::snprintf(offset, sizeof offset, "%016llX",
                  static_cast<unsigned long long>(stream.Position()));
    throw FPImageException("Bad BMP RLE chunk at row " + std::to_string(row) + ", col " +
                           std::to_string(column) + ", file offset $" + offset);
}

// Say rowsRead_ is 3 and the row stops at column 5 with a delta of 2 right and 1 down: the target
// is column 7 of row 4. The first call clears row 3 from column 5 and returns false. The call at
// the start of row 4 clears columns 0 to 6, moves the column to 7 and drops the delta. A delta
// past the last row stays pending until the picture ends.
bool TFPReaderBMP::ApplyDelta(std::vector<uint8_t>& buffer, int64_t& column) {
    const auto size = static_cast<int64_t>(buffer.size());
    if (deltaRow_ != rowsRead_) {
        std::fill(buffer.begin() + column, buffer.end(), 0);
        return false;
    }
    // A delta column beyond the row's end goes no further than the end.
    const int64_t target = std::min(deltaColumn_, size);
    if (target > column) {
        std::fill(buffer.begin() + column, buffer.begin() + target, 0);
        column = target;
    }
    deltaRow_ = -1;
    deltaColumn_ = -1;
    return true;
}

// RLE8 and RLE4 share their control codes; RLE4 runs count nibbles, kept one
// per byte in a buffer of twice the row size and packed at the row's end.
void TFPReaderBMP::ReadRLE8(TStream& stream, int row) {
    int64_t c = 0;
    const int64_t size = rowSize_;
    for (;;) {
        // Tested on every turn, as a delta may be pending from an earlier row or have just been
        // read in this one.
        if (deltaRow_ >= 0 && !ApplyDelta(rowBuffer_, c)) {
            return;
        }
        uint8_t pair[2];
        // The stream ending inside a row ends the row.
        if (stream.Read(pair, 2) != 2) {
            return;
        }
        const int count = pair[0];
        const int value = pair[1];
        if (count > 0) {
            // The limit is the padded row, not the width: 5 pixels have a buffer of 8 bytes, and a
            // run may end in the last 3.
            if (c + count > size) {
                RaiseRLE(stream, row, c);
            }
            std::fill_n(rowBuffer_.begin() + c, count, static_cast<uint8_t>(value));
            c += count;
        } else if (value == 0 || value == 1) {
            return;
        } else if (value == 2) {
            uint8_t d[2];
            if (stream.Read(d, 2) != 2) {
                return;
            }
            // Stored as an absolute column, since c starts again at 0 in the next row.
            deltaColumn_ = c + d[0];
            deltaRow_ = rowsRead_ + d[1];
        } else {
            if (c + value > size) {
                RaiseRLE(stream, row, c);
            }
            stream.Read(rowBuffer_.data() + c, value);
            c += value;
            // Literal runs are padded to an even length. Without this step, a run of 3 would leave
            // the next pair to be read one byte off.
            if (value % 2 == 1) {
                stream.Seek(1, TSeekOrigin::soCurrent);
            }
        }
    }
}

void TFPReaderBMP::ReadRLE4(TStream& stream, int row) {
    // Zeroed afresh for each row, so pixels that no chunk reaches get index 0.
    std::vector<uint8_t> nibbles(static_cast<size_t>(2 * rowSize_), 0);
    const auto size = static_cast<int64_t>(nibbles.size());
    int64_t c = 0;
    const auto pack = [&] {
        for (int64_t i = 0; i < rowSize_; ++i) {
            rowBuffer_[static_cast<size_t>(i)] =
                static_cast<uint8_t>((nibbles[static_cast<size_t>(2 * i)] << 4) |
                                     nibbles[static_cast<size_t>(2 * i + 1)]);
        }
    };
    for (;;) {
        if (deltaRow_ >= 0 && !ApplyDelta(nibbles, c)) {
            break;
        }
        uint8_t pair[2];
        if (stream.Read(pair, 2) != 2) {
            break;
        }
        const int count = pair[0];
        const int value = pair[1];
        if (count > 0) {
            if (c + count > size) {
                RaiseRLE(stream, row, c);
            }
            // The two nibbles alternate: count 5 with value 0x12 gives 1, 2, 1, 2, 1.
            for (int i = 0; i < count; ++i) {
                nibbles[static_cast<size_t>(c++)] =
                    static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0F);
            }
        } else if (value == 0 || value == 1) {
            break;
        } else if (value == 2) {
            uint8_t d[2];
            if (stream.Read(d, 2) != 2) {
                break;
            }
            deltaColumn_ = c + d[0];
            deltaRow_ = rowsRead_ + d[1];
        } else {
            if (c + value > size) {
                RaiseRLE(stream, row, c);
            }
            const int bytes = (value + 1) / 2;
            // value is at most 255 pixels, two to a byte, so 128 bytes are enough.
            uint8_t data[128] = {};
            stream.Read(data, bytes);
            for (int i = 0; i < value; ++i) {
                const uint8_t b = data[i / 2];
                nibbles[static_cast<size_t>(c++)] =
                    static_cast<uint8_t>(i % 2 == 0 ? b >> 4 : b & 0x0F);
            }
            // Padding goes by bytes, not pixels: 5 pixels take 3 bytes and a filler, 3 pixels take
            // 2 and none.
            if (bytes % 2 == 1) {
                stream.Seek(1, TSeekOrigin::soCurrent);
            }
        }
    }
    // Each break above leads here, so a row cut short by a delta or the stream's end is still
    // packed for WriteScanLine.
    pack();
}

// With the 5-bit masks, pixel 0x7FFF gives red 0x7C00 >> 7 = 0xF8 and blue 0x001F << 3 = 0xF8, so
// both become 248 * 257 = 63736.
TFPColor TFPReaderBMP::ExpandMasked(uint32_t value) const {
    uint16_t channel[3];
    for (int i = 0; i < 3; ++i) {
        uint32_t v = value & masks_[i];
        v = shifts_[i] >= 0 ? v >> shifts_[i] : v << -shifts_[i];
        channel[i] = static_cast<uint16_t>((v & 0xFF) * 257);
    }
    return TFPColor{channel[0], channel[1], channel[2], alphaOpaque};
}

void TFPReaderBMP::WriteScanLine(TFPCustomImage& image, int row) {
    const uint8_t* b = rowBuffer_.data();
    const int paletteCount = image.Palette().Count();
    // Stored indexes beyond the palette the header declares show black.
    const auto putIndex = [&](int x, int index) {
        if (index < paletteCount) {
            image.SetPixel(x, row, index);
        } else {
            image.SetColors(x, row, TFPColor{});
        }
    };
    for (int x = 0; x < width_; ++x) {
        switch (header_.bitCount) {
            case 1:
                // The leftmost pixel is the top bit: pixel 10 is bit 5 of byte 1.
                putIndex(x, (b[x / 8] >> (7 - x % 8)) & 1);
                break;
            case 4:
                putIndex(x, x % 2 == 0 ? b[x / 2] >> 4 : b[x / 2] & 0x0F);
                break;
            case 8:
                putIndex(x, b[x]);
                break;
            case 16:
                image.SetColors(x, row, ExpandMasked(GetLE16(b + 2 * x)));
                break;
            case 24: {
                const uint8_t* p = b + 3 * x;
                image.SetColors(
                    x, row,
                    TFPColor{static_cast<uint16_t>(p[2] * 257), static_cast<uint16_t>(p[1] * 257),
                             static_cast<uint16_t>(p[0] * 257), alphaOpaque});
                break;
            }
            // Only 32 bits gets here, as InternalRead returns early for depths not in its list.
            // Without masks the fourth byte sets the alpha; with them the pixel is opaque.
            default:
                image.SetColors(x, row,
                                header_.compression == BI_BITFIELDS
                                    ? ExpandMasked(GetLE32(b + 4 * x))
                                    : QuadColor(b + 4 * x));
        }
    }
}

}  // namespace kv
