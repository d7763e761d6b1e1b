// The options window's frame and its three jobs: loading the configured
// options, applying them to the engine, saving them on OK.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTreeWidget>
#include <functional>
#include <string>
#include <vector>

#include "dialogs/optionsfixture.h"
#include "dialogs/spin64.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "foundation/logging.h"

using namespace kv;
using namespace kvtest;

namespace test_optionsform {

namespace {

// Takes the direct children only, in the order the tree shows them.
std::vector<std::string> childTexts(const QTreeWidgetItem* root) {
    std::vector<std::string> texts;
    for (int i = 0; i < root->childCount(); ++i) {
        texts.push_back(root->child(i)->text(0).toStdString());
    }
    return texts;
}

// One option key as the user file holds it, and what it must change in the
// engine (every check fails on the engine's value before loading).
struct TKeyCase {
    // May hold several lines separated by a line feed, for an option that needs two keys to take
    // effect.
    const char* keys;
    std::function<bool(TRecovery&)> changed;
    // Needed only where the engine already has the value the key asks for; it moves the engine
    // away from that value first. It may be left empty.
    std::function<void(TRecovery&)> prepare = nullptr;
};

}  // namespace

TEST(OptionsForm, EveryOptionKeyReachesItsEngineField) {
    // The numbers and words are chosen to differ from the defaults. For skipUsedAllocBlocks the
    // engine starts at 1, so "yes" must give 0 and "AUTO" 2, the latter also showing that the case
    // of the word does not matter. The size 68719476736 is 2 to the power of 36, so it would be
    // lost in a 32-bit field.
    const TKeyCase cases[] = {
        {"autoAddBadBlocks=false",
         [](TRecovery& e) { return !e.hasOption(ropt_AutoAddBadBlocks); }},
        {"autoSkipBadBlocks=false",
         [](TRecovery& e) { return !e.hasOption(ropt_AutoSkipBadBlocks); }},
        {"fastSkipBadBlocks=true",
         [](TRecovery& e) { return e.hasOption(ropt_FastSkipBadBlocks); }},
        {"autoRemoveEmptyFolders=false",
         [](TRecovery& e) { return !e.hasOption(ropt_AutoRemoveEmptyFolders); },
         [](TRecovery& e) { e.setOption(true, ropt_AutoRemoveEmptyFolders); }},
        {"skipUsedAllocBlocks=AUTO",
         [](TRecovery& e) { return e.getScanParams()->SkipUsedAllocBlocks == 2; }},
        {"skipUsedAllocBlocks=yes",
         [](TRecovery& e) { return e.getScanParams()->SkipUsedAllocBlocks == 0; }},
        {"autoRename=false", [](TRecovery& e) { return !e.hasOption(ropt_AutoRename); }},
        {"detDelInLostFileScan=false",
         [](TRecovery& e) { return !e.hasOption(ropt_DetDelInLostFileScan); }},
        {"onlyRootItemsLostFileScan=true",
         [](TRecovery& e) { return e.hasOption(ropt_OnlyRootItemsLostFileScan); }},
        {"ignoreAllErrors=false", [](TRecovery& e) { return !e.hasOption(ropt_IgnoreAllErrors); }},
        // Written with a capital O, read without: keys ignore case.
        {"autoblockOffsetDetection=true",
         [](TRecovery& e) { return e.hasOption(ropt_AutoBlockOffsetDetection); }},
        {"scanBurstSize=65536",
         [](TRecovery& e) {
             // One key feeds two fields: the wipe's chunk size follows the scan's burst size.
             return e.getScanParams()->ScanBurstSize == 65536 &&
                    e.getWipeParams()->ChunkSize == 65536;
         }},
        {"MaxLostFileSize=68719476736",
         [](TRecovery& e) { return e.getScanParams()->MaxLostFileSize == 68719476736; }},
        {"MinLostFileSize=4096",
         [](TRecovery& e) { return e.getScanParams()->MinLostFileSize == 4096; }},
        {"autoConcatBrokenVideoStreams=true",
         [](TRecovery& e) { return e.hasOption(ropt_AutoConcatBrokenVideoStreams); }},
        {"wipeMethod=0", [](TRecovery& e) { return e.getWipeParams()->WipeMethod == 0; }},
        {"createWipeReport=true", [](TRecovery& e) { return e.getWipeParams()->CreateReport; }},
        {"CheckDiskFreeImageRestore=true",
         [](TRecovery& e) { return e.hasOption(ropt_CheckDiskFreeImageRestore); }},
        {"CheckDiskFreeImageCreation=true",
         [](TRecovery& e) { return e.hasOption(ropt_CheckDiskFreeImageCreation); }},
        {"DisableFATReverseLookupTable=true",
         [](TRecovery& e) { return e.hasOption(ropt_DisableFATReverseLookupTable); }},
        {"UseSigMatcherInRawAnalyser=false",
         [](TRecovery& e) { return !e.hasOption(ropt_UseSigMatcherInRawAnalyser); }},
        {"defaultMimeTypesFilter=1", [](TRecovery& e) { return e.FMimeFilter == "image/*"; }},
        {"defaultMimeTypesFilter=7\ncustomMimeTypesFilter=image/png|video/mp4",
         [](TRecovery& e) { return e.FMimeFilter == "image/png|video/mp4"; }},
    };
    for (const TKeyCase& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each case gets a fixture of its own, so an option set by one key cannot make the next
        // case pass.
        TOptionsFixture f(std::string("[optionsform]\n") + c.keys + "\n");
        if (c.prepare) {
            c.prepare(*f.engine);
        }
        // If the check already held here, the one after loading would pass without the key having
        // done anything.
        EXPECT_FALSE(c.changed(*f.engine));
        f.loadAndApply();
        EXPECT_TRUE(c.changed(*f.engine));
    }
}

TEST(OptionsForm, WithoutKeysOnlyTheWindowsOwnDefaultsChangeTheEngine) {
    TOptionsFixture f;
    TRecovery& e = *f.engine;
    // Comparing the whole option set with this copy plus one bit proves that loading switched no
    // other option on or off.
    const TRecoveryOptions before = e.getOptions();
    // The logger is global and keeps its level from earlier tests, so the level is compared with
    // what was found and not with a constant.
    const TLogLevel level = globalLogger().level();
    f.loadAndApply();
    // Removing empty folders is on by the window's default, off in the engine.
    EXPECT_EQ(e.getOptions(), before | ropt_AutoRemoveEmptyFolders);
    EXPECT_EQ(e.getScanParams()->SkipUsedAllocBlocks, 1);
    EXPECT_EQ(e.getScanParams()->MaxLostFileSize, TScanParams::DefaultMaxLostFileSize);
    EXPECT_EQ(e.getScanParams()->MinLostFileSize, 0);
    // 8388608 bytes are 8192 kB, one of the sizes the burst size list can offer between 512 bytes
    // and 16384 kB.
    EXPECT_EQ(e.getScanParams()->ScanBurstSize, 8388608);
    EXPECT_EQ(e.getWipeParams()->ChunkSize, 8388608);  // follows the burst size
    EXPECT_EQ(e.getWipeParams()->WipeMethod, 2);
    EXPECT_FALSE(e.getWipeParams()->CreateReport);
    EXPECT_EQ(e.FMimeFilter, "*");
    // The log level list selects nothing before the window is shown.
    EXPECT_EQ(globalLogger().level(), level);
}

// The same edits are first cancelled and then confirmed. That works because Cancel leaves the
// controls as they are: the window is not shown again in between, and showing is what reloads
// them.
TEST(OptionsForm, OkSavesWhatANewStartReadsBackAndCancelChangesNothing) {
    TOptionsFixture f;
    f.loadAndApply();
    TOptionsForm& w = *f.form;
    w.CheckBoxAutoRename->setChecked(false);
    w.CheckBoxAutoOffset->setChecked(true);
    w.ComboBoxSkipUsedAllocBlks->setCurrentIndex(2);
    w.SetScanBurstSize(1048576);
    // The value 2 to the power of 40 checks that the spin edit, the file and the engine all carry
    // 64 bits.
    w.SpinEditMaxLostFileSize->SetValue(int64_t{1} << 40);
    w.ComboBoxWipeMethod->setCurrentIndex(1);

    // Cancel: nothing reaches the file or the engine.
    const std::string savedBefore = f.userText();
    w.BitBtnCancel->click();
    EXPECT_EQ(f.userText(), savedBefore);
    EXPECT_TRUE(f.engine->hasOption(ropt_AutoRename));
    EXPECT_EQ(f.engine->getScanParams()->ScanBurstSize, 8388608);

    int changed = 0;
    // The callback holds a reference to the local counter, so it must not be called after this
    // test ends. It has to run exactly once for one OK.
    w.OnOptionsChanged = [&changed](QObject*) { ++changed; };
    w.BitBtnOk->click();
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(f.engine->hasOption(ropt_AutoRename));
    EXPECT_EQ(f.engine->getScanParams()->ScanBurstSize, 1048576);
    const std::string text = f.userText();
    // The key is written with a small "b" in "block"; the lookup ignores case, but this search in
    // the file's text does not.
    EXPECT_NE(text.find("autoblockOffsetDetection=true"), std::string::npos) << text;
    // The file holds the word for the choice and not its list index 2.
    EXPECT_NE(text.find("skipUsedAllocBlocks=auto"), std::string::npos) << text;

    f.restart();
    f.loadAndApply();
    // Fetched after the restart, as are all objects used from here on; what they hold can only
    // have come from the saved file.
    TRecovery& e = *f.engine;
    EXPECT_FALSE(e.hasOption(ropt_AutoRename));
    EXPECT_TRUE(e.hasOption(ropt_AutoBlockOffsetDetection));
    EXPECT_EQ(e.getScanParams()->SkipUsedAllocBlocks, 2);
    EXPECT_EQ(e.getScanParams()->ScanBurstSize, 1048576);
    EXPECT_EQ(e.getWipeParams()->ChunkSize, 1048576);
    EXPECT_EQ(e.getScanParams()->MaxLostFileSize, int64_t{1} << 40);
    EXPECT_EQ(e.getWipeParams()->WipeMethod, 1);
}

// Each stored value misses its list in another way: an unknown word, an index beyond the three
// wipe methods, and a number that is not among the burst sizes. The engine keeps 1, 2 and 8388608,
// the values it has without any keys.
TEST(OptionsForm, StoredValuesOutsideTheListsLeaveTheEngineAlone) {
    TOptionsFixture f(
        "[optionsform]\nskipUsedAllocBlocks=sometimes\nwipeMethod=7\nscanBurstSize=1000\n");
    f.loadAndApply();
    EXPECT_EQ(f.engine->getScanParams()->SkipUsedAllocBlocks, 1);
    EXPECT_EQ(f.engine->getWipeParams()->WipeMethod, 2);
    EXPECT_EQ(f.engine->getScanParams()->ScanBurstSize, 8388608);
}

TEST(OptionsForm, WithoutAnEngineNothingIsLoadedOrApplied) {
    TOptionsFixture f("[optionsform]\nautoRename=false\n");
    f.form->setRecovery(nullptr);
    // The box is ticked against the file's "false". If loading ran without an engine, the tick
    // would be gone.
    f.form->CheckBoxAutoRename->setChecked(true);
    f.loadAndApply();
    EXPECT_TRUE(f.form->CheckBoxAutoRename->isChecked());
}

// The page hidden by its key is missing from the first branch, while the other five keep their
// order. The texts expected here are the entries' keys, not translated captions.
TEST(OptionsForm, TreeListsTheVisiblePagesAndChoiceListsAreComplete) {
    TOptionsFixture f("[optionsform]\nTabSheetFileTypesVisible=false\n");
    f.restart();  // visibility is read at creation
    TOptionsForm& w = *f.form;
    ASSERT_EQ(w.TreeView1->topLevelItemCount(), 2);
    EXPECT_EQ(childTexts(w.TreeView1->topLevelItem(0)),
              (std::vector<std::string>{"opt_scanregion", "opt_scanoptions", "opt_advscanoptions",
                                        "opt_wipeoptions", "opt_badblockmanage"}));
    EXPECT_EQ(childTexts(w.TreeView1->topLevelItem(1)),
              (std::vector<std::string>{"opt_logging", "opt_view"}));
    EXPECT_EQ(w.ComboBoxLogLevel->count(), 7);
    // Index 6 is the last of the seven levels. The window matches list index and logger level by
    // number, so the order of this list must not change on its own.
    EXPECT_EQ(w.ComboBoxLogLevel->itemText(6), "DEBUG2");
    // ASSERT, since the entry at index 15 is read below. Doubling from 512 bytes gives 16384 kB at
    // that index: 512 * 32768 = 16777216 bytes.
    ASSERT_EQ(w.ComboBoxScanBurstSize->count(), 16);
    EXPECT_EQ(w.ComboBoxScanBurstSize->itemText(0), "512 bytes");
    EXPECT_EQ(w.ComboBoxScanBurstSize->itemText(15), "16384 kB");
    EXPECT_EQ(w.ComboBoxSkipUsedAllocBlks->count(), 3);
    EXPECT_EQ(w.ComboBoxWipeMethod->count(), 3);
}

TEST(OptionsForm, ShowingOpensTheFirstPageOrTheStartPageEveryTime) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    EXPECT_EQ(w.PageControlOptions->currentWidget(), w.TabSheetFileTypes);
    // The log level shown is the logger's.
    EXPECT_EQ(w.ComboBoxLogLevel->currentIndex(), static_cast<int>(globalLogger().level()));
    w.hide();
    w.StartPage = w.TabSheetBadBlockManager;
    // Two rounds, because each one ends on another page: the second showing has to return to the
    // start page and not to the page left last.
    for (int showing = 0; showing < 2; ++showing) {
        w.show();
        // Delivers the focus events that follow the showing. The tree receiving the focus could
        // otherwise switch the page after the check.
        QCoreApplication::processEvents();
        EXPECT_EQ(w.PageControlOptions->currentWidget(), w.TabSheetBadBlockManager);
        // The tree shows the start page's entry, so its focus keeps the page.
        ASSERT_NE(w.TreeView1->currentItem(), nullptr);
        // Each tree entry carries the pointer to its page under the user role, and that is how a
        // selected entry finds the page to open.
        EXPECT_EQ(w.TreeView1->currentItem()->data(0, Qt::UserRole).value<void*>(),
                  static_cast<void*>(w.TabSheetBadBlockManager));
        // The tree still switches pages.
        w.TreeView1->setCurrentItem(w.TreeView1->topLevelItem(1)->child(showing));
        EXPECT_EQ(w.PageControlOptions->currentWidget(),
                  showing == 0 ? w.TabSheetLogging : w.TabSheetViewOpt);
        w.hide();
    }
}

