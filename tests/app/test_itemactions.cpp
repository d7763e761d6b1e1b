// The item actions on a real FAT volume: open through a private temporary
// copy handed to the desktop's opener, the search of the results, the wipe
// of deleted entries checked by fsck.fat, the HTML folder report, skip and
// parent folder.
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/itemactions.h"
#include "app/itemwindow.h"
#include "app/savedest.h"
#include "app/screencheck.h"
#include "dialogs/hexeditor.h"
#include "dialogs/propertiesform.h"
#include "dialogs/viewerform.h"
#include "disks/blockdevice.h"
#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "platform/fake_platform.h"
#include "readers/registerall.h"
#include "support/files.h"
#include "views/thumbbrowser.h"

namespace kv::test::test_itemactions {
namespace {

namespace fs = std::filesystem;

class ItemActions : public ItemWindowTest {
protected:
    void TearDown() override {
        if (!savedPath_.empty()) {
            setenv("PATH", savedPath_.c_str(), 1);
        }
        ItemWindowTest::TearDown();
    }

    // An opener of our own in front of PATH: it writes the arguments it
    // was given, one per line, after their count.
    std::string fakeOpener() {
        const std::string bin = dir_.file("bin");
        fs::create_directories(bin);
        const std::string log = dir_.file("opened.txt");
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << log
               << ".part'\nmv '" << log << ".part' '" << log << "'\n";
        script.close();
        fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
        savedPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
        return log;
    }

    // The list's row of the name as the reader gives it; -1 for none.
    int exactRow(const std::string& name) {
        const std::vector<std::string> names = listedNames();
        const auto found = std::find(names.begin(), names.end(), name);
        return found == names.end() ? -1 : static_cast<int>(found - names.begin());
    }
    void wipeFoundFileOf(const char* folder, const char* image, TFileSystemType type,
                         const std::string& file, const std::string& fileSystem);

    // Shows in the list the folder of the result tree that holds the file:
    // its node chosen as a click in the tree does. False when none does.
    bool showFolderOf(const std::string& file) {
        TResultTreeNode* top = tree().model()->getFirstTopNode();
        return top != nullptr && showFolderBelow(top, file, 0);
    }
    bool showFolderBelow(TResultTreeNode* node, const std::string& file, int depth) {
        tree().selectNode(node);
        w().resultViews().resultTreeChange(node);
        if (exactRow(file) >= 0) {
            return true;
        }
        w().resultViews().expandNodeLevels(node, 1);
        for (int i = 0; i < node->getChildCount() && depth < 8; ++i) {
            if (showFolderBelow(node->getChild(i), file, depth + 1)) {
                return true;
            }
        }
        return false;
    }

    std::string savedPath_;
};

TEST_F(ItemActions, OpenCopiesTheFileToTheTemporaryFolderAndHandsItOnAsOneArgument) {
    const std::string opened = fakeOpener();
    window();
    explore();
    TRecovery& engine = *w().recovery;
    engine.FSaveFolder = dir_.file("chosen") + "/";
    engine.setOption(false, ropt_AutoOverwrite);

    selectRows({"My Photo.jpg"});
    answer_ = mrYes;
    action("ActionOpenItem")->trigger();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].caption, kv::tr("other_question"));
    // The question names the whole folder the copy goes to, so that the
    // user can find it.
    EXPECT_NE(questions_[0].text.find(engine.FTempFolder), std::string::npos) << questions_[0].text;

    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(opened), 10000);
    std::istringstream lines(kvtest::ReadTextFile(opened));
    std::string count;
    std::string path;
    std::getline(lines, count);
    std::getline(lines, path);
    EXPECT_EQ(count, "1");
    // The copy lies in the engine's private temporary folder, with the
    // photo's bytes.
    EXPECT_TRUE(fs::path(path).is_absolute()) << path;
    const std::string temp = fs::weakly_canonical(engine.FTempFolder).string() + "/";
    EXPECT_EQ(fs::weakly_canonical(path).string().rfind(temp, 0), 0u) << path;
    EXPECT_EQ(kvtest::ReadTextFile(path),
              kvtest::ReadTextFile(kvtest::FixturePath("app", "photo.jpg")));
    // The user's save settings are as they were.
    EXPECT_EQ(engine.FSaveFolder, dir_.file("chosen") + "/");
    EXPECT_FALSE(engine.hasOption(ropt_AutoOverwrite));
    EXPECT_FALSE(w().silentSave);

    // "Yes to all" once: no more questions.
    fs::remove(opened);
    answer_ = mrYesToAll;
    action("ActionOpenItem")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(opened), 10000);
    fs::remove(opened);
    action("ActionOpenItem")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(opened), 10000);
    EXPECT_EQ(questions_.size(), 2u);
}

