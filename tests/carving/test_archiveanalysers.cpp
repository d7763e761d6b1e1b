// The ZIP, AR, GZ and RAR analysers: archives made by zip, python3's zipfile,
// gzip, ar and dpkg-deb, and hand-made headers for RAR and for the damaged
// and hostile cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "carving/analysers/arstreamanalyser.h"
#include "carving/analysers/gzstreamanalyser.h"
#include "carving/analysers/lhastreamanalyser.h"
#include "carving/analysers/rarstreamanalyser.h"
#include "carving/analysers/rpmstreamanalyser.h"
#include "carving/analysers/zipstreamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "disks/imagedisk.h"
#include "support/append.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

const char* const kFolder = "carving/archives";
const char* const kFragments = "carving/fragments";
constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 65536;

// A stored ZIP entry's local header and data.
TBytes LocalEntry(const std::string& name, uint32_t size, uint16_t flags = 0,
                  int64_t sizeField = -1) {
    TBytes b;
    AppendText(b, std::string("PK\x03\x04", 4));
    AppendLE16(b, 20);
    AppendLE16(b, flags);
    AppendFill(b, 10, 0);  // method, time, date, CRC
    AppendLE32(b, sizeField >= 0 ? static_cast<uint32_t>(sizeField) : size);
    AppendLE32(b, size);
    AppendLE16(b, static_cast<uint16_t>(name.size()));
    AppendLE16(b, 0);
    AppendText(b, name);
    AppendFill(b, size, 0x41);
    return b;
}

TBytes CentralEntry(const std::string& name, uint16_t commentLength = 0) {
    TBytes b;
    AppendText(b, std::string("PK\x01\x02", 4));
    AppendFill(b, 24, 0);
    AppendLE16(b, static_cast<uint16_t>(name.size()));
    AppendLE16(b, 0);
    AppendLE16(b, commentLength);
    AppendFill(b, 12, 0);
    AppendText(b, name);
    AppendFill(b, commentLength, 0x43);
    return b;
}

TBytes EndRecord(uint16_t commentLength) {
    TBytes b;
    AppendText(b, std::string("PK\x05\x06", 4));
    AppendFill(b, 16, 0);
    AppendLE16(b, commentLength);
    AppendFill(b, commentLength, 0x44);
    return b;
}

// A file made by its tool, in the fixture folder of its format.
struct TFixtureCase {
    const char* folder;
    const char* file;
    std::function<std::unique_ptr<TStreamAnalyser>()> make;
    const char* mime;
    bool openEnded;
    // Whether a copy may follow right after: the local headers of an archive
    // without a directory run on into the next archive's.
    bool followed = true;
    // For a file that breaks off before its format's end (a cut archive), a
    // part of the reason it is named with; "" for a whole file.
    const char* why = "";
};

template <class T>
std::unique_ptr<TStreamAnalyser> Make() {
    return std::make_unique<T>();
}

struct THandCase {
    const char* name;
    TBytes bytes;
    bool found;
    const char* mime;
    int64_t stop;  // relative to the start; -1: no stop (0)
};

// A file's bytes held in memory.
class TMemoryBytes : public TFileBytes {
public:
    explicit TMemoryBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
    bool read(int64_t offset, void* out, int64_t count) override {
        if (offset < 0 || count < 0 || offset + count > size()) {
            return false;
        }
        std::copy_n(bytes_.begin() + offset, count, static_cast<uint8_t*>(out));
        return true;
    }

private:
    const std::vector<uint8_t>& bytes_;
};

void RunCases(TStreamAnalyser& analyser, const std::vector<THandCase>& cases,
              size_t diskBytes = kDisk) {
    for (const THandCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(diskBytes);
        disk.Put(kAt, c.bytes);
        const TAnalysed r = disk.Analyse(analyser, kAt);
        ASSERT_EQ(r.found, c.found);
        if (!c.found) {
            continue;
        }
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.minimum, c.stop < 0);
    }
}

}  // namespace

TEST(ArchiveAnalysers, FilesMadeByTheirToolsEndExactly) {
    const std::vector<TFixtureCase> cases = {
        {kFolder, "plain.zip", Make<TZipStreamAnalyser>, "application/zip-compressed", false},
        {kFolder, "docx.zip", Make<TZipStreamAnalyser>, "application/zip-msword", false},
        {kFolder, "xlsx.zip", Make<TZipStreamAnalyser>, "application/zip-msexcel", false},
        {kFolder, "cut.zip", Make<TZipStreamAnalyser>, "application/zip-compressed", false, false,
         "no end of central directory"},
        {kFolder, "nested.zip", Make<TZipStreamAnalyser>, "application/zip-compressed", false},
        // The ZIP64 end record and its locator stand before the end record.
        {kFolder, "zip64.zip", Make<TZipStreamAnalyser>, "application/zip-compressed", false},
        {kFolder, "piped.zip", Make<TZipStreamAnalyser>, "application/zip-compressed", false},
        // A gzip right after a gzip is its next member (see below).
        {kFolder, "named.gz", Make<TGZStreamAnalyser>, "application/x-gzip", false, false},
        {kFolder, "odd.ar", Make<TARStreamAnalyser>, "application/x-ar", false},
        {kFolder, "static.a", Make<TARStreamAnalyser>, "application/x-lib", false},
        {kFolder, "pkg.deb", Make<TARStreamAnalyser>, "application/x-deb", false},
        {kFolder, "pkg.rpm", Make<TRPMStreamAnalyser>, "application/x-rpm", false},
        // Whole files of the fragment layouts below, each on its own.
        {kFragments, "doc.zip", Make<TZipStreamAnalyser>, "application/zip-msword", false},
        {kFragments, "one.gz", Make<TGZStreamAnalyser>, "application/x-gzip", false, false},
    };
    TTempDir dir;
    for (const TFixtureCase& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
        const std::vector<uint8_t> file = ReadWholeFile(UnpackFixture(c.folder, c.file, dir));
        ASSERT_FALSE(file.empty());
        TMediaDisk disk(kDisk);
        disk.Put(kAt, file);
        // Another archive right after: the walk must not run into it.
        if (c.followed) {
            disk.Put(kAt + file.size(), file);
        }
        const std::unique_ptr<TStreamAnalyser> analyser = c.make();
        const TAnalysed r = disk.Analyse(*analyser, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.openEnded ? 0 : kAt + static_cast<int64_t>(file.size()) - 1);
        EXPECT_EQ(r.minimum, c.openEnded);
        if (*c.why != '\0') {
            EXPECT_NE(r.broken.find(c.why), std::string::npos) << r.broken;
            continue;
        }
        EXPECT_EQ(r.broken, "");
        // Where its pieces are joined, the archive's structure is checked.
        if (std::string(c.mime).starts_with("application/zip")) {
            TMemoryBytes bytes(file);
            EXPECT_TRUE(analyser->StructureHolds(bytes, TAnalyseResult()));
        }
    }
}

