// The result models over the engine's tree: folders only in the tree with
// their counts, all children in the table with its seven columns, loading on
// demand, the image indexes, and the tree dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/lang.h"
#include "support/logcapture.h"
#include "support_engine.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::TFakeItem;

namespace {

// Answers 4 for a name ending in .jpg and -1 for any other, and records each name it is asked for.
// ImageIndexes can so check which rows reach the icon list as well as what the table makes of both
// answers.
class TFakeIcons : public ISystemImageList {
public:
    bool systemIconsEnabled() const override { return enabled; }
    int getIconIndex(const std::string& fileName) override {
        asked.push_back(fileName);
        return fileName.ends_with(".jpg") ? 4 : -1;
    }
    bool enabled = true;
    std::vector<std::string> asked;
};

// Each test starts with an engine whose tree holds just the folder "Root" and hangs its own items
// below it. Members are destroyed in reverse order, so the listener, disk, volume and counters
// declared above the engine outlive it and its tree.
class VolumeModels : public ::testing::Test {
protected:
    VolumeModels() {
        engine.setListener(&listener);
        auto root = std::make_unique<TDummyVolumeItem>("Root", &volume, true);
        // The raw pointer has to be taken before the move, which leaves the unique_ptr empty.
        root_ = root.get();
        engine.setRootItem(std::move(root));
    }

    // The parent takes the item over, so the returned pointer is only borrowed. A date of 0 stands
    // for no date: the table shows it as not available.
    TFakeItem* add(TVolumeItem& parent, const std::string& name, bool folder, int64_t size = 0,
                   int64_t id = 0, uint32_t date = 0) {
        return parent.addNewChild(
            std::make_unique<TFakeItem>(name, &volume, folder, size, id, date));
    }
    static std::string text(TTreeModelInterface& model, TBaseObject* node) {
        std::string out;
        model.getText(node, out);
        return out;
    }
    static std::string cell(TTableModelInterface& model, int row, int column) {
        std::string out;
        model.getCellText(row, column, out);
        return out;
    }

    kvtest::TLogCapture log;
    kvtest::TRecordingListener listener;
    kvtest::TPatternDisk disk{16};
    kvtest::TFakeVolume volume{&disk};
    kvtest::TItemCounters counters;
    // After the volume and the counters: the tree goes first.
    TRecovery engine;
    TVolumeItem* root_ = nullptr;
};

// Puts a language file with the given [main] lines in place for the life of
// the object.
class TLanguageFiles {
public:
    // The new language is filled from the temporary folder before it replaces globalLanguage, so
    // an exception while writing or loading leaves the global one as it was.
    explicit TLanguageFiles(const std::string& mainSection) {
        std::filesystem::create_directories(dir_.file("lang"));
        std::ofstream(dir_.file("lang/en.lif")) << "[main]\n" << mainSection;
        auto language = std::make_unique<TLanguage>();
        language->setLanguageFolder(dir_.file(""), "lang");
        saved_ = std::move(globalLanguage);
        globalLanguage = std::move(language);
    }
    // The destructor body runs before the members are destroyed, so the previous language is back
    // in place before the temporary folder object goes.
    ~TLanguageFiles() { globalLanguage = std::move(saved_); }

private:
    kvtest::TTempDir dir_;
    std::unique_ptr<TLanguage> saved_;
};

}  // namespace

