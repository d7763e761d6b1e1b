// The block device: geometry and identity, nested open and close, the read
// that survives damaged media, writes and the partition list; and the
// module's globals shared by every disk.
#include "disks/disks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "disks/partitions.h"
#include "foundation/cmdline.h"

namespace kv {

// ---- Module globals ---------------------------------------------------------

namespace {

constexpr uint32_t kSharedBufferSize = 8388608;

struct SharedBuffer {
    TAlignedBuffer buffer;
    uint32_t size = 0;
};

SharedBuffer& sharedBuffer() {
    // Allocated once, at the first use, and shared by all disks, so its content lasts only until
    // the next translated read.
    static SharedBuffer shared = [] {
        SharedBuffer b;
        try {
            b.buffer = AllocAlignedBuffer(kSharedBufferSize);
            b.size = kSharedBufferSize;
        } catch (const std::exception&) {
            b.size = 0;  // only translated reads need it; they fail without it
        }
        return b;
    }();
    return shared;
}

// Indexed by the numeric value of the enum, so the order of both tables must follow their enums.
// Entry 0 also serves values outside the table.
const char* const kDiskTypeNames[] = {"Unknown", "Removable", "CD_DVD", "Fixed"};
const char* const kPartitionTypeNames[] = {
    "Unknown",      "Other",           "Linux_Data", "Linux_Swap", "Linux_RAID",   "Linux_LVM",
    "FAT",          "NTFS/HPFS/exFAT", "Apple_HFS",  "Apple_RAID", "Win_Reserved", "Win_Basic_Data",
    "Win_LVM_Meta", "Win_LVM_Data"};

}  // namespace

uint8_t* sharedAlignedBuffer() {
    return sharedBuffer().buffer.get();
}

uint32_t sharedAlignedBufferSize() {
    return sharedBuffer().size;
}

std::atomic<bool> SIM_READ_ERRORS{false};
std::atomic<bool> SIM_CORRUPT_DISK{false};
// One counter serves both simulations and all disks; a simulated read that starts at block 0 sets
// it back.
std::atomic<int64_t> simulationCounter{0};

void InitDiskSimulationFlags() {
    for (std::string p : Params()) {
        // Only ASCII letters are raised, so the switches work in any case and do not depend on the
        // locale.
        std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        });
        if (p == "-SIMREADERRORS") {
            SIM_READ_ERRORS = true;
        }
        if (p == "-SIMCORRUPTDISK") {
            SIM_CORRUPT_DISK = true;
        }
    }
}

std::string getDiskClassName(const TDisk* disk) {
    return disk ? disk->diskClassName() : "Unknown type";
}

const char* DiskTypeName(TDiskType type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kDiskTypeNames) ? kDiskTypeNames[i] : kDiskTypeNames[0];
}

const char* PartitionTypeName(TPartitionType type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kPartitionTypeNames) ? kPartitionTypeNames[i] : kPartitionTypeNames[0];
}

// ---- Block device: creation and geometry ------------------------------------

TDisk::TDisk(const char* className) : TBaseObject(className) {
    badBlocks_ = std::make_unique<TBadBlockMan>(this);
    partitions.reserve(16);
    // Borrowed, not owned. It is null when the allocation failed, and readTranslated then refuses.
    FAlignedTranslationBuf = sharedAlignedBuffer();
    FAlignedTranslationBufSize = sharedAlignedBufferSize();
    setBlockSize(512);
}

TDisk::~TDisk() {
    // Set before the partitions go: an open partition closes its parent from its destructor, and
    // close() must not call the virtual closeImpl now that the derived part of this object is
    // already gone.
    destroying_ = true;
    partitions.clear();
    badBlocks_.reset();
    // The filtered disk belongs to someone else and is just let go, not freed.
    filteredDisk_ = nullptr;
}

// Size should be a power of two, because byte offsets are split with shift and mask: 512 gives
// shift 9 and mask 511. Size 0 gives shift 0 and, by unsigned wrap, a mask with all bits set.
void TDisk::setBlockSize(uint32_t size) {
    blockSize = size;
    blockShift = size > 0 ? static_cast<uint32_t>(std::lround(std::log2(size))) : 0;
    blockMask = size - 1;
}

void TDisk::setPhysicalBlockSize(uint32_t size) {
    physicalBlockSize_ = size;
    // Cleared first so that the offset of an earlier 2352 setting does not survive a change to
    // another size.
    physicalBlockOfs_ = 0;
    if (size == 2352) {
        physicalBlockOfs_ = 16;  // raw CD sector: 16 bytes of sync and header first
        setBlockSize(2048);
    } else {
        // Logical and physical size are equal here and the offset is 0, so readRun reads without
        // translation.
        setBlockSize(size);
    }
}

