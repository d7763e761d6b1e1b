/*
 * Checks the text, UTF-16, buffer, ordering, waiting, floating-point, limit and file helpers of
 * the kv namespace against literal results, and a few of them against reference computations
 * written here. Two small helpers serve the text tests: one builds strings from byte values, the
 * other judges UTF-8 independently of the converter under test. The file tests work in a temporary
 * folder that goes away with its object. Some tests change state of the whole process, such as the
 * translation and message hooks or the descriptor limit, and set it back before they end so that
 * later tests start from the defaults.
 */
#include "foundation/generalutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "support/asan.h"

#include "foundation/bufferpool.h"
#include "foundation/exceptions.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"

using namespace kv;

namespace {

// Strict UTF-8 check: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(const std::string& s) {
    // The lead byte gives the number n of continuation bytes and the top bits of the code point;
    // each continuation byte then adds six bits. E2 82 AC gives 2, then 0x82, then 0x20AC.
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the last continuation byte, so a sequence cut off by the end of
        // the string fails here before s[i + k] is read.
        if (i + n >= s.size()) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs n continuation bytes; entry 0 only fills the index, since
        // n is 1 to 3 here. C0 80 decodes to 0, below 0x80, and is refused as an overlong form.
        const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Takes ints so that values above 127 need no cast at the call, and appends them one by one so
// that zero bytes stay in the string instead of ending it.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v);
    }
    return s;
}

}  // namespace

TEST(GeneralUtilsText, ToPrintableWritesCodesOutsidePrintableRange) {
    // Codes are written in decimal after a '#', without padding: 9 becomes #9 and 200 becomes
    // #200.
    EXPECT_EQ(ToPrintable(Bytes({9, 'A', 200})), "#9A#200");
    EXPECT_EQ(ToPrintable(""), "");
    // Space and '~' are the two ends of the printable range and stay; 127 is just past it. The
    // zero byte is coded like the others and does not end the text.
    EXPECT_EQ(ToPrintable(Bytes({' ', '~', 127, 0})), " ~#127#0");
}

TEST(GeneralUtilsText, HexDumpOfTwentyBytes) {
    const std::string dump = HexDump("ABCDEFGHIJKLMNOPQRST", 20);
    const std::string line1 =
        "0000 : 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50 : ABCDEFGH IJKLMNOP";
    // A full hex column is 48 characters: two groups of 23 and a gap of two. With the blank before
    // the colon that makes 49, so the 11 characters of four bytes need 38 blanks.
    const std::string line2 = "0010 : 51 52 53 54" + std::string(38, ' ') + ": QRST";
    EXPECT_EQ(dump, "Len: 20 Bytes\n" + line1 + "\n" + line2 + "\n");
    // The column before the text must be equally wide in both lines, or a short last line would
    // not line up with the full ones.
    EXPECT_EQ(line1.find(" : A"), line2.find(" : Q"));
}

TEST(GeneralUtilsText, HexDumpShortAndFullLines) {
    // One byte takes 2 of the 49 characters before the colon, which leaves 47 blanks. An empty
    // buffer gives no text at all, not even the length line.
    EXPECT_EQ(HexDump("A", 1), "Len: 1 Bytes\n0000 : 41" + std::string(47, ' ') + ": A\n");
    EXPECT_EQ(HexDump("", 0), "");

    const std::string sixteen = HexDump("0123456789abcdef", 16);
    EXPECT_EQ(sixteen,
              "Len: 16 Bytes\n"
              "0000 : 30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 : 01234567 89abcdef\n");

    // 127 shows as itself, control bytes and 128 up as dots; a last line of
    // more than 8 bytes keeps the middle gap and still lines up.
    std::vector<uint8_t> data(26);
    // Fills the buffer with 120 to 145, so index 7 holds 127, the last byte shown as itself, and
    // index 8 holds 128, the first shown as a dot. Index 17 is then overwritten with 0 to have a
    // control byte too.
    std::iota(data.begin(), data.end(), uint8_t{120});
    data[17] = 0;
    const std::string dump = HexDump(data.data(), data.size());
    const std::string full = "0000 : 78 79 7A 7B 7C 7D 7E 7F  80 81 82 83 84 85 86 87 : xyz{|}~" +
                             std::string(1, 127) + " ........";
    const std::string last =
        "0010 : 88 00 8A 8B 8C 8D 8E 8F  90 91" + std::string(19, ' ') + ": ........ ..";
    EXPECT_EQ(dump, "Len: 26 Bytes\n" + full + "\n" + last + "\n");
}