// The structure check of a joined archive: its end record's comment must
// reach the file's end exactly, whatever else of the tail reads as an end
// record.
TEST(ZipAnalyser, StructureHoldsWhereTheEndRecordsCommentReachesTheEnd) {
    TTempDir dir;
    const TBytes zip = ReadWholeFile(UnpackFixture(kFolder, "piped.zip", dir));
    ASSERT_GT(zip.size(), 22u);
    // The comment grown by what is appended (its length field, little-endian).
    const auto commented = [&zip](const TBytes& comment) {
        TBytes out = zip;
        const size_t field = out.size() - 2;
        const uint16_t length = static_cast<uint16_t>(out[field] | (out[field + 1] << 8));
        const auto grown = static_cast<uint16_t>(length + comment.size());
        out[field] = static_cast<uint8_t>(grown & 0xFF);
        out[field + 1] = static_cast<uint8_t>(grown >> 8);
        Append(out, comment);
        return out;
    };
    TBytes zeroAfter = zip;
    zeroAfter.push_back(0);
    TBytes fakeEnd = EndRecord(3);  // its comment stops short of the end
    AppendFill(fakeEnd, 9, 0x45);
    TBytes longTail;
    AppendFill(longTail, 70000, 0x46);
    const struct {
        const char* name;
        TBytes bytes;
        bool holds;
    } cases[] = {
        {"whole", zip, true},
        {"a byte after its end", zeroAfter, false},
        {"a comment holding an end record that stops short", commented(fakeEnd), true},
        {"an end record farther than the longest comment",
         [&] {
             TBytes out = zip;
             Append(out, longTail);
             return out;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryBytes bytes(c.bytes);
        TZipStreamAnalyser analyser;
        EXPECT_EQ(analyser.StructureHolds(bytes, TAnalyseResult()), c.holds);
    }
}

TEST(ZipAnalyser, HeaderWalks) {
    const TBytes a = LocalEntry("a.txt", 100);
    const TBytes b = LocalEntry("b.txt", 7, 0x0008);
    auto zip = [](const std::vector<TBytes>& parts) {
        TBytes out;
        for (const TBytes& p : parts) {
            Append(out, p);
        }
        return out;
    };
    const TBytes both = zip({a, LocalEntry("w", 5), CentralEntry("word/document.xml"),
                             CentralEntry("xl/workbook.xml"), EndRecord(0)});
    const TBytes commented = zip({a, CentralEntry("a.txt", 9), EndRecord(17)});
    // A descriptor of 12 bytes follows the data of an entry with flag bit 3.
    TBytes descriptor = zip({a, b});
    AppendFill(descriptor, 12, 0x55);
    // The central directory's sizes are taken as they are; the local ones,
    // which lie, are not needed.
    const TBytes lyingLocal =
        zip({LocalEntry("a.txt", 10, 0, 0x7FFFFFFF), CentralEntry("a.txt"), EndRecord(0)});
    const TBytes noEnd = zip({a, CentralEntry("a.txt")});
    const auto aSize = static_cast<int64_t>(a.size());
    const std::vector<THandCase> cases = {
        {"later entry decides", both, true, "application/zip-msexcel",
         static_cast<int64_t>(both.size()) - 1},
        {"comments counted", commented, true, "application/zip-compressed",
         static_cast<int64_t>(commented.size()) - 1},
        {"truncated, data descriptor", descriptor, true, "application/zip-compressed",
         static_cast<int64_t>(descriptor.size()) - 1},
        {"local size lies, directory found", lyingLocal, true, "application/zip-compressed",
         static_cast<int64_t>(lyingLocal.size()) - 1},
        {"directory without an end record", noEnd, true, "application/zip-compressed",
         static_cast<int64_t>(noEnd.size()) - 1},
        // Without a directory the lying size is all there is: the length
        // runs past the disk's end, which the carving analyser refuses.
        {"truncated, size lies", zip({a, LocalEntry("b", 1, 0, 0xFFFFFFF0)}), true,
         "application/zip-compressed", aSize + 30 + 0xFFFFFFF0ll + 1 - 1},
        {"no local signature", TBytes{'P', 'K', 3, 5}, false, "", 0},
    };
    TZipStreamAnalyser analyser;
    RunCases(analyser, cases);
}

namespace {

// Seeded noise, as the rest of a disk holds.
TBytes Noise(size_t count) {
    std::mt19937 random(78);
    TBytes b(count);
    std::generate(b.begin(), b.end(), [&] { return static_cast<uint8_t>(random()); });
    return b;
}

TBytes FollowedBy(TBytes bytes, const TBytes& more) {
    Append(bytes, more);
    return bytes;
}

}  // namespace

TEST(ZipAnalyser, AnEntryFollowedByOtherBytesInItsSectorIsNotTheArchives) {
    // A local header met by chance claims a size that ends among other
    // bytes; a real archive's entry is followed by the archive's next record,
    // or it ends where its sector ends (a fragment's or the medium's end),
    // or its file ends there and zeros fill the sector.
    const TBytes noise = Noise(1024);
    TTempDir dir;
    const TBytes docx = ReadWholeFile(UnpackFixture(kFolder, "docx.zip", dir));
    ASSERT_EQ(docx.size(), 641u);
    // Its entries start at 0, 101, 183 and 280; the directory at 373.
    const TBytes cutInThird(docx.begin(), docx.begin() + 243);
    const TBytes cutAfterSecond(docx.begin(), docx.begin() + 183);
    const TBytes one = LocalEntry("a.txt", 34);
    // 30 + 5 + 477 bytes: the entry fills its sector.
    const TBytes sector = LocalEntry("a.txt", 477);
    const TBytes toDiskEnd = LocalEntry("a.txt", kDisk - kAt - 35);
    TBytes signedDescriptor = LocalEntry("a.txt", 34, 0x0008);
    AppendText(signedDescriptor, std::string("PK\x07\x08", 4));
    AppendFill(signedDescriptor, 12, 0x55);
    const auto descriptorSize = static_cast<int64_t>(signedDescriptor.size());
    TBytes recordCut = LocalEntry("a.txt", 475);
    AppendText(recordCut, "PK");
    const char* const zip = "application/zip-compressed";
    const std::vector<THandCase> cases = {
        {"one entry, noise after it", FollowedBy(one, noise), false, "", 0},
        {"one entry filling its sector, noise after it", FollowedBy(sector, noise), true, zip, 511},
        {"one entry, zeros to its sector's end", one, true, zip,
         static_cast<int64_t>(one.size()) - 1},
        {"one entry to the disk's end", toDiskEnd, true, zip,
         static_cast<int64_t>(toDiskEnd.size()) - 1},
        {"docx cut in its third entry, noise after", FollowedBy(cutInThird, noise), true, zip, 182},
        {"docx cut after its second entry, noise after", FollowedBy(cutAfterSecond, noise), true,
         zip, 100},
        {"entry with a signed data descriptor, then noise",
         FollowedBy(FollowedBy(signedDescriptor, one), noise), true, zip, descriptorSize - 1},
        {"a record's signature cut by the sector's end", FollowedBy(recordCut, noise), true, zip,
         static_cast<int64_t>(recordCut.size()) - 3},
    };
    TZipStreamAnalyser analyser;
    RunCases(analyser, cases);
}

TEST(ZipAnalyser, MillionEntryDirectoryIsWalkedNotKept) {
    // Each entry is looked at and dropped, so the walk's memory does not
    // depend on the entry count; the last entry still names the kind.
    constexpr int kEntries = 1000000;
    TBytes bytes = LocalEntry("a", 1);
    const TBytes entry = CentralEntry("a");
    bytes.reserve(bytes.size() + (kEntries + 1) * entry.size() + 64);
    for (int i = 0; i < kEntries; ++i) {
        Append(bytes, entry);
    }
    Append(bytes, CentralEntry("ppt/presentation.xml"));
    Append(bytes, EndRecord(0));
    const size_t disk = (kAt + bytes.size() + 511) / 512 * 512;
    TZipStreamAnalyser analyser;
    // The 47 MB of the directory moved into the case, not copied.
    const int64_t stop = static_cast<int64_t>(bytes.size()) - 1;
    std::vector<THandCase> cases;
    cases.push_back({"million", std::move(bytes), true, "application/zip-mspowerpoint", stop});
    RunCases(analyser, cases, disk);
}

TEST(ZipAnalyser, ADirectoryLongerThanTheCacheIsReadOnce) {
    // 4,000 entries: 188 KB, three times the cache.
    TBytes bytes = LocalEntry("a", 1);
    for (int i = 0; i < 4000; ++i) {
        Append(bytes, CentralEntry("a"));
    }
    Append(bytes, CentralEntry("word/document.xml"));
    Append(bytes, EndRecord(0));
    const uint64_t sectors = (bytes.size() + 511) / 512;
    TMediaDisk disk((kAt + bytes.size() + 511) / 512 * 512);
    disk.Put(kAt, bytes);
    TZipStreamAnalyser analyser;
    const TAnalysed r = disk.Analyse(analyser, kAt);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.MimeType, "application/zip-msword");
    EXPECT_EQ(r.stop, kAt + static_cast<int64_t>(bytes.size()) - 1);
    EXPECT_LE(disk.sectorsRead(), sectors + sectors / 4);
}

TEST(GZAnalyser, Headers) {
    // Each header holds an empty stored block and its trailer (CRC and
    // length 0).
    auto gz = [](uint8_t flags, uint8_t os, const TBytes& rest) {
        TBytes b = {0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, os};
        Append(b, rest);
        Append(b, {0x01, 0x00, 0x00, 0xFF, 0xFF});
        AppendFill(b, 8, 0);
        return b;
    };
    TBytes extra = {3, 0, 'a', 'b', 'c', 'n', 0, 'c', 0, 0x12, 0x34};
    const TBytes plain = gz(0, 3, {});
    const TBytes named = gz(0x1E, 0xFF, extra);
    const std::vector<THandCase> cases = {
        {"plain", plain, true, "application/x-gzip", static_cast<int64_t>(plain.size()) - 1},
        {"extra, name, comment, CRC", named, true, "application/x-gzip",
         static_cast<int64_t>(named.size()) - 1},
        {"reserved flag", gz(0x20, 3, {}), false, "", 0},
        {"operating system 17", gz(0, 17, {}), false, "", 0},
        {"method 9", TBytes{0x1F, 0x8B, 0x09, 0, 0, 0, 0, 0, 0, 3}, false, "", 0},
    };
    TGZStreamAnalyser analyser;
    RunCases(analyser, cases);
}

// A gzip ends with its last member: a member header right after a trailer
// continues it (at a sector boundary only a blocked gzip's, whose members
// carry an extra field: a file may begin there), other bytes there do not. Data that cannot be
// inflated ends it where inflating stopped: at a block of an unknown type, at the disk's end, or
// before zeros.
TEST(GZAnalyser, MembersOneAfterAnotherAreOneFile) {
    TTempDir dir;
    const std::vector<uint8_t> member = ReadWholeFile(UnpackFixture(kFolder, "named.gz", dir));
    ASSERT_GT(member.size(), 100u);
    const auto size = static_cast<int64_t>(member.size());
    TBytes two = member;
    Append(two, member);
    TBytes thenZip = member;
    AppendText(thenZip, std::string("PK\x03\x04", 4));
    const TBytes badBlock = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x07, 0x55, 0x55};
    // Members of a sector each (an empty stored block and its trailer): with
    // a name, as gzip writes, and with an extra field, as a blocked gzip
    // (BGZF) writes.
    auto sectorMember = [](bool extra) {
        TBytes b = {0x1F, 0x8B, 0x08, static_cast<uint8_t>(extra ? 0x04 : 0x08), 0, 0, 0, 0, 0, 3};
        if (extra) {
            AppendLE16(b, 487);
            AppendFill(b, 487, 0x42);
        } else {
            AppendFill(b, 488, 'n');
            b.push_back(0);
        }
        Append(b, {0x01, 0x00, 0x00, 0xFF, 0xFF});
        AppendFill(b, 8, 0);
        return b;
    };
    TBytes named = sectorMember(false);
    ASSERT_EQ(named.size(), 512u);
    Append(named, named);
    TBytes blocked = sectorMember(true);
    ASSERT_EQ(blocked.size(), 512u);
    Append(blocked, blocked);
    TGZStreamAnalyser analyser;
    RunCases(analyser, {{"two members", two, true, "application/x-gzip", 2 * size - 1},
                        {"a ZIP after", thenZip, true, "application/x-gzip", size - 1},
                        {"block type 3", badBlock, true, "application/x-gzip", 10},
                        {"a member at a sector boundary", named, true, "application/x-gzip", 511},
                        {"a blocked gzip's member at a sector boundary", blocked, true,
                         "application/x-gzip", 1023}});
    TMediaDisk disk(kDisk);
    const int64_t at = static_cast<int64_t>(kDisk) - size / 2;
    disk.Put(at, TBytes(member.begin(), member.begin() + size / 2));
    const TAnalysed r = disk.Analyse(analyser, at);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.stop, static_cast<int64_t>(kDisk) - 1);
    // Cut and followed by zeros, which inflate without an error: it ends
    // before a whole chunk of them.
    TMediaDisk zeros(16 * kDisk);
    zeros.Put(kAt, TBytes(member.begin(), member.begin() + size / 2));
    const TAnalysed cut = zeros.Analyse(analyser, kAt);
    ASSERT_TRUE(cut.found);
    EXPECT_LT(cut.stop, kAt + size / 2 + 2 * 65536);
}

