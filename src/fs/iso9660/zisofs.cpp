/*
 * Finds the Rock Ridge entry that marks a file as zisofs-compressed and serves the file's content
 * from its stored data. The parsing functions keep no state; what they find fills the TZisofsInfo
 * a TZisofsDecoder is made with. The decoder checks the header and loads the block pointers at the
 * first read that asks for content, then inflates one block at a time into a buffer it keeps for
 * later reads. Reads change that buffer, so calls on one decoder must not overlap.
 */
#include "fs/iso9660/zisofs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr size_t kEntryHeader = 4;  // signature, length, version
constexpr size_t kZFLength = 16;
constexpr size_t kCELength = 28;
// Blocks of 32768 to 131072 bytes are accepted, which also bounds the shift and the buffers
// computed from the value.
constexpr uint32_t kSmallestBlockLog2 = 15;
constexpr uint32_t kLargestBlockLog2 = 17;
// The header mkisofs and xorriso write: magic, size, header size / 4,
// block size log2 and two reserved bytes.
constexpr uint32_t kHeaderBytes = 16;
// Beyond this a header size is not one any tool writes.
constexpr uint32_t kLargestHeader = 1020;

// The block of a "ZF" entry's data: algorithm "pz", header size / 4, block
// size log2, the size in both byte orders.
bool readZF(const uint8_t* entry, TZisofsInfo& info) {
    // The caller has checked that the entry has at least 16 bytes, so every index used here lies
    // inside it.
    if (entry[4] != 'p' || entry[5] != 'z') {
        return false;
    }
    const uint32_t size = GetLE32(entry + 8);
    // Both copies of the size must agree; a mismatch leaves info untouched and the caller's walk
    // goes on.
    if (size != GetBE32(entry + 12)) {
        return false;
    }
    info.size = size;
    // The header size is counted in units of 4 bytes: a 4 means 16 bytes. loadPointers checks the
    // ranges of both values later.
    info.headerSize = uint32_t{entry[6]} * 4;
    info.blockLog2 = entry[7];
    return true;
}

}  // namespace

bool HasZisofsMagic(const uint8_t* data, size_t length) {
    return data != nullptr && length >= sizeof(ZisofsMagic) &&
           std::memcmp(data, ZisofsMagic, sizeof(ZisofsMagic)) == 0;
}

bool BeginsLikeZisofs(const uint8_t* data, size_t length) {
    static constexpr uint8_t kVersion2Magic[8] = {0xEF, 0x22, 0x55, 0xA1, 0xBC, 0x1B, 0x95, 0xA0};
    return HasZisofsMagic(data, length) ||
           (data != nullptr && length >= sizeof(kVersion2Magic) &&
            std::memcmp(data, kVersion2Magic, sizeof(kVersion2Magic)) == 0);
}

// Walks this one area only; following next is left to the caller. The walk stops at a usable "ZF"
// entry, so next then holds a "CE" entry only if one came before it.
bool FindZisofsEntry(const uint8_t* area, size_t length, TZisofsInfo& info,
                     TSuspContinuation& next) {
    next = TSuspContinuation();
    size_t at = 0;
    while (at + kEntryHeader <= length) {
        const uint8_t* entry = area + at;
        // The length counts the whole entry with its header. A zero would leave the walk at the
        // same place for ever.
        const size_t entryLength = entry[2];
        // Padding, or an entry that leaves the area: the entries end.
        if (entryLength < kEntryHeader || at + entryLength > length) {
            break;
        }
        if (entry[0] == 'Z' && entry[1] == 'F' && entryLength >= kZFLength && readZF(entry, info)) {
            return true;
        }
        // Each field is recorded in both byte orders and is taken only when the two agree. Of
        // several "CE" entries the last one stands.
        if (entry[0] == 'C' && entry[1] == 'E' && entryLength >= kCELength &&
            GetLE32(entry + 4) == GetBE32(entry + 8) &&
            GetLE32(entry + 12) == GetBE32(entry + 16) &&
            GetLE32(entry + 20) == GetBE32(entry + 24)) {
            next.block = GetLE32(entry + 4);
            next.offset = GetLE32(entry + 12);
            next.length = GetLE32(entry + 20);
        }
        // "ST" ends the entries of the area.
        if (entry[0] == 'S' && entry[1] == 'T') {
            break;
        }
        at += entryLength;
    }
    return false;
}

// A negative stored size becomes 0, which no header and table fit in, so loadPointers refuses it.
TZisofsDecoder::TZisofsDecoder(const TZisofsInfo& info, int64_t storedSize, TStoredReader reader)
    : info_(info), storedSize_(std::max<int64_t>(storedSize, 0)), reader_(std::move(reader)) {}

// The last block may be short: with 70000 bytes in blocks of 32768, block 2 has 70000 - 65536 =
// 4464. The index must be below blockCount_.
int64_t TZisofsDecoder::blockBytes(int64_t index) const {
    return std::min(blockSize_, info_.size - index * blockSize_);
}

