// The whole way through the main window, as a user goes it with the
// demonstration card of resources/demo: choose the card, scan it for deleted
// files, pick the deleted photos in the list and save them into a folder.
// The saved photos must be the very bytes that were deleted from the card.
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/itemactions.h"
#include "app/resulttree.h"
#include "app/wizardtest.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "views/tablebrowser.h"

namespace kv::test::test_endtoend {
namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

TBytes contentOf(TVolumeItem* item) {
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(item->getSize(), 0)));
    if (item->readFileAt(bytes.data(), static_cast<int64_t>(bytes.size()), 0) !=
        static_cast<int64_t>(bytes.size())) {
        return {};
    }
    return bytes;
}

// The photos as the card's own file system still lists them: the three
// deleted ones keep their directory entries and their clusters, which
// nothing overwrote after the deletion. The bytes of each, by deletion.
std::map<bool, std::multiset<TBytes>> photosOnTheCard(const std::string& image) {
    std::map<bool, std::multiset<TBytes>> photos;
    TImageDisk disk(image);
    TRecovery engine;
    if (!engine.setDisk(&disk)) {
        return photos;
    }
    engine.openDiskAsVolume(true);
    TVolumeItem* root = engine.getRootItem();
    if (root != nullptr) {
        root->addChildren(0, 0);
    }
    for (uint32_t i = 0; root != nullptr && i < root->getChildCount(true); ++i) {
        TVolumeItem* folder = root->getChild(i, true);
        if (folder->getName() != "DCIM") {
            continue;
        }
        folder->addChildren(0, 0);
        for (uint32_t j = 0; j < folder->getChildCount(true); ++j) {
            TVolumeItem* photo = folder->getChild(j, true);
            photos[photo->isDeleted()].insert(contentOf(photo));
        }
    }
    engine.setDisk(nullptr);
    return photos;
}

class EndToEnd : public WizardTest {
protected:
    TResultTreeNode* childNamed(TResultTreeNode* parent, const std::string& name) {
        TResultTreeView* tree = w().resultViews().resultTree();
        tree->expandNode(parent);
        QCoreApplication::processEvents();
        for (int i = 0; parent != nullptr && i < parent->getChildCount(); ++i) {
            TBaseObject* data = nullptr;
            if (w().resultViews().ensureNodeData(parent->getChild(i), data) &&
                dynamic_cast<TVolumeItem*>(data)->getName() == name) {
                return parent->getChild(i);
            }
        }
        return nullptr;
    }
    void clickNode(TResultTreeNode* node) {
        TResultTreeView* tree = w().resultViews().resultTree();
        const QModelIndex index = tree->model()->indexOf(node);
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
    }
    void clickListRow(int row, Qt::KeyboardModifiers modifiers) {
        TRecoveryDrawGrid* grid = w().resultViews().NewFileListGrid();
        grid->scrollTo(grid->model()->index(row - 1, 1));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, modifiers,
                          grid->CellRect(1, row).center());
    }
};

TEST_F(EndToEnd, DeletedPhotosOfTheDemoCardAreSavedAsTheyWere) {
    const std::string card = images() + "/demo.img";
    fs::copy_file(KV_SOURCE_DIR "/resources/demo/images/demo.img", card);
    const auto onCard = photosOnTheCard(card);
    ASSERT_EQ(onCard.at(true).size(), 3u);
    ASSERT_EQ(onCard.at(false).size(), 1u);

    // Welcome, medium, the card, the deleted-files scenario with the search
    // by signatures, the summary, and the scan.
    openWindow();
    pressContinue();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    clickRow(volumeRow("demo.img"));
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
    if (!w().scenarios().CheckBoxScenarioRAW()->isChecked()) {
        QTest::mouseClick(w().scenarios().CheckBoxScenarioRAW(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(8, w().scenarios().CheckBoxScenarioRAW()->height() / 2));
    }
    ASSERT_TRUE(w().scenarios().CheckBoxScenarioRAW()->isChecked());
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    ASSERT_TRUE(w().scanCompleted);
    EXPECT_EQ(w().recovery->getFatalErrorCounter(), 0);

    // The found photos: "Deleted", its category folder, "jpeg".
    TResultTreeNode* top = w().resultViews().resultTree()->model()->getFirstTopNode();
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->isExpanded());
    ASSERT_GT(top->getChildCount(), 0);
    // The category folder of the carved files, beside the volumes found.
    TResultTreeNode* jpeg = nullptr;
    for (int i = 0; i < top->getChildCount() && jpeg == nullptr; ++i) {
        jpeg = childNamed(top->getChild(i), "jpeg");
    }
    ASSERT_NE(jpeg, nullptr);
    clickNode(jpeg);
    TRecoveryDrawGrid* grid = w().resultViews().NewFileListGrid();
    ASSERT_EQ(grid->itemCount(), 4);

    // The photos deleted from the card, picked by their sizes.
    std::multiset<int64_t> deletedSizes;
    for (const TBytes& photo : onCard.at(true)) {
        ASSERT_GT(photo.size(), 2u);
        ASSERT_EQ(photo[0], 0xFF);  // a JPEG's start of image
        ASSERT_EQ(photo[1], 0xD8);
        deletedSizes.insert(static_cast<int64_t>(photo.size()));
    }
    // The window is active again once the scan's progress window is gone,
    // as the desktop makes it; a click then gives the list the focus.
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    bool first = true;
    for (int row = 1; row <= grid->itemCount(); ++row) {
        auto* item = dynamic_cast<TVolumeItem*>(w().tableModel->getRowObject(row - 1));
        ASSERT_NE(item, nullptr);
        if (deletedSizes.count(item->getSize()) > 0) {
            clickListRow(row, first ? Qt::NoModifier : Qt::ControlModifier);
            first = false;
        }
    }
    ASSERT_EQ(grid->getSelectedCount(), 3);
    // A picture of the recover page for whoever looks at the program's state
    // (KV_SCREENSHOT_DIR names the folder).
    if (const char* shots = std::getenv("KV_SCREENSHOT_DIR")) {
        w().grab().save(QString::fromStdString(std::string(shots) + "/recover.png"));
    }

    // Save, with the destination dialog answered by a fresh folder.
    kvtest::TTempDir destination;
    const std::string folder = destination.file("recovered");
    fs::create_directories(folder);
    w().saveDestination().saveDialogHook = [&](const TSaveDestination::TSaveDialogRequest&) {
        return std::optional<std::string>(folder);
    };
    questions_.clear();
    w().saveDestination().ActionSave()->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{Format(kv::tr("other_savethread_finishedmsg"), 3) + " " +
                                       trFmt("other_savethread_where", folder)});

    // Exactly the three photos, byte for byte.
    std::multiset<TBytes> saved;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_TRUE(entry.is_regular_file()) << entry.path();
        saved.insert(kvtest::ReadWholeFile(entry.path().string()));
    }
    EXPECT_EQ(saved, onCard.at(true));
}

}  // namespace
}  // namespace kv::test::test_endtoend

