/*
 * Turns the 512 bytes of an exFAT boot sector into fields and computes from them where a cluster
 * and its FAT entry lie. attach fills in what the disk itself tells, then readSector overwrites
 * most fields with whatever the sector holds, unchecked. A caller has to ask isValid and then
 * isGeometrySound before it computes with the result, because heapOffset and fatEntryOffset do no
 * checking of their own. Block and cluster sizes are kept both in bytes and as shifts, and the two
 * setters change such a pair together.
 */
#include "fs/exfat/exfatsuperblock.h"

#include <algorithm>
#include <array>
#include <bit>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

// Has to stay in ascending order: the candidate search below stops at the first entry that is
// large enough.
const int32_t ExFATClusterSizes[ExFATClusterSizeCount] = {
    512,    1024,   2048,    4096,    8192,    16384,   32768,    65536,   131072,
    262144, 524288, 1048576, 2097152, 4194304, 8388608, 16777216, 33554432};

// Both limits are exclusive: a volume of exactly 256 MiB gets 32 KiB clusters, one of exactly 32
// GiB gets 128 KiB.
int32_t DefaultExFATClusterSize(int64_t volumeSize) {
    if (volumeSize < int64_t{268435456}) {
        return 4096;
    }
    if (volumeSize < int64_t{34359738368}) {
        return 32768;
    }
    // The format's own recommendation stays at 128 KiB up to its largest
    // volumes; the callers only pass disk sizes.
    return 131072;
}

// The default goes in first and is skipped in the run that follows, so no size is listed twice.
// For 8 TiB (2^43 bytes) the shift by 32 gives 2048, so the list is 131072, then 2048 up to
// 33554432 without 131072.
void AddExFATClusterSizeCandidates(std::vector<int32_t>* list, int64_t volumeSize) {
    if (list == nullptr) {
        return;
    }
    const int32_t def = DefaultExFATClusterSize(volumeSize);
    list->push_back(def);
    // Starts past the table's end: when no size is large enough, the last loop adds nothing and
    // the default stands alone.
    int i0 = ExFATClusterSizeCount;
    for (int i = 0; i < ExFATClusterSizeCount; ++i) {
        if (ExFATClusterSizes[i] >= (volumeSize >> 32)) {
            i0 = i;
            break;
        }
    }
    int firstNotBelow = ExFATClusterSizeCount;
    for (int i = 0; i < ExFATClusterSizeCount; ++i) {
        if (ExFATClusterSizes[i] >= volumeSize) {
            firstNotBelow = i;
            break;
        }
    }
    // For 1 MiB the first size not below the volume has index 11, so the run ends at index 10
    // (524288). A volume of 512 bytes or less would give -1; raised to 0, it still offers 512.
    int i1 = firstNotBelow - 1;
    if (i1 < 1) {
        i1 = 0;
    }
    for (int i = i0; i <= i1 && i < ExFATClusterSizeCount; ++i) {
        if (ExFATClusterSizes[i] != def) {
            list->push_back(ExFATClusterSizes[i]);
        }
    }
}

// The parameter is 64 bits wide so that a huge size is not cut down to a value that happens to be
// in the table.
bool IsValidExFATClusterSize(int64_t size) {
    return std::find(std::begin(ExFATClusterSizes), std::end(ExFATClusterSizes), size) !=
           std::end(ExFATClusterSizes);
}

// Gives blockbits a usable value (9) before setClusterSize subtracts it; with the initial
// 32768-byte cluster, blocksperclusterbits becomes 15 - 9 = 6.
TExFATSuperBlock::TExFATSuperBlock() {
    setBlockSizeLogical(512);
}

void TExFATSuperBlock::attach(TDisk* d) {
    disk = d;
    if (d == nullptr) {
        return;
    }
    setBlockSizeLogical(d->getBlockSize());
    // Until readSector replaces it, clustercount holds the number of whole disk blocks. A block
    // size of 0 must not reach the division.
    if (d->getBlockSize() > 0) {
        clustercount = d->getSize() / d->getBlockSize();
    }
}

