// The sector viewer over a 4 MiB image: saving a selection, the keyboard
// commands, the single-disk rule, stopping a save by closing, pausing and
// cancelling, the dump limit and the block spin edit, and the grid whole on a
// small screen.
#include <QClipboard>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTimer>

#include "../foundation_gui/support_logcapture.h"
#include "dialogs/saveprogress.h"
#include "dialogs/spin64.h"
#include "foundation/format.h"
#include "support/zerodisk.h"
#include "viewerfixture.h"

namespace kvtest::test_diskviewer {
namespace {

using kv::TFormDiskViewer;

TEST_F(ViewerFixture, SavesExactlyTheSelectedBytes) {
    struct Case {
        int64_t start;
        int64_t end;
        int64_t from;
        int64_t count;
    };
    // 700..1900 starts and ends inside blocks; a one-byte selection; a
    // backwards one across a chunk; only a start set (end -1): one byte.
    const Case cases[] = {
        {700, 1900, 700, 1201},
        {5000, 5000, 5000, 1},
        {1048576 + 3000, 1000, 1000, 1048576 + 2001},
        {4194303, -1, 4194303, 1},
    };
    viewer->ShowDisk(disk.get());
    int n = 0;
    for (const Case& c : cases) {
        saveTo = dir.file("sel" + std::to_string(n++) + ".img");
        viewer->HexEditor->setSelStart(c.start);
        viewer->HexEditor->setSelEnd(c.end);
        messages.clear();
        viewer->PMenuItemSaveSelToFileClick();
        EXPECT_EQ(ReadWholeFile(saveTo), imageBytes(c.from, c.count)) << c.start;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "other_operationsuccess");
    }
    // The proposed name is the disk caption made a valid file name and the
    // selection as it stands.
    EXPECT_EQ(proposedNames[0].substr(proposedNames[0].size() - 23), "_offset_700_to_1900.img");
    EXPECT_EQ(proposedNames[0].find('/'), std::string::npos);
    EXPECT_NE(proposedNames[2].find("_offset_1051576_to_1000.img"), std::string::npos);
}

TEST_F(ViewerFixture, KeyboardSelectsCopiesAndSaves) {
    showAndActivate();
    kv::THexEditor* grid = viewer->HexEditor;
    grid->selectCellAt(2 + 4, 2, false);  // byte 20
    QTest::keyClick(grid, Qt::Key_1, Qt::AltModifier);
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(grid, Qt::Key_Right);
    }
    QTest::keyClick(grid, Qt::Key_2, Qt::AltModifier);
    EXPECT_EQ(grid->SelStart(), 20);
    EXPECT_EQ(grid->SelEnd(), 25);
    EXPECT_FALSE(grid->SelectActive());
    const QString info = viewer->LabelSelInfo->text();
    EXPECT_TRUE(info.contains(" 20 => 25")) << info.toStdString();
    EXPECT_TRUE(info.contains("6 byte(s)")) << info.toStdString();

    QGuiApplication::clipboard()->clear();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(copied.contains("selection area=20 to 25 (6 bytes")) << copied.toStdString();
    EXPECT_TRUE(copied.contains("          14h")) << copied.toStdString();

