// OLE2 compound files (older Word, Excel, PowerPoint and Publisher documents,
// Ichitaro documents). The length comes from the highest sector the file
// allocation table refers to; the application from the first characteristic
// stream name met in the file.
#pragma once

#include <functional>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

class TOLE2StreamAnalyser : public TStreamAnalyser {
public:
    TOLE2StreamAnalyser();

    // Always true once the signature matched; a header that cannot be read,
    // that claims too many FAT sectors or more than it lists, leaves the
    // result without a stop. A FAT whose sectors are not marked as FAT
    // sectors in it, or whose list of sectors (DIFAT) cannot be followed,
    // lies elsewhere: the file is named, and runs to the next file found.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its sector table and directory are reached by their sector numbers.
    bool WalksItsBytes() const override { return true; }
    // A file whose FAT lies past the bytes found, whose directory is not
    // where its FAT chains it, or whose streams' chains of sectors run
    // outside it, is not whole as found.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;

private:
    // One stream's first sector and size, from the directory.
    struct TOleStream {
        uint32_t first;
        uint64_t size;
    };
    // The sectors of a file as saved, of the size its header states, read
    // one at a time.
    class TSectors {
    public:
        TSectors(TFileBytes& bytes, int32_t sectorSize)
            : bytes_(bytes), sector_(static_cast<size_t>(sectorSize)) {}
        // Sector n's bytes (after the header's sector); nullptr past the file.
        const uint8_t* at(uint32_t n) {
            const auto size = static_cast<int64_t>(sector_.size());
            const int64_t offset = (int64_t{n} + 1) * size;
            return offset + size <= bytes_.size() && bytes_.read(offset, sector_.data(), size)
                       ? sector_.data()
                       : nullptr;
        }
        int64_t count() const { return bytes_.size() / size() - 1; }
        int32_t size() const { return static_cast<int32_t>(sector_.size()); }

    private:
        TFileBytes& bytes_;
        std::vector<uint8_t> sector_;
    };

    static void classify(TComfortDataStream& stream, TAnalyseResult& result, int64_t start);
    // The highest sector the FAT sectors listed refer to (entries: the FAT's
    // entry count as the header gives it); the FAT read on the way, up to
    // the first sector that cannot be had, is appended to fat.
    static uint32_t highestSector(const std::function<const uint8_t*(uint32_t)>& sectorAt,
                                  int32_t sectorSize, const std::vector<uint32_t>& fatSectors,
                                  uint32_t entries, std::vector<uint32_t>& fat);
    // The directory's entries along its chain from sector first: the
    // streams (and the root's mini stream) they hold. False when a sector of
    // it is not a directory's or its chain leaves the file.
    static bool readDirectory(TSectors& sectors, const std::vector<uint32_t>& fat, uint32_t first,
                              bool largeSizes, std::vector<TOleStream>& streams);
    // Whether the chain from first stays inside the file's sectors (taken:
    // one flag per sector, set for those of the chains already followed),
    // meets none already taken, and is as long as size bytes need.
    static bool chainHolds(std::vector<bool>& taken, const std::vector<uint32_t>& fat,
                           uint32_t first, uint64_t size, int32_t sectorSize);
    // The MIME type of the first stream name within size bytes, or nullptr.
    static const char* findStreamName(TComfortDataStream& stream, int64_t start, int64_t size);
};

const TStreamAnalyserRow& ole2StreamAnalyserRow();

}  // namespace kv
