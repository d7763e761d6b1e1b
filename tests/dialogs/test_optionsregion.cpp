// The scan-region page and the carved-file size limits of the options
// window: percentages and byte offsets kept in step, the size menu, and a
// region chosen in the window limiting what the scan reads.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <atomic>
#include <cstdint>

#include "dialogs/optionsfixture.h"
#include "dialogs/spin64.h"
#include "engine/support_scan.h"
#include "foundation/generalutils.h"
#include "support/zerodisk.h"

using namespace kv;
using namespace kvtest;

namespace test_optionsregion {

namespace {

constexpr int64_t kMiB = 1048576;

// Zeros, counting the blocks read inside and outside a byte range.
class TCountingDisk : public TZeroDisk {
public:
    // The range is in bytes and half-open: regionStart belongs to it, regionEnd does not.
    TCountingDisk(uint64_t blocks, int64_t regionStart, int64_t regionEnd)
        : TZeroDisk(blocks), start_(regionStart), end_(regionEnd) {}

    // Both tallies count blocks, not read calls: one read of 8 blocks adds 8.
    std::atomic<int64_t> inside{0};
    std::atomic<int64_t> outside{0};

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        // Each block is judged on its own, so a read that crosses an edge of the range is split
        // between the two tallies.
        for (uint64_t b = startBlock; b < startBlock + count; ++b) {
            const auto ofs = static_cast<int64_t>(b * getBlockSize());
            // Both operands are atomics of the same type, so the conditional yields the counter
            // itself and ++ changes it in place. For a range of 16 to 32 MiB, the 512-byte block
            // 32768 counts as inside and block 65536 as outside.
            ++(ofs >= start_ && ofs < end_ ? inside : outside);
        }
        return TZeroDisk::readBlocksImpl(count, buffer, startBlock);
    }

private:
    int64_t start_;
    int64_t end_;
};

// Finds the action by its object name, not its caption. findChild gives nullptr for an unknown
// name, so the names passed here must match those set on the form's actions.
QAction* menuItem(TOptionsForm& w, const char* name) {
    return w.PopupMenuRawSizes->findChild<QAction*>(name);
}

}  // namespace

TEST(OptionsRegion, PercentagesAndOffsetsFollowEachOther) {
    // Declared before the fixture, so it is destroyed after the engine that was given its address.
    TZeroDisk disk(1953125);  // 1,000,000,000 bytes
    TOptionsFixture f;
    ASSERT_TRUE(f.engine->setDisk(&disk));
    TOptionsForm& w = *f.form;
    w.show();
    // The engine's whole-disk range shows as 0 to the disk's size.
    EXPECT_EQ(w.SpinEditStop->Value(), 1000000000);
    EXPECT_EQ(w.TrackBarScanRegionStop->value(), 100);

    w.TrackBarScanRegionStart->setValue(25);
    EXPECT_EQ(w.SpinEditStart->Value(), 250000000);
    EXPECT_EQ(w.LabelScanRegionStartValue->text().toStdString(),
              "25% / " + FormatByteSize(250000000));
    // One byte short of the end is 99.9999999%, which is rounded down to 99. A bar at 99 would
    // itself stand for 990,000,000, so the checks below also prove that moving the bar does not
    // write back into the edit.
    w.SpinEditStart->SetValue(999999999);
    EXPECT_EQ(w.TrackBarScanRegionStart->value(), 99);
    EXPECT_EQ(w.SpinEditStart->Value(), 999999999);
    EXPECT_EQ(w.LabelScanRegionStartValue->text().left(4), "99% ");
}

TEST(OptionsRegion, ABarStaysWhereItIsPutOnASizeNotDivisibleByAHundred) {
    // 25% of 1,000,000,001 bytes is 250,000,000, which is 24.99...% of it:
    // the bar must not jump back to 24.
    TZeroDisk disk(1000000001, 1);
    TOptionsFixture f;
    ASSERT_TRUE(f.engine->setDisk(&disk));
    TOptionsForm& w = *f.form;
    w.show();
    // The exact quarter is 250,000,000.25 bytes; the fraction is dropped.
    w.TrackBarScanRegionStart->setValue(25);
    EXPECT_EQ(w.SpinEditStart->Value(), 250000000);
    EXPECT_EQ(w.TrackBarScanRegionStart->value(), 25);
    EXPECT_EQ(w.LabelScanRegionStartValue->text().left(4), "25% ");
}

// A percentage has no byte value without a disk size, so the label lacks its size part and neither
// control moves the other.
TEST(OptionsRegion, WithoutADiskOnlyTheLabelChanges) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    w.TrackBarScanRegionStart->setValue(25);
    EXPECT_EQ(w.LabelScanRegionStartValue->text(), "25%");
    EXPECT_EQ(w.SpinEditStart->Value(), 0);
    w.SpinEditStart->SetValue(5000);
    EXPECT_EQ(w.TrackBarScanRegionStart->value(), 25);
}

