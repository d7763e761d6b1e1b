#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

namespace {

// Entries 0..11 of the block map are direct; 12, 13, 14 head the indirect trees.
constexpr int DirectBlocks = 12;

int64_t power(int64_t base, int exponent) {
    int64_t result = 1;
    for (int i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

}  // namespace

int64_t DivRoundUp(int64_t a, int64_t b) {
    // Without adding first: a size read from the medium may be near the top
    // of its 64 bits.
    return a / b + (a % b > 0 ? 1 : 0);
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
        if (!volume->readDescriptorTable(group, descriptors)) {
            RaiseError(EFatalError(Format("cannot read block group %d", group)));
        }
        dumpDescriptors();
    }

    TEXT2GroupDescriptor descriptor;
    if (!getDescriptor(group, descriptor)) {
        RaiseError(EFatalError(Format("cannot get group decriptor for group %d", group)));
    }

    if (group == volume->groupCount - 1) {
        Log(TLogLevel::DEBUG, "this is the last blockgroup - limiting blocks/inodes");
    }
    inodesInGroup = volume->inodesInGroup(group);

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

std::unique_ptr<TEXT2Inode> TEXT2BlockGroup::getInode(uint32_t inodeNo,
                                                      const TEXT2InodeFilter& wanted) {
    std::optional<TEXT2Inode> found;
    if (!readInode(inodeNo, found, wanted)) {
        return nullptr;
    }
    auto node = std::make_unique<TEXT2Inode>(found->raw.data(), volume, inodeNo);
    node->placeDoubt = std::move(found->placeDoubt);
    return node;
}

bool TEXT2BlockGroup::readInode(uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                                const TEXT2InodeFilter& wanted) {
    into.reset();
    if (inodeNo == 0 || volume->inodesPerGroup == 0) {
        return false;
    }
    TEXT2GroupDescriptor descriptor;
    return getDescriptor(number, descriptor) &&
           ReadEXT2Inode(*volume, descriptor.inodeTable, inodesInGroup, inodeNo, into, wanted);
}

bool ReadEXT2Inode(TEXT2Volume& volume, uint32_t inodeTable, uint32_t inodesInGroup,
                   uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                   const TEXT2InodeFilter& wanted) {
    into.reset();
    if (inodeNo == 0 || volume.inodesPerGroup == 0) {
        return false;
    }
    const uint32_t index = (inodeNo - 1) % volume.inodesPerGroup;
    if (index >= inodesInGroup) {
        return false;
    }
    // A walk reads every inode of the volume: the usual sizes (128 and 256
    // bytes) are read on the stack, not into a buffer made for each.
    std::array<uint8_t, 256> usual{};
    std::vector<uint8_t> larger;
    std::span<uint8_t> buffer(usual.data(), std::min<size_t>(volume.inodeSize, usual.size()));
    if (volume.inodeSize > usual.size()) {
        larger.resize(volume.inodeSize);
        buffer = larger;
    }
    const int64_t offset =
        int64_t{inodeTable} * volume.getAllocBlockSize() + int64_t{index} * volume.inodeSize;
    if (buffer.size() < TEXT2Inode::RawSize ||
        !volume.read(buffer.data(), static_cast<int64_t>(buffer.size()), offset)) {
        return false;
    }
    // Zeros for sectors that failed would pass for a free inode, or one
    // whose file is empty; bytes read whole but in doubt are the inode's,
    // named as such.
    const bool clean = volume.getDisk()->lastReadWasClean();
    const std::string doubt = clean ? std::string() : LastReadDoubtWords(*volume.getDisk());
    if (!clean && doubt.empty()) {
        volume.Log(TLogLevel::DEBUG, "inode %d cannot be read (byte %d of the volume)", inodeNo,
                   offset);
        return false;
    }
    if (wanted && !wanted(buffer.data())) {
        return false;
    }
    into.emplace(buffer.data(), &volume, inodeNo);
    if (!doubt.empty()) {
        into->notePlaceDoubt("its inode", doubt, offset / volume.getAllocBlockSize());
    }
    return true;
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
    // The cache is allocated by the first index read: most inodes a scan
    // reads never need one.
    perBlock = volume->getAllocBlockSize() / 4;
}

void TEXT2Inode::notePlaceDoubt(const char* what, const std::string& words, int64_t block) {
    if (placeDoubt.empty()) {
        placeDoubt = Format("%s lies %s (block %d)", what, words, block);
    }
}

uint16_t TEXT2Inode::rawMode(const uint8_t* raw) {
    return GetLE16(raw);
}
uint32_t TEXT2Inode::rawSize32(const uint8_t* raw) {
    return GetLE32(raw + 4);
}
uint32_t TEXT2Inode::rawBlockMap(const uint8_t* raw, int i) {
    return GetLE32(raw + 40 + 4 * i);
}
uint16_t TEXT2Inode::mode() const {
    return rawMode(raw.data());
}
uint16_t TEXT2Inode::uid() const {
    return GetLE16(raw.data() + 2);
}
uint32_t TEXT2Inode::size32() const {
    return rawSize32(raw.data());
}
uint32_t TEXT2Inode::atime() const {
    return GetLE32(raw.data() + 8);
}
uint32_t TEXT2Inode::ctime() const {
    return GetLE32(raw.data() + 12);
}
uint32_t TEXT2Inode::mtime() const {
    return GetLE32(raw.data() + 16);
}
uint32_t TEXT2Inode::dtime() const {
    return GetLE32(raw.data() + 20);
}
uint16_t TEXT2Inode::gid() const {
    return GetLE16(raw.data() + 24);
}
uint16_t TEXT2Inode::linkCount() const {
    return GetLE16(raw.data() + 26);
}
uint32_t TEXT2Inode::flags() const {
    return GetLE32(raw.data() + 32);
}
uint32_t TEXT2Inode::blockMap(int i) const {
    return rawBlockMap(raw.data(), i);
}
uint32_t TEXT2Inode::fileACL() const {
    return GetLE32(raw.data() + 104);
}
uint64_t TEXT2Inode::size64() const {
    return (uint64_t{GetLE32(raw.data() + 108)} << 32) | size32();
}
uint64_t TEXT2Inode::contentSize() const {
    if (isSymlink()) {
        return linkTargetSize();
    }
    return (flags() & FlagHashedIndex) ? size32() : size64();
}

uint64_t TEXT2Inode::linkTargetSize() const {
    const uint64_t block = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const uint64_t size = size64();
    if (size <= block) {
        return size;
    }
    // A stray high word (the 64-bit size is a regular file's) leaves the
    // true size in the low word.
    return size32() <= block ? size32() : block;
}

uint64_t TEXT2Inode::addressableSize() const {
    const uint64_t blockSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const uint64_t p = blockSize / 4;
    return (DirectBlocks + p + p * p + p * p * p) * blockSize;
}

uint32_t TEXT2Inode::sectors() const {
    return GetLE32(raw.data() + 28);
}

bool TEXT2Inode::isFastSymlink() const {
    // The target text is kept in the 60 bytes of the block map when it fits.
    const uint64_t size = linkTargetSize();
    return isSymlink() && size > 0 && size < 60;
}

TEXT2Inode::TIndexRead TEXT2Inode::readIndex(uint32_t pointer, std::vector<uint32_t>& entries) {
    const int64_t blockSize = volume->getAllocBlockSize();
    entries.resize(perBlock);
    // A map's blocks lie among the file's data: a walk of the map (a listing
    // checks each file's) that read a cache line for each read the data.
    if (pointer >= volume->blockcount ||
        !volume->readAside(entries.data(), blockSize, int64_t{pointer} * blockSize)) {
        return TIndexRead::failed;
    }
    if (!volume->getDisk()->lastReadWasClean()) {
        const std::string doubt = LastReadDoubtWords(*volume->getDisk());
        if (doubt.empty()) {
            return TIndexRead::unclean;
        }
        notePlaceDoubt("its block map", doubt, pointer);
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& entry : entries) {
            entry = GetLE32(reinterpret_cast<const uint8_t*>(&entry));
        }
    }
    return TIndexRead::read;
}

TEXT2Inode::TLookup TEXT2Inode::lookupBlock(int64_t n, uint32_t& block) {
    block = 0;
    holeEnd_ = n + 1;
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
                holeEnd_ = idx + span;
                return TLookup::hole;
            }
            cachedFirst = 0;
            const TIndexRead read = readIndex(pointer, cache);
            if (read == TIndexRead::failed) {
                return TLookup::failed;
            }
            if (read == TIndexRead::unclean) {
                unreadMap_ = {pointer, idx, span};
                return TLookup::unreadable;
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

int64_t TEXT2Inode::nextMappedBlock(int64_t n, int64_t end) {
    n = std::max<int64_t>(n, 0);
    for (; n < end && n < DirectBlocks; ++n) {
        if (blockMap(static_cast<int>(n)) != 0) {
            return n;
        }
    }
    std::set<uint64_t> empty;
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && n < end; ++level) {
        const int64_t span = power(perBlock, level);
        if (n < first + span) {
            const int64_t found =
                firstMappedInTree(blockMap(DirectBlocks + level - 1), level, first, n, end, empty);
            if (found < end) {
                return found;
            }
            n = first + span;
        }
        first += span;
    }
    // Past the triple tree nothing is addressed: no hole either, the read fails there.
    return std::min(n, end);
}

int64_t TEXT2Inode::firstMappedInTree(uint32_t pointer, int level, int64_t first, int64_t n,
                                      int64_t end, std::set<uint64_t>& empty) {
    const int64_t from = std::max(first, n);
    if (pointer == 0) {
        return end;
    }
    if (level == 0) {
        return from;
    }
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (empty.count(key) != 0) {
        return end;
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return from;  // what the tree maps cannot be told: no known hole
    }
    const int64_t span = power(perBlock, level - 1);
    const int64_t start = (from - first) / span;
    for (int64_t k = start; k < perBlock && first + k * span < end; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        const int64_t found = firstMappedInTree(entry, level - 1, first + k * span, n, end, empty);
        if (found < end) {
            return found;
        }
    }
    if (start == 0 && first + perBlock * span <= end) {
        empty.insert(key);
    }
    return end;
}

int64_t TEXT2Inode::mappedEnd() {
    if (perBlock == 0) {
        return 0;
    }
    // From the triple tree down to the direct entries: the first block
    // found from the end is the last one.
    std::set<uint64_t> empty;
    const int64_t treeFirst[3] = {DirectBlocks, DirectBlocks + perBlock,
                                  DirectBlocks + perBlock + power(perBlock, 2)};
    for (int level = 3; level >= 1; --level) {
        const int64_t last = lastMappedInTree(blockMap(DirectBlocks + level - 1), level,
                                              treeFirst[level - 1], empty);
        if (last >= 0) {
            return last + 1;
        }
    }
    for (int n = DirectBlocks - 1; n >= 0; --n) {
        if (blockMap(n) != 0) {
            return n + 1;
        }
    }
    return 0;
}

int64_t TEXT2Inode::lastMappedInTree(uint32_t pointer, int level, int64_t first,
                                     std::set<uint64_t>& empty) {
    if (pointer == 0) {
        return -1;
    }
    if (level == 0) {
        return first;
    }
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (empty.count(key) != 0) {
        return -1;
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return first;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = perBlock - 1; k >= 0; --k) {
        const int64_t last =
            lastMappedInTree(entries[static_cast<size_t>(k)], level - 1, first + k * span, empty);
        if (last >= 0) {
            return last;
        }
    }
    empty.insert(key);
    return -1;
}

int64_t TEXT2Inode::countMappedBlocks(int64_t end) {
    int64_t count = 0;
    for (int64_t n = 0; n < end && n < DirectBlocks; ++n) {
        count += blockMap(static_cast<int>(n)) != 0 ? 1 : 0;
    }
    std::map<uint64_t, int64_t> counted;
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < end; ++level) {
        count += countInTree(blockMap(DirectBlocks + level - 1), level, first, end, counted);
        first += power(perBlock, level);
    }
    // Past the triple tree nothing is addressed, and nothing is a known hole.
    return count + std::max<int64_t>(end - first, 0);
}