TEST(GeneralUtilsText, HexDumpOffsetsGrowPastFourDigits) {
    // The buffer is 16 bytes longer than 0x10000, so exactly one line starts at an offset that
    // needs five digits. Four digits are a minimum width, not a limit, and the offset must not
    // wrap to 0000.
    std::vector<uint8_t> data(0x10010, 'x');
    const std::string dump = HexDump(data.data(), data.size());
    EXPECT_NE(dump.find("\nFFF0 : 78"), std::string::npos);
    EXPECT_NE(dump.find("\n10000 : 78"), std::string::npos);
}

TEST(GeneralUtilsText, FormatByteSizeTable) {
    // The unit is chosen before rounding: 1048575 is still below 1024 K, so it stays in K although
    // two decimals round it up to 1024.00. T is the largest unit, so 2^50 shows as 1024.00T and
    // the largest 64-bit value, about 2^64 / 2^40, as 16777216.00T.
    const struct {
        uint64_t count;
        const char* want;
    } cases[] = {
        {0, "0.00B"},
        {1023, "1023.00B"},
        {1024, "1.00K"},
        {1536, "1.50K"},
        {1048575, "1024.00K"},
        {5368709120ull, "5.00G"},
        {1ull << 50, "1024.00T"},
        {UINT64_MAX, "16777216.00T"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatByteSize(c.count), c.want) << c.count;
    }
}

TEST(GeneralUtilsText, FormatProgressTextWithoutTranslation) {
    // Without a hook the text falls back to the built-in English pattern; the translation key
    // itself must not show up in it.
    SetTranslateHook(nullptr);
    EXPECT_EQ(FormatProgressText(512ll << 20, 2ll << 30), "512.00M of 2.00G (25.00 %)");
    // A total below 1 counts as 1, which avoids a division by zero: 10 of 1 is 1000 %. The
    // percentage is not capped at 100.
    EXPECT_EQ(FormatProgressText(10, 0), "10.00B of 1.00B (1000.00 %)");
    // A negative position counts as 0 and a negative total as 1, so the result is 0 of 1.
    EXPECT_EQ(FormatProgressText(-5, -7), "0.00B of 1.00B (0.00 %)");
}

TEST(GeneralUtilsText, FormatProgressTextUsesTranslatedPattern) {
    // Translates the one key the progress text asks for and hands other keys back as they are.
    SetTranslateHook([](std::string_view key) -> std::string {
        return key == "other_x_of_y" ? "%s von %s" : std::string(key);
    });
    EXPECT_EQ(FormatProgressText(1024, 4096), "1.00K von 4.00K (25.00 %)");
    // A broken language file must not make the progress text raise.
    SetTranslateHook([](std::string_view) -> std::string { return "%d of %d"; });
    // The sizes are passed as text, so a pattern with %d does not fit them and the built-in
    // pattern is used in its place.
    EXPECT_EQ(FormatProgressText(1024, 4096), "1.00K of 4.00K (25.00 %)");
    // The hook outlives this test unless it is cleared. Without one, a key translates to itself.
    SetTranslateHook(nullptr);
    EXPECT_EQ(TranslateKey("other_x_of_y"), "other_x_of_y");
}

TEST(GeneralUtilsText, ReplaceControlChars) {
    // Only bytes below 32 are replaced. 32 is the first one kept, and 200 must stay, which would
    // fail if bytes were compared as signed chars.
    EXPECT_EQ(ReplaceControlChars(Bytes({'a', 0, 9, 31, 32, 200}), '?'),
              Bytes({'a', '?', '?', '?', ' ', 200}));
}

