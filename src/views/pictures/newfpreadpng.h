// TFPReaderPNG: PNG pictures of every colour type and bit depth the format
// defines, with palettes, tRNS transparency and Adam7 interlacing. Chunk CRCs
// are not verified, so pictures from damaged media still show what decodes;
// pictures above 2,000 pixels a side are left empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/pictures/fpimage.h"

namespace kv {

class TInflateStream;

class TFPReaderPNG : public TFPCustomImageReader {
public:
    static constexpr uint32_t maxCheckedSide = 3999;
    static constexpr uint32_t maxDecodedSide = 2000;
    static constexpr uint32_t maxChunkLength = 100000000;

protected:
    // Reads the signature and the first chunk as the header; the read goes
    // on after it.
    bool InternalCheck(TStream& stream) override;
    void InternalRead(TStream& stream, TFPCustomImage& image) override;

    virtual void HandleChunk(TFPCustomImage& image);
    virtual void HandlePalette(TFPCustomImage& image);
    virtual void HandleAlpha();
    virtual void HandleScanLine(TFPCustomImage& image, int64_t row);
    virtual void DoDecompress(TFPCustomImage& image);
    virtual void FilterRow();
    virtual void ChooseSetter(TFPCustomImage& image);

private:
    struct Chunk {
        uint32_t length = 0;
        int typeIndex = 20;
        char type[5] = {};
        std::vector<uint8_t> data;
    };
    struct Header {
        uint32_t width = 0;
        uint32_t height = 0;
        uint8_t bitDepth = 0;
        uint8_t colorType = 0;
        uint8_t compression = 0;
        uint8_t filter = 0;
        uint8_t interlace = 0;
    };

    void ReadChunk(TStream& stream);
    bool ChooseConverter();
    uint64_t NextPixelValue();

    Chunk chunk_;
    Header header_;
    bool headerRead_ = false;
    std::vector<uint8_t> compressed_;
    uint64_t compressedCap_ = 0;
    TInflateStream* inflater_ = nullptr;
    TFPPalette ownPalette_;
    TFPPalette* palette_ = nullptr;
    bool usingPalette_ = false;
    bool endReached_ = false;
    bool transparent_ = false;
    uint64_t transparentValue_ = 0;
    int bytesPerPixel_ = 1;
    int bitsPerPixel_ = 0;
    int pixelsPerByte_ = 1;
    uint8_t bitMasks_[8] = {};
    int currentPass_ = 0;
    int64_t passWidth_ = 0;
    int64_t startColumn_ = 0;
    int64_t columnStep_ = 1;
    uint8_t filterType_ = 0;
    std::vector<uint8_t> currentRow_;
    std::vector<uint8_t> previousRow_;
    int bitIndex_ = 0;
    size_t dataIndex_ = 0;
    uint64_t pixelData_ = 0;
    // How a pixel's value becomes its colour, and how it is set.
    enum class TPixelKind : uint8_t {
        Gray,
        Rgb8,
        Rgb16,
        Palette,
        GrayAlpha8,
        GrayAlpha16,
        Rgba8,
        Rgba16
    };
    enum class TSetKind : uint8_t { Index, ColorOrTransparent, Color };
    TFPColor ColorOf(uint64_t value) const;
    TPixelKind pixelKind_ = TPixelKind::Gray;
    TSetKind setKind_ = TSetKind::Color;
};

}  // namespace kv