TEST_F(ItemActions, OpenAnsweredNoCopiesNothingAndOpenOnAFolderMovesIntoIt) {
    const std::string opened = fakeOpener();
    window();
    explore();
    selectRows({"Notes.txt"});
    answer_ = mrNo;
    action("ActionOpenItem")->trigger();
    QTest::qWait(200);
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_FALSE(fs::exists(fs::path(w().recovery->FTempFolder) / "Notes.txt"));

    selectRows({"Letters"});
    action("ActionOpenItem")->trigger();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{MakeValidFileName("abc letter.txt")}));
    // Parent folder goes back up; on the top node it does nothing.
    action("ActionParentFolder")->setEnabled(true);
    action("ActionParentFolder")->trigger();
    EXPECT_GE(rowOf("Letters"), 0);
    TResultTreeNode* top = tree().getFirstSelected();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->getParent(), nullptr);
    action("ActionParentFolder")->setEnabled(true);
    action("ActionParentFolder")->trigger();
    EXPECT_EQ(tree().getFirstSelected(), top);
}

TEST_F(ItemActions, EnterOpensAndBackspaceGoesUpWhereAResultViewHasTheFocus) {
    window();
    explore();
    selectRows({"Letters"});
    QTest::keyClick(&grid(), Qt::Key_Return);
    EXPECT_EQ(listedNames(), (std::vector<std::string>{MakeValidFileName("abc letter.txt")}));

    // Typing in the search field keeps its Backspace.
    selectRows({"abc letter.txt"});
    w().EditSearch->setFocus();
    w().EditSearch->setText("abc");
    QTest::keyClick(w().EditSearch, Qt::Key_Backspace);
    EXPECT_EQ(w().EditSearch->text(), "ab");
    EXPECT_LT(rowOf("Letters"), 0);

    selectRows({"abc letter.txt"});
    QTest::keyClick(&grid(), Qt::Key_Backspace);
    EXPECT_GE(rowOf("Letters"), 0);
}

TEST_F(ItemActions, ViewShowsTheFileCentredOnTheMainWindow) {
    window();
    explore();
    TViewerForm viewer;
    TForm1::TToolWindows tools = w().toolWindows();
    tools.viewer = &viewer;
    w().setToolWindows(tools);
    w().move(40, 30);
    selectRows({"Notes.txt"});
    action("ActionView")->trigger();
    ASSERT_TRUE(viewer.isVisible());
    ExpectPlacedOnScreenOver(viewer, w());
    viewer.hide();
    w().setToolWindows({progress_.get()});
}

