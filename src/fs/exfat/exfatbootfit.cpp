// The exFAT analyser's use of boot sectors for volumes it rebuilds: a boot
// sector the scan met (main or backup region), or the mounted volume's, gives
// the cluster heap's place and the cluster size whenever its geometry fits
// the folders found; that is far surer than a guess from distances. The
// same look at every sector notes those that begin with the rest of an entry
// set, for the sets split between two of a folder's clusters.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatsetrests.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

// A damaged disk may hold a boot sector in every sector: the list stays
// bounded.
constexpr size_t kMaxBootSectors = 256;
// Found folders whose first cluster is read for each boot sector weighed:
// enough to tell a fit from chance.
constexpr size_t kMaxFoldersLooked = 1024;
// Random data begins like a set's rest in about one sector of 30,000: a
// terabyte gives some tens of thousands.
constexpr size_t kMaxSetRestSectors = size_t{1} << 20;

}  // namespace

void TexFATAnalyser::noteSectors(const uint8_t* data, size_t size, int64_t scanOfs) {
    constexpr size_t sector = TExFATSuperBlock::SectorSize;
    size_t from = 0;
    if (sectorsSeenTo > scanOfs) {
        const auto seen = static_cast<uint64_t>(sectorsSeenTo - scanOfs);
        from = static_cast<size_t>(std::min<uint64_t>((seen + sector - 1) / sector * sector, size));
    }
    if (size >= sector) {
        sectorsSeenTo =
            std::max(sectorsSeenTo, scanOfs + static_cast<int64_t>(size / sector * sector));
    }
    for (size_t at = from; at + sector <= size; at += sector) {
        const int64_t ofs = scanOfs + static_cast<int64_t>(at);
        if (ExFATBeginsSetRest(data + at)) {
            if (setRestSectors.size() < kMaxSetRestSectors) {
                setRestSectors.push_back(ofs);
            }
            continue;
        }
        noteBootSector(data + at, ofs);
    }
}

void TexFATAnalyser::noteBootSector(const uint8_t* b, int64_t ofs) {
    constexpr size_t sector = TExFATSuperBlock::SectorSize;
    if (bootSectors.size() + 2 > kMaxBootSectors || b[510] != 0x55 || b[511] != 0xAA ||
        std::memcmp(b + 3, "EXFAT   ", 8) != 0) {
        return;
    }
    TFoundBootSector found;
    found.superBlock.loadFromBuffer(b, sector);
    if (!found.superBlock.isValid() || !found.superBlock.isGeometrySound()) {
        return;
    }
    Log(TLogLevel::INFO, "exFAT boot sector at ofs=%d", ofs);
    found.volumeOfs = ofs;
    bootSectors.push_back(found);
    // Read as the backup region's copy, it describes a volume twelve
    // sectors earlier.
    const int64_t mainOfs = ofs - ShiftLeft64(ExFATBackupBootSector, found.superBlock.blockbits);
    if (mainOfs >= 0) {
        found.volumeOfs = mainOfs;
        bootSectors.push_back(found);
    }
}

int64_t TexFATAnalyser::folderHits(const TExFATVolume& v, const TExFATSuperBlock& sb,
                                   int64_t volumeOfs) const {
    const int64_t cs = sb.clustersize;
    const int64_t heapStart = volumeOfs + sb.heapOffset(2);
    if (cs <= 0 || sb.clustercount <= 0) {
        return -1;
    }
    const int64_t heapEnd = heapStart + sb.clustercount * cs;
    std::unordered_set<int64_t> starts;
    for (const auto& s : v.sequences) {
        if (s->startOfs < heapStart || s->startOfs >= heapEnd) {
            return -1;
        }
        starts.insert(s->startOfs);
    }
    int64_t hits = 0;
    for (const auto& s : v.sequences) {
        for (const TContainerInfo& c : s->containers) {
            if (c.cluster >= 2 && c.cluster <= sb.clustercount + 1 &&
                starts.count(volumeOfs + sb.heapOffset(c.cluster)) != 0) {
                ++hits;
            }
        }
    }
    return hits;
}

