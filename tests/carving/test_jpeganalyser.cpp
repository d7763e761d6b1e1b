// The analyser base and the JPEG analyser on hand-made byte layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "carving/analysers/jpegstreamanalyser.h"
#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace {

// An analyser without types.
class TBareAnalyser : public TStreamAnalyser {
public:
    TBareAnalyser() : TStreamAnalyser("TBareAnalyser") {}
    bool Analyse(TComfortDataStream&, TAnalyseResult&) override { return false; }
};

// A JPEG of exactly size bytes: start of image, an APP0 and a quantisation
// segment, the start of scan, entropy bytes without FF and the end marker
// (preceded by fill bytes when asked).
std::vector<uint8_t> Jpeg(size_t size, int fillBytes = 0) {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    b.resize(20, 0x01);
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43});
    b.resize(b.size() + 65, 0x02);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C});
    b.resize(b.size() + 10, 0x03);
    const size_t tail = 2 + static_cast<size_t>(fillBytes);
    for (size_t i = b.size(); i + tail < size; ++i) {
        b.push_back(static_cast<uint8_t>(i % 254));  // never FF
    }
    b.insert(b.end(), static_cast<size_t>(fillBytes), 0xFF);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

class JpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::fill(disk_.data.begin(), disk_.data.end(), 0x00);
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    }
    void Put(uint64_t offset, const std::vector<uint8_t>& bytes) {
        std::memcpy(disk_.data.data() + offset, bytes.data(), bytes.size());
        cache_->invalidate();
    }
    struct Outcome {
        std::string MimeType;
        int64_t stop;
        int64_t getSize() const { return size; }
        int64_t size;
    };
    // Detects at offset and completes with the stop the carving analyser
    // would give a file that runs to nextDetection.
    Outcome Complete(int64_t offset, int64_t nextDetection) {
        TAnalyseResult result;
        stream_->SetPosition(offset);
        EXPECT_TRUE(jpeg_.Analyse(*stream_, result));
        result.stop = nextDetection - 1;
        stream_->SetPosition(12345);  // the position on entry is arbitrary
        jpeg_.CompleteStream(*stream_, result);
        EXPECT_TRUE(stream_->isLittleEndian());
        return {result.MimeType, result.stop, result.getSize()};
    }

    TLogCapture log_;
    TMemDisk disk_{2048};
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
    TJPEGStreamAnalyser jpeg_;
};

}  // namespace

TEST(StreamAnalyser, ResultsAndTypeTexts) {
    TAnalyseResult result;
    EXPECT_EQ(result.getSize(), 1);
    result.start = 4096;
    result.stop = 8191;
    EXPECT_EQ(result.getSize(), 4096);
    result.start = 0;
    result.setSize(4096);
    EXPECT_EQ(result.stop, 4095);

    TBareAnalyser bare;
    EXPECT_EQ(bare.getMimeTypesText(), "TBareAnalyser [ ]");
    EXPECT_EQ(bare.MaxStreamSize, 2147483647);
    TMemDisk disk(8);
    TCachedDisk cache(&disk, 4096, 0);
    TDiskDataStream diskStream(&cache);
    TComfortDataStream stream(&diskStream);
    result.stop = 77;
    EXPECT_TRUE(bare.CompleteStream(stream, result));
    EXPECT_EQ(result.stop, 77);

    TJPEGStreamAnalyser jpeg;
    EXPECT_EQ(jpeg.getMimeTypesText(), "TJPEGStreamAnalyser [ image/jpeg image/mpo ]");
}

TEST_F(JpegTest, DetectionChecksTheStartOfImageOnly) {
    Put(512, {0xFF, 0xD8, 0xFF, 0xE0});
    Put(1024, {0xFF, 0xD8, 0xFE, 0xE0});
    TAnalyseResult result;
    stream_->SetPosition(512);
    ASSERT_TRUE(jpeg_.Analyse(*stream_, result));
    EXPECT_EQ(result.MimeType, "image/jpeg");
    EXPECT_EQ(result.start, 512);
    EXPECT_EQ(result.stop, 0);
    EXPECT_TRUE(result.IsMinimumStop);
    EXPECT_EQ(result.analyser, &jpeg_);
    stream_->SetPosition(1024);
    TAnalyseResult other;
    EXPECT_FALSE(jpeg_.Analyse(*stream_, other));
    EXPECT_EQ(other.MimeType, "");

    TSigMatcher matcher;
    jpeg_.RegisterSignatures(matcher, 0);
    matcher.Build();
    std::vector<uint8_t> window(600, 0);
    window[0] = 0xFF;
    window[1] = 0xD8;
    window[2] = 0xFF;
    EXPECT_TRUE(matcher.MatchSignatures(window.data()).test(0));
}

TEST_F(JpegTest, EndsOnTheEndMarker) {
    Put(4096, Jpeg(10000));
    const Outcome result = Complete(4096, 20480);
    EXPECT_EQ(result.MimeType, "image/jpeg");
    EXPECT_EQ(result.stop, 14095);
    EXPECT_EQ(result.getSize(), 10000);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::DEBUG, "SOS marker found at 4185"));
}

TEST_F(JpegTest, EndMarkerAfterFillBytesIsFound) {
    Put(4096, Jpeg(5000, 3));
    Put(4096 + 5000 + 100, {0xFF, 0xD9});  // a later end marker that must not be taken
    const Outcome result = Complete(4096, 20480);
    EXPECT_EQ(result.getSize(), 5000);
}

