/*
 * Follows a raw deflate stream through a file without producing its output, to learn where the
 * stream ends and how many bytes it would inflate to. The walk takes block after block: a stored
 * block is skipped by its length, while for the others the code tables are built first and the
 * symbols then followed to the end-of-block mark. Everything is read through one bit buffer, whose
 * lowest bit is the next of the stream and which is refilled from chunks of the file. The reading
 * place therefore runs ahead of the decoded bits, and whatever turns it into a file position must
 * allow for the bytes still buffered.
 */
#include "carving/analysers/deflatewalk.h"

#include <algorithm>

#include "carving/datastream.h"

namespace kv {

namespace {

constexpr int32_t kChunk = 64 << 10;
constexpr int32_t kLengthCodes = 29;
constexpr int32_t kDistanceCodes = 30;
constexpr int32_t kEndOfBlock = 256;
// The distance codes 0-3: distances 1-4, without extra bits.
constexpr int32_t kShortDistanceCodes = 4;

// Indexed by symbol minus 257. Symbol 266 gives index 9: base 13 and one extra bit, so a match of
// 13 or 14 bytes.
constexpr std::array<uint16_t, kLengthCodes> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, kLengthCodes> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself. Symbol 10 has base 33 and four extra bits, so it covers
// distances 33 to 48.
constexpr std::array<uint16_t, kDistanceCodes> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, kDistanceCodes> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// A dynamic block sends the lengths of its code length code in this order and may stop early;
// those not sent stay 0.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Deflate sends a Huffman code from its highest bit, but the bit buffer holds the first bit
// lowest, so table indexes need the code turned round: 110 of length 3 becomes 011. Bits of the
// code at or above the length are ignored, which build relies on.
uint32_t reversed(uint32_t code, int32_t length) {
    uint32_t result = 0;
    for (int32_t i = 0; i < length; ++i) {
        result = (result << 1) | ((code >> i) & 1u);
    }
    return result;
}

}  // namespace

TDeflateWalk::TResult TDeflateWalk::walk(TComfortDataStream& stream, int64_t start, int64_t limit) {
    stream_ = &stream;
    next_ = start;
    // The limit is exclusive and never past the stream's end, so loadByte needs no other bound.
    limit_ = std::min(limit, stream.Size());
    buffer_.clear();
    bufferBase_ = start;
    bitBuffer_ = 0;
    bitCount_ = 0;
    inflated_ = 0;
    TResult result;
    result.end = start;
    uint32_t last = 0;
    uint32_t type = 0;
    while (last == 0) {
        if (!bits(1, last) || !bits(2, type)) {
            result.end = next_;
            return result;
        }
        bool read = false;
        if (type == 0) {
            read = stored();
        } else if (type == 1) {
            fixedCodes();
            read = codes();
        } else if (type == 2) {
            read = dynamicCodes() && codes();
        }
        if (!read) {
            // Whole bytes still in the bit buffer are not given back here, so after a failure the
            // end can lie several bytes past the last bit decoded.
            result.end = std::min(next_, limit_);
            return result;
        }
    }
    result.ended = true;
    // Gives back whole bytes loaded but not used. With next_ at 100 and 19 bits left, two bytes
    // are unread and the end is 98; the other 3 bits are the padding of byte 97.
    result.end = next_ - bitCount_ / 8;
    result.inflated = inflated_;
    return result;
}

// Appends the byte at next_ above the bits held. This needs the bits above bitCount_ to be zero
// and room for eight more. A chunk is read when next_ has left the buffer, by running off its end
// or by the jump over a stored block.
bool TDeflateWalk::loadByte() {
    const int64_t at = next_ - bufferBase_;
    if (at < 0 || at >= static_cast<int64_t>(buffer_.size())) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(kChunk, limit_ - next_));
        if (count <= 0 || stream_->Seek(next_, TSeekOrigin::soBeginning) != next_) {
            return false;
        }
        buffer_.resize(static_cast<size_t>(count));
        const int32_t read = stream_->Read(count, buffer_.data());
        buffer_.resize(static_cast<size_t>(std::max(read, 0)));
        bufferBase_ = next_;
        if (buffer_.empty()) {
            return false;
        }
    }
    bitBuffer_ |= static_cast<uint64_t>(buffer_[static_cast<size_t>(next_ - bufferBase_)])
                  << bitCount_;
    bitCount_ += 8;
    ++next_;
    return true;
}

