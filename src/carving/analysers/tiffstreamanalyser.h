// TIFF pictures and the camera raw formats built on TIFF (Nikon, Canon CR2,
// Sony, Olympus, Pentax, Panasonic, DNG and more). The analyser reads the
// header, walks the image file directories with their Exif, GPS,
// interoperability, maker-note and sub-directories, picks the type from the
// magic number and the Make, Model and a few format tags, and estimates the
// length from the strips, the embedded JPEG and the tag data the directories
// point to. That length is only a lower bound: the file runs on to the next
// detection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "carving/streamanalyser.h"

namespace kv {

class TTiffStreamAnalyser : public TStreamAnalyser {
public:
    TTiffStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its directories and their data are reached by their offsets.
    bool WalksItsBytes() const override { return true; }

private:
    // One 12-byte directory entry as read.
    struct TEntry {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        uint8_t elementSize = 1;
        uint64_t size = 0;                  // count × element size
        uint32_t value = 0;                 // inline first element, or the data's offset
        std::array<uint8_t, 4> field = {};  // the value field as stored
        bool isInline() const { return size <= 4; }
    };

    bool ReadHeader(TComfortDataStream& stream);
    void ParseIFD(int32_t level, uint32_t ifdOffset, uint16_t parentTag);
    // Acts on one entry; false when the tag is not one the walk knows.
    bool HandleTag(int32_t level, const TEntry& entry, uint16_t parentTag);
    void ComputeSize();

    void HandleStripOffsets(const TEntry& entry);
    void HandleStripByteCounts(const TEntry& entry);
    void HandleBitsPerSample(const TEntry& entry);
    void HandleMaker(const TEntry& entry);
    void HandleModel(const TEntry& entry);
    void HandleHasselbladXml(const TEntry& entry);
    // Walks up to limit directories whose offsets the entry lists.
    void DescendList(int32_t level, const TEntry& entry, uint32_t limit, const char* logText);
    void Descend(int32_t level, uint32_t ifdOffset, uint16_t tag);

    // Reads count bytes at the header-relative offset when all of them lie
    // inside the stream; otherwise reads nothing and answers false.
    bool ReadAt(uint64_t offset, void* buffer, int32_t count);
    // The text of at most maxLength bytes at the entry's value used as an
    // offset, up to its first NUL; empty when it cannot be read.
    std::string ReadText(const TEntry& entry, uint32_t maxLength, int32_t blanked = 0);
    // Calls visit(index, value) for up to count elements of the entry's array
    // from index first on, read as 16-bit values when elementSize is 2 and as
    // 32-bit ones otherwise; elements past the stream's end are not visited.
    // False when the first of them is outside the stream.
    template <typename Visit>
    bool ForEachElement(const TEntry& entry, uint32_t first, uint32_t count, uint8_t elementSize,
                        Visit visit);
    // Notes, once per analysis, that the file's data runs past the stream.
    void NotePastEnd(uint64_t offset);

    uint16_t Get16(const uint8_t* p) const;
    uint32_t Get32(const uint8_t* p) const;

    std::array<char, 32768> TextBuffer = {};
    TComfortDataStream* Stream = nullptr;
    uint32_t StripOffset = 0;
    uint32_t StripIndex = 0;
    uint32_t StripByteCount = 0;
    uint32_t BitsPerSample = 0;
    uint32_t SamplesPerPixel = 0;
    // Sums of two 32-bit values: kept wide so that they never wrap.
    uint64_t FileSize = 0;
    int64_t BaseOffset = 0;
    std::string MimeType;
    std::string Maker;
    std::string HasselbladXML;
    uint32_t ImageWidth = 0;
    uint32_t ImageLength = 0;
    uint32_t JpegOffset = 0;
    uint32_t FirstIFDOffset = 0;
    uint16_t Magic = 0;
    uint64_t DataEnd = 0;
    bool SizeUnknown = false;
    // A Panasonic RW2: its length is known only where its strip (the raw
    // data, the file's last part) has both an offset and a byte count.
    bool RawStripOnly = false;
    int64_t TotalTagCount = 0;
    bool LittleEndian = true;
    bool PastEndNoted = false;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& tiffStreamAnalyserRow();

}  // namespace kv
