// The thumbnails of the recover page over a FAT image made by mtools: the
// browser follows the table model, its captions and pictures come from the
// rows' items (rows beyond the model as nothing,
// the result tree always given back), and the file viewer lets go of its
// stream when the results go.
#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "app/main.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "carving/rawanalyser.h"
#include "dialogs/hexeditor.h"
#include "disks/imagedisk.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "fs/fat/fat.h"
#include "fs/fat/support_fat.h"
#include "support/config.h"
#include "support/tempdir.h"
#include "views/sysimagelists.h"
#include "views/thumbbrowser.h"

namespace kv::test_resultthumbs {
namespace {

// Thumbnails are made on worker threads; on a machine busy with other
// builds they can take longer than QTest's default five seconds.
constexpr int kWaitMs = 30000;

class ResultThumbs : public ::testing::Test {
protected:
    void SetUp() override {
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        progress_ = std::make_unique<TProgressForm>();
        viewer_ = std::make_unique<TViewerForm>();
        setQuestionHandler([](const TQuestion&) { return mrOk; });
        registerFATFileSystem();
        registerCarvingAnalyser();
        kvtest::useTestConfig(dir_.file("default.ini"), "[thumbnailbrowser]\nenable=true\n");
        window_ = std::make_unique<TForm1>();
        window_->firstActivation = false;
        TForm1::TToolWindows tools;
        tools.progress = progress_.get();
        tools.viewer = viewer_.get();
        window_->setToolWindows(tools);
        window_->connectProgressForm();
        window_->resultViews().createResultViews();
        window_->wizard().PageControlWizardContent()->setCurrentWidget(
            window_->wizard().TabSheetWizardRecover());
        window_->resize(1100, 800);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));

        // The explore scenario's view of the image: the root folder listed.
        const std::string path = kvtest::UnpackImage("fat12.img", dir_);
        ASSERT_FALSE(path.empty());
        disk_ = std::make_unique<TImageDisk>(path);
        ASSERT_TRUE(window_->recovery->setDisk(disk_.get()));
        window_->recovery->openDiskAsVolume(true);
        window_->setTableModel(nullptr);
        window_->setTreeModel(std::make_unique<TVolumeTreeModel>(window_->recovery.get()));
        TResultTreeModel& model = *views().resultTree()->model();
        views().resultTree()->selectNode(model.getFirstTopNode());
        ASSERT_TRUE(window_->tableModel);
    }
    void TearDown() override {
        setQuestionHandler(nullptr);
        window_.reset();
        viewer_.reset();
        progress_.reset();
        globalConfig.reset();
        globalLanguage = std::make_unique<TLanguage>();
    }
    TResultViews& views() { return window_->resultViews(); }
    // The row whose item has the name, -1 when none.
    int rowOf(const std::string& name) {
        for (int row = 0; row < window_->tableModel->getRowCount(); ++row) {
            auto* item = dynamic_cast<TVolumeItem*>(window_->tableModel->getRowObject(row));
            if (item != nullptr && item->getName() == name) {
                return row;
            }
        }
        return -1;
    }

    kvtest::TTempDir dir_;
    TFileSystemRegistrySnapshot registry_;
    std::unique_ptr<TImageDisk> disk_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TViewerForm> viewer_;
    std::unique_ptr<TForm1> window_;
};

TEST_F(ResultThumbs, BrowserShowsTheRowsOfTheFolder) {
    TThumbBrowser* browser = views().thumbBrowser();
    ASSERT_NE(browser, nullptr);
    const int rows = window_->tableModel->getRowCount();
    ASSERT_GT(rows, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->ItemCount() == rows; }, kWaitMs));
    // Every served cell gets a picture, the placeholder at least.
    QImage placeholder(32, 32, QImage::Format_ARGB32);
    placeholder.fill(Qt::gray);
    browser->setPlaceholder(placeholder);
    views().PageControlRecover()->setCurrentWidget(views().TabSheetThumbnails());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return browser->getThumbnail(0, false) != nullptr; }, kWaitMs));
    // The collector lets the results go once its pass is done, which may
    // come a moment after the first picture is served.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window_->recovery->getRootItemUsers() == 0; }, kWaitMs));
    // A new (empty) model empties the browser.
    window_->setTableModel(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->ItemCount() == 0; }, kWaitMs));
}

