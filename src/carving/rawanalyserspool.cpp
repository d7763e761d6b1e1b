// Keeps, in a scan that saves, the blocks the scan passed on an ext2/3
// volume that hold data and lie in no file found whole, in the save's spool
// (scanspool.h): the kernel puts a file's later blocks into the holes
// deleted files left before it, where the scan meets them long before it
// finds the file's start. The file's save, and the checks of its bytes,
// read them from there, not from the medium again.
// The spool costs the destination a write of each byte it keeps, which
// most volumes never read back: it starts only where the volume's layout,
// or the saves' reads far behind the scan, say it is needed
// (TSpoolSwitch), from the bytes the read cache still holds on.
// Figures, 1.6 GB volumes, a 64 MiB cache:
// - written by the kernel on 4 KiB blocks (128 MiB groups), files copied
//   into the holes of deleted ones: no save read far behind the scan in its
//   first 352 MB, then 31 MB within 48 MB. Of its first 64 block maps that
//   list a run (by 36 MB), 9 listed the block after their own; 17 of 885
//   over the whole. Started by those maps, the spool kept 445 MB and 376 MB
//   of it was read back; started by the reads, 263 MB and 230 MB, and the
//   medium was read 1.09 times, not 1.02: most of what saves read far
//   behind lies before 352 MB.
// - written in order by debugfs on 4 KiB blocks: its first 128 such maps
//   list the block after their own, 625 of 930 over the whole; at most
//   7 MB read far behind within any 256 MB of the scan, 9 MB over the whole
//   (on 1 KiB blocks too).
// - written by the kernel on 1 KiB blocks the same way: its groups (8 MiB)
//   are shorter than the cache; 7 MB read far behind over the whole scan.
// Also tried, and left:
// - keeping from the scan's start on every ext2/3 volume: each other one
//   wrote about 0.5 GB more to the destination for at most 16 MB read back;
// - leaving the chunks in the span of a file of stated length still being
//   read as that file's: started by the reads, the spool read back 84 MB,
//   not 230 (such spans hold other files' blocks);
// - keeping the bytes of every file still open far behind the scan (a long
//   file, saved at its end): 409 MB written for 8 MB less read, those files'
//   first bytes being mostly still in the cache at their save.
#include <algorithm>
#include <deque>
#include <utility>

#include "carving/datastream.h"
#include "carving/rawanalyser.h"
#include "carving/scanspool.h"
#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"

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
    dropSpool();
    spoolTried_ = false;
    spoolSwitch_.reset();
    spoolFarBase_ = -1;
    spoolStep_ = 0;
    spoolSeen_ = -1;
    spoolReadFrom_ = 0;
    spoolLooked_ = 0;
    spoolBuffer_ = {};
}

void TRawAnalyser::dropSpool() {
    if (spool_) {
        Log(TLogLevel::INFO, "spool: %d bytes kept behind the scan, %d of them read by saves",
            spool_->bytesKept(), spool_->bytesReadBack());
    }
    if (diskStream_) {
        diskStream_->setSpool(nullptr);
    }
    spool_.reset();
    spoolFull_ = false;
    unclaimed_.clear();
    unclaimedBytes_ = 0;
}

bool TRawAnalyser::spoolWanted() const {
    return deferReach_ > 0 && OnItemFound && recovery_ != nullptr &&
           recovery_->FSaveWhileScanning && recovery_->FScanType == scanLostFiles &&
           !recovery_->FSaveFolder.empty();
}

bool TRawAnalyser::startSpool() {
    spool_ = TScanSpool::open(recovery_->FSaveFolder);
    if (!spool_) {
        spoolTried_ = true;
        Log(TLogLevel::INFO, "no spool in %s: files far behind the scan are read again",
            recovery_->FSaveFolder);
        return false;
    }
    // At most a share of the destination's room, which the files saved
    // need first.
    spoolMost_ = std::min(MaxSpooled, spool_->room() / SpoolRoomShare);
    if (spoolMost_ < SpoolChunk) {
        Log(TLogLevel::INFO, "no room for a spool in %s: files far behind the scan are read again",
            recovery_->FSaveFolder);
        spool_.reset();
        spoolTried_ = true;
        return false;
    }
    Log(TLogLevel::INFO, "spool: saves read far behind the scan at %d: up to %d bytes kept",
        scanAt_, spoolMost_);
    // The checks of a file's bytes read them through the stream.
    diskStream_->setSpool(spool_.get());
    return true;
}

