// The HFS+ reader on images made by xorriso and on byte patches of them
// (tests/fixtures/hfsplus/make.sh and patch.py say how each was made).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "engine/support_closefail.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/hfsplus/support_hfs.h"
#include "support/filesizelimit.h"
#include "support/postsave.h"
#include "support/savepieces.h"

using kv::GetBE16;
using kv::GetBE32;
using kv::THFSVolume;
using kv::THFSVolumeItem;
using kv::TLogLevel;
using kv::TVolumeItem;
using kvtest::TLogCapture;
using kvtest::TTempDir;

namespace test_hfsvolume {

namespace {

constexpr const char* kVolumeName = "KvHfsTest";

class HfsFixture : public ::testing::Test {
protected:
    std::string unpack(const std::string& name) {
        return kvtest::UnpackFixture("hfsplus", name, dir);
    }
    std::vector<uint8_t> bytes(const std::string& name) {
        return kvtest::ReadWholeFile(unpack(name));
    }
    // Byte offset and length of the HFS+ partition of main.iso.
    static std::pair<int64_t, int64_t> partition() {
        std::istringstream in(kvtest::FixtureText("hfsplus", "main.partition"));
        int64_t offset = 0, length = 0;
        in >> offset >> length;
        return {offset, length};
    }

    TTempDir dir;
    // The checks read lines of DEBUG and above; the DEBUG2 lines of every
    // object made and freed were most of a volume walk's time.
    TLogCapture log{TLogLevel::DEBUG};
};

// Byte offset in a volume image of catalog node nodeNo (from the volume
// header's catalog fork, whose first extent holds the whole tree here).
int64_t CatalogNodeOffset(const std::vector<uint8_t>& volume, uint32_t nodeNo) {
    const uint8_t* header = volume.data() + 1024;
    const int64_t blockSize = GetBE32(header + 40);
    const int64_t catalogStart = GetBE32(header + 272 + 16) * blockSize;
    const int64_t nodeSize = GetBE16(volume.data() + catalogStart + 14 + 18);
    return catalogStart + nodeNo * nodeSize;
}

}  // namespace

TEST_F(HfsFixture, XorrisoVolumeMountsWithItsNameAndEveryFileReadsBack) {
    const std::string iso = unpack("main.iso");
    ASSERT_FALSE(iso.empty());
    kv::TImageDisk image(iso);
    const auto [offset, length] = partition();
    const int64_t bs = image.getBlockSize();
    kv::TPartition part("hfs", &image, offset / bs, (offset + length) / bs - 1);

    THFSVolume volume(&part, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_TRUE(volume.hasFlags(kv::flag_mountSuccess));
    EXPECT_EQ(volume.getName(), kVolumeName);
    EXPECT_TRUE(volume.volumeNameFound);
    EXPECT_EQ(volume.getAllocBlockSize(), 2048u);
    ASSERT_NE(volume.getRootItem(), nullptr);
    EXPECT_EQ(volume.getRootItem()->getName(), kVolumeName);
    EXPECT_EQ(volume.getRootItem()->getID(), 2);

    kvtest::TListing listing;
    kvtest::WalkTree(volume.getRootItem(), "", listing);
    EXPECT_EQ(listing.duplicates, 0);
    const auto manifest = kvtest::ReadTreeManifest();
    ASSERT_EQ(manifest.size(), 311u);
    EXPECT_EQ(kvtest::Summarise(listing), kvtest::Summarise(manifest));
    for (const auto& [path, item] : listing.files) {
        const auto it = manifest.find(path);
        ASSERT_NE(it, manifest.end()) << path;
        EXPECT_EQ(item->getDateLastWrite(), it->second.mtime) << path;
    }
    // Names come as HFS+ stores them: decomposed ("e" and a combining acute).
    const std::set<std::string> folders(listing.folders.begin(), listing.folders.end());
    EXPECT_EQ(folders,
              (std::set<std::string>{"cafe\xCC\x81", "frag", "many", "nested", "nested/level1",
                                     "nested/level1/level2", "nested/level1/level2/level3"}));

    // The 300-file folder spans many leaf nodes; its files come in catalog
    // (name) order, each once.
    TVolumeItem* many = kvtest::ChildNamed(volume.getRootItem(), "many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->getChildCount(true), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "file%03u.txt", i);
        EXPECT_EQ(many->getChild(i, true)->getName(), name);
    }

    // xorriso marks every block of the volume used.
    EXPECT_TRUE(volume.isAllocationBlockUsed(0));
    EXPECT_TRUE(volume.isAllocationBlockUsed(volume.allocBlocks - 1));
    EXPECT_FALSE(volume.isAllocationBlockUsed(volume.allocationBitmapSize * 8));
}

TEST_F(HfsFixture, TheVolumeIsFoundThroughTheApplePartitionMap) {
    const std::string iso = unpack("main.iso");
    ASSERT_FALSE(iso.empty());
    kv::TImageDisk image(iso);
    kv::TPartitionTableParser parser;
    ASSERT_TRUE(parser.parsePartitionTable(&image));
    const auto [offset, length] = partition();
    kv::TPartition* hfs = nullptr;
    for (auto& p : parser.Partitions) {
        if (p->partitionType() == kv::TPartitionType::Apple_HFS) {
            hfs = p.get();
        }
    }
    ASSERT_NE(hfs, nullptr);
    EXPECT_EQ(hfs->firstBlock * image.getBlockSize(), offset);
    THFSVolume volume(hfs, nullptr);
    ASSERT_TRUE(volume.mount(false));
    EXPECT_EQ(volume.getName(), kVolumeName);
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

// The byte patches of the xorriso volume that must give its tree whole. In
// indexloop.img the catalog's root index node names itself as its first
// child, so a search through the index comes back to where it began; the
// leaves are intact and are read along their chain, which the volume tells
// the user, once.
class HfsVariants : public HfsFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(HfsVariants, MountTheSameTreeAsTheXorrisoVolume) {
    const std::string image = unpack(GetParam());
    ASSERT_FALSE(image.empty());
    kv::TImageDisk disk(image);
    THFSVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(volume.getName(), kVolumeName);
    kvtest::TListing listing;
    kvtest::WalkTree(volume.getRootItem(), "", listing);
    EXPECT_EQ(listing.duplicates, 0);
    EXPECT_EQ(kvtest::Summarise(listing), kvtest::Summarise(kvtest::ReadTreeManifest()));
    const std::vector<kv::TVolumeNotice> told = volume.notices();
    if (std::string(GetParam()) == "indexloop.img") {
        ASSERT_EQ(told.size(), 1u);
        EXPECT_FALSE(told[0].error);
        EXPECT_EQ(told[0].text,
                  "the catalog's index loops at node 1; its leaves were read in order");
    } else {
        EXPECT_TRUE(told.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patched, HfsVariants, ::testing::Values("hfsx.img", "wrapper.img", "indexloop.img"),
    [](const auto& info) {
        return std::string(info.param).substr(0, std::string(info.param).find('.'));
    });

TEST_F(HfsFixture, WrapperPutsTheEmbeddedVolumeAfterItsAllocationStart) {
    kv::TImageDisk disk(unpack("wrapper.img"));
    THFSVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(false));
    // drAlBlSt 16 x 512 + drEmbedExtent.startBlock 2 x drAlBlkSiz 4096
    EXPECT_EQ(volume.getDiskOffset(), 16384);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "embeddded HFS+ volume at offset: 16384"));
}

struct TBlockSizeCase {
    const char* image;
    size_t field;  // byte offset of the block size in the image
    uint32_t size;
};

void PrintTo(const TBlockSizeCase& c, std::ostream* out) {
    *out << c.image << " size " << c.size;
}

class HfsBlockSizes : public HfsFixture, public ::testing::WithParamInterface<TBlockSizeCase> {};

TEST_P(HfsBlockSizes, OutsideTheRangeAreRefused) {
    const TBlockSizeCase c = GetParam();
    std::vector<uint8_t> image = bytes(c.image);
    ASSERT_FALSE(image.empty());
    image[c.field] = static_cast<uint8_t>(c.size >> 24);
    image[c.field + 1] = static_cast<uint8_t>(c.size >> 16);
    image[c.field + 2] = static_cast<uint8_t>(c.size >> 8);
    image[c.field + 3] = static_cast<uint8_t>(c.size);
    auto disk = kvtest::MemDiskFrom(image);
    THFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_FALSE(volume.hasFlags(kv::flag_mountSuccess));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "invalid allocBlockSize"));
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HfsBlockSizes,
                         ::testing::Values(TBlockSizeCase{"hfsx.img", 1024 + 40, 256},
                                           TBlockSizeCase{"hfsx.img", 1024 + 40, 131072},
                                           TBlockSizeCase{"wrapper.img", 1024 + 20, 256},
                                           TBlockSizeCase{"wrapper.img", 1024 + 20, 131072}),
                         [](const auto& info) {
                             const std::string image = info.param.image;
                             return image.substr(0, image.find('.')) + "_" +
                                    std::to_string(info.param.size);
                         });

