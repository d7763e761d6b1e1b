// Where the carving scan finds the block maps of files on an ext2/3
// volume: the volume the scan was given, or one found on the disk, and how
// a map walk reads blocks apart from the scan.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "carving/indirectblocks.h"
#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "engine/recoveryutils.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

TBlockMapGeometry TRawAnalyser::walkable(TBlockMapGeometry geometry) const {
    geometry.mapIndex = &mapIndex_;
    geometry.readAside = asideReader();
    // Where a group begins among a small file's blocks, the rest lie past
    // the group's own blocks, as a volume scanned on its own has it.
    if (stream_) {
        readBlockGroups(*stream_, geometry);
    }
    return geometry;
}

std::optional<TBlockMapGeometry> TRawAnalyser::blockMapGeometry() const {
    TVolume* volume = recovery_ != nullptr ? recovery_->getAnalyseVolume() : nullptr;
    if (volume != nullptr && recovery_->getAnalyseVolumeFSType() == fsNone && stream_) {
        // A volume no reader mounted may still be ext2/3 of a layout the
        // reader refuses (meta groups): its files keep their block maps.
        if (std::optional<TBlockMapGeometry> geometry =
                unreadVolumeBlockMap(*stream_, volume->getDiskOffset())) {
            geometry->mapIndex = &mapIndex_;
            geometry->readAside = asideReader();
            Log(TLogLevel::INFO,
                "carving on an ext2/3 volume of %d-byte blocks that was not read: block maps "
                "left out",
                geometry->blockSize);
            return geometry;
        }
    }
    if (volume == nullptr || recovery_->getAnalyseVolumeFSType() != fsEXT2 ||
        !volume->hasFlags(flag_mountSuccess) || volume->getAllocBlockSize() < 1024) {
        return std::nullopt;
    }
    Log(TLogLevel::INFO, "carving on an ext2/3 volume of %d-byte blocks: block maps left out",
        static_cast<int64_t>(volume->getAllocBlockSize()));
    const int64_t blockSize = volume->getAllocBlockSize();
    return walkable(
        TBlockMapGeometry{volume->getDiskOffset(), blockSize, volume->getAllocBlockCount()});
}

std::function<bool(int64_t, int64_t, std::vector<uint8_t>&)> TRawAnalyser::asideReader() const {
    // A block map the kernel wrote lies apart from its file's data, and a
    // walk reads a file's maps and the blocks that may be maps wherever
    // they lie: far from where the scan reads, reading a whole cache line
    // for one block read the medium several times over and pushed out lines
    // the scan still wanted. Ahead of the scan within a quarter of its
    // cache, the scan reads the line anyway before it goes.
    return [this](int64_t offset, int64_t count, std::vector<uint8_t>& bytes) {
        TCachedDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
        if (disk == nullptr || (offset >= scanAt_ && offset - scanAt_ < deferReach_ / 2)) {
            return false;
        }
        bytes.resize(static_cast<size_t>(count));
        return disk->readWithoutLine(bytes.size(), bytes.data(), static_cast<uint64_t>(offset));
    };
}

void TRawAnalyser::noteMapCandidate(int64_t offset, const uint8_t* window) {
    const uint32_t firstEntry = GetLE32(window);
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(offset);
    if (!geometry || offset <= geometry->volumeOffset ||
        (offset - geometry->volumeOffset) % geometry->blockSize != 0 ||
        (geometry->blockCount > 0 && firstEntry >= geometry->blockCount)) {
        return;
    }
    mapIndex_.add(firstEntry, offset);
    spoolNoteMap(*geometry, offset, window);
}

std::optional<TBlockMapGeometry> TRawAnalyser::blockMapAt(int64_t offset) const {
    if (blockMap_) {
        return blockMap_;
    }
    // Of volumes that overlap (an old one under a newer), the one found
    // last holds the offset.
    const std::vector<TRecovery::TBlockMapVolume>& found = recovery_->getBlockMapVolumes();
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (offset < it->offset || offset - it->offset >= it->bytes) {
            continue;
        }
        const auto known = foundGeometries_.find(it->offset);
        if (known != foundGeometries_.end() && known->second.blockSize == it->blockSize) {
            return known->second;
        }
        const TBlockMapGeometry geometry = walkable(TBlockMapGeometry{
            it->offset, it->blockSize, it->bytes / it->blockSize, it->blocksPerGroup});
        foundGeometries_[it->offset] = geometry;
        return geometry;
    }
    return std::nullopt;
}

}  // namespace kv
