// The OLE2 compound-file analyser on hand-made compound files: the size from
// the highest sector the FAT refers to, the kind from the first stream name,
// and FATs that loop, point off the disk or claim too many sectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/ole2streamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_media.h"
#include "foundation/byteorder.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kAt = 8192;
constexpr size_t kDisk = 1 << 20;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatMark = 0xFFFFFFFD;

std::string Utf16(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A compound file of sectorCount 512-byte sectors after the header: sector 0
// the FAT, sector 1 the directory holding the names at 128-byte entries, the
// other sectors one chain of data. fat overrides FAT entries.
TBytes Compound(uint32_t sectorCount, const std::vector<std::string>& names,
                const std::vector<std::pair<uint32_t, uint32_t>>& fat = {},
                uint32_t fatSectors = 1) {
    TBytes b((sectorCount + 1) * 512, 0);
    const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(sig), std::end(sig), b.begin());
    PutLE16(b.data() + 30, 9);  // sector shift, not used for the size
    PutLE32(b.data() + 44, fatSectors);
    for (int i = 0; i < 109; ++i) {
        PutLE32(b.data() + 76 + 4 * i, i == 0 ? 0 : kFree);
    }
    uint8_t* table = b.data() + 512;
    for (uint32_t i = 0; i < 128; ++i) {
        uint32_t v = kFree;
        if (i == 0) {
            v = kFatMark;
        } else if (i == 1 || i + 1 == sectorCount) {
            v = kEnd;
        } else if (i < sectorCount) {
            v = i + 1;
        }
        PutLE32(table + 4 * i, v);
    }
    for (const auto& [index, value] : fat) {
        PutLE32(table + 4 * index, value);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::copy(names[i].begin(), names[i].end(), b.begin() + 1024 + 128 * i);
    }
    return b;
}

struct TCase {
    const char* name;
    TBytes bytes;
    const char* mime;
    int64_t stop;        // relative to the start; -1: no stop
    bool named = false;  // told as likely in pieces
};

}  // namespace

TEST(OLE2Analyser, KindsAndSizes) {
    const std::string root = Utf16("Root Entry");
    // A FAT sector number near 2^32: (n + 1) × 512 must not wrap to the
    // header and read it as a FAT.
    TBytes farFat = Compound(6, {root, Utf16("WordDocument")});
    PutLE32(farFat.data() + 76, 0xFFFFFFFF);
    // 300 FAT sectors claimed: no size is trusted.
    TBytes tooMany = Compound(6, {root, Utf16("Workbook")});
    PutLE32(tooMany.data() + 44, 300);
    // A name beyond the estimated size is not looked at.
    TBytes lateName = Compound(4, {root});
    lateName.resize(8 * 512, 0);
    const std::string book = Utf16("Book");
    std::copy(book.begin(), book.end(), lateName.begin() + 6 * 512);
    TBytes publisher = Compound(4, {root});
    const std::string pub = "Microsoft Publisher";
    std::copy(pub.begin(), pub.end(), publisher.begin() + 3 * 512 + 64);
    const std::string ichitaro("\x04\0J\0S\0R\0V\0_\0", 12);
    const std::vector<TCase> cases = {
        {"Word", Compound(6, {root, Utf16("WordDocument"), Utf16("1Table")}), "application/msword",
         512 + 512 * 6 - 1},
        {"Excel", Compound(9, {root, Utf16("Workbook")}), "application/msexcel", 512 * 10 - 1},
        {"old Excel", Compound(3, {root, Utf16("Book")}), "application/msexcel", 512 * 4 - 1},
        {"PowerPoint met first", Compound(5, {root, Utf16("PowerPoint Document"), Utf16("Word")}),
         "application/mspowerpoint", 512 * 6 - 1},
        {"PP40", Compound(5, {root, Utf16("PP40")}), "application/mspowerpoint", 512 * 6 - 1},
        {"Ichitaro", Compound(5, {root, ichitaro + Utf16("X")}), "application/ichitaro",
         512 * 6 - 1},
        {"Publisher", publisher, "application/mspublisher", 512 * 5 - 1},
        {"no known name", Compound(7, {root, Utf16("Contents")}), "application/ole2", 512 * 8 - 1},
        {"name past the size", lateName, "application/ole2", 512 * 5 - 1},
        // Sectors 2 and 3 point at each other: the table is only scanned,
        // never followed, so the loop changes nothing.
        {"looping chain",
         Compound(6, {root, Utf16("WordDocument")}, {{2, 3}, {3, 2}, {4, kFree}, {5, kFree}}),
         "application/msword", 512 * 5 - 1},
        // Its FAT lies elsewhere: its length is not known, and it is named
        // (its names are looked for in the bytes after it).
        {"FAT sector off the disk", farFat, "application/msword", -1, true},
        {"300 FAT sectors", tooMany, "application/ole2", -1},
        {"header cut by the disk end", TBytes{0xD0, 0xCF, 0x11, 0xE0}, "application/ole2", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        const bool atEnd = std::string(c.name) == "header cut by the disk end";
        const int64_t at = atEnd ? disk.size() - 512 : kAt;
        disk.Put(at, c.bytes);
        TOLE2StreamAnalyser ole2;
        const TAnalysed r = disk.Analyse(ole2, at);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, at);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : at + c.stop);
        EXPECT_FALSE(r.minimum);
        EXPECT_EQ(r.broken.empty(), !c.named) << r.broken;
    }
}

TEST(OLE2Analyser, FatSectorsBeyondTheHeadersOwn) {
    // 110 FAT sectors: the header lists 109 (all sector 1), the 110th number
    // is the first double word after the header (sector 2). All entries are
    // free but the last FAT sector's entry 5.
    TBytes b = Compound(3, {Utf16("Root Entry")});
    PutLE32(b.data() + 44, 110);
    for (int i = 0; i < 109; ++i) {
        PutLE32(b.data() + 76 + 4 * i, 1);
    }
    TBytes fatOfFree(512, 0xFF);
    std::copy(fatOfFree.begin(), fatOfFree.end(), b.begin() + 2 * 512);
    std::copy(fatOfFree.begin(), fatOfFree.end(), b.begin() + 3 * 512);
    PutLE32(b.data() + 2 * 512 + 4, kFatMark);  // sectors 1 and 2 hold the FAT
    PutLE32(b.data() + 2 * 512 + 8, kFatMark);
    PutLE32(b.data() + 512, 2);              // the 110th FAT sector: sector 2
    PutLE32(b.data() + 3 * 512 + 20, kEnd);  // its entry 5
    TMediaDisk disk(kDisk);
    disk.Put(kAt, b);
    TOLE2StreamAnalyser ole2;
    const TAnalysed r = disk.Analyse(ole2, kAt);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.stop, kAt + int64_t{109 * 128 + 5} * 512 + 1024 - 1);
}

TEST(OLE2Analyser, SignatureAndRejection) {
    TMediaDisk disk(kDisk);
    disk.Put(kAt, {0xD0, 0xCF, 0x11, 0xE1});
    TOLE2StreamAnalyser ole2;
    EXPECT_FALSE(disk.Analyse(ole2, kAt).found);
    EXPECT_EQ(ole2.getMimeEntryCount(), 6u);
    TSigMatcher matcher;
    ole2.RegisterSignatures(matcher, 3);
    matcher.Build();
    std::vector<uint8_t> window(600, 0);
    window[0] = 0xD0;
    window[1] = 0xCF;
    window[2] = 0x11;
    window[3] = 0xE0;
    EXPECT_TRUE(matcher.MatchSignatures(window.data()).test(3));
}
