// The picture classes the image readers decode into: a colour with 16-bit
// channels, a palette, an in-memory image with pixel setters that check every
// position, and the reader base whose loading runs the contents check first.
// They need no display, so the readers can be tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/stream.h"

namespace kv {

// A refusal by an image reader or the image itself.
KV_DECLARE_EXCEPTION(FPImageException, Exception)
KV_DECLARE_EXCEPTION(PNGImageException, FPImageException)
// Inflate failures in compressed picture data.
KV_DECLARE_EXCEPTION(EDecompressionError, Exception)

constexpr uint16_t alphaOpaque = 0xFFFF;
constexpr uint16_t alphaTransparent = 0;

struct TFPColor {
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
    uint16_t alpha = alphaOpaque;
    bool operator==(const TFPColor&) const = default;
};

class TFPPalette {
public:
    int Count() const { return static_cast<int>(colors_.size()); }
    // New entries are opaque black.
    void SetCount(int count);
    void Clear() { colors_.clear(); }
    void Add(const TFPColor& color) { colors_.push_back(color); }
    // Both raise EBadIndex for an index outside the palette.
    const TFPColor& Color(int index) const;
    void SetColor(int index, const TFPColor& color);

private:
    std::vector<TFPColor> colors_;
};

enum class TFPImgProgressStage { psStarting, psRunning, psEnding };

class TFPCustomImage {
public:
    // The largest picture held by default: 2^27 pixels (a 100-megapixel
    // camera picture), 1 GiB at 16 bits a channel. Readers refuse larger
    // pictures before any pixel is stored.
    static constexpr int64_t defaultMaxPixels = int64_t{1} << 27;

    // A lower limit for callers that need less (a fuzzer keeps each run
    // small with it); at most defaultMaxPixels.
    int64_t MaxPixels() const { return maxPixels_; }
    void SetMaxPixels(int64_t pixels);

    int Width() const { return width_; }
    int Height() const { return height_; }
    // Resizes to width x height transparent black pixels; raises
    // FPImageException for a negative size or more than MaxPixels().
    void SetSize(int width, int height);

    bool UsePalette() const { return usePalette_; }
    void SetUsePalette(bool use) { usePalette_ = use; }
    TFPPalette& Palette() { return palette_; }
    const TFPPalette& Palette() const { return palette_; }

    // Raise FPImageException for a position outside the image.
    const TFPColor& Colors(int x, int y) const;
    void SetColors(int x, int y, const TFPColor& color);
    // Stores palette entry index (EBadIndex when the palette lacks it).
    void SetPixel(int x, int y, int index);

    // Named values readers attach to the picture (TIFF tags).
    std::map<std::string, std::string>& Extras() { return extras_; }
    const std::map<std::string, std::string>& Extras() const { return extras_; }

    // Called by the readers as they go; answering false asks them to stop.
    std::function<bool(TFPImgProgressStage stage, int percent)> OnProgress;
    bool Progress(TFPImgProgressStage stage, int percent) {
        return !OnProgress || OnProgress(stage, percent);
    }

private:
    size_t IndexOf(int x, int y) const;

    int width_ = 0;
    int height_ = 0;
    int64_t maxPixels_ = defaultMaxPixels;
    std::vector<TFPColor> pixels_;
    bool usePalette_ = false;
    TFPPalette palette_;
    std::map<std::string, std::string> extras_;
};

class TFPCustomImageReader {
public:
    TFPCustomImageReader() = default;
    virtual ~TFPCustomImageReader() = default;
    TFPCustomImageReader(const TFPCustomImageReader&) = delete;
    TFPCustomImageReader& operator=(const TFPCustomImageReader&) = delete;

    // The loading every caller uses: the contents check at the stream's
    // position, which is not restored (the BMP and PNG reads go on where
    // their checks stopped), then the read. A check that answers false raises
    // FPImageException "Wrong image format".
    void ImageRead(TStream& stream, TFPCustomImage& image);

    bool CheckContents(TStream& stream) { return InternalCheck(stream); }

protected:
    virtual bool InternalCheck(TStream& stream) = 0;
    virtual void InternalRead(TStream& stream, TFPCustomImage& image) = 0;
};

}  // namespace kv