TEST_F(VolumeModels, TreeShowsFoldersAndTableShowsAllChildrenFoldersFirst) {
    TVolumeItem* folder = add(*root_, "Name", true);
    add(*folder, "b.txt", false, 10);
    add(*folder, "Zeta", true);
    add(*folder, "a.txt", false, 20);
    add(*folder, "alpha", true);
    add(*folder, "Mid", true);

    TVolumeTreeModel tree(&engine);
    ASSERT_EQ(tree.getRoot(), root_);
    EXPECT_EQ(text(tree, root_), "Root (1)");
    EXPECT_EQ(tree.getChild(root_, 0), folder);
    EXPECT_EQ(tree.getChildCount(folder), 3);
    // The label counts all five children, while getChildCount above gives only the three folders a
    // user can open in the tree. The two numbers differ on purpose in this setup.
    EXPECT_EQ(text(tree, folder), "Name (5)");
    EXPECT_FALSE(tree.isLeaf(folder));
    std::vector<std::string> treeChildren;
    for (int i = 0; i < tree.getChildCount(folder); ++i) {
        treeChildren.push_back(text(tree, tree.getChild(folder, i)));
    }
    // The order ignores case: a plain byte comparison would put "Mid" and "Zeta" before "alpha".
    EXPECT_EQ(treeChildren, (std::vector<std::string>{"alpha (0)", "Mid (0)", "Zeta (0)"}));
    EXPECT_TRUE(tree.isLeaf(tree.getChild(folder, 0)));
    EXPECT_EQ(tree.getChild(folder, 3), nullptr);
    EXPECT_EQ(tree.getChild(folder, -1), nullptr);
    EXPECT_EQ(tree.getNodeTag(folder), 0);

    TVolumeTableModel table(&engine, folder, nullptr);
    ASSERT_EQ(table.getRowCount(), 5);
    EXPECT_EQ(table.getColumnCount(), 7);
    std::vector<std::string> rows;
    for (int row = 0; row < table.getRowCount(); ++row) {
        rows.push_back(cell(table, row, 1));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha", "Mid", "Zeta", "a.txt", "b.txt"}));
    // Rows 0 to 2 are the three folders, so row 3 is the first file, a.txt. The model's index and
    // getChild with true as its second argument must agree on this.
    EXPECT_EQ(table.getRowObject(3), folder->getChild(3, true));
    EXPECT_EQ(table.getRowObject(5), nullptr);
    // Rows outside 0 to 4 give no text and must not fail. The helper starts with an empty string,
    // so this does not tell a cleared text from an untouched one.
    EXPECT_EQ(cell(table, 5, 1), "");
    EXPECT_EQ(cell(table, -1, 1), "");
}

TEST_F(VolumeModels, TableCellsAndTitles) {
    TVolumeItem* folder = add(*root_, "f", true);
    add(*folder, "a.bin", false, 1, 17, 0);
    add(*folder, "b.bin", false, 1024, 18, 1700000000);
    add(*folder, "c.bin", false, 1025);
    add(*folder, "d.bin", false, 0);
    // A negative size has to come out as "0 KB" in the table, not as a negative number.
    TFakeItem* carved = add(*folder, "e.jpg", false, -5);
    carved->setMimeType("image/jpeg");
    TFakeItem* sub = add(*folder, "sub", true);
    TFakeItem* skipped = add(*folder, "t.bin", false, 3);
    skipped->setStatus(SKIPFOREACH, true);

    TVolumeTableModel table(&engine, folder, nullptr);
    ASSERT_EQ(table.getRowCount(), 7);
    EXPECT_EQ(table.getRowObject(0), sub);
    // Sizes round up to whole kilobytes: 1 and 3 bytes give 1 KB, 1024 still gives 1 KB, and 1025
    // gives 2 KB. The folder in row 0 has an empty size cell.
    const std::vector<std::string> sizes{"", "1 KB", "1 KB", "2 KB", "0 KB", "0 KB", "1 KB"};
    // A MIME type replaces the general file text, and the SKIPFOREACH status replaces it as well.
    const std::vector<std::string> types{"core_Folder", "core_File",  "core_File", "core_File",
                                         "core_File",   "image/jpeg", "core_skip"};
    for (int row = 0; row < 7; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(cell(table, row, 0), "");
        EXPECT_EQ(cell(table, row, 2), types[static_cast<size_t>(row)]);
        EXPECT_EQ(cell(table, row, 3), sizes[static_cast<size_t>(row)]);
        EXPECT_EQ(cell(table, row, 6), "TFakeItem");  // no class_TFakeItem text
    }
    EXPECT_EQ(cell(table, 1, 4), "core_NotAvailable");
    EXPECT_EQ(cell(table, 2, 4), UnixTimeToText(1700000000));
    EXPECT_EQ(cell(table, 1, 5), "17");

    std::vector<std::string> titles;
    // Columns -1 and 7 lie just outside the valid range. Each title starts as "x", so the empty
    // strings at both ends of the list prove that the model clears the text.
    for (int column = -1; column <= 7; ++column) {
        std::string title = "x";
        table.getColumnTitle(column, title);
        titles.push_back(title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"", "Marked", "Name", "Type", "Size",
                                                "Date Modified", "ID", "Filesystem", ""}));

    // A table without a folder has to behave as an empty one, with image index 0 for a row that
    // does not exist.
    TVolumeTableModel none(&engine, nullptr, nullptr);
    EXPECT_EQ(none.getRowCount(), 0);
    EXPECT_EQ(none.getRowObject(0), nullptr);
    EXPECT_EQ(none.getImageIndex(0), 0);
}

