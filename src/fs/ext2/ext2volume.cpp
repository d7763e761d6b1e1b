#include "fs/ext2/ext2volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/format.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

constexpr int64_t SuperblockSize = 1024;
constexpr int64_t DescriptorSize = 32;
constexpr uint32_t MaxPerGroup = 524288;
// Descriptor tables are read in pieces well below the disk's largest byte read.
constexpr int64_t TableReadChunk = 4 * 1024 * 1024;
// Contiguous data blocks of a file are read together up to this many bytes.
constexpr int64_t MaxReadRun = 4 * 1024 * 1024;
// Entries 0..11 of the block map are direct; 12, 13, 14 head the indirect trees.
constexpr int DirectBlocks = 12;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True when value is a power of base (base^1, base^2, ...).
bool isPowerOf(uint32_t value, uint32_t base) {
    if (value < base) {
        return false;
    }
    while (value % base == 0) {
        value /= base;
    }
    return value == 1;
}

int64_t power(int64_t base, int exponent) {
    int64_t result = 1;
    for (int i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

std::string roCompatText(uint32_t features) {
    std::string text;
    if (features & 0x0001) {
        text += "Sparse Superblock, ";
    }
    if (features & 0x0002) {
        text += ",Large file support/64-bit file size, ";
    }
    if (features & 0x0004) {
        text += "Binary tree sorted directory files, ";
    }
    return text;
}

// The names of incompatible features this reader cannot read, for the line
// that says why a volume is not mounted.
std::string unsupportedFeaturesText(uint32_t features) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } known[] = {{0x0008, "journal device"},
                 {0x0010, "meta block groups"},
                 {0x0040, "extents"},
                 {0x0080, "64-bit"},
                 {0x0100, "multiple mount protection"},
                 {0x0400, "extended attributes in inodes"},
                 {0x1000, "data in directory entries"},
                 {0x2000, "checksum seed"},
                 {0x4000, "large directories"},
                 {0x8000, "inline data"},
                 {0x10000, "encryption"},
                 {0x20000, "case folding"}};
    std::string text;
    uint32_t rest = features;
    for (const auto& feature : known) {
        if (features & feature.bit) {
            text += text.empty() ? "" : ", ";
            text += feature.name;
            rest &= ~feature.bit;
        }
    }
    if (rest != 0) {
        text += text.empty() ? "" : ", ";
        text += Format("unknown (%.8X)", rest);
    }
    return text;
}

}  // namespace