TEST(OptionsForm, RegainingTheFocusKeepsUnsavedEditsAndANewShowingReloads) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    // ASSERT, because unticking a box that was never ticked would make the rest of the test pass
    // for no reason.
    ASSERT_TRUE(w.CheckBoxAutoRename->isChecked());
    w.CheckBoxAutoRename->setChecked(false);
    w.ComboBoxWipeMethod->setCurrentIndex(0);
    // What the window gets when a file dialog or a message box closes.
    for (QEvent::Type type : {QEvent::WindowActivate, QEvent::ActivationChange}) {
        QEvent event(type);
        QApplication::sendEvent(&w, &event);
    }
    EXPECT_FALSE(w.CheckBoxAutoRename->isChecked());
    EXPECT_EQ(w.ComboBoxWipeMethod->currentIndex(), 0);
    // Hiding and showing again is a new visit to the window, so the unsaved edits are dropped and
    // the engine's values return: the box ticked and wipe method 2.
    w.hide();
    w.show();
    EXPECT_TRUE(w.CheckBoxAutoRename->isChecked());
    EXPECT_EQ(w.ComboBoxWipeMethod->currentIndex(), 2);
}

TEST(OptionsForm, EveryPageFitsA1280By800Screen) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    const QSize limit(1280, 800);
    for (int i = 0; i < w.PageControlOptions->count(); ++i) {
        QWidget* page = w.PageControlOptions->widget(i);
        SCOPED_TRACE(page->objectName().toStdString());
        // The page is made current so that its measured size is the one it gets inside the window.
        w.PageControlOptions->setCurrentWidget(page);
        // Takes the larger width and the larger height of the two sizes independently, so a window
        // that is already bigger than its minimum cannot hide an overflow, nor the other way
        // round.
        const QSize needed = w.minimumSizeHint().expandedTo(w.size());
        EXPECT_LE(needed.width(), limit.width());
        EXPECT_LE(needed.height(), limit.height());
        // The page gets at least what it asks for in the window's size.
        EXPECT_LE(page->minimumSizeHint().width(), page->width());
        EXPECT_LE(page->minimumSizeHint().height(), page->height());
    }
}

}  // namespace test_optionsform