int64_t TDisk::getSize() const {
    return static_cast<int64_t>(getBlockCount() * getBlockSize());
}

// A disk with a filteredDisk_ is a wrapper: this and the other accessors and setters pass the call
// on, so wrapper and wrapped disk share one state. Code that reads the fields directly on a
// wrapper misses that state.
int64_t TDisk::getErrorCounter() const {
    return filteredDisk_ ? filteredDisk_->getErrorCounter() : errorCounter;
}

// Built from path, name and geometry, so renaming or resizing a disk changes its identity. 1000
// blocks of 512 bytes end in "_1000_512_512" when the physical size is 512 as well. A wrapper has
// the identity of the disk it wraps.
std::string TDisk::getID() const {
    if (filteredDisk_) {
        return filteredDisk_->getID();
    }
    return Format("Disk_%s_%s_%d_%d_%d", devicePath, name, getBlockCount(), getBlockSize(),
                  physicalBlockSize_);
}

uint32_t TDisk::getBlockSize() const {
    return filteredDisk_ ? filteredDisk_->getBlockSize() : blockSize;
}

uint32_t TDisk::getBlockShift() const {
    return filteredDisk_ ? filteredDisk_->getBlockShift() : blockShift;
}

uint32_t TDisk::getBlockMask() const {
    return filteredDisk_ ? filteredDisk_->getBlockMask() : blockMask;
}

uint64_t TDisk::getBlockCount() const {
    return filteredDisk_ ? filteredDisk_->getBlockCount() : blockCount;
}

std::string TDisk::getDevicePath() const {
    return filteredDisk_ ? filteredDisk_->getDevicePath() : devicePath;
}

std::string TDisk::getMountPoint() const {
    return filteredDisk_ ? filteredDisk_->getMountPoint() : mountPoint;
}

std::string TDisk::getName() const {
    return filteredDisk_ ? filteredDisk_->getName() : name;
}

void TDisk::setName(const std::string& value) {
    if (filteredDisk_) {
        filteredDisk_->setName(value);
    } else {
        name = value;
    }
}

TDiskType TDisk::getDiskType() const {
    return filteredDisk_ ? filteredDisk_->getDiskType() : diskType;
}

void TDisk::setDiskType(TDiskType value) {
    if (filteredDisk_) {
        filteredDisk_->setDiskType(value);
    } else {
        diskType = value;
    }
}

bool TDisk::isLost() const {
    return filteredDisk_ ? filteredDisk_->isLost() : lost;
}

void TDisk::setLost(bool value) {
    if (filteredDisk_) {
        filteredDisk_->setLost(value);
    } else {
        lost = value;
    }
}

bool TDisk::isWholePhysicalDisk() const {
    return filteredDisk_ ? filteredDisk_->isWholePhysicalDisk() : wholePhysicalDisk;
}

void TDisk::setWholePhysicalDisk(bool value) {
    if (filteredDisk_) {
        filteredDisk_->setWholePhysicalDisk(value);
    } else {
        wholePhysicalDisk = value;
    }
}

void TDisk::setBlockCount(uint64_t value) {
    if (filteredDisk_) {
        filteredDisk_->setBlockCount(value);
    } else {
        blockCount = value;
    }
}

int64_t TDisk::getBaseOffset() const {
    return filteredDisk_ ? filteredDisk_->getBaseOffset() : baseOffset;
}

void TDisk::setBaseOffset(int64_t value) {
    if (filteredDisk_) {
        filteredDisk_->setBaseOffset(value);
    } else {
        baseOffset = value;
    }
}

void TDisk::incErrorCounter(int64_t n) {
    if (filteredDisk_) {
        // Passed on unconditionally: whether the error counts is decided by the switch of the
        // innermost disk.
        filteredDisk_->incErrorCounter(n);
    } else if (errorCountingEnabled_) {
        errorCounter += n;
    }
}

// Follows the wrappers down to the disk that holds the state; a disk without a filter returns
// itself.
TDisk* TDisk::getInnermostDisk() {
    TDisk* d = this;
    while (d->filteredDisk_) {
        d = d->filteredDisk_;
    }
    return d;
}

// ---- Nested open and close --------------------------------------------------

