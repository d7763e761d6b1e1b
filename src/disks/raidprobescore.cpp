// Scoring a candidate layout from the member windows (see raidprobescore.h).
#include "disks/raidprobescore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>

#include "disks/raiddisk.h"
#include "foundation/generalutils.h"

namespace kv {

// ---- Windows ----------------------------------------------------------------

TProbeWindows::TProbeWindows(const std::vector<std::vector<uint8_t>>& windows,
                             const std::vector<int64_t>& filled, uint32_t blockSize, int64_t blocks,
                             int64_t parityBlocks)
    : blockSize_(blockSize), blocks_(blocks), data_(windows.size()) {
    const size_t bytes = static_cast<size_t>(blocks) * blockSize;
    int64_t mostFilled = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const int64_t count = i < filled.size() ? std::min(filled[i], blocks) : -1;
        if (count >= 0 && windows[i].size() >= bytes) {
            data_[i].data = windows[i].data();
            describe(data_[i], count);
            mostFilled = std::max(mostFilled, count);
        } else {
            ++missing_;
            rebuiltSlot_ = static_cast<int>(i);
        }
    }
    if (missing_ == 1 && data_.size() >= 2) {
        // The one missing member of a parity layout is the XOR of the others.
        rebuiltBytes_.assign(bytes, 0);
        for (const TSlot& slot : data_) {
            if (slot.data != nullptr) {
                XorBuffer(rebuiltBytes_.data(), slot.data, bytes);
            }
        }
        rebuilt_.data = rebuiltBytes_.data();
        describe(rebuilt_, mostFilled);
    } else {
        rebuiltSlot_ = -1;
    }
    // Blocks of one repeated byte are left out of the blocks holding data:
    // equal blocks cancel out in the parity, and fills of one value are
    // where they do.
    const size_t slots = std::min<size_t>(data_.size(), 16);
    withData_.assign(static_cast<size_t>(blocks) + 1, 0);
    slotData_.assign(slots, std::vector<int32_t>(static_cast<size_t>(blocks) + 1, 0));
    for (int64_t b = 0; b < blocks; ++b) {
        bool any = false;
        for (size_t i = 0; i < slots; ++i) {
            const float* entropy = this->entropy(static_cast<int>(i), true);
            const bool holds = entropy != nullptr && entropy[b] > 0.0F;
            any = any || holds;
            slotData_[i][static_cast<size_t>(b) + 1] =
                slotData_[i][static_cast<size_t>(b)] + (holds ? 1 : 0);
        }
        withData_[static_cast<size_t>(b) + 1] = withData_[static_cast<size_t>(b)] + (any ? 1 : 0);
    }
    if (missing_ == 0 && !data_.empty()) {
        const int64_t checked = std::clamp<int64_t>(parityBlocks, 0, blocks);
        parityHolds_.assign(static_cast<size_t>(checked), 1);
        allZero_.assign(static_cast<size_t>(checked), 1);
        std::vector<uint8_t> sum(blockSize);
        for (int64_t b = 0; b < checked; ++b) {
            std::fill(sum.begin(), sum.end(), 0);
            for (const TSlot& slot : data_) {
                if (slot.zero[static_cast<size_t>(b)] == 0) {
                    XorBuffer(sum.data(), slot.data + static_cast<size_t>(b) * blockSize,
                              blockSize);
                    allZero_[static_cast<size_t>(b)] = 0;
                }
            }
            parityHolds_[static_cast<size_t>(b)] = IsFilledWith(sum.data(), blockSize, 0) ? 1 : 0;
        }
    }
}

int64_t TProbeWindows::blocksWithData(int64_t first, int64_t end) const {
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    return withData_[static_cast<size_t>(end)] - withData_[static_cast<size_t>(first)];
}

int64_t TProbeWindows::dataShownInPlaceOfParity(int slot, int64_t first, int64_t end) const {
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    const int64_t any = blocksWithData(first, end);
    if (slot < 0 || static_cast<size_t>(slot) >= slotData_.size()) {
        return any;
    }
    const std::vector<int32_t>& own = slotData_[static_cast<size_t>(slot)];
    return any - (own[static_cast<size_t>(end)] - own[static_cast<size_t>(first)]);
}

void TProbeWindows::describe(TSlot& slot, int64_t filled) const {
    // Past what the member holds the window is zeros.
    slot.entropy.assign(static_cast<size_t>(blocks_), 0.0F);
    slot.zero.assign(static_cast<size_t>(blocks_), 1);
    for (int64_t b = 0; b < filled; ++b) {
        const uint8_t* block = slot.data + static_cast<size_t>(b) * blockSize_;
        const bool zero = IsFilledWith(block, blockSize_, 0);
        slot.zero[static_cast<size_t>(b)] = zero ? 1 : 0;
        slot.entropy[static_cast<size_t>(b)] = zero ? 0.0F : NormalisedEntropy(block, blockSize_);
    }
}

