// The volume's own structures that a carving scan of it leaves out: what
// its making wrote, where a short signature would start a file that runs
// on over the free space after it.
#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include "carving/indirectblocks.h"
#include "carving/rawanalyser.h"
#include "disks/disks.h"

namespace kv {

void TRawAnalyser::noteOwnStructures() {
    // A deleted-files scan of an ext2/3 volume reads the blocks its bitmaps
    // leave free; the reader's own structures (superblock copies, descriptor
    // tables, bitmaps, inode tables) are no files, whatever their bitmaps
    // say, and their tables of block numbers look like short signatures.
    ownStructures_.Assign(TRangeCollection());
    ownStructuresBlock_ = 0;
    freeFrom_ = 0;
    freeTo_ = 0;
    TVolume* volume = recovery_ != nullptr ? recovery_->getAnalyseVolume() : nullptr;
    if (volume != nullptr &&
        (recovery_->FScanType == scanLostFiles || recovery_->FScanType == scanLostVolumes)) {
        noteWrittenCopies();
        return;
    }
    if (volume == nullptr || recovery_->FScanType != scanDeletedFiles ||
        recovery_->getAnalyseVolumeFSType() != fsEXT2 || volume->getDisk() == nullptr ||
        !volume->addMetadataRanges(ownStructures_)) {
        return;
    }
    ownStructuresBlock_ = volume->getDisk()->getBlockSize();
    Log(TLogLevel::INFO, "the volume's own structures (%d ranges) are not carved",
        static_cast<int64_t>(ownStructures_.count()));
}

void TRawAnalyser::noteWrittenCopies() {
    // A lost-files (or lost-volumes) scan looks for files under the volume
    // too, in its bitmaps and inode tables (a volume made anew over old
    // files may have left them unwritten); but its superblock copies and
    // descriptor tables were written, and a descriptor's first block number
    // reads as a short signature whose file then runs on to the next file
    // found, over the free space of a whole group or more.
    const TCachedDisk* disk = recovery_->getDisk();
    if (!blockMap_ || disk == nullptr || disk->getBlockSize() == 0) {
        return;
    }
    const int64_t unit = disk->getBlockSize();
    for (const TDiskRun& run : writtenCopyRuns(*blockMap_)) {
        ownStructures_.Add(this, run.start / unit, (run.start + run.length - 1) / unit);
    }
    if (ownStructures_.count() > 0) {
        ownStructuresBlock_ = unit;
        Log(TLogLevel::INFO, "the volume's superblock copies (%d) are not carved",
            static_cast<int64_t>(ownStructures_.count()));
    }
}

bool TRawAnalyser::inOwnStructures(int64_t offset) const {
    // Asked at every block: the gap between the structures around the
    // block asked last answers the blocks after it without a search.
    if (ownStructuresBlock_ <= 0 || (offset >= freeFrom_ && offset < freeTo_)) {
        return false;
    }
    const int64_t block = offset / ownStructuresBlock_;
    const std::span<const TRange> ranges = ownStructures_.items();
    const auto next = std::upper_bound(ranges.begin(), ranges.end(), block,
                                       [](int64_t b, const TRange& r) { return b < r.start; });
    if (next != ranges.begin() && std::prev(next)->stop >= block) {
        return true;
    }
    freeFrom_ = next != ranges.begin() ? (std::prev(next)->stop + 1) * ownStructuresBlock_ : 0;
    freeTo_ = next != ranges.end() ? next->start * ownStructuresBlock_
                                   : std::numeric_limits<int64_t>::max();
    return false;
}

}  // namespace kv
