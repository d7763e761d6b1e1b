// The recovery driver tools/kvrecover on ext2 images: a deleted-files scan
// lists the deleted files and saves them byte for byte; files whose names
// clash once made valid for saving are each saved with their own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/md5.h"
#include "support/nameclash.h"

TEST(Ext2KvRecover, DeletedFilesScanListsAndSavesTheDeletedFiles) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("ext2", "deleted-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = kvtest::RunTool(
        {KV_KVRECOVER, image, "--scan", "deleted", "--list", "--save", saved}, outputFile);
    std::ifstream in(outputFile);
    std::stringstream output;
    output << in.rdbuf();
    ASSERT_EQ(exitCode, 0) << output.str();

    // "<inode> <size> <mtime> <dtime> <md5> <path>" per deleted file.
    std::istringstream lines(kvtest::FixtureText("ext2", "deleted-ext2.img.deleted"));
    std::string inode, size, mtime, dtime, md5, path;
    int count = 0;
    while (lines >> inode >> size >> mtime >> dtime >> md5 >> path) {
        SCOPED_TRACE(path);
        ++count;
        EXPECT_NE(
            output.str().find("kvrecover: item F deleted " + size + " /inode " + inode + "\n"),
            std::string::npos)
            << output.str();
        // The save turns the blank of "inode N" into an underscore.
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(saved + "/inode_" + inode)), md5);
    }
    EXPECT_EQ(count, 2);
    EXPECT_NE(output.str().find("kvrecover: items=2 folders=0 files_saved=2 bytes=49000 errors=0"),
              std::string::npos)
        << output.str();
}

// JPEGs deleted from an ext3 volume through the kernel: ext3 clears their
// block maps, so the deleted-files scan finds them by carving; each holds
// its indirect block after its 12th block, which the carved file leaves out
// and the search for the picture's end does not read (one's holds bytes no
// picture's data holds).
TEST(Ext2KvRecover, DeletedFilesScanCarvesExt3FilesWithoutTheirIndirectBlocks) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/ext3deleted";
    const std::string image = kvtest::UnpackFixture(folder, "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode =
        kvtest::RunTool({KV_KVRECOVER, image, "--scan", "deleted", "--save", saved}, outputFile);
    ASSERT_EQ(exitCode, 0) << kvtest::ReadTextFile(outputFile);
    std::set<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
    std::string name, size, md5;
    int pictures = 0;
    while (lines >> name >> size >> md5) {
        if (name.ends_with(".jpg")) {
            ++pictures;
            EXPECT_EQ(savedMd5.count(md5), 1u) << name;
        }
    }
    EXPECT_EQ(pictures, 4);
}

// The same volume on a disk whose partition entry is gone: the lost-volumes
// scan finds it and carves its deleted pictures, which leave out their
// indirect blocks as they do on the volume itself.
TEST(Ext2KvRecover, LostVolumesScanCarvesWithoutTheIndirectBlocksOfTheVolumeFound) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/ext3deleted";
    const std::vector<uint8_t> volume =
        kvtest::ReadWholeFile(kvtest::UnpackFixture(folder, "ext3-1k.img", dir));
    ASSERT_FALSE(volume.empty());
    // A partition table with its signature but no entry left, the volume
    // one MiB in, another MiB of zeros after it.
    constexpr size_t kMiB = 1 << 20;
    std::vector<uint8_t> disk(kMiB + volume.size() + kMiB, 0);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::copy(volume.begin(), volume.end(), disk.begin() + kMiB);
    const std::string image = dir.file("disk.img");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()),
               static_cast<std::streamsize>(disk.size()));

    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = kvtest::RunTool(
        {KV_KVRECOVER, image, "--scan", "lostvolumes", "--save", saved}, outputFile);
    ASSERT_EQ(exitCode, 0) << kvtest::ReadTextFile(outputFile);
    std::set<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
    std::string name, size, md5;
    int pictures = 0;
    while (lines >> name >> size >> md5) {
        if (name.ends_with(".jpg")) {
            ++pictures;
            EXPECT_EQ(savedMd5.count(md5), 1u) << name << "\n" << kvtest::ReadTextFile(outputFile);
        }
    }
    EXPECT_EQ(pictures, 4);
}

