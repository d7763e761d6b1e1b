/*
 * Decodes a PNG in two steps that share the stream position: InternalCheck reads the signature and
 * header, and InternalRead goes on from the next chunk, so it needs a successful check on the same
 * stream first. InternalRead gathers the compressed data up to IEND, handling PLTE and tRNS on the
 * way, and only then inflates it. DoDecompress pulls the data row by row, undoes the row filter
 * and hands each row to HandleScanLine, which cuts it into packed sample values and sets the
 * pixels. Transparency is decided on those raw values, before they become colours.
 */
#include "views/pictures/newfpreadpng.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/byteorder.h"

namespace kv {

// Inflates a block of zlib data in pieces as the rows ask for them.
class TInflateStream {
public:
    // The data is borrowed, not copied, so it must stay in place while Read is in use. The size
    // fits uInt: for the largest picture decoded, 2000 by 2000 at 16 bits, the cap on collected
    // data is 2 * 32001 * 2000 + 1048576 = 129052576 bytes.
    TInflateStream(const uint8_t* data, size_t size) {
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        if (inflateInit(&stream_) != Z_OK) {
            throw EDecompressionError("Decompression error: cannot start inflate");
        }
    }
    ~TInflateStream() { inflateEnd(&stream_); }
    // zlib's inner state points back to its z_stream, and a copy would free that state twice.
    TInflateStream(const TInflateStream&) = delete;
    TInflateStream& operator=(const TInflateStream&) = delete;

    // Up to count bytes; fewer once the data ends. Damaged data raises.
    size_t Read(uint8_t* buffer, size_t count) {
        stream_.next_out = buffer;
        stream_.avail_out = static_cast<uInt>(count);
        // inflate may return Z_OK with room still left, so it is called until the buffer is full
        // or the data ends. Once ended_ is set, later calls return 0 at once.
        while (stream_.avail_out > 0 && !ended_) {
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc == Z_BUF_ERROR) {
                ended_ = true;  // the input ran out before the end of the data
            } else if (rc != Z_OK) {
                throw EDecompressionError(std::string("Decompression error: ") +
                                          (stream_.msg ? stream_.msg : "inflate failed"));
            }
        }
        return count - stream_.avail_out;
    }

private:
    // Zeroed because inflateInit reads the allocator fields, and null there selects zlib's own
    // allocator.
    z_stream stream_{};
    bool ended_ = false;
};

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// ReadChunk stores a position in this list as typeIndex and ChunkIndex names some of those
// positions, so a change of order here must be made there too. 20, one past the end, stands for an
// unknown type.
constexpr const char* kChunkTypes[20] = {"IHDR", "cHRM", "gAMA", "sBIT", "PLTE", "bKGD", "hIST",
                                         "tRNS", "oFFs", "pHYs", "IDAT", "tIME", "sCAL", "tEXt",
                                         "zTXt", "IEND", "sRGB", "iCCP", "iTXt", "sPLT"};
enum ChunkIndex { ctIHDR = 0, ctPLTE = 4, ctTRNS = 7, ctIDAT = 10, ctIEND = 15 };

// Adam7, passes 1 to 7 at indexes 1 to 7; index 0 is the whole picture.
constexpr int kStartColumn[8] = {0, 0, 4, 0, 2, 0, 1, 0};
constexpr int kStartRow[8] = {0, 0, 0, 4, 0, 2, 0, 1};
constexpr int kColumnStep[8] = {1, 8, 8, 4, 4, 2, 2, 1};
constexpr int kRowStep[8] = {1, 8, 8, 8, 4, 4, 2, 2};

// Counts the pixels of a pass along one side: the whole steps, plus one if the remainder reaches
// past the start. With start 4 and step 8, a width of 5 gives 0 + 1 = 1 and a width of 4 gives 0.
int64_t PassCount(int64_t size, int start, int step) {
    return size / step + (start < size % step ? 1 : 0);
}