int64_t DivRoundUp(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// ---- TEXT2Bitmap ---------------------------------------------------------------------

TEXT2Bitmap::TEXT2Bitmap(int64_t size) : TBaseObject("TEXT2Bitmap") {
    size = std::clamp<int64_t>(size, 0, MaxSize);
    Log(TLogLevel::DEBUG, "allocating bitmap (%d bytes)", size);
    data_.assign(static_cast<size_t>(size), 0);
}

bool TEXT2Bitmap::isSet(int64_t bit) const {
    if (bit < 0 || bit / 8 >= size()) {
        return false;
    }
    return (data_[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1;
}

// ---- TEXT2BlockGroup -----------------------------------------------------------------

TEXT2BlockGroup::TEXT2BlockGroup(TEXT2Volume* owner, uint32_t group)
    : TBaseObject("TEXT2BlockGroup"), volume(owner), number(group) {
    Log(TLogLevel::DEBUG, "reading block group %d", group);
    if (volume->inodeSize < 128) {
        RaiseError(EFatalError(Format("invalid inode size %d", volume->inodeSize)));
    }
    const int64_t blockSize = volume->getAllocBlockSize();

    if (volume->groupHasSuperblock(group)) {
        // The table follows the superblock copy in the next whole block.
        const int64_t start =
            DivRoundUp(volume->groupStart(group) + SuperblockSize, blockSize) * blockSize;
        const int64_t tableBytes = int64_t{volume->groupCount} * DescriptorSize;
        const TDisk* disk = volume->getDisk();
        // A table that cannot lie on the disk is not worth its memory.
        if (disk == nullptr || start > disk->getSize() - volume->getDiskOffset() - tableBytes) {
            RaiseError(EFatalError(Format("cannot read block group %d", group)));
        }
        descriptors.resize(volume->groupCount);
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min(tableBytes, TableReadChunk)));
        for (int64_t done = 0; done < tableBytes;) {
            const int64_t n = std::min(tableBytes - done, TableReadChunk);
            if (!volume->read(chunk.data(), n, start + done)) {
                RaiseError(EFatalError(Format("cannot read block group %d", group)));
            }
            for (int64_t ofs = 0; ofs < n; ofs += DescriptorSize) {
                const uint8_t* p = chunk.data() + ofs;
                TEXT2GroupDescriptor& d =
                    descriptors[static_cast<size_t>((done + ofs) / DescriptorSize)];
                d.blockBitmap = le32(p);
                d.inodeBitmap = le32(p + 4);
                d.inodeTable = le32(p + 8);
                d.freeBlocks = le16(p + 12);
                d.freeInodes = le16(p + 14);
                d.usedDirs = le16(p + 16);
            }
            done += n;
        }
        dumpDescriptors();
    }

    TEXT2GroupDescriptor descriptor;
    if (!getDescriptor(group, descriptor)) {
        RaiseError(EFatalError(Format("cannot get group decriptor for group %d", group)));
    }

    inodesInGroup = volume->inodesPerGroup;
    if (group == volume->groupCount - 1) {
        Log(TLogLevel::DEBUG, "this is the last blockgroup - limiting blocks/inodes");
        if (volume->inodescount < volume->inodesPerGroup) {
            inodesInGroup = volume->inodescount % volume->inodesPerGroup;
        }
    }

    // Unreadable bitmaps stay zero: every block and inode of the group then
    // reads as free.
    blockBitmap = std::make_unique<TEXT2Bitmap>(DivRoundUp(volume->blocksPerGroup, 8));
    (void)volume->read(blockBitmap->data(), blockBitmap->size(),
                       int64_t{descriptor.blockBitmap} * blockSize);
    inodeBitmap = std::make_unique<TEXT2Bitmap>(DivRoundUp(volume->inodesPerGroup, 8));
    (void)volume->read(inodeBitmap->data(), inodeBitmap->size(),
                       int64_t{descriptor.inodeBitmap} * blockSize);
}

bool TEXT2BlockGroup::getDescriptor(uint32_t group, TEXT2GroupDescriptor& descriptor) {
    if (group >= volume->groupCount) {
        return false;
    }
    const std::vector<TEXT2GroupDescriptor>* table = &descriptors;
    std::shared_ptr<TEXT2BlockGroup> holder;
    if (number != volume->sbGroup) {
        holder = volume->getBlockGroup(volume->sbGroup);
        if (holder) {
            table = &holder->descriptors;
        }
    }
    if (group >= table->size()) {
        return false;
    }
    descriptor = (*table)[group];
    return true;
}

std::unique_ptr<TEXT2Inode> TEXT2BlockGroup::getInode(uint32_t inodeNo) {
    if (inodeNo == 0 || volume->inodesPerGroup == 0) {
        return nullptr;
    }
    TEXT2GroupDescriptor descriptor;
    if (!getDescriptor(number, descriptor)) {
        return nullptr;
    }
    const uint32_t index = (inodeNo - 1) % volume->inodesPerGroup;
    if (index >= inodesInGroup) {
        return nullptr;
    }
    std::vector<uint8_t> buffer(volume->inodeSize);
    const int64_t offset = int64_t{descriptor.inodeTable} * volume->getAllocBlockSize() +
                           int64_t{index} * volume->inodeSize;
    if (buffer.size() < TEXT2Inode::RawSize ||
        !volume->read(buffer.data(), static_cast<int64_t>(buffer.size()), offset)) {
        return nullptr;
    }
    return std::make_unique<TEXT2Inode>(buffer.data(), volume, inodeNo);
}

void TEXT2BlockGroup::dumpDescriptors() const {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, "--------- group descriptors of group %d ----------", number);
    Log(TLogLevel::DEBUG,
        "group  block_bitmap  inode_bitmap  inode_table  free_blocks  free_inodes  used_dirs");
    const uint32_t limit = std::min<uint32_t>(volume->groupCount, 10);
    Log(TLogLevel::DEBUG, "limiting to %d", limit);
    for (uint32_t i = 0; i < limit && i < descriptors.size(); ++i) {
        const TEXT2GroupDescriptor& d = descriptors[i];
        Log(TLogLevel::DEBUG, "%6d  %10d  %10d  %10d  %10d  %10d  %10d", i, d.blockBitmap,
            d.inodeBitmap, d.inodeTable, d.freeBlocks, d.freeInodes, d.usedDirs);
    }
}

// ---- TEXT2Inode ----------------------------------------------------------------------

