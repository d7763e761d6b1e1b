// The disk information window over fixture images: the disk rows, the
// partition blocks of a three-partition disk, the volume rows of each file
// system (values checked against the formatting tools' own reports), the
// RAID rows, and the copy, copy-row and dump commands with their keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTableWidget>
#include <QTest>
#include <fstream>
#include <map>

#include "dialogs/diskinfofrm.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "readers/registerall.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest::test_diskinfo {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Checks the disk information window by comparing its grid with known facts about small disk
// images. A fixture is unpacked into the temporary folder and wrapped in an image disk; show()
// hands the disk to the form, and GridRows turns the grid into pairs that Value and IndexOf search
// by key. Form, folder and log capture belong to the test fixture, so one test can show several
// disks on the same form. The last tests send the copy and dump keys and pass no disk at all.
std::string Fixture(const std::string& folder, const std::string& name) {
    return std::string(KV_FIXTURE_DIR) + "/" + folder + "/" + name + ".xz";
}

// The grid's rows as (property, value) pairs; without a language file the
// property texts are the keys themselves.
Rows GridRows(const kv::TFormDiskInfo& form) {
    Rows rows;
    for (int r = 0; r < form.StringGrid1->rowCount(); ++r) {
        // A cell without an item gives a null pointer; it is read as empty text, so a blank row
        // comes out as ("", "") whether or not its cells hold items.
        const QTableWidgetItem* p = form.StringGrid1->item(r, 0);
        const QTableWidgetItem* v = form.StringGrid1->item(r, 1);
        rows.emplace_back(p ? p->text().toStdString() : "", v ? v->text().toStdString() : "");
    }
    return rows;
}

// The value of the first row with the key at or after index from.
std::string Value(const Rows& rows, const std::string& key, size_t from = 0) {
    for (size_t i = from; i < rows.size(); ++i) {
        if (rows[i].first == key) {
            return rows[i].second;
        }
    }
    // A marker instead of an empty string keeps an absent row apart from a row with an empty
    // value, and lets a test expect the absence, as for the third partition's file system.
    return "<missing>";
}

// A missing key gives rows.size(), so comparing for equality with the size asserts that a row is
// absent, and "less than the size" that it is there.
size_t IndexOf(const Rows& rows, const std::string& key, size_t from = 0) {
    for (size_t i = from; i < rows.size(); ++i) {
        if (rows[i].first == key) {
            return i;
        }
    }
    return rows.size();
}

class DiskInfo : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so that the readers are registered before a
    // disk is shown.
    static void SetUpTestSuite() { kv::RegisterAllReaders(); }

    // An image disk of a fixture, cut to [offset, offset + length) when a
    // length is given.
    std::unique_ptr<kv::TImageDisk> image(const std::string& folder, const std::string& name,
                                          int64_t offset = 0, int64_t length = 0) {
        // The unpacked file keeps the fixture's name, so images made in one test need different
        // names or the later one replaces the earlier one's file.
        const std::string path = dir.file(name);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns one.
        EXPECT_TRUE(UnpackXz(Fixture(folder, name), path)) << name;
        // With a length of 0 the image stays whole and the offset is ignored. For main.iso, 96256
        // and 866304 keep the bytes from 96256 up to, not including, 962560.
        if (length > 0) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> bytes(static_cast<size_t>(length));
            in.seekg(offset);
            in.read(bytes.data(), length);
            // The wanted bytes are in memory by now. The same path is truncated and rewritten
            // next, so reading has to be finished first.
            in.close();
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), length);
        }
        return std::make_unique<kv::TImageDisk>(path);
    }

    // The rows are a copy of the grid at this moment; after a change to the disk it has to be
    // shown again to see the effect.
    Rows show(kv::TDisk* disk) {
        form.SetDisk(disk);
        return GridRows(form);
    }

    TLogCapture log{kv::TLogLevel::INFO};
    TTempDir dir;
    kv::TFormDiskInfo form;
};