// Takes sample i from a value packed by NextPixelValue, where the first sample has the lowest
// bits.
uint16_t Sample16(uint64_t v, int i) {
    return static_cast<uint16_t>(v >> (16 * i));
}
// Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF,
// so the full range is used.
uint16_t Sample8(uint64_t v, int i) {
    return static_cast<uint16_t>(((v >> (8 * i)) & 0xFF) * 257);
}

// The pairs of colour type and bit depth the PNG format defines.
bool DefinedDepth(uint8_t colorType, uint8_t depth) {
    switch (colorType) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

}  // namespace

bool TFPReaderPNG::InternalCheck(TStream& stream) {
    // Cleared first, so that after a failed check InternalRead returns at once instead of using
    // the header of an earlier picture.
    headerRead_ = false;
    try {
        uint8_t signature[8];
        stream.ReadBuffer(signature, sizeof signature);
        if (std::memcmp(signature, kSignature, sizeof signature) != 0) {
            throw PNGImageException("This is not PNG-data");
        }
        ReadChunk(stream);
        // The chunk buffer is reused, so with a shorter chunk the fields below could come from
        // older bytes. Extra bytes after the 13 are ignored.
        if (chunk_.length < 13) {
            return false;
        }
        const uint8_t* d = chunk_.data.data();
        header_ = Header{GetBE32(d), GetBE32(d + 4), d[8], d[9], d[10], d[11], d[12]};
        // Colour type and bit depth are not judged here: a bad pair passes the check and raises in
        // InternalRead.
        headerRead_ = header_.width >= 1 && header_.width <= maxCheckedSide &&
                      header_.height >= 1 && header_.height <= maxCheckedSide &&
                      header_.compression == 0 && header_.filter == 0 && header_.interlace <= 1;
        return headerRead_;
    } catch (const std::exception&) {
        return false;
    }
}

void TFPReaderPNG::ReadChunk(TStream& stream) {
    uint8_t head[8];
    stream.ReadBuffer(head, sizeof head);
    chunk_.length = GetBE32(head);
    // The fifth byte of type stays zero, so it can be used as a C string in error messages.
    std::memcpy(chunk_.type, head + 4, 4);
    chunk_.typeIndex = 20;
    for (int i = 0; i < 20; ++i) {
        if (std::memcmp(chunk_.type, kChunkTypes[i], 4) == 0) {
            chunk_.typeIndex = i;
            break;
        }
    }
    if (chunk_.length > maxChunkLength) {
        throw PNGImageException("Invalid chunklength");
    }
    // Refused before the buffer grows, so a forged length costs nothing.
    if (int64_t{chunk_.length} > stream.Size() - stream.Position()) {
        throw PNGImageException("Chunk length exceeds stream length");
    }
    // The buffer only grows. Bytes beyond chunk_.length may belong to an earlier chunk, so
    // handlers must go by the length and not by data.size().
    if (chunk_.data.size() < chunk_.length) {
        chunk_.data.resize(chunk_.length);
    }
    stream.ReadBuffer(chunk_.data.data(), chunk_.length);
    uint8_t crc[4];
    stream.ReadBuffer(crc, sizeof crc);  // not verified
}