// The class name is looked up with "class_" in front. Only the dummy item has such an entry here,
// so the fake one falls back to its bare class name. The dummy is a folder and therefore sorts
// into row 0.
TEST_F(VolumeModels, FilesystemColumnUsesTheClassTextWhenTheLanguageHasOne) {
    TLanguageFiles language("class_TDummyVolumeItem=Virtual folder\n");
    TVolumeItem* folder = add(*root_, "f", true);
    folder->addNewChild(std::make_unique<TDummyVolumeItem>("dummy", &volume, true));
    add(*folder, "fake", false);
    TVolumeTableModel table(&engine, folder, nullptr);
    EXPECT_EQ(cell(table, 0, 6), "Virtual folder");
    EXPECT_EQ(cell(table, 1, 6), "TFakeItem");
}

TEST_F(VolumeModels, ModelsLoadFoldersOnDemand) {
    auto* lazy = root_->addNewChild(
        std::make_unique<kvtest::TLazyFolder>("lazy", &volume, &counters, 2, 4, 1));
    TVolumeTreeModel tree(&engine);
    // Creating the tree model must load nothing. The label is what triggers the load, because it
    // contains the child count.
    EXPECT_EQ(counters.loads, 0);
    EXPECT_EQ(text(tree, lazy), "lazy (4)");
    EXPECT_EQ(counters.loads, 1);
    EXPECT_EQ(tree.getChildCount(lazy), 1);
    EXPECT_EQ(counters.loads, 1);  // loaded once, then read from the tree

    TBaseObject* child = tree.getChild(lazy, 0);
    // The table loads its folder while it is being constructed: the counter reaches 2 before any
    // row is asked for.
    TVolumeTableModel table(&engine, dynamic_cast<TVolumeItem*>(child), nullptr);
    EXPECT_EQ(counters.loads, 2);
    EXPECT_EQ(table.getRowCount(), 4);
}