bool TRawAnalyser::keepUnclaimed(int64_t at) {
    if (!spool_->keep(at, spoolBuffer_.data(), SpoolChunk)) {
        Log(TLogLevel::INFO, "the spool in %s took no more bytes", recovery_->FSaveFolder);
        dropSpool();
        spoolTried_ = true;
        return false;
    }
    appendRun(unclaimed_, at, SpoolChunk);
    unclaimedBytes_ += SpoolChunk;
    trimSpool();
    return true;
}

void TRawAnalyser::fitSpoolToRoom() {
    // The files saved need the destination's room first: as they fill it,
    // the spool holds a share of what is left (its own bytes counted, as
    // giving them back frees them), and the oldest go.
    spoolMost_ = std::min(MaxSpooled, (spool_->room() + unclaimedBytes_) / SpoolRoomShare);
    trimSpool();
}

void TRawAnalyser::trimSpool() {
    if (unclaimedBytes_ > spoolMost_ && !spoolFull_) {
        spoolFull_ = true;
        Log(TLogLevel::INFO, "the spool in %s holds its most, %d bytes: the oldest go",
            recovery_->FSaveFolder, spoolMost_);
    }
    while (unclaimedBytes_ > spoolMost_ && !unclaimed_.empty()) {
        const TDiskRun oldest = unclaimed_.front();
        unclaimed_.pop_front();
        unclaimedBytes_ -= oldest.length;
        spool_->forget(oldest.start, oldest.start + oldest.length);
    }
}

void TRawAnalyser::spoolNoteMap(const TBlockMapGeometry& geometry, int64_t offset,
                                const uint8_t* window) {
    // Only a map listing a run of two blocks or more tells the layout: a
    // map of one entry is rare, and a block of other data that begins with
    // a small number and zeros (many do) reads as one.
    const uint32_t first = GetLE32(window);
    if (spoolFarBase_ < 0 || GetLE32(window + 4) != first + 1 || !spoolWanted() ||
        geometry.blocksPerGroup * geometry.blockSize <= 2 * deferReach_) {
        return;
    }
    const int64_t own = (offset - geometry.volumeOffset) / geometry.blockSize;
    spoolSwitch_.noteMap(first == own + 1);
}

bool TRawAnalyser::spoolSwitched(int64_t offset) {
    const auto far = static_cast<int64_t>(recovery_->getDisk()->bytesReadFarBehind());
    if (spoolFarBase_ < 0) {
        // The disk counts from its first scan on.
        spoolFarBase_ = far;
        spoolSwitch_ = TSpoolSwitch(TSpoolSwitch::TRule::forCache(2 * deferReach_));
    }
    if (spool_) {
        if (!spoolSwitch_.stops(offset, spool_->bytesKept(), spool_->bytesReadBack())) {
            return true;
        }
        Log(TLogLevel::INFO, "spool: little of what it kept was read back: given back at %d",
            offset);
        dropSpool();
        return false;
    }
    if (!spoolSwitch_.starts(offset, far - spoolFarBase_) || !startSpool()) {
        return false;
    }
    // From the chunks the cache may still hold behind the scan on.
    spoolLooked_ = std::max(spoolLooked_, offset - 2 * deferReach_);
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
    if (!spoolWanted() || spoolTried_ || !spoolSwitched(offset)) {
        return;
    }
    fitSpoolToRoom();
    // Looked at in chunks the scan has passed, while the cache has them
    // (none is read from the medium for the spool). A chunk that lies in a
    // file found whole is left: that file is saved whole. Zeros are not
    // kept: the cache knows them without reading. Bytes read in doubt are
    // left to the save, which names the file with them.
    TCachedDisk* disk = recovery_->getDisk();
    for (int64_t at = std::max(spoolLooked_, spoolReadFrom_) / SpoolChunk * SpoolChunk;
         at + SpoolChunk <= offset; at += SpoolChunk) {
        spoolLooked_ = at + SpoolChunk;
        const auto place = static_cast<uint64_t>(at);
        const auto size = static_cast<uint64_t>(SpoolChunk);
        if (!blockMapAt(at) || wholeRanges_.covers(at) || disk->knownZeros(place, size) ||
            !disk->holdsBytes(place, size)) {
            continue;
        }
        spoolBuffer_.resize(static_cast<size_t>(SpoolChunk));
        if (!disk->read(static_cast<size_t>(SpoolChunk), spoolBuffer_.data(), place) ||
            !disk->lastReadWasClean() ||
            IsFilledWith(spoolBuffer_.data(), static_cast<size_t>(SpoolChunk), 0)) {
            continue;
        }
        if (!keepUnclaimed(at)) {
            spoolBuffer_ = {};
            return;
        }
    }
}

}  // namespace kv