TEXT2Inode::TEXT2Inode(const uint8_t* rawInode, TEXT2Volume* owner, uint32_t inodeNo)
    : TBaseObject("TEXT2Inode"), volume(owner), number(inodeNo) {
    std::memcpy(raw.data(), rawInode, RawSize);
    perBlock = volume->getAllocBlockSize() / 4;
    cache.assign(perBlock, 0);
}

uint16_t TEXT2Inode::mode() const {
    return le16(raw.data());
}
uint16_t TEXT2Inode::uid() const {
    return le16(raw.data() + 2);
}
uint32_t TEXT2Inode::size32() const {
    return le32(raw.data() + 4);
}
uint32_t TEXT2Inode::atime() const {
    return le32(raw.data() + 8);
}
uint32_t TEXT2Inode::ctime() const {
    return le32(raw.data() + 12);
}
uint32_t TEXT2Inode::mtime() const {
    return le32(raw.data() + 16);
}
uint32_t TEXT2Inode::dtime() const {
    return le32(raw.data() + 20);
}
uint16_t TEXT2Inode::gid() const {
    return le16(raw.data() + 24);
}
uint16_t TEXT2Inode::linkCount() const {
    return le16(raw.data() + 26);
}
uint32_t TEXT2Inode::flags() const {
    return le32(raw.data() + 32);
}
uint32_t TEXT2Inode::blockMap(int i) const {
    return le32(raw.data() + 40 + 4 * i);
}
uint32_t TEXT2Inode::fileACL() const {
    return le32(raw.data() + 104);
}
uint64_t TEXT2Inode::size64() const {
    return (uint64_t{le32(raw.data() + 108)} << 32) | size32();
}
uint64_t TEXT2Inode::contentSize() const {
    return (flags() & FlagHashedIndex) ? size32() : size64();
}

bool TEXT2Inode::isFastSymlink() const {
    // The target text is kept in the 60 bytes of the block map when it fits.
    const uint64_t size = size64();
    return (mode() & 0xF000) == 0xA000 && size > 0 && size < 60;
}

bool TEXT2Inode::readIndexBlock(uint32_t pointer) {
    const int64_t blockSize = volume->getAllocBlockSize();
    if (!volume->read(cache.data(), blockSize, int64_t{pointer} * blockSize)) {
        return false;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& entry : cache) {
            entry = le32(reinterpret_cast<const uint8_t*>(&entry));
        }
    }
    return true;
}

TEXT2Inode::TLookup TEXT2Inode::lookupBlock(int64_t n, uint32_t& block) {
    block = 0;
    auto checked = [this, &block](uint32_t pointer) {
        block = pointer;
        if (pointer == 0) {
            return TLookup::hole;
        }
        return pointer < volume->blockcount ? TLookup::found : TLookup::failed;
    };
    if (n < 0 || perBlock == 0) {
        return TLookup::failed;
    }
    if (n < DirectBlocks) {
        return checked(blockMap(static_cast<int>(n)));
    }
    if (cachedFirst != 0 && n >= cachedFirst && n < cachedFirst + perBlock) {
        return checked(cache[static_cast<size_t>(n - cachedFirst)]);
    }

    // Walk from the inode's block map: idx is the first logical block the
    // pointer in hand covers, level the index levels below that pointer.
    int64_t idx = DirectBlocks;
    int level = 1;
    int depth = 0;
    int64_t bufidx = 0;
    for (;;) {
        const uint32_t pointer = depth == 0 ? blockMap(DirectBlocks + static_cast<int>(bufidx))
                                            : cache[static_cast<size_t>(bufidx)];
        const int64_t span = power(perBlock, level);
        Log(TLogLevel::DEBUG,
            "getBlockByOfs: findidx=%d, idx=%d, level=%d, rightcount=%d, depth=%d, bufidx=%d, "
            "block=%d",
            n, idx, level, span, depth, bufidx, pointer);
        if (idx == n && level == 0) {
            Log(TLogLevel::DEBUG, "getBlockByOfs: found");
            return checked(pointer);
        }
        if (idx + span > n) {
            Log(TLogLevel::DEBUG, "getBlockByOfs: going down");
            // A missing index block leaves its whole range unwritten.
            if (pointer == 0) {
                return TLookup::hole;
            }
            if (pointer >= volume->blockcount) {
                return TLookup::failed;
            }
            cachedFirst = 0;
            if (!readIndexBlock(pointer)) {
                return TLookup::failed;
            }
            --level;
            ++depth;
            // Only a leaf index block maps data blocks directly; an upper
            // level kept as the cache would answer index blocks as data.
            if (level == 0) {
                cachedFirst = idx;
            }
            const int64_t below = power(perBlock, level);
            bufidx = (n - idx) / below;
            idx += bufidx * below;
            continue;
        }
        Log(TLogLevel::DEBUG, "getBlockByOfs: going right");
        // Inside an index block the entry is chosen directly, so only the
        // inode's three tree heads are passed by going right.
        idx += span;
        ++bufidx;
        ++level;
        if (depth != 0 || bufidx > 2) {
            return TLookup::failed;  // beyond what the block map can address
        }
    }
}

