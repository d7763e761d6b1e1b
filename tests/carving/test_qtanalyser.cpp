// The QuickTime / ISO media box walk on hand-made box chains, hostile sizes
// among them, JPEG 2000 pictures whose codestream box runs to their end,
// movies with the boxes cameras and phones write beside them, HEIF pictures
// and movies longer than the disk that holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carving/analysers/qtstreamanalyser.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"
#include "support/files.h"
#include "support/fixtures.h"

using namespace kv;
using namespace kvtest;

namespace test_qtanalyser {

namespace {

constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 65536;

// A box of total size bytes (its 32-bit size field says size) filled with
// 0x11, or with payload when one is given.
TBytes Box(const std::string& type, uint32_t size, const TBytes& payload = {}) {
    TBytes b;
    AppendBE32(b, size);
    AppendText(b, type);
    Append(b, payload);
    if (size >= b.size() && size < kDisk) {
        AppendFill(b, size - b.size(), 0x11);
    }
    return b;
}

TBytes Ftyp(const std::string& brand) {
    TBytes payload;
    AppendText(payload, brand);
    AppendBE32(payload, 0x200);
    AppendText(payload, "isomiso2");
    return Box("ftyp", 24, payload);
}

// A box with the 64-bit size form: size field 1, then the real size.
TBytes LargeBox(const std::string& type, uint64_t size, size_t bytes) {
    TBytes b;
    AppendBE32(b, 1);
    AppendText(b, type);
    AppendBE64(b, size);
    AppendFill(b, bytes - b.size(), 0x22);
    return b;
}

TBytes Chain(const std::vector<TBytes>& boxes) {
    TBytes out;
    for (const TBytes& b : boxes) {
        Append(out, b);
    }
    return out;
}

struct TCase {
    const char* name;
    TBytes bytes;
    bool found;
    const char* mime;
    int64_t stop;  // relative to the start; -1: no stop (0)
    bool minimum;
};

}  // namespace

TEST(QTAnalyser, BoxChains) {
    const TBytes ftypIsom = Ftyp("isom");
    const int64_t f = static_cast<int64_t>(ftypIsom.size());
    TBytes moovWithNested = Box("moov", 64);
    // Boxes inside "moov" that would loop or stall a walk that entered
    // them: the walk skips the parent whole.
    PutBE32(moovWithNested.data() + 8, 0);
    PutBE32(moovWithNested.data() + 16, 1);
    const std::vector<TCase> cases = {
        {"ftyp moov mdat", Chain({ftypIsom, Box("moov", 100), Box("mdat", 1000)}), true,
         "video/mp4", f + 1100 - 1, false},
        {"capital brand", Chain({Ftyp("M4A "), Box("mdat", 40)}), true, "audio/m4a", f + 39, false},
        {"unknown brand", Chain({Ftyp("zzzz"), Box("mdat", 40)}), true, "video/quicktime", f + 39,
         false},
        {"3gpp2", Chain({Ftyp("3g2a"), Box("mdat", 40)}), true, "video/3gpp2", f + 39, false},
        {"movie without ftyp", Chain({Box("moov", 300), Box("mdat", 200)}), true, "video/quicktime",
         499, false},
        {"JPEG 2000 picture", Chain({Box("jP  ", 12), Ftyp("jp2 "), Box("jp2h", 45)}), true,
         "image/jp2", 12 + f + 45 - 1, false},
        {"mj2 brand", Chain({Box("jP  ", 12), Ftyp("mjp2"), Box("mdat", 20)}), true, "video/mj2",
         12 + f + 19, false},
        // A file type box heads its file: one met later is the next file's.
        {"ftyp later in the chain", Chain({Box("moov", 20), Ftyp("mp42")}), true, "video/quicktime",
         19, false},
        {"the next movie's ftyp ends the file",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 200), Ftyp("qt  "), Box("moov", 64)}), true,
         "video/mp4", f + 299, false},
        {"the next picture's signature ends the file",
         Chain({Box("jP  ", 12), Ftyp("jp2 "), Box("jp2h", 45), Box("jp2c", 40), Box("jP  ", 12),
                Ftyp("jp2 ")}),
         true, "image/jp2", 12 + f + 85 - 1, false},
        // Boxes its format does not list follow when their names and sizes
        // could be a box's.
        {"a box of any name that fits",
         Chain({ftypIsom, Box("moov", 100), Box("trak", 64), Box("mdat", 64)}), true, "video/mp4",
         f + 227, false},
        {"QuickTime atoms", Chain({Ftyp("qt  "), Box("wide", 8), Box("mdat", 64), Box("moov", 32)}),
         true, "video/quicktime", f + 103, false},
        {"a QuickTime atom in an MP4",
         Chain({ftypIsom, Box("mdat", 64), Box("pnot", 20), Box("moov", 32)}), true, "video/mp4",
         f + 115, false},
        {"HEIC picture", Chain({Ftyp("heic"), Box("meta", 100), Box("mdat", 64)}), true,
         "image/heic", f + 163, false},
        {"HEIF picture", Chain({Ftyp("mif1"), Box("meta", 100), Box("mdat", 64)}), true,
         "image/heif", f + 163, false},
        {"AVIF picture", Chain({Ftyp("avif"), Box("meta", 100), Box("mdat", 64)}), true,
         "image/avif", f + 163, false},
        // Boxes of their writers' own names: four letters or digits of one
        // case, whose box fits the disk.
        {"a dash cam's box after the movie",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("gps0", 40)}), true, "video/mp4",
         f + 203, false},
        {"a box named in capitals",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("SEAL", 40)}), true, "video/mp4",
         f + 203, false},
        {"a thumbnail before the movie",
         Chain({Ftyp("qt  "), Box("thum", 300), Box("moov", 100), Box("mdat", 64)}), true,
         "video/quicktime", f + 463, false},
        {"a known name with a blank",
         Chain({Ftyp("qt  "), Box("thm ", 300), Box("moov", 100), Box("mdat", 64)}), true,
         "video/quicktime", f + 463, false},
        {"an unknown name with a blank ends the file",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("ab c", 40)}), true, "video/mp4",
         f + 163, false},
        {"an own box past the disk's end ends the file",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("gsen", 0x20000)}), true,
         "video/mp4", f + 163, false},
        {"an own box of size 0 ends the file",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("udat", 0)}), true, "video/mp4",
         f + 163, false},
        {"an own box below its header ends the file",
         Chain({ftypIsom, Box("moov", 100), Box("mdat", 64), Box("udat", 6)}), true, "video/mp4",
         f + 163, false},
        {"JPEG 2000 pictures have no boxes of their own",
         Chain({Box("jP  ", 12), Ftyp("jp2 "), Box("jp2h", 45), Box("stre", 40)}), true,
         "image/jp2", 12 + f + 45 - 1, false},
        {"Motion JPEG 2000",
         Chain({Box("jP  ", 12), Ftyp("mjp2"), Box("moov", 40), Box("mdat", 20)}), true,
         "video/mj2", 12 + f + 59, false},
        // An ftyp box counts only when it looks like one.
        {"ftyp without a minor version", Box("ftyp", 12, {'i', 's', 'o', 'm'}), false, "", 0,
         false},
        {"ftyp of 8 KiB", Chain({Box("ftyp", 8192, {'i', 's', 'o', 'm'}), Box("moov", 16)}), false,
         "", 0, false},
        {"ftyp of a brand that is no text",
         Chain({Box("ftyp", 16, {'i', 0x01, 'o', 'm'}), Box("moov", 16)}), false, "", 0, false},
        {"capital trailer ends the file", Chain({ftypIsom, Box("mdat", 64), Box("Free", 32)}), true,
         "video/mp4", f + 63, false},
        {"nested boxes are skipped whole", Chain({ftypIsom, moovWithNested}), true, "video/mp4",
         f + 63, false},
        {"64-bit size", Chain({ftypIsom, LargeBox("mdat", 2000, 2000), Box("moov", 16)}), true,
         "video/mp4", f + 2016 - 1, false},
        // Cut by the disk's end: at least as long as the boxes before it.
        {"mdat past the disk end", Chain({ftypIsom, Box("moov", 16), Box("mdat", 0x10000)}), true,
         "video/mp4", f + 15, true},
        {"mdat first, past the disk end", Box("mdat", 0x10000), true, "video/quicktime", -1, true},
        // Past it by more than the disk holds: a size read from other bytes,
        // unless a sound file type box heads the file (the movie is longer
        // than the disk holds).
        {"mdat far past the disk end", Chain({ftypIsom, Box("moov", 16), Box("mdat", 0x7FFFFFF0)}),
         true, "video/mp4", f + 15, true},
        {"mdat first, far past the disk end", Box("mdat", 0x40000000), false, "", 0, false},
        {"mdat after moov, no ftyp, far past the disk end",
         Chain({Box("moov", 16), Box("mdat", 0x40000000)}), true, "video/quicktime", 15, false},
        {"size 0 runs to the end", Chain({ftypIsom, Box("mdat", 0)}), true, "video/mp4", f - 1,
         true},
        {"size 1 with a 64-bit size of 0", Chain({ftypIsom, LargeBox("mdat", 0, 32)}), true,
         "video/mp4", f - 1, true},
        {"64-bit size below its header", Chain({ftypIsom, LargeBox("mdat", 12, 32)}), true,
         "video/mp4", f - 1, true},
        {"64-bit size with the top bit set",
         Chain({ftypIsom, LargeBox("mdat", 0x8000000000000010ull, 32)}), true, "video/mp4", f - 1,
         true},
        {"64-bit size at the top of the range",
         Chain({ftypIsom, LargeBox("mdat", 0x7FFFFFFFFFFFFFF0ull, 32)}), true, "video/mp4", f - 1,
         true},
        {"32-bit size below the header", Chain({ftypIsom, Box("mdat", 4)}), true, "video/mp4",
         f - 1, true},
        {"first box free", Chain({Box("free", 16), ftypIsom}), false, "", 0, false},
        {"first box wide", Chain({Box("wide", 8), Box("mdat", 64)}), false, "", 0, false},
        {"first box fails the type test", Box("mDat", 64), false, "", 0, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TQTStreamAnalyser qt;
        const TAnalysed r = disk.Analyse(qt, kAt);
        ASSERT_EQ(r.found, c.found);
        if (!c.found) {
            continue;
        }
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.minimum, c.minimum);
    }
}