TEST_F(VolumeModels, ImageIndexes) {
    TVolumeItem* folder = add(*root_, "f", true);
    TFakeItem* deletedFolder = add(*folder, "a", true);
    deletedFolder->setStatus(DELETED, true);
    TFakeItem* lostFolder = add(*folder, "b", true);
    lostFolder->setStatus(LOST, true);
    TFakeItem* plainFolder = add(*folder, "c", true);
    TFakeItem* deletedFile = add(*folder, "d.txt", false);
    deletedFile->setStatus(DELETED, true);
    TFakeItem* lostFile = add(*folder, "e.txt", false);
    lostFile->setStatus(LOST, true);
    TFakeItem* photo = add(*folder, "f.jpg", false);
    add(*folder, "g.xyz", false);

    TVolumeTreeModel tree(&engine);
    // The second argument selects one of two images for the same folder: 7 or 8 when deleted, 17
    // or 18 when lost, 2 or 1 otherwise.
    EXPECT_EQ(tree.getImageIndex(deletedFolder, true), 7);
    EXPECT_EQ(tree.getImageIndex(deletedFolder, false), 8);
    EXPECT_EQ(tree.getImageIndex(lostFolder, true), 17);
    EXPECT_EQ(tree.getImageIndex(lostFolder, false), 18);
    EXPECT_EQ(tree.getImageIndex(plainFolder, true), 2);
    EXPECT_EQ(tree.getImageIndex(plainFolder, false), 1);
    EXPECT_EQ(tree.getImageIndex(photo, false), 0);
    EXPECT_EQ(tree.getImageIndex(nullptr, false), 0);
    // The engine is a TBaseObject too, so it can be passed as a node; the model has to check the
    // type before using it as an item.
    EXPECT_EQ(tree.getImageIndex(&engine, false), 0);  // not an item
    engine.SearchResultsFolder = deletedFolder;
    // Being the search results folder wins over the deleted status, which gave 7 for the same call
    // above.
    EXPECT_EQ(tree.getImageIndex(deletedFolder, true), 15);

    TFakeIcons icons;
    TVolumeTableModel table(&engine, folder, &icons);
    std::vector<int> images;
    for (int row = 0; row < table.getRowCount(); ++row) {
        images.push_back(table.getImageIndex(row));
    }
    // Folders use the same images as the tree does with false, and row 0 stays 8 although it is
    // now the search folder. Deleted and lost files give 5 and 16. For f.jpg the icon answer 4
    // becomes 54, an offset of 50, and the -1 for g.xyz becomes the general file image 3.
    EXPECT_EQ(images, (std::vector<int>{8, 18, 1, 5, 16, 54, 3}));
    // Only files without a deleted or lost status reach the icon list; the other rows are decided
    // by status or folder kind first.
    EXPECT_EQ(icons.asked, (std::vector<std::string>{"f.jpg", "g.xyz"}));

    // The photo in row 5 drops from 54 to 3 when system icons are off, just as it does with no
    // icon list at all.
    icons.enabled = false;
    EXPECT_EQ(table.getImageIndex(5), 3);
    TVolumeTableModel withoutIcons(&engine, folder, nullptr);
    EXPECT_EQ(withoutIcons.getImageIndex(5), 3);
}

// SearchResultsFolder is a plain pointer into the tree, so it would dangle if deleting the root
// did not reset it.
TEST_F(VolumeModels, ReplacingTheRootForgetsTheSearchFolder) {
    engine.SearchResultsFolder = add(*root_, "hits", true);
    engine.deleteRootItem();
    EXPECT_EQ(engine.SearchResultsFolder, nullptr);
}

TEST_F(VolumeModels, TreeDump) {
    add(*root_, "A", true);
    add(*root_, "B", true);
    TVolumeTreeModel tree(&engine);
    kvtest::TCaptureSink& dumpLog = log.sink();
    // Drops what was logged during the setup, so the counts below cover the two dumps alone.
    dumpLog.Clear();
    // The number limits the depth: 1 prints the root and its two children, three lines, and 0
    // prints the root alone. Using a different log level for each dump lets one sink keep them
    // apart.
    dumpTreeModel(tree, 1, TLogLevel::DEBUG);
    dumpTreeModel(tree, 0, TLogLevel::INFO);
    EXPECT_EQ(dumpLog.Count(TLogLevel::DEBUG, "+-["), 3);
    EXPECT_TRUE(dumpLog.Has(TLogLevel::DEBUG, "+-[0]- Root (2)"));
    // Each level is indented by two spaces, and the bracket holds the path of child indexes from
    // the root, so 0.1 is the root's second child.
    EXPECT_TRUE(dumpLog.Has(TLogLevel::DEBUG, "  +-[0.0]- A (0)"));
    EXPECT_TRUE(dumpLog.Has(TLogLevel::DEBUG, "  +-[0.1]- B (0)"));
    EXPECT_EQ(dumpLog.Count(TLogLevel::INFO, "+-["), 1);
    EXPECT_EQ(dumpLog.Count(TLogLevel::INFO, "-----------tree model dump-----------"), 1);
    EXPECT_EQ(dumpLog.Count(TLogLevel::INFO, "-------------------------------------"), 1);
}
