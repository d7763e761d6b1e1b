// The recover page's folder tree and file list over real results: a FAT
// volume made by mkfs.fat and mtools (explored as the explore scenario does)
// and a deleted-files scan of the demonstration card run by the engine on its
// worker thread. Clicks, keys and edits go through the widgets.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/main.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/wizard.h"
#include "carving/rawanalyser.h"
#include "disks/imagedisk.h"
#include "engine/recoverymounter.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/lang.h"
#include "fs/fat/fat.h"
#include "fs/fat/support_fat.h"
#include "support/config.h"
#include "support/tempdir.h"
#include "views/datetext.h"
#include "views/tablebrowser.h"

namespace kv::test_resultviews {
namespace {

// Reaches the style options the tree's delegate paints a row with, to find
// where a row's check box is.
class TOptionPeek : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::initStyleOption;
};

struct TListedEntry {
    std::string name;
    bool folder = false;
    int64_t size = -1;
};

// The entries the tools put directly into a folder ("" for the root), under
// the names the reader shows.
std::map<std::string, TListedEntry> listedChildren(const std::string& image,
                                                   const std::string& folder) {
    std::map<std::string, TListedEntry> children;
    for (const kvtest::TFixtureEntry& entry : kvtest::FixtureFiles(image)) {
        const size_t slash = entry.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash);
        if (parent != folder) {
            continue;
        }
        const std::string name = kvtest::ShownPath(
            slash == std::string::npos ? entry.path : entry.path.substr(slash + 1));
        children[name] = {name, entry.folder, entry.size};
    }
    return children;
}

class ResultViews : public ::testing::Test {
protected:
    void SetUp() override {
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        progress_ = std::make_unique<TProgressForm>();
        setQuestionHandler([](const TQuestion&) { return mrOk; });
        registerFATFileSystem();
        registerCarvingAnalyser();
    }
    void TearDown() override {
        setQuestionHandler(nullptr);
        window_.reset();
        progress_.reset();
        globalConfig.reset();
        globalLanguage = std::make_unique<TLanguage>();
    }

    // The window with its result views, shown on the recover page.
    TForm1& window(const std::string& config = "") {
        kvtest::useTestConfig(dir_.file("default.ini"), config);

        window_ = std::make_unique<TForm1>();
        window_->firstActivation = false;
        window_->setToolWindows({progress_.get()});
        window_->connectProgressForm();
        window_->resultViews().createResultViews();
        window_->wizard().PageControlWizardContent()->setCurrentWidget(
            window_->wizard().TabSheetWizardRecover());
        window_->resize(1100, 800);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }

    // The FAT fixture as the explore scenario shows it: the volume's tree
    // installed, its root node selected and opened one level.
    void explore(const std::string& image) {
        const std::string path = kvtest::UnpackImage(image, dir_);
        ASSERT_FALSE(path.empty());
        disk_ = std::make_unique<TImageDisk>(path);
        TForm1& w = *window_;
        ASSERT_TRUE(w.recovery->setDisk(disk_.get()));
        w.recovery->openDiskAsVolume(true);
        ASSERT_NE(w.recovery->getRootItem(), nullptr);
        w.setTableModel(nullptr);
        w.setTreeModel(std::make_unique<TVolumeTreeModel>(w.recovery.get()));
        TResultTreeNode* top = model().getFirstTopNode();
        ASSERT_NE(top, nullptr);
        w.resultViews().resultTree()->selectNode(top);
        w.resultViews().expandNodeLevels(top, 1);
        QCoreApplication::processEvents();
    }

    TResultTreeModel& model() { return *window_->resultViews().resultTree()->model(); }
    TRecoveryDrawGrid& grid() { return *window_->resultViews().NewFileListGrid(); }