int64_t TEXT2Inode::countInTree(uint32_t pointer, int level, int64_t first, int64_t end,
                                std::map<uint64_t, int64_t>& counted) {
    const int64_t span = power(perBlock, level);
    const int64_t reach = std::min(span, end - first);
    if (pointer == 0 || reach <= 0) {
        return 0;
    }
    if (level == 0) {
        return 1;
    }
    const bool whole = reach == span;
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (whole) {
        if (const auto it = counted.find(key); it != counted.end()) {
            return it->second;
        }
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return reach;  // what the tree maps cannot be told: no known hole
    }
    const int64_t below = span / perBlock;
    int64_t count = 0;
    for (int64_t k = 0; k < perBlock && first + k * below < end; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        count += countInTree(entry, level - 1, first + k * below, end, counted);
    }
    if (whole) {
        counted[key] = count;
    }
    return count;
}

int64_t TEXT2Inode::nextHoleBlock(int64_t n, int64_t end) {
    for (n = std::max<int64_t>(n, 0); n < end; ++n) {
        uint32_t block = 0;
        if (lookupBlock(n, block) == TLookup::hole) {
            return n;
        }
    }
    return end;
}

bool TEXT2Inode::getBlockByOfs(uint32_t& block, int64_t offset) {
    block = 0;
    const int64_t blockSize = volume->getAllocBlockSize();
    if (offset < 0 || blockSize <= 0) {
        return false;
    }
    return lookupBlock(offset / blockSize, block) == TLookup::found;
}

