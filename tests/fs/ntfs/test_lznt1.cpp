// LZNT1: sound streams decompress to the expected bytes; damaged and hostile
// streams fail without a single read or write outside the two buffers (the
// buffers are exactly sized, so the address sanitizer sees any stray access).
#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/ntfs/lznt1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A compressed chunk: header 0xB000 | (stored size - 3), then its data.
Bytes Chunk(const Bytes& data) {
    const size_t stored = data.size() + 2;
    // Sized first and filled in place: GCC 12 takes an insert after a
    // two-byte list for a write past it (a false -Warray-bounds).
    Bytes out(stored);
    out[0] = static_cast<uint8_t>((stored - 3) & 0xFF);
    out[1] = static_cast<uint8_t>(0xB0 | (((stored - 3) >> 8) & 0x0F));
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return out;
}

// A stored chunk of 4096 bytes.
Bytes StoredChunk(const Bytes& data) {
    Bytes out(data.size() + 2);
    out[0] = 0xFF;
    out[1] = 0x3F;
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Token(uint16_t t) {
    return {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8)};
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return b;
}

struct Case {
    const char* what;
    Bytes source;
    size_t destinationSize;
    bool ok;
    Bytes expected;  // checked for sound cases
};

std::vector<Case> Cases() {
    const Bytes end = {0, 0};
    // 17 literals, then a pair at p = 17 where the offset takes 5 bits and
    // the length 11: distance 17, length 5.
    const Bytes lits17 = Text("ABCDEFGHIJKLMNOPQ");
    const Bytes shifted = Chunk(Join({{0x00},
                                      Bytes(lits17.begin(), lits17.begin() + 8),
                                      {0x00},
                                      Bytes(lits17.begin() + 8, lits17.begin() + 16),
                                      {0x02},
                                      {lits17[16]},
                                      Token(((17 - 1) << 11) | (5 - 3))}));
    // "a" then a pair of distance 1 and length 4095: exactly 4096 bytes.
    const Bytes full = Join({{0x02}, Text("a"), Token(4095 - 3)});
    Bytes aaaa(4096, 'a');
    return {
        {"empty stream", end, 16, true, {}},
        {"no source bytes", {}, 16, true, {}},
        {"stored chunk", Join({StoredChunk(Pattern(4096)), end}), 4096, true, Pattern(4096)},
        {"literals", Join({Chunk(Join({{0x00}, Text("hello!")})), end}), 16, true, Text("hello!")},
        {"repeat of three bytes",
         Join({Chunk(Join({{0x08}, Text("abc"), Token((2 << 12) | 6)})), end}), 12, true,
         Text("abcabcabcabc")},
        {"overlapping copy", Join({Chunk(Join({{0x02}, Text("x"), Token(10 - 3)})), end}), 11, true,
         Bytes(11, 'x')},
        {"offset split after 16 bytes", Join({shifted, end}), 22, true,
         Join({lits17, Text("ABCDE")})},
        {"chunk of exactly 4096 bytes", Join({Chunk(full), end}), 4096, true, aaaa},
        // Padded like a compression unit, so the output stops at the end
        // marker and not at the source's size.
        {"two chunks", Join({Chunk(full), Chunk(Join({{0x00}, Text("xyz")})), end, Bytes(8192, 0)}),
         4099, true, Join({aaaa, Text("xyz")})},
        {"back-reference before the chunk start",
         Join({Chunk(Join({{0x04}, Text("ab"), Token((4 << 12) | 0)})), end}),
         16,
         false,
         {}},
        {"back-reference into the previous chunk",
         Join({Chunk(full), Chunk(Join({{0x02}, Text("b"), Token((5 << 12) | 0)})), end,
               Bytes(8192, 0)}),
         8192,
         false,
         {}},
        {"pair as the first token",
         Join({Chunk(Join({{0x01}, Token(0x0000)})), end}),
         16,
         false,
         {}},
        {"copy longer than the destination",
         Join({Chunk(Join({{0x08}, Text("abc"), Token((2 << 12) | 6)})), end}),
         8,
         false,
         {}},
        {"literal beyond the destination",
         Join({Chunk(Join({{0x00}, Text("abcdef")})), end}),
         3,
         false,
         {}},
        {"stored chunk beyond the destination",
         Join({StoredChunk(Pattern(4096)), end}),
         4000,
         false,
         {}},
        {"copy past the end of the chunk output",
         Join({Chunk(Join({{0x02}, Text("a"), Token(4096 - 3)})), end}),
         8192,
         false,
         {}},
        {"token after 4096 bytes",
         Join({Chunk(Join({full, {0x00}, Text("z")})), end, Bytes(8192, 0)}),
         8192,
         false,
         {}},
        {"chunk longer than the source", {0x63, 0xB0, 0x00, 'a', 'b'}, 16, false, {}},
        {"pair token cut off",
         Join({Chunk(Join({{0x02}, Text("a"), {0x07}})), end}),
         16,
         false,
         {}},
    };
}

class Lznt1Table : public ::testing::TestWithParam<Case> {};

TEST_P(Lznt1Table, Decompress) {
    const Case& c = GetParam();
    // Exactly sized heap copies: any access past either end is caught.
    auto source = std::make_unique<uint8_t[]>(std::max<size_t>(c.source.size(), 1));
    std::copy(c.source.begin(), c.source.end(), source.get());
    auto destination = std::make_unique<uint8_t[]>(c.destinationSize);
    size_t outCount = 12345;
    const bool ok = kv::DecompressBufLZ77(source.get(), destination.get(), c.source.size(),
                                          c.destinationSize, outCount);
    ASSERT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
        ASSERT_EQ(outCount, c.expected.size()) << c.what;
        EXPECT_EQ(Bytes(destination.get(), destination.get() + outCount), c.expected) << c.what;
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != 0; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lznt1, Lznt1Table, ::testing::ValuesIn(Cases()), CaseName);

TEST(Lznt1, NullBuffersFail) {
    uint8_t byte = 0;
    size_t out = 0;
    EXPECT_FALSE(kv::DecompressBufLZ77(nullptr, &byte, 2, 1, out));
    EXPECT_FALSE(kv::DecompressBufLZ77(&byte, nullptr, 1, 1, out));
}

}  // namespace