    saveTo = dir.file("keys.img");
    QTest::keyClick(grid, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(ReadWholeFile(saveTo), imageBytes(20, 6));

    // Ctrl+O remembers the cursor offset with length 1 (the progress window
    // of the save took the activation).
    QApplication::setActiveWindow(viewer.get());
    QTest::keyClick(grid, Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(offsets->entryCount(), 1);
    EXPECT_EQ(offsets->ListBoxOffsets->item(0)->text(), "25");
    EXPECT_EQ(offsets->entryLength(0), 1);
}

TEST_F(ViewerFixture, SecondDiskIsRefusedWhileOpenAndCloseGivesTheDiskBack) {
    kv::test::LogCapture& log = kv::test::LogCapture::instance();
    log.clear();
    const uint32_t locks = disk->FLockCount();
    viewer->ShowDisk(disk.get());
    EXPECT_GT(disk->FLockCount(), locks);
    kv::TImageDisk other(image);
    viewer->ShowDisk(&other);
    EXPECT_EQ(viewer->Disk(), disk.get());
    EXPECT_TRUE(
        log.contains("TFormDiskViewer.ShowDisk: second window instance is not allowed! Exiting."));
    EXPECT_TRUE(viewer->Panel3->text().endsWith(" / 4194304 Bytes"));
    EXPECT_EQ(offsets->DiskCaption(), viewer->Panel3->text().toStdString());

    viewer->close();
    EXPECT_EQ(viewer->Disk(), nullptr);
    EXPECT_EQ(viewer->HexEditor->Stream(), nullptr);
    EXPECT_EQ(disk->FLockCount(), locks);
    viewer->ShowDisk(&other);
    EXPECT_EQ(viewer->Disk(), &other);
    viewer->close();
}

// Progress that acts as the user would at the first step of a save.
class TScriptedProgress : public kv::ISaveProgress {
public:
    std::function<void(TScriptedProgress&)> atFirstStep;
    int steps = 0;
    bool ended = false;
    void begin(const std::string&, const std::string&) override {}
    void setPercent(int) override {
        if (steps++ == 0 && atFirstStep) {
            atFirstStep(*this);
        }
    }
    void addLogLine(const std::string&) override {}
    void end() override { ended = true; }
};

TEST_F(ViewerFixture, ClosingDuringASaveStopsItAndThenCloses) {
    TScriptedProgress progress;
    progress.atFirstStep = [this](TScriptedProgress&) { viewer->close(); };
    viewer->setSaveProgress(&progress);
    const uint32_t locks = disk->FLockCount();
    viewer->ShowDisk(disk.get());
    viewer->PMenuItemSelAllClick();
    saveTo = dir.file("closed.img");
    viewer->PMenuItemSaveSelToFileClick();

    // The first 1 MiB chunk was written; then the save stopped as a failure.
    EXPECT_EQ(ReadWholeFile(saveTo).size(), 1048576u);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().kind, kv::TDialogMessageKind::Error);
    EXPECT_TRUE(progress.ended);
    EXPECT_FALSE(viewer->isSaving());
    // The close held back during the save happens once it has unwound.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !viewer->isVisible(); }, 2000));
    EXPECT_EQ(viewer->Disk(), nullptr);
    EXPECT_EQ(disk->FLockCount(), locks);
}

TEST_F(ViewerFixture, DiskFreedRightAfterClosingDuringASaveIsNotTouchedAgain) {
    // A rebuild of the disk list closes the viewer and frees the old disks at
    // once, while the save is still on the stack.
    TScriptedProgress progress;
    progress.atFirstStep = [this](TScriptedProgress&) {
        viewer->close();
        EXPECT_EQ(viewer->Disk(), nullptr);
        disk.reset();
    };
    viewer->setSaveProgress(&progress);
    viewer->ShowDisk(disk.get());
    viewer->PMenuItemSelAllClick();
    saveTo = dir.file("freed.img");
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(saveTo).size(), 1048576u);
    EXPECT_TRUE(QTest::qWaitFor([this] { return !viewer->isVisible(); }, 2000));
}

TEST_F(ViewerFixture, CancelWhilePausedEndsTheSave) {
    TScriptedProgress progress;
    progress.atFirstStep = [](TScriptedProgress& p) {
        p.OnPause();
        QTimer::singleShot(30, [&p] { p.OnCancel(); });
    };
    viewer->setSaveProgress(&progress);
    viewer->ShowDisk(disk.get());
    viewer->PMenuItemSelAllClick();
    saveTo = dir.file("paused.img");
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(saveTo).size(), 1048576u);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "other_operationerror");
    EXPECT_EQ(viewer->SaveState(), TFormDiskViewer::ssStopRequested);
}

TEST_F(ViewerFixture, FileThatCannotBeCreatedIsReported) {
    viewer->ShowDisk(disk.get());
    viewer->HexEditor->setSelStart(0);
    saveTo = dir.file("no/such/folder/x.img");
    viewer->PMenuItemSaveSelToFileClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "diskviewer_fileCreationError");
}

TEST_F(ViewerFixture, SelectionAbove128MiBIsNotDumped) {
    TZeroDisk big(300 * 2048);
    viewer->ShowDisk(&big);
    viewer->PMenuItemSelAllClick();
    QGuiApplication::clipboard()->setText("before");
    viewer->PMenuItemDumpToClipBrdClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, kv::TDialogMessageKind::Error);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    viewer->close();
}

