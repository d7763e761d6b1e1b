#include "carving/analysers/zstdstreamend.h"

#include <array>

#include "carving/datastream.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528;
// Skippable frames: magic 0x184D2A50 to 0x184D2A5F, a 4-byte size, data.
constexpr uint32_t kZstdSkippableMagic = 0x184D2A50;
constexpr uint32_t kZstdSkippableMask = 0xFFFFFFF0;
constexpr int32_t kZstdMagicSize = 4;
constexpr int32_t kZstdBlockHeader = 3;
constexpr int32_t kZstdChecksum = 4;
// No block holds more than 128 KiB, compressed or not.
constexpr int64_t kZstdMaxBlock = 128 << 10;
constexpr int32_t kZstdMaxFrames = 64;
// Bytes of the frame header after the descriptor: window, dictionary id and
// content size fields, as the descriptor's bits choose them.
constexpr std::array<int64_t, 4> kZstdDictionaryIdSize = {0, 1, 2, 4};
constexpr std::array<int64_t, 4> kZstdContentSizeSize = {0, 2, 4, 8};

enum class TZstdFrame { None, Skippable, Zstd };

// Up to count bytes at at, within [at, end); nullptr when they cannot be read.
const uint8_t* zstdBytesAt(TDataStream& stream, int64_t at, int64_t count, int64_t end) {
    return at >= 0 && at + count <= end && stream.SetPosition(at) >= 0
               ? stream.getData(static_cast<int32_t>(count))
               : nullptr;
}

// Whether the byte at at, the last of a bit stream, is not zero: a stream
// read backwards ends with a 1 bit that marks where its bits begin.
bool zstdStreamEndAt(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* last = zstdBytesAt(stream, at, 1, end);
    return last != nullptr && *last != 0;
}

// Where a compressed block's literals section, at at, ends (one past); -1
// when its header or its streams' ends are none the format allows. end:
// the block's end.
int64_t zstdLiteralsEnd(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* header = zstdBytesAt(stream, at, 1, end);
    if (header == nullptr) {
        return -1;
    }
    const uint32_t type = *header & 0x03;
    const uint32_t format = (*header >> 2) & 0x03;
    if (type < 2) {
        // Raw or RLE literals: a 1- to 3-byte header of the size alone.
        const int64_t headerSize = (format & 1) == 0 ? 1 : format == 1 ? 2 : 3;
        const uint8_t* bytes = zstdBytesAt(stream, at, headerSize, end);
        if (bytes == nullptr) {
            return -1;
        }
        const uint32_t size = headerSize == 1 ? uint32_t{bytes[0]} >> 3
                              : headerSize == 2
                                  ? (uint32_t{bytes[0]} >> 4) + (uint32_t{bytes[1]} << 4)
                                  : (GetLE24(bytes) >> 4);
        return at + headerSize + (type == 0 ? size : 1);
    }
    // Huffman-coded: sizes of 10, 14 or 18 bits, one stream or four.
    const int64_t headerSize = format < 2 ? 3 : format == 2 ? 4 : 5;
    const int32_t bits = format < 2 ? 10 : format == 2 ? 14 : 18;
    const uint8_t* bytes = zstdBytesAt(stream, at, headerSize, end);
    if (bytes == nullptr) {
        return -1;
    }
    const uint64_t value = headerSize == 3   ? GetLE24(bytes)
                           : headerSize == 4 ? GetLE32(bytes)
                                             : (GetLE32(bytes) | (uint64_t{bytes[4]} << 32));
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    const auto regenerated = static_cast<int64_t>((value >> 4) & mask);
    const auto compressed = static_cast<int64_t>((value >> (4 + bits)) & mask);
    const int64_t content = at + headerSize;
    const int64_t literalsStop = content + compressed;
    if (regenerated > kZstdMaxBlock || compressed == 0 || literalsStop > end) {
        return -1;
    }
    // The Huffman tree's description (none for treeless literals): a byte
    // below 128 gives the length of its compressed weights, from 128 on the
    // count of its 4-bit weights.
    int64_t streams = content;
    if (type == 2) {
        const uint8_t* tree = zstdBytesAt(stream, content, 1, literalsStop);
        if (tree == nullptr) {
            return -1;
        }
        streams += 1 + (*tree < 128 ? *tree : (*tree - 127 + 1) / 2);
    }
    if (format == 0) {
        return streams < literalsStop && zstdStreamEndAt(stream, literalsStop - 1, end)
                   ? literalsStop
                   : -1;
    }
    // Four streams after a jump table of the first three's sizes.
    const uint8_t* jump = zstdBytesAt(stream, streams, 6, literalsStop);
    if (jump == nullptr) {
        return -1;
    }
    int64_t streamStop = streams + 6;
    for (int32_t i = 0; i < 3; ++i) {
        streamStop += GetLE16(jump + 2 * i);
        if (streamStop >= literalsStop || !zstdStreamEndAt(stream, streamStop - 1, end)) {
            return -1;
        }
    }
    return zstdStreamEndAt(stream, literalsStop - 1, end) ? literalsStop : -1;
}