TexFATAnalyser::TFolderFit TexFATAnalyser::foldersFit(const TExFATVolume& v,
                                                      const TExFATSuperBlock& sb,
                                                      int64_t volumeOfs) const {
    TFolderFit fit;
    TDisk* disk = recovery_->getDisk();
    size_t looked = 0;
    for (const auto& s : v.sequences) {
        for (const TContainerInfo& c : s->containers) {
            if (disk == nullptr || looked++ == kMaxFoldersLooked) {
                return fit;
            }
            const int64_t at = volumeOfs + sb.heapOffset(c.cluster);
            uint8_t first = 0xFF;
            if (c.cluster < 2 || c.cluster > sb.clustercount + 1 || at < 0 ||
                at >= disk->getSize() || !disk->read(1, &first, static_cast<uint64_t>(at))) {
                ++fit.against;
            } else if (holdsEntrySet(at)) {
                ++fit.held;
            } else if (first != 0) {
                // An empty folder's cluster begins with the end of its
                // entries; anything else is another file's bytes.
                ++fit.against;
            }
        }
    }
    return fit;
}

int64_t TexFATAnalyser::runsOnClusterStarts(const TExFATVolume& v, const TExFATSuperBlock& sb,
                                            int64_t volumeOfs) const {
    const int64_t cs = sb.clustersize;
    const int64_t heapStart = volumeOfs + sb.heapOffset(2);
    int64_t n = 0;
    for (const auto& s : v.sequences) {
        n += cs > 0 && s->startOfs >= heapStart && (s->startOfs - heapStart) % cs == 0 ? 1 : 0;
    }
    return n;
}

bool TexFATAnalyser::beginsWithFAT(const TExFATSuperBlock& sb, int64_t volumeOfs) {
    TDisk* disk = recovery_->getDisk();
    const int64_t at = volumeOfs + ShiftLeft64(sb.fatblockstart, sb.blockbits);
    std::array<uint8_t, 8> entries{};
    return disk != nullptr && volumeOfs >= 0 && at > volumeOfs && at + 8 <= disk->getSize() &&
           disk->read(entries.size(), entries.data(), static_cast<uint64_t>(at)) &&
           GetLE32(entries.data()) == 0xFFFFFFF8 && GetLE32(entries.data() + 4) == 0xFFFFFFFF;
}

TexFATAnalyser::TBootRoot TexFATAnalyser::rootOfBootSector(const TExFATSuperBlock& sb,
                                                           int64_t volumeOfs) {
    TBootRoot found;
    TDisk* disk = recovery_->getDisk();
    const int64_t at = volumeOfs + sb.heapOffset(sb.rootdircluster);
    // The root's first entries: a label, the bitmap and the up-case table
    // come first, in any order, with a few entries of other kinds among them
    // at most.
    constexpr size_t kEntries = 8;
    std::array<uint8_t, kEntries * ExFATEntrySize> root{};
    if (disk == nullptr || volumeOfs < 0 || at + int64_t{root.size()} > disk->getSize() ||
        !disk->read(root.size(), root.data(), static_cast<uint64_t>(at))) {
        return found;
    }
    uint32_t upcase = 0;
    for (size_t i = 0; i < kEntries; ++i) {
        const uint8_t* e = root.data() + i * ExFATEntrySize;
        const uint32_t cluster = GetLE32(e + 20);
        const auto length = static_cast<int64_t>(GetLE64(e + 24));
        if (cluster < 2 || cluster > sb.clustercount + 1) {
            continue;
        }
        // The first bitmap is the first FAT's; the second FAT's is taken
        // when that one is active.
        if (e[0] == 0x81 && length > 0 && length <= (sb.clustercount + 7) / 8 &&
            (found.bitmapClus == 0 || sb.secondFatActive())) {
            found.bitmapClus = cluster;
            found.bitmapSize = length;
        }
        if (e[0] == 0x82 && upcase == 0) {
            upcase = cluster;
        }
    }
    found.holds =
        found.bitmapClus != 0 && upcase != 0 && holdsUpcaseTable(volumeOfs + sb.heapOffset(upcase));
    return found;
}

