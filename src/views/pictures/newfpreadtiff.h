// TFPReaderTiff: baseline TIFF pictures, whole files and TIFF structures found
// inside other files (the preview inside a camera's raw picture). It reads
// uncompressed, PackBits and LZW strips of 8- or 16-bit gray, RGB and CMYK
// samples with an optional alpha sample, horizontal differencing and all
// eight orientations; everything else is refused with an error that names
// the fault and the stream position. Every count and offset is checked, and
// a directory chain that comes back to a directory already read is refused.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "views/pictures/fpimage.h"

namespace kv {

// The values of one image file directory.
struct TTiffIFD {
    bool reducedResolution = false;
    bool page = false;
    bool mask = false;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t compression = 1;
    int64_t photoMetricInterpretation = -1;  // -1: absent
    uint32_t tresholding = 0;
    uint32_t cellWidth = 0;
    uint32_t cellLength = 0;
    uint32_t fillOrder = 0;
    uint32_t orientation = 0;
    uint32_t samplesPerPixel = 0;
    uint32_t rowsPerStrip = 0;
    int32_t planarConfiguration = 0;
    uint32_t resolutionUnit = 0;
    uint32_t predictor = 1;
    uint32_t xResolutionNumerator = 0;
    uint32_t xResolutionDenominator = 0;
    uint32_t yResolutionNumerator = 0;
    uint32_t yResolutionDenominator = 0;
    std::string documentName, imageDescription, make, model, software, dateAndTime, artist,
        hostComputer, copyright;
    // Stream positions of the entries read only when the image is loaded; 0
    // when the directory has no such entry.
    int64_t bitsPerSample = 0;
    int64_t stripOffsets = 0;
    int64_t stripByteCounts = 0;
    int64_t colorMap = 0;
    int64_t extraSamples = 0;
    std::vector<uint16_t> bitsPerSampleArray;
    uint32_t redBits = 0, greenBits = 0, blueBits = 0, grayBits = 0, alphaBits = 0;
};

class TFPReaderTiff : public TFPCustomImageReader {
public:
    static constexpr uint32_t maxSide = 8000;
    // Eight colour and alpha samples are the most this reader can show; more
    // would only multiply the bytes a row claims.
    static constexpr size_t maxSamples = 16;

protected:
    bool InternalCheck(TStream& stream) override;
    void InternalRead(TStream& stream, TFPCustomImage& image) override;

private:
    void Clear();
    [[noreturn]] void TiffError(const std::string& message);
    void SetStreamPos(uint32_t offset);
    uint16_t ReadWord();
    uint32_t ReadDWord();
    uint16_t Word(const uint8_t* p) const;
    uint32_t DWord(const uint8_t* p) const;
    // The offset of the first directory; 0 with valid false when quick and
    // the header is not a TIFF header.
    uint32_t ReadTiffHeader(bool quick, bool& valid);
    uint32_t ReadDirectory(uint32_t offset);
    void ReadDirectoryEntry();

    struct EntryField {
        uint16_t type;
        uint32_t count;
        uint8_t value[4];
    };
    EntryField ReadEntryField();
    uint32_t ReadEntryUnsigned();
    int32_t ReadEntrySigned();
    void ReadEntryRational(uint32_t& numerator, uint32_t& denominator);
    std::string ReadEntryString();
    uint32_t ReadChecked(const char* message, std::initializer_list<uint32_t> accepted);
    uint32_t ReadCheckedRange(const char* message, uint32_t low, uint32_t high);

    std::vector<uint8_t> ReadValues(int64_t entryPosition, uint16_t& type, uint32_t& count);
    std::vector<uint16_t> ReadShortValues(int64_t entryPosition);
    std::vector<uint32_t> ReadOffsets(int64_t entryPosition);

    void LoadImageFromIFD(int index);
    void CheckSampleLayout(const std::vector<uint16_t>& sampleBits,
                           const std::vector<uint16_t>& extraKinds);
    void SetImageExtras();
    void LoadStrips(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts);
    std::vector<uint8_t> DecodeStrip(std::vector<uint8_t> strip, uint64_t expected);
    void WriteRows(const std::vector<uint8_t>& data, uint32_t& y, uint32_t rows);

    TTiffIFD ifd_;
    TTiffIFD loadedIFD_;
    std::set<uint32_t> visitedOffsets_;
    bool bigEndian_ = false;
    TStream* stream_ = nullptr;
    int64_t startPosition_ = 0;
    TFPCustomImage* image_ = nullptr;
    // Per loaded image: bits of each sample, the kinds of the extra samples.
    std::vector<uint16_t> sampleBits_;
    std::vector<uint16_t> extraKinds_;
    uint64_t bitsPerPixel_ = 0;
};

}  // namespace kv