bool TDisk::open(bool writeAccess) {
    if (filteredDisk_) {
        return filteredDisk_->open(writeAccess);
    }
    Log(TLogLevel::INFO, "TDisk.open (%s) - FLockCount %d", name, FLockCount_);
    // Kept because the closing loop below runs the count down to 0.
    const uint32_t remembered = FLockCount_;
    if (FLockCount_ > 0) {
        // A disk open for writing also serves readers, so just the step from reading to writing
        // needs a reopen.
        if (openedForWrite_ == writeAccess || (openedForWrite_ && !writeAccess)) {
            ++FLockCount_;
            return true;
        }
        // Open for reading, asked for writing: reopen, keeping the count.
        while (FLockCount_ > 0) {
            close();
        }
    }
    const bool result = openImpl(writeAccess);
    // On failure the count stays 0, also when the disk was open for reading before the call.
    // openedForWrite_ is left to openImpl, as in TPartition.
    if (result) {
        FLockCount_ = remembered + 1;
    }
    return result;
}

void TDisk::close() {
    if (filteredDisk_) {
        filteredDisk_->close();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.close (%s) - FLockCount %d", name, FLockCount_);
    // A close too many is ignored, which lets writeBlocks and PerformTestWrite call close() on a
    // disk that is not open.
    if (FLockCount_ > 0) {
        --FLockCount_;
        if (FLockCount_ == 0 && !destroying_) {
            closeImpl();
        }
    }
}

// ---- Reading ----------------------------------------------------------------

bool TDisk::readBlocksImplCaller(uint32_t count, void* buffer, uint64_t startBlock) {
    const uint64_t total = getBlockCount();
    // The last raw check before the device. Subtracting instead of adding start and count keeps
    // huge block numbers from wrapping past it.
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    bool result = readBlocksImpl(count, buffer, startBlock);

    // Reads that start at block 0 are spared by both simulations, and the physical size must be
    // known because the size of the buffer is computed from it.
    const bool simulate = count > 0 && startBlock > 0 && physicalBlockSize_ > 0;
    if (SIM_CORRUPT_DISK) {
        if (startBlock == 0) {
            Log(TLogLevel::WARNING, "disk implementation will simulate a corrupt disk!");
            // Starting over at block 0 makes the damage repeatable from one pass over the disk to
            // the next.
            simulationCounter = 0;
        }
        if (result && simulate) {
            auto* bytes = static_cast<uint8_t*>(buffer);
            const uint64_t size = static_cast<uint64_t>(count) * physicalBlockSize_;
            // Overwrites up to 101 bytes, 33 apart and wrapping at the end of the data. In one
            // 512-byte block with the counter at 0 these are offsets 0, 33 and so on to 495, then
            // 16. The counter runs on, so the next read is hit elsewhere.
            for (int i = 0; i < 101; ++i) {
                const uint64_t c = static_cast<uint64_t>(simulationCounter.fetch_add(1));
                bytes[(33 * c) % size] = 255;
            }
        }
    }
    if (SIM_READ_ERRORS) {
        if (startBlock == 0) {
            Log(TLogLevel::WARNING, "disk implementation will simulate read errors!");
            simulationCounter = 0;
        }
        if (result && simulate && simulationCounter % 2 == 0) {
            incErrorCounter(1);
            result = false;
        }
    }
    return result;
}

// Reads whole physical sectors into the shared buffer and copies the logical block out of each.
// Four blocks of a raw CD take five sectors of 2352 bytes, and 2048 bytes each are copied from
// offsets 16, 2368, 4720 and 7072. Refused means the request cannot be served at all, and
// readBlocks then ends it without a retry; failed means the medium did not deliver.
TDisk::RunResult TDisk::readTranslated(uint32_t n, uint8_t* position, uint64_t cur) {
    if (n > kMaxTranslatedBlocks) {
        Log(TLogLevel::ERROR, "readBlocks - parameter mismatch!\\n");
        return RunResult::refused;
    }
    if (!FAlignedTranslationBuf) {
        return RunResult::refused;
    }
    const uint64_t pbs = physicalBlockSize_;
    const uint64_t ofs = physicalBlockOfs_;
    const uint64_t bs = getBlockSize();
    // With an offset each block reaches into the next sector, so one sector
    // more than the run is read; the buffer check must count it.
    const uint64_t sectors = n + (ofs != 0 ? 1 : 0);
    // The shared buffer of 8388608 bytes holds 3566 sectors of 2352 bytes, one of which is the
    // extra sector.
    if (sectors * pbs > FAlignedTranslationBufSize) {
        Log(TLogLevel::ERROR,
            "readBlocks - physicalBlockSize=%d * RangeCount=%d > FAlignedTranslationBufSize=%d. "
            "Use "
            "smaller block sizes.",
            pbs, sectors, FAlignedTranslationBufSize);
        return RunResult::refused;
    }
    // Every block must lie inside the sectors read (an offset or block size
    // too large for the sector would otherwise copy from beyond them).
    if (n > 0 && (n - 1) * pbs + ofs + bs > sectors * pbs) {
        Log(TLogLevel::ERROR, "readBlocks - parameter mismatch!\\n");
        return RunResult::refused;
    }
    // Cannot wrap, since readBlocks has already checked that cur lies on the disk.
    const uint64_t available = getBlockCount() - cur;
    const auto toRead = static_cast<uint32_t>(std::min<uint64_t>(sectors, available));
    if (!readBlocksImplCaller(toRead, FAlignedTranslationBuf, cur)) {
        return RunResult::failed;
    }
    if (toRead < sectors) {
        // The disk ends before the extra sector: its bytes are zeros.
        std::memset(FAlignedTranslationBuf + toRead * pbs, 0, (sectors - toRead) * pbs);
    }
    for (uint64_t i = 0; i < n; ++i) {
        std::memcpy(position + i * bs, FAlignedTranslationBuf + i * pbs + ofs, bs);
    }
    return RunResult::ok;
}

// Picks one of three ways to read: through the filtered disk, directly, or translated. Standard
// exceptions become a failed result, so the retry loop in readBlocks treats them like a read
// error.
TDisk::RunResult TDisk::readRun(uint32_t n, uint8_t* position, uint64_t cur) {
    try {
        if (filteredDisk_) {
            try {
                if (!filteredDisk_->readBlocks(n, position, cur)) {
                    return RunResult::failed;
                }
                // The filtered disk may succeed and still hand back zeros for some blocks. Its
                // doubts use the same block numbers and are taken over here, or this disk would
                // publish the read as clean.
                if (pendingDoubts_ != nullptr) {
                    for (const TReadDoubt& d : filteredDisk_->lastReadDoubts()) {
                        AddReadDoubt(*pendingDoubts_, d);
                    }
                }
                return RunResult::ok;
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "Exception in filteredDisk.readBlocks: %s", e.what());
                return RunResult::failed;
            }
        }
        // No translation is needed when no physical size is set or when sector and block are the
        // same.
        if (physicalBlockSize_ == 0 ||
            (physicalBlockSize_ == getBlockSize() && physicalBlockOfs_ == 0)) {
            try {
                return readBlocksImplCaller(n, position, cur) ? RunResult::ok : RunResult::failed;
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "Exception in readBlocksImplCaller: %s", e.what());
                return RunResult::failed;
            }
        }
        try {
            return readTranslated(n, position, cur);
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "Exception in readBlocksImplCaller blk size translation: %s",
                e.what());
            return RunResult::failed;
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "Exception in readBlocks: %s", e.what());
        return RunResult::failed;
    }
}

