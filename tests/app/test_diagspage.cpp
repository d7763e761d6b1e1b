// The diagnostics page over the partitioned fixture disk (FAT16 and ext2
// partitions and one without a file system): the scan started from the page
// paints used, free, metadata and partition-table cells, failing reads paint
// bad cells, and pause, resume, start and stop leave the buttons, the status
// text and the scan position as the user expects.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <set>

#include "app/diagspage.h"
#include "app/itemwindow.h"
#include "app/mediasel.h"
#include "disks/disks.h"
#include "engine/recoverydiags.h"
#include "engine/support_diskfile.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext2/ext2volume.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "views/graphmap.h"

namespace kv::test::test_diagspage {
namespace {

class DiagsPage : public ItemWindowTest {
protected:
    void SetUp() override {
        ItemWindowTest::SetUp();
        registerEXT2FileSystem();
    }
    // The window on the diagnostics page with the fixture disk; reads of the
    // given byte ranges fail.
    void openPage(std::vector<std::pair<uint64_t, uint64_t>> badReads = {}) {
        window();
        const std::string image = kvtest::UnpackFixture("diskinfo", "three.img", dir_);
        ASSERT_FALSE(image.empty());
        disk_ = kvtest::MakeFileDisk(io_, dir_, "three", image);
        io_->node(image).badReads = std::move(badReads);
        disk_->setAutoSkipBadBlocks(true);
        disk_->scanPartitionTable();
        ASSERT_EQ(disk_->getPartitionCount(), 3);
        w().selectedDisk = disk_.get();
        w().wizard().PageControlWizardContent()->setCurrentWidget(
            w().wizard().TabSheetWizardDiskDiags());
        w().wizard().updateWizardNavControls();
        page().setUpForDisk(disk_.get());
        // Small bursts, so a scan has many of them to pause between.
        w().ComboBoxScanBurst->setCurrentIndex(4);
    }
    // The window on the diagnostics page with a fixture image as the disk.
    void openImage(const char* area, const char* name) {
        window();
        const std::string image = kvtest::UnpackFixture(area, name, dir_);
        ASSERT_FALSE(image.empty());
        disk_ = kvtest::MakeFileDisk(io_, dir_, "image", image);
        disk_->scanPartitionTable();
        w().selectedDisk = disk_.get();
        w().wizard().PageControlWizardContent()->setCurrentWidget(
            w().wizard().TabSheetWizardDiskDiags());
        page().setUpForDisk(disk_.get());
    }
    TDiagnosticsPage& page() { return w().diagnostics(); }
    TRecoveryDiags& diags() { return *w().diskDiags; }
    Tgraphmap& map() { return *w().diskMap; }
    std::string status() const { return window_->LabelStatus->text().toStdString(); }

    // The kinds shown by the map's cells (each cell's colour's kind).
    std::set<TColor> cellColors() {
        std::set<TColor> colors;
        for (int32_t i = 0; i < map().itemCount(); ++i) {
            if (TgraphmapItem* item = map().getItem(i)) {
                colors.insert(item->getColor());
            }
        }
        return colors;
    }
    TColor colorOfBlock(int64_t block) {
        TgraphmapItem* item = map().getItem(block / map().blocksPerItem());
        return item != nullptr ? item->getColor() : TColor(-1);
    }
    // Runs the action once, when the scan reports the given block.
    void atBlock(int64_t block, std::function<void()> action) {
        auto inner = diags().OnBlockInfo;
        auto done = std::make_shared<bool>(false);
        diags().OnBlockInfo = [=](TRecoveryDiags* d, TDiskBlockKind kind, int64_t b) {
            inner(d, kind, b);
            if (b == block && !*done && d->isRunning()) {
                *done = true;
                action();
            }
        };
    }
    void start() { w().ButtonStartStopScan->click(); }
    void pauseOrResume() { w().ButtonPauseResumeScan->click(); }