TEST_F(JpegTest, StereoPictureFollowingWithinASector) {
    Put(4096, Jpeg(10000));
    Put(4096 + 10000 + 100, Jpeg(3000));
    const Outcome stereo = Complete(4096, 40960);
    EXPECT_EQ(stereo.MimeType, "image/mpo");
    EXPECT_EQ(stereo.stop, 4096 + 10000 + 100 + 3000 - 1);

    // A picture that starts on a sector boundary is a file of its own.
    SetUp();
    Put(4096, Jpeg(10000));
    Put(14336, Jpeg(3000));
    const Outcome single = Complete(4096, 40960);
    EXPECT_EQ(single.MimeType, "image/jpeg");
    EXPECT_EQ(single.stop, 14095);
}

TEST_F(JpegTest, MissingEndMarkerKeepsTheGivenStop) {
    std::vector<uint8_t> truncated = Jpeg(10000);
    truncated.resize(6000);
    Put(4096, truncated);
    jpeg_.MaxStreamSize = 3000;
    const Outcome result = Complete(4096, 16384);
    EXPECT_EQ(result.stop, 16383);
    EXPECT_TRUE(
        log_.sink().Has(TLogLevel::WARNING, "EOI marker not found, wrong JPEG format, exiting"));

    // No start of scan: no search, no message, the stop stays.
    log_.sink().Clear();
    Put(65536, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00});
    const Outcome noScan = Complete(65536, 70000);
    EXPECT_EQ(noScan.stop, 69999);
    EXPECT_FALSE(log_.sink().Has(TLogLevel::WARNING, "EOI"));
}

namespace {

// A picture whose entropy data is given: start of image, a quantisation
// segment, the start of scan, then data.
std::vector<uint8_t> JpegWithData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43};
    b.resize(b.size() + 65, 0x02);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C});
    b.resize(b.size() + 10, 0x03);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

constexpr size_t kHeader = 6 + 65 + 4 + 10;

}  // namespace

TEST_F(JpegTest, EntropyDataEndsOnlyAtItsEndMarkerOrWhereItBreaks) {
    struct TCase {
        const char* name;
        std::vector<uint8_t> data;
        // Where the picture ends (its last byte, from its start) and whether
        // its data breaks there.
        int64_t last;
        bool breaks;
    };
    const std::vector<uint8_t> scan2 = {0xFF, 0xDA, 0x00, 0x08, 1, 2, 3, 4, 5, 6};
    const auto at = [](size_t index) { return static_cast<int64_t>(kHeader + index); };
    const std::vector<TCase> cases = {
        {"stuffed bytes and fill before the end marker",
         {1, 0xFF, 0x00, 2, 0xFF, 0xFF, 0xFF, 0xD9},
         at(7),
         false},
        {"restart markers in their order",
         {1, 0xFF, 0xD0, 2, 0xFF, 0xD1, 3, 0xFF, 0xD2, 0xFF, 0xD9},
         at(10),
         false},
        {"a restart marker out of order",
         {1, 0xFF, 0xD0, 2, 0xFF, 0xD2, 3, 0xFF, 0xD9},
         at(3),
         true},
        // A progressive picture: tables, a comment holding FF D9 and the
        // next scan stand between the scans.
        {"segments between the scans",
         [&] {
             std::vector<uint8_t> d = {1,    0xFF, 0xD0, 0xFF, 0xC4, 0x00, 0x04, 9,   9,
                                       0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9};
             d.insert(d.end(), scan2.begin(), scan2.end());
             // The restart count begins again with the new scan.
             d.insert(d.end(), {7, 0xFF, 0xD0, 7, 0xFF, 0xD9});
             return d;
         }(),
         at(17 + 10 + 5), false},
        {"another file's bytes after an FF", {1, 2, 0xFF, 0x52, 0x49, 0xFF, 0xD9}, at(1), true},
        {"a start of image in the data", {1, 0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9}, at(0), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Put(4096, JpegWithData(c.data));
        TAnalyseResult result;
        stream_->SetPosition(4096);
        ASSERT_TRUE(jpeg_.Analyse(*stream_, result));
        result.stop = 65535;
        jpeg_.CompleteStream(*stream_, result);
        EXPECT_EQ(result.stop, 4096 + c.last);
        if (c.breaks) {
            EXPECT_EQ(result.Broken, "its data breaks at byte " + std::to_string(c.last + 1) +
                                         ": the rest is likely elsewhere");
        } else {
            EXPECT_EQ(result.Broken, "");
        }
    }
}

// The walk remembers where walks that crossed a 64 KiB boundary ended; a
// picture crossing it in another restart state is walked on its own.
TEST_F(JpegTest, RememberedWalksKeepTheirRestartState) {
    // The first picture's data holds a restart marker D0 and a comment
    // segment between scans in which the second picture lies; the second
    // picture's data holds no restart marker. Both run on in zeros over the
    // boundaries at 64 and 128 KiB; after them come FF D1 and the end
    // marker.
    Put(0, JpegWithData({1, 0xFF, 0xD0, 2, 0xFF, 0xFE, 0x01, 0x00}));
    Put(100, JpegWithData({5}));
    Put(200000, {0xFF, 0xD1, 3, 0xFF, 0xD9});

    for (const int64_t start : {int64_t{0}, int64_t{100}, int64_t{0}}) {
        TAnalyseResult result;
        stream_->SetPosition(start);
        ASSERT_TRUE(jpeg_.Analyse(*stream_, result));
        result.stop = 300000;
        jpeg_.CompleteStream(*stream_, result);
        if (start == 0) {
            EXPECT_EQ(result.stop, 200004);
            EXPECT_EQ(result.Broken, "");
        } else {
            // It ends on the last sector boundary before the break.
            EXPECT_EQ(result.stop, 199679);
            EXPECT_EQ(result.Broken,
                      "its data breaks at byte 199900: the rest is likely elsewhere");
        }
    }
}