// Tries the range in large runs and goes down to single blocks after a failure. A block that stays
// unreadable is handed back as zeros and the read goes on, so true does not mean that all data is
// real: callers that care must ask lastReadWasClean or the doubts. False comes for bad parameters,
// a refused translation or too many failures.
bool TDisk::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    auto* const out = static_cast<uint8_t*>(buffer);
    const uint32_t shift = getBlockShift();
    const size_t end = static_cast<size_t>(count) << shift;
    const uint64_t total = getBlockCount();
    // Published as failed first, so that an early return does not leave the result of an earlier
    // read standing.
    publishRead(false, {});
    if (!out) {
        return false;
    }
    if (count == 0) {
        // "last" = startBlock - 1 must lie on the disk; nothing is read.
        return startBlock > 0 && startBlock - 1 < total;
    }
    if (startBlock >= total || count > total - startBlock) {
        std::memset(out, 0, end);  // nothing was read: hand back zeros
        return false;
    }
    // The blocks handed back in doubt; raw reads add theirs through
    // noteReadDoubt while the read runs.
    TReadDoubts doubts;
    // Resets the pointer on every way out, exceptions included; otherwise noteReadDoubt could
    // write to the list of a request that has ended.
    struct TPending {
        TDisk& disk;
        ~TPending() { disk.pendingDoubts_ = nullptr; }
    } pending{*this};
    pendingDoubts_ = &doubts;
    // Each zero-filled range goes through here. The phrase is what lastReadWasWhole looks for to
    // tell zeros from other doubts.
    const auto zeros = [&](int64_t from, int64_t blocks) {
        AddReadDoubt(doubts, {static_cast<uint64_t>(from), static_cast<uint64_t>(blocks),
                              readDoubtReason(), kZerosPhrase});
    };

    const auto first = static_cast<int64_t>(startBlock);
    const int64_t last = first + count - 1;
    int64_t cur = first;
    // Both ends are inclusive: cur to curEnd is the run to try next, and pos is the byte offset in
    // the buffer that belongs to cur.
    int64_t curEnd = last;
    size_t pos = 0;
    uint32_t failCount = 0;
    int64_t skip = 0;
    // At least one block, also when a block is larger than kRescueRunBytes.
    const int64_t rescueRun = std::max<int64_t>(1, kRescueRunBytes >> shift);
    // Rescue reading: the last block of a failed run, whose blocks are read
    // again one by one up to there.
    int64_t singlyUntil = first - 1;

    do {
        bool listedBad = false;
        // False from the list means the run is known to be bad. The length is computed after this
        // call, not before it.
        if (autoSkipBadBlocks_ && badBlocks_->getCount() > 0) {
            listedBad = !badBlocks_->splitAtBadRanges(cur, curEnd, first, last);
        }
        int64_t n = curEnd - cur + 1;
        if (n <= 0) {
            break;
        }
        RunResult r = RunResult::ok;
        if (listedBad) {
            // A listed bad run is not read: zeros, counted as read.
            std::memset(out + pos, 0, static_cast<size_t>(n) << shift);
            // The result stays ok, so a listed run adds nothing to failCount, but the doubt keeps
            // the whole read from being clean.
            zeros(cur, n);
        } else {
            if (rescueReading_) {
                // Large runs in general, single blocks while cur is still inside a run that
                // failed.
                n = std::min(n, cur <= singlyUntil ? int64_t{1} : rescueRun);
                curEnd = cur + n - 1;
            } else if (readCredit_ == 0) {
                curEnd = cur;
                n = 1;
            }
            // A rescue reads past the system's cache throughout, as ddrescue's
            // direct mode does: after one failed read through the cache its
            // read-ahead shrinks, and every later read of the disk reaches a
            // device that does not merge requests as many small ones.
            readingNearFailure_ = readCredit_ < kFullReadCredit || rescueReading_;
            const size_t noted = doubts.size();
            // The cast fits because a run is no longer than count, which has 32 bits.
            r = readRun(static_cast<uint32_t>(n), out + pos, static_cast<uint64_t>(cur));
            readingNearFailure_ = false;
            if (r != RunResult::ok) {
                // Its blocks are read again or handed back as zeros.
                doubts.resize(noted);
            }
        }
        // Asking again for smaller runs is not tried; the rest of the buffer is cleared and the
        // request ends.
        if (r == RunResult::refused) {
            std::memset(out + pos, 0, end - pos);
            return false;
        }
        if (r == RunResult::ok) {
            pos += static_cast<size_t>(n) << shift;
            cur += n;
            // After a failure outside a rescue the next run is one block, so that one bad block
            // does not take its neighbours with it. The continue jumps to the loop test, past the
            // failure handling.
            curEnd = rescueReading_ || readCredit_ == kFullReadCredit ? last : cur;
            continue;
        }
        if (rescueReading_ && n > 1) {
            // Which blocks of the run failed is found by reading each of them
            // once more. Only the request's first failure counts towards
            // giving it up, as in the reading block by block; then each
            // unreadable block counts.
            failCount = std::max<uint32_t>(failCount, 1);
            readCredit_ = 0;
            // If 128 blocks from 1000 on fail, blocks 1000 to 1127 are read singly and large runs
            // resume at 1128.
            singlyUntil = cur + n - 1;
            continue;
        }

        ++failCount;
        // A single block that fails in a rescue is unreadable: it is listed
        // and not read again.
        const bool rescuing = rescueReading_ && count > 1;
        // The first failure on a disk that was reading well gets a second chance before anything
        // is given up.
        if (failCount == 1 && readCredit_ == kFullReadCredit && !rescuing) {
            // Read the same range again, block by block.
            readCredit_ = 0;
            // A request of one block has no smaller run to try, so it is skipped at once. With 0
            // nothing is skipped and the loop reads the same place again.
            skip = count == 1 ? 1 : 0;
        } else {
            readCredit_ = 0;
            // Gives up when the failures reach half the requested blocks: at 32 for a request of
            // 64. For one block the limit is 0, so a failure that gets here ends the request.
            if (failCount >= count / 2) {
                if (autoAddBadBlocks_) {
                    // The whole request is listed, including blocks that were read well before the
                    // limit was reached.
                    badBlocks_->addRange(first, last);
                }
                Log(TLogLevel::ERROR, ">=%d bad blks between blk %d and %d. Area marked as bad.",
                    failCount, first, last);
                // What was not read is zeros, whatever the failed raw read left.
                std::memset(out + pos, 0, end - pos);
                // pos shifted back to blocks gives the number already delivered; these stay in the
                // buffer and out of this doubt.
                zeros(first + static_cast<int64_t>(pos >> shift),
                      last - first + 1 - static_cast<int64_t>(pos >> shift));
                publishRead(false, std::move(doubts));
                return false;
            }
            // A failed run of several blocks does not tell which of them is
            // bad: read it again block by block rather than skip a block
            // that may be good.
            if (n > 1) {
                skip = 0;
            } else {
                // With fast skipping, successive failures skip 1, 2, 4, 8 blocks, so a large
                // damaged area is crossed in few attempts at the price of blocks that were not
                // tried. A good block in between does not reset the step.
                skip = fastSkipBadBlocks_ ? std::max<int64_t>(2 * skip, 1) : 1;
            }
        }
        if (skip > 0) {
            // A doubled step may reach past the request; it is cut so that neither the buffer nor
            // the bad list goes beyond the last block.
            if (cur + skip - 1 > last) {
                skip = last - cur + 1;
            }
            // Listed blocks are not read again while autoSkipBadBlocks_ is on, and that includes
            // blocks that were skipped without an attempt.
            if (autoAddBadBlocks_) {
                badBlocks_->addRange(cur, cur + skip - 1);
            }
            std::memset(out + pos, 0, static_cast<size_t>(skip) << shift);
            zeros(cur, skip);
            pos += static_cast<size_t>(skip) << shift;
            cur += skip;
            // A rescue goes back to large runs after the bad block, the normal reading continues
            // with a single one.
            curEnd = rescueReading_ ? last : cur;
        }
    } while (pos < end);

    // Credit grows by the blocks of requests without any failure. One such request lifts it above
    // 0, so the next is tried whole again; outside a rescue readingNearFailure_ stays on until the
    // credit is full.
    if (failCount == 0) {
        readCredit_ = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(readCredit_) + count, kFullReadCredit));
    }
    // A run that failed and then read whole block by block leaves no doubt.
    const bool clean = doubts.empty();
    publishRead(clean, std::move(doubts));
    return true;
}