    TVolumeItem* itemOf(TResultTreeNode* node) {
        TBaseObject* data = nullptr;
        window_->resultViews().ensureNodeData(node, data);
        return dynamic_cast<TVolumeItem*>(data);
    }
    // The child node of parent showing the folder of that name.
    TResultTreeNode* childNamed(TResultTreeNode* parent, const std::string& name) {
        window_->resultViews().resultTree()->expandNode(parent);
        QCoreApplication::processEvents();
        for (int i = 0; i < parent->getChildCount(); ++i) {
            TVolumeItem* item = itemOf(parent->getChild(i));
            if (item != nullptr && item->getName() == name) {
                return parent->getChild(i);
            }
        }
        return nullptr;
    }
    // The node of a folder path ("" for the volume's root).
    TResultTreeNode* nodeOfPath(const std::string& path) {
        TResultTreeNode* node = model().getFirstTopNode();
        std::stringstream parts(path);
        std::string part;
        while (node != nullptr && std::getline(parts, part, '/')) {
            node = childNamed(node, kvtest::ShownPath(part));
        }
        return node;
    }
    void clickNode(TResultTreeNode* node) {
        TResultTreeView* tree = window_->resultViews().resultTree();
        const QModelIndex index = model().indexOf(node);
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
    }
    void clickNodeCheckBox(TResultTreeNode* node) {
        TResultTreeView* tree = window_->resultViews().resultTree();
        const QModelIndex index = model().indexOf(node);
        tree->scrollTo(index);
        QStyleOptionViewItem option;
        option.initFrom(tree->viewport());
        TOptionPeek().initStyleOption(&option, index);
        option.rect = tree->visualRect(index);
        const QRect box =
            tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    }
    void clickCell(int col, int row, Qt::KeyboardModifiers modifiers = {}) {
        grid().scrollTo(grid().model()->index(row - 1, col));
        QTest::mouseClick(grid().viewport(), Qt::LeftButton, modifiers,
                          grid().CellRect(col, row).center());
    }
    void clickHeader(int col) {
        QTest::mouseClick(grid().horizontalHeader()->viewport(), Qt::LeftButton, {},
                          grid().CellRect(col, 0).center());
    }
    TVolumeItem* rowItem(int index) {
        return dynamic_cast<TVolumeItem*>(window_->tableModel->getRowObject(index));
    }
    // The names of the list's files, top to bottom.
    std::vector<std::string> fileNamesShown() {
        std::vector<std::string> names;
        for (int i = 0; i < grid().itemCount(); ++i) {
            if (!rowItem(i)->isContainer()) {
                names.push_back(rowItem(i)->getName());
            }
        }
        return names;
    }
    int rowOfName(const std::string& name) {
        for (int i = 0; i < grid().itemCount(); ++i) {
            if (rowItem(i)->getName() == name) {
                return i + 1;
            }
        }
        return -1;
    }

    kvtest::TTempDir dir_;
    TFileSystemRegistrySnapshot registry_;
    // Declared before the window: the engine lets go of the disk first.
    std::unique_ptr<TImageDisk> disk_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TForm1> window_;
};

TEST_F(ResultViews, ClickingAFolderListsWhatTheToolsPutIntoIt) {
    TForm1& w = window();
    explore("fat12.img");
    EXPECT_TRUE(model().getFirstTopNode()->isExpanded());
    for (const std::string folder :
         {"", "Scratch", "DIR1", "DIR1/DIR2", "DIR1/DIR2/DIR3", "Deleted folder"}) {
        SCOPED_TRACE(folder);
        TResultTreeNode* node = nodeOfPath(folder);
        ASSERT_NE(node, nullptr);
        clickNode(node);
        EXPECT_TRUE(w.resultViews().treeClickedLast());
        EXPECT_EQ(w.currentItem, itemOf(node));

        const std::map<std::string, TListedEntry> expected = listedChildren("fat12.img", folder);
        ASSERT_EQ(grid().itemCount(), static_cast<int>(expected.size()));
        ASSERT_EQ(grid().RowCount(), static_cast<int>(expected.size()) + 1);
        for (int i = 0; i < grid().itemCount(); ++i) {
            std::string name;
            w.tableModel->getCellText(i, 1, name);
            SCOPED_TRACE(name);
            const auto listed = expected.find(name);
            ASSERT_NE(listed, expected.end());
            EXPECT_EQ(rowItem(i)->isContainer(), listed->second.folder);
            if (!listed->second.folder) {
                EXPECT_EQ(rowItem(i)->getSize(), listed->second.size);
            }
        }
    }
}