namespace {

TBytes RarBlock(uint8_t type, uint16_t headerSize, int64_t added = -1) {
    TBytes b;
    AppendLE16(b, 0x1234);
    b.push_back(type);
    AppendLE16(b, added >= 0 ? 0x8000 : 0);
    AppendLE16(b, headerSize);
    if (added >= 0) {
        AppendLE32(b, static_cast<uint32_t>(added));
    }
    if (headerSize > b.size()) {
        AppendFill(b, headerSize - b.size(), 0x66);
    }
    // Data beyond the disk is left out: only its size counts.
    if (added > 0 && added < 65536) {
        AppendFill(b, static_cast<size_t>(added), 0x77);
    }
    return b;
}

TBytes Rar(const std::vector<TBytes>& blocks, uint8_t headType = 0x73) {
    TBytes b;
    AppendText(b, std::string("Rar!\x1A\x07\x00", 7));
    Append(b, RarBlock(headType, 13));
    for (const TBytes& block : blocks) {
        Append(b, block);
    }
    return b;
}

}  // namespace

TEST(RARAnalyser, BlockWalks) {
    const TBytes whole = Rar({RarBlock(0x74, 40, 300), RarBlock(0x74, 32, 7), RarBlock(0x7B, 7)});
    const TBytes endWithAdded = Rar({RarBlock(0x74, 40, 3), RarBlock(0x7B, 11, 5)});
    TBytes rar5;
    AppendText(rar5, std::string("Rar!\x1A\x07\x01\x00", 8));
    AppendFill(rar5, 32, 0);
    const std::vector<THandCase> cases = {
        {"end block", whole, true, "archive/rar", static_cast<int64_t>(whole.size()) - 1},
        {"end block with added size", endWithAdded, true, "archive/rar",
         static_cast<int64_t>(endWithAdded.size()) - 1},
        {"no end block", Rar({RarBlock(0x74, 40, 3)}), true, "archive/rar", -1},
        // A header size of 0 would keep the walk on the same block.
        {"header size 0", Rar({RarBlock(0x74, 0), RarBlock(0x7B, 7)}), true, "archive/rar", -1},
        {"unknown block type", Rar({RarBlock(0x80, 7), RarBlock(0x7B, 7)}), true, "archive/rar",
         -1},
        {"added size past the disk", Rar({RarBlock(0x74, 40, 0xFFFFFFFF)}), true, "archive/rar",
         -1},
        {"first block not the archive header", Rar({RarBlock(0x7B, 7)}, 0x74), false, "", 0},
        {"RAR 5", rar5, false, "", 0},
    };
    TRARStreamAnalyser analyser;
    RunCases(analyser, cases);
}

