// TFPReaderJPEG: JPEG pictures (JFIF and Adobe files, baseline and
// progressive, greyscale, colour and CMYK) decoded by libjpeg at full size
// with its fastest settings. Every fatal decoder error raises "JPEG error";
// the rows decoded before it stay in the image.
#pragma once

#include <cstdint>

#include "views/pictures/fpimage.h"

namespace kv {

class TFPReaderJPEG : public TFPCustomImageReader {
public:
    // No more than this much of the stream is taken into memory.
    static constexpr int64_t maxInputBytes = int64_t{128} << 20;

    bool Grayscale() const { return grayscale_; }
    bool ProgressiveEncoding() const { return progressive_; }

protected:
    // Any stream may hold a JPEG: the decoder itself decides.
    bool InternalCheck(TStream&) override { return true; }
    void InternalRead(TStream& stream, TFPCustomImage& image) override;

private:
    bool grayscale_ = false;
    bool progressive_ = false;
};

}  // namespace kv