TEST_F(ItemActions, SearchEndsWithTheResultsFolderSelectedAndItsHitsListed) {
    window();
    explore();
    // After a scan for lost volumes: the page still shows the search's own
    // header, not the disk step's.
    w().recovery->FScanType = scanLostVolumes;
    w().EditSearch->setText("abc");
    w().itemActions().ActionSearchExecute();
    TVolumeItem* results = w().recovery->SearchResultsFolder;
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(w().resultViews().getNodeItem(tree().getFirstSelected()), results);
    std::vector<std::string> hits = listedNames();
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"ABCDEF.TXT", MakeValidFileName("abc letter.txt")}));
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(),
              kv::tr("core_SearchResults"));
    EXPECT_EQ(w().wizard().LabelWizardHeaderText()->text().toStdString(), "2 items found");

    // A second search, after the tree sorted the root's children (the
    // results folder now stands before the files): the file is found once,
    // and the folder's count in the tree is the number of rows.
    w().EditSearch->setText("abcdef");
    w().itemActions().ActionSearchExecute();
    EXPECT_EQ(listedNames(), std::vector<std::string>{"ABCDEF.TXT"});
    TResultTreeNode* node = tree().getFirstSelected();
    ASSERT_NE(node, nullptr);
    const std::string nodeText = tree()
                                     .model()
                                     ->data(tree().model()->indexOf(node), Qt::DisplayRole)
                                     .toString()
                                     .toStdString();
    EXPECT_EQ(nodeText, kv::tr("core_SearchResults") + " (1)");

    // Too short: a warning, no search.
    LogCapture::instance().clear();
    w().EditSearch->setText("ab");
    w().itemActions().ActionSearchExecute();
    EXPECT_TRUE(logged("keyword too short"));
    EXPECT_FALSE(logged("TForm1.RecoveryThreadFinished search finished"));

    // The fuzzy option reaches the engine.
    action("ActionFuzzySearch")->trigger();
    EXPECT_TRUE(action("ActionFuzzySearch")->isChecked());
    w().EditSearch->setText("abd");
    w().itemActions().ActionSearchExecute();
    EXPECT_TRUE(w().recovery->hasOption(ropt_FuzzySearch));
}

// Images are opened read-only: the user hears so before being asked to
// confirm a wipe that could only fail, and the image stays as it was.
TEST_F(ItemActions, WipeOnADiskImageSaysImagesAreReadOnlyAndAsksNothing) {
    window();
    explore();
    const std::string before = kvtest::ReadTextFile(image_);
    selectRows({"Gone one.txt"});
    answer_ = mrYes;
    action("ActionWipeItem")->trigger();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_NE(questions_[0].text.find("read-only"), std::string::npos) << questions_[0].text;
    EXPECT_NE(questions_[0].text.find(image_), std::string::npos) << questions_[0].text;
    EXPECT_EQ(questions_[0].buttons.size(), 1u);
    EXPECT_FALSE(logged("TForm1.ActionWipeItemExecute: finished"));
    EXPECT_GE(rowOf("Gone one.txt"), 0);
    EXPECT_EQ(kvtest::ReadTextFile(image_), before);
}

TEST_F(ItemActions, SkipTwiceLeavesTheItemsAsTheyWere) {
    window();
    explore();
    selectRows({"Notes.txt", "ABCDEF.TXT"});
    action("ActionSkipItem")->trigger();
    EXPECT_TRUE(itemAt(rowOf("Notes.txt"))->hasStatus(SKIPFOREACH));
    EXPECT_TRUE(itemAt(rowOf("ABCDEF.TXT"))->hasStatus(SKIPFOREACH));
    EXPECT_FALSE(itemAt(rowOf("My Photo.jpg"))->hasStatus(SKIPFOREACH));
    action("ActionSkipItem")->trigger();
    EXPECT_FALSE(itemAt(rowOf("Notes.txt"))->hasStatus(SKIPFOREACH));
    EXPECT_FALSE(itemAt(rowOf("ABCDEF.TXT"))->hasStatus(SKIPFOREACH));
}