TEST(ARAnalyser, MemberWalks) {
    auto member = [](const std::string& name, const std::string& sizeText, size_t dataSize) {
        TBytes b;
        AppendText(b, name + std::string(16 - name.size(), ' '));
        AppendFill(b, 32, ' ');
        AppendText(b, sizeText + std::string(10 - sizeText.size(), ' '));
        AppendText(b, "\x60\x0A");
        AppendFill(b, dataSize, 0x31);
        return b;
    };
    TBytes good;
    AppendText(good, "!<arch>\n");
    Append(good, member("debian-binary", "3", 4));  // odd: one fill byte
    Append(good, member("control.tar.xz", "12", 12));
    TBytes badSize = good;
    Append(badSize, member("data", "1x2", 20));
    TBytes badEnd = good;
    TBytes broken = member("data", "2", 2);
    broken[58] = 'X';
    Append(badEnd, broken);
    TBytes empty;
    AppendText(empty, "!<arch>\n");
    const auto goodStop = static_cast<int64_t>(good.size()) - 1;
    const std::vector<THandCase> cases = {
        {"debian package", good, true, "application/x-deb", goodStop},
        {"size not a number", badSize, true, "application/x-deb", goodStop},
        {"header end wrong", badEnd, true, "application/x-deb", goodStop},
        {"not an archive", TBytes{'!', '<', 'a', 'r', 'c', 'x', '>', '\n'}, false, "", 0},
    };
    TARStreamAnalyser analyser;
    RunCases(analyser, cases);
}