// True means only that the sector was read, not that it is an exFAT one. The disk's values and
// streamOfs are taken over before the range check, so they are set even when false is returned.
bool TExFATSuperBlock::loadFromDisk(TDisk* d, int64_t diskOfs) {
    attach(d);
    streamOfs = diskOfs;
    if (d == nullptr || diskOfs < 0 || diskOfs + int64_t{SectorSize} > d->getSize()) {
        return false;
    }
    std::array<uint8_t, SectorSize> sector{};
    if (!d->read(sector.size(), sector.data(), static_cast<uint64_t>(diskOfs))) {
        return false;
    }
    readSector(sector.data());
    return true;
}

void TExFATSuperBlock::loadFromBuffer(const uint8_t* buffer, size_t size) {
    streamOfs = 0;
    if (buffer == nullptr || size < SectorSize) {
        return;
    }
    readSector(buffer);
}

void TExFATSuperBlock::readSector(const uint8_t* s) {
    oemname.assign(reinterpret_cast<const char*>(s + 3), 8);
    blockstart = static_cast<int64_t>(GetLE64(s + 64));
    blockcount = static_cast<int64_t>(GetLE64(s + 72));
    fatblockstart = GetLE32(s + 80);
    fatblockcount = GetLE32(s + 84);
    clusterblockstart = GetLE32(s + 88);
    clustercount = GetLE32(s + 92);
    rootdircluster = GetLE32(s + 96);
    volumeserial = GetLE32(s + 100);
    versionminor = s[104];
    versionmajor = s[105];
    volumestate = GetLE16(s + 106);
    blockbits = s[108];
    blocksperclusterbits = s[109];
    fatcount = s[110];
    // Read big-endian so that the bytes 55 AA compare as 0x55AA in isValid; the fields above are
    // little-endian.
    signature = GetBE16(s + 510);
    // Out-of-range shifts give 0 here; isGeometrySound refuses them.
    clustersize =
        static_cast<uint32_t>(ShiftLeft64(ShiftLeft64(1, blocksperclusterbits), blockbits));
    blocksizeLogical = static_cast<uint32_t>(ShiftLeft64(1, blockbits));
}

// The name is compared with its three padding spaces, as readSector keeps all eight bytes.
bool TExFATSuperBlock::isValid() const {
    if (oemname != "EXFAT   " || (fatcount != 1 && fatcount != 2)) {
        return false;
    }
    if (versionmajor != 1) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "unsupported version major %d", versionmajor);
        return false;
    }
    if (versionminor != 0) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "unsupported version minor %d", versionminor);
        return false;
    }
    if (signature != 0x55AA) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "wrong signature (<>0x55AA): 0x%x", signature);
        return false;
    }
    return true;
}

// The order matters: the shift limits are checked first, because the heap size further down is
// computed with them. 25 bits is 32 MiB, for example 9 + 16.
bool TExFATSuperBlock::isGeometrySound() const {
    if (blockbits < 9 || blockbits > 12 || blockbits + blocksperclusterbits > 25) {
        return false;
    }
    // The main and the backup boot region take twelve sectors each, so no FAT can begin before
    // sector 24.
    if (fatcount < 1 || fatcount > 2 || fatblockstart < 24 || fatblockcount < 1) {
        return false;
    }
    if (clusterblockstart < fatblockstart + fatcount * fatblockcount || clustercount < 1 ||
        blockcount <= 0) {
        return false;
    }
    // Cannot overflow for fields read from a sector: a 32-bit count shifted by at most 16 stays
    // below 2^48.
    const int64_t heapBlocks = clustercount << blocksperclusterbits;
    if (clusterblockstart + heapBlocks > blockcount) {
        return false;
    }
    // Clusters are numbered from 2, so a heap of 100 clusters ends with cluster 101.
    return rootdircluster >= 2 && rootdircluster <= clustercount + 1;
}

void TExFATSuperBlock::setClusterSize(int64_t size) {
    if (!IsValidExFATClusterSize(size)) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TExFATSuperBlock.setClusterSize: invalid exFAT clusterSize=%d",
                              size);
        return;
    }
    clustersize = static_cast<uint32_t>(size);
    // Relies on blockbits as it stands: 32768 bytes with 512-byte blocks give 15 - 9 = 6.
    blocksperclusterbits =
        static_cast<uint8_t>(std::countr_zero(static_cast<uint64_t>(size)) - blockbits);
    globalLogger().LogFmt(
        TLogLevel::INFO, "TExFATSuperBlock.setClusterSize: clusterSize=%d, blocksperclusterbits=%d",
        clustersize, blocksperclusterbits);
}

