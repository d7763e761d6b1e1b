// The analysers' streams over a disk: typed readers in both byte orders,
// the behaviour at the end of the disk, the pattern search and the position
// stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace {

// A 1 MiB disk behind a read cache, with the given bytes at offset 0 and the
// disk pattern elsewhere.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    }
    void Put(uint64_t offset, const std::vector<uint8_t>& bytes) {
        std::memcpy(disk_.data.data() + offset, bytes.data(), bytes.size());
        cache_->invalidate();
    }

    static constexpr int64_t kSize = 1048576;
    TLogCapture log_;
    TMemDisk disk_{kSize / 512};
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
};

}  // namespace

TEST_F(StreamTest, ReadersInBothByteOrders) {
    Put(0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    struct Case {
        const char* what;
        bool littleEndian;
        uint8_t size;  // 0: readFieldValue(fieldSize)
        uint8_t fieldSize;
        uint64_t expected;
        int64_t advance;
    };
    const Case cases[] = {
        {"word LE", true, 2, 0, 0x0201, 2},
        {"word BE", false, 2, 0, 0x0102, 2},
        {"dword LE", true, 4, 0, 0x04030201, 4},
        {"dword BE", false, 4, 0, 0x01020304, 4},
        {"qword LE", true, 8, 0, 0x0807060504030201ULL, 8},
        {"qword BE", false, 8, 0, 0x0102030405060708ULL, 8},
        {"value 1", true, 1, 0, 0x01, 1},
        {"value 3 reads nothing", true, 3, 0, 0, 0},
        {"field 1 consumes 4", true, 0, 1, 0x01, 4},
        {"field 2 LE consumes 4", true, 0, 2, 0x0201, 4},
        {"field 2 BE", false, 0, 2, 0x0102, 4},
        {"field 4", true, 0, 4, 0x04030201, 4},
        {"field 3 reads nothing", true, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(stream_->SetPosition(0), 0);
        stream_->setLittleEndian(c.littleEndian);
        const uint64_t value =
            c.size != 0 ? stream_->readValue(c.size) : stream_->readFieldValue(c.fieldSize);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(stream_->Position(), c.advance);
    }

    // The field reader over 34 12 00 00.
    Put(100, {0x34, 0x12, 0x00, 0x00});
    stream_->setLittleEndian(true);
    stream_->SetPosition(100);
    EXPECT_EQ(stream_->readFieldValue(2), 0x1234u);
    EXPECT_EQ(stream_->Position(), 104);
}

TEST_F(StreamTest, ReadsAndSeeksAtTheEndOfTheDisk) {
    std::vector<uint8_t> buffer(1000);
    // Seeks: the size itself is allowed, one past it is refused; from the
    // end the target is size minus offset.
    EXPECT_EQ(stream_->Seek(kSize, TSeekOrigin::soBeginning), kSize);
    EXPECT_EQ(stream_->Seek(kSize + 1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream_->Position(), kSize);
    EXPECT_EQ(stream_->Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream_->Seek(10, TSeekOrigin::soEnd), kSize - 10);
    EXPECT_EQ(stream_->Size(), kSize);

    // A read past the end is shortened and brings the disk's bytes.
    stream_->SetPosition(kSize - 100);
    EXPECT_EQ(stream_->Read(600, buffer.data()), 100);
    EXPECT_TRUE(
        log_.sink().Has(TLogLevel::ERROR, "TDataStream.Read error: cannot read after stream end"));
    EXPECT_EQ(buffer[0], disk_.data[kSize - 100]);
    EXPECT_EQ(buffer[99], disk_.data[kSize - 1]);
    EXPECT_EQ(stream_->Position(), kSize);

    // getData is not shortened: nil, the position stays.
    stream_->SetPosition(kSize - 100);
    EXPECT_EQ(stream_->getData(600), nullptr);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::ERROR,
                                "TDiskDataStream.getData error: cannot read after file end"));
    EXPECT_EQ(stream_->Position(), kSize - 100);
    const uint8_t* p = stream_->getData(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, disk_.data.data() + kSize - 100, 100), 0);

    // Past the end the typed readers give zeros.
    EXPECT_EQ(stream_->readDWord(), 0u);

    // Counts out of range.
    log_.sink().Clear();
    EXPECT_EQ(stream_->Read(0, buffer.data()), 0);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::ERROR,
                                "TDataStream.Read error reading: count is negative or zero!"));
    EXPECT_EQ(stream_->Read(100001, buffer.data()), 0);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::ERROR,
                                "TDataStream.Read error: parameter mismatch (cnt=100001)"));
    EXPECT_EQ(stream_->Read(-1, buffer.data()), 0);
    EXPECT_TRUE(
        log_.sink().Has(TLogLevel::ERROR, "TDataStream.Read error: parameter mismatch (cnt=-1)"));
    EXPECT_EQ(stream_->getData(0), nullptr);
    EXPECT_TRUE(log_.sink().Has(
        TLogLevel::ERROR, "TDiskDataStream.getData error reading: count is negative or zero!"));
}

