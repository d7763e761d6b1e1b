// Where a raw deflate stream ends and how many bytes it inflates to, found
// from its symbols alone: a match is one step, however long, and no output
// is written. A gzip member that inflates to many times its size (a file of
// zeros, a bomb) is walked at the speed of its compressed bytes.
//
// The walk checks what the format fixes (block types, stored lengths, code
// lengths that make a code, symbols and distances that exist); it does not
// produce the data, so a check value over the output cannot be compared.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kv {

class TComfortDataStream;

class TDeflateWalk {
public:
    struct TResult {
        bool ended = false;     // the last block's end was reached
        int64_t end = 0;        // one past the last byte of the stream
        uint64_t inflated = 0;  // bytes the stream inflates to
    };

    // Walks the stream that starts at start, reading no further than limit.
    TResult walk(TComfortDataStream& stream, int64_t start, int64_t limit);

private:
    static constexpr int32_t FastBits = 11;
    static constexpr int32_t MaxBits = 15;

    // A canonical Huffman code: counts per length and symbols in code
    // order, and a table of the codes of up to FastBits bits.
    struct THuffman {
        std::array<uint16_t, MaxBits + 1> count{};
        std::array<uint16_t, 320> symbol{};
        // Per FastBits-bit lookahead: symbol and code length (0: longer).
        std::array<uint16_t, 1 << FastBits> fastSymbol{};
        std::array<uint8_t, 1 << FastBits> fastLength{};
    };
    // Per FastBits-bit lookahead: how many bits a run of whole steps
    // without extra bits (literals, matches of codes 257-264 and 285 at
    // distances 1-4) takes and the bytes it inflates to; 0 bits: none fits.
    struct TRun {
        uint8_t bits = 0;
        uint16_t bytes = 0;
    };

    // Loads bytes until count bits are buffered; false when the input ends
    // first.
    bool fill(int32_t count);
    bool loadByte();
    bool bits(int32_t count, uint32_t& value);
    bool decode(const THuffman& code, int32_t& symbol);
    // Answers the codes left over: below 0 over-subscribed, 0 complete,
    // above 0 incomplete.
    static int32_t build(THuffman& code, const uint16_t* lengths, int32_t count);
    void buildRuns();
    bool stored();
    bool codes();
    bool dynamicCodes();
    void fixedCodes();

    TComfortDataStream* stream_ = nullptr;
    int64_t next_ = 0;  // the stream offset of the next byte to load
    int64_t limit_ = 0;
    // The bytes of [bufferBase_, bufferBase_ + buffer_.size()) of the stream.
    std::vector<uint8_t> buffer_;
    int64_t bufferBase_ = 0;
    uint64_t bitBuffer_ = 0;
    int32_t bitCount_ = 0;
    uint64_t inflated_ = 0;
    THuffman lengthCode_;
    THuffman distanceCode_;
    std::array<TRun, 1 << FastBits> runs_{};
};

}  // namespace kv