bool TexFATAnalyser::takeBootSectorGeometry(TExFATVolume& v, bool& agrees) {
    agrees = false;
    std::vector<TFoundBootSector> candidates = bootSectors;
    auto* mounted = dynamic_cast<TExFATVolume*>(recovery_->getAnalyseVolume());
    if (mounted != nullptr && mounted->hasFlags(flag_bsvalid) &&
        mounted->getDisk() == v.getDisk()) {
        candidates.push_back({mounted->getDiskOffset(), *mounted->superBlock});
    }
    bool anyFolder = false;
    for (const auto& s : v.sequences) {
        anyFolder = anyFolder || !s->containers.empty();
    }
    const TFoundBootSector* best = nullptr;
    std::array<int64_t, 5> bestScore{-1, -1, -1, -1, -1};
    for (const TFoundBootSector& c : candidates) {
        const int64_t hits = folderHits(v, c.superBlock, c.volumeOfs);
        // A folder whose entries a run found before its first cluster began
        // (the run read on into it) fits without a run beginning there.
        const TFolderFit held = hits < 0 ? TFolderFit{} : foldersFit(v, c.superBlock, c.volumeOfs);
        // A boot sector agrees with itself where its FAT begins and its root
        // directory (bitmap and up-case entries, the table at its cluster)
        // lies where its numbers say: a sector read at the wrong place (the
        // backup region's copy read as a main boot sector, or the other way)
        // places them elsewhere.
        const bool fat = beginsWithFAT(c.superBlock, c.volumeOfs);
        const bool root = rootOfBootSector(c.superBlock, c.volumeOfs).holds;
        const bool agrees = fat || root;
        Log(TLogLevel::INFO,
            "boot sector of a volume at %d: folders found where it puts them: %d, whose first "
            "cluster holds entries: %d, holds other bytes: %d; its FAT %s where it says, its root "
            "directory %s",
            c.volumeOfs, hits, held.held, held.against, fat ? "begins" : "does not begin",
            root ? "holds" : "does not hold");
        // Where folders were found, at least one must lie where the boot
        // sector's geometry puts it; or, for a boot sector that agrees with
        // itself, none may lie where it puts other bytes (found folders that
        // are all empty tell nothing).
        const bool folderFits = hits > 0 || held.held > 0 || (agrees && held.against == 0);
        if (hits < 0 || (anyFolder && !folderFits)) {
            continue;
        }
        // Then the reading that agrees with itself; ties (no folders to go
        // by) go to the one on whose cluster starts most runs begin.
        const std::array<int64_t, 5> score{(fat ? 1 : 0) + (root ? 1 : 0),
                                           hits + held.held - held.against, hits, fat ? 1 : 0,
                                           runsOnClusterStarts(v, c.superBlock, c.volumeOfs)};
        if (score > bestScore) {
            best = &c;
            bestScore = score;
        }
    }
    if (best == nullptr) {
        return false;
    }
    agrees = bestScore[0] > 0;
    Log(TLogLevel::INFO,
        "volume \"%s\" takes the geometry of the boot sector of the volume at %d: "
        "clusterBlockStart=%d, clusterSize=%d",
        v.getName(), best->volumeOfs, best->superBlock.clusterblockstart,
        static_cast<int64_t>(best->superBlock.clustersize));
    *v.superBlock = best->superBlock;
    v.setDiskOffset(best->volumeOfs);
    v.setAllocBlockSize(v.superBlock->clustersize);
    v.setFirstAllocBlockOffset(v.superBlock->heapOffset(2));
    if (const TBootRoot root = rootOfBootSector(best->superBlock, best->volumeOfs);
        root.holds && v.bitmap.empty()) {
        // The bitmap its root names: a deleted file whose clusters a live
        // one holds now is told as on the mounted volume.
        v.bitmapClus = root.bitmapClus;
        v.bitmapSize = root.bitmapSize;
        v.bitmapOfs = v.clusterDiskOffset(root.bitmapClus);
        v.readBitmap();
    }
    return true;
}

}  // namespace kv
