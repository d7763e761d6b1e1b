// The item properties window over items of the committed fixture images
// (FAT32, NTFS, ext2, HFS+): the rows, the three editable values, the texts
// for the clipboard and the scan report, and the size count, including a
// count overtaken by the choice of another item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/propertiesform.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fatvolume.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/fixtures.h"
#include "support/items.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/zerodisk.h"

namespace kvtest::test_propertiesform {
namespace {

using kv::TFormProperties;

// A fixture image unpacked and mounted, with the part that holds the volume
// (a partition of the image, or the whole image).
struct TMountedImage {
    using TFactory = std::function<std::unique_ptr<kv::TVolume>(kv::TDisk*)>;

    TMountedImage(const std::string& folder, const std::string& name, TFactory factory,
                  int64_t offset = 0, int64_t length = 0) {
        // Some fixture folders list their files' contents, not the images,
        // in their manifest.
        std::string path = dir.file(name);
        if (ManifestSize(folder, name) >= 0) {
            path = UnpackFixture(folder, name, dir);
        } else if (!UnpackXz(FixturePath(folder, name + ".xz"), path)) {
            path.clear();
        }
        if (path.empty()) {
            ADD_FAILURE() << "cannot unpack " << folder << "/" << name;
            return;
        }
        image = std::make_unique<kv::TImageDisk>(path);
        image->open(false);
        kv::TDisk* disk = image.get();
        if (length > 0) {
            const int64_t bs = image->getBlockSize();
            part = std::make_unique<kv::TPartition>("part", image.get(), offset / bs,
                                                    (offset + length) / bs - 1);
            disk = part.get();
        }
        volume = factory(disk);
        mounted = volume->mount(true);
    }
    ~TMountedImage() {
        volume.reset();
        part.reset();
        if (image) {
            image->close();
        }
    }
    kv::TVolumeItem* item(const std::string& path) const {
        return FindItem(volume->getRootItem(), path);
    }