namespace {

// Each file of the fixture folder's MANIFEST (its images aside) comes back
// exact from a lost-files scan of each of its images, unnamed but for the
// reasons given, one file each. Files of a type without a known end found
// in the free space (a few bytes that look like a bulk signature) are named
// for that and not counted here. lostVolume: the image lies one MiB into a
// disk without a partition table, which a lost-volumes scan reads. whole:
// files of a type without a known end, which come back whole with at most
// the rest of their last block after them.
void ExpectCarvedExact(const std::string& folder, int files,
                       const std::vector<std::string>& images = {"ext3-1k.img", "ext3-4k.img"},
                       const std::vector<std::string>& reasons = {}, bool lostVolume = false,
                       const std::set<std::string>& whole = {}) {
    for (const std::string& name : images) {
        SCOPED_TRACE(name);
        kvtest::TTempDir dir;
        std::string image = kvtest::UnpackFixture(folder, name, dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> scan = {"--scan", "lost", "--fs", "raw"};
        if (lostVolume) {
            const std::vector<uint8_t> volume = kvtest::ReadWholeFile(image);
            constexpr size_t kMiB = 1 << 20;
            std::vector<uint8_t> disk(kMiB + volume.size() + kMiB, 0);
            std::copy(volume.begin(), volume.end(), disk.begin() + kMiB);
            image = dir.file("disk.img");
            std::ofstream(image, std::ios::binary)
                .write(reinterpret_cast<const char*>(disk.data()),
                       static_cast<std::streamsize>(disk.size()));
            scan = {"--scan", "lostvolumes"};
        }
        const std::string saved = dir.file("saved");
        const std::string outputFile = dir.file("driver.out");
        std::vector<std::string> arguments = {KV_KVRECOVER, image};
        arguments.insert(arguments.end(), scan.begin(), scan.end());
        arguments.insert(arguments.end(), {"--save", saved});
        const int exitCode = kvtest::RunTool(arguments, outputFile);
        const std::string output = kvtest::ReadTextFile(outputFile);
        ASSERT_EQ(exitCode, 0) << output;
        std::set<std::string> savedMd5;
        std::vector<std::vector<uint8_t>> savedFiles;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                savedFiles.push_back(kvtest::ReadWholeFile(entry.path().string()));
                savedMd5.insert(kvtest::Md5Hex(savedFiles.back()));
            }
        }
        // Saved files that begin with size bytes of that MD5 and hold at
        // most one block more.
        const auto heldWhole = [&savedFiles](size_t size, const std::string& md5) {
            return std::count_if(savedFiles.begin(), savedFiles.end(), [&](const auto& bytes) {
                return bytes.size() >= size && bytes.size() - size <= 4096 &&
                       kvtest::Md5Hex(std::vector<uint8_t>(
                           bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size))) ==
                           md5;
            });
        };
        std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
        int found = 0;
        for (std::string file, size, md5; lines >> file >> size >> md5;) {
            if (whole.contains(file)) {
                ++found;
                EXPECT_EQ(heldWhole(std::stoul(size), md5), 1) << file << "\n" << output;
            } else if (!file.ends_with(".img")) {
                ++found;
                EXPECT_EQ(savedMd5.count(md5), 1u) << file << "\n" << output;
            }
        }
        EXPECT_EQ(found, files);
        size_t named = 0;
        std::istringstream outputLines(output);
        for (std::string line; std::getline(outputLines, line);) {
            named += line.find("incomplete:") != std::string::npos &&
                     line.find(": its type has no known end: ") == std::string::npos;
        }
        EXPECT_EQ(named, reasons.size()) << output;
        for (const std::string& reason : reasons) {
            EXPECT_NE(output.find(reason), std::string::npos) << reason << "\n" << output;
        }
    }
}

}  // namespace

// Archives on an ext3 volume made anew over them (1 KiB and 4 KiB blocks),
// found by a lost-files scan: their indirect blocks (and on 1 KiB blocks
// their double indirect block) lie among their data. A ZIP is measured to
// its end record in the bytes it holds, and an ar archive's member walk
// steps over the indirect blocks as its data does (a member header across
// one too): each comes back exact and unnamed.
TEST(Ext2KvRecover, ArchivesOnAReformattedExt3VolumeLeaveOutTheirIndirectBlocks) {
    ExpectCarvedExact("carving/ext3archives", 4);
}

// A tar written where another tar's block of zeros was left out (a hole,
// as ext3 keeps it): its first block lies inside the member data the
// other's headers state, and a tar header there that the other's walk did
// not read as a member is a tar of its own. It comes back exact; the other,
// whose walk breaks off in it, is named.
TEST(Ext2KvRecover, ATarWhereAnotherTarsZerosWereLeftOutIsFound) {
    ExpectCarvedExact("carving/ext3sparsetar", 1, {"ext3-4k.img"}, {"no end blocks"});
}

