/*
 * Serves block reads for two disks that show more space than they store. The sparse disk opens its
 * image through TImageDisk, derives a larger virtual size from it and then answers reads in
 * virtual block numbers, going to the file just for the blocks where request and image overlap.
 * The simulation disk has a size but no data, and fills an accepted read with zeros.
 */
#include "disks/fssimdisk.h"

#include <algorithm>
#include <cstring>

namespace kv {

// ---- Sparse disk ------------------------------------------------------------

TSparseDisk::TSparseDisk(const std::string& file) : TImageDisk("TSparseDisk", file) {
    setName("Sparse image (" + ExtractDiskFileName(fileName) + ")");
    // The base constructor has already opened the file and set the block count to the image's own,
    // so the image size must be taken before blockCount becomes the virtual count. The image is
    // placed last because its place is checked against the enlarged disk.
    imageSize = static_cast<int64_t>(getBlockCount() * getBlockSize());
    virtualBlockCount_ =
        (kImageStartBytes + static_cast<uint64_t>(imageSize) + kSpaceAfterImageBytes) / blockSize;
    blockCount = virtualBlockCount_;
    setImagePosition(static_cast<int64_t>(kImageStartBytes / blockSize));
}

std::string TSparseDisk::getID() const {
    return "SparseDisk_" + ExtractDiskFileName(fileName);
}

// A place that does not fit leaves the earlier one in force. For an empty image the last block is
// one below the first, so no read overlaps it.
void TSparseDisk::setImagePosition(int64_t startBlock) {
    const int64_t bs = blockSize;
    if (startBlock >= 0 && startBlock * bs + imageSize <= getSize()) {
        imageFirstBlock = startBlock;
    }
    imageBlockCount = bs > 0 ? imageSize / bs : 0;
    imageLastBlock = imageFirstBlock + imageBlockCount - 1;
}

bool TSparseDisk::openImpl(bool writeAccess) {
    const bool result = TImageDisk::openImpl(writeAccess);
    // Reopening recomputes the image's own block count; the disk keeps its
    // virtual size, or the placed image would lie beyond its end.
    if (result && virtualBlockCount_ > 0) {
        blockCount = virtualBlockCount_;
    }
    return result;
}

bool TSparseDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    try {
        if (handle == kInvalidHandle) {
            return false;
        }
        const uint64_t total = getBlockCount();
        if (startBlock > total || count > total - startBlock) {
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const auto first = static_cast<int64_t>(startBlock);
        const int64_t last = first + count - 1;
        // Unwritten space reads as zeros; the part that overlaps the image is
        // read from the file, wherever in the request it lies.
        std::memset(out, 0, static_cast<size_t>(count) << blockShift);
        // With a large enough image at block 4194304, a read of 4 blocks from 4194302 gives from =
        // 4194304 and to = 4194305: two blocks from file offset 0 land two blocks into the buffer.
        const int64_t from = std::max(first, imageFirstBlock);
        const int64_t to = std::min(last, imageLastBlock);
        if (from > to) {
            return true;
        }
        const auto rel = static_cast<uint64_t>(from - imageFirstBlock);
        const auto n = static_cast<size_t>(to - from + 1);
        if (!readFile(out + (static_cast<size_t>(from - first) << blockShift), n << blockShift,
                      rel << blockShift)) {
            incErrorCounter(1);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- File-system simulation disk --------------------------------------------

TFileSystemSimDisk::TFileSystemSimDisk() : TDisk("TFileSystemSimDisk") {
    setDiskType(TDiskType::Unknown);
    setWholePhysicalDisk(false);
    TFileSystemSimDisk::openImpl(false);
    setName("FSSIM");
}

bool TFileSystemSimDisk::openImpl(bool /*writeAccess*/) {
    setPhysicalBlockSize(512);
    blockCount = kSimulatedSize / blockSize;
    return true;
}

bool TFileSystemSimDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    const uint64_t pbs = physicalBlockSize();
    // A zero block size is refused before it can divide. At 512 bytes the limit is 134217728
    // blocks.
    if (pbs == 0 || startBlock > kSimulatedSize / pbs ||
        count > kSimulatedSize / pbs - startBlock) {
        return false;
    }
    // No storage behind it: every block reads as zeros.
    std::memset(buffer, 0, static_cast<size_t>(count) * pbs);
    return true;
}

}  // namespace kv