TEST_F(DiskInfo, ThreePartitionDiskShowsThreeBlocks) {
    auto disk = image("diskinfo", "three.img");
    ASSERT_TRUE(disk->open(false));
    // The partitions have to be found before the disk is shown, as the form is expected to list
    // the three counted here. The disk is closed again before it goes to the form.
    disk->scanPartitionTable();
    disk->close();
    ASSERT_EQ(disk->getPartitionCount(), 3);
    const Rows rows = show(disk.get());

    // The disk's own rows, in order, then (no file system on the whole disk)
    // a blank row and the partition count.
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>("diskinfo_name", disk->getName())));
    EXPECT_EQ(rows[1].first, "diskinfo_id");
    EXPECT_EQ(Value(rows, "diskinfo_diskbytesize"), "10485760");
    EXPECT_EQ(Value(rows, "diskinfo_blockcount"), "20480");
    EXPECT_EQ(Value(rows, "diskinfo_disksize"), "10.00M");
    EXPECT_EQ(Value(rows, "diskinfo_iswholePhysicalDisk"), "1");
    EXPECT_EQ(Value(rows, "diskinfo_imagefilename"), dir.file("three.img"));
    const size_t count = IndexOf(rows, "diskinfo_numberofPartitions");
    ASSERT_LT(count, rows.size());
    EXPECT_EQ(rows[count].second, "3");
    EXPECT_EQ(rows[count - 1], (std::pair<std::string, std::string>("", "")));
    // IndexOf finds the first volume name, so this rules out volume rows for the whole disk ahead
    // of the partition count. It would also hold with no such row at all; the KVINFO16 check below
    // covers that.
    EXPECT_GT(IndexOf(rows, "diskinfo_volumename"), count);

    // Three blocks, each ending with a blank row: FAT16, ext2, nothing.
    const char* const firstBlocks[] = {"2048", "10240", "16384"};
    const char* const fileSystems[] = {"FAT", "EXT2/3", "<missing>"};
    size_t at = count + 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_LT(at, rows.size());
        EXPECT_EQ(rows[at].first, "diskinfo_partitionNo");
        EXPECT_EQ(rows[at].second, std::to_string(i));
        // The search starts one row further on, or it would find the current block's own first
        // row. For the last partition there is no next one, and end becomes rows.size().
        const size_t end = IndexOf(rows, "diskinfo_partitionNo", at + 1);
        // Searching a copy of this block alone keeps a neighbour's rows out: the third partition
        // has to give "<missing>", not a file system found elsewhere.
        const Rows block(rows.begin() + static_cast<long>(at),
                         rows.begin() + static_cast<long>(std::min(end, rows.size())));
        EXPECT_EQ(Value(block, "diskinfo_parentBaseBlock"), firstBlocks[i]) << i;
        EXPECT_EQ(Value(block, "diskinfo_FirstBlock"), firstBlocks[i]) << i;
        EXPECT_EQ(Value(block, "diskinfo_volumefs"), fileSystems[i]) << i;
        if (end < rows.size()) {
            EXPECT_EQ(rows[end - 1], (std::pair<std::string, std::string>("", ""))) << i;
        }
        at = end;
    }
    EXPECT_EQ(Value(rows, "diskinfo_volumename"), "KVINFO16");
    // The first match belongs to partition 0. Its last block is inclusive: the next partition
    // starts at 10240, so it ends at 10239.
    EXPECT_EQ(Value(rows, "diskinfo_LastBlock"), "10239");
    // Nothing was left mounted or open.
    EXPECT_EQ(disk->FLockCount(), 1u);
}

TEST_F(DiskInfo, DiskWithoutPartitionsShowsCountZero) {
    auto disk = image("fat", "fat16.img");
    const Rows rows = show(disk.get());
    // The count row is present even without partitions and says "0"; only the partition blocks and
    // the RAID rows are left out.
    EXPECT_EQ(Value(rows, "diskinfo_numberofPartitions"), "0");
    EXPECT_EQ(IndexOf(rows, "diskinfo_partitionNo"), rows.size());
    EXPECT_EQ(IndexOf(rows, "diskinfo_RaidProductID"), rows.size());
}