bool TEXT2Inode::getBlockByOfs(uint32_t& block, int64_t offset) {
    block = 0;
    const int64_t blockSize = volume->getAllocBlockSize();
    if (offset < 0 || blockSize <= 0) {
        return false;
    }
    return lookupBlock(offset / blockSize, block) == TLookup::found;
}

int64_t TEXT2Inode::readAt(void* buffer, int64_t count, int64_t offset) {
    const int64_t blockSize = volume->getAllocBlockSize();
    const uint64_t size = contentSize();
    if (buffer == nullptr || count <= 0 || offset < 0 || blockSize <= 0 ||
        static_cast<uint64_t>(offset) >= size) {
        return 0;
    }
    count = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count), size - static_cast<uint64_t>(offset)));
    auto* out = static_cast<uint8_t*>(buffer);
    if (isFastSymlink()) {
        std::memcpy(out, raw.data() + 40 + offset, static_cast<size_t>(count));
        return count;
    }

    // Bytes handed back so far, and a run of contiguous data blocks not yet
    // read that continues them in the buffer.
    int64_t total = 0;
    int64_t runBlock = 0;
    int64_t runInBlock = 0;
    int64_t runBytes = 0;
    uint8_t* runOut = nullptr;
    // Reads the pending run; on failure retries it block by block so the
    // bytes read before the first bad block still count. False ends the read.
    auto flush = [&]() {
        if (runBytes == 0) {
            return true;
        }
        const int64_t bytes = runBytes;
        runBytes = 0;
        if (volume->read(runOut, bytes, runBlock * blockSize + runInBlock)) {
            total += bytes;
            return true;
        }
        int64_t done = 0;
        int64_t inBlock = runInBlock;
        for (int64_t b = runBlock; done < bytes; ++b) {
            const int64_t piece = std::min(bytes - done, blockSize - inBlock);
            if (!volume->read(runOut + done, piece, b * blockSize + inBlock)) {
                break;
            }
            done += piece;
            inBlock = 0;
        }
        total += done;
        return false;
    };

    int64_t inBlock = offset % blockSize;
    int64_t remaining = count;
    while (remaining > 0) {
        const int64_t piece = std::min(remaining, blockSize - inBlock);
        uint32_t block = 0;
        const TLookup found = lookupBlock(offset / blockSize, block);
        if (found == TLookup::failed) {
            break;
        }
        if (found == TLookup::hole) {
            if (!flush()) {
                return total;
            }
            std::memset(out, 0, static_cast<size_t>(piece));
            total += piece;
        } else if (runBytes > 0 && inBlock == 0 && (runInBlock + runBytes) % blockSize == 0 &&
                   int64_t{block} == runBlock + (runInBlock + runBytes) / blockSize &&
                   runBytes + piece <= MaxReadRun) {
            runBytes += piece;
        } else {
            if (!flush()) {
                return total;
            }
            runBlock = block;
            runInBlock = inBlock;
            runBytes = piece;
            runOut = out;
        }
        out += piece;
        offset += piece;
        remaining -= piece;
        inBlock = 0;
    }
    flush();
    return total;
}

