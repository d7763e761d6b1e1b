// The Canon CRW, Fujifilm RAF, Minolta MRW and Sigma X3F analysers on
// hand-made files (no free tool writes these formats), alone and in a scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/crwstreamanalyser.h"
#include "carving/analysers/mrwstreamanalyser.h"
#include "carving/analysers/rafstreamanalyser.h"
#include "carving/analysers/x3fstreamanalyser.h"
#include "carving/support_carving.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint32_t kCrwHeaderLength = 26;

// A CRW whose root heap holds tableAt bytes of zeros, then its record table
// (count and 10-byte records) and the table's offset in the heap.
std::vector<uint8_t> Crw(bool little, uint32_t tableAt, uint16_t records) {
    std::vector<uint8_t> b(kCrwHeaderLength + tableAt + 2 + 10 * size_t{records} + 4, 0);
    b[0] = b[1] = little ? 'I' : 'M';
    little ? PutLE32(&b[2], kCrwHeaderLength) : PutBE32(&b[2], kCrwHeaderLength);
    std::copy_n("HEAPCCDR", 8, b.begin() + 6);
    uint8_t* table = &b[kCrwHeaderLength + tableAt];
    little ? PutLE16(table, records) : PutBE16(table, records);
    uint8_t* tail = &b[b.size() - 4];
    little ? PutLE32(tail, tableAt) : PutBE32(tail, tableAt);
    return b;
}

// A RAF header: magic, format version and camera id, raw data offset and
// length at 100.
std::vector<uint8_t> Raf(const std::string& versionAndId, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> b(160, 0);
    std::copy_n("FUJIFILMCCD-RAW ", 16, b.begin());
    std::copy(versionAndId.begin(), versionAndId.end(), b.begin() + 16);
    PutBE32(&b[100], offset);
    PutBE32(&b[104], length);
    return b;
}

// An MRW header: MRM block, PRD block with version, sensor and image size,
// data size in bits.
std::vector<uint8_t> Mrw(uint32_t mrmLength, uint16_t height, uint16_t width, uint8_t bits) {
    std::vector<uint8_t> b = {0x00, 'M', 'R', 'M', 0, 0, 0, 0, 0x00, 'P', 'R', 'D', 0, 0, 0, 24};
    PutBE32(&b[4], mrmLength);
    const std::string version = "21810002";
    b.insert(b.end(), version.begin(), version.end());
    for (const uint16_t v : {height, width, height, width}) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    b.push_back(bits);
    b.resize(64, 0);
    return b;
}

// An X3F: header with its version, a section marked "SECd" of another
// version at 1000, the directory (version 0x20000) with its entries at
// directoryAt and the 4-byte pointer to it.
std::vector<uint8_t> X3f(uint32_t directoryAt, uint32_t entries, uint16_t major = 2) {
    std::vector<uint8_t> b(directoryAt + 12 + 12 * size_t{entries} + 4, 0);
    std::copy_n("FOVb", 4, b.begin());
    PutLE16(&b[4], 2);
    PutLE16(&b[6], major);
    std::copy_n("SECd", 4, b.begin() + 1000);
    PutLE32(&b[1004], 0x10000);
    PutLE32(&b[1008], 99);
    std::copy_n("SECd", 4, b.begin() + directoryAt);
    PutLE32(&b[directoryAt + 4], 0x20000);
    PutLE32(&b[directoryAt + 8], entries);
    PutLE32(&b[b.size() - 4], directoryAt);
    return b;
}

class RawCameraTest : public ::testing::Test {
protected:
    static constexpr uint64_t kDiskSize = 1 << 20;

    void Put(uint64_t offset, const std::vector<uint8_t>& bytes) {
        disk_.Plant(offset, bytes);
        streams_.Refresh();
    }
    // What an analysis at offset gave; false leaves the stop at -1.
    struct TOutcome {
        std::string MimeType;
        int64_t start;
        int64_t stop;
        bool IsMinimumStop;
    };
    TOutcome Analyse(TStreamAnalyser& analyser, int64_t offset, bool expected = true) {
        TAnalyseResult result;
        Run(analyser, offset, result, expected);
        return {result.MimeType, result.start, result.stop, result.IsMinimumStop};
    }
    void Run(TStreamAnalyser& analyser, int64_t offset, TAnalyseResult& result, bool expected) {
        TComfortDataStream& stream = streams_.stream();
        stream.SetPosition(offset);
        result.stop = -1;
        EXPECT_EQ(analyser.Analyse(stream, result), expected);
        EXPECT_TRUE(stream.isLittleEndian());
    }
    // Detects a CRW at offset and completes it with the stop the carving
    // analyser gives a file that runs to nextDetection.
    std::pair<bool, int64_t> CompleteCrw(int64_t offset, int64_t nextDetection) {
        TAnalyseResult result;
        Run(crw_, offset, result, true);
        EXPECT_EQ(result.MimeType, "image/crw");
        EXPECT_EQ(result.start, offset);
        EXPECT_EQ(result.stop, -1);
        EXPECT_TRUE(result.IsMinimumStop);
        result.stop = nextDetection - 1;
        streams_.stream().SetPosition(777);  // the position on entry is arbitrary
        const bool found = crw_.CompleteStream(streams_.stream(), result);
        EXPECT_TRUE(streams_.stream().isLittleEndian());
        return {found, result.stop};
    }

