// Files written in pieces around files that stay whole, on a FAT volume made
// by mtools: read around those files when their format's structure then
// holds, named as likely in pieces when it does not; text documents whose
// end mark lies in a later piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carving/pieces.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "support/files.h"
#include "support/md5.h"

using namespace kv;
using namespace kvtest;

namespace test_pieces {

namespace {

const char* const kFolder = "carving/fragmented";

struct TPlaced {
    int64_t size = 0;
    std::vector<int64_t> sectors;  // in file order
};

// A layout file: name, size, then the file's sectors (0 fills the last
// cluster).
std::map<std::string, TPlaced> Layout(const char* file, const char* folder) {
    std::istringstream lines(FixtureText(folder, file));
    std::map<std::string, TPlaced> placed;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        TPlaced p;
        fields >> name >> p.size;
        for (int64_t sector = 0; fields >> sector;) {
            if (sector != 0) {
                p.sectors.push_back(sector);
            }
        }
        placed[name] = p;
    }
    return placed;
}

std::vector<uint8_t> Original(const std::vector<uint8_t>& image, const TPlaced& p) {
    std::vector<uint8_t> bytes;
    for (const int64_t sector : p.sectors) {
        bytes.insert(bytes.end(), image.begin() + sector * 512, image.begin() + sector * 512 + 512);
    }
    bytes.resize(static_cast<size_t>(p.size));
    return bytes;
}

struct TCase {
    const char* name;  // in the layout
    const char* path;
    const char* named;  // "" when saved exact
};

// Scans the fixture image: each file is found at its path, saved exact as
// the layout places it, or named.
void ScanAndCheck(const char* imageName, const char* layoutName, const std::vector<TCase>& cases,
                  const char* folder = kFolder) {
    TTempDir dir;
    const std::string path = UnpackFixture(folder, imageName, dir);
    const std::vector<uint8_t> image = ReadWholeFile(path);
    const std::map<std::string, TPlaced> layout = Layout(layoutName, folder);
    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    h.Scan();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem* item = h.Find(c.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->savedDataDoubt(), c.named);
        if (*c.named == '\0') {
            EXPECT_TRUE(ItemBytes(*item) == Original(image, layout.at(c.name)));
        }
    }
}

// Scans an image of the files laid apart: each file is found at its path,
// saved with the md5 its MANIFEST line gives, or named (and then saved with
// other bytes than the whole file's).
void ScanApart(const char* imageName, const std::vector<TCase>& cases) {
    const char* const folder = "carving/apart";
    TTempDir dir;
    const std::string path = UnpackFixture(folder, imageName, dir);
    ASSERT_FALSE(path.empty());
    std::map<std::string, std::string> md5;
    std::istringstream lines(FixtureText(folder, "MANIFEST"));
    for (std::string name, size, sum; lines >> name >> size >> sum;) {
        md5[name] = sum;
    }
    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    h.Scan();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem* item = h.Find(c.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->savedDataDoubt(), c.named);
        EXPECT_EQ(Md5Hex(ItemBytes(*item)) == md5.at(c.name), *c.named == '\0');
    }
}

}  // namespace

TEST(Pieces, FilesAroundFilesFoundWholeAreJoinedOrNamed) {
    ScanAndCheck("fragmented.img", "layout.txt",
                 {
                     {"j1", "image/jpeg/36.jpg", ""},
                     {"j2", "image/jpeg/84.jpg", ""},
                     {"j3", "image/jpeg/132.jpg", ""},
                     {"j5", "image/jpeg/228.jpg", ""},
                     {"tone.wav", "audio/wav/4.wav", ""},
                     {"store.zip", "application/zip-compressed/116.zip", ""},
                     // Its own stored text, which holds a Palm database's type
                     // at 60 bytes into a block, begins no file: a Palm
                     // database's name ends with a NUL byte.
                     {"late.zip", "application/zip-compressed/196.zip",
                      "it holds the start of 1 other files found whole: it is likely in pieces"},
                 });
}