// A gzip cut short inside a stored block, right before a whole gzip whose
// later blocks follow its indirect block: the cut one's stored block runs on
// over the next one's start, which inflates whole only through its block
// map. The cut one ends before the next gzip's header and is named; the
// next one, a file of its own, comes back exact.
TEST(Ext2KvRecover, AGzipCutShortEndsBeforeTheNextGzipsHeader) {
    ExpectCarvedExact("carving/ext3gzipcut", 1, {"ext3-1k.img"}, {"does not inflate to its end"});
}

// Files whose blocks do not follow one another on a reformatted ext3 volume:
// ZIPs across the start of a block group (past the double indirect block,
// and among the 12 direct blocks), a ZIP and a static library with holes
// (blocks of zeros never written), a PDF and a gzip split by their own
// indirect blocks. Their block maps' entries lead to every data block:
// each comes back exact and unnamed.
TEST(Ext2KvRecover, FilesWhoseBlocksLieApartFollowTheirBlockMaps) {
    ExpectCarvedExact("carving/ext3blockmaps", 6);
}

// Files whose blocks lie where only the volume's layout tells (1 KiB
// blocks): a static library whose data after a hole went back into free
// blocks earlier on the volume, and whose double indirect block lies after
// the data that followed its indirect block; ZIPs and a PDF of fewer than
// 12 blocks across a group's start, with and without a superblock copy
// there, which no indirect block tells; a WMV whose index object and a PNG
// whose chunks lie past their indirect block, which their walks step over
// as their data does: each comes back exact and unnamed.
TEST(Ext2KvRecover, FilesFollowTheVolumesLayoutWhereNoBlockMapTells) {
    ExpectCarvedExact("carving/ext3groups", 6, {"ext3-1k.img"});
}

// ZIPs of fewer than 12 blocks across the starts of flexible block groups
// (1 KiB blocks): the first group of four holds the four groups' bitmaps and
// inode tables, a later one its superblock copy alone, another nothing. The
// descriptor table tells where each group's own blocks end: each comes back
// exact and unnamed.
TEST(Ext2KvRecover, FlexibleGroupsTellTheirOwnBlocksByTheirDescriptors) {
    ExpectCarvedExact("carving/ext3flex", 3, {"ext3-1k.img"});
}

// ZIPs across group starts on a volume with meta groups and flexible groups
// (1 KiB blocks, 256 blocks per group), which the reader does not mount:
// its superblock and the descriptor blocks each run of groups keeps tell
// where each group's own blocks end (a superblock copy alone, a descriptor
// block alone, one with the bitmaps and inode tables of four groups), and a
// ZIP across a group that holds none runs on there though a larger file's
// indirect block lies further in: each comes back exact and unnamed.
TEST(Ext2KvRecover, MetaGroupsTellTheirOwnBlocksByTheirDescriptorBlocks) {
    ExpectCarvedExact("carving/ext3meta", 5, {"ext3-1k.img"});
}

// The same volume found by a lost-volumes scan, its partition entry gone:
// its superblock still tells where its blocks lie, though it is not read.
TEST(Ext2KvRecover, AVolumeWithMetaGroupsFoundLostTellsItsGroupsOwnBlocks) {
    ExpectCarvedExact("carving/ext3meta", 5, {"ext3-1k.img"}, {}, true);
}

// ZIPs of fewer than 12 blocks across the starts of block groups 5, 7 and 11
// of a volume with sparse_super2, whose superblock names groups 1 and 11 for
// its copies: groups 5 and 7 hold only their bitmaps and inode tables,
// though sparse copies alone would put copies there. Each comes back exact
// and unnamed, scanned on its own and found by a lost-volumes scan.
TEST(Ext2KvRecover, SuperblockCopiesOnlyInTheGroupsTheSuperblockNames) {
    for (const bool lostVolume : {false, true}) {
        SCOPED_TRACE(lostVolume ? "lost volume" : "the volume");
        ExpectCarvedExact("carving/ext3super2", 3, {"ext3-1k.img"}, {}, lostVolume);
    }
}