TEST(GeneralUtilsText, SplitString) {
    // The call returns the part before the first separator and cuts that part and the separator
    // off the text, so repeated calls walk through a list.
    std::string text = "a,b,c";
    EXPECT_EQ(SplitString(text, ','), "a");
    EXPECT_EQ(text, "b,c");
    text = "abc";
    // With no separator left the whole rest is returned and the text becomes empty. A further call
    // then gives an empty string, which looks the same as an empty field, so a loop has to test
    // the text and not the result.
    EXPECT_EQ(SplitString(text, ','), "abc");
    EXPECT_EQ(text, "");
    EXPECT_EQ(SplitString(text, ','), "");
    text = ",x";
    EXPECT_EQ(SplitString(text, ','), "");
    EXPECT_EQ(text, "x");
}

TEST(GeneralUtilsText, IndexOfStringIsCaseSensitive) {
    // The third argument is the answer for a string that is not in the list. Of the two equal
    // entries at 2 and 3 the first one counts.
    const std::vector<std::string> list = {"raid0", "RAID5", "raid5", "raid5"};
    EXPECT_EQ(IndexOfString(list, "raid5", -1), 2);
    EXPECT_EQ(IndexOfString(list, "Raid0", -1), -1);
    EXPECT_EQ(IndexOfString({}, "x", 7), 7);
}

TEST(GeneralUtilsUTF16, LimitsEndiannessAndTerminator) {
    // "AB" then 0 then "C", little-endian.
    const std::string le = Bytes({'A', 0, 'B', 0, 0, 0, 'C', 0});
    // The arguments after the data are the limit in units, the limit in bytes and the byte order.
    // Both limits here exceed the 8 bytes of the string, so it is the zero unit that ends the
    // conversion before C.
    EXPECT_EQ(UTF16ToUTF8(le.data(), 100, 100, false), "AB");
    EXPECT_EQ(UTF16ToUTF8(le.data(), 1, 100, false), "A");
    EXPECT_EQ(UTF16ToUTF8(le.data(), 100, 3, false), "A");  // 3 bytes hold one unit
    EXPECT_EQ(UTF16ToUTF8(Bytes({0, 'A'}).data(), 1, 2, true), "A");
    // U+00E9, U+20AC and U+1F600 as a surrogate pair, big-endian.
    const std::string be = Bytes({0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00});
    // D83D and DE00 join to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
    // UTF-8. The limit of 4 counts units, so the pair uses up two of them.
    EXPECT_EQ(UTF16ToUTF8(be.data(), 4, 8, true), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(UTF16ToUTF8(nullptr, 4, 8, true), "");
}

TEST(GeneralUtilsUTF16, UnpairedSurrogatesBecomeReplacementChar) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A lone high surrogate, a lone low one, and a pair cut by the limit.
    EXPECT_EQ(UTF16ToUTF8(Bytes({0x3D, 0xD8, 'x', 0}).data(), 2, 4, false), fffd + "x");
    EXPECT_EQ(UTF16ToUTF8(Bytes({0x00, 0xDE, 'x', 0}).data(), 2, 4, false), fffd + "x");
    EXPECT_EQ(UTF16ToUTF8(Bytes({0x3D, 0xD8, 0x00, 0xDE}).data(), 1, 4, false), fffd);
    // A high surrogate right before the terminator is not paired with it.
    EXPECT_EQ(UTF16ToUTF8(Bytes({0x3D, 0xD8, 0, 0, 0x00, 0xDE}).data(), 3, 6, false), fffd);
}

TEST(GeneralUtilsUTF16, RandomBuffersGiveValidUTF8) {
    // The fixed seed gives the same buffers on every run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> sur(0, 3);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 1 to 64 bytes. The odd ones leave half a unit at the end, and length 1
        // holds no whole unit at all.
        std::string buf(static_cast<size_t>(round % 64) + 1, '\0');
        for (auto& ch : buf) {
            ch = static_cast<char>(byte(rng));
        }
        // Make surrogates common so pairs, halves and reversed pairs all occur.
        for (size_t i = 1; i < buf.size(); i += 2) {
            if (sur(rng) == 0) {
                // In little-endian order the odd byte is the high one, and D8 to DF there makes
                // the unit a surrogate: D8 to DB a high one, DC to DF a low one.
                buf[i] = static_cast<char>(0xD8 + byte(rng) % 8);
            }
        }
        for (bool bigEndian : {false, true}) {
            const std::string a = UTF16StringToUTF8(buf, bigEndian);
            ASSERT_TRUE(IsValidUTF8(a)) << "round " << round;
            // The string form must equal the limited form given the whole units of the buffer, so
            // size / 2 drops an odd last byte.
            ASSERT_EQ(a, UTF16ToUTF8(buf.data(), buf.size() / 2, buf.size(), bigEndian));
        }
    }
}