void TFPReaderPNG::InternalRead(TStream& stream, TFPCustomImage& image) {
    // Sides from 2001 to 3999 pass the check but stop here, before SetSize, so the image is not
    // touched.
    if (!headerRead_ || header_.width > maxDecodedSide || header_.height > maxDecodedSide) {
        return;
    }
    // Later arithmetic depends on this test: ChooseConverter divides 8 by the depth, which must
    // not be 0.
    if (!DefinedDepth(header_.colorType, header_.bitDepth)) {
        throw PNGImageException("Illegal combination of colour type " +
                                std::to_string(header_.colorType) + " and bit depth " +
                                std::to_string(header_.bitDepth));
    }
    image.SetSize(static_cast<int>(header_.width), static_cast<int>(header_.height));
    usingPalette_ = header_.colorType == 3;
    // If the image keeps a palette, entries go straight into it and pixels are stored as indexes.
    // Otherwise ownPalette_ serves only to look up colours.
    palette_ = image.UsePalette() ? &image.Palette() : &ownPalette_;
    transparent_ = false;
    endReached_ = false;
    compressed_.clear();
    // All IDAT data is kept, up to twice the raw rows and a margin: zlib never
    // needs more, and a stream of endless IDAT chunks costs no more memory.
    const uint64_t rawRow = (uint64_t{header_.width} * header_.bitDepth * 8 + 7) / 8 + 1;
    // rawRow allows eight samples a pixel, where at most four occur, plus the filter byte. For 100
    // by 50 pixels at 8 bits it is 801, and the cap is 2 * 801 * 50 + 1048576 = 1128676.
    compressedCap_ = 2 * rawRow * header_.height + (1u << 20);
    while (!endReached_) {
        ReadChunk(stream);
        HandleChunk(image);
    }
    // Created only after the last chunk, because compressed_ may move in memory while it grows and
    // the inflater keeps a pointer into it.
    TInflateStream inflater(compressed_.data(), compressed_.size());
    // This points to a local object, so it is set back to null on both ways out.
    inflater_ = &inflater;
    try {
        DoDecompress(image);
    } catch (...) {
        inflater_ = nullptr;
        compressed_.clear();
        throw;
    }
    inflater_ = nullptr;
    compressed_.clear();
}

void TFPReaderPNG::HandleChunk(TFPCustomImage& image) {
    switch (chunk_.typeIndex) {
        case ctIHDR:
            throw PNGImageException("Second IHDR chunk found");
        case ctPLTE:
            HandlePalette(image);
            break;
        case ctTRNS:
            HandleAlpha();
            break;
        case ctIDAT: {
            // The min keeps the unsigned subtraction from wrapping. Data beyond the cap is dropped
            // without an error, and the walk still goes on to IEND.
            const uint64_t room =
                compressedCap_ - std::min<uint64_t>(compressedCap_, compressed_.size());
            const size_t take = static_cast<size_t>(std::min<uint64_t>(room, chunk_.length));
            compressed_.insert(compressed_.end(), chunk_.data.begin(), chunk_.data.begin() + take);
            break;
        }
        case ctIEND:
            endReached_ = true;
            break;
        default:
            // In PNG a capital first letter marks a chunk the decoder must understand. Other
            // unknown chunks are skipped, and so are listed ones without a case here, such as
            // gAMA.
            if (chunk_.typeIndex == 20 && chunk_.type[0] >= 'A' && chunk_.type[0] <= 'Z') {
                throw PNGImageException(std::string("Critical chunk ") + chunk_.type +
                                        " not recognized");
            }
    }
}

void TFPReaderPNG::HandlePalette(TFPCustomImage&) {
    // Pictures of other colour types may carry a palette as a suggestion; their pixels do not
    // index it.
    if (header_.colorType != 3) {
        return;
    }
    // More than 256 entries cannot be indexed by any PNG pixel either.
    if (chunk_.length % 3 != 0 || chunk_.length > 3 * 256) {
        throw PNGImageException("Impossible length for PLTE-chunk");
    }
    // A second PLTE replaces the first. Its entries start opaque, so alpha values set by an
    // earlier tRNS are lost with the old entries.
    palette_->Clear();
    for (uint32_t i = 0; i < chunk_.length; i += 3) {
        const uint8_t* p = &chunk_.data[i];
        palette_->Add(TFPColor{static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>(p[1] * 257),
                               static_cast<uint16_t>(p[2] * 257), alphaOpaque});
    }
}