TEST_F(ItemActions, SelectAllSelectsTheViewOfTheActiveTab) {
    window("[thumbnailbrowser]\nenable=true\n");
    explore();
    TResultViews& views = w().resultViews();
    TThumbBrowser* thumbs = views.thumbBrowser();
    ASSERT_NE(thumbs, nullptr);
    const int rows = w().tableModel->getRowCount();
    ASSERT_GT(rows, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return thumbs->ItemCount() == rows; }));

    views.PageControlRecover()->setCurrentWidget(views.TabSheetThumbnails());
    action("ActionSelectAll")->trigger();
    EXPECT_EQ(thumbs->getSelectedCount(), rows);

    views.PageControlRecover()->setCurrentWidget(views.TabSheetTable());
    action("ActionSelectAll")->trigger();
    EXPECT_EQ(grid().getSelectedCount(), rows);
}

TEST_F(ItemActions, WipeOfDeletedEntriesLeavesACleanFileSystem) {
    if (std::system("command -v fsck.fat > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
    }
    window();
    // A writable copy of the volume: a block device whose bytes are the
    // image's, held in memory (image files are read-only disks).
    auto io = std::make_shared<kvtest::TFakeBlockIO>();
    auto platform = std::make_shared<TPlatform>();
    std::ofstream(dir_.file("mountinfo")).close();
    platform->paths.mountInfo = dir_.file("mountinfo");
    platform->io = io;
    const std::string unpacked = kvtest::UnpackFixture("app", "items.img", dir_);
    ASSERT_FALSE(unpacked.empty());
    const std::string bytes = kvtest::ReadTextFile(unpacked);
    io->nodes["/dev/kvwipe0"].data.assign(bytes.begin(), bytes.end());
    explore(std::make_unique<TMacDisk>("kvwipe0", platform));
    ASSERT_GE(rowOf("Gone one.txt"), 0);
    ASSERT_GE(rowOf("Gone two.txt"), 0);

    // "No" changes nothing.
    selectRows({"Gone one.txt", "Gone two.txt"});
    answer_ = mrNo;
    action("ActionWipeItem")->trigger();
    EXPECT_GE(rowOf("Gone one.txt"), 0);
    EXPECT_EQ(
        std::string(io->nodes["/dev/kvwipe0"].data.begin(), io->nodes["/dev/kvwipe0"].data.end()),
        bytes);

    answer_ = mrYes;
    selectRows({"Gone one.txt", "Gone two.txt"});
    action("ActionWipeItem")->trigger();
    EXPECT_TRUE(logged("TForm1.ActionWipeItemExecute: finished. CreateReport=0"));
    EXPECT_EQ(rowOf("Gone one.txt"), -1);
    EXPECT_EQ(rowOf("Gone two.txt"), -1);
    EXPECT_GE(rowOf("Notes.txt"), 0);

    w().setTreeModel(nullptr);
    w().setTableModel(nullptr);
    w().recovery->setDisk(nullptr);
    const std::vector<uint8_t>& wiped = io->nodes["/dev/kvwipe0"].data;
    const std::string copy = dir_.file("wiped.img");
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(wiped.data()),
               static_cast<std::streamsize>(wiped.size()));
    const std::string check = "fsck.fat -n '" + copy + "' > '" + dir_.file("fsck.txt") + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << kvtest::ReadTextFile(dir_.file("fsck.txt"));
    // The deleted entries are gone from the root folder; the live ones stay.
    const std::string after(wiped.begin(), wiped.end());
    EXPECT_NE(after, bytes);
    EXPECT_NE(after.find("NOTES   TXT"), std::string::npos);
    // (Their long names, in UTF-16, before and after.)
    for (const std::string& part :
         {std::string("o\0n\0e\0.\0t\0x\0", 12), std::string("t\0w\0o\0.\0t\0x\0", 12)}) {
        EXPECT_NE(bytes.find(part), std::string::npos);
        EXPECT_EQ(after.find(part), std::string::npos);
    }
}

