// The blocks at the start of each block group of an ext2/3 volume that hold
// no file's data (superblock copies, descriptors, bitmaps, inode tables), as
// its superblock and descriptors tell them.
#include <algorithm>
#include <map>
#include <vector>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr int64_t kSuperblock = 1024;
constexpr uint16_t kMagic = 0xEF53;
constexpr uint32_t kResizeInode = 0x10;
constexpr uint32_t kFileType = 0x2;
constexpr uint32_t kNeedsRecovery = 0x4;
constexpr uint32_t kMetaGroups = 0x10;
constexpr uint32_t k64Bit = 0x80;
constexpr uint32_t kFlexGroups = 0x200;
constexpr uint32_t kSparseSuper = 0x1;
constexpr uint32_t kSparseSuper2 = 0x200;
// Incompatible features under which files still keep their data in the
// blocks their block maps list (no extents, no data inside inodes).
constexpr uint32_t kBlockMappedFeatures = kFileType | kNeedsRecovery | kMetaGroups | kFlexGroups;

// Where a volume keeps its group descriptors: one table after each
// superblock copy, or, with meta groups, a block of them for each run of
// groups one block describes, in the first, second and last group of the
// run (and the old table for the runs before the first such group).
struct TDescriptorPlaces {
    int64_t firstData = 0;
    int64_t blocksPerGroup = 0;
    int64_t perBlock = 0;  // descriptors in a block
    TSuperCopies copies;
    bool meta = false;
    int64_t firstMetaGroup = 0;  // the first run whose descriptors lie in it
    // The superblock copy with the descriptor table and its reserve that
    // follow it (the table of the runs before the first meta group).
    int64_t superCopyBlocks = 0;

    int64_t groupFirst(int64_t group) const { return firstData + group * blocksPerGroup; }

    bool metaRun(int64_t group) const { return meta && group / perBlock >= firstMetaGroup; }

    // The superblock copy and descriptor blocks at the group's start.
    int64_t superAndDescriptors(int64_t group) const {
        const bool copy = copies.holds(group);
        if (!metaRun(group)) {
            return copy ? superCopyBlocks : 0;
        }
        const int64_t at = group % perBlock;
        const bool descriptors = at == 0 || at == 1 || at == perBlock - 1;
        return (copy ? 1 : 0) + (descriptors ? 1 : 0);
    }

    // The block that holds the descriptors of the run from group on.
    int64_t descriptorBlock(int64_t group) const {
        if (!metaRun(group)) {
            return firstData + 1 + group / perBlock;
        }
        return groupFirst(group) + (copies.holds(group) ? 1 : 0);
    }
};

// The descriptors of every group, read where the volume keeps them; empty
// when a block cannot be read.
std::vector<uint8_t> readDescriptors(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                                     const TDescriptorPlaces& places, int64_t groups) {
    static constexpr int64_t kMaxGroups = int64_t{1} << 20;
    const int64_t blockSize = geometry.blockSize;
    if (groups > kMaxGroups) {
        return {};
    }
    std::vector<uint8_t> table(
        static_cast<size_t>((groups + places.perBlock - 1) / places.perBlock * blockSize));
    for (int64_t group = 0; group < groups; group += places.perBlock) {
        const int64_t at = geometry.volumeOffset + places.descriptorBlock(group) * blockSize;
        uint8_t* into = table.data() + group / places.perBlock * blockSize;
        if (stream.Seek(at, TSeekOrigin::soBeginning) < 0 ||
            stream.Read(static_cast<int32_t>(blockSize), into) != blockSize) {
            return {};
        }
    }
    return table;
}

