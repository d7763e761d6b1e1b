/*
 * Turns byte ranges and extent runs into merged ranges of whole disk blocks, then overwrites the
 * free ones with the pattern. Callers add the data with addBytes or addRuns before they call run.
 * It walks the ranges in ascending order, asks inUse about groups of blocks, and passes a block
 * either to keep, which only counts it, or to queue, which gathers neighbours for one write by
 * flush. A false from flush goes straight up through queue and run, so nothing more is written
 * after a failure or a cancel.
 */
#include "engine/itemdatawipe.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/params.h"
#include "engine/usedblocks.h"
#include "engine/volumes.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Blocks asked about at once; a group that holds live data is asked about
// block by block, so one used block does not keep its neighbours.
constexpr int64_t kProbeBlocks = 64;

}  // namespace

// disk_ must stay declared before blockSize_, which is computed from it. Without a disk the block
// size is 0, so addBytes refuses every range and run returns before it touches disk_.
TItemDataWipe::TItemDataWipe(TWipeParams& params, TVolume& volume, bool mapKnown)
    : params_(params),
      volume_(volume),
      disk_(volume.getDisk()),
      blockSize_(disk_ != nullptr ? disk_->getBlockSize() : 0),
      mapKnown_(mapKnown) {}

void TItemDataWipe::addBytes(int64_t diskOffset, int64_t count) {
    if (blockSize_ <= 0 || diskOffset < 0 || count <= 0 ||
        diskOffset > std::numeric_limits<int64_t>::max() - count) {
        return;
    }
    const int64_t blockCount = static_cast<int64_t>(disk_->getBlockCount());
    int64_t first = diskOffset / blockSize_;
    // Rounds outward, so a block touched by a single byte counts whole: with 512-byte blocks,
    // offset 1000 and count 100 end at byte 1099 and give blocks 1 and 2, so first is 1 and end is
    // 3.
    int64_t end = std::min((diskOffset + count - 1) / blockSize_ + 1, blockCount);
    if (first >= end) {
        return;
    }
    // Merge with the ranges it touches.
    auto at = blocks_.upper_bound(first);
    // A range that ends exactly at first is joined too: adding 5..8 to 2..5 and 8..10 leaves the
    // single range 2..10, ends exclusive.
    if (at != blocks_.begin() && std::prev(at)->second >= first) {
        --at;
    }
    while (at != blocks_.end() && at->first <= end) {
        first = std::min(first, at->first);
        end = std::max(end, at->second);
        at = blocks_.erase(at);
    }
    blocks_.emplace(first, end);
}

void TItemDataWipe::addRuns(const TExtentList& runs, int64_t base) {
    const int64_t unit = runs.unitSize();
    for (const TExtent& run : runs.runs()) {
        int64_t start = 0;
        int64_t bytes = 0;
        if (run.isSparse() || __builtin_mul_overflow(run.physical, unit, &start) ||
            __builtin_add_overflow(start, base, &start) ||
            __builtin_mul_overflow(run.length, unit, &bytes)) {
            continue;
        }
        addBytes(start, bytes);
    }
}

bool TItemDataWipe::inUse(int64_t block, int64_t count) {
    // Answering "used" for everything sends each block to keep, so nothing is written.
    if (!mapKnown_) {
        return true;
    }
    const int64_t offset = block * blockSize_;
    const int64_t bytes = count * blockSize_;
    return params_.UsedRanges != nullptr
               ? params_.UsedRanges->isDiskRangeInUse(*disk_, &volume_, offset, bytes)
               : isDiskRangeInUse(*disk_, &volume_, offset, bytes);
}

void TItemDataWipe::keep(int64_t count) {
    blocksKept_ += count;
    params_.ItemBlocksKept += count;
    params_.BlocksKept += count;
}

bool TItemDataWipe::flush() {
    if (pendingCount_ == 0) {
        return true;
    }
    const int64_t first = pendingFirst_;
    const int64_t count = pendingCount_;
    // Emptied before the write, so a later flush does not repeat one that failed.
    pendingCount_ = 0;
    if (!disk_->writeBlocks(static_cast<uint32_t>(count), params_.PatternBuffer,
                            static_cast<uint64_t>(first))) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "Wipe error: could not overwrite the data blocks %d..%d of %s", first,
                              first + count - 1, disk_->getName());
        writeFailed_ = true;
        return false;
    }
    const int64_t bytes = count * blockSize_;
    bytesOverwritten_ += bytes;
    params_.ItemBytesOverwritten += bytes;
    params_.BytesOverwritten += bytes;
    if (params_.OnCheckCancel) {
        params_.Cancelled = params_.OnCheckCancel(&volume_, &params_);
    }
    if (params_.OnProgress) {
        params_.OnProgress(&volume_, &params_);
    }
    return !params_.Cancelled;
}

bool TItemDataWipe::queue(int64_t block) {
    // At least 1, since run has checked that the buffer holds a block. The cap keeps a write
    // within the pattern: a 4096-byte buffer and 512-byte blocks give 8, and a ninth block in a
    // row flushes the first eight.
    const int64_t maxBlocks = params_.PatternBufferSize / blockSize_;
    if (pendingCount_ > 0 &&
        (pendingFirst_ + pendingCount_ != block || pendingCount_ >= maxBlocks)) {
        if (!flush()) {
            return false;
        }
    }
    if (pendingCount_ == 0) {
        pendingFirst_ = block;
    }
    ++pendingCount_;
    return true;
}

bool TItemDataWipe::run() {
    if (blocks_.empty()) {
        return true;
    }
    if (blockSize_ <= 0 || params_.PatternBuffer == nullptr ||
        params_.PatternBufferSize < blockSize_) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "Wipe error: no pattern of a whole block to overwrite the data with");
        writeFailed_ = true;
        return false;
    }
    if (!mapKnown_) {
        globalLogger().LogFmt(
            TLogLevel::WARNING,
            "Wipe: no allocation map tells which blocks of %s are free; the data stays",
            volume_.getName());
    }
    for (const auto& [first, end] : blocks_) {
        for (int64_t block = first; block < end;) {
            const int64_t n = std::min(kProbeBlocks, end - block);
            const bool groupUsed = inUse(block, n);
            for (int64_t b = block; b < block + n; ++b) {
                // A free group costs one question; in a used one each block is asked about again,
                // except in a group of one, whose answer is already known.
                if (groupUsed && (n == 1 || inUse(b, 1))) {
                    if (!flush()) {
                        return false;
                    }
                    keep(1);
                } else if (!queue(b)) {
                    return false;
                }
            }
            block += n;
        }
    }
    // Writes the last stretch, which no following block has pushed out.
    if (!flush()) {
        return false;
    }
    if (blocksKept_ > 0 && mapKnown_) {
        globalLogger().LogFmt(
            TLogLevel::INFO, "Wipe: %d blocks of the data left: live data holds them", blocksKept_);
    }
    return true;
}

}  // namespace kv