void TEXT2Inode::readDirectory(std::vector<std::unique_ptr<TEXT2VolumeItem>>& list) {
    const int64_t blockSize = volume->getAllocBlockSize();
    const int64_t dirSize = size32();
    if (blockSize <= 0) {
        return;
    }
    // Entries do not cross block boundaries on a sound volume: one block is
    // read at a time and entries are taken from it; anything that crosses is
    // read on its own.
    std::vector<uint8_t> blockBuffer(static_cast<size_t>(blockSize));
    int64_t bufferedBlock = -1;
    int64_t bufferedBytes = 0;
    auto readBytes = [&](int64_t pos, void* target, int64_t n) {
        const int64_t logical = pos / blockSize;
        const int64_t inBlock = pos % blockSize;
        if (inBlock + n <= blockSize) {
            if (logical != bufferedBlock) {
                bufferedBytes = readAt(blockBuffer.data(), blockSize, logical * blockSize);
                bufferedBlock = logical;
            }
            if (inBlock + n <= bufferedBytes) {
                std::memcpy(target, blockBuffer.data() + inBlock, static_cast<size_t>(n));
                return true;
            }
        }
        return readAt(target, n, pos) == n;
    };

    const bool typedEntries = (volume->featureIncompat & TEXT2Volume::IncompatFiletype) != 0;
    int64_t pos = 0;
    for (int64_t k = 0; pos < dirSize; ++k) {
        uint8_t header[9];
        if (!readBytes(pos, header, sizeof header)) {
            break;
        }
        const uint32_t inodeNo = le32(header);
        const uint16_t recordLength = le16(header + 4);
        const uint8_t nameLength = header[6];
        const uint8_t fileType = header[7];
        // A record shorter than its own header cannot be stepped over.
        if (recordLength < 8 || (k == 0 && nameLength != 1) || (k == 1 && nameLength != 2)) {
            break;
        }
        if (nameLength != 0) {
            std::string name(nameLength, '\0');
            if (!readBytes(pos + 8, name.data(), nameLength)) {
                break;
            }
            if (name != "." && name != "..") {
                bool folder = fileType == 2;
                // Without the file-type feature the byte belongs to the name
                // length; only the inode tells a folder.
                if (!typedEntries) {
                    const std::unique_ptr<TEXT2Inode> target = volume->getInode(inodeNo);
                    folder = target && target->isDirectory();
                }
                list.push_back(std::make_unique<TEXT2VolumeItem>(name, inodeNo, folder, volume));
            }
        }
        pos += recordLength;
    }
}

// ---- TEXT2Volume ---------------------------------------------------------------------

TEXT2Volume::TEXT2Volume(TDisk* disk, TGeneralParams* params)
    : TVolume("TEXT2Volume", disk, params) {}

TEXT2Volume::~TEXT2Volume() {
    groups.clear();
    if (ownedRoot_) {
        TEXT2VolumeItem* root = ownedRoot_.release();
        // A root that a tree took (it has a parent) stays with that tree; one
        // the tree already freed is no longer the volume's root.
        if (rootItem_ == root && root->getParent() == nullptr) {
            std::unique_ptr<TEXT2VolumeItem> drop(root);
        }
    }
}

bool TEXT2Volume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    bool result = false;
    try {
        if (disk_ == nullptr) {
            Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        } else {
            const int64_t hint = disk_->getInnermostDisk()->getBaseOffset();
            if (hint != 0) {
                Log(TLogLevel::INFO, "fileSystemOfsHint=%d", hint);
                superblockofs = hint;
            }
            Log(TLogLevel::INFO, "EXT2Volume::mount (superblockofs=%d)", superblockofs);
            if (!readSuperblock()) {
                Log(TLogLevel::INFO, "not an EXT2/3 volume!");
            } else {
                if (addRootItem && rootItem_ == nullptr) {
                    auto root = std::make_unique<TEXT2VolumeItem>("Root", 2, true, this);
                    setRootItem(root.get());
                    ownedRoot_ = std::move(root);
                }
                result = true;
            }
        }
    } catch (...) {
        setFlags(flag_mountSuccess, false);
        throw;
    }
    setFlags(flag_mountSuccess, result);
    return result;
}

bool TEXT2Volume::readSuperblock() {
    if (!read(superblock.data(), SuperblockSize, superblockofs)) {
        return false;
    }
    if (!parseSuperblock(superblock.data(), SuperblockSize)) {
        return false;
    }
    if (const std::shared_ptr<TEXT2BlockGroup> group = getBlockGroup(sbGroup)) {
        group->dumpDescriptors();
    }
    return true;
}