int64_t TEXT2Inode::readAt(void* buffer, int64_t count, int64_t offset, TExtentReadResult* account,
                           bool aside) {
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
    TExtentList runs(blockSize);
    TByteDoubts mapDoubts;
    addRuns(runs, offset / blockSize, (offset + count - 1) / blockSize, offset, offset + count,
            mapDoubts);
    // Block n lies at n x block size of the volume, and never before it.
    TExtentReader reader(volume->getDisk(), volume->getDiskOffset(), volume->getDiskOffset());
    if (aside) {
        reader.readAside();
    }
    TExtentReadResult result = reader.read(runs, out, count, offset);
    const int64_t leading = result.leading;
    if (!mapDoubts.empty()) {
        result.doubts.addAll(mapDoubts);
        result.clean = false;
    }
    lastReadClean_ = result.clean;
    if (account != nullptr) {
        *account = std::move(result);
    }
    return leading;
}

void TEXT2Inode::addRuns(TExtentList& runs, int64_t first, int64_t last, int64_t from, int64_t to,
                         TByteDoubts& doubts) {
    const int64_t blockSize = volume->getAllocBlockSize();
    for (int64_t n = first; n <= last; ++n) {
        uint32_t block = 0;
        const TLookup found = lookupBlock(n, block);
        if (found == TLookup::failed) {
            return;  // the read ends before this block
        }
        if (found == TLookup::unreadable) {
            // What the block maps is not known: zeros, and said so.
            const int64_t end = std::min(last + 1, unreadMap_.first + unreadMap_.count);
            if (!runs.addSparse(n, end - n)) {
                return;
            }
            TByteDoubt doubt;
            doubt.offset = std::max(n * blockSize, from);
            doubt.length = std::min(end * blockSize, to) - doubt.offset;
            doubt.reason = Format("its block map could not be read (block %d)", unreadMap_.block);
            doubt.bytes = TDisk::kZerosPhrase;
            doubts.add(doubt);
            n = end - 1;
            continue;
        }
        if (found == TLookup::hole) {
            // The whole range of a missing index block at once: a sparse
            // file of gigabytes would otherwise read the index blocks above
            // it again for each of its blocks.
            const int64_t end = std::min(last + 1, std::max(holeEnd_, n + 1));
            if (!runs.addSparse(n, end - n)) {
                return;
            }
            n = end - 1;
            continue;
        }
        if (!runs.add(n, block, 1)) {
            return;
        }
    }
}