// Expected values come from the tools' reports of each image: mtools' minfo,
// dump.exfat, ntfsinfo, dumpe2fs, the HFS+ volume header, the ISO descriptor.
TEST_F(DiskInfo, VolumeRowsOfEachFileSystem) {
    struct Case {
        const char* folder;
        const char* name;
        int64_t offset;
        int64_t length;
        std::map<std::string, std::string> expected;
        std::vector<std::string> absent;
    };
    // Many values can be checked against each other. For fat16.img, the root directory at 22528
    // plus its 16384 bytes gives the data offset 38912, which is 76 blocks of 512; the remaining
    // 18356 blocks, at 4 a cluster, make 4589 clusters. In exfat.img, clusters 2, 3 and 4 lie
    // 32768 bytes apart from 2097152 on. The HFS+ part is cut to 866304 bytes, exactly 423 blocks
    // of 2048.
    const Case cases[] = {
        {"fat",
         "fat16.img",
         0,
         0,
         {{"diskinfo_volumefs", "FAT"},
          {"diskinfo_volumename", "KVFAT16"},
          {"diskinfo_volumeallocblocksize", "2048"},
          {"diskinfo_FATBlockCount", "18432"},
          {"diskinfo_FATClusterCount", "4589"},
          {"diskinfo_FATRootDirSize", "16384"},
          {"diskinfo_FATRootDirCluster", "0"},
          {"diskinfo_FATRootDirOfs", "22528"},
          {"diskinfo_FATDataOfs", "38912"},
          {"diskinfo_FATType", "FAT16"},
          {"diskinfo_FATenableReverseLookupTable", "0"}},
         {}},
        {"fat",
         "fat32.img",
         0,
         0,
         {{"diskinfo_volumefs", "FAT"},
          {"diskinfo_FATBlockCount", "81920"},
          {"diskinfo_FATClusterCount", "80628"},
          {"diskinfo_FATRootDirSize", "0"},
          {"diskinfo_FATRootDirCluster", "2"},
          {"diskinfo_FATRootDirOfs", "0"},
          {"diskinfo_FATDataOfs", "661504"},
          {"diskinfo_FATType", "FAT32"}},
         {}},
        {"exfat",
         "exfat.img",
         0,
         0,
         {{"diskinfo_volumefs", "ExFAT"},
          {"diskinfo_volumename", "KVEXFAT"},
          {"diskinfo_volumeallocblocksize", "32768"},
          {"diskInfo_exfat_fatOfs", "1048576"},
          {"diskInfo_exfat_BitmapClus", "2"},
          {"diskInfo_exfat_BitmapOfs", "2097152"},
          {"diskInfo_exfat_UpcaseClus", "3"},
          {"diskInfo_exfat_UpcaseOfs", "2129920"},
          {"diskInfo_exfat_rootOfs", "2162688"},
          {"diskInfo_exfat_rootClus", "4"}},
         {}},
        {"ntfs",
         "basic.img",
         0,
         0,
         {{"diskinfo_volumefs", "NTFS"},
          {"diskinfo_volumename", "KVNTFS"},
          {"diskinfo_NTFSBootSeecValid", "1"},
          {"diskinfo_NTFSBytesPerClus", "4096"},
          {"diskinfo_NTFSBytesPerFileRecord", "1024"},
          {"diskinfo_NTFSBytesPerIndexBlock", "4096"},
          {"diskinfo_NTFSMetaMftStartLcn", "4"},
          {"diskinfo_NTFSMetaMftMirrorStartLcn", "2047"},
          {"diskinfo_NTFSCountOfClusters", "4095"},
          {"diskinfo_NTFSTotalSectors", "32767"}},
         {}},
        {"ext2",
         "ext2-1k.img",
         0,
         0,
         {{"diskinfo_volumefs", "EXT2/3"},
          {"diskinfo_volumeallocblocksize", "1024"},
          {"diskinfo_EXT2superblockofs", "1024"},
          {"diskinfo_EXT2blockgroupno", "0"},
          {"diskinfo_EXT2SparseSuper", "1"},
          {"diskinfo_EXT2RevMajor", "1"},
          {"diskinfo_EXT2RevMinor", "0"},
          {"diskinfo_EXT2blockcount", "81920"},
          {"diskinfo_EXT2INodesPerGroup", "2048"},
          {"diskinfo_EXT2BlocksPerGroup", "8192"},
          {"diskinfo_EXT2BlockGroups", "10"},
          {"diskinfo_EXT2INodeSize", "128"},
          {"diskinfo_EXT2InodesCount", "20480"}},
         {}},
        {"hfsplus",
         "main.iso",
         96256,
         866304,
         {{"diskinfo_volumefs", "HFS"},
          {"diskinfo_volumename", "KvHfsTest"},
          {"diskinfo_volumeallocblocksize", "2048"},
          {"diskinfo_HFSVolumeNameFound", "1"},
          {"diskinfo_HFSAllocBlockCount", "423"},
          {"diskinfo_HFSRecCatFileNodeSize", "4096"},
          {"diskinfo_HFSVolumeHeaderOfs", "1024"}},
         {}},
        // The descriptor kept is the last one read: the set terminator after
        // a primary descriptor, the Joliet one where it follows.
        {"iso9660",
         "primary.iso",
         0,
         0,
         {{"diskinfo_volumefs", "ISO"},
          {"diskinfo_ISOVD_typ", "255"},
          {"diskinfo_ISOstd_id", "CD001"},
          {"diskinfo_ISOvol_creat_datime", "N/A"}},
         {}},
        {"iso9660",
         "joliet.iso",
         0,
         0,
         {{"diskinfo_ISOVD_typ", "2"},
          {"diskinfo_ISOstd_id", "CD001"},
          {"diskinfo_ISOvd_vers", "1"},
          {"diskinfo_ISOvol_spc_size", "459"},
          {"diskinfo_ISOvol_set_size", "1"},
          {"diskinfo_ISOlog_blc_size", "2048"},
          {"diskinfo_ISOvol_creat_datime", "13-12-2026 01:30:43"},
          {"diskinfo_ISOvol_expi_datime", "N/A"}},
         {}},
    };
    for (const Case& c : cases) {
        auto disk = image(c.folder, c.name, c.offset, c.length);
        // The same form takes the disks in turn, so this also needs SetDisk to replace the old
        // rows: Value returns the first match, and a row left from the previous image would hide
        // the new one.
        const Rows rows = show(disk.get());
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(Value(rows, key), value) << c.name << " " << key;
        }
        EXPECT_EQ(Value(rows, "diskinfo_volumedisk"), disk->getName()) << c.name;
        EXPECT_EQ(Value(rows, "diskinfo_volumeUseMarkerBitmap"), "0") << c.name;
        // The volume rows come after the disk's and before the blank row.
        EXPECT_LT(IndexOf(rows, "diskinfo_IsSystemVolume"), IndexOf(rows, "diskinfo_volumename"))
            << c.name;
    }
}