TEST(GeneralUtilsUTF16, StringFormIgnoresOddByte) {
    // The last byte is half a unit and is dropped without a replacement character.
    EXPECT_EQ(UTF16StringToUTF8(Bytes({'h', 0, 'i', 0, 'z'})), "hi");
    EXPECT_EQ(UTF16StringToUTF8(Bytes({0, 'h', 0, 'i'}), true), "hi");
    EXPECT_EQ(UTF16StringToUTF8(""), "");
}

TEST(GeneralUtilsBuffers, XorBufferAllLengthsAndOffsets) {
    std::mt19937 rng(7);
    // The counts lie around a machine word of 8 bytes: none, less than one, exactly one, one and a
    // byte, and a long run with and without a tail.
    for (size_t count : {0u, 1u, 7u, 8u, 9u, 63u, 4096u}) {
        // The three spare bytes give room for the start offsets 1 and 2 and leave bytes around the
        // target range. Since whole vectors are compared below, a write before or after the range
        // fails as well.
        std::vector<uint8_t> a(count + 3), b(count + 3);
        for (auto& x : a)
            x = static_cast<uint8_t>(rng());
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want = a;
        for (size_t i = 0; i < count; ++i)
            want[i + 1] ^= b[i + 2];
        XorBuffer(a.data() + 1, b.data() + 2, count);  // unaligned on purpose
        EXPECT_EQ(a, want) << count;
    }
}

TEST(GeneralUtilsBuffers, FindBytesEdges) {
    const char buf[] = "abcabcd";
    // Seven characters without the terminating zero of the literal.
    const size_t n = 7;
    // The search must go on after the partial match at 0, where "abc" is followed by another 'a'.
    EXPECT_EQ(FindBytes(buf, "abcd", n, 4), buf + 3);
    EXPECT_EQ(FindBytes(buf, "cd", n, 2), buf + 5);  // ends at the last byte
    EXPECT_EQ(FindBytes(buf, "d", n, 1), buf + 6);
    EXPECT_EQ(FindBytes(buf, "abcabcdx", n, 8), nullptr);  // longer than the buffer
    // Six bytes end before the 'd', so only "abc" of the second group lies inside the searched
    // length.
    EXPECT_EQ(FindBytes(buf, "abcd", 6, 4), nullptr);      // would end past the length
    EXPECT_EQ(FindBytes(buf, "abcd", n, 0), nullptr);
    EXPECT_EQ(FindBytes(buf, "abcd", 0, 4), nullptr);
    EXPECT_EQ(FindBytes(static_cast<const void*>(nullptr), "abcd", n, 4), nullptr);
    EXPECT_EQ(FindBytes(buf, nullptr, n, 4), nullptr);
}

TEST(GeneralUtilsBuffers, IsFilledWith) {
    // 4097 is a count with one byte beyond any even block size; the change to the last byte below
    // shows that this tail is looked at too.
    std::vector<uint8_t> zeros(4097, 0);
    EXPECT_TRUE(IsFilledWith(zeros.data(), zeros.size(), 0));
    EXPECT_FALSE(IsFilledWith(zeros.data(), zeros.size(), 0xFF));
    // An empty range answers false, so a caller cannot take a buffer of no bytes for a blank one.
    EXPECT_FALSE(IsFilledWith(zeros.data(), 0, 0));
    zeros.back() = 1;
    EXPECT_FALSE(IsFilledWith(zeros.data(), zeros.size(), 0));
    EXPECT_TRUE(IsFilledWith(zeros.data(), zeros.size() - 1, 0));
    const uint8_t one = 0xE5;
    EXPECT_TRUE(IsFilledWith(&one, 1, 0xE5));
}