TEST_F(ResultViews, ScanInstallsTheTreeAndOpensItsRootOneLevel) {
    TForm1& w = window();
    const std::string path = dir_.file("demo.img");
    std::filesystem::copy_file(KV_SOURCE_DIR "/resources/demo/images/demo.img", path);
    disk_ = std::make_unique<TImageDisk>(path);
    ASSERT_TRUE(w.recovery->setDisk(disk_.get()));
    w.recovery->FScanType = scanDeletedFiles;
    w.recovery->FFileSystems = fileSystemBit(fsFAT) | fileSystemBit(fsRaw);

    w.recovery->startScan();
    progress_->ShowModal();
    w.recovery->waitForActiveRecoveryThread();

    ASSERT_EQ(model().getTopNodeCount(), 1);
    TResultTreeNode* top = model().getFirstTopNode();
    EXPECT_EQ(itemOf(top), w.recovery->getRootItem());
    EXPECT_TRUE(top->isExpanded());
    // One level only: the folders below the root stay closed.
    ASSERT_GT(top->getChildCount(), 0);
    for (int i = 0; i < top->getChildCount(); ++i) {
        EXPECT_FALSE(top->getChild(i)->isExpanded());
    }
    // The carved photos are found under the category folders, beside the
    // volumes found.
    TResultTreeNode* jpeg = nullptr;
    for (int i = 0; i < top->getChildCount() && jpeg == nullptr; ++i) {
        jpeg = childNamed(top->getChild(i), "jpeg");
    }
    ASSERT_NE(jpeg, nullptr);
    clickNode(jpeg);
    EXPECT_EQ(grid().itemCount(), 4);
}

TEST_F(ResultViews, HeaderClicksSortByNameAndSizeAndTheOthersDoNothing) {
    window();
    explore("fat12.img");
    clickNode(model().getFirstTopNode());
    TVolume* volume = window_->recovery->getAnalyseVolume();
    ASSERT_NE(volume, nullptr);

    std::vector<std::string> byName = fileNamesShown();
    const auto caseless = [](std::string a, std::string b) {
        const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
        std::transform(a.begin(), a.end(), a.begin(), lower);
        std::transform(b.begin(), b.end(), b.begin(), lower);
        return a < b;
    };
    ASSERT_TRUE(std::is_sorted(byName.begin(), byName.end(), caseless));

    // Size first, so that "Name" then sorts by name in the current direction.
    clickHeader(3);
    EXPECT_EQ(volume->getSortType(), 2);
    clickHeader(1);
    EXPECT_EQ(volume->getSortType(), 1);
    EXPECT_EQ(fileNamesShown(), byName);
    clickHeader(1);
    std::vector<std::string> reversed(byName.rbegin(), byName.rend());
    EXPECT_EQ(fileNamesShown(), reversed);
    EXPECT_EQ(volume->getSortDirection(), 1);

    // Size after a descending name sort: by size, largest first.
    clickHeader(3);
    std::vector<int64_t> sizes;
    for (int i = 0; i < grid().itemCount(); ++i) {
        if (!rowItem(i)->isContainer()) {
            sizes.push_back(rowItem(i)->getSize());
        }
    }
    EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
    EXPECT_EQ(sizes.front(), 1396736);

    // Type and file system have no sort key.
    const std::vector<std::string> before = fileNamesShown();
    for (int col : {2, 6}) {
        clickHeader(col);
        EXPECT_EQ(volume->getSortType(), 2);
        EXPECT_EQ(volume->getSortDirection(), 1);
        EXPECT_EQ(fileNamesShown(), before);
    }
}