const uint8_t* TProbeWindows::data(int slot, bool parity) const {
    if (slot < 0 || slot >= slots()) {
        return nullptr;
    }
    if (data_[static_cast<size_t>(slot)].data != nullptr) {
        return data_[static_cast<size_t>(slot)].data;
    }
    return parity && slot == rebuiltSlot_ ? rebuilt_.data : nullptr;
}

const float* TProbeWindows::entropy(int slot, bool parity) const {
    if (data(slot, parity) == nullptr) {
        return nullptr;
    }
    const TSlot& s = data_[static_cast<size_t>(slot)].data != nullptr
                         ? data_[static_cast<size_t>(slot)]
                         : rebuilt_;
    return s.entropy.data();
}

const uint8_t* TProbeWindows::zero(int slot, bool parity) const {
    if (data(slot, parity) == nullptr) {
        return nullptr;
    }
    const TSlot& s = data_[static_cast<size_t>(slot)].data != nullptr
                         ? data_[static_cast<size_t>(slot)]
                         : rebuilt_;
    return s.zero.data();
}

namespace {

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool isPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// ---- The assembly of one layout ------------------------------------------------

class TAssembly {
public:
    TAssembly(const TProbeWindows& windows, const TRAIDParameters& params, int64_t limit)
        : w_(windows),
          p_(params),
          limit_(limit),
          parity_(params.parityRotation() != TParityRotation::none),
          bs_(windows.blockSize()),
          S_(params.stripeSectors()) {}

    int64_t limit() const { return limit_; }
    float entropy(int64_t block) const {
        float e = 0;
        forEachPiece(block, block + 1, [&](int64_t, int64_t, int slot, int64_t memberBlock) {
            e = slot < 0 ? 0.0F : w_.entropy(slot, parity_)[memberBlock];
        });
        return e;
    }
    // Every block of first .. first+count-1 is zeros.
    bool zeroRange(int64_t first, int64_t count) const {
        if (zero_.empty()) {
            // Made on first use: only layouts that show a file system need it.
            zero_.assign(static_cast<size_t>(limit_), 1);
            forEachPiece(0, limit_, [&](int64_t at, int64_t k, int slot, int64_t block) {
                if (slot >= 0) {
                    std::memcpy(&zero_[static_cast<size_t>(at)], w_.zero(slot, parity_) + block,
                                static_cast<size_t>(k));
                }
            });
        }
        for (int64_t b = first; b < first + count; ++b) {
            if (zero_[static_cast<size_t>(b)] == 0) {
                return false;
            }
        }
        return true;
    }

    // Calls visit (logical block, count, slot, member block) for each piece of
    // first .. end-1 that lies on one member in one stripe unit; slot -1 for
    // pieces that read as zeros.
    template <typename Visit>
    void forEachPiece(int64_t first, int64_t end, Visit&& visit) const {
        while (first < end) {
            const int64_t stripe = first / S_;
            const int64_t offs = first % S_;
            const int64_t k = std::min(end - first, S_ - offs);
            int32_t column = 0;
            int32_t parityColumn = 0;
            int64_t row = 0;
            p_.computeRowCol(stripe, column, row, parityColumn);
            const int slot = p_.diskOrder(column);
            const int64_t block = p_.getFirstSector(column) + row * S_ + offs;
            const bool inside =
                block >= 0 && block + k <= w_.blocks() && w_.data(slot, parity_) != nullptr;
            visit(first, k, inside ? slot : -1, block);
            first += k;
        }
    }

    // len bytes at a logical byte offset; false (and zeros) past the
    // assembled range.
    bool read(uint64_t offset, size_t len, uint8_t* out) const {
        const uint64_t end = offset + len;
        if (end < offset || end > static_cast<uint64_t>(limit_) * bs_) {
            std::memset(out, 0, len);
            return false;
        }
        while (len > 0) {
            const auto block = static_cast<int64_t>(offset / bs_);
            const size_t within = offset % bs_;
            const size_t take = std::min<size_t>(len, bs_ - within);
            forEachPiece(block, block + 1, [&](int64_t, int64_t, int slot, int64_t memberBlock) {
                if (slot < 0) {
                    std::memset(out, 0, take);
                } else {
                    std::memcpy(
                        out,
                        w_.data(slot, parity_) + static_cast<size_t>(memberBlock) * bs_ + within,
                        take);
                }
            });
            out += take;
            offset += take;
            len -= take;
        }
        return true;
    }