    TLogCapture log_;
    TSparseDisk disk_{kDiskSize};
    TDiskStreams streams_{&disk_};
    TCRWStreamAnalyser crw_;
    TRAFStreamAnalyser raf_;
    TMRWStreamAnalyser mrw_;
    TX3FStreamAnalyser x3f_;
};

TEST_F(RawCameraTest, Signatures) {
    EXPECT_TRUE(SignatureMatches(crw_, Crw(true, 100, 1)));
    EXPECT_TRUE(SignatureMatches(crw_, Crw(false, 100, 1)));
    EXPECT_FALSE(SignatureMatches(crw_, {'I', 'I', 26, 0, 0, 0, 'H', 'E', 'A', 'P'}));
    EXPECT_TRUE(SignatureMatches(raf_, Raf("0201", 0, 0)));
    EXPECT_TRUE(SignatureMatches(mrw_, Mrw(504, 1, 1, 8)));
    EXPECT_FALSE(SignatureMatches(mrw_, {0x00, 'M', 'R', 'M', 0, 0, 0, 0, 0x00, 'P', 'R', 'X'}));
    EXPECT_TRUE(SignatureMatches(x3f_, X3f(2000, 1)));
    EXPECT_EQ(crw_.getMimeTypesText(), "TCRWStreamAnalyser [ image/crw ]");
    EXPECT_EQ(raf_.getMimeEntry(0).Extension, "raf");
    EXPECT_EQ(mrw_.getMimeEntry(0).Icon, "ico_minolta");
    EXPECT_EQ(x3f_.getMimeEntry(0).Description, "Sigma RAW");
}

TEST_F(RawCameraTest, CrwEndsAfterTheRootHeapsTableOffset) {
    struct Case {
        const char* name;
        bool little;
        uint32_t tableAt;
        uint16_t records;
        int64_t nextAfterEnd;  // where the next detection lies, after the file's end
        bool found;
    };
    const Case cases[] = {
        {"II, 10 records", true, 1000, 10, 4096, true},
        {"MM, 10 records", false, 1000, 10, 4096, true},
        // The table lies past the first 32 KiB window.
        {"table at 40000", true, 40000, 10, 512, true},
        // The next file starts right after this one.
        {"next file adjoins", true, 2000, 3, 0, true},
        // Only the low byte of 300 (44) counts.
        {"300 records", true, 1000, 300, 4096, false},
        // The next file starts before the table's end.
        {"next file inside", false, 3000, 10, -200, false},
    };
    int64_t offset = 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = Crw(c.little, c.tableAt, c.records);
        Put(static_cast<uint64_t>(offset), file);
        const int64_t end = offset + static_cast<int64_t>(file.size());
        const auto [found, stop] = CompleteCrw(offset, end + c.nextAfterEnd);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(stop, c.found ? end - 1 : end + c.nextAfterEnd - 1);
        offset += 65536 * 2;
    }
    EXPECT_TRUE(log_.sink().HasAny("CRW found"));
    EXPECT_TRUE(log_.sink().HasAny("CIFF struc found"));
    // No header, no detection.
    Put(0, {'I', 'I', 26, 0, 0, 0, 'H', 'E', 'A', 'P', 'X', 'X', 'X', 'X'});
    Analyse(crw_, 0, false);
}

TEST_F(RawCameraTest, RafStopFromTheRawDataFields) {
    struct Case {
        const char* versionAndId;
        uint32_t offset;
        uint32_t length;
        int64_t size;  // 0: no stop
    };
    const Case cases[] = {
        {"0201FF129502", 2048, 10000, 12048},
        // Cameras whose id begins with FF39 store twice the length.
        {"0201FF393702", 2048, 10000, 22048},
        {"0201FF383702", 2048, 10000, 12048},
        {"0100FF393702", 2048, 10000, 12048},
        {"0201FF129502", 0, 10000, 0},
        {"0201FF129502", 2048, 0, 0},
        // Past the largest carved file (1 MiB here).
        {"0201FF129502", 1 << 19, (1 << 19) + 1, 0},
        // A sum that wraps in 32 bits is no small file.
        {"0201FF129502", 0xFFFFFF00u, 0x200, 0},
    };
    raf_.MaxStreamSize = 1 << 20;
    int64_t offset = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.versionAndId) + " " + std::to_string(c.offset));
        Put(static_cast<uint64_t>(offset), Raf(c.versionAndId, c.offset, c.length));
        const TOutcome result = Analyse(raf_, offset);
        EXPECT_EQ(result.MimeType, "image/x-raf");
        EXPECT_EQ(result.start, offset);
        EXPECT_EQ(result.stop, c.size == 0 ? 0 : offset + c.size - 1);
        EXPECT_FALSE(result.IsMinimumStop);
        offset += 4096;
    }
    Put(offset, {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 'C', 'C', 'D', '-', 'R', 'A', 'W', '_'});
    Analyse(raf_, offset, false);
}