TEST(OptionsRegion, SizeMenuSetsTheFocusedEditAndTypingMakesItUserDefined) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    // The menu acts on the edit that has the focus, and a widget gets the focus only in an active
    // window; the events are processed so that both changes have taken effect before the check.
    w.activateWindow();
    QApplication::processEvents();
    w.SpinEditMaxLostFileSize->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(w.SpinEditMaxLostFileSize->hasFocus());
    const int64_t minBefore = w.SpinEditMinLostFileSize->Value();

    // 64 * 2^30 = 68,719,476,736.
    menuItem(w, "MenuItem64GB")->trigger();
    EXPECT_EQ(w.SpinEditMaxLostFileSize->Value(), 68719476736);
    EXPECT_EQ(w.SpinEditMinLostFileSize->Value(), minBefore);
    EXPECT_TRUE(menuItem(w, "MenuItem64GB")->isChecked());
    EXPECT_FALSE(w.MenuItemUserDef->isChecked());
    // The focus coming back from the closed menu keeps the check mark.
    QFocusEvent back(QEvent::FocusIn, Qt::PopupFocusReason);
    QApplication::sendEvent(w.SpinEditMaxLostFileSize, &back);
    EXPECT_TRUE(menuItem(w, "MenuItem64GB")->isChecked());

    w.SpinEditMaxLostFileSize->SetValue(123456);
    EXPECT_TRUE(w.MenuItemUserDef->isChecked());
    EXPECT_FALSE(menuItem(w, "MenuItem64GB")->isChecked());

    menuItem(w, "MenuItem1MB")->trigger();
    EXPECT_EQ(w.SpinEditMaxLostFileSize->Value(), 1048576);
    // The user-defined entry carries no size of its own, so triggering it must leave the 1 MiB in
    // place.
    w.MenuItemUserDef->trigger();
    EXPECT_EQ(w.SpinEditMaxLostFileSize->Value(), 1048576);
    for (QAction* item : w.PopupMenuRawSizes->actions()) {
        EXPECT_FALSE(item->isChecked()) << item->objectName().toStdString();
    }

    // Both edits take 0 to 2^60, exactly.
    const int64_t max = int64_t{1} << 60;
    w.SpinEditMaxLostFileSize->SetValue(max);
    EXPECT_EQ(w.SpinEditMaxLostFileSize->Value(), max);
    w.SpinEditMinLostFileSize->SetValue(-5);
    EXPECT_EQ(w.SpinEditMinLostFileSize->Value(), 0);
    w.BitBtnOk->click();
    EXPECT_EQ(f.engine->getScanParams()->MaxLostFileSize, max);
}

TEST(OptionsRegion, SizeOfEveryMenuEntryComesFromItsName) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    ASSERT_EQ(w.sizeMenuItems.size(), 17u);
    int64_t expected = kMiB;
    // The entries must be listed in ascending order, each twice the one before: 1 MiB doubled 16
    // times gives 64 GiB for the seventeenth.
    for (QAction* item : w.sizeMenuItems) {
        EXPECT_EQ(TOptionsForm::sizeOfMenuItem(item), expected) << item->objectName().toStdString();
        expected *= 2;
    }
    EXPECT_EQ(TOptionsForm::sizeOfMenuItem(w.MenuItemUserDef), 0);
}

TEST(OptionsRegion, AScanReadsOnlyTheRegionChosenInTheWindow) {
    constexpr int64_t kSize = 64 * kMiB;
    TCountingDisk disk(kSize / 512, 16 * kMiB, 32 * kMiB);
    TFileSystemRegistrySnapshot registry;
    TScanScript script;
    RegisterScriptAnalyser(fsFAT, &script);
    TOptionsFixture f;
    TRecovery& engine = *f.engine;
    // Block by block, so that the disk sees exactly what the scan reads.
    engine.FCacheSettings.fill({0, 0});
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsFAT);

    TOptionsForm& w = *f.form;
    w.show();
    // On 64 MiB, 25% is 16 MiB and 50% is 32 MiB, the same range the disk counts as inside.
    w.TrackBarScanRegionStart->setValue(25);
    w.TrackBarScanRegionStop->setValue(50);
    w.BitBtnOk->click();
    EXPECT_EQ(engine.getScanParams()->ScanStartOfs, 16 * kMiB);
    EXPECT_EQ(engine.getScanParams()->ScanEndOfs, 32 * kMiB);

    // Cleared right before the scan, so that reads made during the setup do not count.
    disk.inside = 0;
    disk.outside = 0;
    engine.doScan();
    // 16 MiB in blocks of 512 bytes is 32768. A wrong count ends the test here, before front() and
    // back() could be called on an empty list.
    ASSERT_EQ(script.analysed.load(), 16 * kMiB / 512);
    EXPECT_EQ(script.offsets.front(), 16 * kMiB);
    // The end offset is exclusive: the last block analysed starts 512 bytes before it.
    EXPECT_EQ(script.offsets.back(), 32 * kMiB - 512);
    EXPECT_EQ(disk.inside.load(), 16 * kMiB / 512);
    EXPECT_EQ(disk.outside.load(), 0);
}

}  // namespace test_optionsregion