TEST_F(DiskInfo, RAIDRowsOnlyWithParameters) {
    kv::TRAIDDisk raid("testproduct");
    Rows rows = show(&raid);
    EXPECT_EQ(Value(rows, "diskinfo_RaidProductID"), "testproduct");
    // Without parameters a RAID disk shows its product ID but no type row.
    EXPECT_EQ(IndexOf(rows, "diskinfo_RaidType"), rows.size());

    kv::TRAIDParameters params(kv::TRAIDType::RAID5, 3, 0, 128, kv::TParityRotation::backwarddyn);
    // The order is given counting from 1 and shown counting from 0: "3-1-2" becomes "2, 0, 1, ",
    // with a separator after the last number as well.
    ASSERT_TRUE(params.setDiskOrderStr("3-1-2"));
    // The disk index counts from 0 here, so 64 appears as the second of the three first sectors,
    // and the other two stay 0.
    ASSERT_TRUE(params.setFirstSector(1, 64));
    raid.setParameters(params);
    rows = show(&raid);
    EXPECT_EQ(Value(rows, "diskinfo_RaidType"), "RAID5");
    EXPECT_EQ(Value(rows, "diskinfo_RaidNumOfRotDisks"), "3");
    EXPECT_EQ(Value(rows, "diskinfo_RaidRotationTranslation"), "2, 0, 1, ");
    EXPECT_EQ(Value(rows, "diskinfo_RaidStripeSectors"), "128");
    EXPECT_EQ(Value(rows, "diskinfo_RaidParityRotation"), "backwarddyn");
    EXPECT_EQ(Value(rows, "diskinfo_RaidFirstSectors"), "0, 64, 0, ");
    // The parameter rows start directly below the product ID, with no blank row between.
    EXPECT_EQ(IndexOf(rows, "diskinfo_RaidProductID") + 1, IndexOf(rows, "diskinfo_RaidType"));
}