    std::unique_ptr<TMacDisk> disk_;
    std::shared_ptr<kvtest::TFileBlockIO> io_ = std::make_shared<kvtest::TFileBlockIO>();
};

TEST(DiagsPercent, ProgressCountsTheLastBlockAsDoneAndPositionsCountTheWholeDisk) {
    struct Case {
        int64_t block, count, progress, position;
    };
    for (const Case& c : std::vector<Case>{{999, 1000, 100, 100},
                                           {0, 1000, 0, 0},
                                           {1, 3, 50, 33},
                                           {2, 3, 100, 67},
                                           {0, 1, 100, 0},
                                           {0, 0, 100, 0},
                                           {int64_t(1) << 62, (int64_t(1) << 62) + 1, 100, 100}}) {
        EXPECT_EQ(TDiagnosticsPage::ProgressPercent(c.block, c.count), c.progress)
            << c.block << "/" << c.count;
        EXPECT_EQ(TDiagnosticsPage::PositionPercent(c.block, c.count), c.position)
            << c.block << "/" << c.count;
    }
}

TEST_F(DiagsPage, CountTextsAgreeWithTheirNumber) {
    window();
    struct Case {
        int64_t count;
        const char* scale;
        const char* end;
    };
    for (const Case& c :
         std::vector<Case>{{0, "0 blocks per column", "Scan finished: 0.00B in 0 blocks read"},
                           {1, "1 block per column", "Scan finished: 512.00B in 1 block read"},
                           {2, "2 blocks per column", "Scan finished: 1.00K in 2 blocks read"}}) {
        EXPECT_EQ(TDiagnosticsPage::BlocksPerColumnText(c.count), c.scale);
        EXPECT_EQ(TDiagnosticsPage::ScanFinishedText(uint64_t(c.count) * 512, uint64_t(c.count)),
                  c.end);
    }
}

TEST_F(DiagsPage, SetUpShowsTheDiskIdleWithItsPartitionTableInTheMap) {
    openPage();
    EXPECT_EQ(map().disk(), disk_.get());
    EXPECT_EQ(diags().getDisk(), disk_.get());
    EXPECT_EQ(w().ComboBoxScanBurst->count(), TRecoveryDiags::BurstSizeListLength);
    EXPECT_TRUE(w().ComboBoxScanBurst->isEnabled());
    EXPECT_FALSE(w().ButtonPauseResumeScan->isEnabled());
    EXPECT_EQ(w().ButtonStartStopScan->text().remove(QLatin1Char('&')), "Start");
    EXPECT_EQ(colorOfBlock(0), BlockKindColor(dbkPartitionTable));
    EXPECT_NE(w().LabelDiskDiagsTop->text().toStdString().find(
                  std::to_string(map().blocksPerItem()) + " blocks per column"),
              std::string::npos);
}

TEST_F(DiagsPage, AWholeScanPaintsTheKindsOfBothFileSystems) {
    openPage();
    start();

    EXPECT_TRUE(diags().isFinished());
    const std::set<TColor> colors = cellColors();
    for (TDiskBlockKind kind : {dbkUsed, dbkFree, dbkMetadata, dbkPartitionTable, dbkUnknown}) {
        EXPECT_TRUE(colors.count(BlockKindColor(kind))) << kind;
    }
    EXPECT_FALSE(colors.count(BlockKindColor(dbkBad)));
    // The FAT16 partition starts with its boot sector and tables, the third
    // partition has no file system.
    EXPECT_EQ(colorOfBlock(2048), BlockKindColor(dbkMetadata));
    EXPECT_EQ(colorOfBlock(16384 + 2000), BlockKindColor(dbkUnknown));
    EXPECT_NE(status().find("Scan finished: 10.00M"), std::string::npos) << status();
    EXPECT_NE(status().find("20480 blocks"), std::string::npos) << status();
    EXPECT_EQ(w().ButtonStartStopScan->text().remove(QLatin1Char('&')), "Start");
    EXPECT_FALSE(w().ButtonPauseResumeScan->isEnabled());
    EXPECT_TRUE(w().ComboBoxScanBurst->isEnabled());
    EXPECT_TRUE(w().wizard().ActionGoBack()->isEnabled());
    // "Scan finished" stands beside a full bar, not an empty one.
    EXPECT_EQ(w().ProgressBar1->value(), 100);
    // The log view says what was found where, in words; the program's own
    // steps stay in the log file, and the partition without a file system
    // is told as such, not as a mount error.
    const std::string memo = w().MemoLog->toPlainText().toStdString();
    for (const char* line : {"Found a volume: FAT \"KVINFO16\" of 4.00M at 1.00M",
                             "Found a volume: EXT2/3 of 3.00M at 5.00M",
                             "No file system this program reads was found in the 2.00M at 8.00M"}) {
        EXPECT_NE(memo.find(line), std::string::npos) << line << "\n" << memo;
    }
    for (const char* trace : {"Scan engine stopped", "Mount error", "Trying to mount", "TVolume"}) {
        EXPECT_EQ(memo.find(trace), std::string::npos) << trace << "\n" << memo;
    }
}

// A volume at the disk's start is not said to lie "at 0.00B".
TEST_F(DiagsPage, AVolumeIsPlacedInWords) {
    EXPECT_EQ(TDiagnosticsPage::PlaceText(0), "the start of the disk");
    EXPECT_EQ(TDiagnosticsPage::PlaceText(1024 * 1024), "1.00M");
}

TEST_F(DiagsPage, FailingReadsPaintBadCellsAndListTheBlocks) {
    openPage({{3000 * 512, 3002 * 512}, {12000 * 512, 12001 * 512}});
    start();

    EXPECT_TRUE(diags().isFinished());
    for (int64_t block : {3000, 3001, 12000}) {
        EXPECT_EQ(colorOfBlock(block), BlockKindColor(dbkBad)) << block;
        EXPECT_TRUE(disk_->badBlocks()->isBadBlock(block)) << block;
    }
    EXPECT_NE(colorOfBlock(5000), BlockKindColor(dbkBad));
}

TEST_F(DiagsPage, PauseThenResumeGoesOnWherePauseThenStartBeginsAgain) {
    openPage();
    atBlock(9000, [this] { pauseOrResume(); });
    start();

    // Paused: the scan returned, the start button still stops.
    ASSERT_TRUE(diags().isPaused());
    const int64_t pausedAt = diags().getScanBlock();
    EXPECT_GT(pausedAt, 9000);
    EXPECT_LT(pausedAt, 20480);
    EXPECT_EQ(w().ButtonPauseResumeScan->text().remove(QLatin1Char('&')), "Resume");
    EXPECT_TRUE(w().ButtonPauseResumeScan->isEnabled());
    EXPECT_EQ(w().ButtonStartStopScan->text().remove(QLatin1Char('&')), "Stop");
    EXPECT_FALSE(w().wizard().ActionGoBack()->isEnabled());
    EXPECT_NE(status().find("Paused at block "), std::string::npos) << status();

    // Resume reads on from the pause: no block before it is read again.
    int64_t firstRead = -1;
    diags().OnScanStarted = [&](TRecoveryDiags* d) { firstRead = d->getScanBlock(); };
    pauseOrResume();
    EXPECT_EQ(firstRead, pausedAt);
    EXPECT_TRUE(diags().isFinished());

    // Pause again, then Start: a new scan from block 0 over an empty map.
    atBlock(9000, [this] { pauseOrResume(); });
    start();
    ASSERT_TRUE(diags().isPaused());
    atBlock(100, [this] {
        // The map was emptied when the new scan began: the second
        // partition's cells are not painted yet.
        EXPECT_EQ(map().getItem(12000 / map().blocksPerItem()), nullptr);
    });
    start();
    EXPECT_EQ(firstRead, 0);
    EXPECT_TRUE(diags().isFinished());
}

TEST_F(DiagsPage, StopLeavesTheStoppedTextAndAnIdlePage) {
    openPage();
    atBlock(10240, [this] { start(); });
    start();

    EXPECT_FALSE(diags().isRunning());
    EXPECT_FALSE(diags().isFinished());
    EXPECT_NE(status().find("Stopped at block"), std::string::npos) << status();
    EXPECT_EQ(w().ProgressBar1->value(), 0);
    EXPECT_EQ(w().ButtonStartStopScan->text().remove(QLatin1Char('&')), "Start");
    EXPECT_FALSE(w().ButtonPauseResumeScan->isEnabled());
    EXPECT_TRUE(w().wizard().ActionGoBack()->isEnabled());
}

TEST_F(DiagsPage, ClosingTheWindowStopsARunningScan) {
    openPage();
    atBlock(5000, [this] { w().close(); });
    start();

    EXPECT_FALSE(diags().isRunning());
    EXPECT_FALSE(diags().isFinished());
    EXPECT_LT(diags().getScanBlock(), 20480);
    EXPECT_TRUE(LogCapture::instance().contains("Stopping diagnostic scan due to formclose event"));
}

TEST_F(DiagsPage, TheDiskListIsNotRebuiltUnderARunningScan) {
    openPage();
    atBlock(5000, [this] { w().mediaSelection().refreshdiskTreeSelVol(); });
    start();

    EXPECT_TRUE(diags().isFinished());
    EXPECT_EQ(w().selectedDisk, disk_.get());
    EXPECT_TRUE(LogCapture::instance().contains(
        "Disk list not refreshed: a disk diagnostics scan is running"));
}

// The levels of the lines logged from the moment of the first call on.
std::vector<std::pair<TLogLevel, std::string>>& loggedLines() {
    static auto* lines = [] {
        auto* kept = new std::vector<std::pair<TLogLevel, std::string>>;
        globalLogger().AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::DEBUG,
            [kept](TLogLevel level, const std::string& text) { kept->emplace_back(level, text); }));
        return kept;
    }();
    return *lines;
}