bool TEXT2Volume::parseSuperblock(const uint8_t* b, int64_t size) {
    if (b == nullptr || size < SuperblockSize) {
        return false;
    }
    const uint16_t magic = le16(b + 56);
    Log(TLogLevel::DEBUG, "superblock magic: %.4X", magic);
    if (magic != 0xEF53) {
        Log(TLogLevel::DEBUG, "not an EXT2/3 superblock!");
        return false;
    }
    revMajor = le32(b + 76);
    revMinor = le16(b + 62);
    Log(TLogLevel::DEBUG, "revision: %d.%d", revMajor, revMinor);
    if (revMajor > 1) {
        Log(TLogLevel::DEBUG, "major revision not supported!");
        return false;
    }

    firstDataBlock = le32(b + 20);
    Log(TLogLevel::DEBUG, "firstDataBlock: %d", firstDataBlock);
    // Tested before the shift: a larger value would shift past the width.
    const uint32_t logBlockSize = le32(b + 24);
    if (logBlockSize > 6) {
        Log(TLogLevel::DEBUG, "we think there's a problem with blocksize");
        return false;
    }
    setAllocBlockSize(1024u << logBlockSize);
    Log(TLogLevel::DEBUG, "allocBlockSize: %d", getAllocBlockSize());
    const int64_t blockSize = getAllocBlockSize();

    // Zero per group would divide by zero in every group and inode lookup.
    blocksPerGroup = le32(b + 32);
    Log(TLogLevel::DEBUG, "blocksPerGroup: %d", blocksPerGroup);
    if (blocksPerGroup == 0 || blocksPerGroup > MaxPerGroup) {
        Log(TLogLevel::DEBUG, "we think there's a problem with blocksPerGroup");
        return false;
    }
    inodesPerGroup = le32(b + 40);
    Log(TLogLevel::DEBUG, "inodesPerGroup: %d", inodesPerGroup);
    if (inodesPerGroup == 0 || inodesPerGroup > MaxPerGroup) {
        Log(TLogLevel::DEBUG, "we think there's a problem with inodesPerGroup");
        return false;
    }

    sparseSuper = false;
    blockgroupno = 0;
    blockcount = le32(b + 4);
    Log(TLogLevel::DEBUG, "blockcount: %d", blockcount);

    if (revMajor == 1) {
        blockgroupno = le16(b + 90);
        sbGroup = blockgroupno;
        Log(TLogLevel::DEBUG, "blockgroupno: %d", blockgroupno);
        featureRoCompat = le32(b + 100);
        sparseSuper = (featureRoCompat & 0x0001) != 0;
        Log(TLogLevel::DEBUG, "Features required for writing: %d (%s)", featureRoCompat,
            roCompatText(featureRoCompat));
        featureIncompat = le32(b + 96);
        Log(TLogLevel::DEBUG, "Features required for reading: %d (%s)", featureIncompat,
            std::string((featureIncompat & IncompatCompression) ? "Disk/File compression is used, "
                                                                : ""));
        if (featureIncompat & IncompatCompression) {
            Log(TLogLevel::DEBUG, "disk compression not supported!");
            return false;
        }
        // Extents, 64-bit descriptors, inline data and the like change where
        // data lies: read as ext2 they would give wrong content.
        const uint32_t unsupported = featureIncompat & ~IncompatUnderstood;
        if (unsupported != 0) {
            Log(TLogLevel::WARNING,
                "not mounted as EXT2/3: the volume needs features this reader does not support: "
                "%s (incompatible features %.8X)",
                unsupportedFeaturesText(unsupported), featureIncompat);
            return false;
        }
    }

    const uint32_t inodesCountField = le32(b + 0);
    if (le32(b + 16) > inodesCountField) {
        Log(TLogLevel::DEBUG, "free_inodes_count > superblock^.s_inodes_count");
        return false;
    }
    if (le32(b + 12) > blockcount) {
        Log(TLogLevel::DEBUG, "free_blocks_count > superblock^.s_blocks_count");
        return false;
    }

    inodeSize = le16(b + 88);
    Log(TLogLevel::DEBUG, "inode size: %d", inodeSize);
    if (inodeSize != 128 && inodeSize != 256) {
        Log(TLogLevel::DEBUG, "inode size should be a power of 2 and >= 128");
        return false;
    }

    inodescount = inodesCountField;
    const uint32_t firstInode = le32(b + 84);
    Log(TLogLevel::DEBUG, "inodescount: %d", inodescount);
    Log(TLogLevel::DEBUG, "first inode: %d", firstInode);
    Log(TLogLevel::DEBUG, "blocks: %d", blockcount);
    // Groups are counted from the first data block (1 on 1 KiB-block volumes).
    const int64_t groupedBlocks =
        blockcount > firstDataBlock ? int64_t{blockcount} - firstDataBlock : 0;
    groupCount = static_cast<uint32_t>(DivRoundUp(groupedBlocks, blocksPerGroup));
    Log(TLogLevel::DEBUG, "block groups: %d", groupCount);
    // The descriptor table sits inside the first group; a count whose table
    // could not fit there is damage, and would only cost memory.
    if (int64_t{groupCount} * DescriptorSize > int64_t{blocksPerGroup} * blockSize) {
        Log(TLogLevel::DEBUG, "we think there's a problem with the number of block groups");
        return false;
    }
    Log(TLogLevel::DEBUG, "first inode: %d", firstInode);
    Log(TLogLevel::DEBUG, "blockcount: %d", blockcount);
    const uint32_t journalInode = le32(b + 224);
    if (journalInode != 0) {
        Log(TLogLevel::DEBUG, "journal inum: %d", journalInode);
        Log(TLogLevel::DEBUG, "journal dev: %d", le32(b + 228));
        Log(TLogLevel::DEBUG, "journal last orphan: %d", le32(b + 232));
    }
    return true;
}