TEST(HfsAllocBlockSize, MultiplesOfTheSectorBetween512And65536Pass) {
    kvtest::TMemDisk disk512(8, 512);
    kvtest::TMemDisk disk4k(8, 4096);
    EXPECT_TRUE(kv::isValidAllocBlockSize(1536, &disk512));
    EXPECT_TRUE(kv::isValidAllocBlockSize(65536, &disk512));
    EXPECT_FALSE(kv::isValidAllocBlockSize(256, &disk512));
    EXPECT_FALSE(kv::isValidAllocBlockSize(131072, &disk512));
    EXPECT_FALSE(kv::isValidAllocBlockSize(1000, &disk512));
    EXPECT_FALSE(kv::isValidAllocBlockSize(2048, &disk4k));
    EXPECT_FALSE(kv::isValidAllocBlockSize(2048, nullptr));
}

// Neither the header nor the alternate one at the volume's end says HFS+.
TEST_F(HfsFixture, NonHfsSignatureIsRefused) {
    std::vector<uint8_t> image = bytes("hfsx.img");
    image[1024] = 'X';
    image[1025] = 'Y';
    image[image.size() - 1024] = 'X';
    image[image.size() - 1023] = 'Y';
    auto disk = kvtest::MemDiskFrom(image);
    THFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                               "not an HFS volume (diskOfs=0, volumeHeaderOfs=1024, sig=59,58)!"));
}