// An archive without a whole member: the magic alone with the zeros a file
// system leaves after a file's end is an empty archive (8 bytes, whole);
// followed by other bytes, or by a symbol table whose header breaks off, its
// end is not known, and nothing names a member it lacks.
TEST(ARAnalyser, AnArchiveWithoutAMember) {
    TBytes empty;
    AppendText(empty, "!<arch>\n");
    TBytes other = empty;
    AppendFill(other, 100, 0x5A);
    TBytes table = empty;
    AppendText(table, "/               ");
    AppendFill(table, 32, ' ');
    AppendText(table, "-94969855 \x60\x0A");
    AppendFill(table, 40, 0x31);
    const struct {
        const char* name;
        TBytes bytes;
        const char* mime;
        int64_t stop;  // relative to the start; -1: no stop (0)
    } cases[] = {
        {"an empty archive", empty, "application/x-ar", 7},
        {"other bytes after the magic", other, "application/x-ar", -1},
        {"a symbol table of a negative size", table, "application/x-lib", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TARStreamAnalyser analyser;
        const TAnalysed r = disk.Analyse(analyser, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.minimum, c.stop < 0);
        EXPECT_EQ(r.broken, "");
    }
}

// An archive ends with its last member; a walk that breaks off elsewhere
// (a member's stated size running past the disk's end, or onto bytes that
// are neither a member nor the zeros a file system leaves after a file)
// keeps what it read and names the archive.
TEST(ARAnalyser, AWalkThatBreaksOffNamesTheArchive) {
    TTempDir dir;
    const TBytes archive = ReadWholeFile(UnpackFixture(kFolder, "static.a", dir));
    ASSERT_GT(archive.size(), 200u);
    ASSERT_NE(archive.size() % 512, 0u);
    const auto size = static_cast<int64_t>(archive.size());
    // The last member's header: its stated size ends the archive.
    const auto last = static_cast<int64_t>(
        std::string(archive.begin(), archive.end()).rfind("\x60\x0A", archive.size() - 1) - 58);
    const TBytes otherBytes(512, 0x5A);
    TBytes followed = archive;
    Append(followed, otherBytes);
    // The last member's header and the rest of its sector zeros, as a
    // volume's own structures where the archive's next piece should be.
    TBytes zeroed = archive;
    std::fill(zeroed.begin() + last, zeroed.begin() + (last + 511) / 512 * 512, 0);
    TBytes atBoundary = archive;
    atBoundary.resize((archive.size() + 511) / 512 * 512, 0);
    Append(atBoundary, otherBytes);
    // Another archive right after it, as a raw copy of files lays them,
    // its magic running on into the next sector.
    TBytes nextArchive = archive;
    AppendText(nextArchive, "!<arch>\n");
    Append(nextArchive, otherBytes);
    const auto acrossSectors = static_cast<int64_t>((512 - 4 - archive.size() % 512) % 512);
    struct TCase {
        const char* name;
        TBytes bytes;
        size_t disk;        // the disk's size
        int64_t stop;       // relative to the start
        const char* why;    // the start of the reason; "" when whole
        int64_t shift = 0;  // from kAt
    };
    // The disk ends inside the last member's data.
    const size_t cut = (kAt + archive.size() - 1) / 512 * 512;
    ASSERT_GT(cut, static_cast<size_t>(kAt + last + 60));
    const std::vector<TCase> cases = {
        {"zeros after it", archive, kDisk, size - 1, ""},
        {"other bytes at the next sector", atBoundary, kDisk, size - 1, ""},
        {"other bytes in its sector", followed, kDisk, size - 1, "its member at byte "},
        {"another archive across the sector's end", nextArchive, kDisk, size - 1, "",
         acrossSectors},
        {"cut by the disk's end", archive, cut, last - 1, "its member at byte "},
        {"its symbol table's last member gone", zeroed, kDisk, last - 1,
         "its symbol table names a member at byte "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(c.disk);
        TBytes bytes = c.bytes;
        const int64_t at = kAt + c.shift;
        bytes.resize(std::min<size_t>(bytes.size(), c.disk - static_cast<size_t>(at)));
        disk.Put(static_cast<size_t>(at), bytes);
        TARStreamAnalyser analyser;
        const TAnalysed r = disk.Analyse(analyser, at);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.stop, at + c.stop);
        EXPECT_EQ(r.broken.rfind(c.why, 0), 0u) << r.broken;
        EXPECT_EQ(r.broken.empty(), *c.why == '\0') << r.broken;
    }
}

// A package whose data member is a zstd frame with a content checksum, and
// a copy with one byte changed among its last block's literals: the frame's
// blocks still lead to its end, so only the decoded content tells the
// change. The copy keeps its length and is named; the package is whole.
TEST(ARAnalyser, AZstdMemberWhoseContentDoesNotMatchItsChecksumIsNamed) {
    TTempDir dir;
    const std::string folder = "carving/debzstd";
    const struct {
        const char* file;
        const char* why;  // the start of the reason; "" when whole
    } cases[] = {
        {"good.deb", ""},
        {"bad.deb",
         "its member data.tar.zst at byte 324 is a zstd frame whose content does not match its "
         "checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const TBytes package = ReadWholeFile(UnpackFixture(folder, c.file, dir));
        ASSERT_FALSE(package.empty());
        TMediaDisk disk(kDisk);
        disk.Put(kAt, package);
        TARStreamAnalyser analyser;
        const TAnalysed r = disk.Analyse(analyser, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, "application/x-deb");
        EXPECT_EQ(r.stop, kAt + static_cast<int64_t>(package.size()) - 1);
        EXPECT_EQ(r.broken.rfind(c.why, 0), 0u) << r.broken;
        EXPECT_EQ(r.broken.empty(), *c.why == '\0') << r.broken;
    }
}

// Packages cut short inside their data member (their first 60 % here), one
// for each compressor dpkg-deb offers, each followed by a static library and
// program text: the member's stated size runs on over them to zeros, where
// its compressed data has no end (xz: the stream's footer; gzip: the deflate
// data's last block and trailer; zstd: the frame's last block). Each ends
// where the library begins and is named; a whole package is exact and
// unnamed.
TEST(ARCarving, APackageCutInsideItsCompressedMemberEndsBeforeTheNextFile) {
    TTempDir dir;
    const std::string folder = "carving/debcut";
    const std::string image = UnpackFixture(folder, "debs.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    // first byte, size
    std::map<std::string, std::pair<int64_t, int64_t>> placed = FixtureLayout(folder, "layout.txt");
    TImageDisk source(image);
    TCarvingHarness h(&source, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    std::vector<std::string> carved;
    for (const TCarved& c : h.Carved()) {
        carved.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    const std::vector<std::tuple<std::string, std::string, const char*>> expected = {
        {"whole-xz.deb", "application/x-deb/", ""},
        {"cut-xz.deb", "application/x-deb/",
         "its member data.tar.xz at byte 436 states 19820 bytes, but its xz stream does not end "
         "there"},
        {"libkv-xz.a", "application/x-lib/", ""},
        {"whole-gzip.deb", "application/x-deb/", ""},
        {"cut-gzip.deb", "application/x-deb/",
         "its member data.tar.gz at byte 368 states 22628 bytes, but its gzip data does not end "
         "there"},
        {"libkv-gzip.a", "application/x-lib/", ""},
        {"whole-zstd.deb", "application/x-deb/", ""},
        {"cut-zstd.deb", "application/x-deb/",
         "its member data.tar.zst at byte 346 states 22063 bytes, but its zstd frame does not "
         "end there"},
        {"libkv-zstd.a", "application/x-lib/", ""},
    };
    for (const auto& [file, type, why] : expected) {
        SCOPED_TRACE(file);
        const auto [first, bytes] = placed.at(file);
        if (file.starts_with("cut-")) {
            ASSERT_LT(bytes, ManifestSize(folder, "kv" + file));
        }
        TRawVolumeItem* item =
            h.Find(type + std::to_string(first / 512) + (file.ends_with(".deb") ? ".deb" : ".lib"));
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(carved);
        EXPECT_EQ(item->getSize(), bytes);
        EXPECT_TRUE(ItemBytes(*item) == TBytes(disk.begin() + first, disk.begin() + first + bytes));
        EXPECT_EQ(item->savedDataDoubt().rfind(why, 0), 0u) << item->savedDataDoubt();
        EXPECT_EQ(item->savedDataDoubt().empty(), *why == '\0') << item->savedDataDoubt();
    }
}

namespace {

// An RPM lead and signature header whose index holds the given tags (each
// entry's offset 8 × its place); the 32-bit value size is stored at the
// size entry's offset.
TBytes Rpm(uint8_t major, const std::vector<uint32_t>& tags, uint32_t size, uint32_t storeSize,
           uint32_t entryCount = 0) {
    TBytes b;
    AppendText(b, "\xED\xAB\xEE\xDB");
    b.push_back(major);
    b.push_back(0);
    AppendFill(b, 90, 0);
    AppendText(b, "\x8E\xAD\xE8");
    b.push_back(1);
    AppendFill(b, 4, 0);
    AppendBE32(b, entryCount != 0 ? entryCount : static_cast<uint32_t>(tags.size()));
    AppendBE32(b, storeSize);
    for (size_t i = 0; i < tags.size(); ++i) {
        AppendBE32(b, tags[i]);
        AppendBE32(b, 4);
        AppendBE32(b, static_cast<uint32_t>(8 * i));
        AppendBE32(b, 1);
    }
    // A store larger than the disk is left out: only its size counts.
    TBytes store(std::min<uint32_t>(storeSize, 4096), 0);
    for (size_t i = 0; i < tags.size() && 8 * i + 4 <= store.size(); ++i) {
        store[8 * i] = static_cast<uint8_t>(size >> 24);
        store[8 * i + 1] = static_cast<uint8_t>(size >> 16);
        store[8 * i + 2] = static_cast<uint8_t>(size >> 8);
        store[8 * i + 3] = static_cast<uint8_t>(size);
    }
    Append(b, store);
    return b;
}

}  // namespace

TEST(RPMAnalyser, SignatureHeaderSize) {
    const int64_t storeEnd = 96 + 16 + 2 * 16 + 24;
    const std::vector<THandCase> cases = {
        {"size entry", Rpm(3, {1004, 1000}, 5000, 24), true, "application/x-rpm",
         storeEnd + 5000 - 1},
        // The store is padded to 8 bytes; the size counts from there.
        {"store of 20 bytes", Rpm(3, {1004, 1000}, 5000, 20), true, "application/x-rpm",
         storeEnd + 5000 - 1},
        {"no size entry", Rpm(3, {1004, 1005}, 5000, 24), true, "application/x-rpm", -1},
        {"too many entries", Rpm(3, {1000}, 5000, 24, 100001), true, "application/x-rpm", -1},
        {"store past the disk", Rpm(3, {1000}, 5000, 0x7FFFFFFF - 4096), true, "application/x-rpm",
         -1},
        {"major version 11", Rpm(11, {1000}, 5000, 24), false, "", 0},
    };
    TRPMStreamAnalyser analyser;
    RunCases(analyser, cases);
}

TEST(LHAAnalyser, MemberHeader) {
    auto lha = [](uint16_t headerLength, char method, uint32_t size) {
        TBytes b;
        AppendLE16(b, headerLength);
        AppendText(b, std::string("-lh") + method + "-");
        AppendLE32(b, size);
        return b;
    };
    const std::vector<THandCase> cases = {
        {"-lh5-", lha(40, '5', 1000), true, "archive/lha", 40 + 1000 - 1},
        {"-lhd-", lha(30, 'd', 0), true, "archive/lha", 30 - 1},
        {"largest size", lha(0xFFFF, '0', 0xFFFFFFFF), true, "archive/lha",
         0xFFFF + 0xFFFFFFFFll - 1},
        {"length 0", lha(0, '0', 0), true, "archive/lha", -1},
        {"-lh8-", lha(40, '8', 1000), false, "", 0},
    };
    TLHAStreamAnalyser analyser;
    RunCases(analyser, cases);
}

TEST(ArchiveAnalysers, Signatures) {
    struct TSig {
        std::function<std::unique_ptr<TStreamAnalyser>()> make;
        TBytes head;
    };
    const std::vector<TSig> sigs = {
        {Make<TZipStreamAnalyser>, {'P', 'K', 3, 4}},
        {Make<TGZStreamAnalyser>, {0x1F, 0x8B, 0x08}},
        {Make<TRARStreamAnalyser>, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}},
        {Make<TARStreamAnalyser>, {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}},
        {Make<TLHAStreamAnalyser>, {0, 0, '-', 'l', 'h'}},
    };
    for (const TSig& s : sigs) {
        const std::unique_ptr<TStreamAnalyser> analyser = s.make();
        SCOPED_TRACE(analyser->ClassName());
        TSigMatcher matcher;
        analyser->RegisterSignatures(matcher, 2);
        matcher.Build();
        std::vector<uint8_t> window(600, 0);
        std::copy(s.head.begin(), s.head.end(), window.begin());
        EXPECT_TRUE(matcher.MatchSignatures(window.data()).test(2));
        window[2] ^= 0xFF;
        EXPECT_FALSE(matcher.MatchSignatures(window.data()).test(2));
    }
}

namespace {

// A carved file as a scan should find it: where it starts, its bytes, and
// for one named as breaking off a part of the reason ("" for a whole file).
struct TExpectedFile {
    int64_t at;
    TBytes bytes;
    const char* why;
};

// Files laid at their places on a disk of zeros.
struct TLayoutCase {
    const char* name;
    std::vector<std::pair<int64_t, TBytes>> laid;
    std::vector<TExpectedFile> carved;
};

TBytes Head(const TBytes& bytes, int64_t count) {
    return TBytes(bytes.begin(), bytes.begin() + count);
}

TBytes Tail(const TBytes& bytes, int64_t from) {
    return TBytes(bytes.begin() + from, bytes.end());
}

TBytes Joined(const TBytes& first, const TBytes& second) {
    TBytes out = first;
    Append(out, second);
    return out;
}

// The next sector boundary from offset on.
int64_t Sector(int64_t offset) {
    return (offset + 511) / 512 * 512;
}

// Each layout scanned on a disk of its own: the files carved, their bytes
// and which of them are named.
void ScanLayouts(const std::vector<TLayoutCase>& cases) {
    for (const TLayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSparseDisk disk(1 << 20);
        for (const auto& [at, bytes] : c.laid) {
            disk.Plant(static_cast<uint64_t>(at), bytes);
        }
        TCarvingHarness h(&disk);
        h.Scan();
        const std::vector<TCarved> found = h.Carved();
        std::vector<std::pair<int64_t, int64_t>> places;
        for (const TCarved& f : found) {
            places.emplace_back(f.item->getStartByte(), f.item->getSize());
        }
        std::vector<std::pair<int64_t, int64_t>> expected;
        for (const TExpectedFile& e : c.carved) {
            expected.emplace_back(e.at, static_cast<int64_t>(e.bytes.size()));
        }
        EXPECT_EQ(places, expected);
        if (places != expected) {
            continue;
        }
        for (size_t i = 0; i < found.size(); ++i) {
            SCOPED_TRACE(found[i].path);
            EXPECT_TRUE(ItemBytes(*found[i].item) == c.carved[i].bytes);
            const std::string broken = found[i].item->getBroken();
            if (*c.carved[i].why == '\0') {
                EXPECT_EQ(broken, "");
            } else {
                EXPECT_NE(broken.find(c.carved[i].why), std::string::npos) << broken;
            }
        }
    }
}

}  // namespace

// A ZIP whose directory is gone (its first part lies here, its rest
// elsewhere) followed by whole archives: the directory found after it is
// the next archive's, whose first entry lies after its start. The fragment
// ends before that archive, sooner where its own entries end, and is named;
// the whole archive is a file of its own. Bytes before an archive's first
// entry are its stub only when they hold no other archive's local headers.
TEST(ZipCarving, AFragmentBeforeWholeArchivesEndsWhereTheyBegin) {
    TTempDir dir;
    std::map<std::string, TBytes> file;
    for (const char* name : {"office.zip", "doc.zip", "picture.zip", "stub.zip"}) {
        file[name] = ReadWholeFile(UnpackFixture(kFragments, name, dir));
        ASSERT_FALSE(file[name].empty());
    }
    std::map<std::string, std::string> cuts = FixtureKeyValues(kFragments, "CUTS");
    const int64_t inEntry = std::stoll(cuts["office.zip-cut-in-entry"]);
    const int64_t atHeader = std::stoll(cuts["office.zip-cut-at-header"]);
    const TBytes& office = file["office.zip"];
    const TBytes& doc = file["doc.zip"];
    const TBytes& stub = file["stub.zip"];
    constexpr int64_t kA = 65536;
    const int64_t afterOffice = Sector(kA + static_cast<int64_t>(office.size()));
    const std::vector<TLayoutCase> cases = {
        {"presentation cut inside its picture, then a document",
         {{kA, Head(office, inEntry)}, {kA + inEntry, doc}},
         {{kA, Head(office, inEntry), "no end of central directory"}, {kA + inEntry, doc, ""}}},
        // Its entries lead on into the document's, and to its directory.
        {"presentation cut where an entry's header begins, then a document",
         {{kA, Head(office, atHeader)}, {kA + atHeader, doc}},
         {{kA, Head(office, atHeader), "no end of central directory"}, {kA + atHeader, doc, ""}}},
        // Not one entry of it ends where the next begins.
        {"picture archive cut inside its first entry, then a document",
         {{kA, Head(file["picture.zip"], 1024)}, {kA + 1024, doc}},
         {{kA, Head(file["picture.zip"], 1024), "no end of central directory"},
          {kA + 1024, doc, ""}}},
        {"whole presentation, then a document",
         {{kA, office}, {afterOffice, doc}},
         {{kA, office, ""}, {afterOffice, doc, ""}}},
        // Its directory's offsets count from its stub: carved from its first
        // header, its members at sector boundaries no archives of their own.
        {"archive behind a stub", {{kA, stub}}, {{kA + 512, Tail(stub, 512), ""}}},
        // The fragment holds the stub, which holds no local header.
        {"presentation cut, then an archive behind a stub",
         {{kA, Head(office, inEntry)}, {kA + inEntry, stub}},
         {{kA, Joined(Head(office, inEntry), Head(stub, 512)), "no end of central directory"},
          {kA + inEntry + 512, Tail(stub, 512), ""}}},
    };
    ScanLayouts(cases);
}

// A jar as Java's tools write it: each entry's sizes in the data descriptor
// after its data (its local header's are zero). Whole, its directory gives
// its end; cut, with its directory elsewhere, its entries are walked over
// their deflate streams to their descriptors, and the fragment ends with
// its last whole entry and is named.
TEST(ZipCarving, AJarFragmentWithDataDescriptorsEndsAfterItsLastWholeEntry) {
    TTempDir dir;
    const TBytes jar = ReadWholeFile(UnpackFixture("carving/jars", "classes.jar", dir));
    const TBytes doc = ReadWholeFile(UnpackFixture(kFragments, "doc.zip", dir));
    ASSERT_FALSE(jar.empty());
    ASSERT_FALSE(doc.empty());
    std::map<std::string, std::string> cuts = FixtureKeyValues("carving/jars", "CUTS");
    const int64_t cut = std::stoll(cuts["classes.jar-cut"]);
    const TBytes whole = Head(jar, std::stoll(cuts["classes.jar-whole"]));
    constexpr int64_t kA = 65536;
    const int64_t afterJar = Sector(kA + static_cast<int64_t>(jar.size()));
    const std::vector<TLayoutCase> cases = {
        {"whole jar, then a document",
         {{kA, jar}, {afterJar, doc}},
         {{kA, jar, ""}, {afterJar, doc, ""}}},
        {"jar cut inside an entry, then zeros",
         {{kA, Head(jar, cut)}},
         {{kA, whole, "no end of central directory"}}},
        // The document's directory is not the jar's: its first entry lies
        // after the jar's start.
        {"jar cut inside an entry, then a document",
         {{kA, Head(jar, cut)}, {kA + cut, doc}},
         {{kA, whole, "no end of central directory"}, {kA + cut, doc, ""}}},
    };
    ScanLayouts(cases);
}

// A gzip that breaks off inflates on through the bytes after it (its codes
// take almost any bits for symbols): the whole gzips that begin there, at
// sector boundaries, are files of their own and it ends before the first.
// Two gzips with no gap between them are two files: a member at a sector
// boundary begins one.
TEST(GZCarving, WholeFilesAfterABrokenOneOrRightAfterAnotherAreTheirOwn) {
    TTempDir dir;
    std::map<std::string, TBytes> file;
    for (const char* name : {"big.gz", "one.gz", "two.gz", "aligned.gz"}) {
        file[name] = ReadWholeFile(UnpackFixture(kFragments, name, dir));
        ASSERT_FALSE(file[name].empty());
    }
    const TBytes& one = file["one.gz"];
    const TBytes& two = file["two.gz"];
    const TBytes& aligned = file["aligned.gz"];
    ASSERT_EQ(aligned.size() % 512, 0u);
    constexpr int64_t kA = 65536;
    constexpr int64_t kCut = 16384;
    const TBytes cut = Head(file["big.gz"], kCut);
    TBytes members = one;
    Append(members, two);
    const std::vector<TLayoutCase> cases = {
        {"big gzip cut, whole gzips after it",
         {{kA, cut}, {kA + kCut, one}, {kA + kCut + 512, two}, {kA + kCut + 1024, aligned}},
         {{kA, cut, "does not inflate to its end"},
          {kA + kCut, one, ""},
          {kA + kCut + 512, two, ""},
          {kA + kCut + 1024, aligned, ""}}},
        {"two gzips with no gap",
         {{kA, aligned}, {kA + 1024, one}},
         {{kA, aligned, ""}, {kA + 1024, one, ""}}},
        {"a gzip of two members", {{kA, members}}, {{kA, members, ""}}},
    };
    ScanLayouts(cases);
}
