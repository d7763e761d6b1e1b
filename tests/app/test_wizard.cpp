// The wizard's pages: the set-up at the first activation, the page graph
// that Continue and Back follow with the header's step numbers, the
// navigation controls per page, the check page's summary and the toolbar
// per page.
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>

#include "app/wizardtest.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "foundation/unicodestream.h"

namespace kv::test {
namespace {

class WizardPages : public WizardTest {
protected:
    // The window on the volume page with disk.img chosen; every scenario is
    // offered, so the page graph can be walked for each.
    void toVolumeWithDisk() {
        pressContinue();
        pressContinue();
        ASSERT_EQ(page(), w().TabSheetWizardSelectVolume);
        clickRow(volumeRow("disk.img"));
        ASSERT_NE(w().selectedDisk, nullptr);
        w().recovery->AllowedScanTypes = 0x7F;
    }
};

TEST_F(WizardPages, FirstActivationBuildsThePagesAndShowsTheWelcomePage) {
    useConfig(
        "[appname]\nlong=KV Recovery\n[about]\ncompany=KV Labs\n"
        "[web]\nproducturl=https://example.org/kv\n");
    TForm1 window;
    // Before the pages are built the toolbar update does nothing.
    window.updateToolbar();
    EXPECT_FALSE(logged("TForm1.updateToolbar"));
    EXPECT_FALSE(window.pageContentsReady);

    window.FormActivate(&window);
    EXPECT_TRUE(window.pageContentsReady);
    // The set-up, then the toolbar, the navigation and the page, in order.
    const auto lines = LogCapture::instance().lines();
    const auto at = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto init = at("TForm1.initWizardPageContents");
    ASSERT_LT(init, static_cast<long>(lines.size()));
    EXPECT_LT(init, at("TForm1.updateToolbar"));
    EXPECT_LT(at("TForm1.updateToolbar"), at("TForm1.updateWizardNavControls"));
    EXPECT_LT(at("TForm1.updateWizardNavControls"), at("TForm1.updateWizardPageContents"));
    EXPECT_TRUE(logged("TForm1.setWizardContentPage - activepage=TabSheetWizardWelcome"));

    EXPECT_EQ(window.PageControlWizardContent->currentWidget(), window.TabSheetWizardWelcome);
    EXPECT_EQ(window.PageControlWizardNavigation->currentWidget(), window.TabSheetWizardNavigation);
    EXPECT_TRUE(window.PanelWizardHeader->isHidden());
    EXPECT_FALSE(window.PanelWizardWelcome->isHidden());
    EXPECT_FALSE(window.ActionGoBack->isVisible());
    EXPECT_TRUE(window.ActionContinue->isVisible());
    EXPECT_TRUE(window.ActionContinue->isEnabled());
    EXPECT_EQ(window.BitBtnWizardContinue->text().toStdString(), kv::tr("wiz_continue"));
    EXPECT_EQ(window.ActionContinue->objectName(), "ActionContinue");
    EXPECT_EQ(window.ActionGoBack->parent(), &window);
    EXPECT_EQ(window.LabelWizardWelcome1->text().toStdString(),
              trFmt("wiz_welcome_top1", std::string("KV Recovery")));
    EXPECT_EQ(window.LabelWizardWelcome2->text().toStdString(),
              trFmt("wiz_welcome_top2", std::string("KV Labs")));
    EXPECT_EQ(window.LabelWizardWelcomeURL->text(), "https://example.org/kv");
    EXPECT_EQ(window.windowTitle(), "KV Recovery (0.0.0.0)");

    // The media page offers the five media, the first selected.
    ASSERT_NE(window.mediaTypeChooser, nullptr);
    EXPECT_EQ(tags(window.mediaTypeChooser), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(window.mediaTypeChooser->getSelectedIndex(), 0);
    EXPECT_EQ(window.mediaTypeChooser->getItem(2)->Caption, kv::tr("media_optical"));
    EXPECT_EQ(window.LabelWizardChooseMediaInfo->text().toStdString(),
              kv::tr("media_harddrive_hint"));
    EXPECT_EQ(window.ImageListVolumeTypes->count(), 6);
    EXPECT_EQ(window.ImageListMediaTypes->count(), 5);
    EXPECT_EQ(window.ImageListScenarioTypes->count(), 7);
    EXPECT_EQ(window.ImageListDiskTools->count(), 7);
    // The volume list's columns.
    ASSERT_NE(window.selectVolumeTree, nullptr);
    EXPECT_EQ(window.selectVolumeTree->Columns().Count(), 3);
    EXPECT_EQ(window.selectVolumeTree->Columns().Text(0).toStdString(), kv::tr("vol_volumes"));
    EXPECT_EQ(window.selectVolumeTree->Columns().Width(0), 300);
    EXPECT_EQ(window.selectVolumeTree->Columns().Width(2), 100);
    EXPECT_EQ(window.selectVolumeTree->RowHeight(), 32);
    EXPECT_EQ(window.selectVolumeTree->parentWidget(), window.PanelWizardSelectVolumeTreeListView);
    EXPECT_EQ(window.saveVolumeTree->parentWidget(), window.PanelWizardSelectSaveVol);
    EXPECT_EQ(window.saveVolumeTree->PopupMenu, nullptr);
    EXPECT_EQ(window.selectVolumeTree->PopupMenu, window.PopupMenuDiskSel);
    // No tool is chosen at first.
    EXPECT_EQ(window.diskToolsChooser->Selected, nullptr);
    EXPECT_EQ(window.diskToolsChooser->count(), 7);

    // Later activations only log.
    window.FormActivate(&window);
    const auto again = LogCapture::instance().lines();
    EXPECT_EQ(std::count(again.begin(), again.end(), "TForm1.initWizardPageContents"), 1);
}

// One way through the wizard: the pages Continue leads to (with their step
// numbers) from the volume page on, then the pages Back leads to from there.
struct TPath {
    bool saveVolumePage;
    int scenario;
    int tool;
    std::vector<std::pair<std::string, int>> forward;
    std::vector<std::pair<std::string, int>> back;
};

const std::string kMedia = "TabSheetWizardChooseMediaType";
const std::string kVolume = "TabSheetWizardSelectVolume";
const std::string kSaveVol = "TabSheetWizardSelectSaveVol";
const std::string kScenario = "TabSheetWizardScenario";
const std::string kCheck = "TabSheetWizardCheck";
const std::string kRecover = "TabSheetWizardRecover";
const std::string kDiags = "TabSheetWizardDiskDiags";
const std::string kTools = "TabSheetWizardDiskTools";
const std::string kWelcome = "TabSheetWizardWelcome";

TEST_F(WizardPages, ContinueAndBackFollowThePageGraph) {
    addDisk("disk.img");
    addDisk("blank.img");
    // Continue on the check page starts a tool only when it has its action;
    // the page stays either way.
    const std::vector<TPath> paths = {
        {false,
         scanBrowse,
         -1,
         {{kScenario, 3}, {kRecover, 4}},
         {{kCheck, 4}, {kScenario, 3}, {kVolume, 2}, {kMedia, 1}, {kWelcome, 1}}},
        {false,
         scanDeletedFiles,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kRecover, 5}},
         {{kCheck, 4}, {kScenario, 3}, {kVolume, 2}}},
        {false,
         scanLostFiles,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kRecover, 5}},
         {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanLostVolumes,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kVolume, 2}},
         {{kMedia, 1}, {kWelcome, 1}}},
        {false, scanWipe, -1, {{kScenario, 3}, {kRecover, 4}}, {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanDiskDiags,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kDiags, 5}},
         {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanDiskTools,
         0,
         {{kScenario, 3}, {kTools, 4}, {kCheck, 5}, {kCheck, 5}},
         {{kTools, 4}, {kScenario, 3}, {kVolume, 2}}},
        {false,
         scanDiskTools,
         2,
         {{kScenario, 3}, {kTools, 4}, {kVolume, 5}, {kCheck, 6}, {kCheck, 6}},
         {{kVolume, 5}, {kTools, 4}, {kScenario, 3}, {kVolume, 2}, {kMedia, 1}}},
        {true,
         scanBrowse,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kRecover, 5}},
         {{kCheck, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
        {true,
         scanDeletedFiles,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kRecover, 6}},
         {{kCheck, 5}, {kScenario, 4}, {kSaveVol, 3}}},
        {true,
         scanLostVolumes,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kVolume, 2}},
         {{kMedia, 1}}},
        {true, scanWipe, -1, {{kSaveVol, 3}, {kScenario, 4}, {kRecover, 5}}, {{kCheck, 5}}},
        {true,
         scanDiskDiags,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kDiags, 6}},
         {{kCheck, 5}, {kScenario, 4}}},
        {true,
         scanDiskTools,
         3,
         {{kSaveVol, 3}, {kScenario, 4}, {kTools, 5}, {kCheck, 6}},
         {{kTools, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
        {true,
         scanDiskTools,
         2,
         {{kSaveVol, 3}, {kScenario, 4}, {kTools, 5}, {kVolume, 6}, {kCheck, 7}},
         {{kVolume, 6}, {kTools, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
    };
    for (const TPath& path : paths) {
        SCOPED_TRACE(testing::Message() << "save page " << path.saveVolumePage << ", scenario "
                                        << path.scenario << ", tool " << path.tool);
        useConfig(std::string("[main]\nvisibleScanDiskDiags=true\nvisibleScanDiskTools=true\n") +
                  "[save]\ndisableSaveDialog=" + (path.saveVolumePage ? "true" : "false") + "\n");
        openWindow();
        EXPECT_EQ(pageName(), kWelcome);
        pressContinue();
        EXPECT_EQ(pageName(), kMedia);
        EXPECT_EQ(stepText(), "Step 1");
        toVolumeWithDisk();
        EXPECT_EQ(stepText(), "Step 2");

        for (const auto& [expected, step] : path.forward) {
            // What the user does on the page before pressing Continue.
            if (page() == w().TabSheetWizardSelectSaveVol) {
                EXPECT_FALSE(w().BitBtnWizardContinue->isEnabled());
                QTest::keyClicks(w().EditSaveVolPath, QString::fromStdString(root_.file("saved")));
                EXPECT_TRUE(w().BitBtnWizardContinue->isEnabled());
            } else if (page() == w().TabSheetWizardScenario) {
                clickChoice(w().scenarioChooser, path.scenario);
            } else if (page() == w().TabSheetWizardDiskTools) {
                clickChoice(w().diskToolsChooser, path.tool);
            } else if (page() == w().TabSheetWizardSelectVolume && w().fCopyDiskSelected) {
                clickRow(volumeRow("blank.img"));
            }
            pressContinue();
            EXPECT_EQ(pageName(), expected);
            EXPECT_EQ(stepText(), "Step " + std::to_string(step)) << expected;
        }
        for (const auto& [expected, step] : path.back) {
            pressBack();
            EXPECT_EQ(pageName(), expected);
            if (expected != kWelcome) {
                EXPECT_EQ(stepText(), "Step " + std::to_string(step)) << expected;
            }
        }
        window_.reset();
    }
}

TEST_F(WizardPages, NavigationControlsOfThePages) {
    useConfig("[save]\ndisableSaveDialog=true\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    // Back is there from the media page on, the header too.
    EXPECT_TRUE(w().ActionGoBack->isVisible());
    EXPECT_FALSE(w().PanelWizardHeader->isHidden());
    EXPECT_TRUE(w().PanelWizardWelcomeImagePanel->isHidden());

    // The save-volume page continues only with a folder; Continue with an
    // empty folder changes nothing.
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardSelectSaveVol);
    EXPECT_TRUE(w().EditSaveVolPath->text().isEmpty());
    EXPECT_FALSE(w().BitBtnWizardContinue->isEnabled());
    w().ActionContinue->setEnabled(true);
    pressContinue();
    EXPECT_EQ(page(), w().TabSheetWizardSelectSaveVol);
    w().updateWizardNavControls();
    EXPECT_FALSE(w().BitBtnWizardContinue->isEnabled());
    const std::string folder = root_.file("recovered here");
    QTest::keyClicks(w().EditSaveVolPath, QString::fromStdString(folder));
    EXPECT_TRUE(w().BitBtnWizardContinue->isEnabled());
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardScenario);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // Explore: the recover page has no Continue; its strip shows the
    // progress until the volume is open, then the navigation with the legend.
    clickChoice(w().scenarioChooser, scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardRecover);
    EXPECT_FALSE(w().ActionContinue->isVisible());
    EXPECT_FALSE(w().BitBtnWizardContinue->isVisible());
    EXPECT_EQ(w().PageControlWizardNavigation->currentWidget(), w().TabSheetWizardNavigation);
    EXPECT_FALSE(w().GroupBoxLegend->isHidden());
    EXPECT_EQ(w().LabelWizardHeaderTitle->text().toStdString(), kv::tr("wiz_save"));
    w().updateWizardNavControls();
    EXPECT_EQ(w().PageControlWizardNavigation->currentWidget(), w().TabSheetWizardProgress);
    EXPECT_TRUE(w().BitBtnWizardProgressCancel->isEnabled());
    QTest::mouseClick(w().BitBtnWizardProgressCancel, Qt::LeftButton);
    EXPECT_FALSE(w().BitBtnWizardProgressCancel->isEnabled());
    EXPECT_TRUE(logged("TForm1.BitBtnWizardProgressCancelClick"));
    // The search panel shows on the recover page only.
    EXPECT_FALSE(w().PanelSearch->isHidden());
    pressBack();
    ASSERT_EQ(page(), w().TabSheetWizardCheck);
    EXPECT_TRUE(w().GroupBoxLegend->isHidden());
    EXPECT_TRUE(w().PanelSearch->isHidden());
    EXPECT_TRUE(w().ActionContinue->isVisible());
}

TEST_F(WizardPages, LegendCanBeSwitchedOff) {
    useConfig("[main]\nwizardNavTabShowLegend=false\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    clickChoice(w().scenarioChooser, scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardRecover);
    EXPECT_TRUE(w().GroupBoxLegend->isHidden());
}

TEST_F(WizardPages, CheckPageSumsUpTheChoices) {
    useConfig("[save]\ndisableSaveDialog=true\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    QTest::keyClicks(w().EditSaveVolPath, QString::fromStdString(root_.file("out")));
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardScenario);
    clickChoice(w().scenarioChooser, scanDeletedFiles);
    // The boxes as the user leaves them, in any order of ticking.
    w().SetCheckBoxesToFSSet(0, false);
    w().CheckBoxScenarioNTFS->setChecked(true);
    w().CheckBoxScenarioRAW->setChecked(true);
    w().CheckBoxScenarioFAT->setChecked(true);
    w().CheckBoxScenarioQuickScan->setChecked(true);
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardCheck);

    EXPECT_EQ(w().recovery->FFileSystems,
              fileSystemBit(fsFAT) | fileSystemBit(fsNTFS) | fileSystemBit(fsRaw));
    EXPECT_TRUE(w().recovery->hasOption(ropt_QuickScan));
    EXPECT_EQ(w().LabelSearchedFileSystems->text().toStdString(),
              "FAT, NTFS, Raw (" + kv::tr("wiz_check_quickscan") + ")");
    EXPECT_FALSE(w().LabelWizardCheckScenarioFileSystems->isHidden());
    EXPECT_EQ(w().LabelWizardCheckMediaType->text().toStdString(), kv::tr("media_harddrive"));
    EXPECT_EQ(w().LabelWizardCheckVolume->text().toStdString(), w().selectedDisk->getName());
    EXPECT_EQ(w().LabelWizardCheckScenario->text().toStdString(), kv::tr("op_deleted"));
    EXPECT_EQ(w().LabelWizardHeaderText->text().toStdString(), kv::tr("wiz_check_hint"));
    // The save path chosen in the wizard, in a box 40 pixels taller.
    EXPECT_FALSE(w().LabelSavePath->isHidden());
    EXPECT_EQ(w().LabelSavePath->text().toStdString(),
              ShortenPathForDisplay(w().recovery->FSaveFolder, 40));
    EXPECT_EQ(w().Panel6->height(), TForm1::CheckScenarioBoxHeight + 40);

    // Wipe: no file systems, and its own hint.
    pressBack();
    clickChoice(w().scenarioChooser, scanWipe);
    w().ActionContinue->setEnabled(true);
    w().setWizardContentPage(w().TabSheetWizardCheck);
    w().updateWizardPageContents();
    EXPECT_TRUE(w().LabelWizardCheckScenarioFileSystems->isHidden());
    EXPECT_TRUE(w().LabelSearchedFileSystems->text().isEmpty());
    EXPECT_EQ(w().LabelWizardHeaderText->text().toStdString(), kv::tr("wiz_checkwipe_hint"));
}

TEST_F(WizardPages, CheckPageWithoutTheSaveVolumePage) {
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    clickChoice(w().scenarioChooser, scanLostFiles);
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardCheck);
    EXPECT_TRUE(w().LabelSavePath->isHidden());
    EXPECT_TRUE(w().LabelWizardCheckScenarioSavePath->isHidden());
    EXPECT_EQ(w().Panel6->height(), TForm1::CheckScenarioBoxHeight);
}

TEST_F(WizardPages, ToolbarFollowsThePage) {
    addDisk("disk.img");
    openWindow();
    auto* refresh = w().findChild<QAction*>("ActionRefreshDiskTree");
    EXPECT_TRUE(w().PanelSearch->isHidden());
    if (refresh != nullptr) {
        EXPECT_FALSE(refresh->isEnabled());
    }
    toVolumeWithDisk();
    if (refresh != nullptr) {
        EXPECT_TRUE(refresh->isEnabled());
    }
    pressContinue();
    clickChoice(w().scenarioChooser, scanWipe);
    pressContinue();
    ASSERT_EQ(page(), w().TabSheetWizardRecover);
    EXPECT_FALSE(w().PanelSearch->isHidden());
    if (auto* save = w().findChild<QAction*>("ActionSave")) {
        EXPECT_FALSE(save->isVisible());  // nothing to save when wiping
    }
    if (refresh != nullptr) {
        EXPECT_FALSE(refresh->isEnabled());
    }
}

}  // namespace
}  // namespace kv::test
