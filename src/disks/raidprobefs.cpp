// The file-system checks of the RAID probe (see raidprobeassembly.h): what
// a correct assembly shows of an ext2, FAT, exFAT or NTFS volume at its start.
#include <algorithm>
#include <cstring>
#include <deque>
#include <span>

#include "disks/raidprobeassembly.h"
#include "foundation/generalutils.h"

namespace kv::probe {

// Looks at the slack behind a file's end in its last unit. With size 10000 and units of 4096, used
// is 1808, so the 2288 bytes from unitOffset + 1808 are read. A zero tail is recorded as a pass; a
// tail with other bytes, or one that can't be read, records nothing and is not held against the
// assembly. unitBytes must not be 0, as it divides size.
void checkFileTail(const TAssembly& a, TStructure& s, uint64_t unitOffset, uint64_t unitBytes,
                   uint64_t size) {
    const uint64_t used = size % unitBytes;
    // A file that fills its last unit exactly leaves no slack to look at, and units above 64 KiB
    // are passed over.
    if (used == 0 || unitBytes > 65536) {
        return;
    }
    std::vector<uint8_t> tail(static_cast<size_t>(unitBytes - used));
    if (a.read(unitOffset + used, tail.size(), tail.data()) &&
        IsFilledWith(tail.data(), tail.size(), 0)) {
        s.check(true, unitOffset);
    }
}

namespace {

// The units of an allocation bitmap (bit i for the unit at firstOffset + i x
// unitBytes), count of them, each checked against the data it holds, until
// one lies past the assembled range (past).
KV_UNCOUNTED void checkBitmapUnits(const TAssembly& a, TStructure& s, const uint8_t* bits,
                                   uint64_t count, uint64_t firstOffset, uint64_t unitBytes,
                                   bool& past) {
    // The caller's past flag goes on to checkUnit and ends the loop once set, so the caller can
    // stop its own walk too. Unit 10, for example, is bit 2 of bits[1]. The caller must supply at
    // least count bits.
    for (uint64_t i = 0; i < count && !past; ++i) {
        checkUnit(a, s, (bits[i / 8] >> (i % 8) & 1) != 0, firstOffset + i * unitBytes, unitBytes,
                  past);
    }
}

// ---- ext2/ext3/ext4 ---------------------------------------------------------------

constexpr uint32_t kMaxGroups = 1024;
// Bounds the inodes read per group, so a group with thousands of them costs at most 256 reads of
// its inode table.
constexpr uint32_t kMaxInodesPerGroup = 256;

// Tells whether a group carries a superblock copy under the sparse layout: groups 0 and 1 and the
// powers of 3, 5 and 7. Group 49 fails for 3 (27, then 81) and for 5 (25, then 125), and matches 7
// x 7.
bool sparseGroup(uint32_t g) {
    if (g <= 1) {
        return true;
    }
    for (uint32_t base : {3U, 5U, 7U}) {
        // Held in 64 bits so that multiplying past a large 32-bit g cannot wrap around and land on
        // it by chance.
        uint64_t p = base;
        while (p < g) {
            p *= base;
        }
        if (p == g) {
            return true;
        }
    }
    return false;
}

// The first data block of a directory inode; 0 when it names none.
uint64_t firstDirBlock(const uint8_t* inode) {
    const uint32_t flags = le32(inode + 32);
    const uint8_t* iblock = inode + 40;
    if ((flags & 0x80000) != 0) {  // extents
        // The root of the extent tree must carry its magic number, hold at least one extent and
        // have depth 0. In a deeper tree the entries point to further tree blocks, not to data.
        if (le16(iblock) != 0xF30A || le16(iblock + 2) == 0 || le16(iblock + 6) != 0) {
            return 0;
        }
        const uint8_t* extent = iblock + 12;
        // The block number is split, the upper 16 bits lying ahead of the lower 32.
        return (static_cast<uint64_t>(le16(extent + 6)) << 32) | le32(extent + 8);
    }
    // Without extents the same area begins with the direct block pointers, so the first word is
    // the answer.
    return le32(iblock);
}

// A group descriptor whose bitmaps and inode table lie inside the file
// system (inside its own group unless groups are packed together) and whose
// free counts fit the group.
bool groupDescriptorFits(const uint8_t* desc, uint32_t g, uint32_t bpg, uint32_t ipg,
                         uint32_t firstData, uint64_t blocksCount, bool flexGroups) {
    // Blocks are numbered from firstData. With 8192 blocks per group and firstData 1, group 2 runs
    // from 16385 up to, but not including, 24577; the last group is cut short at blocksCount.
    const uint64_t first = static_cast<uint64_t>(g) * bpg + firstData;
    const uint64_t end = std::min<uint64_t>(first + bpg, blocksCount);
    for (const uint64_t block :
         {static_cast<uint64_t>(le32(desc)), static_cast<uint64_t>(le32(desc + 4)),
          static_cast<uint64_t>(le32(desc + 8))}) {
        // Block 0 cannot hold a bitmap or an inode table. With flexible groups these may sit in
        // another group, so then just the bounds of the file system apply.
        if (block == 0 || block >= blocksCount ||
            (!flexGroups && (block < first || block >= end))) {
            return false;
        }
    }
    return le16(desc + 12) <= bpg && le16(desc + 14) <= ipg;
}

// The block that holds block index of a file: from the direct blocks, or
// from an extent tree of depth 0; 0 when neither tells.
uint64_t fileBlock(const uint8_t* inode, uint64_t index) {
    const uint8_t* iblock = inode + 40;
    if ((le32(inode + 32) & 0x80000) == 0) {
        // The first 12 pointers are direct. Later indices would need indirect blocks, which are
        // not followed, so they give 0 as well.
        return index < 12 ? le32(iblock + 4 * index) : 0;
    }
    if (le16(iblock) != 0xF30A || le16(iblock + 6) != 0) {
        return 0;
    }
    // The inode has room for four extents behind the 12-byte header, so the stored count is capped
    // at 4 to keep the reads within that area.
    for (uint16_t e = 0; e < std::min<uint16_t>(le16(iblock + 2), 4); ++e) {
        const uint8_t* extent = iblock + 12 + 12 * e;
        const uint64_t first = le32(extent);
        const uint64_t length = le16(extent) > 32768 ? 0 : le16(extent + 4);
        if (index >= first && index < first + length) {
            const uint64_t start =
                (static_cast<uint64_t>(le16(extent + 6)) << 32) | le32(extent + 8);
            // An extent maps a run of file blocks to a run of disk blocks: if it starts at file
            // block 10 and disk block 5000, index 12 gives 5002.
            return start + (index - first);
        }
    }
    return 0;
}

// Checks an ext2, ext3 or ext4 volume at base. False means that the superblock is absent or
// implausible, and s is then untouched; true means the format was recognised, however the single
// checks turned out.
bool checkExt2(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t sb[1024];
    // The superblock lies 1024 bytes into the volume whatever the block size is, with its magic
    // number at byte 56.
    if (!a.read(base + 1024, sizeof sb, sb) || le16(sb + 56) != 0xEF53) {
        return false;
    }
    const uint32_t logBlock = le32(sb + 24);
    const uint64_t blocksCount = le32(sb + 4);
    const uint32_t firstData = le32(sb + 20);
    const uint32_t bpg = le32(sb + 32);
    const uint32_t ipg = le32(sb + 40);
    // Keeps the arithmetic below sound: bpg divides, logBlock is a shift count (6 gives 64 KiB
    // blocks), and blocksCount - firstData cannot wrap, since blocksCount is at least 1 and
    // firstData at most 1.
    if (logBlock > 6 || bpg == 0 || ipg == 0 || blocksCount == 0 || firstData > 1) {
        return false;
    }
    const uint64_t bs = 1024ULL << logBlock;
    // Revision 0 has no inode size field; its inodes are 128 bytes.
    const uint32_t inodeSize = le32(sb + 76) >= 1 ? le16(sb + 88) : 128;
    // A group's block bitmap is a single block, so a group has at most bs * 8 blocks. This also
    // keeps checkBitmapUnits inside the bitmap buffer, and the 128-byte minimum keeps the inode
    // field reads in bounds.
    if (inodeSize < 128 || inodeSize > bs || !isPowerOfTwo(inodeSize) || bpg > bs * 8) {
        return false;
    }
    s.recognised = true;
    const bool sparse = (le32(sb + 100) & 1) != 0;
    const bool flexGroups = (le32(sb + 96) & 0x200) != 0;
    // Descriptors are 32 bytes unless the 64-bit feature is set, when the superblock gives their
    // size. The step between descriptors must be right, or every group after the first is read
    // from the wrong place.
    const uint32_t descSize =
        (le32(sb + 96) & 0x80) != 0 ? std::max<uint32_t>(le16(sb + 254), 32) : 32;
    // Rounded up to count a short last group: 20000 blocks with firstData 1 and 8192 per group
    // give 28190 / 8192 = 3 groups. The cap bounds the work on large volumes.
    const uint64_t groups =
        std::min<uint64_t>((blocksCount - firstData + bpg - 1) / bpg, kMaxGroups);
    // The descriptor table starts in the block after the superblock's: block 2 (byte 2048) with 1
    // KiB blocks and firstData 1, block 1 (byte 4096) with 4 KiB blocks and firstData 0.
    const uint64_t gdt = base + (firstData + 1) * bs;
    std::vector<uint8_t> bitmap(bs);
    std::vector<uint8_t> inode(inodeSize);
    uint8_t entry[12];
    bool past = false;
    for (uint32_t g = 0; g < groups && !past; ++g) {
        uint8_t desc[64] = {};
        const uint64_t descAt = gdt + static_cast<uint64_t>(g) * descSize;
        // At most 64 bytes are taken to fit desc, while descSize still sets the stride. A
        // descriptor that can't be read ends the group walk.
        if (!a.read(descAt, std::min<uint32_t>(descSize, 64), desc)) {
            break;
        }
        const uint64_t groupStart = base + (static_cast<uint64_t>(g) * bpg + firstData) * bs;
        s.check(groupDescriptorFits(desc, g, bpg, ipg, firstData, blocksCount, flexGroups), descAt);
        // Group 0 holds the primary superblock, already read. A copy also stores its own group
        // number at byte 90, so a copy from another group put here by a wrong layout fails
        // although its magic number is right.
        if (g > 0 && (!sparse || sparseGroup(g))) {
            uint8_t backup[92];
            if (a.read(groupStart, sizeof backup, backup)) {
                s.check(le16(backup + 56) == 0xEF53 && le16(backup + 90) == g, groupStart);
            }
        }
        // Blocks in use against blocks that hold data.
        const uint64_t blockBitmap = le32(desc);
        // A bitmap block that is out of range or unreadable is skipped here; an out-of-range
        // number has already failed groupDescriptorFits above.
        if (blockBitmap > 0 && blockBitmap < blocksCount &&
            a.read(base + blockBitmap * bs, bs, bitmap.data())) {
            const uint64_t first = static_cast<uint64_t>(g) * bpg + firstData;
            // The last group may have fewer blocks than bpg, and the bits past the volume's end
            // describe no block, so they are left out.
            const uint64_t count =
                first < blocksCount ? std::min<uint64_t>(bpg, blocksCount - first) : 0;
            checkBitmapUnits(a, s, bitmap.data(), count, base + first * bs, bs, past);
        }
        // Directories begin with "." naming themselves and "..".
        const uint64_t inodeTable = le32(desc + 8);
        if (inodeTable == 0 || inodeTable >= blocksCount) {
            continue;
        }
        for (uint32_t i = 0; i < std::min(ipg, kMaxInodesPerGroup); ++i) {
            if (!a.read(base + inodeTable * bs + static_cast<uint64_t>(i) * inodeSize, inodeSize,
                        inode.data())) {
                break;
            }
            const uint16_t mode = le16(inode.data());
            // An inode with mode 0 or no links is not in use, so its other fields prove nothing.
            if (mode == 0 || le16(inode.data() + 26) == 0) {
                continue;
            }
            if ((mode & 0xF000) == 0x8000) {
                const uint64_t size = le32(inode.data() + 4);
                // The last byte's index picks the block: 5000 bytes in 4096-byte blocks end in
                // file block 1. A 0 from fileBlock, for a hole or a mapping it does not follow,
                // drops the file.
                const uint64_t last = size == 0 ? 0 : fileBlock(inode.data(), (size - 1) / bs);
                if (last > 0 && last < blocksCount) {
                    checkFileTail(a, s, base + last * bs, bs, size);
                }
                continue;
            }
            if ((mode & 0xF000) != 0x4000) {
                continue;
            }
            // Inode numbers start at 1 and run on across groups: with 2048 per group, the first
            // inode of group 1 is 2049. The "." entry must hold this very number, which ties the
            // directory block to its place in the inode table.
            const uint64_t number = static_cast<uint64_t>(g) * ipg + i + 1;
            const uint64_t dirBlock = firstDirBlock(inode.data());
            bool ok = dirBlock > 0 && dirBlock < blocksCount &&
                      a.read(base + dirBlock * bs, sizeof entry, entry) && le32(entry) == number &&
                      entry[6] == 1 && entry[8] == '.';
            const uint16_t recLen = ok ? le16(entry + 4) : 0;
            // The length of the "." record leads to "..". It must cover at least the 12 bytes of
            // "." itself and stay inside the block. The same entry buffer is reused, so recLen had
            // to be taken from it first.
            ok = ok && recLen >= 12 && recLen < bs &&
                 a.read(base + dirBlock * bs + recLen, sizeof entry, entry) && entry[6] == 2 &&
                 entry[8] == '.' && entry[9] == '.';
            // The result rests on both the inode and the directory block, so it is filed under the
            // later of the two offsets.
            s.check(ok, std::max(base + inodeTable * bs + static_cast<uint64_t>(i) * inodeSize,
                                 base + dirBlock * bs));
        }
    }
    return true;
}

// ---- FAT ----------------------------------------------------------------------------

constexpr size_t kMaxFatBytes = 8u << 20;
// Bounds the directories read by the FAT and exFAT walks alike. It also ends a walk whose
// directories lead back to one another.
constexpr int kMaxDirectories = 128;
// Bounds the clusters read of one directory, on FAT and on exFAT; entries beyond them are not
// looked at.
constexpr int kMaxDirClusters = 64;

// The geometry of one FAT volume and a view of its first table. The methods rely on bits, clusters
// and dataStart being set, which checkFat does before it passes the object on.
struct TFat {
    uint64_t base = 0;
    uint32_t bps = 0;
    uint32_t clusterBytes = 0;
    uint64_t dataStart = 0;  // bytes from base
    uint64_t clusters = 0;   // count (numbered from 2)
    int bits = 0;
    uint64_t tableStart = 0;         // logical byte offset of the first table
    std::span<const uint8_t> table;  // in the thread's buffer (see TAssembly::into)