// On false the bits that could be loaded stay in the buffer, so callers near the end of the data
// may ignore the result and test bitCount_ instead.
bool TDeflateWalk::fill(int32_t count) {
    while (bitCount_ < count) {
        if (!loadByte()) {
            return false;
        }
    }
    return true;
}

// A count of 0 succeeds with value 0, which codes uses for symbols without extra bits. On failure
// nothing is consumed.
bool TDeflateWalk::bits(int32_t count, uint32_t& value) {
    if (!fill(count)) {
        return false;
    }
    value = static_cast<uint32_t>(bitBuffer_ & ((uint64_t{1} << count) - 1));
    bitBuffer_ >>= count;
    bitCount_ -= count;
    return true;
}

bool TDeflateWalk::decode(const THuffman& code, int32_t& symbol) {
    // The result is ignored because the last codes of a stream may be shorter than FastBits.
    // Missing bits read as zeros in the index, so the length found must also fit in bitCount_.
    fill(FastBits);
    const auto fast = static_cast<size_t>(bitBuffer_ & ((1u << FastBits) - 1));
    const int32_t length = code.fastLength[fast];
    if (length != 0 && length <= bitCount_) {
        symbol = code.fastSymbol[fast];
        bitBuffer_ >>= length;
        bitCount_ -= length;
        return true;
    }
    // A longer code, bit by bit in canonical order.
    int32_t value = 0;
    // Here first is the lowest code of the current length and index the place of its symbol. With
    // code lengths 1, 2, 2 and bits 1, 0: at length 1 the value 1 is not below 0 + 1, so first
    // becomes 2 and index 1; at length 2 the value 2 selects symbol[1].
    int32_t first = 0;
    int32_t index = 0;
    for (int32_t len = 1; len <= MaxBits; ++len) {
        uint32_t bit = 0;
        if (!bits(1, bit)) {
            return false;
        }
        value |= static_cast<int32_t>(bit);
        const int32_t count = code.count[static_cast<size_t>(len)];
        if (value - count < first) {
            symbol = code.symbol[static_cast<size_t>(index + value - first)];
            return true;
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return false;
}

int32_t TDeflateWalk::build(THuffman& code, const uint16_t* lengths, int32_t count) {
    code.count.fill(0);
    for (int32_t s = 0; s < count; ++s) {
        ++code.count[lengths[s]];
    }
    if (code.count[0] == count) {
        return 0;  // no codes: complete, though nothing can be decoded
    }
    // Counts the codes still free at each length. Lengths 1, 2, 2 go from 1 to 1 to 0, a complete
    // code; 1, 1, 1 gives -1, more codes than fit, and the tables are not built. A positive result
    // means an incomplete code, which the caller judges.
    int32_t left = 1;
    for (int32_t len = 1; len <= MaxBits; ++len) {
        left = (left << 1) - code.count[static_cast<size_t>(len)];
        if (left < 0) {
            return left;
        }
    }
    std::array<uint16_t, MaxBits + 1> offset{};
    std::array<uint32_t, MaxBits + 2> next{};
    uint32_t canonical = 0;
    for (int32_t len = 1; len <= MaxBits; ++len) {
        offset[static_cast<size_t>(len)] =
            static_cast<uint16_t>(len == 1 ? 0
                                           : offset[static_cast<size_t>(len - 1)] +
                                                 code.count[static_cast<size_t>(len - 1)]);
        // At length 1 this also adds the number of symbols without a code, but each shift keeps
        // that part at or above bit len, where reversed drops it. With 3 such symbols next[1] is
        // 6, whose low bit 0 is the right first code.
        canonical = (canonical + code.count[static_cast<size_t>(len - 1)]) << 1;
        next[static_cast<size_t>(len)] = canonical;
    }
    code.fastLength.fill(0);
    for (int32_t s = 0; s < count; ++s) {
        const int32_t len = lengths[s];
        if (len == 0) {
            continue;
        }
        code.symbol[offset[static_cast<size_t>(len)]++] = static_cast<uint16_t>(s);
        const uint32_t value = next[static_cast<size_t>(len)]++;
        if (len <= FastBits) {
            // Fills each index whose low len bits are the code, whatever follows it: a two-bit
            // code reversed to 01 takes 1, 5, 9 and so on.
            for (uint32_t i = reversed(value, len); i < (1u << FastBits); i += 1u << len) {
                code.fastSymbol[i] = static_cast<uint16_t>(s);
                code.fastLength[i] = static_cast<uint8_t>(len);
            }
        }
    }
    return left;
}

// For each pattern of FastBits bits, adds up the steps that lie wholly inside it, so that codes
// can take them at once. Both code tables must be built first. An entry with 0 bits means that the
// first step needs the slow path.
void TDeflateWalk::buildRuns() {
    for (uint32_t index = 0; index < (1u << FastBits); ++index) {
        int32_t used = 0;
        int32_t bytes = 0;
        for (;;) {
            const int32_t rest = FastBits - used;
            const uint32_t at = index >> used;
            const int32_t length = lengthCode_.fastLength[at];
            const int32_t symbol = lengthCode_.fastSymbol[at];
            // The shift brings in zeros at the top, so a code longer than the remaining bits would
            // rest on bits not seen. The end of the block is left to codes, which must return on
            // it.
            if (length == 0 || length > rest || symbol == kEndOfBlock) {
                break;
            }
            if (symbol < kEndOfBlock) {
                used += length;
                bytes += 1;
                continue;
            }
            const auto match = static_cast<size_t>(symbol - kEndOfBlock - 1);
            if (match >= kLengthExtra.size() || kLengthExtra[match] != 0) {
                break;
            }
            const uint32_t distanceAt = index >> (used + length);
            const int32_t distanceLength = distanceCode_.fastLength[distanceAt];
            if (distanceLength == 0 || distanceLength > rest - length ||
                distanceCode_.fastSymbol[distanceAt] >= kShortDistanceCodes) {
                break;
            }
            used += length + distanceLength;
            bytes += kLengthBase[match];
        }
        runs_[index] = {static_cast<uint8_t>(used), static_cast<uint16_t>(bytes)};
    }
}

bool TDeflateWalk::stored() {
    // To the byte boundary, then the length and its complement.
    bitBuffer_ >>= bitCount_ % 8;
    bitCount_ -= bitCount_ % 8;
    uint32_t length = 0;
    uint32_t complement = 0;
    // A length of 5 must be followed by 65530, which rejects most data that is no stored block.
    if (!bits(16, length) || !bits(16, complement) || length != (~complement & 0xFFFFu)) {
        return false;
    }
    inflated_ += length;
    // Bytes already in the bit buffer first, then the rest unread.
    while (length > 0 && bitCount_ >= 8) {
        bitBuffer_ >>= 8;
        bitCount_ -= 8;
        --length;
    }
    // If bytes remain here the bit buffer is empty, so next_ is exactly their place and they can
    // be skipped unread. A block ending right at the limit is accepted.
    if (next_ + length > limit_) {
        return false;
    }
    next_ += length;
    return true;
}

void TDeflateWalk::fixedCodes() {
    std::array<uint16_t, 288 + kDistanceCodes> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
    std::fill(lengths.begin() + 288, lengths.end(), 5);
    build(lengthCode_, lengths.data(), 288);
    // Thirty of the 32 five-bit codes are used, so this code is incomplete by design and the
    // result of build is not tested. The length code includes symbols 286 and 287 to be complete;
    // codes refuses them.
    build(distanceCode_, lengths.data() + 288, kDistanceCodes);
    buildRuns();
}

bool TDeflateWalk::dynamicCodes() {
    uint32_t lengthCount = 0;
    uint32_t distanceCount = 0;
    uint32_t codeCount = 0;
    if (!bits(5, lengthCount) || !bits(5, distanceCount) || !bits(4, codeCount)) {
        return false;
    }
    lengthCount += 257;
    distanceCount += 1;
    codeCount += 4;
    // The fields can state up to 288 and 32. Within these bounds the total is at most 316, which
    // fits the array.
    if (lengthCount > 286 || distanceCount > 30) {
        return false;
    }
    std::array<uint16_t, 320> lengths{};
    for (uint32_t i = 0; i < codeCount; ++i) {
        uint32_t value = 0;
        if (!bits(3, value)) {
            return false;
        }
        lengths[kCodeLengthOrder[i]] = static_cast<uint16_t>(value);
    }
    THuffman lengthsCode;
    if (build(lengthsCode, lengths.data(), 19) != 0) {
        return false;
    }
    const uint32_t total = lengthCount + distanceCount;
    uint32_t at = 0;
    // Both sets of lengths form one list, so a repeat may run from the first into the second. The
    // list overwrites the 19 lengths used above, which lengthsCode no longer needs.
    while (at < total) {
        int32_t symbol = 0;
        if (!decode(lengthsCode, symbol)) {
            return false;
        }
        if (symbol < 16) {
            lengths[at++] = static_cast<uint16_t>(symbol);
            continue;
        }
        uint16_t value = 0;
        uint32_t repeat = 0;
        if (symbol == 16) {
            // Repeats the previous length 3 to 6 times, so one must exist.
            if (at == 0 || !bits(2, repeat)) {
                return false;
            }
            value = lengths[at - 1];
            repeat += 3;
        } else if (symbol == 17) {
            if (!bits(3, repeat)) {
                return false;
            }
            repeat += 3;
        } else {
            if (!bits(7, repeat)) {
                return false;
            }
            repeat += 11;
        }
        if (at + repeat > total) {
            return false;
        }
        std::fill_n(lengths.begin() + at, repeat, value);
        at += repeat;
    }
    // Without a code for the end-of-block symbol the block could never end.
    if (lengths[kEndOfBlock] == 0) {
        return false;
    }
    // An incomplete code is allowed only when it is a single code of one bit.
    const auto single = [](const THuffman& code, uint32_t count) {
        return count - code.count[0] == 1 && code.count[1] == 1;
    };
    const int32_t lengthLeft =
        build(lengthCode_, lengths.data(), static_cast<int32_t>(lengthCount));
    if (lengthLeft < 0 || (lengthLeft > 0 && !single(lengthCode_, lengthCount))) {
        return false;
    }
    const int32_t distanceLeft =
        build(distanceCode_, lengths.data() + lengthCount, static_cast<int32_t>(distanceCount));
    if (distanceLeft < 0 || (distanceLeft > 0 && !single(distanceCode_, distanceCount))) {
        return false;
    }
    buildRuns();
    return true;
}

bool TDeflateWalk::codes() {
    for (;;) {
        // Enough for the longest step, 15 + 5 + 15 + 13 = 48 bits. Failure is ignored because the
        // last symbols may need fewer bits; bits and decode report a real shortage.
        fill(56);
        // Runs of short steps that need no extra bits take one look-up.
        const TRun& run = runs_[static_cast<size_t>(bitBuffer_ & ((1u << FastBits) - 1))];
        // A run may hold matches reaching 4 bytes back without checking them, so 4 bytes must
        // already exist. Until then each match takes the checked path below.
        if (run.bits != 0 && run.bits <= bitCount_ && inflated_ >= kShortDistanceCodes) {
            bitBuffer_ >>= run.bits;
            bitCount_ -= run.bits;
            inflated_ += run.bytes;
            continue;
        }
        int32_t symbol = 0;
        if (!decode(lengthCode_, symbol)) {
            return false;
        }
        if (symbol < kEndOfBlock) {
            ++inflated_;
            continue;
        }
        if (symbol == kEndOfBlock) {
            return true;
        }
        const auto match = static_cast<size_t>(symbol - kEndOfBlock - 1);
        uint32_t extra = 0;
        int32_t distanceSymbol = 0;
        // The order is that of the stream: length symbol, its extra bits, then the distance
        // symbol. The size test must come before the table is indexed.
        if (match >= kLengthBase.size() || !bits(kLengthExtra[match], extra) ||
            !decode(distanceCode_, distanceSymbol) || distanceSymbol >= kDistanceCodes) {
            return false;
        }
        const uint32_t length = kLengthBase[match] + extra;
        const auto d = static_cast<size_t>(distanceSymbol);
        // A match cannot reach before the first byte inflated, counted over all blocks of the
        // walk: symbol 4 with extra bit 1 means distance 6 and fails when only 5 bytes exist.
        if (!bits(kDistanceExtra[d], extra) || kDistanceBase[d] + extra > inflated_) {
            return false;
        }
        inflated_ += length;
    }
}

}  // namespace kv