// Deleted exFAT and ext2 files cannot be overwritten one by one: the user
// hears so in words, with what to do instead, before any question, and the
// medium stays as it was (not "reconstructed volumes" or "OS methods").
// The deleted-files scan of a writable copy of the fixture lists the file.
void ItemActions::wipeFoundFileOf(const char* folder, const char* image, TFileSystemType type,
                                  const std::string& file, const std::string& fileSystem) {
    RegisterAllReaders();
    window();
    auto io = std::make_shared<kvtest::TFakeBlockIO>();
    auto platform = std::make_shared<TPlatform>();
    std::ofstream(dir_.file("mountinfo")).close();
    platform->paths.mountInfo = dir_.file("mountinfo");
    platform->io = io;
    const std::string unpacked = kvtest::UnpackFixture(folder, image, dir_);
    ASSERT_FALSE(unpacked.empty());
    const std::string bytes = kvtest::ReadTextFile(unpacked);
    std::vector<uint8_t>& device = io->nodes["/dev/kvwipe0"].data;
    device.assign(bytes.begin(), bytes.end());
    disk_ = std::make_unique<TMacDisk>("kvwipe0", platform);
    ASSERT_TRUE(w().recovery->setDisk(disk_.get()));
    w().recovery->FScanType = scanDeletedFiles;
    w().recovery->FFileSystems = fileSystemBit(type);
    w().recovery->startScan();
    progress_->ShowModal();
    w().recovery->waitForActiveRecoveryThread();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    ASSERT_TRUE(showFolderOf(file)) << file;

    // The advice names only a tool the settings let the user reach, and
    // the way to it: the Disk tools scenario when it is shown, else the
    // Expert menu, switched on in the options first when it is hidden.
    struct TCase {
        std::vector<std::pair<const char*, bool>> settings;  // section "main"
        bool expert;
        const char* advice;  // nullptr: none
    };
    const std::vector<TCase> cases = {
        {{}, false, "other_wipeadvice_enableexpert"},
        {{}, true, "other_wipeadvice_expert"},
        {{{"visibleScanDiskTools", true}}, false, "other_wipeadvice_disktools"},
        {{{"visibleScanDiskTools", true}}, true, "other_wipeadvice_disktools"},
        {{{"visibleScanDiskTools", true}, {"actionWipeDiskVisible", false}},
         false,
         "other_wipeadvice_disktools_cleanup"},
        {{{"visibleScanDiskTools", true}, {"actionCleanUpDiskVisible", false}},
         false,
         "other_wipeadvice_disktools_wipe"},
        // Shown but disabled, the scenario leads nowhere.
        {{{"visibleScanDiskTools", true}, {"enableScanDiskTools", false}},
         false,
         "other_wipeadvice_enableexpert"},
        {{{"actionWipeDiskVisible", false}}, true, nullptr},
        {{{"actionOptionsVisible", false}}, false, nullptr},
    };
    for (const TCase& c : cases) {
        for (const char* key :
             {"visibleScanDiskTools", "enableScanDiskTools", "actionWipeDiskVisible",
              "actionCleanUpDiskVisible", "actionOptionsVisible"}) {
            bool value = std::string(key) != "visibleScanDiskTools";
            for (const auto& [name, set] : c.settings) {
                value = std::string(name) == key ? set : value;
            }
            globalConfig->setValue("main", key, value);
        }
        w().expertMode = c.expert;
        const std::string expected =
            trFmt("other_wipenotonebyone", fileSystem) +
            (c.advice != nullptr ? " " + std::string(kv::tr(c.advice)) : std::string());

        questions_.clear();
        answer_ = mrYes;
        grid().setFocus();
        QCoreApplication::processEvents();
        grid().setAllSelected(false, false);
        grid().setSelection(exactRow(file), true, false);
        w().setCurrItem(itemAt(exactRow(file)));
        w().UpdateActionStatus();
        action("ActionWipeItem")->trigger();
        ASSERT_EQ(questions_.size(), 1u);
        const std::string& text = questions_[0].text;
        EXPECT_EQ(text, expected) << c.advice;
        EXPECT_EQ(text.find("OS methods"), std::string::npos) << text;
    }
    // The words the user reads: the one-by-one reason, and no tool the
    // default settings hide.
    EXPECT_NE(kv::tr("other_wipenotonebyone").find("one by one"), std::string::npos);
    EXPECT_NE(kv::tr("other_wipeadvice_enableexpert")
                  .find("\"Extras > Options, View, Enable expert mode, then Expert > Wipe disk\""),
              std::string::npos);
    EXPECT_EQ(kv::tr("other_wipeadvice_enableexpert").find("Clean up"), std::string::npos);
    EXPECT_NE(kv::tr("other_wipeadvice_expert").find("\"Expert > Wipe disk\""), std::string::npos);
    EXPECT_NE(kv::tr("other_wipeadvice_disktools").find("\"Disk tools, Clean up free space\""),
              std::string::npos);
    EXPECT_FALSE(logged("TForm1.ActionWipeItemExecute: finished"));
    EXPECT_EQ(std::string(device.begin(), device.end()), bytes);
    w().setTreeModel(nullptr);
    w().setTableModel(nullptr);
    w().recovery->setDisk(nullptr);
}

