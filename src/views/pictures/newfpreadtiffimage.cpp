// The loading half of TFPReaderTiff: from one directory's values to pixels.
#include <algorithm>

#include "foundation/byteorder.h"
#include "views/pictures/newfpreadtiff.h"
#include "views/pictures/tiffcodecs.h"

namespace kv {

namespace {

// One line of the width table that CheckSampleLayout builds for the picture's colour model. The
// alpha flag marks a channel that may be missing, so its width may also be 0.
struct ChannelCheck {
    uint32_t bits;
    bool alpha;
    const char* message;
};

}  // namespace

// Refuses layouts that WriteRows cannot unpack, and on the way fills in bitsPerPixel_ and the
// channel widths of ifd_. LoadStrips computes row sizes from the first and SetImageExtras
// publishes the second, so this has to run before both. There must be fewer extra kinds than
// samples, or the unsigned subtraction below wraps.
void TFPReaderTiff::CheckSampleLayout(const std::vector<uint16_t>& sampleBits,
                                      const std::vector<uint16_t>& extraKinds) {
    const size_t samples = sampleBits.size();
    const size_t colourSamples = samples - extraKinds.size();
    const int64_t photometric = ifd_.photoMetricInterpretation;
    struct Expectation {
        size_t samples;
        const char* message;
    };
    static const Expectation kExpect[6] = {
        {1, "gray images expect one sample per pixel, but found "},
        {1, "gray images expect one sample per pixel, but found "},
        {3, "rgb images expect three samples per pixel, but found "},
        {1, "palette images expect one sample per pixel, but found "},
        {1, "mask images expect one sample per pixel, but found "},
        {4, "cmyk images expect four samples per pixel, but found "}};
    // The colour model is the index, so it must lie between 0 and 5 by now. RGB with alpha has 4
    // samples and 1 extra kind, which leaves the 3 that entry 2 expects.
    const Expectation& expect = kExpect[photometric];
    if (colourSamples != expect.samples) {
        TiffError(expect.message + std::to_string(colourSamples));
    }
    bitsPerPixel_ = 0;
    for (uint16_t bits : sampleBits) {
        if (bits > 64) {
            TiffError("Samples bigger than 64 bit not supported");
        }
        if (bits % 8 != 0) {
            TiffError("Only samples of 8 and 16 bit supported");
        }
        bitsPerPixel_ += bits;
    }
    // Width 0 stands for no alpha. If several extra samples are of kind 2, the last one sets the
    // width, just as the last one's value wins in WriteRows.
    ifd_.alphaBits = 0;
    for (size_t i = 0; i < extraKinds.size(); ++i) {
        if (extraKinds[i] == 2) {
            ifd_.alphaBits = sampleBits[colourSamples + i];
        }
    }
    std::vector<ChannelCheck> checks;
    if (photometric <= 1) {
        ifd_.grayBits = sampleBits[0];
        checks = {
            {ifd_.grayBits, false, "gray image only supported with gray BitsPerSample 8 or 16"},
            {ifd_.alphaBits, true, "gray image only supported with alpha BitsPerSample 8 or 16"}};
    } else if (photometric == 2) {
        ifd_.redBits = sampleBits[0];
        ifd_.greenBits = sampleBits[1];
        ifd_.blueBits = sampleBits[2];
        checks = {
            {ifd_.redBits, false, "RGB image only supported with red BitsPerSample 8 or 16"},
            {ifd_.greenBits, false, "RGB image only supported with green BitsPerSample 8 or 16"},
            {ifd_.blueBits, false, "RGB image only supported with blue BitsPerSample 8 or 16"},
            {ifd_.alphaBits, true, "RGB image only supported with alpha BitsPerSample 8 or 16"}};
    } else if (photometric == 5) {
        // CMYK has no fields of its own: cyan, magenta and yellow use the red, green and blue
        // ones, and black the gray one. TiffRedBits of such a picture is therefore its cyan width.
        ifd_.redBits = sampleBits[0];
        ifd_.greenBits = sampleBits[1];
        ifd_.blueBits = sampleBits[2];
        ifd_.grayBits = sampleBits[3];
        checks = {
            {ifd_.redBits, false, "CMYK image only supported with cyan BitsPerSample 8 or 16"},
            {ifd_.greenBits, false, "CMYK image only supported with magenta BitsPerSample 8 or 16"},
            {ifd_.blueBits, false, "CMYK image only supported with yellow BitsPerSample 8 or 16"},
            {ifd_.grayBits, false, "CMYK image only supported with black BitsPerSample 8 or 16"},
            {ifd_.alphaBits, true, "CMYK image only supported with alpha BitsPerSample 8 or 16"}};
    }
    for (const ChannelCheck& c : checks) {
        if (c.bits != 8 && c.bits != 16 && !(c.alpha && c.bits == 0)) {
            TiffError(c.message);
        }
    }
    if (ifd_.fillOrder == 2) {
        TiffError("FillOrder unsupported: " + std::to_string(ifd_.fillOrder));
    }
    // The table above covers colour and alpha channels; this pass takes in every sample. An extra
    // sample of another kind with 32 bits gets through up to here, but WriteRows can only step by
    // one or two bytes.
    for (uint16_t bits : sampleBits) {
        if (bits != 8 && bits != 16) {
            TiffError("SampleBits unsupported: " + std::to_string(bits));
        }
    }
}

// Loads the picture described by ifd_ into image_: first the checks, then extras and size, then
// the strips. A fault in a strip shows up after SetSize, so the rows written before it remain in
// image_.
void TFPReaderTiff::LoadImageFromIFD(int index) {
    if (ifd_.photoMetricInterpretation < 0) {
        TiffError("missing PhotometricInterpretation");
    }
    if (ifd_.rowsPerStrip == 0) {
        TiffError("missing RowsPerStrip");
    }
    if (ifd_.bitsPerSample == 0) {
        TiffError("missing BitsPerSample");
    }
    // An empty or oversized picture is passed over without an error, unlike the missing values
    // above. The limit also keeps the later casts to int in range.
    if (ifd_.imageWidth == 0 || ifd_.imageHeight == 0 || ifd_.imageWidth > maxSide ||
        ifd_.imageHeight > maxSide) {
        return;
    }
    // A later directory replaces the picture only if the one loaded last was marked as reduced
    // resolution, so a full picture is not overwritten by what follows it.
    if (index > 0 && !loadedIFD_.reducedResolution) {
        return;
    }
    // Rounds up without adding to rowsPerStrip, which may be as large as 4294967295. A height of
    // 100 with 30 rows per strip gives 99 / 30 + 1 = 4 strips.
    const uint64_t stripCount = (uint64_t{ifd_.imageHeight} - 1) / ifd_.rowsPerStrip + 1;
    const std::vector<uint32_t> offsets = ReadOffsets(ifd_.stripOffsets);
    if (offsets.size() != stripCount) {
        TiffError("number of StripCounts is wrong");
    }
    const std::vector<uint32_t> counts = ReadOffsets(ifd_.stripByteCounts);
    if (counts.size() != stripCount) {
        TiffError("number of StripByteCounts is wrong");
    }
    sampleBits_ = ReadShortValues(ifd_.bitsPerSample);
    if (sampleBits_.size() != ifd_.samplesPerPixel) {
        TiffError("Samples=" + std::to_string(sampleBits_.size()) +
                  " <> SamplesPerPixel=" + std::to_string(ifd_.samplesPerPixel));
    }
    // WriteRows keeps its previous values in an array of maxSamples entries, so this check is what
    // keeps its index in bounds.
    if (sampleBits_.size() > maxSamples) {
        TiffError("Samples=" + std::to_string(sampleBits_.size()) + " not supported");
    }
    extraKinds_.clear();
    if (ifd_.extraSamples != 0) {
        extraKinds_ = ReadShortValues(ifd_.extraSamples);
        // At least one sample must be left for colour; the later subtractions of the two sizes
        // depend on it.
        if (extraKinds_.size() >= sampleBits_.size()) {
            TiffError("Samples=" + std::to_string(sampleBits_.size()) +
                      " ExtraSampleCnt=" + std::to_string(extraKinds_.size()));
        }
    }
    CheckSampleLayout(sampleBits_, extraKinds_);
    // Copied before the orientation is corrected, so loadedIFD_ keeps that value as it was read.
    loadedIFD_ = ifd_;
    if (ifd_.orientation < 1 || ifd_.orientation > 8) {
        ifd_.orientation = 1;
    }
    SetImageExtras();
    const auto w = static_cast<int>(ifd_.imageWidth);
    const auto h = static_cast<int>(ifd_.imageHeight);
    // Orientations 5 to 8 exchange rows and columns: a stored picture of 4 x 3 becomes 3 wide and
    // 4 high. The mapping in WriteRows counts on these sizes.
    if (ifd_.orientation <= 4) {
        image_->SetSize(w, h);
    } else {
        image_->SetSize(h, w);
    }
    LoadStrips(offsets, counts);
}

void TFPReaderTiff::SetImageExtras() {
    auto& extras = image_->Extras();
    // Entries of a directory loaded earlier have to go first, since the optional ones below are
    // written only when present and old values would otherwise survive. The rfind call at position
    // 0 tests for the prefix alone.
    for (auto it = extras.begin(); it != extras.end();) {
        it = it->first.rfind("Tiff", 0) == 0 ? extras.erase(it) : std::next(it);
    }
    const TTiffIFD& d = ifd_;
    extras["TiffPhotoMetricInterpretation"] = std::to_string(d.photoMetricInterpretation);
    const std::pair<const char*, const std::string*> texts[] = {
        {"TiffArtist", &d.artist},
        {"TiffCopyright", &d.copyright},
        {"TiffDocumentName", &d.documentName},
        {"TiffDateTime", &d.dateAndTime},
        {"TiffImageDescription", &d.imageDescription}};
    for (const auto& [key, text] : texts) {
        if (!text->empty()) {
            extras[key] = *text;
        }
    }
    extras["TiffOrientation"] = std::to_string(d.orientation);
    if (d.resolutionUnit != 0) {
        extras["TiffResolutionUnit"] = std::to_string(d.resolutionUnit);
    }
    // The fraction is stored as text, such as 300/1, and not divided, so a denominator of 0 needs
    // no special case.
    if (d.xResolutionNumerator != 0 || d.xResolutionDenominator != 0) {
        extras["TiffXResolution"] =
            std::to_string(d.xResolutionNumerator) + "/" + std::to_string(d.xResolutionDenominator);
    }
    if (d.yResolutionNumerator != 0 || d.yResolutionDenominator != 0) {
        extras["TiffYResolution"] =
            std::to_string(d.yResolutionNumerator) + "/" + std::to_string(d.yResolutionDenominator);
    }
    extras["TiffRedBits"] = std::to_string(d.redBits);
    extras["TiffGreenBits"] = std::to_string(d.greenBits);
    extras["TiffBlueBits"] = std::to_string(d.blueBits);
    extras["TiffGrayBits"] = std::to_string(d.grayBits);
    extras["TiffAlphaBits"] = std::to_string(d.alphaBits);
}

// Returns the strip's uncompressed bytes. A decoder's exception is raised again through TiffError,
// so that it is reported like the reader's other faults.
std::vector<uint8_t> TFPReaderTiff::DecodeStrip(std::vector<uint8_t> strip, uint64_t expected) {
    try {
        switch (ifd_.compression) {
            case 1:
                return strip;
            case 5:
                return DecodeTiffLZW(strip.data(), strip.size(), expected);
            case 32773:
                return DecodeTiffPackBits(strip.data(), strip.size(), expected);
            default:
                break;
        }
    } catch (const FPImageException& e) {
        TiffError(e.Message());
    }
    TiffError("compression " + std::to_string(ifd_.compression) + " not supported yet");
}

// Reads, unpacks and writes the strips in order. The row counter y runs on across strips and is
// advanced by WriteRows alone.
void TFPReaderTiff::LoadStrips(const std::vector<uint32_t>& offsets,
                               const std::vector<uint32_t>& counts) {
    // The sum is in bits: 24 bits per pixel at a width of 100 make 300 bytes.
    const uint64_t rowBytes = (bitsPerPixel_ * ifd_.imageWidth + 7) / 8;
    uint32_t y = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (!image_->Progress(TFPImgProgressStage::psRunning, 0)) {
            return;
        }
        // The cast turns counts from 2147483648 up into negative numbers, so they are skipped
        // together with 0.
        if (static_cast<int32_t>(counts[i]) < 1) {
            continue;
        }
        // The last strip may hold fewer rows: at a height of 100 and 30 rows per strip, y is 90
        // and 10 remain. The inner min keeps the unsigned subtraction from wrapping.
        const uint32_t rows =
            std::min(ifd_.rowsPerStrip, ifd_.imageHeight - std::min(y, ifd_.imageHeight));
        const uint64_t expected = rowBytes * rows;
        SetStreamPos(offsets[i]);
        // The byte count is only a claim: no more is read than the stream
        // holds, and no more uncompressed bytes than the rows take.
        uint64_t take = std::min<uint64_t>(counts[i], stream_->Size() - stream_->Position());
        if (ifd_.compression == 1) {
            take = std::min(take, expected);
        }
        std::vector<uint8_t> strip(static_cast<size_t>(take));
        // Shrinks the buffer to what was delivered; a negative result of Read counts as nothing.
        strip.resize(
            static_cast<size_t>(std::max<int64_t>(0, stream_->Read(strip.data(), strip.size()))));
        const std::vector<uint8_t> data = DecodeStrip(std::move(strip), expected);
        if (data.empty()) {
            continue;
        }
        // WriteRows indexes the data without checking its length, so a short strip has to be
        // refused here.
        if (data.size() < expected) {
            TiffError(
                "TFPReaderTiff.ReadImage Strip too short ByteCnt=" + std::to_string(data.size()) +
                " y=" + std::to_string(y) + " expected=" + std::to_string(expected));
        }
        WriteRows(data, y, rows);
    }
}