void TFPReaderPNG::HandleAlpha() {
    const uint8_t* d = chunk_.data.data();
    switch (header_.colorType) {
        case 0:
            // A chunk too short for its value sets nothing.
            if (chunk_.length >= 2) {
                // Kept at the picture's own depth, because HandleScanLine compares it with the
                // unscaled sample: at 4 bits white is 15 here, not 0xFFFF.
                transparentValue_ = GetBE16(d);
                transparent_ = true;
            }
            break;
        case 2:
            if (chunk_.length >= 6) {
                const uint64_t depth = header_.bitDepth;
                // Packed in the same layout as NextPixelValue, or the comparison would never
                // match. At 8 bits the samples 1, 2, 3 give 1 + 512 + 196608 = 197121.
                transparentValue_ = uint64_t{GetBE16(d)} + (uint64_t{GetBE16(d + 2)} << depth) +
                                    (uint64_t{GetBE16(d + 4)} << (2 * depth));
                transparent_ = true;
            }
            break;
        case 3:
            // Fewer alpha values than entries is normal: 3 values for 16 entries change entries 0
            // to 2 and leave the rest opaque. Too many are refused before any entry changes.
            if (palette_->Count() < static_cast<int64_t>(chunk_.length)) {
                throw PNGImageException("To much alpha values for palette");
            }
            for (uint32_t i = 0; i < chunk_.length; ++i) {
                TFPColor c = palette_->Color(static_cast<int>(i));
                c.alpha = static_cast<uint16_t>(d[i] * 257);
                palette_->SetColor(static_cast<int>(i), c);
            }
            break;
        default:
            break;
    }
}

// bytesPerPixel_ set here is also the distance FilterRow looks back, which is 1 when several
// pixels share a byte.
bool TFPReaderPNG::ChooseConverter() {
    const uint8_t depth = header_.bitDepth;
    switch (header_.colorType) {
        case 0:
            bytesPerPixel_ = depth == 16 ? 2 : 1;
            pixelKind_ = TPixelKind::Gray;
            break;
        case 2:
            bytesPerPixel_ = depth == 8 ? 3 : 6;
            pixelKind_ = depth == 8 ? TPixelKind::Rgb8 : TPixelKind::Rgb16;
            break;
        case 3:
            bytesPerPixel_ = depth == 16 ? 2 : 1;
            pixelKind_ = TPixelKind::Palette;
            break;
        case 4:
            bytesPerPixel_ = depth == 8 ? 2 : 4;
            pixelKind_ = depth == 8 ? TPixelKind::GrayAlpha8 : TPixelKind::GrayAlpha16;
            break;
        case 6:
            bytesPerPixel_ = depth == 8 ? 4 : 8;
            pixelKind_ = depth == 8 ? TPixelKind::Rgba8 : TPixelKind::Rgba16;
            break;
        default:
            return false;
    }
    // At 16 bits the packing fields keep older values. They are not used then, since they matter
    // only to pixels of one byte or less.
    if (depth <= 8) {
        bitsPerPixel_ = depth == 8 ? 0 : depth;
        pixelsPerByte_ = 8 / depth;
        const int width = depth == 8 ? 8 : depth;
        const uint8_t mask = static_cast<uint8_t>((1 << width) - 1);
        for (int i = 0; i < pixelsPerByte_; ++i) {
            // The leftmost pixel has the highest bits: at 2 bits the masks are 0xC0, 0x30, 0x0C
            // and 0x03.
            bitMasks_[i] = static_cast<uint8_t>(mask << (8 - width * (i + 1)));
        }
    }
    return true;
}