// Where a rebuilt volume's files lie is the scan's guess: the wipe is refused
// before any question, with the reason and what to do instead, and the
// medium stays as it was.
TEST_F(ItemActions, FilesOfARebuiltVolumeAreRefusedBeforeTheWipe) {
    window();
    auto io = std::make_shared<kvtest::TFakeBlockIO>();
    auto platform = std::make_shared<TPlatform>();
    std::ofstream(dir_.file("mountinfo")).close();
    platform->paths.mountInfo = dir_.file("mountinfo");
    platform->io = io;
    const std::string unpacked = kvtest::UnpackFixture("app", "items.img", dir_);
    ASSERT_FALSE(unpacked.empty());
    const std::string bytes = kvtest::ReadTextFile(unpacked);
    io->nodes["/dev/kvwipe0"].data.assign(bytes.begin(), bytes.end());
    explore(std::make_unique<TMacDisk>("kvwipe0", platform));
    ASSERT_GE(rowOf("Gone one.txt"), 0);
    itemAt(rowOf("Gone one.txt"))->getVolume()->setFlags(flag_fsreconstructed, true);

    selectRows({"Gone one.txt", "Notes.txt"});
    answer_ = mrYes;
    action("ActionWipeItem")->trigger();
    ASSERT_EQ(questions_.size(), 1u);
    const std::string& text = questions_[0].text;
    EXPECT_EQ(text.rfind(kv::tr("other_wipenotrebuilt"), 0), 0u) << text;
    EXPECT_NE(text.find("Wipe disk"), std::string::npos) << "the advice: " << text;
    EXPECT_EQ(text.find("wiped already"), std::string::npos) << text;
    EXPECT_EQ(questions_[0].buttons.size(), 1u);
    EXPECT_FALSE(logged("TForm1.ActionWipeItemExecute: finished"));
    EXPECT_GE(rowOf("Gone one.txt"), 0);
    EXPECT_EQ(
        std::string(io->nodes["/dev/kvwipe0"].data.begin(), io->nodes["/dev/kvwipe0"].data.end()),
        bytes);
}

TEST_F(ItemActions, DeletedExfatFilesCannotBeWipedOneByOneAndTheUserHearsWhatToDo) {
    wipeFoundFileOf("exfat", "deleted.img", fsExFAT, "gone_contig.bin", "exFAT");
}

TEST_F(ItemActions, DeletedExt2FilesCannotBeWipedOneByOneAndTheUserHearsWhatToDo) {
    // The scan names a deleted inode by its number.
    wipeFoundFileOf("ext2", "deleted-ext2.img", fsEXT2, "inode 17", "ext2/ext3");
}