// Reads any byte range block by block through scratchBlock. With 512-byte blocks, 100 bytes at
// offset 1000 are 24 bytes from offset 488 of block 1 and 76 from the start of block 2.
bool TDisk::read(size_t size, void* buffer, uint64_t byteOffset) {
    if (!buffer) {
        Log(TLogLevel::ERROR, "read parameter mismatch");
        return false;
    }
    auto* const out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount() * getBlockSize();
    if (size > kMaxByteRead || byteOffset > total || size > total - byteOffset) {
        Log(TLogLevel::ERROR, "incorrect parameters (ofs=%d, size=%d)", byteOffset, size);
        // A size above the limit is not used for clearing either, so the buffer stays untouched in
        // that case.
        if (size <= kMaxByteRead) {
            std::memset(out, 0, size);
        }
        return false;
    }
    const uint32_t bs = getBlockSize();
    // Grows when the block size demands it and is kept for later reads.
    if (scratchBlock.size() < bs) {
        scratchBlock.resize(std::max(bs, kScratchBlockSize));
    }
    uint64_t block = byteOffset >> getBlockShift();
    size_t ofs = byteOffset & getBlockMask();
    size_t done = 0;
    // The clean flag and the doubts of the blocks together, not of the last.
    TReadDoubts doubts;
    while (done < size) {
        const bool ok = readBlocks(1, scratchBlock.data(), block);
        // Collected after each block, because the next readBlocks replaces the record. The doubts
        // name whole blocks, even if just part of one was asked for.
        for (const TReadDoubt& d : lastReadDoubts()) {
            AddReadDoubt(doubts, d);
        }
        if (!ok) {
            // What was copied before the failed block stays valid; the rest is handed back as
            // zeros.
            std::memset(out + done, 0, size - done);
            publishRead(false, std::move(doubts));
            return false;
        }
        const size_t part = std::min(size - done, bs - ofs);
        std::memcpy(out + done, scratchBlock.data() + ofs, part);
        done += part;
        // The offset applies to the first block; the following ones are taken from their start.
        ofs = 0;
        ++block;
    }
    const bool clean = doubts.empty();
    publishRead(clean, std::move(doubts));
    return true;
}