TEST_F(ResultViews, RowSelectionFollowsTheModifiers) {
    struct Case {
        const char* config;
        std::vector<std::pair<int, Qt::KeyboardModifiers>> clicks;
        std::vector<int> selected;  // items
        int current;                // item that becomes the current one, -1 none
    };
    const Case cases[] = {
        {"", {{3, Qt::ShiftModifier}}, {}, -1},
        {"", {{2, {}}, {5, Qt::ShiftModifier}}, {1, 2, 3, 4}, 1},
        {"", {{6, {}}, {3, Qt::ShiftModifier}}, {2, 3, 4, 5}, 2},
        {"", {{2, {}}, {5, Qt::ControlModifier}, {2, Qt::ControlModifier}}, {4}, 4},
        {"", {{2, {}}, {5, {}}}, {4}, 4},
        {"[main]\nuseCheckBoxes=true\n", {{2, {}}, {5, Qt::ShiftModifier}}, {4}, 4},
        {"[main]\nuseCheckBoxes=true\n", {{2, {}}, {5, Qt::ControlModifier}}, {4}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config << c.clicks.size() << c.selected.size());
        window(c.config);
        explore("fat12.img");
        clickNode(model().getFirstTopNode());
        for (const auto& [row, modifiers] : c.clicks) {
            clickCell(1, row, modifiers);
        }
        std::vector<int> selected;
        for (int i = grid().getFirstSelected(); i >= 0; i = grid().getNextSelected(i)) {
            selected.push_back(i);
        }
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(window_->currentItem, c.current < 0 ? nullptr : rowItem(c.current));
        EXPECT_TRUE(window_->resultViews().gridClickedLast());
        window_.reset();
        disk_.reset();
    }
}

TEST_F(ResultViews, ListChecksMarkRowsSubFolderNodesAndTheFolderNode) {
    TForm1& w = window("[main]\nuseCheckBoxes=true\n");
    explore("fat12.img");
    TResultTreeNode* dir1 = nodeOfPath("DIR1");
    TResultTreeNode* dir2 = nodeOfPath("DIR1/DIR2");
    TResultTreeNode* dir3 = nodeOfPath("DIR1/DIR2/DIR3");
    ASSERT_NE(dir3, nullptr);
    TVolumeItem* deepFile = itemOf(dir3)->getChild(0, true);
    ASSERT_NE(deepFile, nullptr);
    clickNode(dir1);
    ASSERT_EQ(grid().itemCount(), 4);

    // Right after the click in the tree, a sub-folder's row: its node shows
    // the mark, the folder's node is mixed, and what lies below the
    // sub-folder keeps its marks.
    clickCell(0, rowOfName("DIR2"));
    EXPECT_EQ(w.resultViews().getItemCheckState(0, rowOfName("DIR2")), 1);
    EXPECT_TRUE(itemOf(dir2)->isChecked());
    EXPECT_EQ(dir2->getCheckState(), TNodeCheckState::Checked);
    EXPECT_EQ(dir1->getCheckState(), TNodeCheckState::Mixed);
    EXPECT_FALSE(itemOf(dir3)->isChecked());
    EXPECT_FALSE(deepFile->isChecked());

    // Every row: the node is checked, the sub-folder's node too, but the
    // marks below the sub-folder are left alone.
    for (int row = 1; row <= grid().itemCount(); ++row) {
        if (w.resultViews().getItemCheckState(0, row) == 0) {
            clickCell(0, row);
        }
    }
    for (int i = 0; i < grid().itemCount(); ++i) {
        EXPECT_TRUE(rowItem(i)->isChecked());
    }
    EXPECT_EQ(dir1->getCheckState(), TNodeCheckState::Checked);
    EXPECT_EQ(dir2->getCheckState(), TNodeCheckState::Checked);
    EXPECT_TRUE(itemOf(dir1)->isChecked());
    EXPECT_TRUE(itemOf(dir2)->isChecked());
    EXPECT_FALSE(itemOf(dir3)->isChecked());
    EXPECT_FALSE(deepFile->isChecked());

    // Unchecking the sub-folder's row clears its node; the folder is mixed.
    clickCell(0, rowOfName("DIR2"));
    EXPECT_EQ(dir2->getCheckState(), TNodeCheckState::Unchecked);
    EXPECT_FALSE(itemOf(dir2)->isChecked());
    EXPECT_EQ(dir1->getCheckState(), TNodeCheckState::Mixed);
    EXPECT_TRUE(itemOf(dir1)->isCheckedMixed());
    EXPECT_EQ(w.resultViews().getItemCheckState(0, 0), 0);
}

