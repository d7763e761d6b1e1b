// TFPReaderBMP: Windows bitmaps with a 14-byte file header and a 40-byte
// BITMAPINFOHEADER: 1-, 4- and 8-bit palettes, 16 and 32 bits with or without
// bit-field masks, 24 bits, RLE8 and RLE4, top-down or bottom-up. Pictures
// are cut to 2,000 x 2,000 pixels and every RLE run is checked against the row.
#pragma once

#include <cstdint>
#include <vector>

#include "views/pictures/fpimage.h"

namespace kv {

class TFPReaderBMP : public TFPCustomImageReader {
public:
    static constexpr int32_t maxSide = 2000;

protected:
    // Consumes the 14-byte file header: the read starts at the info header.
    bool InternalCheck(TStream& stream) override;
    void InternalRead(TStream& stream, TFPCustomImage& image) override;

    virtual void SetupRead(TStream& stream, int paletteEntries, int64_t rowBits);
    virtual void ReadScanLine(TStream& stream, int row);
    virtual void WriteScanLine(TFPCustomImage& image, int row);

private:
    struct InfoHeader {
        uint32_t size = 0;
        int32_t width = 0;
        int32_t height = 0;
        uint16_t planes = 0;
        uint16_t bitCount = 0;
        uint32_t compression = 0;
        uint32_t imageSize = 0;
        int32_t xPelsPerMeter = 0;
        int32_t yPelsPerMeter = 0;
        uint32_t colorsUsed = 0;
        uint32_t colorsImportant = 0;
    };

    void ReadInfoHeader(TStream& stream);
    void ReadRLE8(TStream& stream, int row);
    void ReadRLE4(TStream& stream, int row);
    // Applies a pending delta at the start of a compressed row; false when the
    // delta lies in a later row, which is then filled with index 0.
    bool ApplyDelta(std::vector<uint8_t>& buffer, int64_t& column);
    [[noreturn]] void RaiseRLE(TStream& stream, int row, int64_t column);
    TFPColor ExpandMasked(uint32_t value) const;
    void ReportRowProgress(TFPCustomImage& image);

    InfoHeader header_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool topDown_ = false;
    bool continue_ = true;
    int percentage_ = 0;
    int progressStep_ = 0;
    int progressCounter_ = 0;
    // Rows are counted in the order they are read, so an RLE delta names
    // its target row the same way for either direction.
    int64_t rowsRead_ = 0;
    int64_t deltaColumn_ = -1;
    int64_t deltaRow_ = -1;
    int64_t rowSize_ = 0;
    std::vector<TFPColor> palette_;
    std::vector<uint8_t> rowBuffer_;
    uint32_t masks_[3] = {0, 0, 0};
    int8_t shifts_[3] = {0, 0, 0};
};

}  // namespace kv
