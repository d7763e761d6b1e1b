// The HFS+ and HFSX reader: the volume (also inside a plain HFS wrapper)
// with its extents overflow and catalog B-trees and its allocation bitmap.
// The B-tree layer is in hfsbtree.h, the files and folders in hfsitems.h.
//
// A volume is used by one thread at a time; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/hfsplus/hfsbtree.h"
#include "fs/hfsplus/hfsitems.h"

namespace kv {

class TDisk;
struct TExtentReadResult;

// Signatures of a volume header: the HFS wrapper's Master Directory Block,
// HFS+ and HFSX.
constexpr uint16_t kHFSSigWord = 0x4244;      // "BD"
constexpr uint16_t kHFSPlusSigWord = 0x482B;  // "H+"
constexpr uint16_t kHFSXSigWord = 0x4858;     // "HX"

// Why a plain HFS volume on disk is not mounted: its catalog is not read, so
// mounted it would pass for an empty volume. Where it holds files, the line
// names hfsutils as the way to copy them, with hmount's partition number
// for an entry of an Apple partition map.
std::string PlainHFSRefusal(uint32_t files, uint32_t folders, TDisk* disk);

// True when size is a multiple of the disk's block size and lies in 512..65536.
bool isValidAllocBlockSize(int64_t size, const TDisk* disk);

class THFSVolume : public TVolume {
public:
    // Nesting depth of extents overflow lookups.
    static constexpr int32_t kMaxRFARecursion = 20;
    // Bitmaps of more blocks than this must not exceed the disk's block count.
    static constexpr int64_t kBitmapBlocksWithoutCheck = 327680;

    THFSVolume(TDisk* disk, TGeneralParams* params);
    ~THFSVolume() override;

    bool isAllocationBlockUsed(int64_t block) override;
    bool mount(bool addRootItem) override;

    // Reads count bytes of a fork from its byte offset on, following the
    // extents overflow file beyond the extents the fork maps. With result,
    // the read's own account: the bytes read before the first that could
    // not be, the places the medium handed back in doubt, and whether the
    // medium ended first.
    bool readFileAt(uint8_t forkType, void* buffer, THFSForkData* fork, int64_t count,
                    int64_t offset, int64_t fileID, TExtentReadResult* result = nullptr);

    bool volumeNameFound = false;
    int64_t allocBlocks = 0;
    int32_t RFARecursiveCounter = 0;
    std::unique_ptr<THFSBTree> catalogTree;
    std::unique_ptr<THFSBTree> extentsTree;
    std::unique_ptr<THFSForkData> allocationFork;
    std::unique_ptr<uint8_t[]> allocationBitmap;
    int64_t allocationBitmapSize = 0;
    int64_t volumeHeaderOfs = 1024;
    std::unique_ptr<THFSBTreeNode> FExtentsFileRootNode;

private:
    bool mountVolume(bool addRootItem);
    // Logs a volume header's (kind: "HFS" or "HFS Plus") counts and takes its
    // allocation block size and count; false when the block size is invalid.
    bool takeGeometry(const char* kind, uint16_t signature, uint32_t blockSize, int64_t blocks,
                      uint32_t folders, uint32_t files);
    // The header at the usual place holds no volume: takes the alternate
    // header 1024 bytes before the disk's end when it describes a volume
    // that ends there (a partition whose primary header is gone); true with
    // header and volumeHeaderOfs set to it.
    bool useAlternateHeader(uint8_t* header);
    // The most bitmap bytes the medium can give a use for: one bit for each
    // allocation block it holds from the volume's start on. A header may
    // claim more blocks than that (a damaged or hostile one, or a partition
    // larger than its image); size is cut to this bound, with a log line.
    int64_t maxBitmapBytes() const;
    int64_t boundBitmapSize(int64_t size) const;
    void loadAllocationFile(const uint8_t* header);
    // Finds the extents overflow record that maps fileBlock; fills fork and
    // forkStart from it.
    bool lookupExtents(uint8_t forkType, int64_t fileID, int64_t fileBlock, THFSForkData& fork,
                       int64_t& forkStart);
    void freeStructures();
};

// Registers the HFS+ volume and analyser classes with the mounter.
void registerHFSFileSystem();

}  // namespace kv