TEST_F(StreamTest, FindBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::string pattern;
        int64_t limit;
        bool found;
        int64_t position;  // relative to the data's start
    };
    const std::string eoi = "\xFF\xD9";
    const Case cases[] = {
        {"plain", {0x00, 0xFF, 0xD9}, eoi, 100, true, 1},
        {"after a fill byte", {0xFF, 0xFF, 0xD9}, eoi, 100, true, 1},
        {"after a run of fill bytes", {0x10, 0xFF, 0xFF, 0xFF, 0xD9}, eoi, 100, true, 3},
        {"overlapping prefix", {'a', 'b', 'a', 'a', 'a', 'b', 'x'}, "aab", 100, true, 3},
        {"beyond the limit", {0x00, 0x00, 0x00, 0xFF, 0xD9}, eoi, 4, false, 0},
        {"just inside the limit", {0x00, 0x00, 0x00, 0xFF, 0xD9}, eoi, 5, true, 3},
        {"empty pattern", {0xFF, 0xD9}, "", 100, false, 0},
        {"too long a pattern", {0xFF, 0xD9}, std::string(1025, '\xFF'), 5000, false, 0},
    };
    int64_t base = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.data);
        bytes.resize(bytes.size() + 8, 0x00);
        Put(static_cast<uint64_t>(base), bytes);
        stream_->SetPosition(base);
        EXPECT_EQ(stream_->findBytes(c.pattern, c.limit), c.found);
        if (c.found) {
            EXPECT_EQ(stream_->Position(), base + c.position);
        }
        base += 4096;
    }

    // A match that straddles two 1024-byte reads.
    std::vector<uint8_t> straddle(2048, 0x00);
    straddle[1023] = 0xFF;
    straddle[1024] = 0xD9;
    Put(65536, straddle);
    stream_->SetPosition(65536);
    EXPECT_TRUE(stream_->findBytes(eoi, 4096));
    EXPECT_EQ(stream_->Position(), 65536 + 1023);

    // A search that runs into the end of the disk says so once and fails.
    std::vector<uint8_t> zeros(3000, 0x00);
    Put(kSize - 3000, zeros);
    log_.sink().Clear();
    stream_->SetPosition(kSize - 3000);
    EXPECT_FALSE(stream_->findBytes(eoi, 1000000));
    EXPECT_EQ(log_.sink().Count(TLogLevel::ERROR, "cannot read after"), 1);
}

