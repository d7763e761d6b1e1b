// The scenario and disk-tool pages: the scenarios offered for a disk and by
// the configuration, the file systems and quick scan taken from the
// configuration and from a trial mount, and the scenarios started through
// the wizard: a deleted-files scan of a FAT volume, its repetition, and
// exploring a volume.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>

#include "app/resulttree.h"
#include "app/wizardhelpers.h"
#include "app/wizardtest.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "views/thumbbrowser.h"

namespace kv::test::test_scenarios {
namespace {

class Scenarios : public WizardTest {
protected:
    // Picks the row on the volume page and goes on to the scenario page.
    void toScenarioWith(const std::function<TTreeListItem*()>& row) {
        pressContinue();
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
        clickRow(row());
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    }
    TTreeListItem* partitionRow() {
        TTreeListItem* disk = volumeRow("disk.img");
        return disk != nullptr && disk->SubItems().Count() > 0 ? disk->SubItems()[0] : nullptr;
    }
    TFileSystemSet ticked() {
        TFileSystemSet set = 0;
        const std::pair<QCheckBox*, TFileSystemType> boxes[] = {
            {w().scenarios().CheckBoxScenarioFAT(), fsFAT},
            {w().scenarios().CheckBoxScenarioEXFAT(), fsExFAT},
            {w().scenarios().CheckBoxScenarioHFS(), fsHFS},
            {w().scenarios().CheckBoxScenarioISO(), fsISO},
            {w().scenarios().CheckBoxScenarioUDF(), fsUDF},
            {w().scenarios().CheckBoxScenarioNTFS(), fsNTFS},
            {w().scenarios().CheckBoxScenarioEXT2(), fsEXT2},
            {w().scenarios().CheckBoxScenarioRAW(), fsRaw}};
        for (const auto& [box, type] : boxes) {
            if (box->isChecked()) {
                set |= fileSystemBit(type);
            }
        }
        return set;
    }
    // The names of the rows the list shows for the folder chosen in the tree.
    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        TTableModelInterface* model = w().tableModel.get();
        for (int row = 0; model != nullptr && row < model->getRowCount(); ++row) {
            if (auto* item = dynamic_cast<TVolumeItem*>(model->getRowObject(row))) {
                names.push_back(item->getName());
            }
        }
        return names;
    }
    // The file below the folder (at any depth) whose content is bytes.
    static TVolumeItem* findContent(TVolumeItem* folder, const std::vector<uint8_t>& bytes) {
        for (uint32_t i = 0; folder != nullptr && i < folder->getChildCount(true); ++i) {
            TVolumeItem* child = folder->getChild(i, true);
            if (child->isContainer()) {
                if (TVolumeItem* found = findContent(child, bytes)) {
                    return found;
                }
            } else if (child->getSize() == static_cast<int64_t>(bytes.size())) {
                std::vector<uint8_t> content(bytes.size());
                if (child->readFileAt(content.data(), static_cast<int64_t>(content.size()), 0) ==
                        static_cast<int64_t>(content.size()) &&
                    content == bytes) {
                    return child;
                }
            }
        }
        return nullptr;
    }
    static bool contains(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_F(Scenarios, OfferedScenariosFollowTheDiskAndTheSwitches) {
    addDisk("disk.img");
    openWindow();
    // The whole partitioned disk: no wiping (it is not mounted), but lost
    // volumes; diagnostics and tools are hidden by default.
    toScenarioWith([this] { return volumeRow("disk.img"); });
    // (Images are of unknown type, which may always be explored.)
    EXPECT_EQ(tags(w().scenarios().scenarioChooser()),
              (std::vector<int>{scanBrowse, scanDeletedFiles, scanLostFiles, scanLostVolumes}));
    ASSERT_NE(w().scenarios().scenarioChooser()->Selected, nullptr);
    EXPECT_EQ(w().scenarios().scenarioChooser()->Selected->Tag, scanDeletedFiles);
    EXPECT_EQ(w().scenarios().LabelWizardScenarioInfo()->text().toStdString(),
              kv::tr("op_deleted_hint"));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_scenario"));

    // The choice is kept on the way back and forth while it applies.
    clickChoice(w().scenarios().scenarioChooser(), scanLostVolumes);
    pressBack();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    EXPECT_EQ(w().scenarios().scenarioChooser()->Selected->Tag, scanLostVolumes);

    // On the partition lost volumes do not apply: back to deleted files.
    pressBack();
    clickRow(partitionRow());
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    EXPECT_EQ(tags(w().scenarios().scenarioChooser()),
              (std::vector<int>{scanBrowse, scanDeletedFiles, scanLostFiles}));
    EXPECT_EQ(w().scenarios().scenarioChooser()->Selected->Tag, scanDeletedFiles);
}

// Chosen by keyboard, the description follows the choice; a tile under the
// pointer still comes first, as it does for the mouse.
TEST_F(Scenarios, DescriptionFollowsTheChoiceMadeWithTheKeyboard) {
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return volumeRow("disk.img"); });
    TChooser* chooser = w().scenarios().scenarioChooser();
    const auto description = [this] {
        return w().scenarios().LabelWizardScenarioInfo()->text().toStdString();
    };
    chooser->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(chooser->hasFocus());
    QTest::keyClick(chooser, Qt::Key_Left);
    QTest::keyClick(chooser, Qt::Key_Space);
    ASSERT_EQ(chooser->Selected->Tag, scanBrowse);
    EXPECT_EQ(description(), kv::tr("op_explore_hint"));
    QTest::keyClick(chooser, Qt::Key_Right);
    QTest::keyClick(chooser, Qt::Key_Right);
    QTest::keyClick(chooser, Qt::Key_Return);
    ASSERT_EQ(chooser->Selected->Tag, scanLostFiles);
    EXPECT_EQ(description(), kv::tr("op_formatted_hint"));