// Turns unpacked rows into 16-bit colours, pixel by pixel. The cursor moves with each sample read,
// so samples must be taken in exactly the order in which they are stored.
void TFPReaderTiff::WriteRows(const std::vector<uint8_t>& data, uint32_t& y, uint32_t rows) {
    const uint32_t width = ifd_.imageWidth;
    const uint32_t height = ifd_.imageHeight;
    const int64_t photometric = ifd_.photoMetricInterpretation;
    const bool predict = ifd_.predictor == 2;
    const size_t colourSamples = sampleBits_.size() - extraKinds_.size();
    size_t at = 0;
    // One previous value per sample, for horizontal differencing.
    uint32_t previous[maxSamples] = {};
    const auto sample = [&](size_t s, uint32_t x) -> uint16_t {
        uint32_t v = 0;
        if (sampleBits_[s] == 8) {
            v = data[at++];
            // Each value is stored as the difference from the same sample one pixel to the left,
            // modulo 256: bytes 250 and 10 mean 250 and 4. The first pixel of a row is taken as it
            // stands, so rows do not depend on each other.
            if (predict && x > 0) {
                v = (v + previous[s]) & 0xFF;
            }
            previous[s] = v;
            // Multiplying by 257 spreads 0 to 255 evenly over 0 to 65535; 128 becomes 32896. The
            // previous value is saved unscaled, because differences apply to the stored bytes.
            return static_cast<uint16_t>(v * 257);
        }
        v = bigEndian_ ? GetBE16(&data[at]) : GetLE16(&data[at]);
        at += 2;
        if (predict && x > 0) {
            v = (v + previous[s]) & 0xFFFF;
        }
        previous[s] = v;
        return static_cast<uint16_t>(v);
    };
    for (uint32_t r = 0; r < rows && y < height; ++r, ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            TFPColor c;
            if (photometric <= 1) {
                uint16_t g = sample(0, x);
                if (photometric == 0) {
                    // Colour model 0 stores white as 0, so the value is inverted.
                    g = static_cast<uint16_t>(65535 - g);
                }
                c.red = c.green = c.blue = g;
            } else if (photometric == 2) {
                c.red = sample(0, x);
                c.green = sample(1, x);
                c.blue = sample(2, x);
            } else if (photometric == 5) {
                // Separate declarators are evaluated from left to right, which keeps the reads in
                // stored order; arguments of one call would not guarantee that.
                const int cyan = sample(0, x), magenta = sample(1, x), yellow = sample(2, x),
                          black = sample(3, x);
                // Ink and black may add up to more than full scale: cyan 40000 and black 30000
                // give -4465, which is held at 0.
                c.red = static_cast<uint16_t>(std::max(0, 65535 - cyan - black));
                c.green = static_cast<uint16_t>(std::max(0, 65535 - magenta - black));
                c.blue = static_cast<uint16_t>(std::max(0, 65535 - yellow - black));
            } else {
                // Models 3 and 4 pass CheckSampleLayout with one 8- or 16-bit colour sample and
                // are refused here, at their first pixel.
                TiffError("PhotometricInterpretation=" + std::to_string(photometric) +
                          " not supported");
            }
            c.alpha = alphaOpaque;
            for (size_t e = 0; e < extraKinds_.size(); ++e) {
                const size_t s = colourSamples + e;
                if (extraKinds_[e] == 2) {
                    c.alpha = sample(s, x);
                } else {
                    // Other kinds are not shown, but their bytes must be stepped over or the next
                    // pixel would start in the wrong place.
                    at += sampleBits_[s] / 8;
                }
            }
            const uint32_t W = width, H = height;
            uint32_t tx = x, ty = y;
            // Maps the stored position to the shown one. With W = 4 and H = 3, the first stored
            // pixel goes to (3, 2) for orientation 3, to (2, 0) for 6 and to (0, 3) for 8.
            switch (ifd_.orientation) {
                case 2:
                    tx = W - 1 - x;
                    break;
                case 3:
                    tx = W - 1 - x;
                    ty = H - 1 - y;
                    break;
                case 4:
                    ty = H - 1 - y;
                    break;
                case 5:
                    tx = y;
                    ty = x;
                    break;
                case 6:
                    tx = H - 1 - y;
                    ty = x;
                    break;
                case 7:
                    tx = H - 1 - y;
                    ty = W - 1 - x;
                    break;
                case 8:
                    tx = y;
                    ty = W - 1 - x;
                    break;
                default:
                    break;
            }
            image_->SetColors(static_cast<int>(tx), static_cast<int>(ty), c);
        }
    }
}

}  // namespace kv