// An alternate header's block size and count are the medium's: their
// product may pass the signed 64-bit range and is then simply no match.
TEST_F(HfsFixture, AnAlternateHeaderOfAHugeSizeIsNoMatch) {
    std::vector<uint8_t> image = bytes("hfsx.img");
    image[1024] = 'X';
    image[1025] = 'Y';
    uint8_t* alternate = image.data() + image.size() - 1024;
    const uint8_t huge[8] = {0xF3, 0x4D, 0x2B, 0x1F, 0xCD, 0xDE, 0x4A, 0x23};
    std::copy(huge, huge + 8, alternate + 40);  // block size, block count
    auto disk = kvtest::MemDiskFrom(image);
    THFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

// A blank disk is no volume: the automount must not take it for HFS+.
TEST_F(HfsFixture, BlankHeaderIsRefused) {
    std::vector<uint8_t> image(1 << 20, 0);
    auto disk = kvtest::MemDiskFrom(image);
    THFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

// ---- Files beyond their eight catalog extents --------------------------------------

class HfsExtents : public HfsFixture {
protected:
    void SetUp() override {
        image_ = std::make_unique<kv::TImageDisk>(unpack("extents.img"));
        volume_ = std::make_unique<THFSVolume>(image_.get(), nullptr);
        ASSERT_TRUE(volume_->mount(true));
        frag_ = kvtest::ChildNamed(volume_->getRootItem(), "frag");
        ASSERT_NE(frag_, nullptr);
    }
    THFSVolumeItem* file(const std::string& name) {
        return dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(frag_, name));
    }
    std::string expectedMd5(const std::string& path) { return manifest_.at(path).md5; }

    std::unique_ptr<kv::TImageDisk> image_;
    std::unique_ptr<THFSVolume> volume_;
    TVolumeItem* frag_ = nullptr;
    std::map<std::string, kvtest::TManifestFile> manifest_ = kvtest::ReadTreeManifest();
};

TEST_F(HfsExtents, FilesBeyondEightExtentsReadWhateverTheOrder) {
    THFSVolumeItem* a = file("fragA.bin");
    THFSVolumeItem* b = file("fragB.bin");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_LT(a->getID(), b->getID());
    // The catalog maps 8 of the 12 blocks.
    EXPECT_EQ(a->dataFork->extents.count(), 8u);
    EXPECT_EQ(a->dataFork->totalBlocks, 8);

    // The higher-numbered file first: its overflow record lies in the last
    // leaf of the extents tree, after the lower-numbered file's.
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWhole(b)), expectedMd5("frag/fragB.bin"));
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWhole(a)), expectedMd5("frag/fragA.bin"));
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWhole(b)), expectedMd5("frag/fragB.bin"));
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, "readfileAt error"));
}