    // Where the table entry of cluster c lies.
    uint64_t tableOffset(uint64_t c) const {
        // For 12-bit entries this rounds down to the byte where the entry starts: cluster 5 gives
        // 60 / 8 = 7, the same place entry() reads.
        return tableStart + c * static_cast<uint64_t>(bits) / 8;
    }

    // A cluster outside the loaded table reads as 0, the mark of a free cluster, so a chain that
    // runs out of the table ends there. Two 12-bit entries share three bytes: cluster 4 is the low
    // 12 bits at byte 6, cluster 5 the high 12 bits at byte 7. FAT32 entries use 28 bits, so the
    // top four are masked off.
    [[gnu::always_inline]] uint32_t entry(uint64_t c) const {
        if (bits == 12) {
            const size_t at = static_cast<size_t>(c + c / 2);
            if (at + 1 >= table.size()) {
                return 0;
            }
            const uint32_t v = le16(&table[at]);
            return (c & 1) != 0 ? v >> 4 : v & 0xFFF;
        }
        const size_t at = static_cast<size_t>(c * (bits / 8));
        if (at + bits / 8 > table.size()) {
            return 0;
        }
        return bits == 16 ? le16(&table[at]) : le32(&table[at]) & 0x0FFFFFFF;
    }
    // A range of values at the top marks the end of a chain, not one value, and its start depends
    // on the entry width.
    bool endOfChain(uint32_t v) const {
        return v >= (bits == 12 ? 0xFF8U : bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
    }
    // Cluster numbers start at 2, so a volume of 100 clusters has 2 to 101. Test a number here
    // before clusterOffset, where a smaller one would wrap below zero.
    bool valid(uint64_t c) const { return c >= 2 && c < clusters + 2; }
    [[gnu::always_inline]] uint64_t clusterOffset(uint64_t c) const {
        return base + dataStart + (c - 2) * clusterBytes;
    }
};

// The clusters of a chain, at most limit of them.
std::vector<uint64_t> fatChain(const TFat& fat, uint64_t first, size_t limit) {
    std::vector<uint64_t> chain;
    uint64_t c = first;
    // A free, bad or out-of-range link ends the list just as an end mark does, so callers that
    // care must look at the last entry themselves. The limit also stops a chain that loops.
    while (fat.valid(c) && chain.size() < limit) {
        chain.push_back(c);
        const uint32_t next = fat.entry(c);
        if (fat.endOfChain(next)) {
            break;
        }
        c = next;
    }
    return chain;
}

bool fatDotEntries(const TAssembly& a, const TFat& fat, uint64_t cluster) {
    uint8_t e[64];
    if (!a.read(fat.clusterOffset(cluster), sizeof e, e)) {
        return false;
    }
    // The upper half of the cluster number is used on FAT32 alone. The "." entry must name the
    // cluster it was read from, so a block that belongs elsewhere is turned down even when it is a
    // proper directory start.
    const uint64_t self =
        (fat.bits == 32 ? static_cast<uint64_t>(le16(e + 20)) << 16 : 0) | le16(e + 26);
    return std::memcmp(e, ".          ", 11) == 0 && (e[11] & 0x10) != 0 && self == cluster &&
           std::memcmp(e + 32, "..         ", 11) == 0;
}

// A directory's bytes and the logical offset of each of its clusters.
struct TFatDir {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> at;
    uint64_t pieceBytes = 0;