// A reformatted ext3 volume of 1 KiB blocks whose descriptor tables begin
// with the bytes of a short signature of a type with no known end (group
// 0's block bitmap at block 260): a lost-files scan and a lost-volumes scan
// of it carve nothing at its superblock copies, which the volume wrote, and
// save only the picture left under it, exact. So does a lost-volumes scan of
// a disk whose partition entry for such a volume is gone, where the scan
// finds the volume on its way. Each copy was carved as a file that ran on
// to the next one, over the free space. So were the blocks of group 0's
// descriptor reserve that mke2fs wrote on an empty volume (block numbers
// that read as such a signature), while a picture written over two of them
// since is saved exact. The resize inode's double-indirect block, which
// lists the reserve, begins with zeros or, where the reserve is as large as
// mke2fs makes it, with a block number followed by others that count up:
// no signature, nor an index block's start; only the picture is saved.
TEST(Ext2KvRecover, SuperblockCopiesAndDescriptorTablesAreNotCarved) {
    const struct {
        std::string folder, image, scan;
    } cases[] = {
        {"carving/ext3descriptors", "ext3-1k.img", "lost"},
        {"carving/ext3descriptors", "ext3-1k.img", "lostvolumes"},
        {"carving/ext3lostpart", "disk.img", "lostvolumes"},
        {"carving/ext3reserve", "ext3-1k.img", "lost"},
        {"carving/ext3dind", "ext3-1k.img", "lost"},
        {"carving/ext3dind", "ext3-4k.img", "lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.scan);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture(c.folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("saved");
        const std::string outputFile = dir.file("driver.out");
        ASSERT_EQ(
            kvtest::RunTool({KV_KVRECOVER, image, "--scan", c.scan, "--save", saved}, outputFile),
            0);
        std::vector<std::string> savedMd5;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                savedMd5.push_back(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
            }
        }
        std::istringstream lines(kvtest::FixtureText(c.folder, "MANIFEST"));
        std::string name, size, md5;
        while (lines >> name >> size >> md5 && name != "noise.png") {
        }
        EXPECT_EQ(savedMd5, std::vector<std::string>{md5}) << kvtest::ReadTextFile(outputFile);
    }
}

