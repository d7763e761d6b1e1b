// OLE2 compound files (older Word, Excel, PowerPoint and Publisher documents,
// Ichitaro documents). The length comes from the highest sector the file
// allocation table refers to; the application from the first characteristic
// stream name met in the file.
#pragma once

#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

class TOLE2StreamAnalyser : public TStreamAnalyser {
public:
    TOLE2StreamAnalyser();

    // Always true once the signature matched; a header that cannot be read
    // or that claims too many FAT sectors leaves the result without a stop.
    // A FAT whose sectors are not marked as FAT sectors in it lies
    // elsewhere: the file is named, and runs to the next file found.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // A file whose FAT lies past the bytes found, whose directory is not
    // where its FAT chains it, or whose streams' chains of sectors run
    // outside it, is not whole as found.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;

private:
    // One stream's first sector and size, from the directory.
    struct TOleStream {
        uint32_t first;
        uint32_t size;
    };
    // The 512-byte sectors of a file as saved, read one at a time.
    class TSectors {
    public:
        explicit TSectors(TFileBytes& bytes) : bytes_(bytes) {}
        // Sector n's bytes (after the header); nullptr past the file.
        const uint8_t* at(uint32_t n) {
            const int64_t offset = (int64_t{n} + 1) * 512;
            return offset + 512 <= bytes_.size() && bytes_.read(offset, sector_, 512) ? sector_
                                                                                      : nullptr;
        }
        int64_t count() const { return bytes_.size() / 512 - 1; }

    private:
        TFileBytes& bytes_;
        uint8_t sector_[512] = {};
    };

    static void classify(TComfortDataStream& stream, TAnalyseResult& result, int64_t start);
    // The highest sector the FAT sectors listed in the header refer to;
    // the FAT read on the way is appended to fat.
    static uint32_t highestSector(TComfortDataStream& stream, int64_t start, const uint8_t* head,
                                  uint32_t fatSectors, std::vector<uint32_t>& fat);
    // The directory's entries along its chain from sector first: the
    // streams (and the root's mini stream) they hold. False when a sector of
    // it is not a directory's or its chain leaves the file.
    static bool readDirectory(TSectors& sectors, const std::vector<uint32_t>& fat, uint32_t first,
                              std::vector<TOleStream>& streams);
    // Whether the chain from first stays inside the file's sectors (taken:
    // one flag per sector, set for those of the chains already followed),
    // meets none already taken, and is as long as size bytes need.
    static bool chainHolds(std::vector<bool>& taken, const std::vector<uint32_t>& fat,
                           uint32_t first, uint32_t size);
    // The MIME type of the first stream name within size bytes, or nullptr.
    static const char* findStreamName(TComfortDataStream& stream, int64_t start, int64_t size);
};

const TStreamAnalyserRow& ole2StreamAnalyserRow();

}  // namespace kv
