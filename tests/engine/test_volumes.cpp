// The volume base: reading through the disk at an offset, the offset checks,
// flags and their text, and the root item's life.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "engine/volumes.h"
#include "foundation/generalutils.h"
#include "support/logcapture.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::PatternByte;
using kvtest::TFakeVolume;
using kvtest::TPatternDisk;

TEST(Volume, CreationDefaults) {
    kvtest::TLogCapture log;
    TPatternDisk disk(1000, 2048);
    TGeneralParams params(0);
    TFakeVolume volume(&disk, &params);
    EXPECT_EQ(volume.getName(), "Unknown");
    EXPECT_EQ(volume.getRootItem(), nullptr);
    EXPECT_EQ(volume.getDBId(), 0);
    EXPECT_EQ(volume.getRootItemDBId(), 0);
    EXPECT_EQ(volume.getDiskOffset(), 0);
    EXPECT_EQ(volume.getFirstAllocBlockOffset(), 0);
    EXPECT_EQ(volume.getAllocBlockSize(), 2048u);
    EXPECT_EQ(volume.getSortType(), SortByName);
    EXPECT_EQ(volume.getSortDirection(), SortAscending);
    EXPECT_EQ(volume.getFlags(), flag_notyetmounted);
    EXPECT_EQ(volume.getDisk(), &disk);
    EXPECT_EQ(volume.getParams(), &params);
    EXPECT_EQ(volume.getAllocBlockCount(), 0);
    EXPECT_FALSE(volume.reservedQuery());
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "TFakeVolume > Create "));

    volume.setAllocBlockSize(4096);
    EXPECT_EQ(volume.getAllocBlockSize(), 4096u);
    // A size of 0 from a corrupt boot sector is not taken: the scan divides by it.
    volume.setAllocBlockSize(0);
    EXPECT_EQ(volume.getAllocBlockSize(), 4096u);
}

TEST(Volume, ReadAtADiskOffset) {
    kvtest::TLogCapture log;
    TPatternDisk disk(4096);  // 2 MiB
    TFakeVolume volume(&disk);
    volume.setDiskOffset(1048576);
    ASSERT_EQ(volume.getDiskOffset(), 1048576);

    std::vector<uint8_t> buffer(512, 0);
    ASSERT_TRUE(volume.read(buffer.data(), 512, 0));
    for (size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], PatternByte(1048576 + i)) << i;
    }
    // Unaligned, across a block boundary.
    ASSERT_TRUE(volume.read(buffer.data(), 300, 1000));
    for (size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(buffer[i], PatternByte(1048576 + 1000 + i)) << i;
    }
    // The last byte of the disk can be read; one more cannot.
    ASSERT_TRUE(volume.read(buffer.data(), 512, 1048576 - 512));

    struct Case {
        int64_t count;
        int64_t offset;
    };
    const Case refused[] = {
        {512, 1048576 - 511},  // last byte one past the end
        {1, 1048576},          // starts at the end
        {512, INT64_MAX},      // offset + disk offset overflows
        {INT64_MAX, 16},       // count + offset overflows
        {-1, 0},
        {16, -1},
    };
    for (const Case& c : refused) {
        std::vector<uint8_t> untouched(512, 0xEE);
        EXPECT_FALSE(volume.read(untouched.data(), c.count, c.offset))
            << c.count << " " << c.offset;
        EXPECT_EQ(untouched, std::vector<uint8_t>(512, 0xEE));
    }
}

TEST(Volume, ReadWithoutDiskFails) {
    kvtest::TLogCapture log;
    TFakeVolume volume(nullptr);
    uint8_t b[4];
    EXPECT_FALSE(volume.read(b, 4, 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "read - error: no disk assigned!"));
}

TEST(Volume, SetDiskOffsetStaysInsideTheDisk) {
    kvtest::TLogCapture log;
    TPatternDisk disk(1000);
    TFakeVolume volume(&disk);
    volume.setDiskOffset(512000);
    EXPECT_EQ(volume.getDiskOffset(), 0);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (512000)"));
    volume.setDiskOffset(511999);
    EXPECT_EQ(volume.getDiskOffset(), 511999);
    log.sink().Clear();
    volume.setDiskOffset(-1);
    EXPECT_EQ(volume.getDiskOffset(), 511999);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (-1)"));
}