// Movies with their movie atom first, a sound and a bitmap in two pieces
// around a JPEG are read around it: every sample the movie atom lists then
// lies in the media data, the bitmap's headers agree with its length. An MP3
// whose Xing header counts more frames than the disk holds, a movie whose
// samples turn to zeros and a fragmented movie whose middle is zeros are
// named where their data ends.
TEST(Pieces, MoviesAndBitmapsAroundAJpegAreJoined) {
    ScanAndCheck("movies.img", "movies.layout.txt",
                 {
                     {"j1", "image/jpeg/13.jpg", ""},
                     {"j2", "image/jpeg/69.jpg", ""},
                     {"j3", "image/jpeg/141.jpg", ""},
                     {"j4", "image/jpeg/189.jpg", ""},
                     {"clip.mp4", "video/mp4/5.mp4", ""},
                     {"tone.m4a", "audio/m4a/45.m4a", ""},
                     {"clip.mov", "video/quicktime/117.mov", ""},
                     {"pic.bmp", "image/bitmap/181.bmp", ""},
                     {"long.mp3", "audio/mp3/245.mp3",
                      "its data ends at byte 20558 of 40306: its frames stop there"},
                     {"cut.mp4", "video/mp4/325.mp4",
                      "its data ends at byte 4096 of 8699: zeros from there on"},
                     // Its fragments go on after the zeros, counting on.
                     {"frag.mp4", "video/mp4/349.mp4",
                      "its data ends at byte 4096 of 23552: zeros from there on"},
                 });
}

// A WAV whose stated length covers the start of a whole MP4 that reaches
// past it is named, also where the MP4's media data is found on its own
// inside the MP4 (a detection that ends before the MP4 does, so the WAV's
// end and the MP4's fall due at the same detection).
TEST(Pieces, AStatedLengthOverALongerWholeFileIsNamedWhateverLiesInside) {
    ScanApart("around.img",
              {
                  {"clip.mp4", "video/mp4/40.mp4", ""},
                  {"tone.wav", "audio/wav/8.wav",
                   "a file found whole begins at byte 16384 of it and runs past its end: it is "
                   "likely in pieces"},
              });
}

// HTML and XML documents whose end mark lies in a later piece end before
// the first block that cannot be their text (binary data, zeros, another
// document's start), named; the files after them are found as any others.
TEST(Pieces, TextDocumentsEndBeforeTheFirstBlockThatIsNotTheirText) {
    ScanApart("docs.img",
              {
                  {"split.xml", "document/xml/8.xml",
                   "its end mark was not found before byte 8192: the rest is likely elsewhere"},
                  {"pic.png", "image/png/24.png", ""},
                  {"page.html", "text/html/56.htm", ""},
                  {"split.html", "text/html/64.htm",
                   "its end mark was not found before byte 4096: the rest is likely elsewhere"},
                  {"other.xml", "document/xml/80.xml",
                   "its end mark was not found before byte 8192: the rest is likely elsewhere"},
                  {"note.xml", "document/xml/96.xml", ""},
              });
}

// HTML pages without the plain "</html>" mark end where their text does:
// DocBook's, whose end tag closes on the next line, a generated page that
// ends "</body>" or stops after its last section, then the rest of their
// last sector (zeros) or another file; the page ending "</body>" with a
// program's text right after it in the same sector; also pages that open
// with a licence comment. A page whose text stops with no end tag that closes it (cut, or
// its first piece followed by another file's end) or whose text runs to a
// piece's end stays named, with the reason.
TEST(Pieces, HtmlPagesEndWhereTheirTextEnds) {
    ScanAndCheck("htmlends.img", "layout.txt",
                 {
                     {"docbook.html", "text/html/8.htm", ""},
                     {"api.html", "text/html/36.htm", ""},
                     {"stops.html", "text/html/49.htm", ""},
                     {"licence.html", "text/html/60.htm", ""},
                     {"bsd.html", "text/html/70.htm", ""},
                     {"cut.html", "text/html/81.htm",
                      "its text ends at byte 1500 with no end tag that closes the page: it may be "
                      "cut short, or hold another file's end"},
                     {"split.html", "text/html/102.htm",
                      "its end mark was not found before byte 4096: the rest is likely elsewhere"},
                     {"head.html", "text/html/138.htm",
                      "its text ends at byte 4796 with no end tag that closes the page: it may be "
                      "cut short, or hold another file's end"},
                     {"apitext.html", "text/html/162.htm", ""},
                 },
                 "carving/htmlends");
}