bool TEXT2Volume::groupHasSuperblock(uint32_t group) const {
    if (!sparseSuper || group <= 1) {
        return true;
    }
    return isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

int64_t TEXT2Volume::groupStart(uint32_t n) const {
    return (int64_t{firstDataBlock} + int64_t{n} * blocksPerGroup) * getAllocBlockSize();
}

std::shared_ptr<TEXT2BlockGroup> TEXT2Volume::getBlockGroup(uint32_t n) {
    if (n >= groupCount) {
        return nullptr;
    }
    if (const auto it = groups.find(n); it != groups.end()) {
        return it->second;
    }
    if (lastLoadedGroup != -1) {
        groups.erase(static_cast<uint32_t>(lastLoadedGroup));
    }
    try {
        auto group = std::make_shared<TEXT2BlockGroup>(this, n);
        groups[n] = group;
        lastLoadedGroup = n;
        return group;
    } catch (const std::exception& e) {
        LogCaught(e);
        return nullptr;
    }
}

uint32_t TEXT2Volume::groupOfInode(uint32_t n) const {
    return inodesPerGroup != 0 && n != 0 ? (n - 1) / inodesPerGroup : 0;
}

std::unique_ptr<TEXT2Inode> TEXT2Volume::getInode(uint32_t n) {
    if (n == 0 || n > inodescount) {
        return nullptr;
    }
    const std::shared_ptr<TEXT2BlockGroup> group = getBlockGroup(groupOfInode(n));
    return group ? group->getInode(n) : nullptr;
}

bool TEXT2Volume::isAllocationBlockUsed(int64_t block) {
    if (block < 0 || blocksPerGroup == 0) {
        return false;
    }
    // The boot record before the first data block belongs to no group.
    if (block < firstDataBlock) {
        return true;
    }
    const int64_t relative = block - firstDataBlock;
    const int64_t group = relative / blocksPerGroup;
    if (group >= groupCount) {
        return false;
    }
    const std::shared_ptr<TEXT2BlockGroup> loaded = getBlockGroup(static_cast<uint32_t>(group));
    if (!loaded || !loaded->blockBitmap) {
        return false;
    }
    return loaded->blockBitmap->isSet(relative % blocksPerGroup);
}

// ---- TEXT2VolumeItem -----------------------------------------------------------------

TEXT2VolumeItem::TEXT2VolumeItem(const std::string& name, uint32_t inodeNo, bool isContainer,
                                 TVolume* owner)
    : TVolumeItem("TEXT2VolumeItem", name, owner, isContainer), inode(inodeNo) {
    try {
        TEXT2Volume* volume = ext2Volume();
        const std::unique_ptr<TEXT2Inode> node = volume ? volume->getInode(inodeNo) : nullptr;
        if (node) {
            uid = node->uid();
            gid = node->gid();
            acl = node->mode();
            date_modified = node->mtime();
            date_lastacc = node->atime();
            date_created = node->ctime();
            const uint64_t fileSize = node->size64();
            size = isContainer ? 0
                               : static_cast<int64_t>(std::min<uint64_t>(
                                     fileSize, std::numeric_limits<int64_t>::max()));
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
}

TEXT2Volume* TEXT2VolumeItem::ext2Volume() const {
    return dynamic_cast<TEXT2Volume*>(volume_);
}

void TEXT2VolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"inode", sftUInt32},
                              {"size", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastacc", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void TEXT2VolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    inode = static_cast<uint32_t>(DBValueAsUInt64(field("inode")));
    size = DBValueAsInt64(field("size"));
    date_modified = static_cast<uint32_t>(DBValueAsUInt64(field("date_modified")));
    date_created = static_cast<uint32_t>(DBValueAsUInt64(field("date_created")));
    date_lastacc = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc")));
    TVolumeItem::loadFromDB(recordSet);
}

void TEXT2VolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "inode", TDBValue(inode));
    DBSetFieldValue(recordSet, "size", TDBValue(size));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

int64_t TEXT2VolumeItem::getFirstDataBlock() const {
    if (isContainer()) {
        return 0;
    }
    TEXT2Volume* volume = ext2Volume();
    const std::unique_ptr<TEXT2Inode> node = volume ? volume->getInode(inode) : nullptr;
    // A short link's target text fills the block map: it holds no block.
    if (!node || node->isFastSymlink()) {
        return 0;
    }
    uint32_t block = 0;
    return node->getBlockByOfs(block, 0) ? block : 0;
}

std::string TEXT2VolumeItem::getAttributesText() const {
    std::string text = Format("UID=%d GID=%d, (ACL=%d)", uid, gid, acl);
    auto add = [&text](const char* part) {
        text += ", ";
        text += part;
    };
    switch (acl & 0xF000) {
        case 0xC000:
            add("socket");
            break;
        case 0xA000:
            add("symbolic link");
            break;
        case 0x8000:
            add("regular file");
            break;
        case 0x6000:
            add("block device");
            break;
        case 0x4000:
            add("directory");
            break;
        case 0x2000:
            add("character device");
            break;
        case 0x1000:
            add("fifo");
            break;
        default:
            break;
    }
    if (acl & 0x800) {
        add("user id set");
    }
    if (acl & 0x400) {
        add("group id set");
    }
    if (acl & 0x200) {
        add("sticky bit set");
    }
    static constexpr const char* who[3] = {"user may: ", "group may: ", "other may: "};
    for (int i = 0; i < 3; ++i) {
        const uint32_t bits = (acl >> (6 - 3 * i)) & 7;
        if (bits == 0) {
            continue;
        }
        add(who[i]);
        if (bits & 4) {
            add("read");
        }
        if (bits & 2) {
            add("write");
        }
        if (bits & 1) {
            add("execute");
        }
    }
    return text;
}

int64_t TEXT2VolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    int64_t result = 0;
    try {
        TEXT2Volume* volume = ext2Volume();
        const std::unique_ptr<TEXT2Inode> node = volume ? volume->getInode(inode) : nullptr;
        if (node) {
            result = node->readAt(buffer, count, offset);
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    return result;
}

bool TEXT2VolumeItem::isOnFolderChain(uint32_t inodeNo) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        const auto* folder = dynamic_cast<const TEXT2VolumeItem*>(item);
        if (folder == nullptr || folder->getVolume() != volume_) {
            break;
        }
        if (folder->inode == inodeNo) {
            return true;
        }
    }
    return false;
}