    std::vector<uint8_t> bytes(uint64_t offset, size_t len) const {
        std::vector<uint8_t> out(len);
        read(offset, len, out.data());
        return out;
    }

    // Whether the allocation unit at a byte offset holds data: false for
    // zeros, true for data, and -1 (as int) past the assembled range.
    int unitHasData(uint64_t offset, uint64_t len) const {
        const uint64_t first = offset / bs_;
        const uint64_t end = (offset + len + bs_ - 1) / bs_;
        if (end > static_cast<uint64_t>(limit_)) {
            return -1;
        }
        return zeroRange(static_cast<int64_t>(first), static_cast<int64_t>(end - first)) ? 0 : 1;
    }

private:
    const TProbeWindows& w_;
    const TRAIDParameters& p_;
    int64_t limit_;
    bool parity_;
    uint32_t bs_;
    int64_t S_;
    mutable std::vector<uint8_t> zero_;
};

// Checks passed and failed, by kind.
struct TTally {
    double pass = 0;
    double fail = 0;
    void check(bool ok) { ok ? ++pass : ++fail; }
    double rate() const { return (pass - fail) / (pass + fail + 1.0); }
};

struct TStructure {
    bool recognised = false;
    TTally allocation;  // allocation maps against the blocks holding data
    TTally records;     // structures found where other structures place them
    // Of the records, those that reach past the layout's first stripe unit.
    // Many wrong layouts read that unit as the right one does (it lies at
    // the start of the first member), so only structures that stay
    // consistent beyond it tell a layout from its neighbours.
    TTally beyond;
    uint64_t firstStripeBytes = 0;