// Files in two or three pieces around JPEGs whose own structure tells so,
// each written by its tool: a PDF whose cross-reference no longer points at
// its objects, an OLE2 file whose sector table lies in a later piece (it
// runs to the next file found), a Photoshop file whose section lengths lead
// into other bytes, an icon whose later images are not where its directory
// places them. The JPEGs between them are exact.
TEST(Pieces, FilesWhoseStructureDoesNotHoldAreNamed) {
    std::vector<TCase> cases = {
        {"doc.pdf", "document/pdf/7.pdf",
         "its cross-reference does not match its objects: it is likely in pieces"},
        {"sheet.xls", "application/msexcel/63.xls",
         "its sector table (FAT) does not lie where its header says: it is likely in pieces"},
        {"pic.psd", "image/psd/127.psd",
         "its section lengths do not lead to its image data: it is likely in pieces"},
        {"icon.ico", "image/ico/223.ico",
         "its images do not lie where its directory says: it is likely in pieces"},
        {"pic.jp2", "image/jp2/319.jp2",
         "it holds the start of 1 other files found whole: it is likely in pieces"},
    };
    const std::vector<std::string> jpegs = {"39",  "87",  "135", "183", "231", "279", "327",
                                            "375", "423", "471", "519", "567", "615"};
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (size_t i = 0; i < jpegs.size(); ++i) {
        names.push_back("j" + std::to_string(i + 1));
        paths.push_back("image/jpeg/" + jpegs[i] + ".jpg");
    }
    for (size_t i = 0; i < jpegs.size(); ++i) {
        cases.push_back({names[i].c_str(), paths[i].c_str(), ""});
    }
    ScanAndCheck("inpieces.img", "layout.txt", cases, "carving/inpieces");
}