namespace kv::test::test_endtoend {
namespace {

TEST_F(EndToEnd, SearchInADeletedFilesScanListsEachHitOnceWithItsCount) {
    const std::string card = images() + "/demo.img";
    fs::copy_file(KV_SOURCE_DIR "/resources/demo/images/demo.img", card);
    openWindow();
    pressContinue();
    pressContinue();
    clickRow(volumeRow("demo.img"));
    pressContinue();
    clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
    pressContinue();
    pressContinue();
    ASSERT_TRUE(w().scanCompleted);

    // A wide search, then a narrower one: each time one row per found item,
    // and the folder's count in the tree equal to the rows.
    for (const auto& [text, hits] : {std::pair<const char*, int>{"jpg", 4}, {"garden", 1}}) {
        w().EditSearch->setText(text);
        w().itemActions().ActionSearchExecute();
        TVolumeItem* results = w().recovery->SearchResultsFolder;
        ASSERT_NE(results, nullptr);
        ASSERT_TRUE(w().tableModel);
        std::set<TBaseObject*> rows;
        for (int row = 0; row < w().tableModel->getRowCount(); ++row) {
            rows.insert(w().tableModel->getRowObject(row));
        }
        EXPECT_EQ(w().tableModel->getRowCount(), hits) << text;
        EXPECT_EQ(static_cast<int>(rows.size()), hits) << text;
        TResultTreeView* tree = w().resultViews().resultTree();
        TResultTreeNode* node = tree->getFirstSelected();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(tree->model()->data(tree->model()->indexOf(node), Qt::DisplayRole).toString(),
                  QString::fromStdString(kv::tr("core_SearchResults") + " (" +
                                         std::to_string(hits) + ")"))
            << text;
    }
}

}  // namespace
}  // namespace kv::test::test_endtoend

