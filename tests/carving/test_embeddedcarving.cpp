// Files that lie inside another carved file: a picture written over reused
// clusters of a bigger file, the members of an archive. The outer file's
// length claim must not hide them, and the packets, frames and member headers
// of the outer file itself must not become files of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carving/analysers/jpegstreamanalyser.h"
#include "carving/support_carving.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"
#include "support/files.h"
#include "support/md5.h"

using namespace kv;
using namespace kvtest;

namespace test_embeddedcarving {

namespace {

using TBytes = std::vector<uint8_t>;
constexpr size_t kBlock = 512;

TBytes Fixture(const std::string& folder, const std::string& name, const TTempDir& dir) {
    const std::string path = UnpackFixture(folder, name, dir);
    return path.empty() ? TBytes() : ReadWholeFile(path);
}

// A disk of zeros with the parts at their byte offsets, rounded up to whole
// blocks.
class TPartsDisk {
public:
    TPartsDisk(size_t bytes, const std::vector<std::pair<size_t, TBytes>>& parts)
        : disk_((bytes + kBlock - 1) / kBlock) {
        std::fill(disk_.data.begin(), disk_.data.end(), 0x00);
        for (const auto& [offset, part] : parts) {
            std::copy(part.begin(), part.end(),
                      disk_.data.begin() + static_cast<ptrdiff_t>(offset));
        }
    }
    TMemDisk& disk() { return disk_; }

private:
    TMemDisk disk_;
};

std::vector<std::string> Summary(TCarvingHarness& h) {
    std::vector<std::string> out;
    for (const TCarved& c : h.Carved()) {
        out.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    return out;
}

}  // namespace

// A JPEG written over the middle of a host file of every kind the scan
// measures by its headers: the host's length claim still covers the
// picture, which must come back byte for byte beside the host.
TEST(EmbeddedCarving, AJpegOverReusedClustersOfEachHostIsCarvedExactly) {
    TTempDir dir;
    const TBytes jpeg = Fixture("carving", "a.jpg", dir);
    ASSERT_FALSE(jpeg.empty());
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"carving/media", "tone.wav"},     {"carving/media", "tone.aiff"},
        {"carving/media", "clip.mov"},     {"carving/media", "clip.mp4"},
        {"carving/media", "clip.avi"},     {"carving/media", "clip.mpg"},
        {"carving/media", "clip.m2ts"},    {"carving/media", "clip.ts"},
        {"carving/media", "tone.ogg"},     {"carving/audio", "tone.mp3"},
        {"carving/audio", "tone.aac"},     {"carving/audio", "clip.asf"},
        {"carving/audio", "clip.rm"},      {"carving/audio", "clip.mxf"},
        {"carving/audio", "clip.swf"},     {"carving/audio", "clip.flv"},
        {"carving/documents", "note.doc"}, {"carving/documents", "jet.mdb"},
        {"carving/documents", "ansi.pst"}, {"carving/archives", "pkg.rpm"},
        {"carving/archives", "plain.zip"}, {"carving/tar", "gnu.tar"},
    };
    for (const auto& [folder, name] : hosts) {
        SCOPED_TRACE(name);
        const TBytes host = Fixture(folder, name, dir);
        ASSERT_FALSE(host.empty());
        const size_t hostAt = 8 * kBlock;
        const size_t hostBlocks = (host.size() + kBlock - 1) / kBlock;
        const size_t jpegBlock = 8 + std::max<size_t>(1, hostBlocks / 2);
        TPartsDisk disk((jpegBlock + 64) * kBlock, {{hostAt, host}, {jpegBlock * kBlock, jpeg}});
        TCarvingHarness h(&disk.disk());
        h.Scan();
        const std::string picture = "image/jpeg/" + std::to_string(jpegBlock) + ".jpg";
        TRawVolumeItem* item = h.Find(picture);
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        EXPECT_TRUE(ItemBytes(*item) == jpeg) << ::testing::PrintToString(Summary(h));
    }
}

