// Carved files that break off before their format's own end are named with
// the reason, which makes the save list them as incomplete; whole files of
// the same types are not. Files of types whose end is not known are counted
// once, not named one by one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "engine/recoveryutils.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace test_brokenfiles {

namespace {

constexpr int64_t kBlock = 512;

std::vector<uint8_t> Fixture(const std::string& folder, const std::string& name,
                             const TTempDir& dir) {
    return ReadWholeFile(UnpackFixture(folder, name, dir));
}

// The bytes with [from, to) zeroed.
std::vector<uint8_t> ZerosFrom(std::vector<uint8_t> bytes, size_t from, size_t to) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return bytes;
}

// A movie whose media data box ends at mdatEnd, grown by count bytes of
// 0xAA after its samples (its sample offsets stay true).
std::vector<uint8_t> MediaDataGrown(std::vector<uint8_t> bytes, size_t mdatStart, size_t mdatEnd,
                                    size_t count) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(mdatEnd), count, 0xAA);
    const auto size = static_cast<uint32_t>(mdatEnd - mdatStart + count);
    for (size_t i = 0; i < 4; ++i) {
        bytes[mdatStart + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    return bytes;
}

std::vector<uint8_t> Head(std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(count);
    return bytes;
}

TRawVolumeItem* ItemAt(TCarvingHarness& h, int64_t block) {
    for (const TCarved& c : h.Carved()) {
        if (c.item->getStartBlock() == block) {
            return c.item;
        }
    }
    return nullptr;
}

struct TCase {
    const char* name;
    int64_t block;
    std::vector<uint8_t> bytes;
    const char* reason;  // "" for a whole file
};

// Plants the files at their blocks and scans: a whole file is carved whole
// and unnamed, a broken one named with its reason.
void ScanAndCheck(TSparseDisk& disk, TCarvingHarness& h, const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
        disk.Plant(static_cast<uint64_t>(c.block * kBlock), c.bytes);
    }
    h.Scan();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem* item = ItemAt(h, c.block);
        ASSERT_NE(item, nullptr);
        const std::string doubt = item->savedDataDoubt();
        if (*c.reason == '\0') {
            EXPECT_EQ(doubt, "");
            EXPECT_EQ(item->getSize(), static_cast<int64_t>(c.bytes.size()));
        } else {
            EXPECT_NE(doubt.find(c.reason), std::string::npos) << doubt;
        }
    }
}

}  // namespace

// Files made by their tools, whole and broken: a JPEG without its
// end-of-image marker, a ZIP without its end of central directory, an MP4
// whose movie atom is gone (only ftyp, free and mdat are left), a gzip file
// cut in its compressed data.
TEST(BrokenFiles, FilesWithoutTheirFormatsEndAreNamed) {
    TTempDir dir;
    const std::vector<uint8_t> jpeg = Fixture("carving", "a.jpg", dir);
    const std::vector<uint8_t> zip = Fixture("carving/archives", "plain.zip", dir);
    const std::vector<uint8_t> cutZip = Fixture("carving/archives", "cut.zip", dir);
    const std::vector<uint8_t> mp4 = Fixture("carving/media", "clip.mp4", dir);
    const std::vector<uint8_t> gzip = Fixture("carving/archives", "named.gz", dir);
    ASSERT_EQ(mp4.size(), 9334u);
    // The JPEG without its end marker comes last: its search for the marker
    // must meet no chance FF D9 in the files after it.
    const std::vector<TCase> cases = {
        {"whole JPEG", 16, jpeg, ""},
        {"whole ZIP", 128, zip, ""},
        {"ZIP without its directory", 192, cutZip, "no end of central directory"},
        {"whole MP4", 256, mp4, ""},
        {"MP4 without its movie atom", 320, Head(mp4, 7802), "no whole movie atom"},
        {"whole gzip", 400, gzip, ""},
        {"gzip cut in its data", 450, Head(gzip, 400), "does not inflate to its end"},
        {"MP4 whose media data turns to zeros", 470, ZerosFrom(mp4, 2000, 7802),
         "its data ends at byte 2000 of 9334"},
        // The samples the movie atom lists turn to zeros; bytes that are no
        // sample follow them in the media data.
        {"MP4 whose samples turn to zeros", 490,
         MediaDataGrown(ZerosFrom(mp4, 2000, 7802), 36, 7802, 1024),
         "its data ends at byte 2000 of 10358"},
        {"MP4 with zeros between its samples", 520, ZerosFrom(mp4, 2000, 7000), ""},
        {"JPEG without its end marker", 560, Head(jpeg, 3000), "no end-of-image marker"},
    };
    TSparseDisk disk(1 << 20);
    TCarvingHarness h(&disk);
    ScanAndCheck(disk, h, cases);
    // Each of these types has a known end: none counts as running on.
    EXPECT_EQ(h.engine().getStatistic()->CarvedFilesEndUnknown, 0);
}