    chooser->HotItem = itemWithTag(chooser, scanLostVolumes);
    QTest::keyClick(chooser, Qt::Key_Left);
    QTest::keyClick(chooser, Qt::Key_Space);
    ASSERT_EQ(chooser->Selected->Tag, scanDeletedFiles);
    EXPECT_EQ(description(), kv::tr("op_volumes_hint"));
}

// A user file written by hand as plain INI text shows the disk tools; one
// that is no INI text is told when the window opens.
TEST_F(Scenarios, UserFileWrittenByHandCountsOrIsTold) {
    const std::string user = root_.file("user.ini");
    kvtest::WriteTextFile(user, "[main]\nvisibleScanDiskTools=true\n");
    useConfig("");
    addDisk("disk.img");
    openWindow();
    EXPECT_TRUE(questions_.empty());
    toScenarioWith([this] { return partitionRow(); });
    EXPECT_NE(itemWithTag(w().scenarios().scenarioChooser(), scanDiskTools), nullptr);

    kvtest::WriteTextFile(user, "visibleScanDiskTools=true\n");
    useConfig("");
    openWindow();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtWarning);
    EXPECT_NE(questions_[0].text.find(user), std::string::npos) << questions_[0].text;
    EXPECT_NE(questions_[0].text.find("line 1 "), std::string::npos) << questions_[0].text;
    EXPECT_EQ(kvtest::ReadTextFile(user), "visibleScanDiskTools=true\n");
}