TEST(QTAnalyser, BoxEndingAtTheDiskEndIsExact) {
    TMediaDisk disk(8192);
    disk.Put(4096, Chain({Ftyp("qt  "), Box("mdat", 4096 - 24)}));
    TQTStreamAnalyser qt;
    const TAnalysed r = disk.Analyse(qt, 4096);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.MimeType, "video/quicktime");
    EXPECT_EQ(r.stop, 8191);
    EXPECT_FALSE(r.minimum);
}

TEST(QTAnalyser, BrandsSignaturesAndTypes) {
    TQTStreamAnalyser qt;
    EXPECT_EQ(qt.mimeTypeOfBrand("ndxs"), "video/mp4");
    EXPECT_EQ(qt.mimeTypeOfBrand("qt  "), "video/quicktime");
    EXPECT_EQ(qt.mimeTypeOfBrand("kddi"), "video/3gpp2");
    EXPECT_EQ(qt.mimeTypeOfBrand("3gp4"), "video/3gpp");
    EXPECT_EQ(qt.mimeTypeOfBrand("f4b "), "audio/f4b");
    EXPECT_EQ(qt.mimeTypeOfBrand("QT  "), "");
    EXPECT_EQ(qt.mimeTypeOfBrand("heix"), "image/heic");
    EXPECT_EQ(qt.mimeTypeOfBrand("msf1"), "image/heif");
    EXPECT_EQ(qt.mimeTypeOfBrand("avis"), "image/avif");
    ASSERT_EQ(qt.getMimeEntryCount(), 21u);
    EXPECT_EQ(qt.getMimeEntry(5).MimeType, "video/mj2");
    EXPECT_EQ(qt.getMimeEntry(5).Description, "QT container: mj2");
    EXPECT_EQ(qt.getMimeEntry(17).Extension, "3g2");
    EXPECT_EQ(qt.getMimeEntry(18).Extension, "heic");
    EXPECT_EQ(qt.getMimeEntry(19).Extension, "heif");
    EXPECT_EQ(qt.getMimeEntry(20).Extension, "avif");
    EXPECT_EQ(qt.getMimeEntry(20).Icon, "ico_image");

    TSigMatcher matcher;
    qt.RegisterSignatures(matcher, 3);
    matcher.Build();
    for (const char* type : {"ftyp", "mdat", "moov", "skip", "jP  ", "free"}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> window(600, 0);
        std::memcpy(window.data() + 4, type, 4);
        EXPECT_EQ(matcher.MatchSignatures(window.data()).test(3), std::string(type) != "free");
    }
}

