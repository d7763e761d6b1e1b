// Releasing what was loaded for a file once it is saved: a record drops the
// copies of its bodies (run lists, resident values) and reads them again
// through its own loading path when its data is read next, byte-exact, for
// every kind of data the fixture volume holds.
#include <gtest/gtest.h>

#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_mount.h"
#include "support_ntfs.h"

namespace test_ntfs_release {

namespace {

using kv::TFileRecord;

constexpr uint32_t kItemMode = 0x0B;  // how an item loads its record

TEST(NtfsRelease, BodiesAreReleasedAndReadAgainByteExact) {
    kvtest::TNtfsFixture fixture;
    ASSERT_TRUE(fixture.volume->mount());
    // Resident, plain, compressed, sparse, fragmented, and data split over
    // extension records through an attribute list.
    for (const char* path : {"/docs/readme.txt", "/docs/sub/deep/deepfile.txt", "/comp/comp.bin",
                             "/sparse.bin", "/frag/fragmented.bin", "/links/target.txt"}) {
        SCOPED_TRACE(path);
        const auto& e = fixture.manifest.byPath(path);
        auto record = TFileRecord::CreateFromMFTNo(fixture.volume.get(), e.mft, kItemMode);
        ASSERT_TRUE(record->isValid());
        ASSERT_NE(record->mainData, nullptr);
        EXPECT_EQ(record->state & kv::rsBodiesLoaded, 0);

        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadAll(*record)), e.md5);
        EXPECT_NE(record->state & kv::rsBodiesLoaded, 0);
        const int64_t size = record->mainData->getDataSize();
        kv::TAttribute* tail = record->mainData->isResident()
                                   ? record->mainData
                                   : record->mainData->findPiece((size - 1) / 4096, false);
        ASSERT_NE(tail, nullptr);

        record->releaseBodies();
        EXPECT_EQ(record->state & kv::rsBodiesLoaded, 0);
        EXPECT_EQ(record->mainData->getValue(), nullptr);
        EXPECT_EQ(record->mainData->getRunList(), nullptr);
        EXPECT_EQ(tail->getRunList(), nullptr);
        EXPECT_EQ(tail->record->state & kv::rsBodiesLoaded, 0);

        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadAll(*record)), e.md5);
        EXPECT_NE(record->state & kv::rsBodiesLoaded, 0);
        // Twice over: nothing of the first load is left behind in a way
        // that would spoil the second.
        record->releaseBodies();
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadAll(*record, 4097)), e.md5);
    }
}

TEST(NtfsRelease, RecordsBuiltWithTheirBodiesKeepThem) {
    kvtest::TNtfsFixture fixture;
    ASSERT_TRUE(fixture.volume->mount());
    // The volume reads every record through its $MFT's run list.
    TFileRecord* mft = fixture.volume->mft.get();
    ASSERT_NE(mft->mainData->getRunList(), nullptr);
    mft->releaseBodies();
    EXPECT_NE(mft->mainData->getRunList(), nullptr);
    EXPECT_NE(mft->state & kv::rsBodiesLoaded, 0);
}

// The names of a file of many hard links, listed one after another: its
// record (an attribute list and extension records) is read from the medium
// once while an item holds it, and each name still reads the file whole,
// also after another name released what it loaded.
TEST(NtfsRelease, HardLinksListedTogetherReadTheirRecordOnce) {
    kvtest::TNtfsFixture fixture("basic", true);
    std::vector<uint8_t> bytes = kvtest::ReadWholeFile(fixture.image);
    kvtest::TVecDisk disk(bytes.size());
    disk.data = std::move(bytes);
    kv::registerNTFSFileSystem();
    std::unique_ptr<kv::TNTFSVolume> volume = kvtest::MountNtfs(&disk);
    ASSERT_NE(volume, nullptr);
    kv::TVolumeItem* links = nullptr;
    volume->getRootItem()->addChildren(0, 0);
    for (uint32_t i = 0; i < volume->getRootItem()->getChildCount(true); ++i) {
        if (volume->getRootItem()->getChild(i, true)->getName() == "links") {
            links = volume->getRootItem()->getChild(i, true);
        }
    }
    ASSERT_NE(links, nullptr);
    links->addChildren(0, 0);
    const auto& target = fixture.manifest.byPath("/links/target.txt");
    ASSERT_EQ(links->getChildCount(true), static_cast<uint32_t>(fixture.manifest.linkCount));

    ASSERT_EQ(links->getChild(0, true)->getForksText(), "late");
    const int readsOfOne = disk.blockReads;
    for (uint32_t i = 1; i < links->getChildCount(true); ++i) {
        EXPECT_EQ(links->getChild(i, true)->getForksText(), "late");
    }
    EXPECT_EQ(disk.blockReads, readsOfOne);

    for (uint32_t i = 0; i < links->getChildCount(true); i += 50) {
        kv::TVolumeItem* link = links->getChild(i, true);
        SCOPED_TRACE(link->getName());
        EXPECT_EQ(link->getID(), target.mft);
        EXPECT_EQ(kvtest::ContentMd5(link), target.md5);
        link->releaseLoadedData();
    }
    EXPECT_EQ(kvtest::ContentMd5(links->getChild(1, true)), target.md5);
}

}  // namespace

}  // namespace test_ntfs_release
