#include "fs/ntfs/ntfsrecordmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// FILE record header fields.
constexpr size_t kFirstAttributeAt = 0x14;
constexpr size_t kFlagsAt = 0x16;
constexpr size_t kBytesInUseAt = 0x18;
constexpr size_t kBaseReferenceAt = 0x20;
constexpr uint16_t kRecordInUse = 0x01;
// Attribute header fields of a resident attribute.
constexpr size_t kAttrHeaderSize = 0x18;
constexpr size_t kValueLengthAt = 0x10;
constexpr size_t kValueOffsetAt = 0x14;
// The fixed part of a $FILE_NAME value, up to its name.
constexpr size_t kFileNameFixed = 0x42;
constexpr size_t kNameSpaceAt = 0x41;
// The names of a record whose attribute list leads to more of them.
constexpr int kUncountedNames = std::numeric_limits<int>::max();
// The $MFT is read in pieces of this size.
constexpr int64_t kReadPiece = 1 << 20;

const std::vector<int64_t> kNoChildren;

}  // namespace

void TNTFSRecordMap::addRecord(int64_t mftNo, uint8_t* image, size_t size) {
    if (mftNo < kFirstChild || size < 0x30 || std::memcmp(image, "FILE", 4) != 0) {
        return;
    }
    ApplyUpdateSequence(image, size);
    if ((GetLE16(image + kFlagsAt) & kRecordInUse) == 0 || GetLE64(image + kBaseReferenceAt) != 0) {
        return;
    }
    const size_t used = std::min<size_t>(GetLE32(image + kBytesInUseAt), size);
    // The folders the record names, with its items in each.
    std::vector<std::pair<int64_t, int>> named;
    // Names may go on in extension records: how many is not known here.
    bool spread = false;
    for (size_t at = GetLE16(image + kFirstAttributeAt);
         at <= used && used - at >= kAttrHeaderSize;) {
        const uint8_t* a = image + at;
        const uint32_t type = GetLE32(a);
        const uint32_t length = GetLE32(a + 4);
        if (type == kAttrEnd || length < kAttrHeaderSize || length > used - at) {
            break;
        }
        spread = spread || type == kAttrAttributeList;
        if (type == kAttrFileName && a[8] == 0) {
            const uint32_t valueLength = GetLE32(a + kValueLengthAt);
            const uint16_t valueAt = GetLE16(a + kValueOffsetAt);
            if (valueAt <= length && valueLength >= kFileNameFixed &&
                valueLength <= length - valueAt) {
                const int64_t parent = MFTRefToNo(GetLE64(a + valueAt));
                if (parent != mftNo) {
                    auto it = std::find_if(named.begin(), named.end(),
                                           [&](const auto& n) { return n.first == parent; });
                    if (it == named.end()) {
                        it = named.insert(named.end(), {parent, 0});
                    }
                    // A DOS name is the same item as its Win32 name.
                    it->second += a[valueAt + kNameSpaceAt] == kNameSpaceDOS ? 0 : 1;
                }
            }
        }
        at += length;
    }
    for (const auto& [parent, items] : named) {
        children_[parent].push_back(mftNo);
        if (items > 1 || spread) {
            names_[{parent, mftNo}] = spread ? kUncountedNames : items;
        }
    }
}

int TNTFSRecordMap::namesIn(int64_t parent, int64_t mftNo) const {
    const auto it = names_.find({parent, mftNo});
    return it == names_.end() ? 1 : it->second;
}

namespace {

// The records of [from, to) from number kFirstChild on that count as in use:
// their bit in inUse (inUseBytes bytes) is set or lies past it; all of them
// without inUse.
int64_t CountInUse(const uint8_t* inUse, size_t inUseBytes, int64_t from, int64_t to) {
    from = std::max(from, TNTFSRecordMap::kFirstChild);
    if (from >= to) {
        return 0;
    }
    if (inUse == nullptr) {
        return to - from;
    }
    const auto bits = static_cast<int64_t>(inUseBytes) * 8;
    int64_t count = to > bits ? to - std::max(from, bits) : 0;
    const int64_t end = std::min(to, bits);
    for (int64_t m = from; m < end;) {
        if (m % 8 == 0 && end - m >= 8) {
            count += std::popcount(inUse[m / 8]);
            m += 8;
        } else {
            count += (inUse[m / 8] >> (m % 8)) & 1;
            ++m;
        }
    }
    return count;
}

// The records of the entries whose bytes begin within what the $MFT's runs
// hold (the size its reads stop at); the others cannot be read. Asked after
// each read, which resolves the data attribute first.
int64_t ReachableRecords(TFileRecord& mft, uint32_t recordSize, int64_t entries) {
    try {
        if (mft.mainData == nullptr) {
            return 0;
        }
        const int64_t bytes = std::max<int64_t>(mft.mainData->boundedDataSize(), 0);
        return std::min(entries, bytes / recordSize + (bytes % recordSize != 0 ? 1 : 0));
    } catch (const std::exception&) {
        return entries;
    }
}

}  // namespace

void TNTFSRecordMap::build(TFileRecord& mft, uint32_t recordSize, int64_t entries,
                           const uint8_t* inUse, size_t inUseBytes, int64_t checkedFrom) {
    children_.clear();
    names_.clear();
    unread_ = 0;
    if (recordSize == 0 || entries <= 0) {
        return;
    }
    // A piece holds no more records than the table has: a small table's
    // read made and cleared a megabyte.
    const int64_t perPiece = std::min(std::max<int64_t>(kReadPiece / recordSize, 1), entries);
    // Not cleared: the read writes every byte it counts and only those are
    // looked at (a hostile $MFT whose runs end early made a megabyte cleared
    // for a few records read).
    const auto pieceSize = static_cast<size_t>(perPiece * recordSize);
    const auto piece = std::make_unique_for_overwrite<uint8_t[]>(pieceSize);
    // Records past what the runs hold are counted, not read one piece at a
    // time: a hostile data size claims trillions of them.
    int64_t reachable = entries;
    int64_t first = 0;
    for (; first < reachable; first += perPiece) {
        const int64_t n = std::min(perPiece, entries - first);
        int64_t position = first * recordSize;
        int64_t got = 0;
        TExtentReadResult account;
        mft.readData(position, n * recordSize, piece.get(), pieceSize, got, false, &account);
        reachable = ReachableRecords(mft, recordSize, entries);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t m = first + i;
            const int64_t at = i * recordSize;
            bool unread = at + recordSize > got;
            // Records read whole but in doubt are taken (their folders are
            // named); only zeros for sectors not read are no record.
            for (const TByteDoubt& d : account.doubts.ranges()) {
                const int64_t from = d.offset - first * recordSize;
                unread = unread || (d.bytes == TDisk::kZerosPhrase && from < at + recordSize &&
                                    at < from + d.length);
            }
            unread = unread || (checkedFrom >= 0 && m >= checkedFrom &&
                                !IsRecordNumbered(piece.get() + at, recordSize, m));
            if (unread) {
                unread_ += CountInUse(inUse, inUseBytes, m, m + 1);
                continue;
            }
            addRecord(m, piece.get() + at, recordSize);
        }
    }
    unread_ += CountInUse(inUse, inUseBytes, first, entries);
}

const std::vector<int64_t>& TNTFSRecordMap::childrenOf(int64_t parent) const {
    const auto it = children_.find(parent);
    return it == children_.end() ? kNoChildren : it->second;
}

}  // namespace kv
