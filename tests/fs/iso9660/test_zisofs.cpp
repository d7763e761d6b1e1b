// The zisofs decoder and the Rock Ridge "ZF" entry on hand-made data: a
// sound file reads back; headers, pointers and blocks that do not hold give
// zeros named as such, never bytes from outside the stored data.
#include "fs/iso9660/zisofs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"

using namespace kv;

namespace {

constexpr uint32_t kBlockLog2 = 15;
constexpr int64_t kBlock = int64_t{1} << kBlockLog2;

// The stored form of content: header, pointers, one zlib stream per block
// (none for a block of zeros), as mkisofs writes it.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& content) {
    const size_t blocks = (content.size() + kBlock - 1) / kBlock;
    std::vector<uint8_t> out(16 + 4 * (blocks + 1));
    std::memcpy(out.data(), ZisofsMagic, 8);
    PutLE32(out.data() + 8, static_cast<uint32_t>(content.size()));
    out[12] = 4;
    out[13] = kBlockLog2;
    for (size_t i = 0; i < blocks; ++i) {
        PutLE32(out.data() + 16 + 4 * i, static_cast<uint32_t>(out.size()));
        const size_t from = i * kBlock;
        const size_t length = std::min<size_t>(kBlock, content.size() - from);
        if (std::all_of(content.begin() + from, content.begin() + from + length,
                        [](uint8_t b) { return b == 0; })) {
            continue;
        }
        uLongf packedLength = compressBound(length);
        std::vector<uint8_t> packed(packedLength);
        EXPECT_EQ(compress(packed.data(), &packedLength, content.data() + from, length), Z_OK);
        out.insert(out.end(), packed.begin(), packed.begin() + packedLength);
    }
    PutLE32(out.data() + 16 + 4 * blocks, static_cast<uint32_t>(out.size()));
    return out;
}

struct TDecoded {
    std::vector<uint8_t> bytes;
    TExtentReadResult result;
};

// Reads the whole content through the decoder, in pieces of 10000 bytes.
TDecoded Decode(const std::vector<uint8_t>& stored, const TZisofsInfo& info) {
    TZisofsDecoder decoder(info, static_cast<int64_t>(stored.size()),
                           [&stored](uint8_t* to, int64_t count, int64_t at) {
                               TExtentReadResult read;
                               const int64_t have =
                                   std::clamp<int64_t>(int64_t(stored.size()) - at, 0, count);
                               std::fill(to, to + count, 0);
                               if (have > 0) {
                                   std::memcpy(to, stored.data() + at, static_cast<size_t>(have));
                               }
                               read.leading = have;
                               read.missing = count - have;
                               return read;
                           });
    TDecoded decoded;
    decoded.bytes.resize(static_cast<size_t>(std::max<int64_t>(info.size, 0)));
    for (int64_t at = 0; at < info.size; at += 10000) {
        const TExtentReadResult piece =
            decoder.read(decoded.bytes.data() + at, std::min<int64_t>(10000, info.size - at), at);
        decoded.result.doubts.addAll(piece.doubts);
    }
    return decoded;
}

std::vector<uint8_t> Content() {
    std::vector<uint8_t> content(3 * kBlock + 1000);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>("zisofs test "[i % 12]);
    }
    std::fill(content.begin() + kBlock, content.begin() + 2 * kBlock, 0);  // a block of zeros
    return content;
}

TZisofsInfo InfoOf(const std::vector<uint8_t>& content) {
    return {static_cast<int64_t>(content.size()), 16, kBlockLog2};
}

}  // namespace

TEST(Zisofs, ASoundFileDecodesToItsContent) {
    const std::vector<uint8_t> content = Content();
    const TDecoded decoded = Decode(Compress(content), InfoOf(content));
    EXPECT_TRUE(decoded.result.doubts.empty()) << decoded.result.doubts.describe();
    EXPECT_EQ(decoded.bytes, content);
}