int64_t TEXT2Inode::blocksOfSize() const {
    const auto blockSize = static_cast<uint64_t>(volume->getAllocBlockSize());
    if (blockSize == 0) {
        return 0;
    }
    const uint64_t size = contentSize();
    return static_cast<int64_t>(
        std::min<uint64_t>(size / blockSize + (size % blockSize != 0), uint64_t{1} << 62));
}

int64_t TEXT2Inode::ownedBlocks() {
    const uint16_t type = mode() & 0xF000;
    if ((type != 0x8000 && type != 0x4000 && type != 0xA000) || isFastSymlink()) {
        return 0;
    }
    // A folder is listed as far as its 32-bit size goes (the high word is
    // another field on folders).
    int64_t blocks =
        type == 0x4000 ? DivRoundUp(size32(), volume->getAllocBlockSize()) : blocksOfSize();
    if (type == 0x8000 && contentSize() > addressableSize()) {
        blocks = std::min(blocks, mappedEnd());
    }
    std::string why;
    return std::min(blocks, checkBlockMap(why));
}

void TEXT2Inode::forEachBlock(int64_t limit, const TBlockVisitor& visit) {
    if (perBlock == 0) {
        return;
    }
    for (int n = 0; n < DirectBlocks && n < limit; ++n) {
        if (blockMap(n) != 0) {
            visit(n, blockMap(n));
        }
    }
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < limit; ++level) {
        forEachBlockInTree(blockMap(DirectBlocks + level - 1), level, first, limit, visit);
        first += power(perBlock, level);
    }
}