TEST(GeneralUtilsBuffers, AlignedBufferIsPageAligned) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // A size of 0 still has to give a block that is not null and is page-aligned; only the write
    // to the last byte is left out for it.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8 << 20}}) {
        TAlignedBuffer block = AllocAlignedBuffer(size);
        ASSERT_NE(block.get(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % page, 0u);
        if (size > 0) {
            block[size - 1] = 1;  // the whole size is usable
        }
    }
}

TEST(AlignedBufferPool, HandsBlocksBackBySizeOldestFirstWithinItsBounds) {
    // The arguments are the most bytes kept, the most blocks kept and the delay. Here three blocks
    // of 4096 bytes fit, and without a delay a block may go out again at once.
    TAlignedBufferPool pool(3 * 4096, 8, 0);
    TAlignedBuffer a = pool.take(4096);
    TAlignedBuffer b = pool.take(4096);
    uint8_t* const first = a.get();
    uint8_t* const second = b.get();
    pool.give(std::move(a), 4096);
    pool.give(std::move(b), 4096);
    // The block at first still lies in the pool, so a newly allocated one cannot have its address.
    // The blocks taken in these checks are temporaries: they are freed at the end of the statement
    // and do not return to the pool.
    EXPECT_NE(pool.take(8192).get(), first);  // another size: a new block
    EXPECT_EQ(pool.take(4096).get(), first);
    EXPECT_EQ(pool.take(4096).get(), second);
    EXPECT_EQ(pool.pooledBlocks(), 0u);

    // Past its bytes the oldest block goes; a block larger than them is not kept.
    std::vector<uint8_t*> given;
    for (int i = 0; i < 4; ++i) {
        TAlignedBuffer block = AllocAlignedBuffer(4096);
        given.push_back(block.get());
        pool.give(std::move(block), 4096);
    }
    // This block alone exceeds the limit of 3 * 4096 bytes. It is dropped without pushing out the
    // three that are pooled.
    pool.give(AllocAlignedBuffer(4 * 4096), 4 * 4096);
    EXPECT_EQ(pool.pooledBlocks(), 3u);
    EXPECT_EQ(pool.pooledBytes(), 3u * 4096);
    // The fourth give pushed out given[0], so the blocks come back from index 1 on, oldest first.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(pool.take(4096).get(), given[i]);
    }

    // Here the bytes are plentiful and the limit of two blocks decides.
    TAlignedBufferPool few(1 << 20, 2, 0);
    std::vector<TAlignedBuffer> three;
    for (int i = 0; i < 3; ++i) {
        // All three are held at the same time, so their addresses differ and the oldest can be
        // told apart later.
        three.push_back(few.take(512));
    }
    uint8_t* const oldest = three[0].get();
    for (TAlignedBuffer& block : three) {
        few.give(std::move(block), 512);
    }
    EXPECT_EQ(few.pooledBlocks(), 2u);
    EXPECT_NE(few.take(512).get(), oldest);
}

TEST(AlignedBufferPool, ABlockGoesOutAgainOnlyWithTheDelaysBlocksBehindIt) {
    // With a delay of 2 a block goes out again only after two others of its size were given behind
    // it.
    TAlignedBufferPool pool(1 << 20, 16, 2);
    TAlignedBuffer a = pool.take(4096);
    EXPECT_EQ(pool.pooledBlocks(), 2u);  // the delay's blocks, made at once
    uint8_t* const given = a.get();
    pool.give(std::move(a), 4096);
    // From here a take and a give leave the pool as it was: nothing is made
    // or freed.
    for (int i = 0; i < 2; ++i) {
        TAlignedBuffer b = pool.take(4096);
        EXPECT_NE(b.get(), given);
        EXPECT_EQ(pool.pooledBlocks(), 2u);
        pool.give(std::move(b), 4096);
    }
    EXPECT_EQ(pool.take(4096).get(), given);  // two were given after it

    // A size whose delay does not fit in the pool's bytes is not pooled.
    TAlignedBufferPool small(5 * 4096, 16, 2);
    TAlignedBuffer big = small.take(2 * 4096);
    small.give(std::move(big), 2 * 4096);
    EXPECT_EQ(small.pooledBlocks(), 0u);
}