    // Turns a position in the joined bytes into a logical offset: with pieces of 4096 bytes,
    // position 5000 is at[1] + 904. This needs every piece before the position to be exactly
    // pieceBytes long, and at to be in the order of bytes.
    uint64_t offsetOf(size_t entry) const {
        const size_t piece = pieceBytes == 0 ? 0 : static_cast<size_t>(entry / pieceBytes);
        return piece < at.size() ? at[piece] + entry % pieceBytes : 0;
    }
};

TFatDir fatDirectory(const TAssembly& a, const TFat& fat, uint64_t first) {
    TFatDir dir;
    dir.pieceBytes = fat.clusterBytes;
    for (uint64_t c : fatChain(fat, first, kMaxDirClusters)) {
        const std::vector<uint8_t> bytes = a.bytes(fat.clusterOffset(c), fat.clusterBytes);
        dir.bytes.insert(dir.bytes.end(), bytes.begin(), bytes.end());
        dir.at.push_back(fat.clusterOffset(c));
    }
    return dir;
}

// Walks the tree breadth first from root, testing directory starts and file chains. A directory
// joins the queue after its dot entries have proved it, so one bad cluster number does not fill
// the walk with noise.
void walkFatDirectories(const TAssembly& a, const TFat& fat, TFatDir root, TStructure& s) {
    std::deque<TFatDir> pending;
    pending.push_back(std::move(root));
    int walked = 0;
    while (!pending.empty() && walked++ < kMaxDirectories) {
        const TFatDir dir = std::move(pending.front());
        pending.pop_front();
        for (size_t at = 0; at + 32 <= dir.bytes.size(); at += 32) {
            const uint8_t* e = &dir.bytes[at];
            // A first byte of 0 ends the directory; nothing after it is in use.
            if (e[0] == 0) {
                break;
            }
            const uint8_t attr = e[11];
            // Passes over deleted entries, the dot entries (which would lead back to this
            // directory or its parent), long-name pieces and the volume label. None of these has a
            // chain to test.
            if (e[0] == 0xE5 || e[0] == '.' || (attr & 0x0F) == 0x0F || (attr & 0x08) != 0) {
                continue;
            }
            const uint64_t entryAt = dir.offsetOf(at);
            const uint64_t cluster =
                (fat.bits == 32 ? static_cast<uint64_t>(le16(e + 20)) << 16 : 0) | le16(e + 26);
            if ((attr & 0x10) != 0) {
                const bool ok = fat.valid(cluster) && fatDotEntries(a, fat, cluster);
                // On failure the cluster number may be out of range, so clusterOffset is not
                // worked out and the entry's own offset stands.
                s.check(ok, std::max(entryAt, ok ? fat.clusterOffset(cluster) : 0));
                if (ok) {
                    pending.push_back(fatDirectory(a, fat, cluster));
                }
                continue;
            }
            const uint32_t size = le32(e + 28);
            // An empty file owns no cluster and so has no chain.
            if (size == 0) {
                continue;
            }
            // A file's chain in the table is as long as its size asks. The
            // count is taken in 64 bits: sizes near 4 GiB would wrap to none.
            const uint64_t want =
                (static_cast<uint64_t>(size) + fat.clusterBytes - 1) / fat.clusterBytes;
            // One cluster more than wanted is allowed, so that an overlong chain shows: 10000
            // bytes in 4096-byte clusters want 3, and a chain of 5 comes back as 4, which does not
            // match.
            const std::vector<uint64_t> chain =
                fatChain(fat, cluster, static_cast<size_t>(want) + 1);
            // The right length is not enough, since fatChain also stops at a broken link; the last
            // entry must be a real end mark. The empty test comes first because back() needs an
            // element.
            const bool ok =
                !chain.empty() && chain.size() == want && fat.endOfChain(fat.entry(chain.back()));
            // The chain's highest cluster has the farthest table entry, and the result depends on
            // the table being right up to there.
            const uint64_t far =
                chain.empty() ? 0 : fat.tableOffset(*std::max_element(chain.begin(), chain.end()));
            s.check(ok, std::max(entryAt, far));
            if (ok) {
                checkFileTail(a, s, fat.clusterOffset(chain.back()), fat.clusterBytes, size);
            }
        }
    }
}

// Each cluster's table entry (in use or free) against the data it holds.
KV_UNCOUNTED void checkFatClusters(const TAssembly& a, const TFat& fat, TStructure& s) {
    bool past = false;
    // Runs over the data clusters in order and stops once checkUnit reports the end of the
    // assembled range.
    for (uint64_t c = 2; c < fat.clusters + 2 && !past; ++c) {
        checkUnit(a, s, fat.entry(c) != 0, fat.clusterOffset(c), fat.clusterBytes, past);
    }
}

// Checks a FAT volume at base: boot sector, table copies, clusters against their entries, then the
// directory tree. As the boot sector test looks for no file-system name, it depends on checkVolume
// trying NTFS and exFAT first.
bool checkFat(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t boot[512];
    if (!a.read(base, sizeof boot, boot) || boot[510] != 0x55 || boot[511] != 0xAA ||
        (boot[0] != 0xEB && boot[0] != 0xE9)) {
        return false;
    }
    TFat fat;
    fat.base = base;
    fat.bps = le16(boot + 11);
    const uint32_t spc = boot[13];
    const uint32_t reserved = le16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = le16(boot + 17);
    // A 16-bit field of 0 means that the 32-bit field further on holds the value; the same goes
    // for the table size below.
    const uint64_t totalSectors = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    const uint64_t fatSectors = le16(boot + 22) != 0 ? le16(boot + 22) : le32(boot + 36);
    if (fat.bps < 512 || fat.bps > 4096 || !isPowerOfTwo(fat.bps) || !isPowerOfTwo(spc) ||
        reserved == 0 || fats == 0 || fats > 2 || fatSectors == 0 || totalSectors == 0) {
        return false;
    }
    fat.clusterBytes = spc * fat.bps;
    // The fixed root directory in whole sectors: 512 entries of 32 bytes take 32 sectors of 512.
    // FAT32 has 0 entries here, and so no such area.
    const uint64_t rootSectors = (rootEntries * 32ULL + fat.bps - 1) / fat.bps;
    const uint64_t dataSector = reserved + fats * fatSectors + rootSectors;
    // Also keeps the subtraction for fat.clusters from wrapping.
    if (dataSector >= totalSectors) {
        return false;
    }
    fat.dataStart = dataSector * fat.bps;
    fat.clusters = (totalSectors - dataSector) / spc;
    // The number of clusters alone decides the entry width; 4084 clusters still mean 12 bits, 4085
    // mean 16.
    fat.bits = fat.clusters < 4085 ? 12 : fat.clusters < 65525 ? 16 : 32;
    s.recognised = true;

    // At most 8 MiB of the table is loaded, which is 2097152 entries of FAT32. Clusters past that
    // read as free through entry().
    const uint64_t fatBytes = std::min<uint64_t>(fatSectors * fat.bps, kMaxFatBytes);
    const uint64_t fatStart = base + static_cast<uint64_t>(reserved) * fat.bps;
    fat.tableStart = fatStart;
    // A table that ends past the assembled range reads as zeros: it is left
    // empty (every entry 0 all the same), not megabytes of zeros made for
    // each layout scored.
    if (a.covers(fatStart, fatBytes)) {
        // Kept per thread so that its memory serves again for the next layout. fat.table points
        // into it, so the span must not outlive the next fill of this buffer.
        thread_local std::vector<uint8_t> buffer;
        fat.table = a.into(buffer, fatStart, static_cast<size_t>(fatBytes));
    }
    // The copies of the table agree sector by sector.
    if (fats == 2) {
        std::vector<uint8_t> copy(fat.bps);
        // Steps through the loaded part of the first table, so nothing is compared when the table
        // was left empty. The second copy starts fatSectors after the first.
        for (uint64_t at = 0; at < fat.table.size(); at += fat.bps) {
            if (!a.read(fatStart + fatSectors * fat.bps + at, fat.bps, copy.data())) {
                break;
            }
            const uint8_t* first = &fat.table[static_cast<size_t>(at)];
            // Two zero sectors agree under almost any layout, so they are not counted as a match.
            if (IsFilledWith(first, fat.bps, 0) && IsFilledWith(copy.data(), fat.bps, 0)) {
                continue;
            }
            s.check(std::memcmp(first, copy.data(), fat.bps) == 0,
                    fatStart + fatSectors * fat.bps + at);
        }
    }
    checkFatClusters(a, fat, s);
    TFatDir root;
    // On FAT32 the root is an ordinary cluster chain whose first cluster is in the boot sector.
    // Otherwise it is one fixed area between the tables and the data, handled as a single piece so
    // that offsetOf finds everything in at[0].
    if (fat.bits == 32) {
        root = fatDirectory(a, fat, le32(boot + 44));
    } else {
        const uint64_t rootStart = base + (reserved + fats * fatSectors) * fat.bps;
        root.bytes = a.bytes(rootStart, rootEntries * 32ULL);
        root.at.push_back(rootStart);
        root.pieceBytes = root.bytes.size();
    }
    walkFatDirectories(a, fat, std::move(root), s);
    return true;
}

// ---- NTFS ---------------------------------------------------------------------------

constexpr uint64_t kMaxMftRecords = 4096;

// One stretch of a file's clusters. Code that turns lcn into an offset must rule out -1 first.
struct TRun {
    int64_t lcn;  // -1 for a sparse run
    uint64_t length;
};

// Unpacks an NTFS run list. The header's low nibble is the byte count of the length, the high
// nibble that of the offset, and offsets are relative to the previous run. Bytes 11 08 64 11 04 F6
// (hex) give 8 clusters at 100, then 4 clusters at 100 - 10 = 90. A zero byte, a malformed header
// or 256 runs end the list, and the runs found so far are returned.
std::vector<TRun> decodeRuns(const uint8_t* p, const uint8_t* end) {
    std::vector<TRun> runs;
    int64_t lcn = 0;
    while (p < end && *p != 0 && runs.size() < 256) {
        const int lengthBytes = *p & 15;
        const int offsetBytes = *p >> 4;
        ++p;
        // Tests that the length and offset bytes lie before end, so the two loops below need no
        // bounds check.
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
            end - p < lengthBytes + offsetBytes) {
            break;
        }
        uint64_t length = 0;
        for (int i = 0; i < lengthBytes; ++i) {
            length |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        p += lengthBytes;
        // A run without an offset is a hole. It leaves lcn alone, so the next offset still counts
        // from the last run that has a place on disk.
        if (offsetBytes == 0) {
            runs.push_back({-1, length});
            continue;
        }
        uint64_t offset = 0;
        for (int i = 0; i < offsetBytes; ++i) {
            offset |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        // One byte F6 becomes -10 by filling in the upper bits. A full 8-byte offset carries its
        // sign already, and shifting by 64 bits would be undefined.
        if (offsetBytes < 8 && (p[offsetBytes - 1] & 0x80) != 0) {
            offset |= ~0ULL << (8 * offsetBytes);  // negative: sign-extended
        }
        p += offsetBytes;
        lcn += static_cast<int64_t>(offset);
        runs.push_back({lcn, length});
    }
    return runs;
}

// A FILE record with its update sequence applied; false when it is none or
// its sectors do not carry their sequence number (torn or misplaced).
bool fixRecord(std::vector<uint8_t>& r) {
    if (std::memcmp(r.data(), "FILE", 4) != 0) {
        return false;
    }
    const size_t usa = le16(&r[4]);
    const size_t count = le16(&r[6]);
    // Both the sequence array and the sectors it covers must fit the record. count includes the
    // sequence number itself, so a 1024-byte record has 3: the number and two saved words.
    if (count < 2 || usa + count * 2 > r.size() || (count - 1) * 512 > r.size()) {
        return false;
    }
    // Each 512-byte sector ends in the sequence number in place of its real last two bytes, which
    // are put back from the array: for k = 1 and 2 those are bytes 510 and 1022. The record is
    // changed in place, so read it from the assembly again before another call.
    for (size_t k = 1; k < count; ++k) {
        uint8_t* tail = &r[k * 512 - 2];
        if (std::memcmp(tail, &r[usa], 2) != 0) {
            return false;
        }
        std::memcpy(tail, &r[usa + 2 * k], 2);
    }
    return true;
}

// Calls visit (type, attribute bytes, attribute length) for each attribute.
template <typename Visit>
void forEachAttribute(const std::vector<uint8_t>& r, Visit&& visit) {
    // The first attribute's offset comes from the record header, and each attribute's length leads
    // to the next. A length below 16 ends the walk, as it could not even cover the header and 0
    // would never advance. The pointer given to visit points into r and lasts until r is refilled.
    size_t at = le16(&r[0x14]);
    for (int guard = 0; guard < 64 && at + 16 <= r.size(); ++guard) {
        const uint32_t type = le32(&r[at]);
        const uint32_t length = le32(&r[at + 4]);
        if (type == 0xFFFFFFFF || length < 16 || at + length > r.size()) {
            break;
        }
        visit(type, &r[at], length);
        at += length;
    }
}

std::vector<TRun> nonResidentRuns(const uint8_t* attr, uint32_t length) {
    // A resident attribute keeps its data in the record and has no runs. The 0x40 minimum makes
    // sure the non-resident header is there. Callers take an empty list as nothing to follow.
    if (attr[8] == 0 || length < 0x40) {
        return {};
    }
    const uint16_t runsAt = le16(attr + 0x20);
    if (runsAt >= length) {
        return {};
    }
    return decodeRuns(attr + runsAt, attr + length);
}

// Checks an NTFS volume at base: it finds the file table's extents, tests the records in their
// numbered places, then the mirror and the cluster bitmap. The one record buffer is shared by
// these steps, so a record's contents are gone after the next read.
bool checkNtfs(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t boot[512];
    if (!a.read(base, sizeof boot, boot) || std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
        return false;
    }
    const uint32_t bps = le16(boot + 11);
    const uint32_t spcByte = boot[13];
    // Values above 128 are a negative power of two: 244 stands for 1 << 12 = 4096 sectors. The
    // exponent is capped at 16.
    const uint32_t spc = spcByte <= 128 ? spcByte : 1U << std::min<uint32_t>(256 - spcByte, 16);
    const auto perRecord = static_cast<int8_t>(boot[64]);
    if (bps < 512 || bps > 4096 || !isPowerOfTwo(bps) || !isPowerOfTwo(spc)) {
        return false;
    }
    const uint64_t cluster = static_cast<uint64_t>(spc) * bps;
    // A positive value counts clusters per record, a negative one is a power of two: -10 gives
    // 1024 bytes. Anything too negative to shift becomes 0 and is turned down by the size test
    // below.
    const uint64_t recordSize = perRecord > 0     ? perRecord * cluster
                                : perRecord > -31 ? 1ULL << -perRecord
                                                  : 0;
    const uint64_t mftLcn = le64(boot + 48);
    const uint64_t mirrLcn = le64(boot + 56);
    if (recordSize < 512 || recordSize > 65536 || mftLcn > (1ULL << 40) || mirrLcn > (1ULL << 40)) {
        return false;
    }
    s.recognised = true;
    std::vector<uint8_t> record(recordSize);
    auto readRecordAt = [&](uint64_t offset) {
        return a.read(offset, record.size(), record.data()) && fixRecord(record);
    };
    // The MFT's own extents, from its first record.
    std::vector<TRun> mft{{static_cast<int64_t>(mftLcn), 16}};
    // If the first record can't be read or repaired, or gives no runs, the guess of 16 clusters
    // from mftLcn stays in force and the records there are still tested.
    if (readRecordAt(base + mftLcn * cluster)) {
        forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
            // Type 0x80 is file data, and a name length of 0 picks the unnamed stream, which for
            // the first record is the table itself.
            if (type == 0x80 && attr[9] == 0) {
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
                if (!runs.empty()) {
                    mft = runs;
                }
            }
        });
    }
    std::vector<uint64_t> recordOffsets;
    // Lists the offset of each record so that the index is the record number. Holes add 0 as a
    // placeholder, because leaving them out would shift the numbers of later records. With
    // 4096-byte clusters and 1024-byte records a cluster gives four offsets.
    for (const TRun& run : mft) {
        for (uint64_t c = 0; c < run.length && recordOffsets.size() < kMaxMftRecords; ++c) {
            for (uint64_t r = 0; r < std::max<uint64_t>(cluster / recordSize, 1) &&
                                 (r == 0 || recordSize < cluster);
                 ++r) {
                recordOffsets.push_back(
                    run.lcn < 0 ? 0 : base + (run.lcn + c) * cluster + r * recordSize);
            }
            // A record larger than a cluster spans several: with 512-byte clusters and 1024-byte
            // records one extra cluster is skipped after each record.
            if (recordSize > cluster) {
                c += recordSize / cluster - 1;
            }
        }
    }
    std::vector<TRun> bitmapRuns;
    for (size_t i = 0; i < recordOffsets.size(); ++i) {
        if (recordOffsets[i] == 0 || !a.read(recordOffsets[i], record.size(), record.data())) {
            continue;
        }
        // A record of zeros was never written, so it speaks neither for nor against the layout.
        if (IsFilledWith(record.data(), record.size(), 0)) {
            continue;
        }
        // Each record in its numbered place.
        const bool fixed = fixRecord(record);
        // The record number field at 0x2C exists when the sequence array starts at 0x30 or later.
        // Comparing it with i catches intact records that a wrong layout has put in another's
        // place.
        const bool numbered = fixed && le16(&record[4]) >= 0x30 && le32(&record[0x2C]) == i;
        s.check(numbered, recordOffsets[i]);
        // Bit 0 of the flags marks a record in use; the attributes of a deleted one may name
        // clusters since given to other files.
        if (!numbered || (le16(&record[0x16]) & 1) == 0) {
            continue;
        }
        forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
            if (type == 0xA0) {  // index blocks of a directory
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
                uint8_t magic[4];
                const uint64_t at =
                    runs.empty() ? 0 : base + static_cast<uint64_t>(runs[0].lcn) * cluster;
                // Just the first block of the first run is looked at, and a hole is passed over
                // because it has no place on disk.
                if (!runs.empty() && runs[0].lcn >= 0 && a.read(at, 4, magic)) {
                    s.check(std::memcmp(magic, "INDX", 4) == 0, std::max(at, recordOffsets[i]));
                }
            } else if (type == 0x80 && i == 6 && attr[9] == 0) {
                // Record 6 is the volume's cluster bitmap. Its runs are kept for the last step,
                // after the records are done.
                bitmapRuns = nonResidentRuns(attr, length);
            }
        });
        // A file's unnamed data, written from its first cluster.
        if (i >= 16 && (le16(&record[0x16]) & 2) == 0) {
            forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
                // An attribute that starts at a later cluster is a continuation. The file size is
                // taken from the piece that starts at cluster 0.
                if (type != 0x80 || attr[9] != 0 || attr[8] == 0 || length < 0x40 ||
                    le64(attr + 0x10) != 0) {
                    return;
                }
                const uint64_t size = le64(attr + 0x30);
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
                // Finds the file's last cluster by walking the runs: 20000 bytes in 4096-byte
                // clusters end in cluster 4, and after a first run of 3 that is cluster 1 of the
                // second run.
                uint64_t vcn = size == 0 ? 0 : (size - 1) / cluster;
                for (const TRun& run : runs) {
                    if (vcn < run.length) {
                        if (run.lcn > 0) {
                            checkFileTail(a, s, base + (run.lcn + vcn) * cluster, cluster, size);
                        }
                        break;
                    }
                    vcn -= run.length;
                }
            });
        }
    }
    // The mirror holds the first records.
    for (uint64_t i = 0; i < 4 && i * recordSize < 4 * 1024; ++i) {
        const uint64_t at = base + mirrLcn * cluster + i * recordSize;
        if (a.read(at, record.size(), record.data())) {
            s.check(fixRecord(record) && le32(&record[0x2C]) == i, at);
        }
    }
    // Clusters in use against clusters that hold data.
    uint64_t lcn = 0;
    bool past = false;
    std::vector<uint8_t> bits;
    for (const TRun& run : bitmapRuns) {
        // A hole ends the walk because lcn, which counts bitmap bits across the runs, would no
        // longer match what follows. A run of more than 65536 clusters is not loaded.
        if (run.lcn < 0 || past || run.length > (1U << 16)) {
            break;
        }
        bits = a.bytes(base + static_cast<uint64_t>(run.lcn) * cluster,
                       static_cast<size_t>(run.length * cluster));
        for (size_t b = 0; b < bits.size() * 8 && !past; ++b, ++lcn) {
            checkUnit(a, s, (bits[b / 8] >> (b % 8) & 1) != 0, base + lcn * cluster, cluster, past);
        }
    }
    return true;
}