TEST(Volume, FlagsAndTheirText) {
    kvtest::TLogCapture log;
    TPatternDisk disk(10);
    TFakeVolume volume(&disk);
    EXPECT_EQ(volume.getFlagsText(), "(8), flag_notyetmounted");

    volume.setFlags(flag_mountSuccess | flag_fsreconstructed, true);
    EXPECT_EQ(volume.getFlags(), flag_notyetmounted | flag_mountSuccess | flag_fsreconstructed);
    volume.setFlags(flag_notyetmounted, false);
    EXPECT_EQ(volume.getFlagsText(), "(258), flag_mountSuccess, flag_fsreconstructed");
    volume.setFlags(~TVolumeFlags{0}, false);
    EXPECT_EQ(volume.getFlagsText(), "(0)");
    // Bits beyond the named ones count in the number only.
    volume.setFlags(0x800 | flag_bsInvalid, true);
    EXPECT_EQ(volume.getFlagsText(), "(3072), flag_bsInvalid");

    // The names pass through the translation.
    SetTranslateHook([](std::string_view key) {
        return key == "flag_bsInvalid" ? std::string("boot sector invalid") : std::string(key);
    });
    EXPECT_EQ(volume.getFlagsText(), "(3072), boot sector invalid");
    SetTranslateHook(nullptr);
}

TEST(Volume, BaseMountMountsNothing) {
    kvtest::TLogCapture log;
    TPatternDisk disk(10);
    TFakeVolume volume(&disk);
    volume.setFlags(flag_mountSuccess, true);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_FALSE(volume.hasFlags(flag_mountSuccess));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TVolume::mount: addRootItem=1"));
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

TEST(Volume, RootItems) {
    kvtest::TLogCapture log;
    TPatternDisk disk(10);
    disk.setMountPoint("/media/card");
    TFakeVolume volume(&disk);
    TVolumeItem* root = volume.createRootItem("Volume 1");
    ASSERT_EQ(volume.getRootItem(), root);
    EXPECT_TRUE(root->isContainer());
    EXPECT_TRUE(root->hasStatus(IS_FS_ROOT));
    EXPECT_STREQ(root->ClassName(), "TDummyVolumeItem");
    EXPECT_EQ(root->getVolume(), &volume);
    EXPECT_EQ(root->getFullPath(), "/media/card");
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "createRootItem: Volume 1 (TDummyVolumeItem, "));

    // A second root is refused.
    TDummyVolumeItem other("other", &volume, true);
    volume.setRootItem(&other);
    EXPECT_EQ(volume.getRootItem(), root);
    EXPECT_FALSE(other.hasStatus(IS_FS_ROOT));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "rootitem is already assigned! (volume name: Unknown)"));

    // createRootItem replaces the root; the old one no longer belongs to the volume.
    TDummyVolumeItem tree("results", nullptr, true);
    ASSERT_TRUE(tree.addChild(root));  // the result tree takes the first root
    TVolumeItem* second = volume.createRootItem("Volume 2");
    EXPECT_NE(second, root);
    EXPECT_EQ(root->getVolume(), nullptr);
    EXPECT_EQ(volume.getRootItem(), second);

    // setRootItem on a volume without a root; the item keeps its own volume.
    TFakeVolume empty(&disk);
    empty.setRootItem(&other);
    EXPECT_EQ(empty.getRootItem(), &other);
    EXPECT_TRUE(other.hasStatus(IS_FS_ROOT));
    EXPECT_EQ(other.getVolume(), &volume);
}

TEST(Volume, DestroyingTheVolumeLeavesTheTreeAlive) {
    kvtest::TLogCapture log;
    TPatternDisk disk(10);
    TDummyVolumeItem results("results", nullptr, true);
    TVolumeItem* root = nullptr;
    TVolumeItem* child = nullptr;
    {
        TFakeVolume volume(&disk);
        volume.setName("V");
        root = volume.createRootItem("Volume 1");
        child = root->addNewChild(std::make_unique<TDummyVolumeItem>("c", &volume, false));
        ASSERT_TRUE(results.addChild(root));
    }
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "Destroy V ("));
    ASSERT_EQ(results.getChild(0, true), root);
    EXPECT_EQ(root->getVolume(), nullptr);
    EXPECT_EQ(child->getVolume(), nullptr);  // no item keeps a dangling reference
    // Without a volume the names alone make the path: never an absolute one.
    EXPECT_EQ(child->getFullPath(), "Volume 1/c");
    results.clearChildren();
}

TEST(Volume, AnUntakenRootGoesWithItsVolume) {
    kvtest::TLogCapture log;
    TPatternDisk disk(10);
    const uint64_t before = volumeItemFrees.load();
    {
        TFakeVolume volume(&disk);
        volume.createRootItem("first");
        volume.createRootItem("second");  // the first had no other owner
        EXPECT_EQ(volumeItemFrees.load(), before + 1);
    }
    EXPECT_EQ(volumeItemFrees.load(), before + 2);
    // The leak check of the sanitizer build covers the rest.
}