TFPColor TFPReaderPNG::ColorOf(uint64_t v) const {
    switch (pixelKind_) {
        case TPixelKind::Gray: {
            uint16_t g = 0;
            // Each factor stretches its depth to 16 bits: 3 * 0x5555, 15 * 0x1111 and 255 * 257
            // all give 0xFFFF.
            switch (header_.bitDepth) {
                case 1:
                    g = v == 0 ? 0 : 0xFFFF;
                    break;
                case 2:
                    g = static_cast<uint16_t>(v * 0x5555);
                    break;
                case 4:
                    g = static_cast<uint16_t>(v * 0x1111);
                    break;
                case 8:
                    g = static_cast<uint16_t>(v * 257);
                    break;
                default:
                    g = static_cast<uint16_t>(v);
            }
            return TFPColor{g, g, g, alphaOpaque};
        }
        case TPixelKind::Rgb8:
            return TFPColor{Sample8(v, 0), Sample8(v, 1), Sample8(v, 2), alphaOpaque};
        case TPixelKind::Rgb16:
            return TFPColor{Sample16(v, 0), Sample16(v, 1), Sample16(v, 2), alphaOpaque};
        case TPixelKind::GrayAlpha8: {
            const uint16_t g = Sample8(v, 0);
            return TFPColor{g, g, g, Sample8(v, 1)};
        }
        case TPixelKind::GrayAlpha16: {
            const uint16_t g = Sample16(v, 0);
            return TFPColor{g, g, g, Sample16(v, 1)};
        }
        case TPixelKind::Rgba8:
            return TFPColor{Sample8(v, 0), Sample8(v, 1), Sample8(v, 2), Sample8(v, 3)};
        case TPixelKind::Rgba16:
            return TFPColor{Sample16(v, 0), Sample16(v, 1), Sample16(v, 2), Sample16(v, 3)};
        case TPixelKind::Palette:
            break;
    }
    return palette_->Color(static_cast<int>(std::min<uint64_t>(v, INT32_MAX)));
}

// Palette pictures do not need the transparent value, because HandleAlpha puts their transparency
// into the palette entries.
void TFPReaderPNG::ChooseSetter(TFPCustomImage& image) {
    if (header_.colorType == 3 && image.UsePalette()) {
        setKind_ = TSetKind::Index;
    } else if (header_.colorType != 3 && transparent_) {
        setKind_ = TSetKind::ColorOrTransparent;
    } else {
        setKind_ = TSetKind::Color;
    }
}

void TFPReaderPNG::DoDecompress(TFPCustomImage& image) {
    if (!ChooseConverter()) {
        return;
    }
    ChooseSetter(image);
    // A picture without interlacing runs as the single pass 0 with steps of 1, so both kinds share
    // the loop.
    const int first = header_.interlace == 1 ? 1 : 0;
    const int last = header_.interlace == 1 ? 7 : 0;
    for (currentPass_ = first; currentPass_ <= last; ++currentPass_) {
        passWidth_ =
            PassCount(header_.width, kStartColumn[currentPass_], kColumnStep[currentPass_]);
        const int64_t rows =
            PassCount(header_.height, kStartRow[currentPass_], kRowStep[currentPass_]);
        // An empty pass has no bytes in the data, not even filter types. Reading for it would
        // shift all that follows; a 1 by 1 picture has pass 1 only.
        if (passWidth_ == 0 || rows == 0) {
            continue;
        }
        startColumn_ = kStartColumn[currentPass_];
        columnStep_ = kColumnStep[currentPass_];
        // Packed pixels round up to whole bytes: 10 pixels at 2 bits need (10 + 3) / 4 = 3.
        const int64_t rowLength = bytesPerPixel_ == 1
                                      ? (passWidth_ + pixelsPerByte_ - 1) / pixelsPerByte_
                                      : bytesPerPixel_ * passWidth_;
        // Filters do not reach across passes, so the first row of each must see zeros above it.
        currentRow_.assign(static_cast<size_t>(rowLength), 0);
        previousRow_.assign(static_cast<size_t>(rowLength), 0);
        for (int64_t r = 0; r < rows; ++r) {
            // The row restored last becomes the previous one without a copy. This has to come
            // before the new row is read.
            std::swap(currentRow_, previousRow_);
            // Stays 0 when the data has ended, so no filter is applied to a row that was not read.
            uint8_t filter = 0;
            inflater_->Read(&filter, 1);
            inflater_->Read(currentRow_.data(), currentRow_.size());
            filterType_ = filter;
            // Filter types above 4 are not defined: the bytes stay as stored.
            if (filter != 0 && filter <= 4) {
                FilterRow();
            }
            HandleScanLine(image, kStartRow[currentPass_] + r * kRowStep[currentPass_]);
        }
    }
}