// Files whose last blocks are holes (blocks of zeros never written), each
// followed by another file in the next block (1 KiB blocks). A ZIP whose
// end record's last 4 bytes lie in the hole, which read from the disk would
// take the next file's first box size for a comment length, ends there as
// zeros with which its directory holds: exact, named as saved so. An MP4
// whose zero padding past its 6th block is all holes has no indirect block
// though it states 16 KiB, and runs over a ZIP's start: named with why its
// bytes from there on are likely the ZIP's. The files after them are exact.
TEST(Ext2KvRecover, FilesWhoseLastBlocksAreHolesEndThereOrAreNamed) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("carving/ext3tailhole", "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    ASSERT_EQ(
        kvtest::RunTool({KV_KVRECOVER, image, "--scan", "lost", "--fs", "raw", "--save", saved},
                        outputFile),
        0);
    const std::string output = kvtest::ReadTextFile(outputFile);
    std::set<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    const std::set<std::string> exact = {"hole.zip", "next.mp4", "rest.zip"};
    std::istringstream lines(kvtest::FixtureText("carving/ext3tailhole", "MANIFEST"));
    size_t listed = 0;
    for (std::string file, size, md5; lines >> file >> size >> md5;) {
        if (exact.count(file) != 0) {
            ++listed;
            EXPECT_EQ(savedMd5.count(md5), 1u) << file << "\n" << output;
        }
    }
    EXPECT_EQ(listed, exact.size());
    for (const char* line :
         {".zip: its last 4 bytes lie in a block of the ext2/3 volume where another file begins: "
          "they are saved as zeros",
          ".mp4: no indirect block follows its 12th block on the ext2/3 volume, and a file found "
          "by its signature begins inside it at byte 6144"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
}

// Movies and pictures of boxes holding blocks of zeros among their first 12
// blocks, which mke2fs -d left unwritten: on the disk their boxes after the
// zeros lie a block or two early, and no block map tells it (a longer one's
// indirect block comes as early). Three M4As (padding in the movie box, in
// a longer one's too, padding before the media data) and a CR3 (zeros after
// the preview JPEG) come back exact, the zeros put back where their boxes
// and samples then hold, each named with where. An M4A whose padding ends
// it, its last three blocks never written, where the next file lies on the
// disk: exact, its stated length's last bytes saved as zeros and named. The
// ZIPs after them are exact.
TEST(Ext2KvRecover, FilesWithBlocksOfZerosAmongTheirFirstBlocksGetThemBack) {
    ExpectCarvedExact(
        "carving/ext3zeroblock", 7, {"ext3-1k.img"},
        {".m4a: its bytes 1024 to 3071 are not on the ext2/3 volume, which leaves blocks of zeros "
         "unwritten: they are saved as zeros there",
         ".m4a: its bytes 2048 to 4095 are not on the ext2/3 volume",
         ".m4a: its bytes 1024 to 2047 are not on the ext2/3 volume",
         ".mov: its bytes 4096 to 6143 are not on the ext2/3 volume",
         ".m4a: its last 2155 bytes lie in blocks of the ext2/3 volume from where another file "
         "begins on: they are saved as zeros"});
}

// The same volume found by a lost-volumes scan, its partition entry gone:
// its superblock tells its groups' own blocks as it does to a scan of the
// volume itself, and the files across a group's start come back exact.
TEST(Ext2KvRecover, AVolumeFoundLostTellsItsGroupsOwnBlocks) {
    ExpectCarvedExact("carving/ext3groups", 6, {"ext3-1k.img"}, {}, true);
}

// Media files longer than 12 blocks on a reformatted ext3 volume of 1 KiB
// blocks, whose lengths a walk over their own structure measures: an MP4
// whose movie box follows its media data, MP3 and AAC frames, Ogg pages,
// FLV tags, transport stream packets, MXF items, a WAV's chunk after its
// samples, a GIF's blocks and a PSD's sections. Each walk steps over the
// indirect block as the data does: each comes back exact and unnamed. A tar
// archive whose end blocks and padding are a hole (its map's last entries
// zero) is walked into those zeros: exact, named as saved with zeros where
// its map ends.
TEST(Ext2KvRecover, MediaWalksStepOverTheirIndirectBlocks) {
    ExpectCarvedExact("carving/ext3walks", 11, {"ext3-1k.img"},
                      {"its block map on the ext2/3 volume ends after 20480 bytes of the 30720 "
                       "its format states: the rest is saved as zeros"});
}

// Files the Linux kernel wrote onto ext3 volumes of 1 KiB and 4 KiB blocks,
// then made anew: their indirect blocks lie apart from their data (before
// it on 1 KiB blocks, past its start on 4 KiB ones, where the scan has not
// read them when the files are found), their data goes on from the 12th
// block to the 16th and then lies elsewhere. A ZIP of stored text, a gzip
// whose end is found by inflating it (its data going back before its start
// on 1 KiB blocks), a small gzip right after that one's first blocks, a
// small ZIP, a ZIP past its double indirect block (1 KiB) and a Sun sound
// file right after that ZIP's first 16 blocks, within the length the ZIP
// states: each comes back exact and unnamed. A VOC sound, whose type has
// no end of its own, ends where its block map ends, though the next file
// found on the disk begins after its first 16 blocks. A WAV whose indirect
// block was overwritten is named.
TEST(Ext2KvRecover, FilesTheKernelWroteFollowTheirBlockMapsWhereverTheyLie) {
    ExpectCarvedExact("carving/ext3kernel", 7, {"ext3-1k.img", "ext3-4k.img"},
                      {"no block map of it was found on the ext2/3 volume"}, false, {"tone.voc"});
}

// Deleted files whose blocks past their 16th another file took, on ext3
// volumes of 1 KiB blocks the kernel wrote and that were then made anew:
// their indirect blocks still list the blocks the later file took. A ZIP
// that keeps its directory and end record, read through its map with 16 KiB
// of a page inside, is named by its member whose CRC fails there; a page
// whose end mark is found in the later page's blocks, its map listing 10
// blocks more, is named for that; a static library, whose format holds no
// checks and whose member headers stay where their sizes lead, is named by
// the later ZIP's members, whose CRCs hold in those blocks. The later file
// and the other files are exact and unnamed.
TEST(Ext2KvRecover, DeletedFilesWhoseBlocksAnotherFileTookAreNamed) {
    struct TCase {
        const char* image;
        std::vector<std::string> exact;
        std::string named;
    };
    const std::vector<TCase> cases = {
        {"ext3-1k.img",
         {"thief.html", "kept.zip"},
         ".zip: the CRC of its member \"taken1.txt\" (its data at byte 40) fails: its block map "
         "on the ext2/3 volume leads at byte 16384 into blocks of the file found whole"},
        {"html-1k.img",
         {"short.html", "kept.zip", "gone.html"},
         ".htm: its block map on the ext2/3 volume lists 10240 bytes of data past the end found "
         "at byte 30080: that end is likely another file's"},
        {"lib-1k.img",
         {"thief.zip", "kept.zip"},
         ".lib: its block map on the ext2/3 volume leads at byte 16384 into blocks of the file "
         "found whole at disk byte 4719616, whose own checks hold there"},
    };
    std::map<std::string, std::string> manifest;
    std::istringstream lines(kvtest::FixtureText("carving/ext3taken", "MANIFEST"));
    for (std::string file, size, md5; lines >> file >> size >> md5;) {
        manifest[file] = md5;
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("carving/ext3taken", c.image, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("saved");
        const std::string outputFile = dir.file("driver.out");
        ASSERT_EQ(
            kvtest::RunTool({KV_KVRECOVER, image, "--scan", "lost", "--fs", "raw", "--save", saved},
                            outputFile),
            0);
        const std::string output = kvtest::ReadTextFile(outputFile);
        std::map<std::string, std::string> savedByMd5;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                savedByMd5[kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string()))] =
                    entry.path().string();
            }
        }
        for (const std::string& file : c.exact) {
            const auto found = savedByMd5.find(manifest.at(file));
            ASSERT_NE(found, savedByMd5.end()) << file << "\n" << output;
            EXPECT_EQ(output.find("incomplete: " + found->second), std::string::npos)
                << file << "\n"
                << output;
        }
        EXPECT_NE(output.find(c.named), std::string::npos) << output;
    }
}