TEST_F(DiskInfo, CopyCopyRowAndDumpWithTheirKeys) {
    auto disk = image("fat", "fat16.img");
    form.SetDisk(disk.get());
    form.show();
    QApplication::setActiveWindow(&form);
    // Qt matches key sequences to menu shortcuts only in the active window, so the keys below
    // would do nothing before activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.StringGrid1->setFocus();
    // Row 2 is the disk type, after the name and the ID; the copy-row check below depends on this
    // choice.
    form.StringGrid1->setCurrentCell(2, 1);
    QClipboard* clipboard = QGuiApplication::clipboard();

    // Ctrl+C: the whole text, one line a row, CR LF ends.
    QTest::keyClick(form.StringGrid1, Qt::Key_C, Qt::ControlModifier);
    const std::string all = clipboard->text().toStdString();
    EXPECT_EQ(all, form.GetDiskInfoText());
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the header and an empty line.
    EXPECT_EQ(all.rfind("diskinfo_dumpheader\r\n\r\n", 0), 0u);
    EXPECT_NE(all.find("\r\ndiskinfo_columnproperty: diskinfo_columnvalue\r\n"
                       "diskinfo_name: " +
                       disk->getName() + "\r\n"),
              std::string::npos);
    EXPECT_NE(all.find("\r\ndiskinfo_FATType: FAT16\r\n"), std::string::npos);
    // A blank grid row is written as a bare line end, without the ": " that joins property and
    // value; hence the two line ends before the count.
    EXPECT_NE(all.find("\r\n\r\ndiskinfo_numberofPartitions: 0\r\n"), std::string::npos);

    // Ctrl+Shift+C: the selected row alone, without a line end.
    QTest::keyClick(form.StringGrid1, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(clipboard->text().toStdString(), "diskinfo_disktype: Unknown");

    // Ctrl+L: the text as one INFO message.
    QTest::keyClick(form.StringGrid1, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormDiskInfo.MenuItemDumpToLogClick"));
    EXPECT_TRUE(log.sink().HasLine("INFO: " + form.GetDiskInfoText()));
    EXPECT_EQ(form.MenuItemCopy->shortcut(), QKeySequence(QKeySequence::Copy));
    // The two must differ: Qt treats a sequence shared by two enabled actions as ambiguous and
    // triggers neither.
    EXPECT_NE(form.MenuItemCopyRow->shortcut(), form.MenuItemCopy->shortcut());
}

// A null disk is valid input for SetDisk. The text is then entirely empty, without even the header
// line that a shown disk gets.
TEST_F(DiskInfo, NoDiskGivesNoText) {
    form.SetDisk(nullptr);
    EXPECT_EQ(form.GetDiskInfoText(), "");
}

}  // namespace
}  // namespace kvtest::test_diskinfo