// ---- exFAT --------------------------------------------------------------------------

constexpr uint64_t kMaxExfatClusterBytes = 32u << 20;
// The longest chain followed for one file, in clusters; walkExfat leaves longer chained files
// without a chain or tail test.
constexpr uint64_t kMaxExfatChain = 1u << 16;

// The exFAT counterpart of TFat, with 32-bit table entries and cluster numbers that also start at
// 2. As there, test a number with valid() before clusterOffset.
struct TExfat {
    uint64_t base = 0;
    uint32_t bps = 0;
    uint64_t clusterBytes = 0;
    uint64_t heap = 0;             // bytes from base
    uint64_t clusters = 0;         // count (numbered from 2)
    uint64_t fatStart = 0;         // logical byte offset of the table
    std::span<const uint8_t> fat;  // in the thread's buffer (see TAssembly::into)

    bool valid(uint64_t c) const { return c >= 2 && c < clusters + 2; }
    uint64_t clusterOffset(uint64_t c) const { return base + heap + (c - 2) * clusterBytes; }
    // Outside the loaded table the answer is 0, which is no valid cluster, so chain() stops there.
    uint32_t entry(uint64_t c) const {
        const size_t at = static_cast<size_t>(c * 4);
        return at + 4 <= fat.size() ? le32(&fat[at]) : 0;
    }
    // The clusters of a chain (or of a run without one), at most limit.
    std::vector<uint64_t> chain(uint64_t first, uint64_t count, bool contiguous,
                                size_t limit) const {
        std::vector<uint64_t> list;
        uint64_t c = first;
        // Both limit and count bound the list, which also stops a looping chain. A contiguous file
        // takes consecutive numbers and never looks at the table.
        while (valid(c) && list.size() < limit && list.size() < count) {
            list.push_back(c);
            if (contiguous) {
                ++c;
                continue;
            }
            const uint32_t next = entry(c);
            // Values from here up mark a bad cluster or the end of the chain. The list does not
            // tell which, so walkExfat reads the last entry again.
            if (next >= 0xFFFFFFF7U) {
                break;
            }
            c = next;
        }
        return list;
    }
};