// GNU tar's default format ("ustar  " and long-name entries) is carved whole,
// its member headers continue it, and the picture it holds, which starts on
// a block as every member's data does, is an item of its own.
TEST(EmbeddedCarving, AGnuTarIsCarvedWholeWithThePictureItHolds) {
    TTempDir dir;
    const TBytes tar = Fixture("carving/tar", "gnu.tar", dir);
    const TBytes jpeg = Fixture("carving", "a.jpg", dir);
    ASSERT_FALSE(tar.empty());
    ASSERT_FALSE(jpeg.empty());
    TPartsDisk disk(128 * kBlock, {{4 * kBlock, tar}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    // The picture's data follows its header, the second block of the tar.
    EXPECT_EQ(Summary(h),
              (std::vector<std::string>{"application/x-tar/4.tar " + std::to_string(tar.size()),
                                        "image/jpeg/6.jpg " + std::to_string(jpeg.size())}));
    TRawVolumeItem* archive = h.Find("application/x-tar/4.tar");
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(ItemBytes(*archive) == tar);
}

// Member headers that differ from the first one's: a GNU sparse member
// whose map of regions runs on into a block between its header and its
// data; a member whose size only its pax header's records state, an old
// version 7 header without the ustar mark, a checksum summed as signed
// bytes. The walk steps over each to the end blocks, and the archive is
// saved whole, unnamed.
TEST(EmbeddedCarving, TarHeadersOfOtherProgramsContinueTheArchive) {
    TTempDir dir;
    for (const char* name : {"sparse.tar", "mixed.tar"}) {
        SCOPED_TRACE(name);
        const TBytes tar = Fixture("carving/tar", name, dir);
        ASSERT_FALSE(tar.empty());
        TPartsDisk disk(128 * kBlock, {{4 * kBlock, tar}});
        TCarvingHarness h(&disk.disk());
        h.Scan();
        TRawVolumeItem* archive = h.Find("application/x-tar/4.tar");
        ASSERT_NE(archive, nullptr) << ::testing::PrintToString(Summary(h));
        EXPECT_TRUE(ItemBytes(*archive) == tar);
        EXPECT_EQ(archive->savedDataDoubt(), "");
    }
}

// A changed size byte: a host whose header claims far more than it holds
// hides none of the intact files behind it.
TEST(EmbeddedCarving, AnInflatedSizeFieldHidesNothingBehindIt) {
    TTempDir dir;
    TBytes aiff = Fixture("carving/media", "tone.aiff", dir);
    const TBytes jp2 = Fixture("carving/media", "pic.jp2", dir);
    const TBytes jpeg = Fixture("carving", "b.jpg", dir);
    ASSERT_GT(aiff.size(), 8u);
    ASSERT_FALSE(jp2.empty());
    ASSERT_FALSE(jpeg.empty());
    aiff[5] = 0x40;  // the FORM size grows by 4 MiB: past every file below
    const size_t second = 64 * kBlock;
    const size_t third = 128 * kBlock;
    TPartsDisk disk(16 << 20, {{0, aiff}, {second, jp2}, {third, jpeg}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    TRawVolumeItem* picture = h.Find("image/jpeg/128.jpg");
    ASSERT_NE(picture, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_TRUE(ItemBytes(*picture) == jpeg);
    TRawVolumeItem* still = h.Find("image/jp2/64.jp2");
    ASSERT_NE(still, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_TRUE(ItemBytes(*still) == jp2);
    // The outer file keeps the length its header claims.
    TRawVolumeItem* sound = h.Find("application/x-aif/0.aif");
    ASSERT_NE(sound, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_GT(sound->getSize(), 4 << 20);
}

// A tar whose end was overwritten: the walk does not reach an end, but the
// members it read make it at least that long, so their headers continue it
// rather than each starting an archive of its own.
TEST(EmbeddedCarving, ATarWithoutItsEndIsOneItem) {
    TTempDir dir;
    TBytes tar = Fixture("carving/tar", "gnu.tar", dir);
    ASSERT_EQ(tar.size(), 20480u);
    // The members end at 12288; the zero blocks after them become data.
    std::fill(tar.begin() + 12288, tar.end(), 0x5A);
    TPartsDisk disk(128 * kBlock, {{4 * kBlock, tar}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    // The tar runs to the next detection past its members: the disk's end.
    EXPECT_EQ(Summary(h),
              (std::vector<std::string>{"application/x-tar/4.tar " + std::to_string(124 * kBlock),
                                        "image/jpeg/6.jpg 4772"}));
}

// Signatures of types without a known end, found at blocks inside a movie
// saved whole (a cursor's and a table of contents' magic in its samples):
// the movie's data, not files. The same cursor where no file lies is one.
TEST(EmbeddedCarving, WeakSignaturesInsideAFileSavedWholeAreNoFiles) {
    TTempDir dir;
    const TBytes mp4 = Fixture("carving/media", "clip.mp4", dir);
    ASSERT_EQ(mp4.size(), 9334u);
    const TBytes cursor = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const TBytes toc = {0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The movie's media data lies from byte 48 to 7805.
    TPartsDisk disk(
        256 * kBlock,
        {{16 * kBlock, mp4}, {20 * kBlock, cursor}, {24 * kBlock, toc}, {100 * kBlock, cursor}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    EXPECT_EQ(Summary(h), (std::vector<std::string>{"video/mp4/16.mp4 9334",
                                                    "application/x-cur/100.cur 79872"}));
}

// A JPEG 2000 picture whose codestream box runs to its end (length 0) ends
// at its codestream's end marker: the picture is saved exact, and the
// Windows metafile right after it (a type known by its signature alone) is
// a file of its own. One whose codestream breaks off runs on to the next
// file and is named.
TEST(EmbeddedCarving, AJp2WhoseCodestreamBoxRunsToItsEndEndsAtItsEndMarker) {
    TTempDir dir;
    const TBytes jp2 = Fixture("carving/jp2", "tiles.jp2", dir);
    const TBytes jpeg = Fixture("carving", "b.jpg", dir);
    ASSERT_FALSE(jp2.empty() || jpeg.empty());
    TBytes metafile = {0xD7, 0xCD, 0xC6, 0x9A};
    metafile.resize(600, 0x11);
    const TBytes cut(jp2.begin(), jp2.end() - 4000);
    const size_t afterPicture = (jp2.size() + kBlock - 1) / kBlock * kBlock;
    TPartsDisk disk(
        1 << 20, {{0, jp2}, {afterPicture, metafile}, {256 * kBlock, cut}, {320 * kBlock, jpeg}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    TRawVolumeItem* picture = h.Find("image/jp2/0.jp2");
    ASSERT_NE(picture, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_TRUE(ItemBytes(*picture) == jp2);
    EXPECT_EQ(picture->savedDataDoubt(), "");
    const TRawVolumeItem* metafileItem =
        h.Find("image/wmf/" + std::to_string(afterPicture / kBlock) + ".wmf");
    ASSERT_NE(metafileItem, nullptr) << ::testing::PrintToString(Summary(h));
    TRawVolumeItem* broken = h.Find("image/jp2/256.jp2");
    ASSERT_NE(broken, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_EQ(broken->getSize(), 64 * static_cast<int64_t>(kBlock));
    EXPECT_EQ(broken->savedDataDoubt(),
              "its codestream does not end where its box does: it is likely in pieces");
}

// A picture whose codestream box claims far more than it holds, over a
// Windows metafile (known by its signature alone) and a workbook found
// whole: the picture is named as likely in pieces, and its line also tells
// of the metafile taken for its data, which is otherwise neither saved nor
// named.
TEST(EmbeddedCarving, SignaturesTakenForTheDataOfAFileInPiecesAreNamedOnItsLine) {
    TTempDir dir;
    TBytes jp2 = Fixture("carving/jp2", "tiles.jp2", dir);
    const TBytes workbook = Fixture("carving/documents", "sheet.xlsx", dir);
    ASSERT_FALSE(jp2.empty() || workbook.empty());
    const std::string box = "jp2c";
    const auto codestream = std::search(jp2.begin(), jp2.end(), box.begin(), box.end());
    ASSERT_NE(codestream, jp2.end());
    PutBE32(&*(codestream - 4), 300000);
    TBytes metafile = {0xD7, 0xCD, 0xC6, 0x9A};
    metafile.resize(600, 0x11);
    TPartsDisk disk(1 << 20, {{0, jp2}, {40 * kBlock, metafile}, {64 * kBlock, workbook}});
    TCarvingHarness h(&disk.disk());
    h.Scan();
    TRawVolumeItem* picture = h.Find("image/jp2/0.jp2");
    ASSERT_NE(picture, nullptr) << ::testing::PrintToString(Summary(h));
    EXPECT_EQ(picture->savedDataDoubt(),
              "it holds the start of 1 other files found whole: it is likely in pieces; 1 files "
              "known by their signature alone begin inside it and were taken for its data");
    EXPECT_NE(h.Find("application/zip-msexcel/64.xlsx"), nullptr);
}

// Archives whose members' local headers lie at sector boundaries (stored
// members of 512 bytes, with sizes in data descriptors as jar writes them,
// and behind a stub whose length the directory's offsets count): each is one
// file, its members neither archives of their own nor a sign of pieces; an
// archive stored in one, whose own first header lies at a boundary, is a
// file of its own.
TEST(EmbeddedCarving, MembersOfAnArchiveAtSectorBoundariesAreTheArchives) {
    const char* const folder = "carving/members";
    TTempDir dir;
    const std::string path = UnpackFixture(folder, "members.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    h.Scan();
    std::vector<std::string> expected;
    std::map<std::string, std::string> md5;
    std::istringstream lines(FixtureText(folder, "MANIFEST"));
    std::string header;
    std::getline(lines, header);  // the image
    for (std::string name, offset, size, sum; lines >> name >> offset >> size >> sum;) {
        const std::string carved =
            "application/zip-compressed/" + std::to_string(std::stoll(offset) / 512) + ".zip";
        expected.push_back(carved + " " + size);
        md5[carved] = sum;
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = Summary(h);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    for (const TCarved& c : h.Carved()) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.item->savedDataDoubt(), "");
        EXPECT_EQ(Md5Hex(ItemBytes(*c.item)), md5[c.path]);
    }
    EXPECT_EQ(h.engine().getStatistic()->CarvedFilesLeftOut, 0);
}

}  // namespace test_embeddedcarving