// The same files damaged by hand where the layout above does not reach:
// run-length rows of a Photoshop file that no longer decode, an icon
// image's header overwritten, a JP2 whose boxes end before its codestream
// box or whose codestream box ends on other bytes, an OLE2 file whose
// directory sector is overwritten or whose stream is longer than its chain
// of sectors, an icon whose last image's size leaves out its mask (the
// file may run on). Each is named; the files as written are not.
TEST(Pieces, DamagedStructuresAreNamed) {
    TTempDir dir;
    const std::vector<uint8_t> image =
        ReadWholeFile(UnpackFixture("carving/inpieces", "inpieces.img", dir));
    const std::map<std::string, TPlaced> layout = Layout("layout.txt", "carving/inpieces");
    const auto original = [&](const char* name) { return Original(image, layout.at(name)); };
    const auto overwrite = [](std::vector<uint8_t> bytes, size_t at, size_t count) {
        for (size_t i = at; i < at + count && i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        return bytes;
    };
    const std::vector<uint8_t> psd = original("pic.psd");
    const std::vector<uint8_t> ico = original("icon.ico");
    const std::vector<uint8_t> jp2 = original("pic.jp2");
    const std::vector<uint8_t> xls = original("sheet.xls");
    // The JP2's boxes before its codestream box, then a metadata box and
    // bytes that are no box.
    std::vector<uint8_t> noCodestream(jp2.begin(), jp2.begin() + 0x55);
    ASSERT_EQ(std::string(noCodestream.begin() + 0x51, noCodestream.end()), "jp2c");
    noCodestream.resize(0x4D);
    std::string xml = "<x>" + std::string(3000, 'm') + "</x>";
    AppendBE32(noCodestream, static_cast<uint32_t>(xml.size() + 8));
    AppendText(noCodestream, "xml " + xml);
    AppendFill(noCodestream, 4096, 0xA5);
    // The directory's sector and the first stream's entry, by the header.
    const size_t directory = (GetLE32(xls.data() + 48) + 1) * 512;
    std::vector<uint8_t> longStream = xls;
    PutLE32(longStream.data() + directory + 128 + 120,
            GetLE32(xls.data() + directory + 128 + 120) + 8192);
    struct TDamaged {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t block;
        const char* path;
        std::string named;
    };
    // The image that ends the icon without its mask rows in its size, as
    // a real favicon's directory has it: bytes may follow that are its.
    std::vector<uint8_t> maskLeftOut = ico;
    size_t last = 0;
    for (size_t i = 0; i < GetLE16(ico.data() + 4); ++i) {
        const uint8_t* entry = ico.data() + 6 + 16 * i;
        if (GetLE32(entry + 8) + GetLE32(entry + 12) == ico.size()) {
            last = 6 + 16 * i;
        }
    }
    ASSERT_NE(last, 0u);
    const uint32_t lastHeight = ico[last + 1];
    const uint32_t maskBytes = (ico[last] + 31) / 32 * 4 * lastHeight;
    ASSERT_EQ(GetLE32(ico.data() + GetLE32(ico.data() + last + 12) + 8), 2 * lastHeight);
    PutLE32(maskLeftOut.data() + last + 8, GetLE32(ico.data() + last + 8) - maskBytes);
    maskLeftOut.resize(ico.size() - maskBytes);
    const std::vector<TDamaged> cases = {
        {"psd", psd, 16, "image/psd/16.psd", ""},
        {"psd rows", overwrite(psd, psd.size() - 3000, 600), 128, "image/psd/128.psd",
         "its image data does not decode to its rows: it is likely in pieces"},
        {"ico", ico, 256, "image/ico/256.ico", ""},
        {"ico header", overwrite(ico, GetLE32(ico.data() + 6 + 16 + 12), 16), 384,
         "image/ico/384.ico",
         "its images do not lie where its directory says: it is likely in pieces"},
        {"ico mask left out", maskLeftOut, 1280, "image/ico/1280.ico",
         Format("its last image's header describes %d bytes more than its directory gives it: "
                "the file may run on past its end",
                int64_t{maskBytes})},
        {"jp2", jp2, 512, "image/jp2/512.jp2", ""},
        {"jp2 no codestream", noCodestream, 640, "image/jp2/640.jp2",
         "its boxes end before its codestream box ('jp2c'): it is likely in pieces"},
        {"jp2 codestream end", overwrite(jp2, jp2.size() - 2, 2), 768, "image/jp2/768.jp2",
         "its codestream does not end where its box does: it is likely in pieces"},
        {"xls", xls, 896, "application/msexcel/896.xls", ""},
        {"xls directory", overwrite(xls, directory, 512), 1024, "application/ole2/1024.ole2",
         "its directory does not lie where its sector table says: it is likely in pieces"},
        {"xls stream", longStream, 1152, "application/msexcel/1152.xls",
         "the sector chains of its streams run outside it: it is likely in pieces"},
    };
    TSparseDisk disk(1 << 20);
    for (const TDamaged& c : cases) {
        disk.Plant(static_cast<uint64_t>(c.block) * 512, c.bytes);
    }
    TCarvingHarness h(&disk);
    h.Scan();
    for (const TDamaged& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem* item = h.Find(c.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->savedDataDoubt(), c.named);
        if (c.named.empty()) {
            EXPECT_TRUE(ItemBytes(*item) == c.bytes);
        }
    }
}

// The pieces of a file of stated length reach past the files it lies
// around; one whose end was found keeps that end. The cluster size is what
// the distances to the files inside share.
TEST(Pieces, PiecesAroundWholeFiles) {
    const TWholeFiles whole = {{16384, 16384 + 4771}, {40960, 40960 + 5182}, {90000, 90100}};
    EXPECT_EQ(clusterSizesToTry(whole, 0, 50000),
              (std::vector<int64_t>{8192, 4096, 2048, 1024, 512}));
    EXPECT_EQ(piecesAround(whole, 0, 40044, 8192, true),
              (std::vector<TDiskRun>{{0, 16384}, {24576, 16384}, {49152, 7276}}));
    EXPECT_EQ(piecesAround(whole, 0, 50000, 8192, false),
              (std::vector<TDiskRun>{{0, 16384}, {24576, 16384}, {49152, 848}}));
    EXPECT_EQ(piecesAround(whole, 0, 10000, 8192, true), std::vector<TDiskRun>{});
    EXPECT_EQ(wholeFilesInside(whole, 0, 50000), 2);
}

// The scan's records of the files it found (kept in deques, not trees)
// answer as a std::set and std::map of the same entries would, whatever the
// order they came in, with the oldest dropped at their bound; the ranges
// files cover join where they overlap or touch and nowhere else.
TEST(Pieces, OffsetRecordsAnswerAsSetsAndMapsDo) {
    TOffsetSet set;
    TOffsetMap map;
    std::set<int64_t> setModel;
    std::map<int64_t, int64_t> mapModel;
    uint64_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Mostly forward, as a scan adds, with some back and some repeated.
        const auto offset = static_cast<int64_t>(i * 10 - static_cast<int64_t>(seed >> 58) * 7);
        set.insert(offset);
        setModel.insert(offset);
        map[offset] = i;
        mapModel[offset] = i;
        if (i % 500 == 499) {
            set.erase(set.begin());
            setModel.erase(setModel.begin());
            map.erase(map.begin());
            mapModel.erase(mapModel.begin());
        }
        const auto probe = offset - static_cast<int64_t>(seed >> 60);
        const auto setNext = set.upper_bound(probe);
        const auto modelNext = setModel.upper_bound(probe);
        ASSERT_EQ(setNext == set.end(), modelNext == setModel.end()) << i;
        if (modelNext != setModel.end()) {
            ASSERT_EQ(*setNext, *modelNext) << i;
        }
        const auto mapNext = map.upper_bound(probe);
        const auto mapModelNext = mapModel.upper_bound(probe);
        ASSERT_EQ(mapNext == map.end(), mapModelNext == mapModel.end()) << i;
        if (mapModelNext != mapModel.end()) {
            ASSERT_EQ(mapNext->first, mapModelNext->first) << i;
            ASSERT_EQ(mapNext->second, mapModelNext->second) << i;
        }
    }
    EXPECT_EQ(std::vector<int64_t>(set.begin(), set.end()),
              std::vector<int64_t>(setModel.begin(), setModel.end()));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>(map.begin(), map.end())),
              (std::vector<std::pair<int64_t, int64_t>>(mapModel.begin(), mapModel.end())));

    TCoveredRanges covered;
    covered.add(100, 199);
    covered.add(300, 399);
    covered.add(500, 599);
    covered.add(200, 250);  // touches the first: one range
    covered.add(50, 40);    // empty: nothing
    EXPECT_EQ(covered.size(), 3u);
    covered.add(252, 299);  // touches the second from before it
    EXPECT_EQ(covered.size(), 3u);
    covered.add(350, 520);  // joins the second and third
    EXPECT_EQ(covered.size(), 2u);
    const std::vector<std::pair<int64_t, bool>> cases = {
        {99, false}, {100, true}, {250, true}, {251, false}, {252, true},
        {299, true}, {300, true}, {599, true}, {600, false}, {45, false}};
    for (const auto& [offset, inside] : cases) {
        EXPECT_EQ(covered.covers(offset), inside) << offset;
    }
    covered.add(0, 1000);  // over all of them
    EXPECT_EQ(covered.size(), 1u);
    EXPECT_TRUE(covered.covers(700));
}