// An entry set (a file entry and its secondaries) whose checksum holds.
bool exfatSetChecksum(const uint8_t* set, size_t entries) {
    uint16_t sum = 0;
    for (size_t i = 0; i < entries * 32; ++i) {
        // Bytes 2 and 3 hold the checksum itself and are left out. For the others the 16-bit sum
        // is rotated right by one and the byte added: sum 1 and byte 5 give 0x8005. set must hold
        // entries * 32 bytes.
        if (i == 2 || i == 3) {
            continue;
        }
        sum = static_cast<uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum == le16(set + 2);
}

// A directory's clusters joined together, with offsetOf as in TFatDir. clusterBytes divides there,
// so it must be set before the first call, as exfatDirectory does.
struct TExfatDir {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> at;  // logical offset of each cluster
    uint64_t clusterBytes = 0;
    uint64_t offsetOf(size_t entry) const {
        const size_t piece = static_cast<size_t>(entry / clusterBytes);
        return piece < at.size() ? at[piece] + entry % clusterBytes : 0;
    }
};

TExfatDir exfatDirectory(const TAssembly& a, const TExfat& x, uint64_t first, uint64_t count,
                         bool contiguous) {
    TExfatDir dir;
    dir.clusterBytes = x.clusterBytes;
    for (uint64_t c : x.chain(first, count, contiguous, kMaxDirClusters)) {
        const std::vector<uint8_t> bytes =
            a.bytes(x.clusterOffset(c), static_cast<size_t>(x.clusterBytes));
        dir.bytes.insert(dir.bytes.end(), bytes.begin(), bytes.end());
        dir.at.push_back(x.clusterOffset(c));
    }
    return dir;
}

// A directory's first entry: a file entry set whose checksum holds, or the
// end of an empty directory.
bool exfatDirectoryStarts(const TAssembly& a, const TExfat& x, uint64_t cluster) {
    // Room for the largest set accepted below: a file entry, a stream entry and 17 name entries.
    uint8_t set[19 * 32];
    if (!a.read(x.clusterOffset(cluster), 32, set)) {
        return false;
    }
    if (set[0] == 0) {
        return true;
    }
    const size_t entries = 1 + static_cast<size_t>(set[1]);
    // The order of the terms matters: the entry count, known from the first 32 bytes, is bounded
    // before the second read fills set, and set[32] holds data only after that read. The second
    // entry must be the stream entry, 0xC0.
    return set[0] == 0x85 && entries >= 3 && entries <= 19 && entries * 32 <= x.clusterBytes &&
           a.read(x.clusterOffset(cluster), entries * 32, set) && set[32] == 0xC0 &&
           exfatSetChecksum(set, entries);
}

void exfatBitmap(const TAssembly& a, const TExfat& x, const uint8_t* e, TStructure& s) {
    const uint64_t first = le32(e + 20);
    // No more bytes are read than the volume has clusters for, so a damaged length cannot ask for
    // a huge buffer; 1000 clusters need 125 bytes. The bitmap is read as one stretch from its
    // first cluster, without following the table.
    const uint64_t length = std::min<uint64_t>(le64(e + 24), (x.clusters + 7) / 8);
    if (!x.valid(first)) {
        return;
    }
    const std::vector<uint8_t> bits = a.bytes(x.clusterOffset(first), static_cast<size_t>(length));
    bool past = false;
    // Bit 0 stands for cluster 2, the first one of the heap. The count is also held to the bits
    // actually returned.
    checkBitmapUnits(a, s, bits.data(), std::min<uint64_t>(x.clusters, bits.size() * 8ULL),
                     x.clusterOffset(2), x.clusterBytes, past);
}

void exfatUpcase(const TAssembly& a, const TExfat& x, const uint8_t* e, TStructure& s) {
    const uint64_t first = le32(e + 20);
    const uint64_t length = le64(e + 24);
    // The table has at most 65536 two-byte characters, hence 128 KiB. A larger or zero length is
    // passed over without a check.
    if (!x.valid(first) || length == 0 || length > 128 * 1024) {
        return;
    }
    const std::vector<uint8_t> table = a.bytes(x.clusterOffset(first), static_cast<size_t>(length));
    uint32_t sum = 0;
    for (uint8_t byte : table) {
        // The same rotate-and-add as for entry sets, in 32 bits and with no byte left out; the
        // expected sum is in the directory entry.
        sum = ((sum & 1) != 0 ? 0x80000000U : 0U) + (sum >> 1) + byte;
    }
    s.check(sum == le32(e + 4), x.clusterOffset(first));
}

// The exFAT walk, breadth first and bounded like the FAT one. It handles the bitmap and the upcase
// table as it meets their entries, then tests each file entry set before it uses the clusters
// named there.
void walkExfat(const TAssembly& a, const TExfat& x, TExfatDir root, TStructure& s) {
    std::deque<TExfatDir> pending;
    pending.push_back(std::move(root));
    int walked = 0;
    while (!pending.empty() && walked++ < kMaxDirectories) {
        const TExfatDir dir = std::move(pending.front());
        pending.pop_front();
        for (size_t at = 0; at + 32 <= dir.bytes.size(); at += 32) {
            const uint8_t* e = &dir.bytes[at];
            if (e[0] == 0) {
                break;
            }
            if (e[0] == 0x81) {
                exfatBitmap(a, x, e, s);
            } else if (e[0] == 0x82) {
                exfatUpcase(a, x, e, s);
            }
            if (e[0] != 0x85) {
                // Secondary entries end up here too: the loop moves by a single entry and not by a
                // whole set, and so steps over them one at a time.
                continue;
            }
            const size_t entries = 1 + static_cast<size_t>(e[1]);
            const uint64_t entryAt = dir.offsetOf(at);
            // The set must lie within the bytes read; one cut off at the end counts as failed.
            // This test comes first because e[32] and the checksum read past the first entry.
            const bool inside = entries >= 3 && at + entries * 32 <= dir.bytes.size();
            const bool ok = inside && e[32] == 0xC0 && exfatSetChecksum(e, entries);
            s.check(ok, entryAt);
            if (!ok) {
                continue;
            }
            const uint8_t* stream = e + 32;
            // With this flag the clusters follow one another and the table says nothing about
            // them.
            const bool contiguous = (stream[1] & 2) != 0;
            const uint64_t first = le32(stream + 20);
            const uint64_t size = le64(stream + 24);
            // Rounded up to whole clusters. A size near the 64-bit limit wraps in the addition and
            // gives 0, which the next test turns away.
            const uint64_t want = (size + x.clusterBytes - 1) / x.clusterBytes;
            if (size == 0 || want == 0 || !x.valid(first)) {
                continue;
            }
            if ((le16(e + 4) & 0x10) != 0) {
                const bool starts = exfatDirectoryStarts(a, x, first);
                s.check(starts, std::max(entryAt, x.clusterOffset(first)));
                if (starts) {
                    // The size bounds the chain here, and exfatDirectory caps it at
                    // kMaxDirClusters besides.
                    pending.push_back(exfatDirectory(a, x, first, want, contiguous));
                }
                continue;
            }
            // For a contiguous file the last cluster follows from the first: 3 clusters from 10
            // end in 12. No check is recorded for this; it merely decides whether the tail is
            // looked at.
            uint64_t last = first + want - 1;
            bool whole = x.valid(last);
            if (!contiguous && want <= kMaxExfatChain) {
                // A chained file's chain is as long as its size asks.
                const std::vector<uint64_t> clusters =
                    x.chain(first, want, false, static_cast<size_t>(want));
                // The chain is cut at want, so one that goes on shows by its last entry not being
                // the end mark. The list is never empty, since first is valid and want at least 1,
                // which back() relies on.
                whole = clusters.size() == want && x.entry(clusters.back()) == 0xFFFFFFFFU;
                last = clusters.back();
                s.check(whole,
                        std::max(entryAt, x.fatStart + 4 * *std::max_element(clusters.begin(),
                                                                             clusters.end())));
            } else if (!contiguous) {
                continue;
            }
            // The tail is tested when the file's valid data reaches its full size; if it stops
            // earlier, the last cluster may never have been written.
            if (whole && le64(stream + 8) == size) {
                checkFileTail(a, s, x.clusterOffset(last), x.clusterBytes, size);
            }
        }
    }
}

// Checks an exFAT volume at base. False is returned before anything is recorded in s. After that,
// the boot region copy, the start of the table and the directory tree are tested, and the result
// is true whatever they show.
bool checkExfat(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t boot[512];
    if (!a.read(base, sizeof boot, boot) || std::memcmp(boot + 3, "EXFAT   ", 8) != 0 ||
        boot[510] != 0x55 || boot[511] != 0xAA) {
        return false;
    }
    TExfat x;
    x.base = base;
    const uint32_t bpsShift = boot[108];
    const uint32_t spcShift = boot[109];
    // Sectors are 512 to 4096 bytes, and the two shifts together may not pass 25, which makes 32
    // MiB the largest cluster.
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift) {
        return false;
    }
    x.bps = 1U << bpsShift;
    x.clusterBytes = static_cast<uint64_t>(x.bps) << spcShift;
    x.heap = static_cast<uint64_t>(le32(boot + 88)) * x.bps;
    x.clusters = le32(boot + 92);
    const uint64_t fatOffset = static_cast<uint64_t>(le32(boot + 80)) * x.bps;
    const uint64_t fatBytes = static_cast<uint64_t>(le32(boot + 84)) * x.bps;
    // The table must come before the cluster heap, and neither it nor the heap may be empty.
    if (x.clusterBytes > kMaxExfatClusterBytes || x.clusters == 0 || fatOffset == 0 ||
        fatBytes == 0 || x.heap <= fatOffset) {
        return false;
    }
    s.recognised = true;
    // The backup boot region repeats the main one.
    std::vector<uint8_t> main(12 * static_cast<size_t>(x.bps));
    std::vector<uint8_t> backup(main.size());
    // Each region is 12 sectors, so with 512-byte sectors the copy starts at byte 6144. If either
    // can't be read, no check is recorded.
    if (a.read(base, main.size(), main.data()) &&
        a.read(base + main.size(), backup.size(), backup.data())) {
        s.check(main == backup, base + main.size());
    }
    x.fatStart = base + fatOffset;
    // Past the assembled range the table is left empty (see checkFat).
    const uint64_t tableBytes = std::min<uint64_t>(fatBytes, kMaxFatBytes);
    if (a.covers(x.fatStart, tableBytes)) {
        thread_local std::vector<uint8_t> buffer;
        x.fat = a.into(buffer, x.fatStart, static_cast<size_t>(tableBytes));
    }
    // The first two entries belong to no cluster and hold fixed marks. An empty table fails here
    // by its size, which also guards the two reads.
    s.check(x.fat.size() >= 8 && le32(&x.fat[0]) == 0xFFFFFFF8U && le32(&x.fat[4]) == 0xFFFFFFFFU,
            x.fatStart);
    // The boot sector gives the root's first cluster but no length, so its chain is followed to
    // its end or the directory cap.
    walkExfat(a, x, exfatDirectory(a, x, le32(boot + 96), kMaxDirClusters, false), s);
    return true;
}