// The same with a file of program text, which is not carved, in the middle
// blocks of a deflated ZIP and of a PNG that keep their ends: read through
// its map each holds 16 KiB of text, which compressed data never is, and is
// named by its member's or chunk's CRC that fails there. So is the ZIP
// whose middle blocks a file of random bytes took, which no analyser
// carves and no look for text tells from its own: its second member's
// local header is not where its directory puts it. The other files are
// exact.
TEST(Ext2KvRecover, DeletedFilesWhoseMiddleBlocksTextTookAreNamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zip-1k.img",
         ".zip: the CRC of its member \"packed1.bin\" (its data at byte 41) fails: its block map "
         "on the ext2/3 volume leads at byte 16384 into 16384 bytes of plain text"},
        {"png-1k.img",
         ".png: the CRC of its chunk IDAT at byte 33 fails: its block map on the ext2/3 volume "
         "leads at byte 16384 into 16384 bytes of plain text"},
        {"bin-1k.img",
         ".zip: the local header of its member \"packed2.bin\" is not at byte 20051, where its "
         "directory puts it: read through its block map on the ext2/3 volume, its bytes past "
         "byte 16384 (its first run)"},
    };
    std::map<std::string, std::string> manifest;
    std::istringstream lines(kvtest::FixtureText("carving/ext3taketext", "MANIFEST"));
    for (std::string file, size, md5; lines >> file >> size >> md5;) {
        manifest[file] = md5;
    }
    for (const auto& [name, named] : cases) {
        SCOPED_TRACE(name);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("carving/ext3taketext", name, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("saved");
        const std::string outputFile = dir.file("driver.out");
        ASSERT_EQ(
            kvtest::RunTool({KV_KVRECOVER, image, "--scan", "lost", "--fs", "raw", "--save", saved},
                            outputFile),
            0);
        const std::string output = kvtest::ReadTextFile(outputFile);
        std::set<std::string> savedMd5;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
            }
        }
        EXPECT_TRUE(savedMd5.contains(manifest.at("kept.zip"))) << output;
        EXPECT_NE(output.find(named), std::string::npos) << output;
    }
}

// Compound documents longer than 12 blocks on a reformatted ext3 volume of
// 1 KiB blocks, whose sector table or directory lies past their indirect
// block: a Word, a PowerPoint and an Excel document, an installer database
// and a plain compound file. Their sectors are counted in the bytes they
// hold: each comes back exact and unnamed. The presentation's directory,
// its last sector, lies past the end its length gives on the disk (its
// three map blocks come before it): the directory entry there that looks
// like a presentation of its own is part of it, not a file of its own.
TEST(Ext2KvRecover, CompoundDocumentsCountTheirSectorsWithoutTheirIndirectBlocks) {
    ExpectCarvedExact("carving/ext3ole2", 5, {"ext3-1k.img"});
}

