// The OLE2 compound-file analyser on hand-made compound files: the size from
// the highest sector the FAT refers to, the kind from the first stream name,
// and FATs that loop, point off the disk or claim too many sectors; FATs
// listed through the DIFAT and sectors of 4096 bytes, hand-made and as
// LibreOffice and libgsf write them, carved from an image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/ole2streamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "foundation/byteorder.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace test_ole2analyser {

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
        // Writers that mark the FAT's own sector as an end of chain, or
        // leave it free: whole.
        {"FAT sector marked end of chain", Compound(6, {root, Utf16("WordDocument")}, {{0, kEnd}}),
         "application/msword", 512 * 7 - 1},
        {"FAT sector marked free", Compound(6, {root, Utf16("Workbook")}, {{0, kFree}}),
         "application/msexcel", 512 * 7 - 1},
        // A FAT sector that is a link of a chain: its FAT lies elsewhere,
        // and it is named; it still ends at the highest sector its table
        // uses instead of running on to the next file.
        {"FAT sector in a chain", Compound(6, {root, Utf16("WordDocument")}, {{0, 2}}),
         "application/msword", 512 * 7 - 1, true},
        // No FAT sector could be read: the header and sector 0 (its names
        // are looked for in the bytes after them).
        {"FAT sector off the disk", farFat, "application/msword", 1023, true},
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

namespace {

// A compound file of sectorSize-byte sectors whose header counts fatSectors
// FAT sectors: it lists sector 1 for each of its own 109, and its DIFAT,
// from sector difatStart, lists sector 2 for the others. Sector 1 marks
// sectors 1 and 2 as FAT sectors, sector 2 ends a chain at its entry 5,
// sector 3 is the DIFAT (its next sector: next).
TBytes DifatFile(int32_t sectorSize, uint32_t fatSectors, uint32_t difatStart = 3,
                 uint32_t next = kEnd) {
    const auto size = static_cast<size_t>(sectorSize);
    TBytes b(5 * size, 0xFF);
    const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::fill(b.begin(), b.begin() + 2 * size, 0);
    std::copy(std::begin(sig), std::end(sig), b.begin());
    PutLE16(b.data() + 30, sectorSize == 4096 ? 12 : 9);
    PutLE32(b.data() + 44, fatSectors);
    PutLE32(b.data() + 68, difatStart);
    for (int i = 0; i < 109; ++i) {
        PutLE32(b.data() + 76 + 4 * i, 1);
    }
    uint8_t* fat = b.data() + 2 * size;
    PutLE32(fat + 4, kFatMark);
    PutLE32(fat + 8, kFatMark);
    PutLE32(fat + 12, 0xFFFFFFFC);
    PutLE32(b.data() + 3 * size + 20, kEnd);
    uint8_t* difat = b.data() + 4 * size;
    for (size_t i = 0; i + 1 < size / 4; ++i) {
        PutLE32(difat + 4 * i, 2);
    }
    PutLE32(difat + size - 4, next);
    return b;
}

}  // namespace

// The FAT sectors past the header's 109 are those its DIFAT chain lists,
// in sectors of the size the header states; a chain that loops, ends early
// or leaves the disk is named, and a header that names no DIFAT, lists
// fewer FAT sectors than it counts or counts more than are read is not
// measured.
TEST(OLE2Analyser, FatSectorsListedThroughTheDifat) {
    const uint32_t twoDifatSectors = 109 + 127 + 1;
    TBytes gaps = DifatFile(512, 110);
    PutLE32(gaps.data() + 76 + 4 * 50, kFree);
    const std::vector<TCase> cases = {
        {"512-byte sectors", DifatFile(512, 110), "application/ole2",
         (int64_t{109} * 128 + 5 + 2) * 512 - 1},
        {"4096-byte sectors", DifatFile(4096, 110), "application/ole2",
         (int64_t{109} * 1024 + 5 + 2) * 4096 - 1},
        // A broken DIFAT is named; the file ends at the highest sector the
        // FAT sectors listed before the break use (the last of them, sector
        // 2, ends a chain at its entry 5). The DIFAT is its own next sector.
        {"DIFAT loops", DifatFile(512, twoDifatSectors, 3, 3), "application/ole2",
         (int64_t{235} * 128 + 5 + 2) * 512 - 1, true},
        {"DIFAT ends early", DifatFile(512, twoDifatSectors), "application/ole2",
         (int64_t{235} * 128 + 5 + 2) * 512 - 1, true},
        // Sector 14079 lies past the 1 MiB disk; 14080 past the sectors
        // the FAT's 110 × 128 entries describe. Only the header's 109 FAT
        // sectors are read (all sector 1, which marks entries 1 and 2).
        {"DIFAT past the disk", DifatFile(512, 110, 128 * 110 - 1), "application/ole2",
         (int64_t{108} * 128 + 2 + 2) * 512 - 1, true},
        {"DIFAT past the FAT", DifatFile(512, 110, 128 * 110), "application/ole2",
         (int64_t{108} * 128 + 2 + 2) * 512 - 1, true},
        {"no DIFAT named", DifatFile(512, 110, kEnd), "application/ole2", -1},
        {"a gap in the header's list", gaps, "application/ole2", -1},
        // 4096 FAT sectors of 4096 bytes are read (16 MiB); not more.
        {"4097 FAT sectors of 4096 bytes", DifatFile(4096, 4097), "application/ole2", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TOLE2StreamAnalyser ole2;
        const TAnalysed r = disk.Analyse(ole2, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.broken, c.named ? "its sector table (FAT) does not lie where its header says: "
                                      "it is likely in pieces"
                                    : "");
    }
}

namespace {

// The file with the size of its stream named name (UTF-16) grown by grow:
// its chain of sectors no longer holds it.
TBytes StreamGrown(TBytes file, const std::string& name, uint32_t grow) {
    const uint32_t shift = GetLE16(file.data() + 30);
    const size_t directory = (size_t{GetLE32(file.data() + 48)} + 1) << shift;
    for (size_t e = directory; e + 128 <= file.size(); e += 128) {
        if (std::equal(name.begin(), name.end(), file.begin() + static_cast<int64_t>(e))) {
            PutLE32(file.data() + e + 120, GetLE32(file.data() + e + 120) + grow);
            return file;
        }
    }
    ADD_FAILURE() << "no stream of that name";
    return file;
}

// The file with the FAT entry of each FAT sector its header lists set to
// mark (a file whose FAT the header lists whole).
TBytes FatSectorsMarked(TBytes file, uint32_t mark) {
    const uint32_t shift = GetLE16(file.data() + 30);
    const uint32_t perSector = (1u << shift) / 4;
    const uint32_t count = std::min<uint32_t>(GetLE32(file.data() + 44), 109);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t sector = GetLE32(file.data() + 76 + 4 * k);
        const uint32_t holder = GetLE32(file.data() + 76 + 4 * (sector / perSector));
        const size_t at = ((size_t{holder} + 1) << shift) + 4 * (sector % perSector);
        PutLE32(file.data() + at, mark);
    }
    return file;
}

}  // namespace