TEST_F(ResultViews, TreeChecksAfterATreeClickMarkEveryChild) {
    TForm1& w = window("[main]\nuseCheckBoxes=true\n");
    explore("fat12.img");
    TResultTreeNode* dir1 = nodeOfPath("DIR1");
    TResultTreeNode* scratch = nodeOfPath("Scratch");
    ASSERT_NE(scratch, nullptr);

    // After a click in the tree: the folder and all its children.
    clickNode(dir1);
    clickNodeCheckBox(dir1);
    EXPECT_EQ(dir1->getCheckState(), TNodeCheckState::Checked);
    TVolumeItem* folder = itemOf(dir1);
    EXPECT_TRUE(folder->isChecked());
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        EXPECT_TRUE(folder->getChild(i, true)->isChecked()) << folder->getChild(i, true)->getName();
    }
    // The list that shows the folder reads the marks.
    for (int row = 1; row <= grid().itemCount(); ++row) {
        EXPECT_EQ(w.resultViews().getItemCheckState(0, row), 1);
    }
    // Unchecked again: all of them cleared.
    clickNodeCheckBox(dir1);
    EXPECT_FALSE(folder->isChecked());
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        EXPECT_FALSE(folder->getChild(i, true)->isChecked());
    }

    // A mark set by the program after a click in the list stays on the node's
    // own item.
    clickCell(1, 1);
    EXPECT_FALSE(w.resultViews().treeClickedLast());
    model().setCheckState(scratch, TNodeCheckState::Checked);
    EXPECT_TRUE(itemOf(scratch)->isChecked());
    EXPECT_FALSE(itemOf(scratch)->getChild(0, true)->isChecked());
    model().setCheckState(scratch, TNodeCheckState::Mixed);
    EXPECT_TRUE(itemOf(scratch)->isCheckedMixed());
    EXPECT_TRUE(itemOf(scratch)->isChecked());

    // Space on a node of the tree, after a click in the list, marks it and
    // every child, as a click on its box does.
    clickCell(1, 1);
    TResultTreeView* tree = w.resultViews().resultTree();
    tree->selectNode(dir1);
    QTest::keyClick(tree, Qt::Key_Space);
    EXPECT_EQ(dir1->getCheckState(), TNodeCheckState::Checked);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        EXPECT_TRUE(folder->getChild(i, true)->isChecked()) << folder->getChild(i, true)->getName();
    }
}

