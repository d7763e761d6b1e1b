#include "carving/indirectblocks.h"

#include <algorithm>
#include <limits>

#include "carving/datastream.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr int64_t kDirectBlocks = 12;

// How many block-map blocks come right before the data block of that index
// (from 0) in a file allocated in one run: the indirect block before index
// 12, the double indirect and its first indirect block before 12 + p (p
// block numbers to a block), one indirect block before each further p
// blocks, and the triple indirect block with its first double and single
// indirect blocks past 12 + p + p².
int64_t mapBlocksBefore(int64_t index, int64_t perBlock) {
    if (index < kDirectBlocks) {
        return 0;
    }
    index -= kDirectBlocks;
    if (index < perBlock) {
        return index == 0 ? 1 : 0;
    }
    index -= perBlock;
    const int64_t square = perBlock * perBlock;
    if (index < square) {
        return index == 0 ? 2 : (index % perBlock == 0 ? 1 : 0);
    }
    index -= square;
    if (index == 0) {
        return 3;
    }
    return index % square == 0 ? 2 : (index % perBlock == 0 ? 1 : 0);
}

// The next index after this one before which block-map blocks come.
int64_t nextMapIndex(int64_t index, int64_t perBlock) {
    if (index < kDirectBlocks) {
        return kDirectBlocks;
    }
    const int64_t doubleStart = kDirectBlocks + perBlock;
    if (index < doubleStart) {
        return doubleStart;
    }
    // From there on one every p blocks (the double and triple ones fall on
    // such places too).
    return doubleStart + ((index - doubleStart) / perBlock + 1) * perBlock;
}

// Whether the block at offset, number on its volume, lists the blocks that
// follow it: its first entry is the next block, the others ascend, and
// zeros come only at the end.
bool listsFollowingBlocks(TComfortDataStream& stream, int64_t offset, int64_t number,
                          int32_t blockSize) {
    if (stream.Seek(offset, TSeekOrigin::soBeginning) < 0) {
        return false;
    }
    const uint8_t* data = stream.getData(blockSize);
    if (data == nullptr || GetLE32(data) != static_cast<uint64_t>(number + 1)) {
        return false;
    }
    uint32_t previous = GetLE32(data);
    bool ended = false;
    for (int32_t at = 4; at + 4 <= blockSize; at += 4) {
        const uint32_t entry = GetLE32(data + at);
        if (entry == 0) {
            ended = true;
        } else if (ended || entry <= previous) {
            return false;
        } else {
            previous = entry;
        }
    }
    return true;
}

}  // namespace

std::vector<TDiskRun> carvedFileRuns(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                                     int64_t start, int64_t stop, bool span) {
    const int64_t blockSize = geometry.blockSize;
    const int64_t length = stop - start + 1;
    if (blockSize < 1024 || blockSize > 65536 || start < geometry.volumeOffset ||
        (start - geometry.volumeOffset) % blockSize != 0 || length <= 0) {
        return {{start, length}};
    }
    const int64_t perBlock = blockSize / 4;
    // span: the disk's bytes up to stop; else the data bytes still wanted.
    const int64_t end = span ? stop + 1 : std::numeric_limits<int64_t>::max();
    int64_t wanted = span ? std::numeric_limits<int64_t>::max() : length;
    std::vector<TDiskRun> runs;
    int64_t runStart = start;
    int64_t position = start;
    for (int64_t index = 0;; index = nextMapIndex(index, perBlock)) {
        // The data blocks up to the next block-map place.
        const int64_t blocks = nextMapIndex(index, perBlock) - index;
        const int64_t bytes = std::min({blocks * blockSize, end - position, wanted});
        position += bytes;
        wanted -= bytes;
        if (position >= end || wanted == 0) {
            break;
        }
        const int64_t next = nextMapIndex(index, perBlock);
        const int64_t mapBlocks = mapBlocksBefore(next, perBlock);
        bool found = true;
        for (int64_t k = 0; k < mapBlocks && found; ++k) {
            const int64_t offset = position + k * blockSize;
            found =
                offset + blockSize <= end &&
                listsFollowingBlocks(stream, offset, (offset - geometry.volumeOffset) / blockSize,
                                     static_cast<int32_t>(blockSize));
        }
        if (!found) {
            // One run from here on.
            position = span ? end : position + wanted;
            break;
        }
        runs.push_back({runStart, position - runStart});
        position += mapBlocks * blockSize;
        runStart = position;
    }
    runs.push_back({runStart, position - runStart});
    return runs;
}

}  // namespace kv