TEST_F(Scenarios, DisabledScenarioSaysSoAndCannotContinue) {
    useConfig(
        "[main]\nenableScanDeletedFiles=false\nvisibleScanLostFiles=false\n"
        "visibleScanDiskTools=true\nactionWipeDiskVisible=false\n");
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    EXPECT_EQ(tags(w().scenarios().scenarioChooser()),
              (std::vector<int>{scanBrowse, scanDeletedFiles, scanDiskTools}));
    const TChooserItem* deleted = itemWithTag(w().scenarios().scenarioChooser(), scanDeletedFiles);
    EXPECT_FALSE(deleted->Enabled);
    // Still the one selected, but Continue is off and the text tells why.
    EXPECT_EQ(w().scenarios().scenarioChooser()->Selected, deleted);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().scenarios().LabelWizardScenarioInfo()->text().toStdString(),
              kv::tr("op_deleted_hint") + "\n" + kv::tr("op_not_avail_hint"));
    clickChoice(w().scenarios().scenarioChooser(), scanDiskTools);
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());

    // The tools offered follow their switches.
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardDiskTools());
    EXPECT_EQ(tags(w().scenarios().diskToolsChooser()), (std::vector<int>{0, 1, 2, 3, 5, 6}));
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    clickChoice(w().scenarios().diskToolsChooser(), 5);
    EXPECT_EQ(w().scenarios().LabelWizardDiskTools()->text().toStdString(),
              kv::tr("op_disktools_viewdisk_hint"));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
}

// Scrolled with its arrows, the tool page still describes, and goes on with,
// a tool the user can see.
TEST_F(Scenarios, ScrolledToolsDescribeTheToolChosenAndShown) {
    useConfig("[main]\nvisibleScanDiskTools=true\n");
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    clickChoice(w().scenarios().scenarioChooser(), scanDiskTools);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardDiskTools());
    TChooser* tools = w().scenarios().diskToolsChooser();
    w().resize(800, w().height());
    QApplication::processEvents();
    ASSERT_LT(tools->visibleCount(), tools->count());
    const auto description = [this] {
        return w().scenarios().LabelWizardDiskTools()->text().toStdString();
    };

    // Pointed at and picked, as with the mouse.
    const QPoint first(2 * tools->backButton()->width() + tools->height() / 2, tools->height() / 2);
    QMouseEvent hover(QEvent::MouseMove, first, tools->mapToGlobal(first), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(tools, &hover);
    QTest::mouseClick(tools, Qt::LeftButton, {}, first);
    ASSERT_EQ(tools->getSelectedIndex(), 0);
    EXPECT_EQ(description(), kv::tr("op_disktools_createimage_hint"));

    QTest::mouseClick(tools->forwardButton(), Qt::LeftButton);
    const int selected = tools->getSelectedIndex();
    EXPECT_GE(selected, tools->FirstVisible);
    EXPECT_LT(selected, tools->FirstVisible + tools->visibleCount());
    EXPECT_EQ(description(), kv::tr(wizard::kDiskTools[tools->Selected->Tag].descriptionKey));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
}