TEST_F(ResultViews, InPlaceEditsOfSizeAndName) {
    struct Case {
        int col;
        std::string typed;
        bool escape;
        int64_t userSize;  // expected afterwards
        std::string name;  // expected afterwards
    };
    // README.TXT holds 700 bytes; text that is no number reads as its size.
    const Case cases[] = {
        {3, "abc", false, 700, "README.TXT"},     {3, "-5", false, -1, "README.TXT"},
        {3, "0", false, 0, "README.TXT"},         {3, "1234", false, 1234, "README.TXT"},
        {3, "77", true, -1, "README.TXT"},        {1, "NOTES.TXT", false, -1, "NOTES.TXT"},
        {1, "NOTES.TXT", true, -1, "README.TXT"},
    };
    TForm1& w = window();
    explore("fat12.img");
    clickNode(model().getFirstTopNode());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const int row = std::max(rowOfName("README.TXT"), rowOfName("NOTES.TXT"));
        ASSERT_GT(row, 0);
        TVolumeItem* item = rowItem(row - 1);
        item->setName("README.TXT");
        item->setUserSize(-1);
        clickCell(1, row);
        ASSERT_EQ(w.currentItem, item);
        // What the rename and resize actions do to start an edit.
        grid().setEditingEnabled(true);
        grid().setRowSelect(false);
        grid().setCol(c.col);
        grid().setEditorMode(true);
        ASSERT_TRUE(grid().editorMode());
        grid().setEditorText(QString());
        QTest::keyClicks(grid().editor(), QString::fromStdString(c.typed));
        QTest::keyClick(grid().editor(), c.escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_FALSE(grid().editorMode());
        EXPECT_FALSE(grid().editingEnabled());
        EXPECT_TRUE(grid().rowSelect());
        EXPECT_EQ(item->getUserSize(), c.userSize);
        EXPECT_EQ(item->getName(), c.name);
    }
}

TEST_F(ResultViews, TypedCharactersJumpToTheNextNameWithThatLetter) {
    TForm1& w = window();
    explore("fat12.img");
    clickNode(model().getFirstTopNode());
    // Names starting with "F": FILLER.BIN then Fragmented_file.bin; one "M".
    const int filler = rowOfName("FILLER.BIN");
    const int fragmented = rowOfName("Fragmented_file.bin");
    const int middle = rowOfName("MIDDLE.BIN");
    ASSERT_GT(filler, 0);
    ASSERT_GT(middle, 0);
    clickCell(1, 1);
    struct Step {
        char key;
        int row;  // where the cursor and the selection are afterwards
    };
    const Step steps[] = {{'f', std::min(filler, fragmented)},
                          {'F', std::max(filler, fragmented)},
                          {'f', std::min(filler, fragmented)},
                          {'m', middle},
                          {'m', middle},
                          {'q', middle}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        QTest::keyClick(&grid(), step.key);
        EXPECT_EQ(grid().Row(), step.row);
        EXPECT_EQ(grid().getFirstSelected(), step.row - 1);
        EXPECT_EQ(grid().getSelectedCount(), 1);
        EXPECT_EQ(w.currentItem, rowItem(step.row - 1));
    }
}