// A TIFF on a reformatted ext3 volume of 1 KiB blocks whose directory lies
// after its strips, past its indirect block, then a PNG. Read one block
// early, that place holds strip data pointing gigabytes away; read in the
// bytes the file holds, the directory gives its true least length. The TIFF
// runs to the PNG: saved with its bytes and the rest of its last block,
// named as a type without a known end, not as cut by the disk's end.
TEST(Ext2KvRecover, ATiffsDirectoryIsReadInTheBytesItHolds) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("carving/ext3tiff", "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = kvtest::RunTool(
        {KV_KVRECOVER, image, "--scan", "lost", "--fs", "raw", "--save", saved}, outputFile);
    const std::string output = kvtest::ReadTextFile(outputFile);
    ASSERT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output.find("cut by the disk's end"), std::string::npos) << output;
    EXPECT_NE(output.find("its type has no known end"), std::string::npos) << output;
    std::istringstream lines(kvtest::FixtureText("carving/ext3tiff", "MANIFEST"));
    size_t size = 0;
    std::string md5;
    for (std::string file; lines >> file >> size >> md5 && file != "mandel.tif";) {
    }
    ASSERT_GT(size, 0u);
    int tiffs = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.path().extension() != ".tif") {
            continue;
        }
        ++tiffs;
        const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(entry.path().string());
        ASSERT_GE(bytes.size(), size);
        EXPECT_LT(bytes.size(), size + 1024);
        EXPECT_EQ(kvtest::Md5Hex(bytes.data(), size), md5);
    }
    EXPECT_EQ(tiffs, 1) << output;
}

// Names that clash once made valid (a blank, a colon, a question mark, a
// parenthesis, letter case): mounted, and rebuilt from its folders by a
// lost-files scan, every file is saved with its own bytes, the one whose
// name had to change numbered.
TEST(Ext2KvRecover, FilesWhoseNamesClashOnceMadeValidKeepTheirBytes) {
    const std::vector<std::string> root = {"a b.txt",  "a_b.txt",  "c:d",      "c_d",
                                           "p(1).txt", "p[1].txt", "Case.txt", "CASE.TXT"};
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "lost-files scan" : "mounted");
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("ext2", "names-ext2.img", dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> arguments = {KV_KVRECOVER, image, "--save", dir.file("saved")};
        if (scan) {
            arguments.insert(arguments.end(), {"--scan", "lost", "--fs", "ext2"});
        }
        const std::string outputFile = dir.file("driver.out");
        ASSERT_EQ(kvtest::RunTool(arguments, outputFile), 0) << kvtest::ReadTextFile(outputFile);
        const std::string saved = dir.file(scan ? "saved/Volume_1" : "saved");
        kvtest::ExpectClashesSaved(saved, root);
        kvtest::ExpectClashesSaved(saved + "/sub", {"x?y", "x_y"});
    }
}