// A WAV's chunks hold in any reading: a reading whose piece holds the start
// of another file found (a JPEG without its end here) is refused, and the
// WAV is named instead of saved through that file.
TEST(Pieces, APieceThatHoldsAnotherFilesStartIsRefused) {
    TTempDir dir;
    const std::vector<uint8_t> wav = ReadWholeFile(UnpackFixture("carving/media", "tone.wav", dir));
    const std::vector<uint8_t> jpeg = ReadWholeFile(UnpackFixture("carving", "a.jpg", dir));
    std::vector<uint8_t> cut = ReadWholeFile(UnpackFixture("carving", "b.jpg", dir));
    cut.resize(3000);
    TSparseDisk disk(1 << 20);
    disk.Plant(16 * 512, std::vector<uint8_t>(wav.begin(), wav.begin() + 4096));
    disk.Plant(24 * 512, jpeg);
    disk.Plant(40 * 512, cut);
    disk.Plant(48 * 512, std::vector<uint8_t>(wav.begin() + 4096, wav.end()));
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* item = h.Find("audio/wav/16.wav");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->savedDataDoubt(),
              "it holds the start of 1 other files found whole: it is likely in pieces");
}

// A bitmap in two pieces around a JPEG is joined only when its pixel data
// then fills its stated length exactly; one whose header states more bytes
// than its headers and pixels take is named.
TEST(Pieces, ABitmapIsJoinedOnlyWhenItsPixelsFillItsLength) {
    TTempDir dir;
    const std::vector<uint8_t> jpeg = ReadWholeFile(UnpackFixture("carving", "a.jpg", dir));
    // A 64 x 64 picture of 24 bits, its header stating fileSize bytes.
    const auto bitmap = [](uint32_t fileSize) {
        static constexpr uint32_t kPixels = 64 * 64 * 3;
        std::vector<uint8_t> b(54 + kPixels);
        const auto put = [&b](size_t at, uint32_t value, size_t width) {
            for (size_t i = 0; i < width; ++i) {
                b[at + i] = static_cast<uint8_t>(value >> (8 * i));
            }
        };
        b[0] = 'B';
        b[1] = 'M';
        put(2, fileSize, 4);
        put(10, 54, 4);
        put(14, 40, 4);
        put(18, 64, 4);
        put(22, 64, 4);
        put(26, 1, 2);
        put(28, 24, 2);
        put(34, kPixels, 4);
        for (size_t i = 54; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(i * 7 + i / 192);
        }
        b.resize(fileSize, 0x5A);
        return b;
    };
    struct TBitmapCase {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* named;
    };
    const std::vector<TBitmapCase> cases = {
        {"pixels fill it", bitmap(54 + 64 * 64 * 3), ""},
        {"its length states 2048 bytes more", bitmap(54 + 64 * 64 * 3 + 2048),
         "it holds the start of 1 other files found whole: it is likely in pieces"},
    };
    for (const TBitmapCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSparseDisk disk(1 << 20);
        disk.Plant(16 * 512, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 4096));
        disk.Plant(16 * 512 + 4096, jpeg);
        disk.Plant(16 * 512 + 4096 + 8192,
                   std::vector<uint8_t>(c.bytes.begin() + 4096, c.bytes.end()));
        TCarvingHarness h(&disk);
        h.Scan();
        TRawVolumeItem* item = h.Find("image/bitmap/16.bmp");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->savedDataDoubt(), c.named);
        if (*c.named == '\0') {
            EXPECT_TRUE(ItemBytes(*item) == c.bytes);
        }
    }
}