TEST_F(ResultViews, WithoutATableModelTheListDrawsNothing) {
    TForm1& w = window("[main]\nuseCheckBoxes=true\n");
    explore("fat12.img");
    clickNode(model().getFirstTopNode());
    ASSERT_GT(grid().itemCount(), 0);
    const auto drawn = [&](int col, int row) {
        QImage image(200, 20, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        w.resultViews().NewfileListGridDrawCell(col, row, painter, QRect(0, 0, 200, 20), 0);
        painter.end();
        return image;
    };
    QImage blank(200, 20, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    EXPECT_NE(drawn(1, 0), blank);
    EXPECT_NE(drawn(1, 1), blank);

    w.setTableModel(nullptr);
    EXPECT_EQ(grid().RowCount(), 0);
    EXPECT_EQ(w.currentItem, nullptr);
    for (int col = 0; col < 7; ++col) {
        EXPECT_EQ(drawn(col, 0), blank);
        EXPECT_EQ(drawn(col, 1), blank);
        EXPECT_EQ(w.resultViews().getItemCheckState(col, 1), 0);
    }
}

TEST_F(ResultViews, NodeTextsShowTheWaitTextUntilTheTreeIsPainted) {
    TForm1& w = window();
    w.TimerStatus->stop();
    w.StatusBarPanels[1]->setText("Free memory: plenty");
    explore("fat12.img");
    // A node whose text the tree has not asked for yet.
    TResultTreeNode* dir1 = nodeOfPath("DIR1");
    ASSERT_NE(dir1, nullptr);
    QCoreApplication::processEvents();
    ASSERT_EQ(w.StatusBarPanels[1]->text(), "Free memory: plenty");

    const QVariant text = model().data(model().indexOf(dir1), Qt::DisplayRole);
    EXPECT_EQ(text.toString(), "DIR1 (4)");
    EXPECT_EQ(w.StatusBarPanels[1]->text().toStdString(), tr("other_waitForTreeExpanding"));
    EXPECT_EQ(w.cursor().shape(), Qt::WaitCursor);
    w.resultViews().resultTree()->viewport()->repaint();
    EXPECT_EQ(w.StatusBarPanels[1]->text(), "Free memory: plenty");
    EXPECT_NE(w.cursor().shape(), Qt::WaitCursor);

    // An empty text comes back as empty.
    w.StatusBarPanels[1]->clear();
    model().data(model().indexOf(dir1), Qt::DisplayRole);
    model().data(model().indexOf(dir1), Qt::DisplayRole);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.StatusBarPanels[1]->text().isEmpty());
}

TEST_F(ResultViews, NodeChildCountsFollowTheResultsAndFindersUseInsertionIndexes) {
    TForm1& w = window();
    explore("fat12.img");
    TResultTreeNode* top = model().getFirstTopNode();
    TVolumeItem* root = itemOf(top);
    const int before = top->getChildCount();
    EXPECT_EQ(before, 3);

    // A folder added to the results shows once the tree is painted again.
    auto* added = root->addNewChild(std::make_unique<TDummyVolumeItem>("Added", nullptr, true));
    ASSERT_NE(added, nullptr);
    w.resultViews().resultTree()->viewport()->repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(top->getChildCount(), before + 1);
    // Every folder once: the root was sorted again when the folder came.
    std::set<TVolumeItem*> shown;
    for (int i = 0; i < top->getChildCount(); ++i) {
        shown.insert(itemOf(top->getChild(i)));
    }
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown.count(added), 1u);
    EXPECT_EQ(w.resultViews().findChildNodeOfItem(top, added)->getParent(), top);
    TResultTreeNode* byIndex = w.resultViews().findChildNodeByIndex(top, added->getIndexInParent());
    ASSERT_NE(byIndex, nullptr);
    EXPECT_EQ(itemOf(byIndex), added);
    EXPECT_EQ(w.resultViews().findChildNodeByIndex(top, -1), nullptr);
    EXPECT_EQ(w.resultViews().findChildNodeOfItem(nullptr, added), nullptr);

    // One more, looked for before any paint (as the end of a search does).
    auto* later = root->addNewChild(std::make_unique<TDummyVolumeItem>("Later", nullptr, true));
    ASSERT_NE(later, nullptr);
    TResultTreeNode* laterNode = w.resultViews().findChildNodeOfItem(top, later);
    ASSERT_NE(laterNode, nullptr);
    EXPECT_EQ(itemOf(laterNode), later);
    EXPECT_EQ(top->getChildCount(), before + 2);
    EXPECT_EQ(model().rowCount(model().indexOf(top)), before + 2);
    ASSERT_TRUE(root->removeChild(later));

    // Taken out again: a reset node reads its children anew.
    ASSERT_TRUE(root->removeChild(added));
    model().resetNode(top);
    std::set<std::string> names;
    for (int i = 0; i < top->getChildCount(); ++i) {
        names.insert(itemOf(top->getChild(i))->getName());
    }
    EXPECT_EQ(names, (std::set<std::string>{"DIR1", "Deleted_folder", "Scratch"}));
    EXPECT_EQ(model().rowCount(model().indexOf(top)), 3);

    // A folder opened from the list is found and shown.
    clickNode(top);
    const int row = rowOfName("DIR1");
    ASSERT_GT(row, 0);
    w.resultViews().FolderDblClick(rowItem(row - 1));
    EXPECT_EQ(itemOf(w.resultViews().resultTree()->getFirstSelected())->getName(), "DIR1");
    EXPECT_EQ(grid().itemCount(), 4);
}