// Works in place from left to right, because the left neighbour must already be restored when it
// is added. Only types 1 to 4 arrive here, so the default case is type 4.
void TFPReaderPNG::FilterRow() {
    const size_t bpp = static_cast<size_t>(bytesPerPixel_);
    for (size_t i = 0; i < currentRow_.size(); ++i) {
        const int left = i >= bpp ? currentRow_[i - bpp] : 0;
        const int up = previousRow_[i];
        const int upperLeft = i >= bpp ? previousRow_[i - bpp] : 0;
        int add = 0;
        switch (filterType_) {
            case 1:
                add = left;
                break;
            case 2:
                add = up;
                break;
            case 3:
                add = (left + up) / 2;
                break;
            default: {
                const int p = left + up - upperLeft;
                const int pa = std::abs(p - left);
                const int pb = std::abs(p - up);
                const int pc = std::abs(p - upperLeft);
                // Ties go to left, then up, as the encoder assumed. For left 10, up 20 and
                // upperLeft 15, p is 15 and the distances are 5, 5 and 0, so 15 is added.
                add = pa <= pb && pa <= pc ? left : (pb <= pc ? up : upperLeft);
            }
        }
        // The cast keeps the sum modulo 256, as the filters require: 250 + 10 gives 4.
        currentRow_[i] = static_cast<uint8_t>(currentRow_[i] + add);
    }
}

// Returns the next pixel's samples packed into one number, the first lowest. For pixels of a byte
// or more bitIndex_ stays 0, so each call loads new bytes; smaller ones are cut from the byte held
// in pixelData_.
uint64_t TFPReaderPNG::NextPixelValue() {
    if (bitIndex_ == 0) {
        pixelData_ = 0;
        if (header_.bitDepth == 16) {
            for (int s = 0; s < bytesPerPixel_ / 2; ++s) {
                pixelData_ |= uint64_t{GetBE16(&currentRow_[dataIndex_ + 2 * s])} << (16 * s);
            }
        } else {
            for (int s = 0; s < bytesPerPixel_; ++s) {
                pixelData_ |= uint64_t{currentRow_[dataIndex_ + s]} << (8 * s);
            }
        }
        dataIndex_ += static_cast<size_t>(bytesPerPixel_);
    }
    if (bytesPerPixel_ != 1 || header_.bitDepth == 16) {
        return pixelData_;
    }
    // At 2 bits the byte 0x1B yields 0, 1, 2, 3. The second is (0x1B & 0x30) >> 2 * (4 - 1 - 1),
    // which is 1.
    const uint64_t value =
        (pixelData_ & bitMasks_[bitIndex_]) >> (bitsPerPixel_ * (pixelsPerByte_ - bitIndex_ - 1));
    bitIndex_ = bitIndex_ + 1 == pixelsPerByte_ ? 0 : bitIndex_ + 1;
    return value;
}

void TFPReaderPNG::HandleScanLine(TFPCustomImage& image, int64_t row) {
    // Each row starts on a new byte, so padding bits left in the previous row's last byte are
    // dropped.
    bitIndex_ = 0;
    dataIndex_ = 0;
    const int y = static_cast<int>(row);
    // Called for every pixel: the way a value becomes a pixel is chosen
    // once per picture and switched on here, not called through.
    for (int64_t x = 0; x < passWidth_; ++x) {
        const uint64_t value = NextPixelValue();
        const int column = static_cast<int>(startColumn_ + x * columnStep_);
        switch (setKind_) {
            case TSetKind::Index:
                image.SetPixel(column, y, static_cast<int>(std::min<uint64_t>(value, INT32_MAX)));
                break;
            case TSetKind::ColorOrTransparent: {
                TFPColor c = ColorOf(value);
                // Only alpha changes; the pixel keeps its colour.
                if (value == transparentValue_) {
                    c.alpha = alphaTransparent;
                }
                image.SetColors(column, y, c);
                break;
            }
            case TSetKind::Color:
                image.SetColors(column, y, ColorOf(value));
                break;
        }
    }
}

}  // namespace kv