TEST_F(ResultThumbs, CaptionsAndPicturesComeFromTheRowItems) {
    const int readme = rowOf("README.TXT");
    ASSERT_GE(readme, 0);
    QString caption = "unchanged";
    views().OnThumbGetCaption(readme, caption);
    EXPECT_EQ(caption, "README.TXT");
    caption = "unchanged";
    views().OnThumbGetCaption(window_->tableModel->getRowCount() + 3, caption);
    EXPECT_EQ(caption, "unchanged");

    QImage picture;
    views().OnThumbRequestBitmap(window_->tableModel->getRowCount() + 3, picture);
    EXPECT_TRUE(picture.isNull());
    // A text file is no picture (and CI has no icon theme for it).
    views().OnThumbRequestBitmap(readme, picture);
    EXPECT_EQ(window_->recovery->getRootItemUsers(), 0);
}

TEST_F(ResultThumbs, WithoutTheThumbnailMakerFilesShowTheirTypesIcon) {
    window_->thumbnailGeneratorEnabled = false;
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::red);
    std::vector<std::string> asked;
    views().ImageListRecoveryItemJumbo()->setIconLookup(
        [&](const std::string& extension, int, int) -> std::optional<QImage> {
            asked.push_back(extension);
            return icon;
        });
    QImage picture;
    views().OnThumbRequestBitmap(rowOf("README.TXT"), picture);
    EXPECT_EQ(asked, std::vector<std::string>{"txt"});
    EXPECT_EQ(picture.size(), QSize(256, 256));
    EXPECT_EQ(picture.pixelColor(128, 128), QColor(Qt::red));
    // Folders have their own pictures and are never given a file-type icon.
    picture = QImage();
    views().OnThumbRequestBitmap(rowOf("DIR1"), picture);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(window_->recovery->getRootItemUsers(), 0);
}

TEST_F(ResultThumbs, DoubleClickOpensTheCurrentItemOnTheThumbnailsPage) {
    auto* open = window_->findChild<QAction*>("ActionOpenItem");
    ASSERT_NE(open, nullptr);
    QSignalSpy opened(open, &QAction::triggered);
    TThumbBrowser* browser = views().thumbBrowser();
    ASSERT_NE(browser, nullptr);
    const int readme = rowOf("README.TXT");
    ASSERT_GE(readme, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->ItemCount() > readme; }, kWaitMs));
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    views().PageControlRecover()->setCurrentWidget(views().TabSheetThumbnails());
    browser->setFocus();
    browser->setSelected(readme, true);
    views().OnThumbSelectedEvent(readme, true);
    ASSERT_NE(window_->currentItem, nullptr);
    ASSERT_TRUE(open->isEnabled());

    views().OnThumbDoubleClickedEvent(readme);
    EXPECT_EQ(opened.count(), 1);
    // The list's page does not answer the thumbnails' double click.
    views().PageControlRecover()->setCurrentWidget(views().TabSheetTable());
    views().OnThumbDoubleClickedEvent(readme);
    EXPECT_EQ(opened.count(), 1);
}

TEST_F(ResultThumbs, ViewerLetsGoWhenTheResultsGo) {
    auto* item = dynamic_cast<TVolumeItem*>(window_->tableModel->getRowObject(rowOf("MIDDLE.BIN")));
    ASSERT_NE(item, nullptr);
    viewer_->setStream(new TVolumeItemStream(item));
    viewer_->ownsStream = true;
    viewer_->show();
    window_->setTreeModel(nullptr);
    EXPECT_EQ(viewer_->stream(), nullptr);
    EXPECT_EQ(viewer_->viewer()->Stream(), nullptr);
    EXPECT_FALSE(viewer_->isVisible());
    // The scenario start clears both models, then the engine frees its
    // results; the viewer holds nothing of them by then.
    window_->setTableModel(nullptr);
    window_->recovery->deleteRootItem();
}

}  // namespace
}  // namespace kv::test_resultthumbs
