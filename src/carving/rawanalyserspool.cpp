// Keeps, in a scan that saves, the blocks the scan passed on an ext2/3
// volume that hold data and lie in no file found, in the save's spool
// (scanspool.h): the kernel puts a file's later blocks into the holes
// deleted files left before it, where the scan meets them long before it
// finds the file's start. The file's save, and the checks of its bytes,
// read them from there, not from the medium again.
// Also tried, and left: keeping the bytes of every file still open far
// behind the scan (a long file, saved at its end) wrote 409 MB into the
// spool on a kernel-written 1.6 GB volume for 8 MB less read, those files'
// first bytes being mostly still in the cache at their save; keeping the
// blocks behind the scan of the files whose save waits for their later
// blocks, 4 MB for 1.4 MB.
#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "carving/datastream.h"
#include "carving/rawanalyser.h"
#include "carving/scanspool.h"
#include "disks/disks.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Adds the run to runs (sorted, apart), joining it to the last.
void appendRun(std::deque<TDiskRun>& runs, int64_t start, int64_t length) {
    if (!runs.empty() && runs.back().start + runs.back().length == start) {
        runs.back().length += length;
    } else {
        runs.push_back({start, length});
    }
}

}  // namespace

void TRawAnalyser::forgetHeld() {
    deferred_.clear();
    held_.clear();
    if (spool_) {
        Log(TLogLevel::INFO, "spool: %d bytes kept behind the scan, %d of them read by saves",
            spool_->bytesKept(), spool_->bytesReadBack());
    }
    if (diskStream_) {
        diskStream_->setSpool(nullptr);
    }
    spool_.reset();
    spoolTried_ = false;
    spoolStep_ = 0;
    spoolSeen_ = -1;
    spoolReadFrom_ = 0;
    spoolLooked_ = 0;
    unclaimed_.clear();
    unclaimedBytes_ = 0;
    spoolBuffer_ = {};
}

bool TRawAnalyser::spoolWanted() const {
    return deferReach_ > 0 && OnItemFound && recovery_ != nullptr &&
           recovery_->FSaveWhileScanning && recovery_->FScanType == scanLostFiles &&
           !recovery_->FSaveFolder.empty();
}

bool TRawAnalyser::claimedAt(int64_t offset) const {
    if (wholeRanges_.covers(offset)) {
        return true;
    }
    // Files of a stated length still being read, by their span: their block
    // maps are not walked for this (far behind the scan, each walk would
    // read their map blocks from the medium).
    const auto stated = [offset](const TAnalyseResult& file) {
        return file.stop != 0 && !file.IsMinimumStop && file.start < offset && offset <= file.stop;
    };
    return (LastResult && stated(*LastResult)) ||
           std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const auto& entry) { return stated(*entry.second); });
}

bool TRawAnalyser::keepUnclaimed(int64_t at) {
    if (!spool_) {
        spoolTried_ = true;
        spool_ = TScanSpool::open(recovery_->FSaveFolder);
        if (!spool_) {
            Log(TLogLevel::INFO, "no spool in %s: files far behind the scan are read again",
                recovery_->FSaveFolder);
            return false;
        }
        // The checks of a file's bytes read them through the stream.
        diskStream_->setSpool(spool_.get());
    }
    if (!spool_->keep(at, spoolBuffer_.data(), SpoolChunk)) {
        Log(TLogLevel::INFO, "the spool in %s took no more bytes", recovery_->FSaveFolder);
        diskStream_->setSpool(nullptr);
        spool_.reset();
        return false;
    }
    appendRun(unclaimed_, at, SpoolChunk);
    unclaimedBytes_ += SpoolChunk;
    // The oldest go past the most kept.
    while (unclaimedBytes_ > MaxUnclaimed) {
        const TDiskRun oldest = unclaimed_.front();
        unclaimed_.pop_front();
        unclaimedBytes_ -= oldest.length;
        spool_->forget(oldest.start, oldest.start + oldest.length);
    }
    return true;
}

void TRawAnalyser::spoolBehind(int64_t offset) {
    const int64_t seen = std::exchange(spoolSeen_, offset);
    if (seen >= 0 && offset - seen > SpoolStep) {
        // The scan stepped over bytes it did not read: not kept either.
        spoolReadFrom_ = offset;
    }
    if (offset < spoolStep_) {
        return;
    }
    spoolStep_ = offset + SpoolStep;
    if (!spoolWanted() || (spoolTried_ && !spool_)) {
        return;
    }
    // Looked at in chunks the scan has just passed, while the cache has
    // them. A chunk counts as a file's when it lies in one found whole, or
    // in the span of one of a stated length being read: the span a file of
    // minimum length claims holds the blocks of others as often (kept there
    // too, the spool served 24 MB more of the saves on the volume above).
    // Zeros are not kept: the cache knows them without reading. Bytes read
    // in doubt are left to the save, which names the file with them.
    TCachedDisk* disk = recovery_->getDisk();
    for (int64_t at = std::max(spoolLooked_, spoolReadFrom_) / SpoolChunk * SpoolChunk;
         at + SpoolChunk <= offset; at += SpoolChunk) {
        spoolLooked_ = at + SpoolChunk;
        if (!blockMapAt(at) || claimedAt(at) ||
            disk->knownZeros(static_cast<uint64_t>(at), static_cast<uint64_t>(SpoolChunk))) {
            continue;
        }
        spoolBuffer_.resize(static_cast<size_t>(SpoolChunk));
        if (!disk->read(static_cast<size_t>(SpoolChunk), spoolBuffer_.data(),
                        static_cast<uint64_t>(at)) ||
            IsFilledWith(spoolBuffer_.data(), static_cast<size_t>(SpoolChunk), 0)) {
            continue;
        }
        if (!keepUnclaimed(at)) {
            unclaimed_.clear();
            spoolBuffer_ = {};
            return;
        }
    }
}

}  // namespace kv