// ---- Doubts of a read ---------------------------------------------------------

namespace {

// The doubts of the last read of each thread, and the disk that read.
struct TPublishedRead {
    const TDisk* disk = nullptr;
    TReadDoubts doubts;
};
// One record per thread, so reads in other threads do not disturb it, but a read of any disk in
// the same thread replaces it. The clean flag, by contrast, is kept in the disk.
thread_local TPublishedRead publishedRead;

}  // namespace

void AddReadDoubt(TReadDoubts& doubts, const TReadDoubt& doubt) {
    // An empty range must not enter the list, because a list with entries makes the read count as
    // not clean.
    if (doubt.blockCount == 0) {
        return;
    }
    if (!doubts.empty()) {
        TReadDoubt& last = doubts.back();
        // Adjacent ranges with the same reason and bytes are joined: blocks 10 and 11 followed by
        // 12 become one entry of three. Just the last entry is compared, so ranges join when they
        // are added in ascending order.
        if (last.firstBlock + last.blockCount == doubt.firstBlock && last.reason == doubt.reason &&
            last.bytes == doubt.bytes) {
            last.blockCount += doubt.blockCount;
            return;
        }
    }
    doubts.push_back(doubt);
}

// Empty when another disk, or no disk, read last in this thread. The reference shows the current
// record, so copy it before the next read.
const TReadDoubts& TDisk::lastReadDoubts() const {
    static const TReadDoubts none;
    return publishedRead.disk == this ? publishedRead.doubts : none;
}