namespace {

// kvrecover's output (both streams) and exit status for the arguments.
struct TRun {
    int exitCode = -1;
    std::string output;
};

TRun RunKvRecover(const kvtest::TTempDir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {KV_KVRECOVER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    TRun run;
    run.exitCode = kvtest::RunTool(all, dir.file("driver.out"));
    run.output = kvtest::ReadTextFile(dir.file("driver.out"));
    return run;
}

// The number after "key=" on the summary line; -1 when there is none.
int64_t SummaryNumber(const std::string& output, const std::string& key) {
    const size_t line = output.find("kvrecover: items=");
    const size_t at = line == std::string::npos ? line : output.find(" " + key + "=", line - 1);
    if (at == std::string::npos || output.find('\n', line) < at) {
        return -1;
    }
    return std::stoll(output.substr(at + key.size() + 2));
}

}  // namespace

// A run that only lists counts its items and folders on the listing's own
// walk of the tree; a save counts them before it writes. The two agree on
// links saved as files, entries that cannot be saved, a deleted-files scan
// and files with holes.
TEST(Ext2KvRecover, AListingCountsTheItemsAndFoldersASaveCounts) {
    const struct {
        const char* folder;
        const char* image;
        std::vector<std::string> scan;
    } cases[] = {
        {"ext2", "ext2-4k.img", {}},
        {"e2fsprogs", "f_badsymlinks.img", {}},
        {"ext2", "entries-ext2.img", {}},
        {"ext2", "deleted-ext2.img", {"--scan", "deleted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture(c.folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> listing = {image, "--list"};
        listing.insert(listing.end(), c.scan.begin(), c.scan.end());
        const TRun listed = RunKvRecover(dir, listing);
        std::vector<std::string> saving = {image, "--save", dir.file("saved")};
        saving.insert(saving.end(), c.scan.begin(), c.scan.end());
        const TRun saved = RunKvRecover(dir, saving);
        EXPECT_GT(SummaryNumber(listed.output, "items"), 0) << listed.output;
        for (const char* key : {"items", "folders"}) {
            EXPECT_EQ(SummaryNumber(listed.output, key), SummaryNumber(saved.output, key))
                << key << "\n"
                << listed.output << saved.output;
        }
    }
    // Holes: not saved here (a file of 8 GiB of them); the listing counts
    // the files the image was made with, in its root.
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("ext2sparse", "sparse-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun listed = RunKvRecover(dir, {image, "--list"});
    EXPECT_EQ(SummaryNumber(listed.output, "items"), 6) << listed.output;
    EXPECT_EQ(SummaryNumber(listed.output, "folders"), 0) << listed.output;
}

// A superblock is read or refused on its fields: free counts above their
// totals are stale summaries, read past; a volume refused for its revision
// or for a feature this reader does not read says so, naming ext2 and why,
// not that nothing was recognised; an external journal is named as one.
TEST(Ext2KvRecover, AVolumeIsReadPastStaleCountsAndARefusalSaysWhy) {
    const struct {
        const char* folder;
        const char* image;
        int exitCode;
        const char* line;  // printed; after the medium's name for an error
    } cases[] = {
        {"ext2", "freecount-ext2.img", 0, "kvrecover: items=2 folders=0 files_saved=2 bytes=3012"},
        {"e2fsprogs", "f_uninit_inode_past_unused.img", 0,
         "kvrecover: items=2 folders=0 files_saved=2 bytes=0"},
        {"ext2", "rev0-ext2.img", 1, ": ext2 revision 0: not read\n"},
        {"ext2", "encrypt-ext2.img", 1,
         ": ext2 volume not read: it needs features this reader does not read: encryption\n"},
        // An external journal (mke2fs -O journal_dev) is no volume at all.
        {"ext2", "journaldev.img", 1,
         ": ext3 external journal: it holds no files, only the journal of an ext3 volume on "
         "another device; recover from that volume\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture(c.folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        const TRun run = RunKvRecover(dir, {image, "--save", dir.file("saved")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const std::string line = c.exitCode == 0 ? std::string(c.line)
                                                 : "kvrecover: error: Image file (" +
                                                       std::string(c.image) + ")" + c.line;
        EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("no file system recognised"), std::string::npos) << run.output;
    }
}

// A file of which nothing can be read (its only block lies past the volume)
// is not kept as an empty file: it is named not saved and the run fails; the
// file beside it is saved whole.
TEST(Ext2KvRecover, AFileWhoseOnlyBlockLiesPastTheVolumeIsNotSaved) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("ext2", "pastend-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const TRun run = RunKvRecover(dir, {image, "--save", saved});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("kvrecover: not saved: " + saved +
                              "/a.txt: block 999999 lies beyond the volume (1024 blocks): its data "
                              "ends at byte 0 of 12\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(saved + "/a.txt"));
    EXPECT_EQ(std::filesystem::file_size(saved + "/b.bin"), 3000u);
}

// e2fsprogs' damaged symbolic links: a link's target is at most one block,
// so a size of 4 GiB + 62 is read as its 62 bytes and named; links of which
// nothing can be read (a block past the volume) are not saved; sound and
// empty ones are saved as they are.
TEST(Ext2KvRecover, SymbolicLinksWhoseSizeOrBlockLiesAreCutOrNotSaved) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("e2fsprogs", "f_badsymlinks.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const TRun run = RunKvRecover(dir, {image, "--save", saved});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("kvrecover: incomplete: " + saved +
                              "/high_link: its size field says 4294967358 bytes, more than a "
                              "symbolic link's target holds (one block): read as 62\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(std::filesystem::file_size(saved + "/high_link"), 62u);
    // Its high word is the damage: the three bytes of its target are those
    // in the block map.
    EXPECT_EQ(kvtest::ReadTextFile(saved + "/high_fastlink"), "foo");
    for (const char* name : {"bad_link_block", "bad_fastlink_size"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(run.output.find("kvrecover: not saved: " + saved + "/" + name + ": block "),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(std::filesystem::exists(saved + "/" + name));
    }
    const struct {
        const char* name;
        uintmax_t size;
    } kept[] = {{"long_fastlink", 59},
                {"long_link", 1023},
                {"attr_link", 62},
                {"bad_link_size", 1024},
                {"empty_link", 0}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(std::filesystem::exists(saved + "/" + k.name));
        EXPECT_EQ(std::filesystem::file_size(saved + "/" + k.name), k.size);
    }
}

// A deleted-files scan of a volume no reader takes (e2fsprogs' ext4 with a
// 32-bit journal) has no structures to find deleted files in: the run fails
// as its line says, also when carving found files on it.
TEST(Ext2KvRecover, ADeletedFilesScanOfAVolumeNotRecognisedFails) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("e2fsprogs", "f_jnl_32bit.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun run = RunKvRecover(dir, {image, "--scan", "deleted", "--list"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("kvrecover: no file system recognised on "), std::string::npos)
        << run.output;
}