TEST_F(HfsExtents, ReadStartingInsideAnOverflowExtentFindsIt) {
    THFSVolumeItem* a = file("fragA.bin");
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> whole = kvtest::ReadWhole(a);
    ASSERT_EQ(kvtest::Md5Hex(whole), expectedMd5("frag/fragA.bin"));
    // Block 11 lies in the second extent of the overflow record (blocks
    // 10-11); the record's key says block 8, the highest key below 11.
    for (int64_t offset : {int64_t{11 * 2048 + 100}, int64_t{9 * 2048}, int64_t{8 * 2048 - 10}}) {
        std::vector<uint8_t> part(static_cast<size_t>(whole.size() - offset));
        ASSERT_EQ(a->readFileAt(part.data(), static_cast<int64_t>(part.size()), offset),
                  static_cast<int64_t>(part.size()))
            << offset;
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset)) << offset;
    }
}

TEST_F(HfsExtents, AnOverflowRecordOfAnotherFileIsNotRead) {
    // file000.txt has one block and no overflow record; the highest key
    // below its second block belongs to fragB.bin.
    TVolumeItem* many = kvtest::ChildNamed(volume_->getRootItem(), "many");
    ASSERT_NE(many, nullptr);
    TVolumeItem* small = kvtest::ChildNamed(many, "file000.txt");
    ASSERT_NE(small, nullptr);
    // Its own block is read; the read ends where another file's record
    // would have been followed.
    std::vector<uint8_t> buffer(2 * 2048);
    EXPECT_EQ(small->readFileAt(buffer.data(), static_cast<int64_t>(buffer.size()), 0), 2048);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "error - wrong key has been given in findLeafRecord!"));
    // fragB.bin's record covers block 9 of its own file only.
    log.sink().Clear();
    EXPECT_EQ(small->readFileAt(buffer.data(), 2048, 9 * 2048), 0);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "error - wrong key has been given in findLeafRecord!"));
}

// ---- Resource forks ----------------------------------------------------------------

TEST_F(HfsExtents, ResourceForkIsSavedAsAppleDoubleBesideTheFile) {
    auto* item =
        dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(volume_->getRootItem(), "rsrc.txt"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getResourceForkSize(), 5000);
    EXPECT_EQ(item->getForksText(), "Data fork (30 bytes), Resource fork (5000 bytes)");

    const std::string saved = dir.file("rsrc.txt");
    kvtest::WriteFile(saved, kvtest::ReadWhole(item));
    kv::TSaveParams params(nullptr, 0, 0);
    EXPECT_EQ(item->saveSideFiles(saved, params), "");
    EXPECT_EQ(params.SideFiles, 1);  // the save counts what it leaves

    const std::vector<uint8_t> side = kvtest::ReadWholeFile(dir.file("._rsrc.txt"));
    ASSERT_EQ(side.size(), 38u + 5000u);
    EXPECT_EQ(GetBE32(side.data()), 0x00051607u);      // AppleDouble magic
    EXPECT_EQ(GetBE32(side.data() + 4), 0x00020000u);  // version 2
    EXPECT_EQ(GetBE16(side.data() + 24), 1u);          // one entry:
    EXPECT_EQ(GetBE32(side.data() + 26), 2u);          // the resource fork
    EXPECT_EQ(GetBE32(side.data() + 30), 38u);
    EXPECT_EQ(GetBE32(side.data() + 34), 5000u);
    const std::vector<uint8_t> fork(side.begin() + 38, side.end());
    EXPECT_EQ(fork, bytes("resource.bin"));
    // The saved file itself is left as it was.
    EXPECT_EQ(kvtest::ReadWholeFile(saved).size(), 30u);
}

TEST_F(HfsExtents, FileWithoutResourceForkWritesNoSideFile) {
    auto* item =
        dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(volume_->getRootItem(), "readme.txt"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getForksText(), "Data fork (35 bytes)");
    kv::TSaveParams params(nullptr, 0, 0);
    EXPECT_EQ(item->saveSideFiles(dir.file("readme.txt"), params), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("._readme.txt")));
    EXPECT_EQ(params.SideFiles, 0);
}