TEST(AlignedBufferPool, EveryBlockHasOneOwnerAcrossThreads) {
    TAlignedBufferPool pool(1 << 20, 8, 0);
    std::atomic<int> clashes{0};
    // Fills a block with the thread's own mark, yields so that others run, and looks whether the
    // mark is still whole. Had two threads been given the same block, one would find the other's
    // bytes.
    auto user = [&](uint8_t mark) {
        for (int i = 0; i < 300; ++i) {
            TAlignedBuffer block = pool.take(4096);
            std::memset(block.get(), mark, 4096);
            std::this_thread::yield();
            if (!IsFilledWith(block.get(), 4096, mark)) {
                ++clashes;
            }
            pool.give(std::move(block), 4096);
        }
    };
    std::vector<std::thread> threads;
    for (uint8_t mark = 1; mark <= 4; ++mark) {
        threads.emplace_back(user, mark);
    }
    // The threads use the pool and the counter by reference, so they must end before either is
    // read or destroyed.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(clashes, 0);
    // A thread holds one block at a time and a new one is made only when none is pooled, so four
    // threads need at most four.
    EXPECT_LE(pool.pooledBlocks(), 4u);
}

#ifdef KV_TEST_ASAN
TEST(AlignedBufferPool, APooledBlockIsPoisonedUntilTakenAgain) {
    TAlignedBufferPool pool(1 << 20, 8, 0);
    TAlignedBuffer block = pool.take(3000);
    uint8_t* const p = block.get();
    // The call returns the first poisoned address of the region, or null if there is none, so
    // false means that all 3000 bytes may be used.
    EXPECT_FALSE(__asan_region_is_poisoned(p, 3000));
    pool.give(std::move(block), 3000);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 2999));
    block = pool.take(3000);
    // The checks that follow look at p, which says something about the taken block only if the
    // pool returned the same one.
    ASSERT_EQ(block.get(), p);
    EXPECT_EQ(__asan_region_is_poisoned(p, 3000), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(p + 3000));  // the allocator's own bounds stay
}
#endif

TEST(GeneralUtilsOrders, FactorialAndSingleBit) {
    EXPECT_EQ(Factorial(0), 1u);
    EXPECT_EQ(Factorial(3), 6u);
    EXPECT_EQ(Factorial(14), 87178291200ull);  // the largest RAID set
    // 20! is the last factorial that fits in 64 bits. 21! is about 5.1e19, above the limit of
    // about 1.8e19, and must raise instead of wrapping.
    EXPECT_EQ(Factorial(20), 2432902008176640000ull);
    EXPECT_THROW(Factorial(21), EIntOverflow);

    // Zero has no bit set and is not a single bit, which the usual test x & (x - 1) alone would
    // get wrong.
    EXPECT_FALSE(IsSingleBit(0));
    EXPECT_TRUE(IsSingleBit(1));
    EXPECT_TRUE(IsSingleBit(1ull << 63));
    EXPECT_FALSE(IsSingleBit(3));
    EXPECT_FALSE(IsSingleBit(UINT64_MAX));
}

TEST(GeneralUtilsOrders, NextDiskOrderOfThreeFollowsTheSwapRule) {
    std::vector<int> order = {0, 1, 2};
    // Each step swaps the first member, in turn with the second and the third: 012, 102, 201, 021,
    // 120, 210. The sixth step leads back to the start.
    const std::vector<std::vector<int>> want = {{1, 0, 2}, {2, 0, 1}, {0, 2, 1},
                                                {1, 2, 0}, {2, 1, 0}, {0, 1, 2}};
    for (const auto& w : want) {
        // A count of 0 stands for the whole array.
        NextDiskOrder(order, 0);
        EXPECT_EQ(order, w);
    }
    // A count below the array's length steps only the first members.
    std::vector<int> partial = {0, 1, 2, 3};
    NextDiskOrder(partial, 2);
    EXPECT_EQ(partial, (std::vector<int>{1, 0, 2, 3}));
}