// ---- The volume at the assembled start ---------------------------------------------

bool checkVolume(const TAssembly& a, uint64_t base, TStructure& s) {
    // The order matters: NTFS and exFAT are known by name, while the FAT test accepts a boot
    // sector by its fields. Each check returns false before it has touched s, so a format that
    // does not match leaves nothing behind for the next.
    return checkNtfs(a, base, s) || checkExfat(a, base, s) || checkFat(a, base, s) ||
           checkExt2(a, base, s);
}

}  // namespace

// Scores one assembly. A volume right at the start wins; otherwise the first usable entry of a
// partition table leads to one. With neither, s comes back with recognised as TStructure sets it
// by default and firstStripeBytes filled in.
TStructure findStructure(const TAssembly& a, uint64_t firstStripeBytes) {
    TStructure s;
    s.firstStripeBytes = firstStripeBytes;
    if (checkVolume(a, 0, s)) {
        return s;
    }
    // A partition table: the first partition's volume.
    uint8_t mbr[512];
    if (!a.read(0, sizeof mbr, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return s;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = mbr + 446 + 16 * i;
        const uint32_t first = le32(entry + 8);
        // An entry needs a type, a start and a length, and its status byte must be 0 or 0x80. This
        // weeds out boot sectors that end in the same signature but hold code or text here.
        if (entry[4] == 0 || first == 0 || le32(entry + 12) == 0 ||
            (entry[0] != 0 && entry[0] != 0x80)) {
            continue;
        }
        // Set before the volume is tried: a plausible table already counts as a find, so a
        // partition without a volume at its start is recorded as a failed check, not as nothing
        // found.
        s.recognised = true;
        // The start sector is widened before it is multiplied, as 32 bits would wrap at 4 GiB;
        // sector 2048 gives byte 1048576. checkVolume adds its own checks to s first, then its
        // result is recorded as one more.
        s.check(checkVolume(a, static_cast<uint64_t>(first) * 512, s),
                static_cast<uint64_t>(first) * 512);
        // One partition is enough; later entries are not tried, even if this one held no known
        // volume.
        break;
    }
    return s;
}

}  // namespace kv::probe