TEST_F(ViewerFixture, SpinEditsMoveTheCursor) {
    viewer->ShowDisk(disk.get());
    // Where the cursor stands is told from the start, not once it moved.
    EXPECT_EQ(viewer->LabelHexOfs->text(), "0x0h");
    EXPECT_EQ(viewer->LabelBlkOfsVal->text(), "0");
    viewer->SpinEditCursorBlk->SetValue(3);
    EXPECT_EQ(viewer->HexEditor->SelStart(), 1536);
    EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), 1536);
    EXPECT_EQ(viewer->LabelHexOfs->text(), "0x600h");
    viewer->SpinEditCursorOfs->SetValue(2000000);
    EXPECT_EQ(viewer->HexEditor->TopOffset(), 2000000);
    EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), 2000000 / 512);
    EXPECT_EQ(viewer->LabelBlkOfsVal->text(), QString::number(2000000 % 512));
    // Only a start: the selection shows as one byte.
    EXPECT_TRUE(viewer->LabelSelInfo->text().contains("2000000 => 2000000"));
    EXPECT_TRUE(viewer->LabelSelInfo->text().contains("1 byte(s)"));
}

// On a 1024x768 screen (a window of 1010 pixels inside its frame) and a
// larger one, the grid shows every column, the characters too, without a
// horizontal scroll bar, and the side panel's offsets keep room for the
// grid's widest offset.
TEST_F(ViewerFixture, EveryColumnShowsOnA1024By768Screen) {
    viewer->ShowDisk(disk.get());
    for (const int width : {1010, 1270}) {
        SCOPED_TRACE(width);
        viewer->resize(width, 560);
        QApplication::processEvents();
        EXPECT_EQ(viewer->HexEditor->horizontalScrollBar()->maximum(), 0);
        EXPECT_LE(viewer->Panel2->geometry().right(), viewer->centralWidget()->width());
        const QFontMetrics metrics(viewer->SpinEditCursorOfs->font());
        EXPECT_GE(viewer->SpinEditCursorOfs->width(),
                  metrics.horizontalAdvance("109951162777600") + 20);
    }
    EXPECT_EQ(viewer->Panel2->width(), TFormDiskViewer::kSidePanelWidth);
    viewer->close();
}

TEST_F(ViewerFixture, HighestBlockOfLargeBlocksStopsAtTheHighestOffset) {
    // 2^51 blocks of 4096 bytes lie beyond 64-bit offsets.
    TZeroDisk large(1024, 4096);
    viewer->ShowDisk(&large);
    viewer->SpinEditCursorBlk->SetValue(TFormDiskViewer::kMaxCursorBlock);
    EXPECT_EQ(viewer->HexEditor->SelStart(), TFormDiskViewer::kMaxCursorOffset);
    EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), TFormDiskViewer::kMaxCursorOffset);
    EXPECT_TRUE(viewer->LabelSelInfo->text().contains("1 byte(s)"));
    viewer->close();
}

TEST_F(ViewerFixture, DiskOffsetShiftsTheBytesShown) {
    viewer->ShowDisk(disk.get());
    const auto hexOf = [](uint8_t b) { return kv::Format("%.2x", b); };
    viewer->setCursorOffset(700);
    ASSERT_EQ(viewer->HexEditor->CursorOffset(), 700);
    viewer->PMenuItemSetDiskOfsClick();
    EXPECT_EQ(disk->physicalBlockOfs(), 700u % 512);
    EXPECT_EQ(viewer->HexEditor->SelStart(), 188);
    EXPECT_EQ(viewer->HexEditor->SelEnd(), 188);
    EXPECT_EQ(viewer->HexEditor->TopOffset(), 0);
    // The page is read again: its first byte is the image's byte 188.
    EXPECT_EQ(viewer->HexEditor->cellText(2, 1), hexOf(imageBytes(188, 1)[0]));
    viewer->MenuItemResetDiskOfsClick();
    EXPECT_EQ(disk->physicalBlockOfs(), 0u);
    EXPECT_EQ(viewer->HexEditor->cellText(2, 1), hexOf(imageBytes(0, 1)[0]));
}

}  // namespace
}  // namespace kvtest::test_diskviewer
