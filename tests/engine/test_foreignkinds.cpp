// Media of kinds the program does not read are named by their signatures:
// the starts of what each kind's own tool writes (tests/fixtures/foreign),
// and media that must not be named (volumes the program reads, an ext
// volume without ext4's features, too little to look at).
#include "engine/foreignkinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "disks/imagedisk.h"
#include "support/files.h"
#include "support/fixtures.h"

using namespace kv;

TEST(ForeignKinds, EachKindIsNamedByItsSignature) {
    kvtest::TTempDir dir;
    const struct {
        const char* image;
        const char* name;
        const char* advice;  // the start of it
    } cases[] = {
        {"ext4.img", "an ext4 volume that uses extents and 64-bit block numbers",
         "its files can still be found by their content"},
        {"xfs.img", "an XFS volume", "its files can still"},
        {"btrfs.img", "a Btrfs volume", "its files can still"},
        {"apfs.img", "an APFS container", "its files can still"},
        {"luks.img", "a LUKS encrypted volume", "its contents are encrypted: open it"},
        {"bitlocker.img", "a BitLocker encrypted volume", "its contents are encrypted: open it"},
        {"lvm.img", "an LVM physical volume", "activate its volume group"},
        {"qcow.img", "a QCOW disk image (qemu)", "qemu-img convert -O raw"},
        {"vhd.img", "a dynamic VHD disk image", "qemu-img convert -O raw"},
        {"evidence.E01", "an EnCase (E01) evidence file", "ewfexport"},
        // Its trailer ends a file that is no whole number of sectors.
        {"udif.dmg", "a UDIF disk image (.dmg)", "qemu-img convert -O raw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string path = kvtest::UnpackFixture("foreign", c.image, dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        const TForeignKind kind = ForeignKindOf(disk);
        EXPECT_EQ(kind.name, c.name);
        EXPECT_EQ(kind.advice.rfind(c.advice, 0), 0u) << kind.advice;
    }
    // A stream-optimised VMDK read as a raw file (VMDK support off).
    const std::string vmdk = kvtest::UnpackFixture("vmdk", "stream.vmdk", dir);
    ASSERT_FALSE(vmdk.empty());
    TImageDisk stream(vmdk);
    const TForeignKind kind = ForeignKindOf(stream);
    EXPECT_EQ(kind.name, "a stream-optimised VMDK (its grains are compressed)");
    EXPECT_EQ(kind.tool, "qemu-img convert -O raw");

    // A UDIF image (.dmg) is told by the "koly" trailer in its last 512
    // bytes, wherever its chunks lie; the same bytes elsewhere are nothing.
    std::vector<uint8_t> dmg(65536 + 512, 0);
    const auto trailerAt = [&dmg, &dir](size_t at) {
        std::fill(dmg.begin(), dmg.end(), 0);
        std::copy_n("koly\0\0\0\x04\0\0\x02\0", 12, dmg.begin() + static_cast<long>(at));
        kvtest::WriteFile(dir.file("image.dmg"), dmg);
        TImageDisk image(dir.file("image.dmg"));
        return ForeignKindOf(image);
    };
    const TForeignKind udif = trailerAt(65536);
    EXPECT_EQ(udif.name, "a UDIF disk image (.dmg)");
    EXPECT_EQ(udif.tool, "qemu-img convert -O raw");
    EXPECT_EQ(trailerAt(65536 - 512).name, "");
    EXPECT_EQ(trailerAt(0).name, "");
}

TEST(ForeignKinds, WhatTheProgramReadsOrCannotTellIsNotNamed) {
    kvtest::TTempDir dir;
    for (const auto& [folder, image] :
         {std::pair{"ext2", "ext3-1k.img"}, std::pair{"ext2", "ext2-4k.img"},
          std::pair{"fat", "fat16.img"}}) {
        SCOPED_TRACE(image);
        const std::string path = kvtest::UnpackFixture(folder, image, dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        EXPECT_EQ(ForeignKindOf(disk).name, "");
    }
    const std::string ext4 = kvtest::UnpackFixture("foreign", "ext4.img", dir);
    ASSERT_FALSE(ext4.empty());
    std::vector<uint8_t> bytes = kvtest::ReadWholeFile(ext4);
    // Each of ext4's two features alone names it; without both it is an
    // ext2/3 volume, which the program reads.
    bytes[1024 + 96] = static_cast<uint8_t>(bytes[1024 + 96] & ~0x80);
    EXPECT_EQ(ForeignKindAt(bytes).name, "an ext4 volume that uses extents");
    bytes[1024 + 96] = static_cast<uint8_t>((bytes[1024 + 96] & ~0x40) | 0x80);
    EXPECT_EQ(ForeignKindAt(bytes).name, "an ext4 volume that uses 64-bit block numbers");
    bytes[1024 + 96] = static_cast<uint8_t>(bytes[1024 + 96] & ~0xC0);
    EXPECT_EQ(ForeignKindAt(bytes).name, "");
    // Fewer bytes than a signature's place: nothing is read past them.
    EXPECT_EQ(ForeignKindAt(std::span<const uint8_t>(bytes.data(), 1024 + 57)).name, "");
    EXPECT_EQ(ForeignKindAt(std::span<const uint8_t>(bytes.data(), 1024 + 98)).name, "");
    EXPECT_EQ(ForeignKindAt({}).name, "");
}