// The file viewer and the properties window hold the file being wiped: they
// let go of it before the wipe frees it, and nothing reads it afterwards.
TEST_F(ItemActions, WipingTheViewedFileLeavesNoWindowOnTheFreedItem) {
    window();
    auto io = std::make_shared<kvtest::TFakeBlockIO>();
    auto platform = std::make_shared<TPlatform>();
    std::ofstream(dir_.file("mountinfo")).close();
    platform->paths.mountInfo = dir_.file("mountinfo");
    platform->io = io;
    const std::string unpacked = kvtest::UnpackFixture("app", "items.img", dir_);
    ASSERT_FALSE(unpacked.empty());
    const std::string bytes = kvtest::ReadTextFile(unpacked);
    io->nodes["/dev/kvwipe1"].data.assign(bytes.begin(), bytes.end());
    explore(std::make_unique<TMacDisk>("kvwipe1", platform));
    TViewerForm viewer;
    TFormProperties properties;
    TForm1::TToolWindows tools = w().toolWindows();
    tools.viewer = &viewer;
    tools.properties = &properties;
    w().setToolWindows(tools);

    selectRows({"Gone one.txt"});
    action("ActionView")->trigger();
    ASSERT_NE(viewer.stream(), nullptr);
    action("ActionProperties")->trigger();
    ASSERT_NE(properties.Item(), nullptr);
    EXPECT_EQ(properties.valueOf("prop_itemname"), "Gone_one.txt");
    answer_ = mrYes;
    action("ActionWipeItem")->trigger();
    EXPECT_EQ(rowOf("Gone one.txt"), -1);

    // The hex view paints what its stream holds: a stream left on the freed
    // item would read it here.
    viewer.show();
    viewer.viewer()->grab();
    EXPECT_EQ(viewer.stream(), nullptr);
    EXPECT_EQ(properties.Item(), nullptr);
    EXPECT_FALSE(properties.countRunning());
    viewer.hide();
    w().setToolWindows({progress_.get()});
}

TEST_F(ItemActions, HtmlReportEscapesTheDiskNameInItsTitle) {
    window("[appname]\nlong=Kv <b>&amp;\n");
    explore();
    const std::string report = dir_.file("report.html");
    w().itemActions().reportFileHook = [&report](const std::string& proposed) {
        EXPECT_EQ(proposed, "report.html");
        return std::optional<std::string>(report);
    };
    selectRows({"Letters"});
    w().setWindowTitle("Kv <b>\"x\" & 'y'</b> - disk<1>");
    action("ActionSaveFolderReport")->trigger();
    const std::string html = kvtest::ReadTextFile(report);
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find("<br>Kv &lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt; - "
                        "disk&lt;1&gt;</h3>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<b>\"x\""), std::string::npos);
    EXPECT_NE(html.find(MakeValidFileName("abc letter.txt")), std::string::npos);

    // A file that cannot be made: an error line, no report.
    w().itemActions().reportFileHook = [this](const std::string&) {
        return std::optional<std::string>(dir_.file("missing/folder/report.html"));
    };
    action("ActionSaveFolderReport")->trigger();
    EXPECT_TRUE(logged("TTextReaderWriter.CreationError, filename=" +
                       dir_.file("missing/folder/report.html")));
}

TEST_F(ItemActions, TextReportOfTheSelectionGoesToTheLogFile) {
    window();
    explore();
    const std::string logFile = dir_.file("log.txt");
    auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::INFO, logFile, false, true);
    TLogSink* added = sink.get();
    globalLogger().AddSink(std::move(sink));
    selectRows({"Letters"});
    action("ActionAddToScanReport")->trigger();
    added->setEnabled(false);
    globalLogger().FlushFileSinks();
    const std::string log = kvtest::ReadTextFile(logFile);
    // One REPORT message: the title line, then the folder's rows on lines of
    // their own.
    const size_t title = log.find("REPORT");
    ASSERT_NE(title, std::string::npos) << log;
    const size_t row = log.find(MakeValidFileName("abc letter.txt"), title);
    EXPECT_NE(row, std::string::npos) << log;
}