TEST_F(Scenarios, FileSystemsComeFromTheConfigurationAndTheTrialMount) {
    struct Case {
        const char* config;
        const char* disk;  // the row picked
        TFileSystemSet expected;
        bool quick;
    };
    const TFileSystemSet fat = fileSystemBit(fsFAT);
    const TFileSystemSet raw = fileSystemBit(fsRaw);
    const Case cases[] = {
        // Tokens in any case, with blanks; unknown tokens ignored.
        {"[scenario_scanDeletedFiles]\nmac_media_harddrive= NTFS, hfs ,quickscan, bogus\n",
         "blank.img", fileSystemBit(fsHFS) | fileSystemBit(fsNTFS), true},
        // The default section when the scenario has none.
        {"[scenario_default]\nmac_media_harddrive=ext2/3,Raw\n", "blank.img",
         fileSystemBit(fsEXT2) | raw, false},
        // The kind the trial mount finds is added...
        {"[scenario_scanDeletedFiles]\nmac_media_harddrive=NTFS,Raw\n", "partition",
         fileSystemBit(fsNTFS) | raw | fat, false},
        // ... and may be the only one ...
        {"[scenario_scanDeletedFiles]\nmac_media_harddrive=NTFS,Raw\n"
         "mac_no_other_fs_on_mount_success=true\n",
         "partition", fat, false},
        // ... or drop the carving.
        {"[scenario_scanDeletedFiles]\nmac_media_harddrive=NTFS,Raw\n"
         "mac_no_raw_on_mount_success=true\n",
         "partition", fileSystemBit(fsNTFS) | fat, false},
        // A whole disk may add the carving.
        {"[scenario_scanDeletedFiles]\nmac_media_harddrive=NTFS\nmac_add_raw_on_whole_disk=true\n",
         "disk.img", fileSystemBit(fsNTFS) | raw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        useConfig(c.config);
        addDisk("disk.img");
        addDisk("blank.img");
        openWindow();
        const std::string disk = c.disk;
        toScenarioWith(
            [this, disk] { return disk == "partition" ? partitionRow() : volumeRow(disk); });
        // Entering the page picked deleted files, which set the boxes.
        ASSERT_EQ(w().scenarios().scenarioChooser()->Selected->Tag, scanDeletedFiles);
        EXPECT_EQ(ticked(), c.expected);
        EXPECT_EQ(w().scenarios().CheckBoxScenarioQuickScan()->isChecked(), c.quick);
        EXPECT_EQ(w().recovery->hasOption(ropt_QuickScan), c.quick);
        EXPECT_TRUE(logged("SetCheckBoxesToFSSet"));
        window_.reset();
    }
}

TEST_F(Scenarios, ShippedDefaultsSearchBySignaturesForDeletedFiles) {
    // The program's own default configuration: a deleted-files scan of a FAT
    // partition looks at every file system of a hard drive and by contents.
    useConfig(kvtest::ReadTextFile(KV_SOURCE_DIR "/resources/kestralvinox.ini.in"));
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    ASSERT_EQ(w().scenarios().scenarioChooser()->Selected->Tag, scanDeletedFiles);
    const TFileSystemSet expected = fileSystemBit(fsFAT) | fileSystemBit(fsExFAT) |
                                    fileSystemBit(fsNTFS) | fileSystemBit(fsHFS) |
                                    fileSystemBit(fsEXT2) | fileSystemBit(fsRaw);
    EXPECT_EQ(ticked(), expected);
}

// The file system boxes choose what a scan looks for: greyed where the
// scenario scans nothing.
TEST_F(Scenarios, FileSystemBoxesCountOnlyForAScan) {
    useConfig("[main]\nvisibleScanDiskTools=true\nvisibleScanDiskDiags=true\n");
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    const std::pair<TScanType, bool> cases[] = {
        {scanDeletedFiles, true}, {scanBrowse, false},    {scanLostFiles, true},
        {scanDiskTools, false},   {scanDiskDiags, false},
    };
    for (const auto& [scenario, scans] : cases) {
        SCOPED_TRACE(ScanTypeName(scenario));
        clickChoice(w().scenarios().scenarioChooser(), scenario);
        EXPECT_EQ(w().scenarios().CheckBoxScenarioFAT()->isEnabled(), scans);
        EXPECT_EQ(w().scenarios().CheckBoxScenarioRAW()->isEnabled(), scans);
    }  // The boxes shown stand at even steps, without a gap where a hidden one
    // would be.
    const TScenarioPages& page = w().scenarios();
    const int step = page.CheckBoxScenarioISO()->x() - page.CheckBoxScenarioHFS()->x();
    EXPECT_GT(step, 0);
    EXPECT_NEAR(page.CheckBoxScenarioEXT2()->x() - page.CheckBoxScenarioISO()->x(), step, 2);
}

TEST_F(Scenarios, EmptySetLeavesTheBoxesAlone) {
    addDisk("blank.img");
    openWindow();
    toScenarioWith([this] { return volumeRow("blank.img"); });
    // No list and nothing mounted: the boxes keep what they had.
    EXPECT_EQ(ticked(), 0u);
    w().scenarios().CheckBoxScenarioNTFS()->setChecked(true);
    clickChoice(w().scenarios().scenarioChooser(), scanLostFiles);
    EXPECT_EQ(ticked(), fileSystemBit(fsNTFS));
}

TEST_F(Scenarios, DeletedFilesScanThroughTheWizardShowsTheDeletedFile) {
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
    // The trial mount found FAT; the user adds the search by signatures.
    EXPECT_EQ(ticked(), fileSystemBit(fsFAT));
    QTest::mouseClick(w().scenarios().CheckBoxScenarioRAW(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(8, w().scenarios().CheckBoxScenarioRAW()->height() / 2));
    EXPECT_EQ(ticked(), fileSystemBit(fsFAT) | fileSystemBit(fsRaw));
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    pressContinue();

    // The scan ran under the progress window and ended on the recover page.
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    EXPECT_TRUE(w().scanCompleted);
    EXPECT_FALSE(w().progressForm()->isVisible());
    // With how many were found, as the list shows them: KEEP.TXT and the
    // deleted photo in the root, Letters/Note.txt, and the photo found by
    // its content in image/jpeg.
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{kv::tr("other_scandeletedfiles_finishedmsg") + "\n\n" +
                                       trFmt("other_scan_foundcount", "4", "4")});
    EXPECT_EQ(w().recovery->FScanType, scanDeletedFiles);
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_save"));
    EXPECT_EQ(w().wizard().PageControlWizardNavigation()->currentWidget(),
              w().wizard().TabSheetWizardNavigation());
    EXPECT_NE(w().treeModel, nullptr);
    // The header says "press Save": back in the window (the end's message
    // closed), Save saves the folder selected.
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    EXPECT_TRUE(w().saveDestination().ActionSave()->isEnabled());

    TVolumeItem* root = w().recovery->getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "Deleted");
    // The deleted photo was found again by its signature, below "Deleted".
    const std::vector<uint8_t> photo =
        kvtest::ReadWholeFile(kvtest::FixturePath("wizard", "lost.jpg"));
    TVolumeItem* found = findContent(root, photo);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->isDeleted());
    EXPECT_EQ(found->getName().substr(found->getName().size() - 4), ".jpg");
    // The list shows what lies in the folder chosen in the tree.
    EXPECT_EQ(listedNames().size(), root->getChildCount(true));
    // The tree shows the result's root, selected.
    ASSERT_NE(w().resultViews().resultTree(), nullptr);
    TResultTreeNode* top = w().resultViews().resultTree()->model()->getFirstTopNode();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(w().resultViews().resultTree()->getFirstSelected(), top);
    // The item actions work on it.
    TVolumeItemList selection;
    w().mediaSelection().GetSelectionItemList(selection);
    ASSERT_EQ(selection.count(), 1u);
    EXPECT_EQ(selection.get(0), root);
    EXPECT_TRUE(logged("items selected: 1"));

    // A second scan asks first; No keeps what was found.
    pressBack();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    rescanAnswer_ = mrNo;
    questions_.clear();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].caption, kv::tr("gui_confirmation"));
    EXPECT_EQ(questions_[0].buttons.size(), 2u);
    EXPECT_EQ(w().recovery->getRootItem(), root);
    EXPECT_NE(w().treeModel, nullptr);
    EXPECT_EQ(w().wizard().PageControlWizardNavigation()->currentWidget(),
              w().wizard().TabSheetWizardNavigation());
    // The header tells the page as it is: the results to save, no scan.
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_save"));
    EXPECT_EQ(w().wizard().LabelWizardHeaderText()->text().toStdString(), kv::tr("wiz_save_hint"));
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    EXPECT_TRUE(w().saveDestination().ActionSave()->isEnabled());

    // Yes scans again.
    pressBack();
    rescanAnswer_ = mrYes;
    questions_.clear();
    pressContinue();
    ASSERT_EQ(questions_.size(), 2u);  // the question and the end of the scan
    EXPECT_EQ(questions_[0].text, kv::tr("wiz_rescan"));
    ASSERT_NE(w().recovery->getRootItem(), nullptr);
    EXPECT_NE(findContent(w().recovery->getRootItem(), photo), nullptr);
}