namespace {

// The pictures image's samples by name (its layout lists name, block, size).
std::map<std::string, std::vector<uint8_t>> PictureSamples(const TTempDir& dir) {
    const std::vector<uint8_t> image =
        ReadWholeFile(UnpackFixture("carving/pictures", "pictures.img", dir));
    std::istringstream lines(FixtureText("carving/pictures", "layout.txt"));
    std::map<std::string, std::vector<uint8_t>> samples;
    std::string name;
    size_t block = 0;
    size_t size = 0;
    while (lines >> name >> block >> size) {
        samples[name].assign(image.begin() + static_cast<std::ptrdiff_t>(block * kBlock),
                             image.begin() + static_cast<std::ptrdiff_t>(block * kBlock + size));
    }
    return samples;
}

// A tar header's size field set to size, its checksum mended.
std::vector<uint8_t> TarSizeSetTo(std::vector<uint8_t> tar, const char* octalSize) {
    std::copy_n(octalSize, 11, tar.begin() + 124);
    std::fill_n(tar.begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        sum += tar[i];
    }
    char field[8] = {};
    std::snprintf(field, sizeof field, "%06o", sum);
    std::copy_n(field, 7, tar.begin() + 148);
    return tar;
}

}  // namespace

// Types whose end is known by a mark (PNG's IEND chunk, GIF's trailer,
// PDF's %%EOF, Ogg's end-of-stream page, tar's end blocks): a file of them
// that does not reach it is named, whether it was cut or its header's
// lengths lead astray; whole ones are not.
TEST(BrokenFiles, FilesOfTypesWithAnEndMarkThatMissItAreNamed) {
    TTempDir dir;
    std::map<std::string, std::vector<uint8_t>> s = PictureSamples(dir);
    const std::vector<uint8_t> ogg = Fixture("carving/media", "tone.ogg", dir);
    std::vector<uint8_t> lyingPng = s["small.png"];
    lyingPng[33 + 2] = 0x10;  // the chunk after IHDR claims 4 KiB more: zeros follow
    const std::vector<TCase> cases = {
        {"whole PNG", 16, s["small.png"], ""},
        {"PNG cut in half", 32, Head(s["big.png"], 40000), "IEND"},
        {"PNG whose chunk length lies", 200, lyingPng, "IEND"},
        {"whole GIF", 240, s["a.gif"], ""},
        {"GIF cut in half", 260, Head(s["a.gif"], 1700), "trailer"},
        {"whole PDF", 300, s["a.pdf"], ""},
        {"PDF cut in half", 320, Head(s["a.pdf"], 1200), "%%EOF"},
        {"whole Ogg", 340, ogg, ""},
        {"Ogg cut in half", 400, Head(ogg, ogg.size() / 2), "end-of-stream"},
        {"whole tar", 460, s["a.tar"], ""},
        {"tar cut in its second header", 500, Head(s["a.tar"], 4296), "end blocks"},
        {"tar whose member size lies", 560, TarSizeSetTo(s["a.tar"], "00007777777"), "end blocks"},
    };
    TSparseDisk disk(1 << 20);
    TCarvingHarness h(&disk);
    ScanAndCheck(disk, h, cases);
    EXPECT_EQ(h.engine().getStatistic()->CarvedFilesEndUnknown, 0);
}