TEST_F(RawCameraTest, MrwStopFromTheSensorSize) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        int64_t size;  // 0: not detected
    };
    std::vector<uint8_t> noPrd = Mrw(504, 10, 10, 8);
    noPrd[9] = 'X';
    const std::vector<Case> cases = {
        {"12-bit 3000 x 2000", Mrw(504, 2000, 3000, 12), 512 + 3000 * 2000 * 12 / 8},
        // 36 bits take 5 bytes.
        {"remainder", Mrw(1016, 1, 3, 12), 1024 + 5},
        {"not aligned", Mrw(1992, 2000, 3000, 12), 0},
        {"no PRD block", noPrd, 0},
    };
    int64_t offset = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(static_cast<uint64_t>(offset), c.header);
        const TOutcome result = Analyse(mrw_, offset, c.size != 0);
        if (c.size != 0) {
            EXPECT_EQ(result.MimeType, "image/mrw");
            EXPECT_EQ(result.stop, offset + c.size - 1);
            EXPECT_FALSE(result.IsMinimumStop);
        }
        offset += 4096;
    }
}

TEST_F(RawCameraTest, X3fEndsAfterItsDirectory) {
    // The section of version 0x10000 at 1000 is passed over.
    Put(4096, X3f(5000, 10));
    const TOutcome result = Analyse(x3f_, 4096);
    EXPECT_EQ(result.MimeType, "image/x3f");
    EXPECT_EQ(result.start, 4096);
    EXPECT_EQ(result.stop, 4096 + 5000 + 12 + 120 + 4 - 1);
    EXPECT_FALSE(result.IsMinimumStop);
    EXPECT_TRUE(log_.sink().HasAny("X3F found"));

    // A version part above 9.
    Put(65536, X3f(5000, 10, 10));
    Analyse(x3f_, 65536, false);
    // The directory lies further than the largest carved file.
    x3f_.MaxStreamSize = 4096;
    Put(131072, X3f(5000, 10));
    Analyse(x3f_, 131072, false);
    // No directory before the disk's end.
    x3f_.MaxStreamSize = TStreamAnalyser::DefaultMaxStreamSize;
    std::vector<uint8_t> cut = X3f(5000, 10);
    cut.resize(5000);
    Put(kDiskSize - 5000, cut);
    Analyse(x3f_, kDiskSize - 5000, false);
}

TEST(RawCameraScan, EachRawIsCarvedAtItsExactSize) {
    TLogCapture log(TLogLevel::INFO);
    constexpr uint64_t kSize = 1 << 20;
    TSparseDisk disk(kSize);
    const std::vector<uint8_t> crw = Crw(false, 3000, 12);
    std::vector<uint8_t> raf = Raf("0201FF129502", 2048, 10000);
    raf.resize(12048, 0);
    const std::vector<uint8_t> x3f = X3f(20000, 7);
    disk.Plant(100 * 512, crw);
    disk.Plant(200 * 512, raf);
    disk.Plant(300 * 512, Mrw(504, 100, 100, 12));
    disk.Plant(400 * 512, x3f);
    // A CRW in the disk's last two blocks, without its table: the search
    // for its end stops at the disk's end.
    disk.Plant(kSize - 1024, Crw(true, 100, 1));
    disk.Plant(kSize - 1024 + 142 - 4, {0xFF, 0xFF, 0, 0});

    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"image/crw/100.crw", static_cast<int64_t>(crw.size())},
        {"image/x-raf/200.raf", 12048},
        {"image/mrw/300.mrw", 512 + 15000},
        {"image/x3f/400.x3f", static_cast<int64_t>(x3f.size())},
        {"image/crw/2046.crw", 1024},
    };
    std::string paths;
    for (const TCarved& c : carved) {
        paths += c.path + " ";
    }
    ASSERT_EQ(carved.size(), expected.size()) << paths;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(carved[i].path, expected[i].first);
        EXPECT_EQ(carved[i].item->getSize(), expected[i].second) << expected[i].first;
    }
    const std::vector<uint8_t> bytes = ItemBytes(*carved[0].item);
    EXPECT_TRUE(bytes == crw);
}

TEST(RawCameraScan, TheScriptMadeImage) {
    TTempDir dir;
    const std::string image = UnpackFixture("carving/tiff", "raws.img", dir);
    ASSERT_FALSE(image.empty());
    TImageDisk disk(image);
    TCarvingHarness h(&disk);
    h.Scan();
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    const std::vector<std::string> expected = {"image/crw/8.crw 252", "image/x-raf/16.raf 4096",
                                               "image/mrw/32.mrw 1280", "image/x3f/48.x3f 2052"};
    EXPECT_EQ(found, expected);
}

}  // namespace