// A WAV whose stated length reaches into a movie found whole that runs on
// past the WAV's end: the WAV's rest cannot lie around the movie, and the
// WAV is named. The movie is known whole only after the WAV's end has been
// passed (a picture's start inside the movie), so the WAV waits for it.
TEST(Pieces, AFileFoundWholeRunningPastAStatedEndNamesTheFile) {
    TTempDir dir;
    const std::vector<uint8_t> wav = ReadWholeFile(UnpackFixture("carving/media", "tone.wav", dir));
    const std::vector<uint8_t> mp4 = ReadWholeFile(UnpackFixture("carving/media", "clip.mp4", dir));
    ASSERT_EQ(wav.size(), 16044u);
    ASSERT_EQ(mp4.size(), 9334u);
    TSparseDisk disk(1 << 20);
    disk.Plant(16 * 512, std::vector<uint8_t>(wav.begin(), wav.begin() + 24 * 512));
    disk.Plant(40 * 512, mp4);
    // A picture's start over the movie's samples, past the WAV's end.
    disk.Plant(48 * 512, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00});
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* movie = h.Find("video/mp4/40.mp4");
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->savedDataDoubt(), "");
    TRawVolumeItem* item = h.Find("audio/wav/16.wav");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->savedDataDoubt(),
              "a file found whole begins at byte 12288 of it and runs past its end: it is likely "
              "in pieces");
}

}  // namespace test_pieces