void TEXT2Inode::forEachBlockInTree(uint32_t pointer, int level, int64_t first, int64_t limit,
                                    const TBlockVisitor& visit) {
    if (pointer == 0 || first >= limit) {
        return;
    }
    visit(first, pointer);
    std::vector<uint32_t> entries;
    if (level == 0 || readIndex(pointer, entries) != TIndexRead::read) {
        return;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = 0; k < perBlock && first + k * span < limit; ++k) {
        forEachBlockInTree(entries[static_cast<size_t>(k)], level - 1, first + k * span, limit,
                           visit);
    }
}

int64_t TEXT2Inode::checkBlockMap(std::string& why) {
    why.clear();
    const int64_t needed = blocksOfSize();
    if (isFastSymlink()) {
        return needed;
    }
    if (perBlock == 0) {
        why = "the volume has no block size";
        return 0;
    }
    TMapCheck check;
    check.needed = needed;
    // The sectors the inode holds, as blocks of the volume; its extended
    // attribute block is among them, so the budget errs on the side of the file.
    check.budget = int64_t{sectors()} * 512 / volume->getAllocBlockSize();
    if (needed <= DirectBlocks) {
        return checkDirectBlocks(check, why);
    }
    for (int i = 0; i < DirectBlocks && i < needed; ++i) {
        if (!checkDataBlock(blockMap(i), check, why)) {
            return i;
        }
    }
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < needed; ++level) {
        const uint32_t head = blockMap(DirectBlocks + level - 1);
        if (head != 0) {
            const int64_t end = checkIndexTree(head, level, first, check, why);
            if (end >= 0) {
                return end;
            }
        }
        first += power(perBlock, level);
    }
    // Past the triple tree nothing is addressed: the size was cut to it.
    return std::min(needed, first);
}

int64_t TEXT2Inode::checkDirectBlocks(TMapCheck& check, std::string& why) {
    // Most files need no more than the direct entries: blocks met are kept
    // in place rather than as runs, the same checks in the same order.
    std::array<uint32_t, DirectBlocks> met{};
    size_t metCount = 0;
    for (int i = 0; i < check.needed; ++i) {
        const uint32_t block = blockMap(i);
        if (block == 0) {
            continue;  // a hole holds no block
        }
        if (block >= volume->blockcount) {
            why = Format("block %d lies beyond the volume (%d blocks)", block, volume->blockcount);
            return i;
        }
        if (std::find(met.begin(), met.begin() + static_cast<ptrdiff_t>(metCount), block) !=
            met.begin() + static_cast<ptrdiff_t>(metCount)) {
            why = Format("block %d is mapped twice", block);
            return i;
        }
        met[metCount++] = block;
        if (!countBlock(check, why)) {
            return i;
        }
    }
    return check.needed;
}

