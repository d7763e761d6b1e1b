// Disk copy (every block of one disk onto another) and disk refresh (every
// block read and written back in place).
#include <algorithm>
#include <cstring>
#include <memory>

#include "disks/disks.h"
#include "engine/diskchunks.h"
#include "engine/disktools.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Closes each disk that was opened, once, when the operation ends.
struct TOpenDisks {
    // A disk is added only after its open succeeded, so when the destination cannot be opened just
    // the source is closed. The object lives inside the try block, which means that the disks are
    // closed before a catch handler runs.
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
    // The innermost disks are compared because FDisk and the written disk can be different objects
    // on top of the same device. Blocks FDisk holds from before the write would then be out of
    // date.
    if (FDisk && disk != nullptr && FDisk->getInnermostDisk() == disk->getInnermostDisk()) {
        FDisk->invalidate();
    }
}

bool TRecovery::doCopyDisk(TDisk* source, TDisk* destination) {
    FCancelled = false;
    ProcessedBytes = 0;
    if (source == nullptr || destination == nullptr) {
        Log(TLogLevel::ERROR, "doCopyDisk: source or destination disk missing");
        return false;
    }
    Log(TLogLevel::INFO, "srcDisk=%s (%s); destDisk=%s (%s)", source->getName(), sizeText(*source),
        destination->getName(), sizeText(*destination));
    // Asked before either disk is opened, so a refused pair never has its destination opened for
    // writing.
    if (const std::string refusal = CopyRefusal(source, destination); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    bool result = false;
    // Declared outside the try block because the closing log line reads it. The numbers are filled
    // in only after the loop has returned; an exception from the loop leaves them at zero.
    TDiskCopyCounts counts;
    try {
        TOpenDisks opened;
        if (!source->open(false)) {
            Log(TLogLevel::ERROR, "Error opening source disk!");
            // Leaving by an exception closes whatever is already open.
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
        // Equal sizes are accepted. A destination that is too small ends with a false result, but
        // is not counted as a fatal error.
        if (static_cast<uint64_t>(destination->getSize()) <
            static_cast<uint64_t>(source->getSize())) {
            Log(TLogLevel::ERROR, "destDisk.size < srcDisk.Size (%d < %d)", destination->getSize(),
                source->getSize());
        } else {
            copyDiskBlocks(*source, *destination, counts);
            invalidateCacheOf(destination);
            // One failure anywhere makes the result false, even if the copy reached the end. A
            // cancel is not part of this test: a copy cancelled without failures returns true, and
            // FCancelled tells the two apart.
            result = source->getErrorCounter() == 0 && destination->getErrorCounter() == 0 &&
                     counts.readFailures == 0 && counts.writeFailures == 0;
        }
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
        result = false;
    }
    Log(TLogLevel::INFO, "Source disk read errors: %d (%d) / Dest. disk write errors: %d (%d)",
        source->getErrorCounter(), destination->getErrorCounter(), counts.readFailures,
        counts.writeFailures);
    return result;
}

void TRecovery::copyDiskBlocks(TDisk& source, TDisk& destination, TDiskCopyCounts& counts) {
    // One chunk size has to serve both disks. With blocks of 512 and 4096 bytes it is worked out
    // from 4096, since a size based on 512 could end a chunk in the middle of a destination block.
    const uint32_t largerBlockSize = std::max(source.getBlockSize(), destination.getBlockSize());
    const int64_t chunkSize = DiskToolChunkSize(largerBlockSize, FScanParams->ScanBurstSize);
    Log(TLogLevel::DEBUG, "srcDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d",
        source.getBlockCount(), chunkSize, FScanParams->ScanBurstSize);
    // A failed read or write is counted; the copy goes on (a chunk whose
    // read gave up is written as the read left it: unreadable blocks zero).
    // A chunk whose write failed is written again block by block, as a
    // restore does, so the user learns which blocks of the destination do
    // not hold the source's data.
    TDiskChunkSource reader(source, TDiskChunkSource::OnFailure::count);
    // The sink's buffer and the loop are given the same chunk size, because the loop has the
    // source read up to that many bytes into the buffer the sink provides.
    TDiskChunkSink writer(destination, TDiskChunkSink::OnFailure::rewriteSinglyToTheEnd,
                          static_cast<size_t>(chunkSize));
    // A false from fireProgressEvent is how the user's cancel reaches the loop, which then ends
    // with TEnd::cancelled.
    TChunkLoop loop(FClock, [this](double percent) { return fireProgressEvent(true, percent); });
    const TChunkLoop::TEnd end = loop.run(reader, writer, static_cast<size_t>(chunkSize));
    counts.readFailures = reader.failures();
    // These are failed write calls, not lost blocks. A chunk that fails as a whole but succeeds
    // block by block still counts here, so the copy's result is false although no block is
    // missing.
    counts.writeFailures = writer.failures();
    // What the destination took, for a copy that was stopped part-way.
    ProcessedBytes = writer.bytesWritten();
    // Tested apart from the failures, so the error and the list of ranges appear only when blocks
    // of the destination really lack the source's data.
    if (writer.unwrittenBlocks() > 0) {
        Log(TLogLevel::ERROR, "%d blocks of disk %s could not be written to disk %s",
            writer.unwrittenBlocks(), source.getName(), destination.getName());
        writer.logUnwrittenRanges();
    }
    if (end == TChunkLoop::TEnd::cancelled) {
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
    // Comes before the open for writing, so a refused disk is left untouched.
    if (const std::string refusal = DiskWriteRefusal(disk); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    bool result = false;
    TDiskCopyCounts counts;
    try {
        TOpenDisks opened;
        // Opened once for writing; the reader and the writer of the refresh both work through this
        // same disk object.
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
        // Both numbers count chunks, not blocks: one chunk with a single unreadable block is
        // enough to make the result false. As with the copy, a cancel shows only in FCancelled.
        result = counts.readFailures == 0 && counts.writeFailures == 0;
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
        result = false;
    }
    Log(TLogLevel::INFO, "disk read errors: %d / write errors: %d / errorcounter: %d",
        counts.readFailures, counts.writeFailures, disk->getErrorCounter());
    return result;
}

void TRecovery::refreshDiskBlocks(TDisk& disk, TDiskCopyCounts& counts) {
    // Source and destination are the same disk here, so its own block size is the only one to
    // respect.
    const int64_t chunkSize = DiskToolChunkSize(disk.getBlockSize(), FScanParams->ScanBurstSize);
    Log(TLogLevel::DEBUG, "aDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d",
        disk.getBlockCount(), chunkSize, FScanParams->ScanBurstSize);
    // Failed reads must be counted and not stop the run: the chunk has to reach the sink, which
    // reads its blocks again one by one and saves those that are still readable. With stop, the
    // first bad area would end the refresh.
    TDiskChunkSource reader(disk, TDiskChunkSource::OnFailure::count);
    // This sink works on the calling thread with one buffer, so a chunk is written back before the
    // next is read. Reads and writes of the one disk therefore never overlap.
    TRefreshChunkSink writer(disk, static_cast<size_t>(chunkSize));
    TChunkLoop loop(FClock, [this](double percent) { return fireProgressEvent(true, percent); });
    const TChunkLoop::TEnd end = loop.run(reader, writer, static_cast<size_t>(chunkSize));
    // Taken from the sink and not from the reader, whose failures() counts only reads that gave
    // up. The sink counts each chunk that was not read cleanly.
    counts.readFailures = writer.readFailures();
    counts.writeFailures = writer.writeFailures();
    // The loop reports a cancel only through its return value; the flag is what remains visible
    // after this method ends.
    if (end == TChunkLoop::TEnd::cancelled) {
        FCancelled = true;
    }
}

}  // namespace kv