namespace kv::test::test_endtoend {
namespace {

// The names of the items below the item, at every depth.
void collectNames(TVolumeItem* item, std::set<std::string>& names, int depth = 0) {
    if (item == nullptr || depth > 8) {
        return;
    }
    item->addChildren(0, 0);
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        TVolumeItem* child = item->getChild(i, true);
        names.insert(child->getName());
        collectNames(child, names, depth + 1);
    }
}

std::vector<std::string> textsOfType(const std::vector<TQuestion>& questions, TMsgDlgType type) {
    std::vector<std::string> texts;
    for (const TQuestion& q : questions) {
        if (q.type == type) {
            texts.push_back(q.text);
        }
    }
    return texts;
}

// README's flow on a disk with an MBR and an NTFS partition: the deleted
// files lie in the partition, which the reader of NTFS searches only as a
// volume; the whole disk's scan says so and names the partition, and the
// partition's scan lists them.
TEST_F(EndToEnd, DeletedScanOfAPartitionedDiskNamesThePartitionToPick) {
    const std::string disk = images() + "/ntfsdisk.img";
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("app", "ntfsdisk.img.xz"), disk));
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(disk)),
              kvtest::ManifestSize("app", "ntfsdisk.img"));
    openWindow();
    pressContinue();
    pressContinue();
    clickRow(volumeRow("ntfsdisk.img"));
    const auto scanDeleted = [this] {
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
        clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
        pressContinue();
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
        ASSERT_TRUE(w().scanCompleted);
    };
    scanDeleted();

    const std::vector<std::string> warnings = textsOfType(questions_, TMsgDlgType::mtWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // The partition as the volume page lists it, with its type.
    ASSERT_NE(w().selectedDisk, nullptr);
    ASSERT_EQ(w().selectedDisk->getPartitionCount(), 1);
    const std::string partition = w().selectedDisk->getPartition(0)->getName();
    EXPECT_EQ(partition.rfind("Part00 (NTFS", 0), 0u) << partition;
    EXPECT_NE(warnings[0].find(": " + partition + "."), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("deleted NTFS files"), std::string::npos) << warnings[0];
    for (const TQuestion& q : questions_) {
        EXPECT_NE(q.text, kv::tr("other_scandeletedfiles_finishedmsg"));
    }
    std::set<std::string> names;
    collectNames(w().recovery->getRootItem(), names);
    EXPECT_EQ(names.count("gone1.txt"), 0u);

    // The partition named, as the message says.
    questions_.clear();
    for (int i = 0; i < 6 && page() != w().wizard().TabSheetWizardSelectVolume(); ++i) {
        pressBack();
    }
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    clickRow(volumeRow(partition));
    scanDeleted();
    EXPECT_TRUE(textsOfType(questions_, TMsgDlgType::mtWarning).empty());
    // The end says how many were found.
    const std::vector<std::string> ends = informationTexts();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].find(kv::tr("other_scandeletedfiles_finishedmsg") + "\n\nFiles found: "), 0u)
        << ends[0];
    names.clear();
    collectNames(w().recovery->getRootItem(), names);
    for (const char* name : {"gone1.txt", "gone2.txt", "gone.jpg"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

// The end of a scan for lost volumes names the volumes it looked for, as
// the volume page lists them: a lost-volume scan counts no files.
TEST_F(EndToEnd, LostVolumesScanNamesTheVolumesItFound) {
    const std::string listed = images() + "/ntfsdisk.img";
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("app", "ntfsdisk.img.xz"), listed));
    // The same disk with its partition table gone: its volume is lost.
    const std::string lost = images() + "/tablegone.img";
    fs::copy_file(listed, lost);
    {
        std::fstream disk(lost, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(446);
        const std::string zeros(64, '\0');
        disk.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // The program's own settings look for NTFS volumes on a hard disk.
    useConfig("[scenario_scanLostVolumes]\nmac_media_harddrive=NTFS\n");
    openWindow();
    pressContinue();
    pressContinue();
    const auto scan = [this](const std::string& image) {
        questions_.clear();
        clickRow(volumeRow(image));
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
        clickChoice(w().scenarios().scenarioChooser(), scanLostVolumes);
        pressContinue();
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    };
    const std::string finished = kv::tr("other_scanlostvolumes_finishedmsg") + "\n\n";

    // With its partition table and without: the scan finds the volume both
    // times (the listed partition stays as it is).
    for (const char* image : {"tablegone.img", "ntfsdisk.img"}) {
        SCOPED_TRACE(image);
        scan(image);
        const std::vector<std::string> ends = informationTexts();
        ASSERT_EQ(ends.size(), 1u);
        const std::string head =
            finished + trFmt("other_scanlostvolumes_found", "1") + "\nKVPART (found at 1.00M), ";
        EXPECT_EQ(ends[0].rfind(head, 0), 0u) << ends[0];
        EXPECT_EQ(ends[0].find("Files found"), std::string::npos) << ends[0];
        // The row the end names is on the page, to be chosen.
        const size_t line = ends[0].rfind('\n') + 1;
        EXPECT_NE(volumeRow(ends[0].substr(line, ends[0].rfind(", ") - line)), nullptr) << ends[0];
    }
}

// Lost ext2/3 volumes are named by their label, else by their kind, in the
// end of the scan as on the volume page, each with where it was found.
TEST_F(EndToEnd, LostExtVolumesAreNamedByLabelOrKind) {
    const std::string image = images() + "/lostext.img";
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("app", "lostext.img.xz"), image));
    useConfig("[scenario_scanLostVolumes]\nmac_media_harddrive=EXT2/3\n");
    openWindow();
    pressContinue();
    pressContinue();
    questions_.clear();
    clickRow(volumeRow("lostext.img"));
    pressContinue();
    clickChoice(w().scenarios().scenarioChooser(), scanLostVolumes);
    pressContinue();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    const std::vector<std::string> ends = informationTexts();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], kv::tr("other_scanlostvolumes_finishedmsg") + "\n\n" +
                           trFmt("other_scanlostvolumes_found", "2") +
                           "\nFAMILY (found at 1.00M), 10.00M\next2 (found at 12.00M), 6.00M");
    for (const char* row : {"FAMILY (found at 1.00M)", "ext2 (found at 12.00M)"}) {
        EXPECT_NE(volumeRow(row), nullptr) << row;
    }
}

}  // namespace
}  // namespace kv::test::test_endtoend
