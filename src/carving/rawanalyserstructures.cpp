// The volume's own structures that a carving scan of it leaves out: what
// its making wrote, where a short signature would start a file that runs
// on over the free space after it.
#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <span>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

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
    copiesAhead_.clear();
    copyFields_.clear();
    reserveCopies_.clear();
    volumesWithCopies_ = 0;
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
    if (disk == nullptr || disk->getBlockSize() == 0) {
        return;
    }
    ownStructuresBlock_ = disk->getBlockSize();
    if (blockMap_) {
        expectWrittenCopies(*blockMap_);
    }
}

void TRawAnalyser::expectWrittenCopies(const TBlockMapGeometry& geometry) {
    const int64_t firstData = geometry.blockSize == 1024 ? 1 : 0;
    int64_t copies = 0;
    for (const TDiskRun& run : writtenCopyRuns(geometry)) {
        if (run.start + run.length <= scanAt_) {
            continue;
        }
        // Each run begins with the copy, at its group's first block (the
        // first group's at byte 1024 of the volume).
        const int64_t block = (run.start - geometry.volumeOffset) / geometry.blockSize;
        const int64_t group = std::max<int64_t>(block - firstData, 0) / geometry.blocksPerGroup;
        copiesAhead_[run.start] = {run.start + run.length, geometry.volumeOffset, group};
        ++copies;
    }
    if (copies > 0) {
        Log(TLogLevel::INFO,
            "the superblock copies (%d) of the volume at %d are not carved where they still "
            "hold its superblock",
            copies, geometry.volumeOffset);
    }
    expectWrittenReserve(geometry);
}

void TRawAnalyser::expectWrittenReserve(const TBlockMapGeometry& geometry) {
    // After group 0's descriptor table mke2fs keeps blocks for the table to
    // grow into, and writes each as the resize inode's indirect block that
    // lists the same block in each later copy's reserve: block numbers that
    // read as a short signature, as a descriptor's do. A file written over
    // one since lists other bytes, and is carved.
    const int64_t reserve = geometry.superCopyBlocks - geometry.writtenCopyBlocks;
    const int64_t size = geometry.blockSize;
    if (geometry.writtenCopyBlocks <= 0 || reserve <= 0 || geometry.blocksPerGroup <= 0) {
        return;
    }
    const int64_t firstData = size == 1024 ? 1 : 0;
    const int64_t groups =
        (geometry.blockCount - firstData + geometry.blocksPerGroup - 1) / geometry.blocksPerGroup;
    std::vector<int64_t> backups = geometry.superCopies.backupGroups(groups);
    if (static_cast<int64_t>(backups.size()) > size / 4) {
        return;
    }
    reserveCopies_[geometry.volumeOffset] = {geometry.blocksPerGroup, std::move(backups)};
    const int64_t first = firstData + geometry.writtenCopyBlocks;
    for (int64_t block = first; block < first + reserve; ++block) {
        const int64_t at = geometry.volumeOffset + block * size;
        if (at + size > scanAt_) {
            copiesAhead_[at] = {at + size, geometry.volumeOffset, 0, block};
        }
    }
}

void TRawAnalyser::checkWrittenCopies(int64_t offset) {
    if (ownStructuresBlock_ <= 0) {
        return;
    }
    const std::vector<TRecovery::TBlockMapVolume>& found = recovery_->getBlockMapVolumes();
    for (; volumesWithCopies_ < found.size(); ++volumesWithCopies_) {
        // The analysed volume's copies are known from the scan's start.
        if (!blockMap_) {
            const TRecovery::TBlockMapVolume& volume = found[volumesWithCopies_];
            expectWrittenCopies(walkable(TBlockMapGeometry{volume.offset, volume.blockSize,
                                                           volume.bytes / volume.blockSize,
                                                           volume.blocksPerGroup}));
        }
    }
    // Those whose first block the scan has reached; the check reads bytes
    // the scan has just read.
    const int64_t unit = ownStructuresBlock_;
    while (!copiesAhead_.empty() && copiesAhead_.begin()->first / unit <= offset / unit) {
        const auto [at, copy] = *copiesAhead_.begin();
        copiesAhead_.erase(copiesAhead_.begin());
        if (copy.end <= offset) {
            continue;
        }
        if (copy.reserveBlock >= 0) {
            if (!holdsWrittenReserve(at, copy.end, copy.volume, copy.reserveBlock)) {
                continue;
            }
        } else if (!holdsWrittenCopy(at, copy.volume, copy.group)) {
            Log(TLogLevel::INFO,
                "the superblock copy of group %d at %d holds other bytes: carved as any others",
                copy.group, at);
            continue;
        }
        ownStructures_.Add(this, at / unit, (copy.end - 1) / unit);
        // The gap around the block asked last may hold the copy now.
        freeFrom_ = 0;
        freeTo_ = 0;
    }
}

bool TRawAnalyser::holdsWrittenCopy(int64_t at, int64_t volume, int64_t group) {
    constexpr int64_t kSuperblockSize = 1024;
    constexpr uint16_t kMagic = 0xEF53;
    constexpr uint16_t kLastGroupNumber = 0xFFFF;
    constexpr size_t kLogBlockSize = 24;
    constexpr size_t kRevision = 76;
    constexpr size_t kGroupNumber = 90;
    constexpr size_t kUuid = 104;
    if (stream_->Seek(at, TSeekOrigin::soBeginning) != at) {
        return false;
    }
    const uint8_t* super = stream_->getData(static_cast<int32_t>(kSuperblockSize));
    if (super == nullptr || GetLE16(super + 56) != kMagic) {
        return false;
    }
    // Each copy states its group (the last number standing for the groups
    // past it); a volume of the first revision states none.
    const bool dynamic = GetLE32(super + kRevision) >= 1;
    if (dynamic && GetLE16(super + kGroupNumber) != std::min<int64_t>(group, kLastGroupNumber)) {
        return false;
    }
    std::array<uint8_t, 20> fields{};
    std::copy_n(super + kLogBlockSize, 4, fields.begin());
    std::copy_n(super + kUuid, 16, fields.begin() + 4);
    const auto [known, first] = copyFields_.try_emplace(volume, fields);
    return first || known->second == fields;
}

bool TRawAnalyser::holdsWrittenReserve(int64_t at, int64_t end, int64_t volume, int64_t block) {
    const auto known = reserveCopies_.find(volume);
    if (known == reserveCopies_.end() || stream_->Seek(at, TSeekOrigin::soBeginning) != at) {
        return false;
    }
    const TReserveCopies& copies = known->second;
    const uint8_t* bytes = stream_->getData(static_cast<int32_t>(end - at));
    if (bytes == nullptr) {
        return false;
    }
    // The same block of each copy's reserve, then zeros.
    for (int64_t i = 0; i < (end - at) / 4; ++i) {
        const auto word = static_cast<size_t>(i);
        const int64_t listed =
            word < copies.groups.size() ? block + copies.groups[word] * copies.blocksPerGroup : 0;
        if (GetLE32(bytes + i * 4) != listed) {
            return false;
        }
    }
    return true;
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