namespace {

// count bytes of 0x5A: bytes that are no box and no codestream marker.
TBytes Filler(size_t count) {
    return TBytes(count, 0x5A);
}

}  // namespace

// A JPEG 2000 picture whose codestream box has the length 0 (it runs to the
// file's end) ends where its codestream does: its end marker after the
// last tile-part, reached by the tile-parts' own lengths. A codestream
// that does not lead to its end marker leaves the file open, as any box of
// length 0 does.
TEST(QTAnalyser, CodestreamBoxOfLengthZeroEndsAtItsEndMarker) {
    TTempDir dir;
    const TBytes one = ReadWholeFile(UnpackFixture("carving/jp2", "one.jp2", dir));
    const TBytes tiles = ReadWholeFile(UnpackFixture("carving/jp2", "tiles.jp2", dir));
    ASSERT_FALSE(one.empty() || tiles.empty());
    // The first SOT of tiles.jp2 and its tile-part length.
    const TBytes sot = {0xFF, 0x90, 0x00, 0x0A};
    const auto first = std::search(tiles.begin(), tiles.end(), sot.begin(), sot.end());
    ASSERT_NE(first, tiles.end());
    const size_t sotAt = static_cast<size_t>(first - tiles.begin());
    TBytes longPart = tiles;
    PutBE32(longPart.data() + sotAt + 6, GetBE32(tiles.data() + sotAt + 6) + 1);
    // The last tile-part's length 0: it runs to the end marker.
    TBytes lastOpen = tiles;
    size_t lastSot = sotAt;
    for (auto it = first; it != tiles.end();
         it = std::search(it + 1, tiles.end(), sot.begin(), sot.end())) {
        lastSot = static_cast<size_t>(it - tiles.begin());
    }
    PutBE32(lastOpen.data() + lastSot + 6, 0);
    const TBytes noEnd(tiles.begin(), tiles.end() - 2);
    const std::string box = "jp2c";
    const int64_t boxAt =
        std::search(tiles.begin(), tiles.end(), box.begin(), box.end()) - tiles.begin() - 4;
    struct TJp2Case {
        const char* name;
        TBytes bytes;
        int64_t stop;  // relative; -1: at least the boxes before the codestream box
    };
    const std::vector<TJp2Case> cases = {
        {"one tile", one, static_cast<int64_t>(one.size()) - 1},
        {"six tile-parts", tiles, static_cast<int64_t>(tiles.size()) - 1},
        {"last tile-part of length 0", lastOpen, static_cast<int64_t>(tiles.size()) - 1},
        {"a tile-part length one too long", longPart, -1},
        {"no end marker", noEnd, -1},
    };
    for (const TJp2Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        TBytes bytes = c.bytes;
        Append(bytes, Filler(2048));
        disk.Put(kAt, bytes);
        TQTStreamAnalyser qt;
        const TAnalysed r = disk.Analyse(qt, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, "image/jp2");
        if (c.stop >= 0) {
            EXPECT_EQ(r.stop, kAt + c.stop);
            EXPECT_FALSE(r.minimum);
        } else {
            EXPECT_TRUE(r.minimum);
            EXPECT_EQ(r.stop, kAt + boxAt - 1);
        }
    }
}