// Whatever holds the side file's name (a file the save wrote from the
// volume, as a plain "._rsrc.txt" beside "rsrc.txt", or a link) stays as it
// is: the side file gets a numbered name, as every saved file does.
TEST_F(HfsExtents, ResourceForkNeverOverwritesWhatHoldsTheSideFileName) {
    auto* item =
        dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(volume_->getRootItem(), "rsrc.txt"));
    ASSERT_NE(item, nullptr);
    const std::vector<uint8_t> plain(24, 'p');
    const std::string target = dir.file("elsewhere");
    kvtest::WriteFile(target, {1, 2, 3});
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        const std::string inTheWay = dir.file("._rsrc.txt");
        std::filesystem::remove(inTheWay);
        std::filesystem::remove(dir.file("._rsrc0.txt"));
        if (link) {
            ASSERT_EQ(::symlink(target.c_str(), inTheWay.c_str()), 0);
        } else {
            kvtest::WriteFile(inTheWay, plain);
        }
        log.sink().Clear();
        kv::TSaveParams params(nullptr, 0, 0);
        EXPECT_EQ(item->saveSideFiles(dir.file("rsrc.txt"), params), "");
        EXPECT_EQ(kvtest::ReadWholeFile(target), (std::vector<uint8_t>{1, 2, 3}));
        if (!link) {
            EXPECT_EQ(kvtest::ReadWholeFile(inTheWay), plain);
        }
        const std::vector<uint8_t> side = kvtest::ReadWholeFile(dir.file("._rsrc0.txt"));
        ASSERT_EQ(side.size(), 38u + 5000u);
        EXPECT_EQ(std::vector<uint8_t>(side.begin() + 38, side.end()), bytes("resource.bin"));
        EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "is in the way"));
    }
}

// A side file the destination does not take whole, by a refused write or
// by an error it reports only when the file is closed (as network shares
// do), is not left behind to pass for the fork: it is named as not saved
// with the system's reason, and the file it goes with is kept but named,
// not counted as saved.
TEST_F(HfsExtents, ResourceForkTheDestinationDoesNotTakeIsNamedAndNotLeft) {
    auto* item =
        dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(volume_->getRootItem(), "rsrc.txt"));
    ASSERT_NE(item, nullptr);
    for (const bool atClose : {false, true}) {
        SCOPED_TRACE(atClose ? "close fails" : "write refused");
        std::optional<kvtest::TCloseFailingFolder> share;
        if (atClose) {
            // Only the side file's name holds the marker.
            share.emplace(dir, "._rsrc");
            if (!share->why.empty()) {
                GTEST_SKIP() << share->why;
            }
        }
        const std::string dest = atClose ? share->path() + "/dest" : dir.file("dest");
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = dest;
        kv::TVolumeItemList list;
        list.Add(item);
        {
            // The data file (30 bytes) fits, the side file (38 + 5000) not.
            std::optional<kvtest::TFileSizeLimit> limit;
            if (!atClose) {
                limit.emplace(4096);
            }
            list.saveItems(params);
        }
        const std::string side = dest + "/._rsrc.txt";
        EXPECT_FALSE(std::filesystem::exists(side));
        EXPECT_EQ(kvtest::ReadWholeFile(dest + "/rsrc.txt").size(), 30u);
        ASSERT_EQ(params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(params.NotSavedFiles[0].Path, side);
        EXPECT_EQ(params.NotSavedFiles[0].Reason,
                  atClose ? "the destination reported an error when it was closed: "
                            "Input/output error"
                          : "the destination refused it: File too large");
        ASSERT_EQ(params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(params.IncompleteFiles[0].Path, dest + "/rsrc.txt");
        EXPECT_EQ(params.IncompleteFiles[0].Reason,
                  "its resource fork could not be saved beside it as " + side);
        EXPECT_EQ(params.ProcessedFiles, 0);
        EXPECT_EQ(params.SideFiles, 0);
        EXPECT_EQ(params.ErrorCount, 1);
        EXPECT_EQ(params.WriteErrorCount, 1);
    }
}

// A save killed while it writes the side file (as the out-of-memory killer
// or a power cut ends a run) leaves no cut "._" file under its name: the
// saved file is whole, the fork only a piece beside it (nothing where the
// destination takes files unnamed).
TEST_F(HfsExtents, ResourceForkKilledMidwayLeavesNoCutSideFile) {
    auto* item =
        dynamic_cast<THFSVolumeItem*>(kvtest::ChildNamed(volume_->getRootItem(), "rsrc.txt"));
    ASSERT_NE(item, nullptr);
    const std::string dest = dir.file("dest");
    // The data file (30 bytes) fits, the side file (38 + 5000) not.
    EXPECT_EXIT(
        {
            kvtest::TFileSizeLimit limit(4096, SIG_DFL);
            std::vector<uint8_t> buffer(65536);
            kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
            params.DestinationFolder = dest;
            kv::TVolumeItemList list;
            list.Add(item);
            list.saveItems(params);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(kvtest::ReadWholeFile(dest + "/rsrc.txt").size(), 30u);
    EXPECT_FALSE(std::filesystem::exists(dest + "/._rsrc.txt"));
    const std::vector<std::string> pieces = kvtest::SavePieces(dest);
    if (kvtest::SavesUnnamed(dest)) {
        EXPECT_TRUE(pieces.empty()) << pieces.front();
    } else {
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].rfind(".._rsrc.txt.kvpart-", 0), 0u) << pieces[0];
    }
}

// Saved as root for a user, the side file is that user's, as the file is.
TEST_F(HfsExtents, ResourceForkSavedForAUserIsTheUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string dest = dir.file("dest");
    const kvtest::TFreshProcessDeathTests freshProcess;
    EXPECT_EXIT(kvtest::SaveForNobodyAndExit(
                    [&] {
                        std::vector<uint8_t> buffer(65536);
                        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()),
                                               0);
                        params.DestinationFolder = dest;
                        kv::TVolumeItemList list;
                        list.Add(kvtest::ChildNamed(volume_->getRootItem(), "rsrc.txt"));
                        list.saveItems(params);
                    },
                    [&] {
                        return kvtest::OwnedByNobody(dest + "/rsrc.txt") &&
                               kvtest::OwnedByNobody(dest + "/._rsrc.txt");
                    },
                    dir.path()),
                testing::ExitedWithCode(0), "");
}