bool TDisk::lastReadWasWhole() const {
    if (lastReadClean_) {
        return true;
    }
    const TReadDoubts& doubts = lastReadDoubts();
    // True for doubtful data as long as none of it was replaced by zeros. An empty list without
    // the clean flag means the read failed or its record was replaced, so the answer is false.
    return !doubts.empty() && std::none_of(doubts.begin(), doubts.end(), [](const TReadDoubt& d) {
        return d.bytes == kZerosPhrase;
    });
}

void TDisk::publishRead(bool clean, TReadDoubts doubts) {
    lastReadClean_ = clean;
    publishedRead.disk = this;
    publishedRead.doubts = std::move(doubts);
}

void TDisk::noteReadDoubt(uint64_t first, uint64_t count, const std::string& reason,
                          const std::string& bytes) {
    // Raw reads report here. Outside a running readBlocks there is no list to add to and the doubt
    // is dropped.
    if (pendingDoubts_ != nullptr) {
        AddReadDoubt(*pendingDoubts_, {first, count, reason, bytes});
    }
}

// ---- Writing ----------------------------------------------------------------

bool TDisk::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    if (filteredDisk_) {
        return filteredDisk_->writeBlocks(count, buffer, startBlock);
    }
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    // A translated disk would write its blocks where its reads do not take
    // them from (a sector of another size, or shifted by the offset).
    if ((physicalBlockSize_ != 0 && physicalBlockSize_ != blockSize) || physicalBlockOfs_ != 0) {
        Log(TLogLevel::ERROR, "writeBlocks - feature not yet supported!");
        return false;
    }
    // Writing needs an open with write access. With two readers, close() leaves one and open(true)
    // reopens and counts back to two. A disk that was closed stays open after the write.
    if (FLockCount_ == 0 || !openedForWrite_) {
        close();
        open(true);
    }
    return writeBlocksImpl(count, buffer, startBlock);
}

// This base version refuses byte writes; data goes out in whole blocks through writeBlocks.
bool TDisk::write(size_t /*size*/, const void* /*buffer*/, uint64_t /*byteOffset*/) {
    return false;
}

void TDisk::flush() {
    if (filteredDisk_) {
        filteredDisk_->flush();
    } else {
        flushImpl();
    }
}

