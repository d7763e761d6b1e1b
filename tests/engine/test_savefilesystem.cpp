// How a save makes its files durable depends on what the destination's
// file system is, as the kernel shows the mounted one: an ext4 without a
// journal keeps no ordered log, and its links are synced with the whole
// file system (its folder's sync would not carry the file's link count),
// whatever its type's name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/savefilesystem.h"
#include "engine/savefolders.h"
#include "support/files.h"
#include "support/loopdevice.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

struct TFileSystemCase {
    const char* type;
    std::vector<std::string> make;
    bool unnamed;
    bool ordered;
    bool linksWhole;
    // A folder the save makes there keeps the names it gives, sparing a
    // lookup before each file.
    bool exactNames;
};

}  // namespace

// One loop device after the other, each mounted with a file system of its
// own: the traits follow each mount, not the device's number.
TEST(SaveFileSystem, EachMountIsToldByItsOwnJournal) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a loop device";
    }
    const std::vector<TFileSystemCase> cases{
        {"ext4", {"mkfs.ext4", "-q", "-F"}, true, true, false, true},
        {"ext4", {"mkfs.ext4", "-q", "-F", "-O", "^has_journal"}, true, false, true, true},
        {"ext3", {"mkfs.ext3", "-q", "-F"}, true, true, false, true},
        {"ext2", {"mkfs.ext2", "-q", "-F"}, true, false, true, true},
        {"xfs", {"mkfs.xfs", "-q", "-f"}, true, true, false, true},
        {"vfat", {"mkfs.vfat"}, false, false, false, false},
    };
    int mounted = 0;
    for (const TFileSystemCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.make[0] << " " << c.make.back());
        kvtest::TTempDir dir;
        const std::string image = dir.file("fs.img");
        const std::string mountPoint = dir.file("mnt");
        ::mkdir(mountPoint.c_str(), 0700);
        // XFS takes no file system under 300 MiB; the file stays sparse.
        kvtest::WriteTextFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), off_t{320} << 20), 0);
        std::string output;
        std::vector<std::string> make(c.make.begin() + 1, c.make.end());
        make.push_back(image);
        if (kvtest::RunToolOutput(c.make[0], make, dir.file("mkfs.out"), output) != 0) {
            continue;  // the tool is missing
        }
        kvtest::TLoopDevice loop(image, dir);
        if (loop.device.empty() ||
            kvtest::RunToolOutput("mount", {"-t", c.type, loop.device, mountPoint},
                                  dir.file("mount.out"), output) != 0) {
            continue;  // no loop device, or a kernel without that file system
        }
        ++mounted;
        {
            const TSaveFolderRef folder = OpenSaveDestination(mountPoint, false);
            ASSERT_TRUE(folder);
            EXPECT_EQ(folder->takesUnnamedFiles(), c.unnamed);
            const TSaveFileSystemTraits traits = SaveFileSystemTraits(folder->fd());
            EXPECT_EQ(traits.logsInOrder, c.ordered);
            EXPECT_EQ(traits.linksNeedWholeSync, c.linksWhole);
            std::string name = "made";
            bool made = false;
            const TSaveFolderRef inner = EnterSaveFolder(*folder, name, made);
            ASSERT_TRUE(inner && made);
            EXPECT_EQ(inner->mayHold("never.given"), !c.exactNames);
        }
        kvtest::RunToolOutput("umount", {mountPoint}, dir.file("mount.out"), output);
    }
    if (mounted == 0) {
        GTEST_SKIP() << "no file system could be made and mounted on a loop device";
    }
}

// Where names may fold case, a folder's names are looked for in it.
TEST(SaveFileSystem, NamesAreKeptOnlyWhereTheyCompareByteForByte) {
    constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kFat = 0x4D44;
    EXPECT_TRUE(NamesCompareExactly(kExt, false, false));
    EXPECT_FALSE(NamesCompareExactly(kExt, true, false));
    EXPECT_TRUE(NamesCompareExactly(kXfs, false, false));
    EXPECT_FALSE(NamesCompareExactly(kXfs, false, true));
    EXPECT_FALSE(NamesCompareExactly(kFat, false, false));
}
