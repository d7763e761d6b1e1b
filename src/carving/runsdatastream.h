// A carved file's bytes read as one stream while its runs lie apart on the
// disk (the block-map blocks of an ext2/3 file left out): the file's byte n
// is at position start + n, where start is its first run's place on the
// disk, so an analyser completes it as it would a file lying in one run.
// Positions before start are the disk's own; a hole among the runs reads
// as zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"

namespace kv {

class TRunsDataStream : public TDataStream {
public:
    // The source stays its owner's; runs is not empty.
    TRunsDataStream(TDataStream* source, std::vector<TDiskRun> runs);

    int64_t Position() override { return position_; }
    int64_t Size() override { return size_; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int32_t doRead(int32_t count, void* buffer) override;
    const uint8_t* doGetData(int32_t count) override;
    bool doOpen(bool writeAccess) override { return source_->doOpen(writeAccess); }
    void doClose() override { source_->doClose(); }
    bool placesOnDisk() const override { return false; }
    void setSparseReads(bool sparse) override { source_->setSparseReads(sparse); }
    // Each run's bytes through the reader set where it takes them (far
    // from the scan); otherwise as any read.
    bool readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes) override;
    // Reads count bytes at a place on the disk apart from the read cache
    // into bytes; false when it leaves them to the cache (near the scan).
    using TApartReader = std::function<bool(int64_t, int64_t, std::vector<uint8_t>&)>;
    void setApartReader(TApartReader reader) { apartReader_ = std::move(reader); }

    // The place on the disk of the stream's position; a position past the
    // last run is counted on from its end, one in a hole is the last byte
    // of the data before it.
    int64_t diskPlace(int64_t position) const override;
    // The blocks of the volume whose block map gave the runs.
    int64_t diskBlock(int64_t place) const override;
    void setBlocks(int64_t volumeOffset, int64_t blockSize) {
        volumeOffset_ = volumeOffset;
        blockSize_ = blockSize;
    }
    int64_t holeAtEnd() const override;
    // The stream position of a place on the disk; a place between runs
    // gives the last position before the next run.
    int64_t streamPlace(int64_t place) const;
    // Whether the place on the disk holds one of the stream's bytes up to
    // position last.
    bool holdsPlace(int64_t place, int64_t last) const;

private:
    TDataStream* source_;
    std::vector<TDiskRun> runs_;
    int64_t start_ = 0;
    int64_t size_ = 0;
    int64_t position_ = 0;
    std::vector<uint8_t> buffer_;
    TApartReader apartReader_;
    int64_t volumeOffset_ = 0;
    int64_t blockSize_ = 0;
    std::vector<uint8_t> piece_;
};

}  // namespace kv