// Reads one block and writes the same bytes back, so a successful test leaves the content as it
// was.
bool TDisk::PerformTestWrite() {
    const bool savedCounting = errorCountingEnabled_;
    // Errors of this probe are not added to the disk's error counter.
    errorCountingEnabled_ = false;
    bool result = false;
    std::unique_ptr<uint8_t[]> block;
    try {
        const uint32_t bs = getBlockSize();
        block = AllocMemLogged(bs);
        std::memset(block.get(), 0, bs);
        if (!open(true)) {
            Log(TLogLevel::ERROR,
                "Error opening disk \"%s (%s)\". Check that you have administrator privileges for "
                "writing to destination disk.",
                getName(), FormatByteSize(static_cast<uint64_t>(getSize())));
        } else {
            // The last block but one, 998 of 1000. With fewer than two blocks the number wraps to
            // one that readBlocks refuses, and the test fails without writing.
            const uint64_t blk = getBlockCount() - 2;
            Log(TLogLevel::INFO,
                "Performing test read an re-write operation on disk \"%s\" at block %d", getName(),
                blk);
            // Only data really read from the medium is written back: a block
            // that came back as zeros for a read error would overwrite it.
            if (!readBlocks(1, block.get(), blk) || !lastReadWasClean()) {
                Log(TLogLevel::ERROR, "test-reading block %d failed", blk);
            } else {
                result = writeBlocks(1, block.get(), blk);
                if (!result) {
                    Log(TLogLevel::ERROR, "test-writing block %d failed", blk);
                }
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "Exception in TDisk.PerformTestWrite: %s", e.what());
        result = false;
    }
    // Placed after the catch, so the switch is restored also when the test threw.
    errorCountingEnabled_ = savedCounting;
    close();
    return result;
}

// ---- Partition list ---------------------------------------------------------

void TDisk::scanPartitionTable() {
    if (filteredDisk_) {
        filteredDisk_->scanPartitionTable();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.scanPartitionTable - entered");
    std::vector<std::unique_ptr<TDisk>> found;
    TRangeCollection tableRanges;
    // Parsed into local lists first. The ranges replace the old ones below, whereas the partitions
    // are added to those already listed, where addPartition refuses an identity it knows.
    ParsePartitionTableInto(*this, found, tableRanges, &partitionTableNotices_);
    partitionTableRanges_.Assign(tableRanges);
    for (auto& p : found) {
        // Partitions found on a lost disk are lost too.
        p->setLost(isLost());
        addPartition(p);  // a refused partition is freed with found
    }
    Log(TLogLevel::INFO, "TDisk.scanPartitionTable - done");
}

void TDisk::dump() {
    Log(TLogLevel::INFO, "dump: ID=%s", getID());
}

bool TDisk::removePartition(TDisk* partition) {
    if (filteredDisk_) {
        return filteredDisk_->removePartition(partition);
    }
    auto it = std::find_if(partitions.begin(), partitions.end(),
                           [partition](const auto& p) { return p.get() == partition; });
    if (it == partitions.end()) {
        return false;
    }
    // Frees the partition, so the caller's pointer is dead once this returns true.
    partitions.erase(it);
    return true;
}

int TDisk::getPartitionCount() const {
    return filteredDisk_ ? filteredDisk_->getPartitionCount() : static_cast<int>(partitions.size());
}

TDisk* TDisk::getPartition(int index) const {
    if (filteredDisk_) {
        return filteredDisk_->getPartition(index);
    }
    if (index < 0 || static_cast<size_t>(index) >= partitions.size()) {
        // Throws for a bad index, unlike the disk manager's getDisk, which returns nullptr.
        throw EBadIndex("Bad index passed to vector get!");
    }
    return partitions[static_cast<size_t>(index)].get();
}

TDisk* TDisk::findPartitionByID(const std::string& id) const {
    if (filteredDisk_) {
        return filteredDisk_->findPartitionByID(id);
    }
    for (const auto& p : partitions) {
        if (p->getID() == id) {
            return p.get();
        }
    }
    return nullptr;
}

// Takes the partition over when it returns true. On false the pointer still holds it, and the
// caller decides what becomes of it.
bool TDisk::addPartition(std::unique_ptr<TDisk>& partition) {
    if (filteredDisk_) {
        return filteredDisk_->addPartition(partition);
    }
    if (!partition) {
        return false;
    }
    partition->setWholePhysicalDisk(false);
    const std::string id = partition->getID();
    Log(TLogLevel::INFO, "addPartition ID=%s", id);
    if (findPartitionByID(id)) {
        Log(TLogLevel::WARNING, "addPartition - partition already in list ID=%s", id);
        return false;
    }
    // A parent given at creation is kept; just a disk without one is attached to this disk.
    if (!partition->parentDisk_) {
        partition->parentDisk_ = this;
    }
    // The mark moves up: a disk with a system partition counts as a system volume itself.
    if (partition->isSystemVolume_) {
        isSystemVolume_ = true;
    }
    partitions.push_back(std::move(partition));
    return true;
}

void TDisk::clearPartitionList() {
    if (filteredDisk_) {
        filteredDisk_->clearPartitionList();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.clearPartitionList");
    // Frees all partitions, so pointers obtained from getPartition or findPartitionByID must not
    // be used afterwards.
    partitions.clear();
}

void TDisk::sortPartitionList() {
    if (filteredDisk_) {
        filteredDisk_->sortPartitionList();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.sortPartitionList");
    // Entries that are not TPartition objects have no first block: they keep
    // their order in front of the partitions.
    auto key = [](const std::unique_ptr<TDisk>& d) {
        const auto* p = dynamic_cast<const TPartition*>(d.get());
        // The smallest possible value sorts such entries first: 4096, an entry without first
        // block, 2048 becomes that entry, 2048, 4096.
        return p ? p->firstBlock : std::numeric_limits<int64_t>::min();
    };
    // The sort must be stable, or entries with equal keys would change places from call to call.
    std::stable_sort(partitions.begin(), partitions.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

}  // namespace kv