bool TZisofsDecoder::loadPointers() {
    if (loaded_) {
        return headerHolds_;
    }
    // Set before the checks, so a failure is remembered and neither tried nor logged again at the
    // next read.
    loaded_ = true;
    if (info_.size < 0 || info_.size > std::numeric_limits<uint32_t>::max() ||
        info_.blockLog2 < kSmallestBlockLog2 || info_.blockLog2 > kLargestBlockLog2 ||
        info_.headerSize < kHeaderBytes || info_.headerSize > kLargestHeader) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "zisofs entry not usable: size %d, header %d bytes, block 2^%d",
                              info_.size, int64_t{info_.headerSize}, int64_t{info_.blockLog2});
        return false;
    }
    blockSize_ = int64_t{1} << info_.blockLog2;
    // Rounds up: 70000 bytes in blocks of 32768 make 3 blocks. The table has one pointer more,
    // here 4 in 16 bytes, since a block ends where the next begins.
    blockCount_ = (info_.size + blockSize_ - 1) / blockSize_;
    const int64_t tableBytes = (blockCount_ + 1) * 4;
    // Checked before the table is allocated, so the stored size limits how much memory the entry
    // can ask for.
    if (info_.headerSize + tableBytes > storedSize_) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "zisofs block pointers (%d bytes) do not fit in the %d bytes stored",
                              tableBytes, storedSize_);
        return false;
    }
    uint8_t header[kHeaderBytes];
    TExtentReadResult read = reader_(header, kHeaderBytes, 0);
    // The stored header must name the same content size and block size as the directory entry.
    if (!read.complete() || !read.doubts.empty() || !HasZisofsMagic(header, sizeof(header)) ||
        GetLE32(header + 8) != info_.size || header[13] != info_.blockLog2) {
        globalLogger().Log(TLogLevel::WARNING, "zisofs header does not hold");
        return false;
    }
    std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
    read = reader_(table.data(), tableBytes, info_.headerSize);
    if (!read.complete() || !read.doubts.empty()) {
        globalLogger().Log(TLogLevel::WARNING, "zisofs block pointers could not be read");
        return false;
    }
    pointers_.resize(static_cast<size_t>(blockCount_ + 1));
    // Pointers are offsets from the start of the stored data. decodeBlock checks them pair by
    // pair, so one bad pointer costs only the blocks next to it.
    for (size_t i = 0; i < pointers_.size(); ++i) {
        pointers_[i] = GetLE32(table.data() + 4 * i);
    }
    headerHolds_ = true;
    return true;
}

// On failure block_ is all zeros. The reader's result reaches stored only if the compressed bytes
// were asked for, which lets read tell a medium failure from bad data.
bool TZisofsDecoder::decodeBlock(int64_t index, TExtentReadResult& stored) {
    const int64_t expected = blockBytes(index);
    block_.assign(static_cast<size_t>(expected), 0);
    const int64_t first = pointers_[static_cast<size_t>(index)];
    const int64_t end = pointers_[static_cast<size_t>(index) + 1];
    const int64_t dataStart = info_.headerSize + (blockCount_ + 1) * 4;
    // No block may begin inside the header or the table: with a 16-byte header and 4 pointers,
    // data starts at 32.
    if (first < dataStart || end < first || end > storedSize_) {
        return false;
    }
    if (end == first) {
        return true;  // a block of zeros is not stored
    }
    // zlib's output of a block that does not shrink is barely larger.
    if (end - first > 2 * blockSize_ + 64) {
        return false;
    }
    std::vector<uint8_t> packed(static_cast<size_t>(end - first));
    stored = reader_(packed.data(), end - first, first);
    if (!stored.complete() || !stored.doubts.empty()) {
        return false;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = packed.data();
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = block_.data();
    stream.avail_out = static_cast<uInt>(block_.size());
    // The output buffer is exactly one block, so a stream that holds more does not reach its end,
    // and one that holds less fails the total_out comparison.
    const int status = inflate(&stream, Z_FINISH);
    const bool whole = status == Z_STREAM_END && stream.total_out == block_.size();
    inflateEnd(&stream);
    if (!whole) {
        // Inflate may have written part of the block before it failed; a failed block must read as
        // zeros throughout.
        std::fill(block_.begin(), block_.end(), 0);
    }
    return whole;
}

TExtentReadResult TZisofsDecoder::read(uint8_t* buffer, int64_t count, int64_t offset) {
    TExtentReadResult result;
    if (buffer == nullptr || offset < 0 || count <= 0 || offset >= info_.size) {
        return result;
    }
    count = std::min(count, info_.size - offset);
    std::fill(buffer, buffer + count, 0);
    // Zeroed bytes count as delivered too; the doubts tell which ones they are.
    result.leading = count;
    if (!loadPointers()) {
        result.doubts.add({offset, count, 0, BadHeader, TDisk::kZerosPhrase});
        return result;
    }
    for (int64_t done = 0; done < count;) {
        const int64_t position = offset + done;
        const int64_t index = position >> info_.blockLog2;
        // Offset 40000 with blocks of 32768 lies in block 1 at 7232. A read of 30000 bytes takes
        // 25536 there and the other 4464 from block 2.
        const int64_t inBlock = position - (index << info_.blockLog2);
        const int64_t piece = std::min(count - done, blockBytes(index) - inBlock);
        // A failed block is cached as well, so small successive reads neither read nor inflate it
        // again.
        if (index != cachedIndex_) {
            // decodeBlock can fail before it sets the result; without this reset the previous
            // block's doubts would be given as the cause.
            cachedStored_ = TExtentReadResult();
            cachedGood_ = decodeBlock(index, cachedStored_);
            cachedIndex_ = index;
        }
        if (cachedGood_) {
            std::memcpy(buffer + done, block_.data() + inBlock, static_cast<size_t>(piece));
        } else if (!cachedStored_.doubts.empty()) {
            // The medium failed under the compressed bytes: its reason.
            const TByteDoubt& cause = cachedStored_.doubts.ranges().front();
            result.doubts.add({position, piece, cause.sectors, cause.reason, TDisk::kZerosPhrase});
        } else {
            result.doubts.add({position, piece, 0, BadBlock, TDisk::kZerosPhrase});
        }
        result.pastMediumEnd = result.pastMediumEnd || cachedStored_.pastMediumEnd;
        done += piece;
    }
    return result;
}

}  // namespace kv