TEST_F(Scenarios, ExploringShowsTheVolumeAndNeverAsks) {
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    w().scanCompleted = true;
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    EXPECT_TRUE(questions_.empty());
    EXPECT_FALSE(w().scanCompleted);
    TVolumeItem* root = w().recovery->getRootItem();
    ASSERT_NE(root, nullptr);
    const auto names = listedNames();
    EXPECT_TRUE(contains(names, "KEEP.TXT")) << testing::PrintToString(names);
    EXPECT_TRUE(contains(names, "Letters")) << testing::PrintToString(names);
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_save"));
    ASSERT_NE(w().resultViews().resultTree()->model()->getFirstTopNode(), nullptr);
    EXPECT_TRUE(w().resultViews().resultTree()->model()->getFirstTopNode()->isExpanded());
}

TEST_F(Scenarios, AMediumWithoutAKnownFileSystemSaysWhatToTry) {
    addDisk("blank.img");
    openWindow();
    toScenarioWith([this] { return volumeRow("blank.img"); });
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    const std::string name = w().selectedDisk->getName();
    EXPECT_EQ(informationTexts(), std::vector<std::string>{trFmt("other_nofilesystem", name)});
}

// A medium of a kind the program does not read is named, with what to do
// instead, where "no known file system" would say nothing of it; so is a
// volume that its reader found but refused, with the reader's reason.
TEST_F(Scenarios, AMediumOfAKindNotReadIsNamedWithWhatToDo) {
    const struct {
        const char* folder;
        const char* image;
        const char* key;
        const char* kind;
        const char* tool;
    } cases[] = {
        {"foreign", "xfs.img", "other_nofilesystem_bycontent", "an XFS volume", ""},
        {"foreign", "qcow.img", "other_nofilesystem_convert", "a QCOW disk image (qemu)",
         "qemu-img convert -O raw"},
        {"foreign", "udif.dmg", "other_nofilesystem_convert", "a UDIF disk image (.dmg)",
         "qemu-img convert -O raw"},
        {"ext2", "rev0-ext2.img", "other_nofilesystem_refused", "ext2 revision 0: not read", ""},
        {"hfsplus", "classic.img", "other_nofilesystem_refused",
         "classic HFS volume (Mac OS Standard) not read: it holds 2 files and 1 folder, and this "
         "program reads the files of HFS+ volumes only; hfsutils copies them unchanged (hmount, "
         "then hcopy -r)",
         ""},
        {"ext2", "journaldev.img", "other_nofilesystem_refused",
         "ext3 external journal: it holds no files, only the journal of an ext3 volume on another "
         "device; recover from that volume",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath(c.folder, std::string(c.image) + ".xz"),
                                     images() + "/" + c.image));
        openWindow();
        toScenarioWith([this, &c] { return volumeRow(c.image); });
        clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
        const std::string name = w().selectedDisk->getName();
        EXPECT_EQ(informationTexts(), std::vector<std::string>{trFmt(c.key, name, c.kind, c.tool)});
        window_.reset();
        questions_.clear();
    }
}