// The toolbar's Save is pressed as the user presses it. After a search the
// focus stays in the search field, where Save has nothing to act on: the
// button must look as disabled as its action is (it once looked enabled, and
// a press did nothing). With the focus on the results in the tree it runs.
TEST_F(ItemActions, TheToolbarSaveLooksAsItsActionIsAndAPressRunsIt) {
    window();
    explore();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    w().EditSearch->setFocus();
    w().EditSearch->setText("abc");
    w().itemActions().ActionSearchExecute();
    QCoreApplication::processEvents();
    QToolButton* button = w().ToolButtonSave;
    ASSERT_TRUE(button->isVisible());
    EXPECT_FALSE(action("ActionSave")->isEnabled());
    EXPECT_FALSE(button->isEnabled());

    int asked = 0;
    w().saveDestination().saveDialogHook = [&](const TSaveDestination::TSaveDialogRequest&) {
        ++asked;
        return std::optional<std::string>();
    };
    TResultTreeNode* results = tree().getFirstSelected();
    ASSERT_NE(results, nullptr);
    QTest::mouseClick(tree().viewport(), Qt::LeftButton, {},
                      tree().visualRect(tree().model()->indexOf(results)).center());
    QCoreApplication::processEvents();
    ASSERT_TRUE(tree().hasFocus());
    EXPECT_TRUE(action("ActionSave")->isEnabled());
    EXPECT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(logged("TForm1.ActionSaveExecute"));
    EXPECT_EQ(asked, 1);
}

// Options and About are windows of their own: while one is open, and when it
// closes before the main window is active again, Save and Wipe stay as the
// selection in the view that keeps the focus makes them.
TEST_F(ItemActions, SaveAndWipeStayEnabledWhileAnotherWindowIsOpenAndAfter) {
    window();
    explore();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    selectRows({"Letters"});
    ASSERT_TRUE(action("ActionSave")->isEnabled());
    ASSERT_TRUE(action("ActionWipeItem")->isEnabled());
    {
        QDialog other(&w());  // stands for Options or About
        auto* edit = new QLineEdit(&other);
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        edit->setFocus();
        QCoreApplication::processEvents();
        // What applying the options does.
        w().UpdateActionStatus();
        EXPECT_TRUE(action("ActionSave")->isEnabled());
        EXPECT_TRUE(action("ActionWipeItem")->isEnabled());
        other.hide();
        w().UpdateActionStatus();
        EXPECT_TRUE(action("ActionSave")->isEnabled());
    }
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    QCoreApplication::processEvents();
    EXPECT_TRUE(action("ActionSave")->isEnabled());
    EXPECT_TRUE(action("ActionWipeItem")->isEnabled());
    EXPECT_TRUE(w().ToolButtonSave->isEnabled());
}

// With check boxes the checked items are what Save and Wipe take: both are
// on while anything is checked, wherever the focus is (the thumbnails' tab,
// the search field), and off again when nothing is.
TEST_F(ItemActions, WithCheckBoxesSaveIsOnWhileAnythingIsChecked) {
    window("[main]\nuseCheckBoxes=true\n");
    explore();
    w().EditSearch->setFocus();
    QCoreApplication::processEvents();
    w().UpdateActionStatus();
    EXPECT_FALSE(action("ActionSave")->isEnabled());
    TVolumeItem* letters = itemAt(rowOf("Letters"));
    ASSERT_NE(letters, nullptr);
    letters->setChecked(true);
    w().UpdateActionStatus();
    EXPECT_TRUE(action("ActionSave")->isEnabled());
    EXPECT_TRUE(action("ActionWipeItem")->isEnabled());
    letters->setChecked(false);
    w().UpdateActionStatus();
    EXPECT_FALSE(action("ActionSave")->isEnabled());
}

}  // namespace
}  // namespace kv::test::test_itemactions
