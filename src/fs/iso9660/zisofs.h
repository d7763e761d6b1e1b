// zisofs: files an ISO 9660 volume stores compressed (mkisofs -z, xorriso's
// --zisofs filter, Linux's transparent decompression). A Rock Ridge "ZF"
// entry in the file's directory record says so and gives the size of the
// content; the stored data is a header with the zisofs magic, a table of
// block pointers, and one zlib stream per block (a block whose two pointers
// are equal is all zeros).
//
// Everything here comes from the medium: every count, pointer and length is
// checked against the stored data before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/extents.h"

namespace kv {

// The first bytes of a zisofs file's stored data.
inline constexpr uint8_t ZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

bool HasZisofsMagic(const uint8_t* data, size_t length);
// The data begins with the magic of zisofs or of its second version (64-bit
// sizes, xorriso's -zisofs version_2), which is not decoded here.
bool BeginsLikeZisofs(const uint8_t* data, size_t length);

// What a "ZF" entry says of a file.
struct TZisofsInfo {
    int64_t size = -1;        // bytes of the content; -1: not compressed
    uint32_t headerSize = 0;  // bytes of the header before the block pointers
    uint32_t blockLog2 = 0;   // log2 of the block size

    bool present() const { return size >= 0; }
    bool operator==(const TZisofsInfo&) const = default;
};

// Where a Rock Ridge "CE" entry says the system use entries go on: bytes of
// the volume's block.
struct TSuspContinuation {
    int64_t block = 0;
    int64_t offset = 0;
    int64_t length = 0;
};

// Walks the system use entries of one area. Answers true when it met a "ZF"
// entry of the paged zlib kind (info is set); a "CE" entry met on the way is
// put in next (next.length 0 when none).
bool FindZisofsEntry(const uint8_t* area, size_t length, TZisofsInfo& info,
                     TSuspContinuation& next);

// The uncompressed content of a zisofs file, read block by block from its
// stored data. Blocks that do not decode read as zeros and are named in the
// read's doubts, with the stored bytes' own doubts where the medium failed.
class TZisofsDecoder {
public:
    // Reads count bytes of the stored data at offset into buffer.
    using TStoredReader = std::function<TExtentReadResult(uint8_t*, int64_t, int64_t)>;

    // The reasons a doubt of the content gives.
    static constexpr const char* BadHeader =
        "its zisofs header does not hold, so its compressed data cannot be decoded";
    static constexpr const char* BadBlock = "zisofs-compressed data that does not decode";

    TZisofsDecoder(const TZisofsInfo& info, int64_t storedSize, TStoredReader reader);

    // Fills count bytes of the content at offset (within the content's
    // size); the result's doubts name the bytes that are zeros and why.
    TExtentReadResult read(uint8_t* buffer, int64_t count, int64_t offset);

private:
    bool loadPointers();
    // Decodes block index into block_; false when it does not decode.
    bool decodeBlock(int64_t index, TExtentReadResult& stored);
    int64_t blockBytes(int64_t index) const;

    TZisofsInfo info_;
    int64_t storedSize_;
    TStoredReader reader_;
    int64_t blockSize_ = 0;
    int64_t blockCount_ = 0;
    bool loaded_ = false;
    bool headerHolds_ = false;
    std::vector<uint32_t> pointers_;
    // The last block decoded.
    int64_t cachedIndex_ = -1;
    bool cachedGood_ = false;
    TExtentReadResult cachedStored_;
    std::vector<uint8_t> block_;
};

}  // namespace kv
