// Disk copy (every block of one disk onto another) and disk refresh (every
// block read and written back in place).
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "disks/disks.h"
#include "engine/disktools.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Closes each disk that was opened, once, when the operation ends.
struct TOpenDisks {
    std::vector<TDisk*> disks;
    ~TOpenDisks() {
        for (TDisk* disk : disks) {
            disk->close();
        }
    }
};

std::string sizeText(const TDisk& disk) {
    return FormatByteSize(static_cast<uint64_t>(disk.getSize()));
}

// Hands blockCount blocks to step in chunks of at most blocksPerChunk
// (first block, block count) and, every 2 seconds, the share done to
// progress; false when progress answered that the user cancelled.
bool walkChunks(uint64_t blockCount, int64_t blocksPerChunk, TProgressCadence cadence,
                const std::function<void(uint64_t, int64_t)>& step,
                const std::function<bool(double)>& progress) {
    uint64_t block = 0;
    while (block < blockCount) {
        const int64_t n =
            std::min<int64_t>(blocksPerChunk, static_cast<int64_t>(blockCount - block));
        step(block, n);
        block += static_cast<uint64_t>(n);
        if (cadence.due()) {
            if (!progress(static_cast<double>(block) / static_cast<double>(blockCount) * 100.0)) {
                return false;
            }
            cadence.restart();
        }
    }
    return true;
}

}  // namespace

TRecoveryThread* TRecovery::startCopyDisk(TDisk* source, TDisk* destination) {
    return startRecoveryThread([this, source, destination] {
        return TCopyDiskRecoveryThread::create(this, source, destination);
    });
}

TRecoveryThread* TRecovery::startRefreshDisk(TDisk* disk) {
    return startRecoveryThread(
        [this, disk] { return TRefreshDiskRecoveryThread::create(this, disk); });
}

void TRecovery::invalidateCacheOf(TDisk* disk) {
    if (FDisk && disk != nullptr && FDisk->getInnermostDisk() == disk->getInnermostDisk()) {
        FDisk->invalidate();
    }
}

bool TRecovery::doCopyDisk(TDisk* source, TDisk* destination) {
    FCancelled = false;
    if (source == nullptr || destination == nullptr) {
        Log(TLogLevel::ERROR, "doCopyDisk: source or destination disk missing");
        return false;
    }
    Log(TLogLevel::INFO, "srcDisk=%s (%s); destDisk=%s (%s)", source->getName(), sizeText(*source),
        destination->getName(), sizeText(*destination));
    if (DisksShareMedium(source, destination)) {
        Log(TLogLevel::ERROR,
            "Cannot copy disk %s onto %s: the destination is the source disk or shares its "
            "blocks.",
            source->getName(), destination->getName());
        return false;
    }
    if (const std::string refusal = DiskWriteRefusal(destination); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    bool result = false;
    TDiskCopyCounts counts;
    try {
        TOpenDisks opened;
        if (!source->open(false)) {
            Log(TLogLevel::ERROR, "Error opening source disk!");
            throw EFatalError("Error opening source disk!");
        }
        opened.disks.push_back(source);
        if (!destination->open(true)) {
            const char* text =
                "Error opening destination disk. Check that you have administrator privileges "
                "for writing to destination disk.";
            Log(TLogLevel::ERROR, "%s", text);
            throw EFatalError(text);
        }
        opened.disks.push_back(destination);
        if (static_cast<uint64_t>(destination->getSize()) <
            static_cast<uint64_t>(source->getSize())) {
            Log(TLogLevel::ERROR, "destDisk.size < srcDisk.Size (%d < %d)", destination->getSize(),
                source->getSize());
        } else {
            copyDiskBlocks(*source, *destination, counts);
            invalidateCacheOf(destination);
            result = source->getErrorCounter() == 0 && destination->getErrorCounter() == 0 &&
                     counts.readFailures == 0 && counts.writeFailures == 0;
        }
        Log(TLogLevel::INFO, "Source disk read errors: %d (%d) / Dest. disk write errors: %d (%d)",
            source->getErrorCounter(), destination->getErrorCounter(), counts.readFailures,
            counts.writeFailures);
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
        result = false;
    }
    return result;
}

void TRecovery::copyDiskBlocks(TDisk& source, TDisk& destination, TDiskCopyCounts& counts) {
    const uint32_t sourceBlockSize = source.getBlockSize();
    const uint32_t destBlockSize = destination.getBlockSize();
    const uint32_t largerBlockSize = std::max(sourceBlockSize, destBlockSize);
    const int64_t chunkSize = DiskToolChunkSize(largerBlockSize, FScanParams->ScanBurstSize);
    const int64_t blocksPerChunk = chunkSize / sourceBlockSize;
    // Room for the zero padding of a last piece shorter than a destination block.
    std::unique_ptr<uint8_t[]> buffer = AllocMemLogged(chunkSize + destBlockSize);
    const uint64_t blockCount = source.getBlockCount();
    Log(TLogLevel::DEBUG, "srcDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d",
        blockCount, chunkSize, FScanParams->ScanBurstSize);
    int64_t destPosition = 0;
    const bool finished = walkChunks(
        blockCount, blocksPerChunk, TProgressCadence(FClock),
        [&](uint64_t block, int64_t n) {
            const int64_t bytes = n * sourceBlockSize;
            if (!source.readBlocks(static_cast<uint32_t>(n), buffer.get(), block)) {
                ++counts.readFailures;
            }
            int64_t destBlocks = bytes / destBlockSize;
            if (const int64_t rest = bytes % destBlockSize; rest != 0) {
                std::memset(buffer.get() + bytes, 0, static_cast<size_t>(destBlockSize - rest));
                ++destBlocks;
            }
            if (!destination.writeBlocks(static_cast<uint32_t>(destBlocks), buffer.get(),
                                         static_cast<uint64_t>(destPosition / destBlockSize))) {
                ++counts.writeFailures;
            }
            destPosition += bytes;
        },
        [this](double percent) { return fireProgressEvent(true, percent); });
    if (!finished) {
        FCancelled = true;
    }
}

bool TRecovery::doRefreshDisk(TDisk* disk) {
    FCancelled = false;
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "doRefreshDisk: no disk given");
        return false;
    }
    Log(TLogLevel::INFO, "aDisk=%s (%s)", disk->getName(), sizeText(*disk));
    if (const std::string refusal = DiskWriteRefusal(disk); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    bool result = false;
    TDiskCopyCounts counts;
    try {
        TOpenDisks opened;
        if (!disk->open(true)) {
            const char* text =
                "Error opening disk. Check that you have administrator privileges for writing to "
                "destination disk.";
            Log(TLogLevel::ERROR, "%s", text);
            throw EFatalError(text);
        }
        opened.disks.push_back(disk);
        refreshDiskBlocks(*disk, counts);
        invalidateCacheOf(disk);
        result = counts.readFailures == 0 && counts.writeFailures == 0;
        Log(TLogLevel::INFO, "disk read errors: %d / write errors: %d / errorcounter: %d",
            counts.readFailures, counts.writeFailures, disk->getErrorCounter());
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
        result = false;
    }
    return result;
}