// PDFs that go on after their first "%%EOF" line are carved whole: a
// linearized one (its first-page section ends with "startxref 0"), with 40
// blanks before its next object, or whose length /L counts a stray byte
// after its last "%%EOF"; incremental updates after blank lines, NUL bytes
// or a comment line, or whose first bytes are binary; a "%%EOF" line inside
// a stream (an embedded or attached file's) is no end. A PDF whose
// cross-reference does not lead to its objects is named: the first-page
// section alone, foreign bytes in its middle; so is one whose end no
// "startxref" proves, and one cut inside a stream.
TEST(BrokenFiles, PdfsEndAtTheirLastCrossReferencedEof) {
    TTempDir dir;
    const auto pdf = [&](const char* name) { return Fixture("carving/pdfends", name, dir); };
    const std::vector<uint8_t> linear = pdf("linear.pdf");
    const std::string text(linear.begin(), linear.end());
    std::vector<uint8_t> foreign = pdf("plain.pdf");
    std::fill(foreign.begin() + 2048, foreign.begin() + 4096, 0xA5);
    const char* const xref = "its cross-reference does not match its objects";
    const auto revision = [&](const char* name) {
        return Fixture("carving/pdfrevisions", name, dir);
    };
    const std::vector<uint8_t> embedded = revision("embedded.pdf");
    const std::string embeddedText(embedded.begin(), embedded.end());
    const size_t inStream = embeddedText.find("%%EOF\n") + 6;
    // A PDF whose last "%%EOF" has no "startxref" before it: blanked out.
    std::vector<uint8_t> withoutStartxref = pdf("plain.pdf");
    const std::string plain(withoutStartxref.begin(), withoutStartxref.end());
    std::fill_n(withoutStartxref.begin() + static_cast<std::ptrdiff_t>(plain.rfind("startxref")), 9,
                ' ');
    const std::vector<TCase> cases = {
        {"plain", 16, pdf("plain.pdf"), ""},
        {"linearized", 64, linear, ""},
        {"linearized, 40 blanks", 112, pdf("linear40.pdf"), ""},
        {"linearized, stray byte", 160, pdf("linearcr.pdf"), ""},
        {"update after blank lines", 208, pdf("update20.pdf"), ""},
        {"update after NUL bytes", 256, pdf("update00.pdf"), ""},
        {"update after a comment", 304, pdf("updatecm.pdf"), ""},
        {"first-page section alone", 352, Head(linear, text.find("%%EOF") + 6), xref},
        {"foreign bytes inside", 400, foreign, xref},
        {"%%EOF inside an embedded file", 448, embedded, ""},
        {"%%EOF after endstream inside an attached file", 480, revision("attached.pdf"), ""},
        {"update that starts with binary bytes", 512, revision("binupdate.pdf"), ""},
        {"no startxref before %%EOF", 528, withoutStartxref, "startxref"},
        // Last: nothing after it ends the embedded file's stream.
        {"cut after %%EOF inside a stream", 560, Head(embedded, inStream), "%%EOF"},
    };
    TSparseDisk disk(1 << 20);
    TCarvingHarness h(&disk);
    ScanAndCheck(disk, h, cases);
}

// A WAV that the disk's end cuts in its data chunk is named at the byte
// where its bytes end, and saved up to there.
TEST(BrokenFiles, WavCutByTheDisksEndIsNamedWhereItsBytesEnd) {
    TTempDir dir;
    const std::vector<uint8_t> wav = Fixture("carving/media", "tone.wav", dir);
    ASSERT_GT(wav.size(), 12288u);
    TSparseDisk disk(64 * kBlock);
    disk.Plant(40 * kBlock, Head(wav, 24 * kBlock));
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* item = ItemAt(h, 40);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getSize(), 24 * kBlock);
    EXPECT_NE(item->savedDataDoubt().find("the disk ends at byte 12288 of it"), std::string::npos)
        << item->savedDataDoubt();
}