bool TEXT2Inode::checkDataBlock(uint32_t block, TMapCheck& check, std::string& why) {
    if (block == 0) {
        return true;  // a hole holds no block
    }
    if (block >= volume->blockcount) {
        why = Format("block %d lies beyond the volume (%d blocks)", block, volume->blockcount);
        return false;
    }
    // Distinct blocks inside the volume also keep the map within its size.
    if (!claim(block, check)) {
        why = Format("block %d is mapped twice", block);
        return false;
    }
    return countBlock(check, why);
}

bool TEXT2Inode::claim(uint32_t block, TMapCheck& check) {
    auto& runs = check.claimed;
    auto next = runs.upper_bound(block);
    if (next != runs.begin()) {
        const auto previous = std::prev(next);
        if (block < previous->second) {
            return false;
        }
        if (previous->second == block) {
            previous->second = uint64_t{block} + 1;
            if (next != runs.end() && next->first == previous->second) {
                previous->second = next->second;
                runs.erase(next);
            }
            return true;
        }
    }
    uint64_t end = uint64_t{block} + 1;
    if (next != runs.end() && next->first == end) {
        end = next->second;
        runs.erase(next);
    }
    runs.emplace(block, end);
    return true;
}

bool TEXT2Inode::countBlock(TMapCheck& check, std::string& why) const {
    if (++check.counted <= check.budget) {
        return true;
    }
    why = Format("its block map names more blocks than its inode holds (%d sectors)", sectors());
    return false;
}

int64_t TEXT2Inode::checkIndexTree(uint32_t pointer, int level, int64_t first, TMapCheck& check,
                                   std::string& why) {
    if (pointer >= volume->blockcount) {
        why = Format("index block %d lies beyond the volume (%d blocks)", pointer,
                     volume->blockcount);
        return first;
    }
    if (!check.seen.insert(pointer).second) {
        why = Format("index block %d is reached twice (a loop in the block map)", pointer);
        return first;
    }
    if (!claim(pointer, check)) {
        why = Format("index block %d is also mapped as data", pointer);
        return first;
    }
    if (!countBlock(check, why)) {
        return first;
    }
    std::vector<uint32_t> entries;
    const TIndexRead read = readIndex(pointer, entries);
    if (read == TIndexRead::failed) {
        why = Format("index block %d cannot be read", pointer);
        return first;
    }
    // What an index block with unreadable sectors maps cannot be told: its
    // range reads as zeros and is named at the read; the rest of the map
    // is still worth checking.
    if (read == TIndexRead::unclean) {
        return -1;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = 0; k < perBlock && first + k * span < check.needed; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        const int64_t logical = first + k * span;
        if (level == 1) {
            if (!checkDataBlock(entry, check, why)) {
                return logical;
            }
        } else if (entry != 0) {
            const int64_t end = checkIndexTree(entry, level - 1, logical, check, why);
            if (end >= 0) {
                return end;
            }
        }
    }
    return -1;
}

