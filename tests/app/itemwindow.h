// What the tests of the window's actions share: a main window on the recover
// page over the FAT volume of tests/fixtures/app (explored as the explore
// scenario shows it), a progress window for the engine's operations, the
// questions answered (and recorded) in place of the user, and helpers that
// find and select what the views show.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QStackedWidget>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/mainactions.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/wizard.h"
#include "carving/rawanalyser.h"
#include "disks/imagedisk.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/lang.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/support_logcapture.h"
#include "fs/fat/fat.h"
#include "support/config.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "views/tablebrowser.h"

namespace kv::test {

class ItemWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::instance().clear();
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        progress_ = std::make_unique<TProgressForm>();
        setQuestionHandler([this](const TQuestion& q) {
            questions_.push_back(q);
            return answer_;
        });
        registerFATFileSystem();
        registerCarvingAnalyser();
    }
    void TearDown() override {
        setQuestionHandler(nullptr);
        window_.reset();
        disk_.reset();
        progress_.reset();
        globalConfig.reset();
        globalLanguage = std::make_unique<TLanguage>();
    }

    // The window, activated once as at start-up, shown on the recover page.
    TForm1& window(const std::string& config = "") {
        kvtest::useTestConfig(dir_.file("default.ini"), config, dir_.file("user.ini"));
        window_ = std::make_unique<TForm1>();
        window_->setToolWindows({progress_.get()});
        window_->resize(1100, 800);
        window_->show();
        window_->FormActivate(window_.get());
        window_->resultViews().createResultViews();
        window_->wizard().setWizardContentPage(window_->wizard().TabSheetWizardRecover());
        window_->wizard().updateToolbar();
        window_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        return *window_;
    }
    TForm1& w() { return *window_; }

    // The fixture volume, unpacked into a folder of the test and explored:
    // its tree installed, the root selected and listed. The disk reads the
    // unpacked image unless the test gives one of its own.
    void explore(std::unique_ptr<TDisk> disk = nullptr) {
        image_ = kvtest::UnpackFixture("app", "items.img", dir_);
        ASSERT_FALSE(image_.empty());
        disk_ = disk ? std::move(disk) : std::make_unique<TImageDisk>(image_);
        ASSERT_TRUE(w().recovery->setDisk(disk_.get()));
        w().recovery->openDiskAsVolume(true);
        ASSERT_NE(w().recovery->getRootItem(), nullptr);
        w().setTableModel(nullptr);
        w().setTreeModel(std::make_unique<TVolumeTreeModel>(w().recovery.get()));
        TResultTreeNode* top = tree().model()->getFirstTopNode();
        ASSERT_NE(top, nullptr);
        tree().selectNode(top);
        w().resultViews().expandNodeLevels(top, 1);
        w().resultViews().resultTreeChange(top);
        QCoreApplication::processEvents();
    }

    TResultTreeView& tree() { return *w().resultViews().resultTree(); }
    TRecoveryDrawGrid& grid() { return *w().resultViews().NewFileListGrid(); }
    QAction* action(const char* name) { return w().actions().action(name); }

    // The list's row (0-based, as the table model counts) of the name as
    // the tools wrote it (the reader shows it made valid as a file name); -1
    // when the folder shown has none.
    int rowOf(const std::string& written) {
        const std::string name = MakeValidFileName(written);
        if (!w().tableModel) {
            return -1;
        }
        for (int row = 0; row < w().tableModel->getRowCount(); ++row) {
            auto* item = dynamic_cast<TVolumeItem*>(w().tableModel->getRowObject(row));
            if (item != nullptr && item->getName() == name) {
                return row;
            }
        }
        return -1;
    }
    TVolumeItem* itemAt(int row) {
        return dynamic_cast<TVolumeItem*>(w().tableModel->getRowObject(row));
    }
    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (int row = 0; w().tableModel && row < w().tableModel->getRowCount(); ++row) {
            names.push_back(itemAt(row)->getName());
        }
        return names;
    }

    // Selects the rows of the list with the focus in it, as clicks do.
    void selectRows(const std::vector<std::string>& names) {
        grid().setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(grid().hasFocus());
        grid().setAllSelected(false, false);
        TVolumeItem* first = nullptr;
        for (const std::string& name : names) {
            const int row = rowOf(name);
            ASSERT_GE(row, 0) << name;
            grid().setSelection(row, true, false);
            if (first == nullptr) {
                first = itemAt(row);
            }
        }
        w().setCurrItem(first);
        w().UpdateActionStatus();
    }

    bool logged(const std::string& line) { return LogCapture::instance().contains(line); }
    int loggedCount(const std::string& line) {
        int count = 0;
        for (const std::string& entry : LogCapture::instance().lines()) {
            count += entry.find(line) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    kvtest::TTempDir dir_;
    std::string image_;
    std::unique_ptr<TDisk> disk_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TForm1> window_;
    std::vector<TQuestion> questions_;
    TModalResult answer_ = mrYes;
};

}  // namespace kv::test