// Each damage, and the content it leaves in doubt (all of it for a header
// that does not hold, one block for a pointer or a block).
TEST(Zisofs, DamageGivesZerosNamedForTheBytesItTouches) {
    const std::vector<uint8_t> content = Content();
    const std::vector<uint8_t> sound = Compress(content);
    const int64_t size = static_cast<int64_t>(content.size());
    const std::string all =
        std::string(TZisofsDecoder::BadHeader) + ": bytes 0-" + std::to_string(size - 1);
    const auto block = [](int64_t index, int64_t last) {
        return std::string(TZisofsDecoder::BadBlock) + ": bytes " + std::to_string(index * kBlock) +
               "-" + std::to_string(last);
    };
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&, TZisofsInfo&)> damage;
        std::string doubt;  // the start of the description
    } cases[] = {
        {"a block size of 2^40", [](auto&, TZisofsInfo& i) { i.blockLog2 = 40; }, all},
        {"a block size of 2^14", [](auto&, TZisofsInfo& i) { i.blockLog2 = 14; }, all},
        {"a header of 8 bytes", [](auto&, TZisofsInfo& i) { i.headerSize = 8; }, all},
        {"no magic", [](auto& s, TZisofsInfo&) { s[0] ^= 0xFF; }, all},
        {"a header size other than the entry's", [](auto& s, TZisofsInfo&) { s[8] ^= 1; }, all},
        {"more pointers than the stored data holds",
         [](auto& s, TZisofsInfo&) { s.resize(16 + 8); }, all},
        {"a size beyond 32 bits", [](auto&, TZisofsInfo& i) { i.size = int64_t{1} << 33; }, ""},
        {"a pointer before the table's end",
         [](auto& s, TZisofsInfo&) { PutLE32(s.data() + 16, 4); }, block(0, kBlock - 1)},
        {"pointers that go back",
         [](auto& s, TZisofsInfo&) { PutLE32(s.data() + 16 + 12, GetLE32(s.data() + 16 + 8) - 1); },
         block(2, 3 * kBlock + 999)},  // the pointer ends block 2 and starts block 3
        {"a pointer past the stored data",
         [](auto& s, TZisofsInfo&) { PutLE32(s.data() + 16 + 16, 0x7FFFFFFF); },
         block(3, 3 * kBlock + 999)},
        {"a block whose zlib data is cut",
         [](auto& s, TZisofsInfo&) {
             PutLE32(s.data() + 16 + 12, GetLE32(s.data() + 16 + 12) - 40);
         },
         block(2, 3 * kBlock + 999)},
        {"a block whose zlib data is damaged",
         [](auto& s, TZisofsInfo&) { s[GetLE32(s.data() + 16) + 2] ^= 0xFF; },
         block(0, kBlock - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stored = sound;
        TZisofsInfo info = InfoOf(content);
        c.damage(stored, info);
        if (info.size > size) {
            // Too large for the format: every byte asked for is in doubt.
            TZisofsDecoder decoder(info, int64_t(stored.size()),
                                   [](uint8_t*, int64_t, int64_t) { return TExtentReadResult(); });
            std::vector<uint8_t> piece(100, 0xAA);
            const TExtentReadResult read = decoder.read(piece.data(), 100, 0);
            EXPECT_EQ(read.doubts.describe(),
                      std::string(TZisofsDecoder::BadHeader) + ": bytes 0-99 are zeros");
            EXPECT_EQ(piece, std::vector<uint8_t>(100, 0));
            continue;
        }
        const TDecoded decoded = Decode(stored, info);
        const std::string described = decoded.result.doubts.describe();
        EXPECT_EQ(described.rfind(c.doubt, 0), 0u) << described;
        // Every byte not in doubt is the content's; every byte in doubt a zero.
        std::vector<uint8_t> expected = content;
        for (const TByteDoubt& d : decoded.result.doubts.ranges()) {
            EXPECT_EQ(d.bytes, TDisk::kZerosPhrase);
            std::fill(expected.begin() + d.offset, expected.begin() + d.end(), 0);
        }
        EXPECT_EQ(decoded.bytes, expected);
    }
}

TEST(Zisofs, BothVersionsAreToldByTheirMagic) {
    const uint8_t v1[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    const uint8_t v2[8] = {0xEF, 0x22, 0x55, 0xA1, 0xBC, 0x1B, 0x95, 0xA0};
    EXPECT_TRUE(HasZisofsMagic(v1, 8));
    EXPECT_FALSE(HasZisofsMagic(v2, 8));  // the decoder reads the first version only
    EXPECT_TRUE(BeginsLikeZisofs(v1, 8));
    EXPECT_TRUE(BeginsLikeZisofs(v2, 8));
    EXPECT_FALSE(BeginsLikeZisofs(v1, 7));
    EXPECT_FALSE(BeginsLikeZisofs(v1 + 1, 7));
}

TEST(Zisofs, TheZFEntryIsFoundAmongTheSystemUseEntriesOnly) {
    // PX (8 bytes here), a CE, then ZF: pz, header 16 bytes, 32 KiB blocks,
    // 200000 bytes in both byte orders.
    std::vector<uint8_t> area = {'P', 'X', 8, 1, 0, 0, 0, 0};
    std::vector<uint8_t> ce(28, 0);
    ce[0] = 'C';
    ce[1] = 'E';
    ce[2] = 28;
    ce[3] = 1;
    PutLE32(ce.data() + 4, 40);
    PutBE32(ce.data() + 8, 40);
    PutLE32(ce.data() + 12, 100);
    PutBE32(ce.data() + 16, 100);
    PutLE32(ce.data() + 20, 60);
    PutBE32(ce.data() + 24, 60);
    area.insert(area.end(), ce.begin(), ce.end());
    std::vector<uint8_t> zf = {'Z', 'F', 16, 1, 'p', 'z', 4, 15};
    zf.resize(16);
    PutLE32(zf.data() + 8, 200000);
    PutBE32(zf.data() + 12, 200000);
    const size_t zfAt = area.size();
    area.insert(area.end(), zf.begin(), zf.end());

    TZisofsInfo info;
    TSuspContinuation next;
    ASSERT_TRUE(FindZisofsEntry(area.data(), area.size(), info, next));
    EXPECT_EQ(info, (TZisofsInfo{200000, 16, 15}));
    EXPECT_EQ(next.block, 40);
    EXPECT_EQ(next.offset, 100);
    EXPECT_EQ(next.length, 60);

    // An area that ends inside the entry, sizes that disagree, another
    // algorithm, or an entry length of 0 before it: no entry.
    EXPECT_FALSE(FindZisofsEntry(area.data(), area.size() - 1, info, next));
    for (const size_t at : {zfAt + 8, zfAt + 4, size_t{2}}) {
        std::vector<uint8_t> damaged = area;
        damaged[at] = at == 2 ? 0 : damaged[at] ^ 1;
        EXPECT_FALSE(FindZisofsEntry(damaged.data(), damaged.size(), info, next)) << at;
    }
}
