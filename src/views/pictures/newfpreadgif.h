// TFPReaderGif: the first image of a GIF87a or GIF89a file. Its input is data
// found on damaged media, so it refuses pictures above 2,000 pixels a side,
// bounds every block search and table access, and never trusts data beyond
// the end of the stream.
#pragma once

#include <cstdint>
#include <vector>

#include "views/pictures/fpimage.h"

namespace kv {

class TFPReaderGif : public TFPCustomImageReader {
public:
    static constexpr int maxSide = 2000;
    static constexpr int maxBlocks = 1000;

protected:
    bool InternalCheck(TStream& stream) override;
    void InternalRead(TStream& stream, TFPCustomImage& image) override;

    // Decodes the LZW data into the index buffer; false on any fault.
    virtual bool ReadScanLine(TStream& stream, TFPCustomImage& image);
    // Maps the indexes to colours; false when an index or row is refused.
    virtual bool WriteScanLine(TFPCustomImage& image);

private:
    struct Header {
        char signature[3] = {};
        char version[3] = {};
        uint16_t screenWidth = 0;
        uint16_t screenHeight = 0;
        uint8_t flags = 0;
        uint8_t background = 0;
        uint8_t aspect = 0;
    };
    struct Descriptor {
        uint16_t left = 0;
        uint16_t top = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        uint8_t flags = 0;
    };

    void ReadPalette(TStream& stream, int entries);
    int SkipBlock(TStream& stream);
    bool SkipSubBlocks(TStream& stream);
    bool CheckHeaderAndDescriptor();
    // Reads the sub-blocks after the code size into packed; false when they
    // run to or past the end of the stream.
    bool ReadPackedData(TStream& stream, std::vector<uint8_t>& packed);
    bool DecodeLZW(const std::vector<uint8_t>& packed, int initialCodeSize);

    Header header_;
    Descriptor descriptor_;
    uint8_t graphicControl_[6] = {};
    bool graphicControlPresent_ = false;
    bool transparent_ = false;
    std::vector<uint8_t> indexes_;
    size_t written_ = 0;
    TFPPalette palette_;
    int width_ = 0;
    int height_ = 0;
    bool interlaced_ = false;
    int bitsPerPixel_ = 0;
    int background_ = 0;
    int resolution_ = 0;
};

}  // namespace kv