// ---- Damaged catalog nodes ---------------------------------------------------------

// A saved file gets its modification time (the manifest's, the source
// files' mtime) and its access time from the catalog record.
TEST_F(HfsFixture, SavedFilesGetTheirTimesFromTheCatalog) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    auto disk = kvtest::MemDiskFrom(
        std::vector<uint8_t>(iso.begin() + offset, iso.begin() + offset + length));
    THFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(true));
    kvtest::TListing listing;
    kvtest::WalkTree(volume.getRootItem(), "", listing);
    const auto manifest = kvtest::ReadTreeManifest();
    int checked = 0;
    for (const auto& [path, item] : listing.files) {
        SCOPED_TRACE(path);
        const auto it = manifest.find(path);
        ASSERT_NE(it, manifest.end());
        // Every other file through the handle its data was written into.
        const auto way =
            checked % 2 == 0 ? kvtest::TPostSaveWay::path : kvtest::TPostSaveWay::handle;
        const std::string saved = dir.file("saved" + std::to_string(checked++));
        struct stat st {};
        ASSERT_TRUE(kvtest::WriteAndPostSave(*item, saved, kvtest::ReadWhole(item), way, st))
            << kvtest::PostSaveWayName(way);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(it->second.mtime));
        const uint32_t accessed = item->getDateLastAccess();
        EXPECT_EQ(st.st_atime, static_cast<time_t>(accessed != 0 ? accessed : it->second.mtime));
    }
    EXPECT_EQ(checked, 311);
}

TEST_F(HfsFixture, CatalogNodeWith65535RecordsIsRefused) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    std::vector<uint8_t> image(iso.begin() + offset, iso.begin() + offset + length);
    // Node 2 is the first leaf: it holds the root folder's own record.
    const int64_t node = CatalogNodeOffset(image, 2);
    ASSERT_EQ(static_cast<int8_t>(image[node + 8]), -1);
    image[node + 10] = 0xFF;
    image[node + 11] = 0xFF;
    auto disk = kvtest::MemDiskFrom(image);

    THFSVolume volume(disk.get(), nullptr);
    EXPECT_TRUE(volume.mount(true));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "*** ERROR: invalid node data (record count"));
    // The root folder's record was in that node: no name, nothing listed.
    EXPECT_FALSE(volume.volumeNameFound);
    EXPECT_EQ(volume.getName(), "Unknown");
    volume.getRootItem()->addChildren(0, 0);
    EXPECT_EQ(volume.getRootItem()->getChildCount(true), 0u);
}

