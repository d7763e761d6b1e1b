// A partition as a disk of its own, and the stream over the bytes of a disk.
#include "disks/disks.h"

#include <algorithm>
#include <cstring>

namespace kv {

// ---- Partition --------------------------------------------------------------

TPartition::TPartition(const std::string& partitionName, TDisk* parent, int64_t first, int64_t last)
    : TDisk("TPartition"), firstBlock(first), lastBlock(last) {
    Log(TLogLevel::DEBUG, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
        parent ? parent->getName() : std::string());
    // Partition and parent must count in the same block size, since block numbers are passed on
    // with just firstBlock added. Without a parent the 512 bytes set by TDisk's constructor stay.
    if (parent) {
        setBlockSize(parent->getBlockSize());
    }
    parentDisk_ = parent;
    parentBaseBlock_ = first;
    name = partitionName;
}

TPartition::~TPartition() {
    // Give back the open this partition holds on its parent, and only that:
    // the parent may be open for other users too.
    if (FLockCount_ > 0 && parentDisk_ && parentDisk_ != this) {
        // One close is enough however high the count is: openImpl opens the parent at the first
        // open, and nested opens only raise this partition's own count.
        parentDisk_->close();
    }
    FLockCount_ = 0;
}

uint64_t TPartition::getBlockCount() const {
    // In unsigned arithmetic: 0 to INT64_MAX is 2^63 blocks, not an overflow.
    return lastBlock >= firstBlock
               ? static_cast<uint64_t>(lastBlock) - static_cast<uint64_t>(firstBlock) + 1
               : 0;
}

// Reads go through the parent, which counts their failures, so the number covers the whole parent
// and not just this partition.
int64_t TPartition::getErrorCounter() const {
    return parentDisk_ && parentDisk_ != this ? parentDisk_->getErrorCounter() : errorCounter;
}

// The parent's identity comes first, so equal ranges on two disks stay apart. Partition "1" over
// blocks 2048 to 4095 of 512 bytes ends in "_Partition_1_2048_4095_512".
std::string TPartition::getID() const {
    const std::string parentID =
        parentDisk_ && parentDisk_ != this ? parentDisk_->getID() : std::string();
    return parentID + "_Partition_" + name + "_" +
           Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

bool TPartition::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    return readParentBlocks(count, buffer, startBlock, false);
}

bool TPartition::readBlocksAside(uint32_t count, void* buffer, uint64_t startBlock) {
    return readParentBlocks(count, buffer, startBlock, true);
}

// Retries, zero filling and the range check are the parent's, so a read may run past lastBlock as
// long as the parent has the blocks. A parent that is missing or is the partition itself is
// refused, as it would recurse without end.
bool TPartition::readParentBlocks(uint32_t count, void* buffer, uint64_t startBlock, bool aside) {
    if (!parentDisk_ || parentDisk_ == this) {
        publishRead(false, {});
        return false;
    }
    const auto first = static_cast<uint64_t>(firstBlock);
    const bool result = aside ? parentDisk_->readBlocksAside(count, buffer, first + startBlock)
                              : parentDisk_->readBlocks(count, buffer, first + startBlock);
    TReadDoubts doubts;
    for (TReadDoubt d : parentDisk_->lastReadDoubts()) {
        // Doubts come back in the parent's numbering: with firstBlock 2048 a doubt at 2050 becomes
        // block 2. One that starts before the partition is dropped, because the unsigned
        // subtraction would wrap.
        if (d.firstBlock >= first) {
            d.firstBlock -= first;
            AddReadDoubt(doubts, d);
        }
    }
    // The parent's doubts have to be copied before this call, which replaces the thread's single
    // record of the last read.
    publishRead(parentDisk_->lastReadWasClean(), std::move(doubts));
    return result;
}

bool TPartition::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    // Unlike reads, writes stay inside the partition: past its end lies
    // another partition's data.
    const uint64_t total = getBlockCount();
    // Comparing with total - startBlock avoids a sum that could wrap. Of 100 blocks, a write at 90
    // may have 10 blocks but not 11.
    if (!parentDisk_ || parentDisk_ == this || startBlock > total || count > total - startBlock) {
        return false;
    }
    return parentDisk_->writeBlocks(count, buffer, static_cast<uint64_t>(firstBlock) + startBlock);
}