TEST(GeneralUtilsOrders, NextDiskOrderVisitsEveryOrderOnce) {
    for (int n = 1; n <= 7; ++n) {
        std::vector<int> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        const std::vector<int> identity = order;
        std::set<std::vector<int>> seen;
        const uint64_t total = Factorial(static_cast<uint32_t>(n));
        for (uint64_t step = 0; step < total; ++step) {
            // The order is recorded before the step, so the starting order counts as the first. A
            // failed insert means that an order came up twice.
            EXPECT_TRUE(seen.insert(order).second) << "n=" << n << " repeats at step " << step;
            NextDiskOrder(order);
        }
        EXPECT_EQ(seen.size(), total) << n;
        // After n! steps the array must be back at its start, because the next order is worked out
        // from the array alone and no step counter is passed along.
        EXPECT_EQ(order, identity) << n;
    }
}

TEST(GeneralUtilsWait, WaitsAtLeastAndProcessesMessages) {
    // Static, so that the lambda can use it without a capture. It keeps its value when the test is
    // run again in one process, hence the reset.
    static std::atomic<int> passes{0};
    passes = 0;
    SetProcessMessagesHook([] { ++passes; });
    const auto start = std::chrono::steady_clock::now();
    WaitMilliseconds(60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    SetProcessMessagesHook(nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(60));
    // Two passes show that the hook is called repeatedly during the wait and not just once around
    // it.
    EXPECT_GE(passes.load(), 2);
    WaitMilliseconds(0);  // returns without a hook
}

TEST(GeneralUtilsFloat, MaskingMakesDivisionByZeroQuiet) {
    // Turns the traps on, so that without the masking call the divisions below would end the
    // process with SIGFPE.
    feenableexcept(FE_DIVBYZERO | FE_INVALID);
    MaskFloatingPointExceptions();
    EXPECT_EQ(fegetexcept(), 0);
    // Volatile keeps the compiler from working out the divisions in advance, so they really run
    // under the masked state.
    volatile double zero = 0.0;
    EXPECT_TRUE(std::isinf(1.0 / zero));
    EXPECT_TRUE(std::isnan(zero / zero));
}

// The soft limit of open descriptors is raised to the hard one (a save's
// batches grow with it), and never above it.
TEST(GeneralUtilsLimits, OpenFileLimitIsRaisedToTheHardLimit) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 128) {
        GTEST_SKIP() << "a hard limit too low to lower the soft one beneath it";
    }
    struct rlimit lowered = before;
    // Only the soft limit is lowered, to a value surely below the hard one. A process without
    // privileges could not raise a lowered hard limit again.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const int64_t reached = RaiseOpenFileLimit();

    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(reached, static_cast<int64_t>(before.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &before);
}

namespace {

// A private folder removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the final name over the six X characters, so the path has to be in a
        // string that can be changed.
        std::string templ = (std::filesystem::temp_directory_path() / "kvgu-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = templ;
    }
    ~TempFolder() {
        // The error_code form reports a failed removal without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    // Creates missing parent folders, replaces a file of the same name and returns the full path.
    std::string Make(const std::string& relative, const std::string& content = "x") const {
        const std::filesystem::path p = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // file before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    void Folder(const std::string& relative) const {
        std::filesystem::create_directories(std::filesystem::path(path_) / relative);
    }

private:
    std::string path_;
};

// Builds the string from address and size, so zero bytes in the stream are kept. The stream's
// position is not moved.
std::string Contents(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()),
                       static_cast<size_t>(stream.Size()));
}

}  // namespace