    // A check of structures of which the farthest lies at logical byte
    // offset reach.
    void check(bool ok, uint64_t reach) {
        records.check(ok);
        if (reach >= firstStripeBytes) {
            beyond.check(ok);
        }
    }
};

// A file's last allocation unit past the file's end holds zeros where the
// file system wrote it on a clean disk; where a wrong layout shows the
// row's parity instead, the other units of the row show through. Only
// zeros count (for the layout): old data in the slack counts against none.
void checkFileTail(const TAssembly& a, TStructure& s, uint64_t unitOffset, uint64_t unitBytes,
                   uint64_t size) {
    const uint64_t used = size % unitBytes;
    if (used == 0 || unitBytes > 65536) {
        return;
    }
    std::vector<uint8_t> tail(static_cast<size_t>(unitBytes - used));
    if (a.read(unitOffset + used, tail.size(), tail.data()) &&
        IsFilledWith(tail.data(), tail.size(), 0)) {
        s.check(true, unitOffset);
    }
}

// An allocation map says a unit is in use or free; a used unit that holds
// data, and a free unit that holds none, agree with it. Free units that hold
// data count against the layout; used units of zeros count neither way.
void checkUnit(const TAssembly& a, TStructure& s, bool used, uint64_t offset, uint64_t len,
               bool& past) {
    const int data = a.unitHasData(offset, len);
    if (data < 0) {
        past = true;
        return;
    }
    if (used && data == 1) {
        s.allocation.check(true);
    } else if (!used && data == 1) {
        s.allocation.check(false);
    }
}

// ---- ext2/ext3/ext4 ---------------------------------------------------------------

constexpr uint32_t kMaxGroups = 1024;
constexpr uint32_t kMaxInodesPerGroup = 256;

bool sparseGroup(uint32_t g) {
    if (g <= 1) {
        return true;
    }
    for (uint32_t base : {3U, 5U, 7U}) {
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
        if (le16(iblock) != 0xF30A || le16(iblock + 2) == 0 || le16(iblock + 6) != 0) {
            return 0;
        }
        const uint8_t* extent = iblock + 12;
        return (static_cast<uint64_t>(le16(extent + 6)) << 32) | le32(extent + 8);
    }
    return le32(iblock);
}

// A group descriptor whose bitmaps and inode table lie inside the file
// system (inside its own group unless groups are packed together) and whose
// free counts fit the group.
bool groupDescriptorFits(const uint8_t* desc, uint32_t g, uint32_t bpg, uint32_t ipg,
                         uint32_t firstData, uint64_t blocksCount, bool flexGroups) {
    const uint64_t first = static_cast<uint64_t>(g) * bpg + firstData;
    const uint64_t end = std::min<uint64_t>(first + bpg, blocksCount);
    for (const uint64_t block :
         {static_cast<uint64_t>(le32(desc)), static_cast<uint64_t>(le32(desc + 4)),
          static_cast<uint64_t>(le32(desc + 8))}) {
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
        return index < 12 ? le32(iblock + 4 * index) : 0;
    }
    if (le16(iblock) != 0xF30A || le16(iblock + 6) != 0) {
        return 0;
    }
    for (uint16_t e = 0; e < std::min<uint16_t>(le16(iblock + 2), 4); ++e) {
        const uint8_t* extent = iblock + 12 + 12 * e;
        const uint64_t first = le32(extent);
        const uint64_t length = le16(extent) > 32768 ? 0 : le16(extent + 4);
        if (index >= first && index < first + length) {
            const uint64_t start =
                (static_cast<uint64_t>(le16(extent + 6)) << 32) | le32(extent + 8);
            return start + (index - first);
        }
    }
    return 0;
}

bool checkExt2(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t sb[1024];
    if (!a.read(base + 1024, sizeof sb, sb) || le16(sb + 56) != 0xEF53) {
        return false;
    }
    const uint32_t logBlock = le32(sb + 24);
    const uint64_t blocksCount = le32(sb + 4);
    const uint32_t firstData = le32(sb + 20);
    const uint32_t bpg = le32(sb + 32);
    const uint32_t ipg = le32(sb + 40);
    if (logBlock > 6 || bpg == 0 || ipg == 0 || blocksCount == 0 || firstData > 1) {
        return false;
    }
    const uint64_t bs = 1024ULL << logBlock;
    const uint32_t inodeSize = le32(sb + 76) >= 1 ? le16(sb + 88) : 128;
    if (inodeSize < 128 || inodeSize > bs || !isPowerOfTwo(inodeSize) || bpg > bs * 8) {
        return false;
    }
    s.recognised = true;
    const bool sparse = (le32(sb + 100) & 1) != 0;
    const bool flexGroups = (le32(sb + 96) & 0x200) != 0;
    const uint32_t descSize =
        (le32(sb + 96) & 0x80) != 0 ? std::max<uint32_t>(le16(sb + 254), 32) : 32;
    const uint64_t groups =
        std::min<uint64_t>((blocksCount - firstData + bpg - 1) / bpg, kMaxGroups);
    const uint64_t gdt = base + (firstData + 1) * bs;
    std::vector<uint8_t> bitmap(bs);
    std::vector<uint8_t> inode(inodeSize);
    uint8_t entry[12];
    bool past = false;
    for (uint32_t g = 0; g < groups && !past; ++g) {
        uint8_t desc[64] = {};
        const uint64_t descAt = gdt + static_cast<uint64_t>(g) * descSize;
        if (!a.read(descAt, std::min<uint32_t>(descSize, 64), desc)) {
            break;
        }
        const uint64_t groupStart = base + (static_cast<uint64_t>(g) * bpg + firstData) * bs;
        s.check(groupDescriptorFits(desc, g, bpg, ipg, firstData, blocksCount, flexGroups), descAt);
        if (g > 0 && (!sparse || sparseGroup(g))) {
            uint8_t backup[92];
            if (a.read(groupStart, sizeof backup, backup)) {
                s.check(le16(backup + 56) == 0xEF53 && le16(backup + 90) == g, groupStart);
            }
        }
        // Blocks in use against blocks that hold data.
        const uint64_t blockBitmap = le32(desc);
        if (blockBitmap > 0 && blockBitmap < blocksCount &&
            a.read(base + blockBitmap * bs, bs, bitmap.data())) {
            for (uint32_t j = 0; j < bpg && !past; ++j) {
                const uint64_t block = static_cast<uint64_t>(g) * bpg + firstData + j;
                if (block >= blocksCount) {
                    break;
                }
                const bool used = (bitmap[j / 8] >> (j % 8) & 1) != 0;
                checkUnit(a, s, used, base + block * bs, bs, past);
            }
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
            if (mode == 0 || le16(inode.data() + 26) == 0) {
                continue;
            }
            if ((mode & 0xF000) == 0x8000) {
                const uint64_t size = le32(inode.data() + 4);
                const uint64_t last = size == 0 ? 0 : fileBlock(inode.data(), (size - 1) / bs);
                if (last > 0 && last < blocksCount) {
                    checkFileTail(a, s, base + last * bs, bs, size);
                }
                continue;
            }
            if ((mode & 0xF000) != 0x4000) {
                continue;
            }
            const uint64_t number = static_cast<uint64_t>(g) * ipg + i + 1;
            const uint64_t dirBlock = firstDirBlock(inode.data());
            bool ok = dirBlock > 0 && dirBlock < blocksCount &&
                      a.read(base + dirBlock * bs, sizeof entry, entry) && le32(entry) == number &&
                      entry[6] == 1 && entry[8] == '.';
            const uint16_t recLen = ok ? le16(entry + 4) : 0;
            ok = ok && recLen >= 12 && recLen < bs &&
                 a.read(base + dirBlock * bs + recLen, sizeof entry, entry) && entry[6] == 2 &&
                 entry[8] == '.' && entry[9] == '.';
            s.check(ok, std::max(base + inodeTable * bs + static_cast<uint64_t>(i) * inodeSize,
                                 base + dirBlock * bs));
        }
    }
    return true;
}

// ---- FAT ----------------------------------------------------------------------------

constexpr size_t kMaxFatBytes = 8u << 20;
constexpr int kMaxDirectories = 128;
constexpr int kMaxDirClusters = 64;

struct TFat {
    uint64_t base = 0;
    uint32_t bps = 0;
    uint32_t clusterBytes = 0;
    uint64_t dataStart = 0;  // bytes from base
    uint64_t clusters = 0;   // count (numbered from 2)
    int bits = 0;
    uint64_t tableStart = 0;  // logical byte offset of the first table
    std::vector<uint8_t> table;