void TExFATSuperBlock::setBlockSizeLogical(int64_t size) {
    if (size < 512 || size > 8192 || !std::has_single_bit(static_cast<uint64_t>(size))) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TExFATSuperBlock.setBlockSizeLogical: invalid exFAT blockSize=%d",
                              size);
        return;
    }
    blocksizeLogical = static_cast<uint32_t>(size);
    blockbits = static_cast<uint8_t>(std::countr_zero(static_cast<uint64_t>(size)));
    // A cluster is at least one block, otherwise the shift computed next would be negative. With
    // 4096-byte blocks and 32768-byte clusters it is 15 - 12 = 3.
    if (clustersize < blocksizeLogical) {
        clustersize = blocksizeLogical;
    }
    blocksperclusterbits = static_cast<uint8_t>(std::countr_zero(clustersize) - blockbits);
    globalLogger().LogFmt(
        TLogLevel::INFO,
        "TExFATSuperBlock.setBlockSizeLogical: blockSizeLogical=%d, blockBits=%d, "
        "blocksperclusterbits=%d",
        blocksizeLogical, blockbits, blocksperclusterbits);
}

void TExFATSuperBlock::dump() const {
    auto& log = globalLogger();
    log.LogFmt(TLogLevel::DEBUG, "oemname=%s", oemname);
    log.LogFmt(TLogLevel::DEBUG, "fatcount=%d", fatcount);
    // The GB figures count 512-byte blocks: 2097152 of them print as 1.00 GB.
    log.LogFmt(TLogLevel::DEBUG, "blockstart=%d (%.2f GB)", blockstart,
               static_cast<double>(blockstart) / 2 / 1024 / 1024);
    log.LogFmt(TLogLevel::DEBUG, "blockcount=%d (%.2f GB)", blockcount,
               static_cast<double>(blockcount) / 2 / 1024 / 1024);
    log.LogFmt(TLogLevel::DEBUG, "fatblockstart=%d", fatblockstart);
    log.LogFmt(TLogLevel::DEBUG, "fatblockcount=%d", fatblockcount);
    log.LogFmt(TLogLevel::DEBUG, "clusterblockstart=%d", clusterblockstart);
    log.LogFmt(TLogLevel::DEBUG, "clustercount=%d", clustercount);
    log.LogFmt(TLogLevel::DEBUG, "rootdircluster=%d", rootdircluster);
    log.LogFmt(TLogLevel::DEBUG, "volumeserial=%x", volumeserial);
    log.LogFmt(TLogLevel::DEBUG, "versionmajor=%d", versionmajor);
    log.LogFmt(TLogLevel::DEBUG, "versionminor=%d", versionminor);
    log.LogFmt(TLogLevel::DEBUG, "volumestate=%d", volumestate);
    log.LogFmt(TLogLevel::DEBUG, "blockbits=%d", blockbits);
    log.LogFmt(TLogLevel::DEBUG, "blocksperclusterbits=%d", blocksperclusterbits);
    log.LogFmt(TLogLevel::DEBUG, "clustersize=%d", clustersize);
    log.LogFmt(TLogLevel::DEBUG, "blocksizeLogical=%d", blocksizeLogical);
}

// With the heap at block 4096, 64 blocks per cluster and 512-byte blocks, cluster 5 lies at (3 *
// 64 + 4096) * 512 = 2195456.
int64_t TExFATSuperBlock::heapOffset(int64_t cluster) const {
    const int64_t c = std::max<int64_t>(cluster - 2, 0);
    return ShiftLeft64(ShiftLeft64(c, blocksperclusterbits) + clusterblockstart, blockbits);
}

// The flag for the second FAT counts only where there are two. Entries are four bytes each: with
// the FAT at block 128 of 512 bytes, cluster 10 has its entry at 65536 + 40 = 65576.
int64_t TExFATSuperBlock::fatEntryOffset(int64_t cluster) const {
    int64_t start = fatblockstart;
    // The second FAT follows the first one's whole length, as the format
    // lays them out (the length is padded past the used entries).
    if (secondFatActive() && fatcount == 2) {
        start += fatblockcount;
    }
    return ShiftLeft64(start, blockbits) + 4 * cluster;
}

}  // namespace kv