    TTempDir dir;
    std::unique_ptr<kv::TImageDisk> image;
    std::unique_ptr<kv::TPartition> part;
    std::unique_ptr<kv::TVolume> volume;
    bool mounted = false;
};

template <typename V>
TMountedImage::TFactory Make() {
    return [](kv::TDisk* disk) { return std::make_unique<V>(disk, nullptr); };
}

std::pair<int64_t, int64_t> HfsPartition() {
    std::istringstream in(FixtureText("hfsplus", "main.partition"));
    int64_t offset = 0, length = 0;
    in >> offset >> length;
    return {offset, length};
}

// Lets the window's queued count reports arrive until the count is over.
void WaitForCount(TFormProperties& form) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (form.countRunning() && std::chrono::steady_clock::now() < until) {
        QTest::qWait(5);
    }
    QCoreApplication::processEvents();
}

// Types into the value cell of a key's row, as the user's edit ends.
void Edit(TFormProperties& form, const std::string& key, const char* text) {
    const int row = form.rowOf(key);
    ASSERT_GE(row, 0) << key;
    form.StringGrid1->item(row, TFormProperties::kValueColumn)->setText(text);
}

class PropertiesTest : public ::testing::Test {
protected:
    TLogCapture log;
    TFormProperties form;
};

TEST_F(PropertiesTest, FatItemRowsClusterWordsAndEdits) {
    TMountedImage fat("fat", "fat32.img", Make<kv::TFATVolume>());
    ASSERT_TRUE(fat.mounted);
    auto* item = dynamic_cast<kv::TFATVolumeItem*>(fat.item("MIDDLE.BIN"));
    ASSERT_NE(item, nullptr);
    item->setFirstDataCluster(74565);  // 0x12345
    form.SetItem(item);
    EXPECT_TRUE(form.isVisible());

    const std::pair<const char*, std::string> rows[] = {
        {"prop_itemname", "MIDDLE.BIN"},
        {"prop_itemsize", "3000 (2.93K)"},
        {"prop_itemClass", "TFATVolumeItem"},
        {"prop_DateModified", kv::UnixTimeToText(1577934248)},
        {"prop_firstdataCluster", "74565"},
        {"prop_firstdataClusterhigh", "1 / 0x1"},
        {"prop_firstdataClusterLow", "9029 / 0x2345"},
        {"prop_volClass", "TFATVolume"},
        {"prop_volClusSize", "512"},
        {"prop_volTotalCluster", "80628"},
        {"prop_VolDiskOfs", "0"},
        {"prop_fattype", "FAT32"},
        {"prop_fat_usefatno", "1"},
    };
    for (const auto& [key, value] : rows) {
        EXPECT_EQ(form.valueOf(key), value) << key;
    }
    EXPECT_EQ(form.rowOf("prop_volBytesPerFileRec"), -1);
    // The item rows, one blank row, then the volume's.
    EXPECT_EQ(form.rowOf("prop_volClass"), form.rowOf("prop_folder_count") + 2);

    // The high word: 2 makes 0x22345; the row keeps what was typed.
    Edit(form, "prop_firstdataClusterhigh", "2");
    EXPECT_EQ(item->getFirstDataCluster(), 140101);
    EXPECT_EQ(form.valueOf("prop_firstdataCluster"), "140101");
    EXPECT_EQ(form.valueOf("prop_firstdataClusterhigh"), "2");
    // A high word beyond 28-bit cluster numbers is refused.
    Edit(form, "prop_firstdataClusterhigh", "70000");
    EXPECT_EQ(item->getFirstDataCluster(), 140101);
    EXPECT_EQ(form.valueOf("prop_firstdataClusterhigh"), "2 / 0x2");

    // Text that is no integer changes nothing and stays as typed.
    Edit(form, "prop_VolDiskOfs", "abc");
    EXPECT_EQ(fat.volume->getDiskOffset(), 0);
    EXPECT_EQ(form.valueOf("prop_VolDiskOfs"), "abc");
    // An offset outside the disk is refused by the volume; the row shows it.
    Edit(form, "prop_VolDiskOfs", "-512");
    EXPECT_EQ(fat.volume->getDiskOffset(), 0);
    EXPECT_EQ(form.valueOf("prop_VolDiskOfs"), "0");

    // Block sizes: 0 and other values no reader has are refused.
    for (const char* refused : {"0", "-4096", "1000", "256", "134217728"}) {
        Edit(form, "prop_volClusSize", refused);
        EXPECT_EQ(fat.volume->getAllocBlockSize(), 512u) << refused;
        EXPECT_EQ(form.valueOf("prop_volClusSize"), "512") << refused;
    }
    Edit(form, "prop_volClusSize", "4096");
    EXPECT_EQ(fat.volume->getAllocBlockSize(), 4096u);

    // Rows without an editable key ignore edits.
    Edit(form, "prop_itemId", "12");
    EXPECT_EQ(item->getID(), 140101);
    WaitForCount(form);  // before the volume goes
}

TEST_F(PropertiesTest, ItemsOfOtherFileSystemsShowTheirRows) {
    struct Case {
        const char* folder;
        const char* image;
        TMountedImage::TFactory factory;
        bool partition;
        const char* path;
        std::vector<std::pair<const char*, std::string>> rows;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"ntfs",
         "basic.img",
         Make<kv::TNTFSVolume>(),
         false,
         "/docs/readme.txt",
         {{"prop_itemClass", "TNTFSVolumeItem"},
          {"prop_itemId", "67"},
          {"prop_itemParentId", "64"},
          {"prop_itemsize", "300 (" + kv::FormatByteSize(300) + ")"},
          {"prop_volClass", "TNTFSVolume"},
          {"prop_volClusSize", "4096"},
          {"prop_volBytesPerFileRec", "1024"},
          {"prop_volBytesPerIndxBlk", "4096"}},
         {"prop_fattype"}},
        {"ext2",
         "ext2-1k.img",
         Make<kv::TEXT2Volume>(),
         false,
         "/docs/exactly-4096.bin",
         {{"prop_itemClass", "TEXT2VolumeItem"},
          {"prop_itemId", "16"},
          {"prop_itemsize", "4096 (4.00K)"},
          {"prop_volClass", "TEXT2Volume"},
          {"prop_volClusSize", "1024"}},
         {"prop_fattype", "prop_volBytesPerFileRec"}},
        {"hfsplus",
         "main.iso",
         Make<kv::THFSVolume>(),
         true,
         "big.bin",
         {{"prop_itemClass", "THFSVolumeItem"},
          {"prop_itemsize", "30720 (30.00K)"},
          {"prop_volClass", "THFSVolume"},
          {"prop_VolName", "KvHfsTest"},
          {"prop_volClusSize", "2048"}},
         {"prop_fattype", "prop_volBytesPerFileRec"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const auto [offset, length] = c.partition ? HfsPartition() : std::pair<int64_t, int64_t>{};
        TMountedImage mounted(c.folder, c.image, c.factory, offset, length);
        ASSERT_TRUE(mounted.mounted);
        kv::TVolumeItem* item = mounted.item(c.path);
        ASSERT_NE(item, nullptr);
        form.SetItem(item);
        for (const auto& [key, value] : c.rows) {
            EXPECT_EQ(form.valueOf(key), value) << key;
        }
        for (const char* key : c.absent) {
            EXPECT_EQ(form.rowOf(key), -1) << key;
        }
        // A file counts as itself.
        WaitForCount(form);
        EXPECT_EQ(form.valueOf("prop_overallsize"), kv::FormatByteSize(item->getSize()));
        EXPECT_EQ(form.valueOf("prop_file_count"), "1");
        EXPECT_EQ(form.valueOf("prop_folder_count"), "0");
        form.hide();
    }
}

TEST_F(PropertiesTest, FolderCountTotalsEveryFileAndFolderBelow) {
    TMountedImage fat("fat", "fat32.img", Make<kv::TFATVolume>());
    ASSERT_TRUE(fat.mounted);
    // From the listing: what lies below DIR1, deleted entries included.
    int64_t bytes = 0, files = 0, folders = 0;
    for (const auto& f : FixtureRows("fat", "fat32.img.files", 7)) {
        if (f[6].rfind("DIR1/", 0) != 0) {
            continue;
        }
        if (f[0] == "F") {
            ++files;
            bytes += std::stoll(f[2]);
        } else {
            ++folders;
        }
    }
    form.SetItem(fat.item("DIR1"));
    WaitForCount(form);
    EXPECT_EQ(form.valueOf("prop_overallsize"), kv::FormatByteSize(bytes));
    EXPECT_EQ(form.valueOf("prop_file_count"), std::to_string(files));
    EXPECT_EQ(form.valueOf("prop_folder_count"), std::to_string(folders));
}

TEST_F(PropertiesTest, ItemWithoutVolumeHasNoVolumeRowsAndNoCount) {
    kv::TDummyVolumeItem folder("made by the program", nullptr, true);
    form.SetItem(&folder);
    EXPECT_EQ(form.valueOf("prop_itemname"), "made by the program");
    EXPECT_EQ(form.rowOf("prop_volClass"), -1);
    EXPECT_FALSE(form.countRunning());
    EXPECT_EQ(form.valueOf("prop_file_count"), "");
    // Nothing to do without an item.
    form.SetItem(nullptr);
    EXPECT_EQ(form.Item(), &folder);
}

TEST_F(PropertiesTest, TextsForTheClipboardAndTheScanReport) {
    TMountedImage fat("fat", "fat32.img", Make<kv::TFATVolume>());
    ASSERT_TRUE(fat.mounted);
    form.SetItem(fat.item("MIDDLE.BIN"));
    WaitForCount(form);

    form.ButtonAddClick();
    const auto lines = log.sink().Lines();
    std::string report;
    for (const auto& [level, text] : lines) {
        if (level == kv::TLogLevel::REPORT) {
            report = text;
        }
    }
    const std::string dashes(40, '-');
    EXPECT_EQ(report.rfind("\r\n" + dashes +
                               "\r\nItem properties of MIDDLE.BIN, size: 3000 bytes "
                               "(2.93K):\r\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("\r\nFilsystem entry offset="), std::string::npos);
    EXPECT_NE(report.find("\r\nVolume class: TFATVolume, volume disk offset=0, byte "
                          "offset/shifting=0\r\nAllocation block size=512, Allocation block "
                          "count=80628\r\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.substr(report.size() - 42), "\r\n" + dashes);

    form.MenuItemCopyAllToClipbrdClick();
    const std::string all = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(all.rfind("prop_ofitem\r\n\tdiskinfo_columnproperty\tdiskinfo_columnvalue\r\n", 0),
              0u)
        << all;
    EXPECT_NE(all.find("\r\n\tprop_file_count\t1\r\n"), std::string::npos) << all;

    form.StringGrid1->setCurrentCell(form.rowOf("prop_itemname"), 1);
    form.MenuItemCopyRowToClipbrdClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "prop_ofitem\r\n\tprop_itemname\tMIDDLE.BIN\r\n");

    log.sink().Clear();
    form.MenuItemCopyToScanReportClick();
    ASSERT_EQ(log.sink().Lines().size(), 2u);
    EXPECT_EQ(log.sink().Lines()[1].second, form.gridText());
}

// ---- The count on its own thread ----------------------------------------------------------

// A volume whose folders load their files only when the test opens a gate,
// so a count can be held in the middle of its walk.
class TGateVolume : public kv::TVolume {
public:
    explicit TGateVolume(kv::TDisk* disk) : kv::TVolume("TGateVolume", disk, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }

    void open() {
        std::lock_guard guard(lock);
        opened = true;
        changed.notify_all();
    }
    void waitUntilOpen() {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [this] { return opened; });
    }
    void waitUntilEntered() {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [this] { return entered; });
    }

    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    bool entered = false;
};

class TGateItem : public kv::TVolumeItem {
public:
    TGateItem(const std::string& name, TGateVolume* volume, bool isFolder, int64_t size)
        : kv::TVolumeItem("TGateItem", name, volume, isFolder), size_(size) {}
    int64_t getFSSize() const override { return size_; }
    int64_t readFileAt(void*, int64_t, int64_t) override { return 0; }
    bool addChildren(int32_t, int32_t) override {
        auto* volume = static_cast<TGateVolume*>(getVolume());
        // How many threads list folders at once.
        const int now = ++listing;
        int seen = mostListing.load();
        while (now > seen && !mostListing.compare_exchange_weak(seen, now)) {
        }
        volume->waitUntilOpen();
        --listing;
        for (int i = 0; i < 3; ++i) {
            addChild(new TGateItem("file" + std::to_string(i), volume, false, 1000));
        }
        return true;
    }

    static inline std::atomic<int> listing{0};
    static inline std::atomic<int> mostListing{0};

private:
    int64_t size_;
};

class CountTest : public PropertiesTest {
protected:
    void TearDown() override { volume.open(); }

    TZeroDisk disk{1024};
    TGateVolume volume{&disk};
    TGateItem folder{"big folder", &volume, true, 0};
    TGateItem file{"small file", &volume, false, 7};
};

// Choosing another item while a count walks the first: the totals of the
// first never reach the rows of the second, not even for a moment.
TEST_F(CountTest, TotalsOfAnOvertakenCountNeverReachTheNewRows) {
    form.SetItem(&folder);
    volume.waitUntilEntered();
    form.SetItem(&file);

    std::vector<std::string> written;
    QObject::connect(form.StringGrid1, &QTableWidget::itemChanged, &form,
                     [&](QTableWidgetItem* cell) {
                         if (cell->column() == TFormProperties::kValueColumn) {
                             written.push_back(cell->text().toStdString());
                         }
                     });
    volume.open();
    WaitForCount(form);
    EXPECT_EQ(form.valueOf("prop_itemname"), "small file");
    EXPECT_EQ(form.valueOf("prop_overallsize"), kv::FormatByteSize(7));
    EXPECT_EQ(form.valueOf("prop_file_count"), "1");
    for (const std::string& text : written) {
        EXPECT_NE(text, kv::FormatByteSize(1000)) << "a total of the folder was shown";
        EXPECT_NE(text, kv::FormatByteSize(3000)) << "a total of the folder was shown";
    }
}

// Escape stops a running count and keeps the window; once no count runs,
// Escape closes the window.
TEST_F(CountTest, EscapeStopsTheCountWithThePartialTotalsThenCloses) {
    form.SetItem(&folder);
    volume.waitUntilEntered();
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());
    volume.open();
    WaitForCount(form);
    // The walk stopped after the first of the three files.
    EXPECT_EQ(form.valueOf("prop_file_count"), "1");
    EXPECT_EQ(form.valueOf("prop_overallsize"), kv::FormatByteSize(1000));
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(form.isVisible());
}

// The found items are freed when the results go (a new scan, another
// disk): the window lets go of its item first and never touches it again.
TEST_F(CountTest, ReleasedItemIsNeverTouchedAgain) {
    form.SetItem(&folder);
    volume.waitUntilEntered();
    // The release waits for the walk, which ends once its listing does.
    std::thread opener([this] {
        while (!form.countStopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        volume.open();
    });
    form.ReleaseItem();
    opener.join();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.rowOf("prop_itemname"), -1);
    WaitForCount(form);
    EXPECT_EQ(form.StringGrid1->rowCount(), 0) << "a released count wrote its totals";

    auto* gone = new TGateItem("gone", &volume, false, 7);
    form.SetItem(gone);
    WaitForCount(form);
    Edit(form, "prop_VolDiskOfs", "0");
    form.ReleaseItem();
    delete gone;
    form.ButtonAddClick();
    form.MenuItemCopyAllToClipbrdClick();
    form.MenuItemCopyToScanReportClick();
    form.StringGrid1EditingDone(0);
    EXPECT_EQ(form.StringGrid1->rowCount(), 0);
}

// The results go while the count is inside them: the release returns only
// once the walk has let go of the items, which are freed right after it.
TEST_F(CountTest, ReleaseReturnsOnlyOnceTheCountHasLetGoOfTheItems) {
    auto* doomed = new TGateItem("doomed", &volume, true, 0);
    doomed->addChild(new TGateItem("inner", &volume, true, 0));
    form.SetItem(doomed);
    volume.waitUntilEntered();
    // The listing the walk is in ends only after the window asked it to stop.
    std::thread opener([this] {
        while (!form.countStopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        volume.open();
    });
    form.ReleaseItem();
    const bool stillRunning = form.countRunning();
    delete doomed;
    opener.join();
    EXPECT_FALSE(stillRunning) << "the count went on with items about to be freed";
    WaitForCount(form);
    EXPECT_EQ(form.StringGrid1->rowCount(), 0);
}

// While the count is inside the result tree, the window thread loads no
// folder of it: the models wait for the item tree lock, which the count
// gives up between two items only.
TEST_F(CountTest, TheModelsLoadNoFolderWhileTheCountIsInTheTree) {
    kv::TRecovery engine;
    form.setRecovery(&engine);
    TGateItem::mostListing = 0;
    TGateItem other{"other folder", &volume, true, 0};
    form.SetItem(&folder);
    volume.waitUntilEntered();
    {
        // Held by the count's thread, so not to be had here.
        std::unique_lock tree(engine.itemTreeLock(), std::try_to_lock);
        EXPECT_FALSE(tree.owns_lock());
    }
    std::thread window([&] { kv::TVolumeTableModel model(&engine, &other, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    volume.open();
    window.join();
    WaitForCount(form);
    EXPECT_EQ(TGateItem::mostListing.load(), 1) << "two threads listed folders at once";
    EXPECT_EQ(form.valueOf("prop_file_count"), "3");
    EXPECT_EQ(other.getChildCount(true), 3u);
    form.ReleaseItem();
    form.setRecovery(nullptr);
}

TEST_F(CountTest, ClosingTheWindowDuringACountIsSafe) {
    auto window = std::make_unique<TFormProperties>();
    window->SetItem(&folder);
    volume.waitUntilEntered();
    window->hide();
    volume.open();
    window.reset();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace kvtest::test_propertiesform
