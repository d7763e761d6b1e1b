// The exFAT boot sector (TExFATSuperBlock): where the FAT and the cluster
// heap lie, the block and cluster sizes, the root directory's first cluster
// and the volume flags; and the cluster-size defaults and candidates that the
// volume and the lost-volume scan use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TDisk;

// The sector of the backup boot region, counted from the volume's start.
inline constexpr int64_t ExFATBackupBootSector = 12;

// The exFAT cluster sizes, powers of two from 512 bytes to 32 MiB.
inline constexpr int ExFATClusterSizeCount = 17;
extern const int32_t ExFATClusterSizes[ExFATClusterSizeCount];

// 4 KiB below 256 MiB, 32 KiB below 32 GiB, 128 KiB above.
int32_t DefaultExFATClusterSize(int64_t volumeSize);
// Appends the default for the size, then every other table size from the
// smallest that keeps the cluster count within 32 bits up to the largest
// below the volume size. Nothing for a nil list.
void AddExFATClusterSizeCandidates(std::vector<int32_t>* list, int64_t volumeSize);
bool IsValidExFATClusterSize(int64_t size);

// a shl n, 0 for a shift of 64 or more (or a negative one).
inline int64_t ShiftLeft64(int64_t a, int64_t n) {
    return n < 0 || n >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(a) << n);
}

class TExFATSuperBlock {
public:
    static constexpr size_t SectorSize = 512;

    TExFATSuperBlock();

    // Takes the disk's block size and block count until a sector is read.
    void attach(TDisk* disk);
    // Reads the boot sector at a disk byte offset; false when the disk could
    // not deliver the sector (the fields are then unchanged).
    bool loadFromDisk(TDisk* disk, int64_t diskOfs);
    // Reads the boot sector at the start of a caller's buffer; fewer than 512
    // bytes leave every field as it was.
    void loadFromBuffer(const uint8_t* buffer, size_t size);

    // The name, FAT count (1 or 2), revision 1.00 and the 55 AA signature.
    bool isValid() const;
    // What a reader needs beyond isValid before it computes with the fields:
    // block and cluster shifts within the format's limits (sectors of 512 to
    // 4096 bytes, clusters of at most 32 MiB), a FAT behind the boot region,
    // a heap behind the FATs and inside the volume, and a root directory
    // cluster inside the heap.
    bool isGeometrySound() const;

    void setClusterSize(int64_t size);
    void setBlockSizeLogical(int64_t size);
    void dump() const;

    // Bytes from the volume start to cluster c (clusters 0 to 2 give the
    // heap's start).
    int64_t heapOffset(int64_t cluster) const;
    // Bytes from the volume start to the FAT entry of cluster c in the
    // active FAT.
    int64_t fatEntryOffset(int64_t cluster) const;
    // The active FAT is the second one.
    bool secondFatActive() const { return (volumestate & 1) != 0; }

    TDisk* disk = nullptr;
    std::string oemname;
    uint8_t fatcount = 0;
    int64_t blockstart = 0;
    int64_t blockcount = 0;
    int64_t fatblockstart = 0;
    int64_t fatblockcount = 0;
    int64_t clusterblockstart = 0;
    int64_t clustercount = 0;
    int64_t rootdircluster = 4;
    uint32_t volumeserial = 0;
    uint8_t versionmajor = 0;
    uint8_t versionminor = 0;
    uint16_t volumestate = 0;
    uint8_t blockbits = 0;
    uint8_t blocksperclusterbits = 0;
    uint16_t signature = 0;
    uint32_t clustersize = 32768;
    uint32_t blocksizeLogical = 0;
    int64_t streamOfs = 0;

private:
    void readSector(const uint8_t* s);
};

}  // namespace kv