bool TPartition::openImpl(bool writeAccess) {
    bool result = true;
    if (parentDisk_ && parentDisk_ != this) {
        result = parentDisk_->open(writeAccess);
    }
    if (result) {
        // TDisk::open looks at this flag to decide whether a later open for writing needs a
        // reopen, and does not set it itself.
        openedForWrite_ = writeAccess;
    }
    return result;
}

void TPartition::closeImpl() {
    if (parentDisk_ && parentDisk_ != this) {
        parentDisk_->close();
    }
}

// Goes straight to the parent's raw read, without the retries and doubts of readBlocks and without
// a range check here.
bool TPartition::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    return parentDisk_ && parentDisk_ != this &&
           parentDisk_->readBlocksImpl(count, buffer,
                                       static_cast<uint64_t>(firstBlock) + startBlock);
}

bool TPartition::writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) {
    return parentDisk_ && parentDisk_ != this &&
           parentDisk_->writeBlocksImpl(count, buffer,
                                        static_cast<uint64_t>(firstBlock) + startBlock);
}

// ---- Disk stream ------------------------------------------------------------

TDiskStream::TDiskStream(TDisk* d) : TStream("TDiskStream"), disk(d) {
    // The stream holds one open on the disk until its destructor gives it back, so the disk has to
    // outlive the stream.
    disk->open(false);
}

TDiskStream::~TDiskStream() {
    disk->close();
}

int64_t TDiskStream::Size() {
    return disk->getSize();
}

int64_t TDiskStream::Read(void* buffer, int64_t count) {
    const int64_t size = disk->getSize();
    if (position < 0 || position >= size || count <= 0) {
        return 0;
    }
    // A request across the end is shortened: at position 5000 of 5120 bytes, 512 wanted bytes
    // become 120.
    count = std::min(count, size - position);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t mask = disk->getBlockMask();
    const uint32_t shift = disk->getBlockShift();
    bool ok = true;
    // Whole blocks go directly into the caller's buffer. With 512-byte blocks, 4096 bytes at
    // position 1024 are blocks 2 to 9; position 1000 takes the byte path below.
    if ((static_cast<uint64_t>(count) & mask) == 0 &&
        (static_cast<uint64_t>(position) & mask) == 0) {
        uint64_t block = static_cast<uint64_t>(position) >> shift;
        uint64_t blocks = static_cast<uint64_t>(count) >> shift;
        while (ok && blocks > 0) {
            // readBlocks takes a 32-bit count, so longer requests are split.
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
            ok = disk->readBlocks(n, out, block);
            out += static_cast<size_t>(n) << shift;
            block += n;
            blocks -= n;
        }
    } else {
        // The byte read takes at most 8 MiB at a time.
        int64_t done = 0;
        while (ok && done < count) {
            const int64_t part = std::min<int64_t>(count - done, TDisk::kMaxByteRead);
            ok = disk->read(static_cast<size_t>(part), out + done,
                            static_cast<uint64_t>(position + done));
            done += part;
        }
    }
    // A failed part fails the whole request: the position stays where it was, although the buffer
    // may already have been written to.
    if (!ok) {
        return 0;
    }
    position += count;
    return count;
}

int64_t TDiskStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t size = disk->getSize();
    int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) {
        target = position + offset;
    } else if (origin == TSeekOrigin::soEnd) {
        target = size + offset;
    }
    // The end itself is a valid position, where Read returns 0. A refused target leaves the
    // position unchanged.
    if (target < 0 || target > size) {
        return -1;
    }
    position = target;
    return target;
}

}  // namespace kv