// Files written by LibreOffice, and rewritten by libgsf in 4096-byte
// sectors or with their DIFAT in their last sector, among others on an
// image: each is saved whole and exact. A stream longer than its chain of
// sectors is named in either sector size and with a DIFAT; a file whose end
// with its FAT's last sector is gone is named. Files whose FAT marks its
// own sectors as ends of chains are whole.
TEST(OLE2Analyser, CarvedWholeInTheirOwnSectorSizeAndWithTheirDifat) {
    TTempDir dir;
    const auto fixture = [&](const char* name) {
        return ReadWholeFile(UnpackFixture("carving/ole2", name, dir));
    };
    const TBytes v4 = fixture("v4.xls");
    const TBytes big = fixture("big.xls");
    const TBytes bigEnd = fixture("bigend.xls");
    const TBytes sheet = ReadWholeFile(UnpackFixture("carving/documents", "sheet.xls", dir));
    ASSERT_FALSE(v4.empty() || big.empty() || bigEnd.empty() || sheet.empty());
    const std::string workbook = Utf16("Workbook");
    TBytes withByte = sheet;
    withByte.push_back('\n');
    const std::string page = "<html><body>" + std::string(100, 'w') + "</body></html>\n";
    const TBytes truncated(big.begin(), big.begin() + 15360 * 512);
    const std::string misplaced =
        "its sector table (FAT) does not lie where its header says: it is likely in pieces";
    const std::string outside =
        "the sector chains of its streams run outside it: it is likely in pieces";
    struct TPlaced {
        const char* name;
        int64_t at;
        TBytes bytes;
        std::string named;  // empty: saved whole and exact
    };
    constexpr int64_t kMiB = 1 << 20;
    const std::vector<TPlaced> placed = {
        {"v4.xls", 65536, v4, ""},
        {"big.xls", kMiB, big, ""},
        {"bigend.xls", 10 * kMiB, bigEnd, ""},
        {"v4.xls stream grown", 19 * kMiB, StreamGrown(v4, workbook, 8192), outside},
        {"bigend.xls stream grown", 20 * kMiB, StreamGrown(bigEnd, workbook, 4096), outside},
        {"big.xls cut", 29 * kMiB, truncated, misplaced},
        // Right where the cut file breaks off.
        {"v4.xls after the cut", 29 * kMiB + 15360 * 512, v4, ""},
        // The FAT's own sectors marked as ends of chains, as some writers
        // do: whole, also the last file on the disk.
        {"sheet.xls FAT marked end of chain", 30 * kMiB, FatSectorsMarked(sheet, kEnd), ""},
        // A byte a writer left after the last sector, before zeros, is the
        // file's; a sector of other data after it is not.
        {"sheet.xls and a byte", 37 * kMiB, withByte, ""},
        {"sheet.xls before a page", 38 * kMiB, sheet, ""},
        {"v4.xls FAT marked end of chain", 40 * kMiB - static_cast<int64_t>(v4.size()),
         FatSectorsMarked(v4, kEnd), ""},
    };
    TMemDisk disk(0);
    disk.setCount(40 * kMiB / 512);
    disk.data.assign(40 * kMiB, 0);
    for (const TPlaced& p : placed) {
        std::copy(p.bytes.begin(), p.bytes.end(), disk.data.begin() + p.at);
    }
    std::copy(page.begin(), page.end(), disk.data.begin() + 38 * kMiB + sheet.size());
    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    for (const TPlaced& p : placed) {
        SCOPED_TRACE(p.name);
        const auto found = std::find_if(carved.begin(), carved.end(), [&](const TCarved& c) {
            return c.item->getStartByte() == p.at;
        });
        ASSERT_NE(found, carved.end());
        EXPECT_EQ(found->item->savedDataDoubt(), p.named);
        if (p.named.empty()) {
            EXPECT_EQ(found->path, "application/msexcel/" + std::to_string(p.at / 512) + ".xls");
            EXPECT_EQ(found->item->getSize(), static_cast<int64_t>(p.bytes.size()));
            EXPECT_TRUE(ItemBytes(*found->item) == p.bytes);
        }
    }
}

}  // namespace test_ole2analyser