// Explore on a whole disk whose volume lies in a partition listed under it
// (a RAID set's, a partitioned image's): the message points to the
// partition, never "no known file system was found".
TEST_F(Scenarios, ExploringAWholeDiskPointsToItsPartitions) {
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return volumeRow("disk.img"); });
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    const TDisk* disk = w().selectedDisk;
    ASSERT_EQ(disk->getPartitionCount(), 1);
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{trFmt("other_nofilesystem_partitions", disk->getName(),
                                             disk->getPartition(0)->getName())});
}

// A GPT whose one partition lies past the entries read: the message says so
// and where to look.
TEST_F(Scenarios, APartitionTableNotReadWholeIsToldWithTheEmptyResult) {
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("partitions", "gpt256.img.xz"),
                                 images() + "/gpt256.img"));
    openWindow();
    toScenarioWith([this] { return volumeRow("gpt256.img"); });
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    const std::string name = w().selectedDisk->getName();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{
                  trFmt("other_nofilesystem", name) + "\n\n" +
                  trFmt("other_partitiontablenotices", name,
                        "the GPT lists 256 entries; entries past 128 were not read")});
}

// A deleted-files scan of a whole disk finds the volume of its partition:
// nothing says that no file system was found. Over a medium where none is,
// the message stays.
TEST_F(Scenarios, NoFileSystemIsSaidOnlyWhenTheScanFoundNoVolume) {
    for (const std::string disk : {"disk.img", "blank.img"}) {
        SCOPED_TRACE(disk);
        addDisk(disk);
        openWindow();
        toScenarioWith([this, disk] { return volumeRow(disk); });
        clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
        w().scenarios().CheckBoxScenarioFAT()->setChecked(true);
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
        questions_.clear();
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
        const bool found = disk == "disk.img";
        EXPECT_EQ(w().recovery->getVolumeCount() > 0, found);
        std::vector<std::string> expected = {kv::tr("other_scandeletedfiles_finishedmsg") + "\n\n" +
                                             (found ? trFmt("other_scan_foundcount", "3", "2")
                                                    : trFmt("other_scan_foundcount", "0", "0"))};
        if (!found) {
            expected.push_back(trFmt("other_nofilesystem", w().selectedDisk->getName()));
        }
        EXPECT_EQ(informationTexts(), expected);
        window_.reset();
    }
}