// Cut by the disk's end or the size limit, the file is named, also one of
// a type without a known end that ran on to the disk's end; one that runs
// to the next detection is named too, as it may hold bytes past its end,
// and counted. A doubt of the item's own (a size cut) stays.
TEST(BrokenFiles, CutFilesAreNamedAndOpenOnesCounted) {
    TSparseDisk disk(64 * kBlock);
    disk.Plant(2 * kBlock, FakeHeader("FAKE", 0, 'X', 1 << 20));  // past the disk's end
    disk.Plant(8 * kBlock, FakeHeader("FAKE", 0, 'O', 0));        // to the next detection
    disk.Plant(12 * kBlock, FakeHeader("FAKE", 0, 'X', 4 * kBlock));
    disk.Plant(20 * kBlock, FakeHeader("FAKE", 0, 'M', 2 * kBlock));  // runs on past 22
    disk.Plant(40 * kBlock, FakeHeader("FAKE", 0, 'O', 0));           // to the disk's end
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.Scan();
    const auto doubt = [&](const char* path) {
        TRawVolumeItem* item = h.Find(path);
        return item != nullptr ? item->savedDataDoubt() : std::string("missing");
    };
    EXPECT_NE(doubt("test/a/2.a").find("cut by the disk's end"), std::string::npos);
    EXPECT_EQ(doubt("test/a/40.a"),
              "cut by the disk's end after 12288 bytes: its type has no known end");
    for (const char* open : {"test/a/8.a", "test/a/20.a"}) {
        EXPECT_EQ(doubt(open),
                  "its type has no known end: it runs to the next file found and "
                  "may hold bytes past its own end")
            << open;
    }
    EXPECT_EQ(doubt("test/a/12.a"), "");
    EXPECT_EQ(h.engine().getStatistic()->CarvedFilesEndUnknown, 2);

    h.params().MaxLostFileSize = 4096;
    h.Scan();
    // Cut at the limit, the files that ran on are named instead.
    for (const char* cut : {"test/a/20.a", "test/a/40.a"}) {
        EXPECT_NE(doubt(cut).find("largest size"), std::string::npos) << cut;
    }
    EXPECT_EQ(h.engine().getStatistic()->CarvedFilesEndUnknown, 1);

    TRawVolumeItem* item = h.Find("test/a/2.a");
    ASSERT_NE(item, nullptr);
    item->setStatus(SIZE_CUT, true);
    EXPECT_NE(item->savedDataDoubt().find("size cut"), std::string::npos);
    EXPECT_NE(item->savedDataDoubt().find("cut by the disk's end"), std::string::npos);
}

// The recovery driver names the broken files among its incomplete files:
// the last one, of a type without a known end, where the disk's end cut it,
// the other one of such a type as running to the next file found, which it
// also counts in one line and in its summary line.
TEST(BrokenFiles, KvrecoverNamesBrokenFilesAndCountsOpenOnes) {
    TTempDir dir;
    const std::vector<uint8_t> jpeg = Fixture("carving", "a.jpg", dir);
    const std::string image = dir.file("disk.img");
    {
        std::vector<uint8_t> bytes(256 * 1024, 0);
        std::copy_n(jpeg.begin(), 3000, bytes.begin() + 8 * kBlock);
        // An AMR sound: known by its magic only, its end is not known.
        const std::string amr = "#!AMR\n";
        for (const size_t at : {200 * kBlock, 300 * kBlock}) {
            std::copy(amr.begin(), amr.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
            std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(at) + 6, 2000, 0x3C);
        }
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string output;
    const std::string saved = dir.file("saved");
    ASSERT_EQ(RunToolOutput(KV_KVRECOVER, {image, "--scan", "lost", "--fs", "raw", "--save", saved},
                            dir.file("out.txt"), output),
              0)
        << output;
    EXPECT_NE(output.find("kvrecover: incomplete: " + saved), std::string::npos) << output;
    EXPECT_NE(output.find("8.jpg: no end-of-image marker"), std::string::npos) << output;
    EXPECT_NE(
        output.find("kvrecover: 1 files of types without a known end run to the next file found"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("300.amr: cut by the disk's end after 108544 bytes: its type has no "
                          "known end"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("200.amr: its type has no known end: it runs to the next file found"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(" files_saved=0 "), std::string::npos) << output;
    EXPECT_NE(output.find(" incomplete=3 "), std::string::npos) << output;
    EXPECT_NE(output.find(" end_unknown=1"), std::string::npos) << output;
}

}  // namespace test_brokenfiles