// A folder name the tree cuts short shows whole in its tooltip; a name shown
// whole has none.
TEST_F(ResultViews, ANameCutShortInTheTreeShowsWholeInItsTooltip) {
    TForm1& w = window();
    explore("fat12.img");
    TResultTreeNode* dir3 = nodeOfPath("DIR1/DIR2/DIR3");
    ASSERT_NE(dir3, nullptr);
    TResultTreeView* tree = w.resultViews().resultTree();
    const QModelIndex index = model().indexOf(dir3);
    const QString whole = model().data(index, Qt::DisplayRole).toString();
    ASSERT_FALSE(whole.isEmpty());
    EXPECT_EQ(model().data(index, Qt::ToolTipRole).toString(), whole);
    const auto tooltip = [&] {
        QToolTip::hideText();
        tree->scrollTo(index);
        QCoreApplication::processEvents();
        const QPoint at = tree->visualRect(index).center();
        QHelpEvent help(QEvent::ToolTip, at, tree->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(tree->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tooltip(), QString()) << "shown whole";
    // The tree narrowed until the row holds half of the name.
    tree->setFixedWidth(tree->visualRect(index).left() +
                        tree->fontMetrics().horizontalAdvance(whole) / 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(tooltip(), whole);
    QToolTip::hideText();
}

// So does a name the file list cuts short; the other cells of its row, shown
// whole, have none.
TEST_F(ResultViews, ANameCutShortInTheListShowsWholeInItsTooltip) {
    window();
    explore("fat12.img");
    clickNode(model().getFirstTopNode());
    const int row = rowOfName("DIR1");
    ASSERT_GT(row, 0);
    const auto tooltip = [this](int col, int row) {
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
        grid().scrollTo(grid().model()->index(row - 1, col));
        QCoreApplication::processEvents();
        const QPoint at = grid().CellRect(col, row).center();
        QHelpEvent help(QEvent::ToolTip, at, grid().viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(grid().viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tooltip(1, row), QString()) << "shown whole";
    grid().setColWidth(1, 40);
    EXPECT_EQ(tooltip(1, row), "DIR1");
    EXPECT_EQ(tooltip(2, row), QString());
    QToolTip::hideText();
}

TEST(DateText, TheUsersFormatWithTheFullYearAndTheSeconds) {
    // 2013-09-19 14:05:32 as the volume stored it.
    const uint32_t moment = 1379599532;
    EXPECT_EQ(LocaleDateTimeText(moment, QLocale(QLocale::German, QLocale::Germany)),
              "19.09.2013 14:05:32");
    EXPECT_EQ(LocaleDateTimeText(moment, QLocale(QLocale::English, QLocale::UnitedKingdom)),
              "19/09/2013 14:05:32");
    EXPECT_EQ(LocaleDateTimeText(0), "");
    // A locale whose short date has a two-digit year ("M/d/yy") still shows
    // all four, for a clock time too (the reports' stamp).
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    ASSERT_FALSE(us.dateFormat(QLocale::ShortFormat).contains(QLatin1String("yyyy")));
    EXPECT_EQ(LocaleDateTimeText(moment, us).rfind("9/19/2013 ", 0), 0u);
    const QDateTime clock(QDate(2026, 12, 13), QTime(9, 8, 7));
    EXPECT_EQ(LocaleDateTimeText(clock, us).rfind("12/13/2026 9:08:07", 0), 0u);
}

}  // namespace
}  // namespace kv::test_resultviews