// The item actions work on what the user looks at: the thumbnails selected,
// in the order of the rows; without one, the folder chosen in the tree.
TEST_F(Scenarios, ItemActionsWorkOnTheSelectedThumbnails) {
    useConfig("[thumbnailbrowser]\nenable=true\n");
    addDisk("disk.img");
    openWindow();
    toScenarioWith([this] { return partitionRow(); });
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    TThumbBrowser* browser = w().resultViews().thumbBrowser();
    ASSERT_NE(browser, nullptr);
    const std::vector<std::string> names = listedNames();
    ASSERT_GE(names.size(), 2u);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return browser->ItemCount() == static_cast<int>(names.size()); }));
    const auto selection = [this] {
        TVolumeItemList list;
        w().mediaSelection().GetSelectionItemList(list);
        std::vector<std::string> selected;
        for (size_t i = 0; i < list.count(); ++i) {
            selected.push_back(list.get(i)->getName());
        }
        return selected;
    };
    w().resultViews().PageControlRecover()->setCurrentWidget(
        w().resultViews().TabSheetThumbnails());
    const int last = static_cast<int>(names.size()) - 1;
    browser->setSelected(last, true);
    browser->setSelected(0, true);
    EXPECT_EQ(selection(), (std::vector<std::string>{names[0], names[last]}));

    // Nothing selected there: the folder of the tree, not a row of the list
    // (its tab is not the one shown).
    browser->setAllSelected(false);
    TVolumeItem* folder =
        w().resultViews().getNodeItem(w().resultViews().resultTree()->getFirstSelected());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(selection(), std::vector<std::string>{folder->getName()});
}

TEST_F(Scenarios, AutoEnlargeBoxSwitchesTheThumbnails) {
    useConfig("[thumbnailbrowser]\nenable=true\n");
    openWindow();
    TThumbBrowser* browser = w().resultViews().thumbBrowser();
    ASSERT_NE(browser, nullptr);
    QCheckBox* box = w().resultViews().CheckBoxThumbnailsAutoEnlarge();
    for (const bool on : {true, false}) {
        box->blockSignals(true);
        box->setChecked(on);
        box->blockSignals(false);
        browser->EnlargeHot = !on;
        w().resultViews().CheckBoxThumbnailsAutoEnlargeChange(box);
        EXPECT_EQ(browser->EnlargeHot, on);
    }
}

}  // namespace
}  // namespace kv::test::test_scenarios