bool TEXT2VolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer()) {
        return false;
    }
    if (getChildCount(true) > 0) {
        return true;
    }
    try {
        TEXT2Volume* volume = ext2Volume();
        std::unique_ptr<TEXT2Inode> node = volume ? volume->getInode(inode) : nullptr;
        if (node) {
            std::vector<std::unique_ptr<TEXT2VolumeItem>> list;
            node->readDirectory(list);
            node.reset();
            for (std::unique_ptr<TEXT2VolumeItem>& entry : list) {
                // A folder entry that leads back up the chain would make the
                // tree endless.
                if (entry->isContainer() && isOnFolderChain(entry->inode)) {
                    Log(TLogLevel::WARNING,
                        "skipping folder %s (inode %d): it is this folder or one above it",
                        entry->getName(), entry->inode);
                    continue;
                }
                TEXT2VolumeItem* child = addNewChild(std::move(entry));
                if (child == nullptr) {
                    continue;
                }
                child->setVolume(volume_);
                if (level < maxLevel) {
                    child->addChildren(level + 1, maxLevel);
                }
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

void TEXT2VolumeItem::PostSave(const std::string& fileName) {
    Log(TLogLevel::DEBUG, "TEXT2VolumeItem.PostSave");
    SetFileDateUnix(fileName, date_modified, date_created, date_lastacc);
    SetFileACLUnix(fileName, acl);
    Log(TLogLevel::DEBUG, "TEXT2VolumeItem.PostSave: done");
}

// ---- Registration --------------------------------------------------------------------

void registerEXT2FileSystem() {
    registerVolumeFactory(fsEXT2, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TEXT2Volume>(disk, params);
    });
}

}  // namespace kv