// The search skips ahead to the pattern's first byte: over bytes drawn from a
// small alphabet (many false starts, matches across 1024-byte reads) it must
// find the first occurrence within the limit exactly as a plain search does.
TEST_F(StreamTest, FindBytesFindsTheFirstOccurrenceAsAPlainSearchDoes) {
    std::mt19937 random(7);
    const std::string alphabet("\xFF\xD9\xD8\x00", 4);
    std::vector<uint8_t> area(20000);
    for (uint8_t& b : area) {
        b = static_cast<uint8_t>(alphabet[random() % 4]);
    }
    // Long stretches without the first byte of any pattern, and runs of it.
    std::fill(area.begin() + 3000, area.begin() + 7000, uint8_t{0x00});
    std::fill(area.begin() + 9000, area.begin() + 9100, uint8_t{0xFF});
    const uint64_t base = 131072;
    Put(base, area);
    int found = 0;
    for (int n = 0; n < 300; ++n) {
        std::string pattern;
        const size_t length = 1 + random() % 5;
        for (size_t k = 0; k < length; ++k) {
            pattern += alphabet[random() % 4];
        }
        const size_t start = random() % 15000;
        const int64_t limit = 1 + static_cast<int64_t>(random() % 4000);
        const auto from = area.begin() + static_cast<std::ptrdiff_t>(start);
        const auto to = area.begin() + static_cast<std::ptrdiff_t>(start + limit);
        const std::vector<uint8_t> bytes(pattern.begin(), pattern.end());
        const auto hit = std::search(from, to, bytes.begin(), bytes.end());
        const bool expected = hit != to;
        SCOPED_TRACE(n);
        stream_->SetPosition(static_cast<int64_t>(base + start));
        ASSERT_EQ(stream_->findBytes(pattern, limit), expected);
        if (expected) {
            ++found;
            EXPECT_EQ(stream_->Position(), static_cast<int64_t>(base) + (hit - area.begin()));
        }
    }
    EXPECT_GT(found, 100);
    EXPECT_LT(found, 300);
}