    // Where the table entry of cluster c lies.
    uint64_t tableOffset(uint64_t c) const {
        return tableStart + c * static_cast<uint64_t>(bits) / 8;
    }

    uint32_t entry(uint64_t c) const {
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
    bool endOfChain(uint32_t v) const {
        return v >= (bits == 12 ? 0xFF8U : bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
    }
    bool valid(uint64_t c) const { return c >= 2 && c < clusters + 2; }
    uint64_t clusterOffset(uint64_t c) const { return base + dataStart + (c - 2) * clusterBytes; }
};

// The clusters of a chain, at most limit of them.
std::vector<uint64_t> fatChain(const TFat& fat, uint64_t first, size_t limit) {
    std::vector<uint64_t> chain;
    uint64_t c = first;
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

void walkFatDirectories(const TAssembly& a, const TFat& fat, TFatDir root, TStructure& s) {
    std::deque<TFatDir> pending;
    pending.push_back(std::move(root));
    int walked = 0;
    while (!pending.empty() && walked++ < kMaxDirectories) {
        const TFatDir dir = std::move(pending.front());
        pending.pop_front();
        for (size_t at = 0; at + 32 <= dir.bytes.size(); at += 32) {
            const uint8_t* e = &dir.bytes[at];
            if (e[0] == 0) {
                break;
            }
            const uint8_t attr = e[11];
            if (e[0] == 0xE5 || e[0] == '.' || (attr & 0x0F) == 0x0F || (attr & 0x08) != 0) {
                continue;
            }
            const uint64_t entryAt = dir.offsetOf(at);
            const uint64_t cluster =
                (fat.bits == 32 ? static_cast<uint64_t>(le16(e + 20)) << 16 : 0) | le16(e + 26);
            if ((attr & 0x10) != 0) {
                const bool ok = fat.valid(cluster) && fatDotEntries(a, fat, cluster);
                s.check(ok, std::max(entryAt, ok ? fat.clusterOffset(cluster) : 0));
                if (ok) {
                    pending.push_back(fatDirectory(a, fat, cluster));
                }
                continue;
            }
            const uint32_t size = le32(e + 28);
            if (size == 0) {
                continue;
            }
            // A file's chain in the table is as long as its size asks. The
            // count is taken in 64 bits: sizes near 4 GiB would wrap to none.
            const uint64_t want =
                (static_cast<uint64_t>(size) + fat.clusterBytes - 1) / fat.clusterBytes;
            const std::vector<uint64_t> chain =
                fatChain(fat, cluster, static_cast<size_t>(want) + 1);
            const bool ok =
                !chain.empty() && chain.size() == want && fat.endOfChain(fat.entry(chain.back()));
            const uint64_t far =
                chain.empty() ? 0 : fat.tableOffset(*std::max_element(chain.begin(), chain.end()));
            s.check(ok, std::max(entryAt, far));
            if (ok) {
                checkFileTail(a, s, fat.clusterOffset(chain.back()), fat.clusterBytes, size);
            }
        }
    }
}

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
    const uint64_t totalSectors = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    const uint64_t fatSectors = le16(boot + 22) != 0 ? le16(boot + 22) : le32(boot + 36);
    if (fat.bps < 512 || fat.bps > 4096 || !isPowerOfTwo(fat.bps) || !isPowerOfTwo(spc) ||
        reserved == 0 || fats == 0 || fats > 2 || fatSectors == 0 || totalSectors == 0) {
        return false;
    }
    fat.clusterBytes = spc * fat.bps;
    const uint64_t rootSectors = (rootEntries * 32ULL + fat.bps - 1) / fat.bps;
    const uint64_t dataSector = reserved + fats * fatSectors + rootSectors;
    if (dataSector >= totalSectors) {
        return false;
    }
    fat.dataStart = dataSector * fat.bps;
    fat.clusters = (totalSectors - dataSector) / spc;
    fat.bits = fat.clusters < 4085 ? 12 : fat.clusters < 65525 ? 16 : 32;
    s.recognised = true;

    const uint64_t fatBytes = std::min<uint64_t>(fatSectors * fat.bps, kMaxFatBytes);
    const uint64_t fatStart = base + static_cast<uint64_t>(reserved) * fat.bps;
    fat.tableStart = fatStart;
    fat.table = a.bytes(fatStart, static_cast<size_t>(fatBytes));
    // The copies of the table agree sector by sector.
    if (fats == 2) {
        std::vector<uint8_t> copy(fat.bps);
        for (uint64_t at = 0; at < fatBytes; at += fat.bps) {
            if (!a.read(fatStart + fatSectors * fat.bps + at, fat.bps, copy.data())) {
                break;
            }
            const uint8_t* first = &fat.table[static_cast<size_t>(at)];
            if (IsFilledWith(first, fat.bps, 0) && IsFilledWith(copy.data(), fat.bps, 0)) {
                continue;
            }
            s.check(std::memcmp(first, copy.data(), fat.bps) == 0,
                    fatStart + fatSectors * fat.bps + at);
        }
    }
    bool past = false;
    for (uint64_t c = 2; c < fat.clusters + 2 && !past; ++c) {
        checkUnit(a, s, fat.entry(c) != 0, fat.clusterOffset(c), fat.clusterBytes, past);
    }
    TFatDir root;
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

struct TRun {
    int64_t lcn;  // -1 for a sparse run
    uint64_t length;
};

std::vector<TRun> decodeRuns(const uint8_t* p, const uint8_t* end) {
    std::vector<TRun> runs;
    int64_t lcn = 0;
    while (p < end && *p != 0 && runs.size() < 256) {
        const int lengthBytes = *p & 15;
        const int offsetBytes = *p >> 4;
        ++p;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
            end - p < lengthBytes + offsetBytes) {
            break;
        }
        uint64_t length = 0;
        for (int i = 0; i < lengthBytes; ++i) {
            length |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        p += lengthBytes;
        if (offsetBytes == 0) {
            runs.push_back({-1, length});
            continue;
        }
        uint64_t offset = 0;
        for (int i = 0; i < offsetBytes; ++i) {
            offset |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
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
    if (count < 2 || usa + count * 2 > r.size() || (count - 1) * 512 > r.size()) {
        return false;
    }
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
    if (attr[8] == 0 || length < 0x40) {
        return {};
    }
    const uint16_t runsAt = le16(attr + 0x20);
    if (runsAt >= length) {
        return {};
    }
    return decodeRuns(attr + runsAt, attr + length);
}

bool checkNtfs(const TAssembly& a, uint64_t base, TStructure& s) {
    uint8_t boot[512];
    if (!a.read(base, sizeof boot, boot) || std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
        return false;
    }
    const uint32_t bps = le16(boot + 11);
    const uint32_t spcByte = boot[13];
    const uint32_t spc = spcByte <= 128 ? spcByte : 1U << std::min<uint32_t>(256 - spcByte, 16);
    const auto perRecord = static_cast<int8_t>(boot[64]);
    if (bps < 512 || bps > 4096 || !isPowerOfTwo(bps) || !isPowerOfTwo(spc)) {
        return false;
    }
    const uint64_t cluster = static_cast<uint64_t>(spc) * bps;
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
    if (readRecordAt(base + mftLcn * cluster)) {
        forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
            if (type == 0x80 && attr[9] == 0) {
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
                if (!runs.empty()) {
                    mft = runs;
                }
            }
        });
    }
    std::vector<uint64_t> recordOffsets;
    for (const TRun& run : mft) {
        for (uint64_t c = 0; c < run.length && recordOffsets.size() < kMaxMftRecords; ++c) {
            for (uint64_t r = 0; r < std::max<uint64_t>(cluster / recordSize, 1) &&
                                 (r == 0 || recordSize < cluster);
                 ++r) {
                recordOffsets.push_back(
                    run.lcn < 0 ? 0 : base + (run.lcn + c) * cluster + r * recordSize);
            }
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
        if (IsFilledWith(record.data(), record.size(), 0)) {
            continue;
        }
        // Each record in its numbered place.
        const bool fixed = fixRecord(record);
        const bool numbered = fixed && le16(&record[4]) >= 0x30 && le32(&record[0x2C]) == i;
        s.check(numbered, recordOffsets[i]);
        if (!numbered || (le16(&record[0x16]) & 1) == 0) {
            continue;
        }
        forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
            if (type == 0xA0) {  // index blocks of a directory
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
                uint8_t magic[4];
                const uint64_t at =
                    runs.empty() ? 0 : base + static_cast<uint64_t>(runs[0].lcn) * cluster;
                if (!runs.empty() && runs[0].lcn >= 0 && a.read(at, 4, magic)) {
                    s.check(std::memcmp(magic, "INDX", 4) == 0, std::max(at, recordOffsets[i]));
                }
            } else if (type == 0x80 && i == 6 && attr[9] == 0) {
                bitmapRuns = nonResidentRuns(attr, length);
            }
        });
        // A file's unnamed data, written from its first cluster.
        if (i >= 16 && (le16(&record[0x16]) & 2) == 0) {
            forEachAttribute(record, [&](uint32_t type, const uint8_t* attr, uint32_t length) {
                if (type != 0x80 || attr[9] != 0 || attr[8] == 0 || length < 0x40 ||
                    le64(attr + 0x10) != 0) {
                    return;
                }
                const uint64_t size = le64(attr + 0x30);
                const std::vector<TRun> runs = nonResidentRuns(attr, length);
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

// ---- The volume at the assembled start ---------------------------------------------

bool checkVolume(const TAssembly& a, uint64_t base, TStructure& s) {
    return checkNtfs(a, base, s) || checkFat(a, base, s) || checkExt2(a, base, s);
}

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
        if (entry[4] == 0 || first == 0 || le32(entry + 12) == 0 ||
            (entry[0] != 0 && entry[0] != 0x80)) {
            continue;
        }
        s.recognised = true;
        s.check(checkVolume(a, static_cast<uint64_t>(first) * 512, s),
                static_cast<uint64_t>(first) * 512);
        break;
    }
    return s;
}

}  // namespace

TProbeMeasures MeasureLayout(const TProbeWindows& windows, const TRAIDParameters& params,
                             int64_t assembledBlocks, int64_t parityCheckLimit) {
    TProbeMeasures m;
    const int64_t S = params.stripeSectors();
    if (!params.isValid() || S < 1 || assembledBlocks < 1) {
        return m;
    }
    const TAssembly a(windows, params, assembledBlocks);
    const bool parity = params.parityRotation() != TParityRotation::none;

    // One pass over the stripe units: the entropy jump of the assembly at
    // each boundary, and whether the member has a sharp boundary where the
    // unit ends on it that the assembly smooths over.
    double jumps = 0;
    int64_t boundaries = 0;
    int64_t total = 0;
    int64_t good = 0;
    const int64_t units = (assembledBlocks + S - 1) / S;
    float lastBefore = 0;
    double pendingMember = -1;  // member jump at the end of the unit before
    std::array<const float*, TRAIDParameters::kMaxDisks> shown{};
    std::array<const float*, TRAIDParameters::kMaxDisks> own{};
    std::array<int64_t, TRAIDParameters::kMaxDisks> firstSectors{};
    for (int c = 0; c < params.diskCount(); ++c) {
        shown[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), parity);
        own[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), false);
        firstSectors[static_cast<size_t>(c)] = params.getFirstSector(c);
    }
    for (int64_t u = 0; u < units; ++u) {
        int32_t column = 0;
        int32_t parityColumn = 0;
        int64_t row = 0;
        params.computeRowCol(u, column, row, parityColumn);
        const int64_t start = firstSectors[static_cast<size_t>(column)] + row * S;
        const float* e = shown[static_cast<size_t>(column)];
        const bool inside = e != nullptr && start >= 0 && start + S <= windows.blocks();
        const float first = inside ? e[start] : 0.0F;
        if (u > 0) {
            const double jump = std::fabs(static_cast<double>(first) - lastBefore);
            jumps += jump;
            ++boundaries;
            if (pendingMember > 0.5) {
                ++total;
                good += jump < 0.5 ? 1 : 0;
            }
        }
        lastBefore = inside ? e[start + S - 1] : 0.0F;
        const float* direct = own[static_cast<size_t>(column)];
        const int64_t end = start + S;
        pendingMember = direct != nullptr && end >= 1 && end < windows.blocks()
                            ? std::fabs(static_cast<double>(direct[end]) - direct[end - 1])
                            : -1;
    }
    m.cmp = boundaries > 0 ? jumps / static_cast<double>(boundaries) : 0.0;
    m.rawdelta = total > 0 ? static_cast<double>(good) / static_cast<double>(total) : 0.0;

    // Entropy jumps inside the members at their stripe boundaries.
    double sum = 0;
    int used = 0;
    for (int i = 0; i < params.diskCount(); ++i) {
        const float* e = windows.entropy(params.diskOrder(i), false);
        const int64_t fs = params.getFirstSector(i);
        if (e == nullptr || fs >= windows.blocks()) {
            continue;
        }
        const int64_t memberUnits = (windows.blocks() - fs) / S;
        double memberJumps = 0;
        int64_t count = 0;
        for (int64_t k = 1; k < memberUnits; ++k) {
            const int64_t at = fs + k * S;
            memberJumps += std::fabs(static_cast<double>(e[at]) - e[at - 1]);
            ++count;
        }
        sum += count > 0 ? memberJumps / static_cast<double>(count) : 0.0;
        ++used;
    }
    m.raiddelta = used > 0 ? sum / used : 0.0;

    // Parity of the first rows, where they hold data.
    if (parity && windows.allPresent()) {
        const std::vector<uint8_t>& holds = windows.parityHolds();
        const std::vector<uint8_t>& zero = windows.allZero();
        int64_t first = 0;
        while (first <= parityCheckLimit && first < assembledBlocks) {
            const int64_t end = std::min(assembledBlocks, (first / S + 1) * S);
            a.forEachPiece(first, end, [&](int64_t, int64_t k, int slot, int64_t block) {
                for (int64_t b = block;
                     slot >= 0 && b < block + k && b < static_cast<int64_t>(zero.size()); ++b) {
                    if (zero[static_cast<size_t>(b)] == 0) {
                        ++m.parityChecks;
                        m.parityFailures += holds[static_cast<size_t>(b)] != 0 ? 0 : 1;
                    }
                }
            });
            first = end;
        }
    }
    m.prate = m.parityChecks == 0 ? 1.0
                                  : static_cast<double>(m.parityChecks - m.parityFailures) /
                                        static_cast<double>(m.parityChecks);

    // Parity where data belongs: a block of a row's parity holds data
    // wherever any data block of the row does (unless they cancel out), so
    // a layout that shows a data block in the parity's place leaves a parity
    // block of zeros beside data.
    if (parity) {
        const int n = params.diskCount();
        const int64_t rows = (assembledBlocks + S * (n - 1) - 1) / (S * (n - 1));
        int64_t exposed = 0;
        int64_t withData = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const int slot = params.diskOrder(params.computeParityCol(row));
            const int64_t first = params.getFirstSector(0) + row * S;
            withData += windows.blocksWithData(first, first + S);
            exposed += windows.dataShownInPlaceOfParity(slot, first, first + S);
        }
        m.exposure = static_cast<double>(exposed) / static_cast<double>(withData + 1);
    }

    const TStructure s = findStructure(a, static_cast<uint64_t>(S) * windows.blockSize());
    if (s.recognised) {
        // Checks beyond the first stripe unit weigh ten times those inside.
        const double inside =
            (s.records.pass - s.beyond.pass) - 2.0 * (s.records.fail - s.beyond.fail);
        const double beyond = s.beyond.pass - 2.0 * s.beyond.fail;
        m.structure = std::tanh((1.0 + beyond + 0.1 * inside) / 1000.0);
        m.beyondChecks = static_cast<int64_t>(s.beyond.pass + s.beyond.fail);
        m.beyondPassed = static_cast<int64_t>(s.beyond.pass);
        m.allocation = s.allocation.rate();
    }
    return m;
}

double ProbeScore(const TProbeMeasures& m) {
    const double entropyScore = (1.0 - m.cmp) * m.raiddelta * m.rawdelta * m.prate;
    return 0.5 + 0.3 * m.structure - 0.1 * std::min(1.0, 4.0 * m.exposure) + 0.01 * m.allocation +
           0.01 * m.prate + 0.001 * entropyScore;
}

bool ProbeScoresWithinNoise(double a, double b) {
    return std::fabs(a - b) < kProbeScoreNoise;
}

}  // namespace kv