TEST(GeneralUtilsFiles, ListFilesRecursiveOrderAndFilters) {
    TempFolder tmp;
    tmp.Make("b.img");
    tmp.Make("a.dmg");
    tmp.Make("notes.txt");
    tmp.Make(".hidden.img");  // hidden files are listed; only folders are skipped
    tmp.Make("sub/c.img");
    tmp.Make("sub/deeper/d.img");
    tmp.Make(".secret/e.img");  // hidden folder: never entered
    tmp.Folder("folder.img");   // matches the mask, but folders are not asked for
    const std::string root = tmp.Path() + "/";

    // Results are appended, so an entry that was there before must stay in front.
    std::vector<std::string> list = {"kept"};
    ListFilesRecursive(list, tmp.Path(), "*.?mg", false, false);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", root + ".hidden.img", root + "a.dmg",
                                              root + "b.img", root + "sub/c.img",
                                              root + "sub/deeper/d.img"}));

    list.clear();
    // The first flag puts the files of subfolders ahead of those of the folder itself, deepest
    // first. A trailing slash on the folder must not double the one in the paths.
    ListFilesRecursive(list, root, "*.?mg", true, false);
    EXPECT_EQ(list,
              (std::vector<std::string>{root + "sub/deeper/d.img", root + "sub/c.img",
                                        root + ".hidden.img", root + "a.dmg", root + "b.img"}));

    list.clear();
    // The second flag lists matching folders too, each ahead of its own contents. The starting
    // folder is not listed.
    ListFilesRecursive(list, root + "sub", "*", false, true);
    EXPECT_EQ(list, (std::vector<std::string>{root + "sub/c.img", root + "sub/deeper",
                                              root + "sub/deeper/d.img"}));
}

TEST(GeneralUtilsFiles, ListFilesRecursiveEndsOnLinkLoop) {
    TempFolder tmp;
    tmp.Make("a/f.img");
    // The link leads from a/up back to the top folder, so following it would give a/up/a/f.img,
    // a/up/a/up/a/f.img and so on. The file must be listed once, under its direct path.
    std::filesystem::create_directory_symlink("..", std::filesystem::path(tmp.Path()) / "a/up");
    std::vector<std::string> list;
    ListFilesRecursive(list, tmp.Path(), "*.img", false, false);
    EXPECT_EQ(list, (std::vector<std::string>{tmp.Path() + "/a/f.img"}));
}

TEST(GeneralUtilsFiles, LoadFileSkippingBOM) {
    TempFolder tmp;
    const struct {
        std::string content;
        std::string want;
    } cases[] = {
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF[main]\nk=v\n", "[main]\nk=v\n"},
        {"[main]\n", "[main]\n"},
        {"\xEF\xBB", "\xEF\xBB"},                        // shorter than the mark: copied whole
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only the leading mark goes
        {"", ""},
    };
    for (const auto& c : cases) {
        // The same name is used for each case; Make truncates the file, so nothing of a longer
        // earlier content is left.
        const std::string file = tmp.Make("lang.lif", c.content);
        TMemoryStream dest;
        EXPECT_TRUE(LoadFileSkippingBOM(file, dest));
        EXPECT_EQ(Contents(dest), c.want);
        // The stream is left at its start, so a caller can read without seeking first.
        EXPECT_EQ(dest.Position(), 0);
    }

    // A missing file, or one a writer holds, raises nothing, answers false and
    // leaves what the stream held; another reader does not stand in the way.
    TMemoryStream dest;
    dest.Write("old", 3);
    EXPECT_FALSE(LoadFileSkippingBOM(tmp.Path() + "/missing.lif", dest));
    EXPECT_EQ(Contents(dest), "old");
    const std::string held = tmp.Make("held.lif", "[main]\n");
    {
        // The exclusive share mode keeps the loader out until the writer is destroyed at the end
        // of the block.
        TFileStreamUNC writer(held, fmOpenReadWrite | fmShareExclusive);
        EXPECT_FALSE(LoadFileSkippingBOM(held, dest));
        EXPECT_EQ(Contents(dest), "old");
    }
    // This reader refuses only writers and stays open during the load, so the loader has to open
    // the file with a mode that agrees with it.
    TFileStreamUNC reader(held, fmOpenRead | fmShareDenyWrite);
    TMemoryStream shared;
    EXPECT_TRUE(LoadFileSkippingBOM(held, shared));
    EXPECT_EQ(Contents(shared), "[main]\n");
}