// With flexible groups the bitmaps and inode tables of several groups lie
// together, mostly at the start of the first of them, and other groups
// hold none; with meta groups the descriptors lie in few groups: where
// they lie, the descriptors tell. A group's own blocks are its superblock
// copy and descriptors, then whatever bitmaps and inode tables follow on
// from there. False when the descriptors cannot be read.
bool readOwnBlocksFromDescriptors(TComfortDataStream& stream, TBlockMapGeometry& geometry,
                                  const TDescriptorPlaces& places, int64_t groups,
                                  int64_t descriptorSize, int64_t inodeTableBlocks) {
    const std::vector<uint8_t> table = readDescriptors(stream, geometry, places, groups);
    if (table.empty()) {
        return false;
    }
    // Each table's first block and its length, in block order.
    std::map<int64_t, int64_t> tables;
    for (int64_t g = 0; g < groups; ++g) {
        const uint8_t* descriptor = table.data() + g / places.perBlock * geometry.blockSize +
                                    g % places.perBlock * descriptorSize;
        tables[GetLE32(descriptor)] = 1;
        tables[GetLE32(descriptor + 4)] = 1;
        tables[GetLE32(descriptor + 8)] = inodeTableBlocks;
    }
    std::vector<int64_t> own(static_cast<size_t>(groups), 0);
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t first = places.groupFirst(g);
        int64_t at = first + places.superAndDescriptors(g);
        for (auto it = tables.find(at); it != tables.end(); it = tables.find(at)) {
            at += std::max<int64_t>(it->second, 1);
        }
        own[static_cast<size_t>(g)] = at - first;
    }
    geometry.groupTableBlocks = 0;
    geometry.ownBlocks = std::move(own);
    return true;
}

}  // namespace

void readBlockGroups(TComfortDataStream& stream, TBlockMapGeometry& geometry) {
    if (stream.Seek(geometry.volumeOffset + kSuperblock, TSeekOrigin::soBeginning) < 0) {
        return;
    }
    const uint8_t* superblock = stream.getData(static_cast<int32_t>(kSuperblock));
    if (superblock == nullptr || GetLE16(superblock + 56) != kMagic ||
        GetLE32(superblock + 24) > 6 ||
        int64_t{1024} << GetLE32(superblock + 24) != geometry.blockSize) {
        return;
    }
    const int64_t blockCount = GetLE32(superblock + 4);
    const int64_t firstData = GetLE32(superblock + 20);
    const int64_t perGroup = GetLE32(superblock + 32);
    geometry.blocksPerGroup = perGroup;
    if (geometry.blockCount == 0) {
        geometry.blockCount = blockCount;
    }
    // Where the numbers make no volume, a group's own blocks stay unknown.
    const uint32_t compat = GetLE32(superblock + 92);
    const uint32_t incompat = GetLE32(superblock + 96);
    const bool dynamic = GetLE32(superblock + 76) >= 1;
    const int64_t inodesPerGroup = GetLE32(superblock + 40);
    const int64_t inodeSize = dynamic ? GetLE16(superblock + 88) : 128;
    const int64_t descriptorSize =
        (incompat & k64Bit) != 0 && dynamic ? std::max<int64_t>(32, GetLE16(superblock + 254)) : 32;
    if (perGroup <= 0 || blockCount <= firstData || inodeSize < 128 ||
        inodeSize > geometry.blockSize || descriptorSize > geometry.blockSize) {
        return;
    }
    const int64_t groups = (blockCount - firstData + perGroup - 1) / perGroup;
    TDescriptorPlaces places;
    places.firstData = firstData;
    places.blocksPerGroup = perGroup;
    places.perBlock = geometry.blockSize / descriptorSize;
    places.copies.sparse = dynamic && (GetLE32(superblock + 100) & kSparseSuper) != 0;
    places.copies.named = dynamic && (compat & kSparseSuper2) != 0;
    places.copies.backups[0] = GetLE32(superblock + 588);
    places.copies.backups[1] = GetLE32(superblock + 592);
    places.meta = dynamic && (incompat & kMetaGroups) != 0;
    const int64_t descriptorBlocks = (groups + places.perBlock - 1) / places.perBlock;
    places.firstMetaGroup =
        places.meta ? std::min<int64_t>(GetLE32(superblock + 260), descriptorBlocks) : 0;
    const int64_t reserve = dynamic && (compat & kResizeInode) != 0 ? GetLE16(superblock + 206) : 0;
    const int64_t written = 1 + (places.meta ? places.firstMetaGroup : descriptorBlocks);
    places.superCopyBlocks = written + reserve;
    const int64_t tables =
        2 + (inodesPerGroup * inodeSize + geometry.blockSize - 1) / geometry.blockSize;
    if (places.superCopyBlocks + tables >= perGroup) {
        return;
    }
    geometry.writtenCopyBlocks = written;
    if (places.meta || (incompat & kFlexGroups) != 0) {
        // The first runs' table where meta groups begin later, a copy
        // alone in the rest.
        geometry.superCopyBlocks = places.meta ? 0 : places.superCopyBlocks;
        geometry.superCopies = places.copies;
        geometry.groupTableBlocks = 0;
        readOwnBlocksFromDescriptors(stream, geometry, places, groups, descriptorSize, tables - 2);
        return;
    }
    geometry.superCopyBlocks = places.superCopyBlocks;
    geometry.superCopies = places.copies;
    geometry.groupTableBlocks = tables;
}