TEST_F(HfsFixture, CatalogRecordRunningPastItsNodeIsSkipped) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    std::vector<uint8_t> image(iso.begin() + offset, iso.begin() + offset + length);
    // Move the last record of the first leaf so close to the offset table
    // that its 248-byte file record cannot fit; its key still does.
    const int64_t node = CatalogNodeOffset(image, 2);
    const uint32_t nodeSize = 4096;
    const uint16_t count = GetBE16(image.data() + node + 10);
    const size_t slot = node + nodeSize - 2 * count;
    const uint16_t last = GetBE16(image.data() + slot);
    const uint16_t keyLength = GetBE16(image.data() + node + last);
    const uint16_t moved = static_cast<uint16_t>((nodeSize - 2 * count - keyLength - 2 - 100) & ~1);
    std::copy_n(image.begin() + node + last, keyLength + 2 + 100, image.begin() + node + moved);
    image[slot] = static_cast<uint8_t>(moved >> 8);
    image[slot + 1] = static_cast<uint8_t>(moved);
    auto disk = kvtest::MemDiskFrom(image);

    THFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(true));
    kvtest::TListing listing;
    kvtest::WalkTree(volume.getRootItem(), "", listing);
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "runs past its node"));
    EXPECT_EQ(listing.files.size(), 310u);
}

// Catalog leaves 3 to 24 hold the records of one big folder. A leaf whose
// forward link goes back to an earlier leaf, or to itself, must not make the
// folder's listing endless nor end it: the index leads on to the next leaf,
// and every child is listed once.
TEST_F(HfsFixture, CatalogLeafLinkingBackIsPassedThroughTheIndex) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    const std::vector<uint8_t> intact(iso.begin() + offset, iso.begin() + offset + length);
    for (const auto& [node, link] : {std::pair<uint32_t, uint32_t>{10, 5}, {12, 12}}) {
        SCOPED_TRACE(node);
        std::vector<uint8_t> image = intact;
        const int64_t at = CatalogNodeOffset(image, node);
        ASSERT_EQ(GetBE32(image.data() + at), node + 1);
        kv::PutBE32(image.data() + at, link);
        auto disk = kvtest::MemDiskFrom(image);
        THFSVolume volume(disk.get(), nullptr);
        ASSERT_TRUE(volume.mount(true));
        kvtest::TListing listing;
        kvtest::WalkTree(volume.getRootItem(), "", listing);
        EXPECT_EQ(listing.duplicates, 0);
        EXPECT_EQ(listing.files.size(), 311u);
        ASSERT_EQ(volume.notices().size(), 1u);
        EXPECT_EQ(volume.notices()[0].text, "the catalog's leaf chain breaks at node " +
                                                std::to_string(node) +
                                                "; its leaves were found through its index");
    }
}

// A catalog leaf of the 300-file folder that cannot be read cuts that
// folder's listing; the folder says so with the node, the others are whole.
TEST_F(HfsFixture, CatalogLeafThatCannotBeReadNamesItsFolder) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    const std::vector<uint8_t> image(iso.begin() + offset, iso.begin() + offset + length);
    auto disk = kvtest::MemDiskFrom(image);
    const int64_t at = CatalogNodeOffset(image, 10);
    disk->failing.insert(static_cast<uint64_t>(at / 512) + 3);
    THFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(true));
    TVolumeItem* many = kvtest::ChildNamed(volume.getRootItem(), "many");
    ASSERT_NE(many, nullptr);
    many->addChildren(0, 0);
    EXPECT_LT(many->getChildCount(true), 300u);
    EXPECT_GT(many->getChildCount(true), 0u);
    EXPECT_EQ(many->unreadEntriesReason(),
              "its folder entries could not be read (catalog node 10)");
    TVolumeItem* nested = kvtest::ChildNamed(volume.getRootItem(), "nested");
    ASSERT_NE(nested, nullptr);
    nested->addChildren(0, 0);
    EXPECT_GT(nested->getChildCount(true), 0u);
    EXPECT_EQ(nested->unreadEntriesReason(), "");
    EXPECT_EQ(volume.getRootItem()->unreadEntriesReason(), "");
}