TEST_F(DiagsPage, AHealthyNtfsVolumeIsToldInWordsWithoutAFalseAlarm) {
    for (const auto registration : {registerNTFSFileSystem, registerHFSFileSystem,
                                    registerExFATFileSystem, registerISOFileSystem}) {
        registration();
    }
    openImage("app", "ntfsdisk.img");
    // The window's own set-up in the test folder misses its pictures.
    loggedLines().clear();
    // Choosing the disk tries every reader on its partition table's sector,
    // where no volume lies.
    {
        TRecoveryMounter mounter(nullptr);
        TFileSystemType type = fsNone;
        std::unique_ptr<TVolume> volume;
        EXPECT_FALSE(mounter.automount(disk_.get(), false, type, volume));
    }
    start();

    ASSERT_TRUE(diags().isFinished());
    EXPECT_EQ(diags().getVolumeType(), fsNTFS);
    const std::string memo = w().MemoLog->toPlainText().toStdString();
    EXPECT_NE(memo.find("Found a volume: NTFS \"KVPART\" of 11.00M at 1.00M"), std::string::npos)
        << memo;
    // The FAT reader tried first finds no FAT boot sector there, and NTFS
    // counts its sectors without the backup boot sector: neither is a fault
    // of the disk, in the log file either.
    for (const auto& [level, text] : loggedLines()) {
        EXPECT_GT(level, TLogLevel::WARNING) << LogLevelName(level) << ": " << text;
    }
    EXPECT_EQ(memo.find("ERROR"), std::string::npos) << memo;
    EXPECT_EQ(memo.find("WARNING"), std::string::npos) << memo;
}