void TEXT2Inode::readDirectory(std::vector<std::unique_ptr<TEXT2VolumeItem>>& list,
                               std::string* unread, std::string* doubted, uint32_t parentInode) {
    const int64_t blockSize = volume->getAllocBlockSize();
    const int64_t dirSize = size32();
    if (blockSize <= 0) {
        return;
    }
    // A block read short ends the listing; one the disk handed back with
    // sectors it could not read is named too (its zeros end the listing
    // where they begin, without a word otherwise).
    const auto readBlock = [&](int64_t logical, uint8_t* target) {
        lastReadClean_ = true;
        const int64_t wanted = std::min(blockSize, dirSize - logical * blockSize);
        TExtentReadResult account;
        // A folder's blocks lie among its files' data, which a save reads
        // later: a whole cache line read for each would read the volume's
        // data once more for the listing alone.
        const int64_t got = readAt(target, blockSize, logical * blockSize, &account, true);
        uint32_t physical = 0;
        if (const std::string words = DoubtedPlaceWords(account.doubts);
            lastReadClean_ && !words.empty() && doubted != nullptr && doubted->empty() &&
            getBlockByOfs(physical, logical * blockSize)) {
            *doubted = words + " (block " + std::to_string(physical) + ")";
        }
        if (got >= wanted && lastReadClean_) {
            return got;
        }
        if (unread != nullptr && unread->empty()) {
            *unread = getBlockByOfs(physical, logical * blockSize)
                          ? "block " + std::to_string(physical)
                          : "its block map";
        }
        return got >= wanted ? got : int64_t{-1};
    };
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
                bufferedBytes = readBlock(logical, blockBuffer.data());
                bufferedBlock = logical;
            }
            if (bufferedBytes < 0) {
                return false;
            }
            if (inBlock + n <= bufferedBytes) {
                std::memcpy(target, blockBuffer.data() + inBlock, static_cast<size_t>(n));
                return true;
            }
        }
        return readAt(target, n, pos) == n;
    };

    // A folder's first block opens with "." and ".."; one that does not
    // holds no folder (a wrong layout, overwritten blocks), which is named
    // rather than listed as an empty folder.
    const auto noFolder = [&]() {
        uint32_t physical = 0;
        if (unread != nullptr && unread->empty() && getBlockByOfs(physical, 0)) {
            *unread = "block " + std::to_string(physical) + " holds no folder";
        }
    };
    const bool typedEntries = (volume->featureIncompat & TEXT2Volume::IncompatFiletype) != 0;
    // One name buffer for the whole listing; each item copies its own.
    std::string name;
    int64_t pos = 0;
    for (int64_t k = 0; pos < dirSize; ++k) {
        uint8_t header[9];
        if (!readBytes(pos, header, sizeof header)) {
            break;
        }
        const uint32_t inodeNo = GetLE32(header);
        const uint16_t recordLength = GetLE16(header + 4);
        const uint8_t nameLength = header[6];
        const uint8_t fileType = header[7];
        // A record shorter than its own header cannot be stepped over.
        if (recordLength < 8 || (k == 0 && nameLength != 1) || (k == 1 && nameLength != 2)) {
            if (k < 2) {
                noFolder();
            }
            break;
        }
        // An entry with inode 0 names no file: a deleted entry that was the
        // first of its block keeps its name, and only its inode is cleared.
        if (nameLength != 0 && inodeNo != 0) {
            name.resize(nameLength);
            if (!readBytes(pos + 8, name.data(), nameLength)) {
                break;
            }
            if (k < 2 && name != std::string_view("..").substr(0, static_cast<size_t>(k) + 1)) {
                noFolder();
                break;
            }
            bool folder = fileType == 2;
            const bool dotName = name == "." || name == "..";
            // Without the file-type feature the byte belongs to the name
            // length; only the inode tells a folder. A dot name is a link
            // only to a folder: its inode says what it is, unless it is one
            // of the first two entries and typed as a folder (every folder
            // listed has them).
            if (!typedEntries || (dotName && (k >= 2 || !folder))) {
                const std::unique_ptr<TEXT2Inode> target = volume->getInode(inodeNo);
                folder = target && target->isDirectory();
            }
            if (k == 1 && folder && parentInode == 0) {
                parentInode = inodeNo;
            }
            // "." and ".." are the folder's links to itself and its parent;
            // an entry of such a name that leads elsewhere, or to no folder,
            // is a file of its own, listed (the save gives it a name the
            // destination can hold).
            const bool link =
                dotName && folder && (k < 2 || inodeNo == number || inodeNo == parentInode);
            if (!link) {
                if (dotName) {
                    Log(TLogLevel::WARNING,
                        "folder inode %d: entry \"%s\" leads to inode %d, not to a folder's "
                        "link: listed",
                        number, name, inodeNo);
                }
                list.push_back(std::make_unique<TEXT2VolumeItem>(name, inodeNo, folder, volume));
            }
        }
        pos += recordLength;
    }
}

}  // namespace kv