// Later searches of a pattern reuse what earlier ones read: from starts in
// front of, inside and behind the bytes searched before, with limits that
// end before, at and after an occurrence, each answer (found, position) must
// be the plain search's.
TEST_F(StreamTest, RepeatedSearchesOfAPatternAnswerAsAPlainSearchDoes) {
    std::mt19937 random(11);
    std::vector<uint8_t> area(30000, 0x00);
    const std::vector<std::string> patterns = {std::string("\xFF\xD9", 2), "PK\x01\x02",
                                               std::string("\xD9\xD8\xFF", 3)};
    for (int n = 0; n < 150; ++n) {
        const std::string& p = patterns[random() % patterns.size()];
        std::copy(p.begin(), p.end(), area.begin() + 1000 + random() % 28000);
    }
    const uint64_t base = 262144;
    Put(base, area);
    // Starts move forward as a scan's do, and now and then jump back.
    size_t start = 0;
    for (int n = 0; n < 3000; ++n) {
        const std::string& pattern = patterns[random() % patterns.size()];
        start = random() % 50 == 0 ? random() % 29000 : (start + random() % 300) % 29000;
        const auto limit =
            static_cast<int64_t>(1 + random() % std::min<size_t>(1500, 30000 - start));
        const auto from = area.begin() + static_cast<std::ptrdiff_t>(start);
        const auto to = from + limit;
        const auto hit =
            std::search(from, to, pattern.begin(), pattern.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
        SCOPED_TRACE(n);
        stream_->SetPosition(static_cast<int64_t>(base + start));
        ASSERT_EQ(stream_->findBytes(pattern, limit), hit != to);
        const int64_t expected =
            static_cast<int64_t>(base) + ((hit != to ? hit : to) - area.begin());
        ASSERT_EQ(stream_->Position(), expected);
    }
}

// A search for either of two marks (one pass for both) answers as the
// nearer of two plain searches, remembered searches included, also for marks
// that do not begin with the same byte.
TEST_F(StreamTest, SearchesForEitherOfTwoMarksAnswerAsTheNearerPlainSearch) {
    std::mt19937 random(130);
    std::vector<uint8_t> area(30000, 0x20);
    const std::vector<std::pair<std::string, std::string>> pairs = {{"</html>", "</HTML>"},
                                                                    {"abab", "xbab"}};
    for (int n = 0; n < 120; ++n) {
        const auto& [a, b] = pairs[random() % pairs.size()];
        const std::string& p = random() % 2 == 0 ? a : b;
        std::copy(p.begin(), p.end(), area.begin() + 1000 + random() % 28000);
    }
    const uint64_t base = 262144;
    Put(base, area);
    const auto find = [&](size_t start, int64_t limit, const std::string& p) {
        const auto from = area.begin() + static_cast<std::ptrdiff_t>(start);
        return std::search(from, from + limit, p.begin(), p.end(),
                           [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
    };
    size_t start = 0;
    for (int n = 0; n < 2000; ++n) {
        const auto& [a, b] = pairs[random() % pairs.size()];
        start = random() % 50 == 0 ? random() % 29000 : (start + random() % 300) % 29000;
        const auto limit =
            static_cast<int64_t>(1 + random() % std::min<size_t>(1500, 30000 - start));
        const auto to = area.begin() + static_cast<std::ptrdiff_t>(start) + limit;
        const auto hit = std::min(find(start, limit, a), find(start, limit, b));
        SCOPED_TRACE(n);
        stream_->SetPosition(static_cast<int64_t>(base + start));
        ASSERT_EQ(stream_->findEither(a, b, limit), hit != to);
        ASSERT_EQ(stream_->Position(),
                  static_cast<int64_t>(base) + ((hit != to ? hit : to) - area.begin()));
    }
    stream_->SetPosition(static_cast<int64_t>(base));
    EXPECT_FALSE(stream_->findEither("</html>", "</HTM>", 30000));
}

// Counts the bytes read through it from the stream it wraps.
class TCountingStream : public TDataStream {
public:
    explicit TCountingStream(TDataStream* source) : source_(source) {}
    int64_t Position() override { return source_->Position(); }
    int64_t Size() override { return source_->Size(); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        return source_->Seek(offset, origin);
    }
    int32_t doRead(int32_t count, void* buffer) override {
        const int32_t n = source_->doRead(count, buffer);
        read_ += std::max(n, 0);
        return n;
    }
    const uint8_t* doGetData(int32_t count) override {
        read_ += count;
        return source_->doGetData(count);
    }
    bool doOpen(bool writeAccess) override { return source_->doOpen(writeAccess); }
    void doClose() override { source_->doClose(); }
    // The bytes read since the last call.
    int64_t taken() { return std::exchange(read_, 0); }

private:
    TDataStream* source_;
    int64_t read_ = 0;
};

// A marker that never comes is searched to the disk's end once: a search
// that begins in front of those bytes reads only the bytes in front, and
// searches of many other markers in between (XML files of many root names)
// do not make it forget them.
TEST_F(StreamTest, AMarkersBytesAreSearchedOnce) {
    TCountingStream counting(diskStream_.get());
    TComfortDataStream stream(&counting);
    const std::string mark = "</never-here>";
    stream.SetPosition(600000);
    ASSERT_FALSE(stream.findBytes(mark, kSize));
    EXPECT_EQ(counting.taken(), kSize - 600000);

    stream.SetPosition(500000);
    EXPECT_FALSE(stream.findBytes(mark, kSize));
    EXPECT_EQ(stream.Position(), kSize);
    EXPECT_EQ(counting.taken(), 100000 + static_cast<int64_t>(mark.size()) - 1);

    for (int n = 0; n < 100; ++n) {
        stream.SetPosition(500000);
        EXPECT_TRUE(stream.findBytes(std::string(1, static_cast<char>(n + 1)), 1000));
    }
    counting.taken();
    stream.SetPosition(550000);
    EXPECT_FALSE(stream.findBytes(mark, kSize));
    EXPECT_EQ(stream.Position(), kSize);
    EXPECT_EQ(counting.taken(), 0);
}

TEST_F(StreamTest, MatchAndPositionStack) {
    Put(0, {'R', 'I', 'F', 'X', 0x00});
    stream_->SetPosition(0);
    EXPECT_FALSE(stream_->matchString("RIFF"));
    EXPECT_EQ(stream_->Position(), 4);
    EXPECT_TRUE(stream_->matchString(""));
    EXPECT_EQ(stream_->Position(), 4);
    stream_->SetPosition(0);
    const uint8_t riff[] = {'R', 'I', 'F'};
    EXPECT_TRUE(stream_->matchBytes(riff));
    EXPECT_EQ(stream_->Position(), 3);

    std::string text;
    stream_->SetPosition(0);
    stream_->readString(4, text);
    EXPECT_EQ(text, "RIFX");
    stream_->SetPosition(kSize - 2);
    stream_->readString(4, text);
    EXPECT_EQ(text, "");

    EXPECT_EQ(stream_->popPosition(), -1);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::ERROR, ">>>>> ERROR: stack is empty!\\n"));
    stream_->SetPosition(100);
    EXPECT_EQ(stream_->pushPosition(), 0);
    stream_->SetPosition(200);
    EXPECT_EQ(stream_->pushPosition(), 1);
    stream_->SetPosition(300);
    EXPECT_EQ(stream_->popPosition(), 200);
    EXPECT_EQ(stream_->popPosition(), 100);
    EXPECT_EQ(stream_->Position(), 100);
}

// The disk stream answers byte reads from the cache line it was last lent,
// without asking the cache again. Every byte must still be what the cache
// answers for it at that moment: across line ends, on a line the source could
// not read, after the medium changed and the cache was invalidated, after
// another reader made the cache recycle the line, and after the source
// shrank. The answers of a second cache over an identical disk are the
// reference.
TEST(StreamOverCache, ByteReadsAnswerAsTheCacheDoes) {
    constexpr uint32_t kLine = 4096;  // 8 blocks
    TLogCapture log;
    TMemDisk disk(64);
    TMemDisk refDisk(64);
    disk.failing = {20};  // in line 2
    refDisk.failing = disk.failing;
    TCachedDisk cache(&disk, 4 * kLine, kLine);
    TCachedDisk refCache(&refDisk, 4 * kLine, kLine);
    TDiskDataStream diskStream(&cache);
    TComfortDataStream stream(&diskStream);
    const auto expected = [&](int64_t at) -> uint8_t {
        TDataBlock byte;
        const auto size = static_cast<int64_t>(refDisk.getBlockCount() * 512);
        return at < size && refCache.getOfsData(1, byte, static_cast<uint64_t>(at))
                   ? byte.memory()[0]
                   : 0;
    };
    const auto readsAsTheCache = [&](int64_t from, int64_t to) {
        stream.SetPosition(from);
        for (int64_t at = from; at < to; ++at) {
            if (stream.readByte() != expected(at)) {
                return testing::AssertionFailure() << "byte " << at;
            }
        }
        return testing::AssertionSuccess();
    };

    // Lines 0 to 3 and a little of line 4, line 2 unreadable.
    EXPECT_TRUE(readsAsTheCache(0, 4 * kLine + 100));

    // The medium changes behind the cache, which is then invalidated.
    EXPECT_TRUE(readsAsTheCache(50, 51));
    for (TMemDisk* d : {&disk, &refDisk}) {
        d->data[100] ^= 0xFF;
    }
    cache.invalidate();
    refCache.invalidate();
    EXPECT_TRUE(readsAsTheCache(100, 101));

    // Another reader of the cache has lines 3 to 7 read: the stream's line
    // 0 is recycled for one of them.
    EXPECT_TRUE(readsAsTheCache(60, 61));
    TDiskDataStream other(&cache);
    for (int64_t line = 3; line <= 7; ++line) {
        other.SetPosition(line * kLine);
        ASSERT_NE(other.getData(1), nullptr);
    }
    EXPECT_TRUE(readsAsTheCache(61, 62));

    // The source shrinks to 58 blocks inside the stream's line (blocks 56
    // to 63): past its new end the stream reads zeros and says why.
    EXPECT_TRUE(readsAsTheCache(56 * 512, 56 * 512 + 1));
    disk.setCount(58);
    refDisk.setCount(58);
    log.sink().Clear();
    EXPECT_TRUE(readsAsTheCache(58 * 512 - 2, 58 * 512 + 2));
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR,
                               "TDiskDataStream.getData error: cannot read after file end"),
              2);
}