namespace {

// A sparse image file of size bytes: zeros but for the bytes put into it.
class TSparseMedium {
public:
    explicit TSparseMedium(int64_t size) : path_(dir_.file("medium.img")) {
        std::ofstream(path_, std::ios::binary).close();
        std::filesystem::resize_file(path_, static_cast<uintmax_t>(size));
    }
    void Put(int64_t offset, const std::string& bytes) {
        std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(offset);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    TAnalysed Analyse(TStreamAnalyser& analyser, int64_t offset) {
        TImageDisk disk(path_);
        TCachedDisk cache(&disk, 65536, 0);
        EXPECT_TRUE(cache.open(false));
        TDiskDataStream diskStream(&cache);
        TComfortDataStream stream(&diskStream);
        stream.SetPosition(offset);
        TAnalyseResult result;
        TAnalysed out;
        out.found = analyser.Analyse(stream, result);
        out.MimeType = result.MimeType;
        out.stop = result.stop;
        out.minimum = result.IsMinimumStop;
        cache.close();
        return out;
    }

private:
    TTempDir dir_;
    std::string path_;
};

std::string Text(const TBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// Text whose bytes 4 to 7 at a block's start read as a box type: its first
// four bytes, read as a size, lead hundreds of MiB on, still inside a large
// disk. A program's line, an indented one, a PDF's stream end after a
// JPEG 2000 picture: the walk takes none of them for a box, and the files
// in their way are left to be found.
TEST(QTAnalyser, TextIsNoBox) {
    constexpr int64_t kMedium = int64_t{600} << 20;
    const std::string code = "    for name in names:\n        print(name)\n";
    const std::string jp2 =
        Text(Chain({Box("jP  ", 12), Ftyp("jp2 "), Box("jp2h", 45), Box("jp2c", 157)}));
    const int64_t jp2Stop = kAt + static_cast<int64_t>(jp2.size()) - 1;
    // A movie of the QuickTime kind whose media data's size reads as text
    // (0x20202020 bytes): its movie atom lies where that size leads.
    const std::string spaces = "    ";
    const int64_t movieAt = kAt + 0x20202020;
    struct TTextCase {
        const char* name;
        std::string text;
        int64_t stop;  // -1: not found
        std::string mime;
    };
    const std::vector<TTextCase> cases = {
        {"a line of program text", " if ftype in (\"3gp\", \"3g2\"):\n" + code, -1, ""},
        {"an indented line", "    skip_ws = True\n" + code, -1, ""},
        {"indented by tabs", "\t\t\t\tmdat = read(4)\n" + code, -1, ""},
        {"an indented moov", "    moov = None\n" + code, -1, ""},
        {"a JPEG 2000 picture in a PDF stream", jp2 + "\nendstream\nendobj\n", jp2Stop,
         "image/jp2"},
        {"the same, lines ended by CR LF", jp2 + "\r\nendstream\r\nendobj\r\n", jp2Stop,
         "image/jp2"},
    };
    TSparseMedium medium(kMedium);
    for (const TTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        medium.Put(kAt, c.text + std::string(512, '\0'));
        TQTStreamAnalyser qt;
        const TAnalysed r = medium.Analyse(qt, kAt);
        ASSERT_EQ(r.found, c.stop >= 0) << r.stop;
        if (r.found) {
            EXPECT_EQ(r.MimeType, c.mime);
            EXPECT_EQ(r.stop, c.stop);
            EXPECT_FALSE(r.minimum);
        }
    }
    // Its movie atom where the size leads: a movie after all.
    medium.Put(kAt, spaces + "mdat" + code);
    medium.Put(movieAt, Text(Box("moov", 32)));
    TQTStreamAnalyser qt;
    const TAnalysed movie = medium.Analyse(qt, kAt);
    ASSERT_TRUE(movie.found);
    EXPECT_EQ(movie.MimeType, "video/quicktime");
    EXPECT_EQ(movie.stop, movieAt + 31);
    EXPECT_FALSE(movie.minimum);
}

namespace {

constexpr const char* kDevices = "carving/deviceboxes";

// A file of the device boxes' fixture: where it lies in devices.img.
struct TDeviceFile {
    std::string name;
    int64_t block = 0;
    int64_t size = 0;
};

// The files a fixture's layout.txt places on its image.
std::vector<TDeviceFile> LaidFiles(const char* folder) {
    std::istringstream lines(FixtureText(folder, "layout.txt"));
    std::vector<TDeviceFile> files;
    TDeviceFile f;
    while (lines >> f.name >> f.block >> f.size) {
        files.push_back(f);
    }
    return files;
}

std::vector<TDeviceFile> DeviceFiles() {
    return LaidFiles(kDevices);
}

std::string MimeOf(const std::string& name) {
    static const std::map<std::string, std::string> byExtension = {{"mp4", "video/mp4"},
                                                                   {"mov", "video/quicktime"},
                                                                   {"heic", "image/heic"},
                                                                   {"avif", "image/avif"}};
    return byExtension.at(name.substr(name.rfind('.') + 1));
}

std::vector<std::string> Summary(TCarvingHarness& h) {
    std::vector<std::string> out;
    for (const TCarved& c : h.Carved()) {
        out.push_back(c.path + " " + std::to_string(c.item->getSize()) + " " +
                      c.item->savedDataDoubt());
    }
    return out;
}

}  // namespace

// Movies whose writers put boxes of their own names at the top level,
// before the movie (a thumbnail, a Kodak "frea", a "pnot" preview and its
// "PICT") or after it (a dash cam's "udta", "gps0", "gsen", a Samsung
// "sefd", a "SEAL" signature), a HEIC motion photo whose video follows the
// picture in "mpvd", and HEIC and AVIF pictures: each is carved whole, of
// its own type, and named on no line (a picture has no movie atom).
TEST(QTAnalyser, DeviceBoxesAndHeifPictures) {
    TTempDir dir;
    const std::string image = UnpackFixture(kDevices, "devices.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    const std::vector<TDeviceFile> files = DeviceFiles();
    ASSERT_EQ(files.size(), 18u);

    TImageDisk source(image);
    TCarvingHarness h(&source);
    h.Scan();
    EXPECT_EQ(h.Carved().size(), files.size()) << ::testing::PrintToString(Summary(h));
    for (const TDeviceFile& f : files) {
        SCOPED_TRACE(f.name);
        const std::string mime = MimeOf(f.name);
        const std::string ext = h.raw().getMimeTypes().getExtension(mime);
        ASSERT_EQ(ext, f.name.substr(f.name.rfind('.') + 1));
        TRawVolumeItem* item = h.Find(mime + "/" + std::to_string(f.block) + "." + ext);
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        EXPECT_EQ(item->getSize(), f.size);
        const auto first = disk.begin() + f.block * 512;
        EXPECT_TRUE(ItemBytes(*item) == TBytes(first, first + f.size));
        EXPECT_EQ(item->savedDataDoubt(), "");
    }
}

// HEIF pictures whose meta box does not hold: a HEIC cut inside its item
// infos, program text after it, reads as a meta box that runs on into that
// text; an AVIF cut inside its last meta box, text after it, has its meta
// box's length but not its picture's data. Each is named (the bytes saved
// are not all its own); the whole HEIC and AVIF beside them are saved exact
// on no line.
TEST(QTAnalyser, HeifWhoseMetaBoxDoesNotHoldIsNamed) {
    constexpr const char* kCut = "carving/heifcut";
    TTempDir dir;
    const std::string image = UnpackFixture(kCut, "heifcut.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    TImageDisk source(image);
    TCarvingHarness h(&source);
    h.Scan();
    // The reason each is named with; none for the whole ones.
    const std::map<std::string, std::string> reasons = {
        {"whole.heic", ""},
        {"whole.avif", ""},
        {"cut.heic", "its meta box (the index of its pictures) runs on into other bytes at byte "},
        {"cut.avif", "its pictures' data run to byte 529, past its end at "}};
    for (const TDeviceFile& f : LaidFiles(kCut)) {
        if (!reasons.contains(f.name)) {
            continue;
        }
        SCOPED_TRACE(f.name);
        const std::string ext = f.name.substr(f.name.rfind('.') + 1);
        TRawVolumeItem* item = h.Find(MimeOf(f.name) + "/" + std::to_string(f.block) + "." + ext);
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        const std::string& reason = reasons.at(f.name);
        if (reason.empty()) {
            const auto first = disk.begin() + f.block * 512;
            EXPECT_TRUE(ItemBytes(*item) == TBytes(first, first + f.size));
            EXPECT_EQ(item->savedDataDoubt(), "");
        } else {
            EXPECT_TRUE(item->savedDataDoubt().starts_with(reason)) << item->savedDataDoubt();
        }
    }
}

// Text right after a movie whose box walk ends on a writer's own box reads
// as a box of four letters too ("# A comment" is a box "comm" of 589 MB,
// which a 600 MiB disk holds): a box whose size reads as text counts only
// when a box of its format follows it, so the movie ends where it does.
// Text at a block's start is still no movie, as before. An indented line
// ("    skip", "    wide", "    free") reads as a padding box of 539 MB:
// on a 600 MiB disk it fits, on a 200 MiB one it runs past the disk's end;
// on both the movie ends before it, whole.
TEST(QTAnalyser, TextAfterAMovieIsNoBoxOfIt) {
    constexpr int64_t kMedium = int64_t{600} << 20;
    TTempDir dir;
    const std::string image = UnpackFixture(kDevices, "devices.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    std::map<std::string, std::string> movies;
    for (const TDeviceFile& f : DeviceFiles()) {
        movies[f.name] =
            Text(TBytes(disk.begin() + f.block * 512, disk.begin() + f.block * 512 + f.size));
    }
    const std::string comment = "# A comment on the recording\nprint('done')\n";
    ASSERT_LT(GetBE32(reinterpret_cast<const uint8_t*>(comment.data())),
              static_cast<uint32_t>(kMedium - kAt - 20000));
    struct TTextCase {
        const char* name;
        std::string bytes;
        int64_t stop;  // -1: not found
    };
    const std::vector<TTextCase> cases = {
        {"after a dash cam's box", movies.at("gps0.mp4") + comment,
         kAt + static_cast<int64_t>(movies.at("gps0.mp4").size()) - 1},
        {"after the movie atom", movies.at("thum.mp4") + comment,
         kAt + static_cast<int64_t>(movies.at("thum.mp4").size()) - 1},
        {"after a HEIC picture", movies.at("pic.heic") + comment,
         kAt + static_cast<int64_t>(movies.at("pic.heic").size()) - 1},
        {"an indented line at a block's start", "    skip_ws = True\n" + comment, -1},
        {"a comment at a block's start", comment + comment, -1},
    };
    std::vector<TTextCase> all = cases;
    for (const char* movie : {"thum.mp4", "gps0.mp4", "pic.heic"}) {
        for (const char* pad : {"skip", "wide", "free"}) {
            all.push_back({pad, movies.at(movie) + "    " + pad + "_ws = True\n" + comment,
                           kAt + static_cast<int64_t>(movies.at(movie).size()) - 1});
        }
    }
    for (const int64_t size : {kMedium, int64_t{200} << 20}) {
        TSparseMedium medium(size);
        for (const TTextCase& c : all) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(size >> 20) + " MiB");
            medium.Put(kAt, c.bytes + std::string(512, '\0'));
            TQTStreamAnalyser qt;
            const TAnalysed r = medium.Analyse(qt, kAt);
            ASSERT_EQ(r.found, c.stop >= 0) << r.stop;
            if (r.found) {
                EXPECT_EQ(r.stop, c.stop);
                EXPECT_FALSE(r.minimum);
                EXPECT_EQ(r.broken, "");
            }
            medium.Put(kAt, std::string(c.bytes.size() + 512, '\0'));
        }
    }
}

// A movie longer than the disk holds (a card image stopped early, the last
// file of a small partition): its media data box states more than twice
// the disk. What the disk holds of it is saved, named as cut by the disk's
// end; bytes that only read as such a box at a block's start are still no
// movie.
TEST(QTAnalyser, MovieLongerThanTheDisk) {
    TTempDir dir;
    const std::string image = UnpackFixture(kDevices, "devices.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    const TDeviceFile f = DeviceFiles().front();
    ASSERT_EQ(f.name, "thum.mp4");
    const TBytes movie(disk.begin() + f.block * 512, disk.begin() + f.block * 512 + f.size);
    // ftyp, thum, free, mdat (whose end lies past twice the disk), moov.
    const std::string mdat = "mdat";
    const auto at = std::search(movie.begin(), movie.end(), mdat.begin(), mdat.end());
    ASSERT_NE(at, movie.end());
    const int64_t mdatAt = (at - movie.begin()) - 4;
    constexpr int64_t kSize = 3072;
    constexpr int64_t kStart = 512;
    ASSERT_GT(kStart + mdatAt + GetBE32(movie.data() + mdatAt), 2 * kSize);

    TSparseDisk medium(kSize);
    medium.Plant(kStart, TBytes(movie.begin(), movie.begin() + (kSize - kStart)));
    TCarvingHarness h(&medium);
    h.Scan();
    ASSERT_EQ(h.Carved().size(), 1u) << ::testing::PrintToString(Summary(h));
    TRawVolumeItem* item = h.Carved().front().item;
    EXPECT_EQ(h.Carved().front().path, "video/mp4/1.mp4");
    EXPECT_EQ(item->getSize(), kSize - kStart);
    EXPECT_NE(item->savedDataDoubt().find("cut by the disk's end"), std::string::npos)
        << item->savedDataDoubt();

    // The same box heading the file: a size read from other bytes.
    TSparseDisk other(kSize);
    other.Plant(kStart, TBytes(movie.begin() + mdatAt, movie.begin() + (kSize - kStart)));
    TCarvingHarness h2(&other);
    h2.Scan();
    EXPECT_TRUE(h2.Carved().empty()) << ::testing::PrintToString(Summary(h2));
}

}  // namespace test_qtanalyser