// A volume header claiming 2^32 blocks of 4 KiB and a 512 MiB allocation
// file, inside a partition that claims far more blocks than its 1 MiB image:
// the bitmap is sized from the blocks the image holds, not from the header.
TEST(HfsHostileHeader, AllocationBitmapIsSizedFromTheMedium) {
    TLogCapture log;
    std::vector<uint8_t> image(1 << 20, 0);
    uint8_t* h = image.data() + 1024;
    kv::PutBE16(h, 0x482B);                       // "H+"
    kv::PutBE16(h + 2, 4);                        // version
    kv::PutBE32(h + 40, 4096);                    // blockSize
    kv::PutBE32(h + 44, 0xFFFFFFFF);              // totalBlocks
    kv::PutBE64(h + 112, uint64_t{1} << 29);      // allocation file: logicalSize
    kv::PutBE32(h + 112 + 12, 1 << 17);           // totalBlocks
    kv::PutBE32(h + 112 + 16, 1);                 // first extent: startBlock
    kv::PutBE32(h + 112 + 20, 1 << 17);           // blockCount
    std::fill_n(image.begin() + 4096, 32, 0xFF);  // the bitmap's first bytes
    auto disk = kvtest::MemDiskFrom(image);
    kv::TPartition partition("claims 4 TiB", disk.get(), 0, (int64_t{1} << 33) - 1);

    THFSVolume volume(&partition, nullptr);
    EXPECT_TRUE(volume.mount(true));
    // 256 blocks of 4 KiB on the medium: 32 bytes of bitmap.
    EXPECT_EQ(volume.allocationBitmapSize, 32);
    EXPECT_TRUE(volume.isAllocationBlockUsed(255));
    EXPECT_FALSE(volume.isAllocationBlockUsed(256));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::WARNING, "allocation bitmap of 536870912 bytes cut to 32"));
}

TEST_F(HfsFixture, RegisteredClassMountsThroughTheMounter) {
    kv::TFileSystemRegistrySnapshot keep;
    kv::registerHFSFileSystem();
    kv::TImageDisk image(unpack("hfsx.img"));
    kv::TRecoveryMounter mounter(nullptr);
    std::unique_ptr<kv::TVolume> volume;
    ASSERT_TRUE(mounter.mountAs(&image, false, kv::fsHFS, volume));
    ASSERT_NE(dynamic_cast<THFSVolume*>(volume.get()), nullptr);
    EXPECT_EQ(volume->getName(), kVolumeName);
}

// A catalog leaf whose forward link names itself or ends too early, each
// leaf in turn: the intact index still leads to the next leaf, so every
// file is listed, and the volume tells once that the chain was left.
TEST_F(HfsFixture, BrokenLeafLinkIsPassedThroughTheIndex) {
    const std::vector<uint8_t> iso = bytes("main.iso");
    ASSERT_FALSE(iso.empty());
    const auto [offset, length] = partition();
    const std::vector<uint8_t> intact(iso.begin() + offset, iso.begin() + offset + length);
    const int64_t headerNode = CatalogNodeOffset(intact, 0);
    const uint32_t totalNodes = GetBE32(intact.data() + headerNode + 14 + 22);
    const auto manifest = kvtest::Summarise(kvtest::ReadTreeManifest());
    int told = 0;
    int leaves = 0;
    for (uint32_t node = 1; node < totalNodes; ++node) {
        const int64_t at = CatalogNodeOffset(intact, node);
        if (static_cast<int8_t>(intact[at + 8]) != kv::kBTLeafNode) {
            continue;
        }
        ++leaves;
        for (const uint32_t link : {node, 0u}) {
            if (link == GetBE32(intact.data() + at)) {
                continue;
            }
            SCOPED_TRACE("leaf " + std::to_string(node) + " linked to " + std::to_string(link));
            std::vector<uint8_t> image = intact;
            kv::PutBE32(image.data() + at, link);
            auto disk = kvtest::MemDiskFrom(image);
            THFSVolume volume(disk.get(), nullptr);
            ASSERT_TRUE(volume.mount(true));
            kvtest::TListing listing;
            kvtest::WalkTree(volume.getRootItem(), "", listing);
            EXPECT_EQ(kvtest::Summarise(listing), manifest);
            const std::vector<kv::TVolumeNotice> notices = volume.notices();
            ASSERT_LE(notices.size(), 1u);
            if (!notices.empty()) {
                ++told;
                EXPECT_EQ(notices[0].text, "the catalog's leaf chain breaks at node " +
                                               std::to_string(node) +
                                               "; its leaves were found through its index");
            }
        }
    }
    EXPECT_GT(leaves, 10);
    // A link is followed only by a search whose records go on past its leaf.
    EXPECT_GT(told, leaves);
}

}  // namespace test_hfsvolume