void TRecovery::refreshDiskBlocks(TDisk& disk, TDiskCopyCounts& counts) {
    const uint32_t blockSize = disk.getBlockSize();
    const int64_t chunkSize = DiskToolChunkSize(blockSize, FScanParams->ScanBurstSize);
    const int64_t blocksPerChunk = chunkSize / blockSize;
    std::unique_ptr<uint8_t[]> buffer = AllocMemLogged(chunkSize);
    const uint64_t blockCount = disk.getBlockCount();
    Log(TLogLevel::DEBUG, "aDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d",
        blockCount, chunkSize, FScanParams->ScanBurstSize);
    const bool finished = walkChunks(
        blockCount, blocksPerChunk, TProgressCadence(FClock),
        [&](uint64_t block, int64_t n) {
            const bool clean = disk.readBlocks(static_cast<uint32_t>(n), buffer.get(), block) &&
                               disk.lastReadWasClean();
            if (clean) {
                if (!disk.writeBlocks(static_cast<uint32_t>(n), buffer.get(), block)) {
                    ++counts.writeFailures;
                }
            } else {
                ++counts.readFailures;
                refreshReadableBlocks(disk, block, n, buffer.get(), counts);
            }
        },
        [this](double percent) { return fireProgressEvent(true, percent); });
    if (!finished) {
        FCancelled = true;
    }
}

void TRecovery::refreshReadableBlocks(TDisk& disk, uint64_t first, int64_t count, uint8_t* buffer,
                                      TDiskCopyCounts& counts) {
    // What a failed read leaves in the buffer was never on the medium:
    // writing it back would replace readable data with zeros. Each block is
    // read again on its own, and only the blocks that came from the medium
    // are written.
    bool writeFailed = false;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t block = first + static_cast<uint64_t>(i);
        if (!disk.readBlocks(1, buffer, block) || !disk.lastReadWasClean()) {
            continue;
        }
        if (!disk.writeBlocks(1, buffer, block)) {
            writeFailed = true;
        }
    }
    if (writeFailed) {
        ++counts.writeFailures;
    }
}

}  // namespace kv