// Whether a compressed block's content, [at, end), is laid out as the
// format has it: its literals section, then a sequences section whose
// header fits and whose bit stream, to the block's end, has its end mark.
// Nothing is decoded.
bool zstdBlockHolds(TDataStream& stream, int64_t at, int64_t end) {
    const int64_t sequences = zstdLiteralsEnd(stream, at, end);
    const uint8_t* header = sequences >= 0 ? zstdBytesAt(stream, sequences, 1, end) : nullptr;
    if (header == nullptr) {
        return false;
    }
    // No sequences: the block ends with that byte.
    if (*header == 0) {
        return sequences + 1 == end;
    }
    const int64_t countSize = *header < 128 ? 1 : *header < 255 ? 2 : 3;
    const uint8_t* modes = zstdBytesAt(stream, sequences + countSize, 1, end);
    return modes != nullptr && (*modes & 0x03) == 0 && sequences + countSize + 1 < end &&
           zstdStreamEndAt(stream, end - 1, end);
}

TZstdFrame zstdFrameAt(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* magic = at + kZstdMagicSize <= end && stream.SetPosition(at) >= 0
                               ? stream.getData(kZstdMagicSize)
                               : nullptr;
    if (magic == nullptr) {
        return TZstdFrame::None;
    }
    const uint32_t value = GetLE32(magic);
    if (value == kZstdMagic) {
        return TZstdFrame::Zstd;
    }
    return (value & kZstdSkippableMask) == kZstdSkippableMagic ? TZstdFrame::Skippable
                                                               : TZstdFrame::None;
}

// Where a frame whose magic lies at at ends (one past its last byte); -1
// when its header or a block's is none the format allows, or it runs past
// end.
int64_t zstdFrameEnd(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* descriptor =
        at + kZstdMagicSize < end && stream.SetPosition(at + kZstdMagicSize) >= 0
            ? stream.getData(1)
            : nullptr;
    if (descriptor == nullptr || (*descriptor & 0x08) != 0) {
        return -1;
    }
    const bool singleSegment = (*descriptor & 0x20) != 0;
    const bool checksum = (*descriptor & 0x04) != 0;
    const int64_t contentSize = kZstdContentSizeSize[*descriptor >> 6];
    int64_t next = at + kZstdMagicSize + 1 + (singleSegment ? 0 : 1) +
                   kZstdDictionaryIdSize[*descriptor & 0x03] +
                   (singleSegment && contentSize == 0 ? 1 : contentSize);
    for (bool last = false; !last;) {
        const uint8_t* header = next + kZstdBlockHeader <= end && stream.SetPosition(next) >= 0
                                    ? stream.getData(kZstdBlockHeader)
                                    : nullptr;
        if (header == nullptr) {
            return -1;
        }
        const uint32_t value = GetLE24(header);
        const uint32_t type = (value >> 1) & 0x03;
        const uint32_t size = value >> 3;
        // Type 3 is reserved; an RLE block holds its one byte.
        if (type == 3 || size > kZstdMaxBlock) {
            return -1;
        }
        last = (value & 1) != 0;
        const int64_t content = next + kZstdBlockHeader;
        next = content + (type == 1 ? 1 : size);
        if (next > end || (type == 2 && !zstdBlockHolds(stream, content, next))) {
            return -1;
        }
    }
    next += checksum ? kZstdChecksum : 0;
    return next <= end ? next : -1;
}

int64_t zstdSkippableEnd(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* size =
        at + 2 * kZstdMagicSize <= end && stream.SetPosition(at + kZstdMagicSize) >= 0
            ? stream.getData(kZstdMagicSize)
            : nullptr;
    const int64_t next = size != nullptr ? at + 2 * kZstdMagicSize + GetLE32(size) : -1;
    return next <= end ? next : -1;
}

}  // namespace

TStreamEnd zstdStreamEndsAt(TDataStream& stream, int64_t begin, int64_t end) {
    int64_t at = begin;
    for (int32_t frames = 0; frames < kZstdMaxFrames; ++frames) {
        const TZstdFrame frame = zstdFrameAt(stream, at, end);
        if (frames == 0 && frame != TZstdFrame::Zstd) {
            return TStreamEnd::NotIt;
        }
        if (frame == TZstdFrame::None) {
            return TStreamEnd::NoEnd;
        }
        at = frame == TZstdFrame::Zstd ? zstdFrameEnd(stream, at, end)
                                       : zstdSkippableEnd(stream, at, end);
        if (at < 0) {
            return TStreamEnd::NoEnd;
        }
        if (at == end) {
            return TStreamEnd::EndsThere;
        }
    }
    return TStreamEnd::NoEnd;
}

}  // namespace kv