std::optional<TBlockMapGeometry> unreadVolumeBlockMap(TComfortDataStream& stream,
                                                      int64_t volumeOffset) {
    if (stream.Seek(volumeOffset + kSuperblock, TSeekOrigin::soBeginning) < 0) {
        return std::nullopt;
    }
    const uint8_t* superblock = stream.getData(static_cast<int32_t>(kSuperblock));
    if (superblock == nullptr || GetLE16(superblock + 56) != kMagic ||
        GetLE32(superblock + 76) != 1 || GetLE32(superblock + 24) > 6 ||
        (GetLE32(superblock + 96) & ~kBlockMappedFeatures) != 0 ||
        GetLE32(superblock + 4) <= GetLE32(superblock + 20) || GetLE32(superblock + 32) == 0) {
        return std::nullopt;
    }
    TBlockMapGeometry geometry{volumeOffset, int64_t{1024} << GetLE32(superblock + 24),
                               GetLE32(superblock + 4)};
    readBlockGroups(stream, geometry);
    return geometry;
}

bool TSuperCopies::holds(int64_t group) const {
    if (named) {
        return group == 0 || (group > 0 && (group == backups[0] || group == backups[1]));
    }
    const auto powerOf = [group](int64_t base) {
        int64_t n = base;
        while (n < group) {
            n *= base;
        }
        return n == group;
    };
    return !sparse || group <= 1 || powerOf(3) || powerOf(5) || powerOf(7);
}

std::vector<int64_t> TSuperCopies::backupGroups(int64_t groups) const {
    std::vector<int64_t> list;
    if (named) {
        for (const int64_t group : backups) {
            if (group >= groups) {
                break;
            }
            if (group > 0) {
                list.push_back(group);
            }
        }
        return list;
    }
    for (int64_t group = 1; group < groups; ++group) {
        if (holds(group)) {
            list.push_back(group);
        }
    }
    return list;
}

std::vector<TDiskRun> writtenCopyRuns(const TBlockMapGeometry& g) {
    std::vector<TDiskRun> runs;
    if (g.writtenCopyBlocks <= 0 || g.blocksPerGroup <= 0 || g.blockSize <= 0) {
        return runs;
    }
    const int64_t firstData = g.blockSize == kSuperblock ? 1 : 0;
    const int64_t groups = (g.blockCount - firstData + g.blocksPerGroup - 1) / g.blocksPerGroup;
    for (int64_t group = 0; group < groups; ++group) {
        if (!g.superCopies.holds(group)) {
            continue;
        }
        const int64_t first = g.volumeOffset + (firstData + group * g.blocksPerGroup) * g.blockSize;
        const int64_t end = first + g.writtenCopyBlocks * g.blockSize;
        const int64_t from = std::max(first, g.volumeOffset + kSuperblock);
        runs.push_back({from, end - from});
    }
    return runs;
}

int64_t TBlockMapGeometry::groupOwnBlocks(int64_t group) const {
    if (!ownBlocks.empty()) {
        return group >= 0 && group < static_cast<int64_t>(ownBlocks.size())
                   ? ownBlocks[static_cast<size_t>(group)]
                   : 0;
    }
    if (superCopyBlocks == 0) {
        return 0;
    }
    return (superCopies.holds(group) ? superCopyBlocks : 0) + groupTableBlocks;
}

}  // namespace kv