TEST_F(DiagsPage, WarningsAndErrorsReachTheLogViewAndTheTraceDoesNot) {
    openPage();
    // A line logged while a scan runs, as the scan's own would be.
    diags().OnScanStarted = [](TRecoveryDiags*) {
        globalLogger().Log(TLogLevel::WARNING, "TDisk > a sector read twice differed");
        globalLogger().Log(TLogLevel::ERROR, "the medium stopped answering");
        globalLogger().Log(TLogLevel::INFO, "BPB_BytesPSec: 512, BPB_SecPerClus: 8");
        globalLogger().Log(TLogLevel::DEBUG, "MapMFTToCollection: mapping $MFT");
    };
    start();
    const std::string memo = w().MemoLog->toPlainText().toStdString();
    EXPECT_NE(memo.find("WARNING :  a sector read twice differed"), std::string::npos) << memo;
    EXPECT_NE(memo.find("ERROR   :  the medium stopped answering"), std::string::npos) << memo;
    EXPECT_EQ(memo.find("BPB_"), std::string::npos) << memo;
    EXPECT_EQ(memo.find("MapMFT"), std::string::npos) << memo;
}

TEST_F(DiagsPage, ProgressTextShowsAHundredPercentAtTheLastBlock) {
    openPage();
    page().OnDiagsProgress(7, 20479, 20480);
    EXPECT_NE(status().find("(100%)"), std::string::npos) << status();
    EXPECT_EQ(w().ProgressBar1->value(), 100);
}

TEST_F(DiagsPage, ListedBadBlocksAppearAfterTheBadBlockList) {
    openPage();
    disk_->badBlocks()->addRange(7000, 7000);
    w().ButtonBadBlocksList->click();
    EXPECT_EQ(colorOfBlock(7000), BlockKindColor(dbkBad));
}

TEST_F(DiagsPage, RebuildingTheDiskListReleasesTheDisk) {
    openPage();
    page().releaseDisk();
    EXPECT_EQ(diags().getDisk(), nullptr);
    EXPECT_EQ(map().disk(), nullptr);
    EXPECT_EQ(diags().getVolume(), nullptr);
}

}  // namespace
}  // namespace kv::test::test_diagspage
