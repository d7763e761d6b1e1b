// What the wizard's tests share: a main window built from a configuration
// text, with the test disks of tests/fixtures/wizard listed through
// KVTESTROOT, the readers registered, a progress window for the scans and
// the questions answered (and recorded) in place of the user.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStackedWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/chooser.h"
#include "app/disktoolactions.h"
#include "app/main.h"
#include "app/mainblock.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/questions.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/wizard.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/lang.h"
#include "foundation_gui/support_logcapture.h"
#include "support/config.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "views/treelistview.h"

namespace kv::test {

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterServices();
        LogCapture::instance().clear();
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        std::filesystem::create_directories(images());
        setenv("KVTESTROOT", root_.path().c_str(), 1);
        useConfig("");
        progress_ = std::make_unique<TProgressForm>();
        setQuestionHandler([this](const TQuestion& q) {
            questions_.push_back(q);
            if (q.text == kv::tr("wiz_rescan")) {
                return rescanAnswer_;
            }
            return mrOk;
        });
    }
    void TearDown() override {
        window_.reset();
        setQuestionHandler(nullptr);
        progress_.reset();
        globalConfig.reset();
        globalLanguage = std::make_unique<TLanguage>();
        unsetenv("KVTESTROOT");
    }

    std::string images() const { return root_.file("images"); }

    void useConfig(const std::string& defaults) {
        kvtest::useTestConfig(root_.file("default.ini"), defaults, root_.file("user.ini"));
    }

    // Puts a disk of tests/fixtures/wizard where the disk manager finds it.
    void addDisk(const std::string& name, const std::string& as = "") {
        const std::string target = images() + "/" + (as.empty() ? name : as);
        ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("wizard", name + ".xz"), target)) << name;
        ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(target)),
                  kvtest::ManifestSize("wizard", name))
            << name;
    }

    // The window, shown and activated for the first time.
    TForm1& openWindow() {
        window_ = std::make_unique<TForm1>();
        window_->setToolWindows({progress_.get()});
        // The disk tools' file dialogs are cancelled unless a test answers.
        if (auto* tools = window_->findChild<TDiskToolActions*>("DiskToolActions")) {
            tools->fileChooserHook = [](bool, const std::string&, const std::string&) {
                return std::optional<std::string>();
            };
        }
        window_->show();
        window_->FormActivate(window_.get());
        // Active, so a click gives its control the focus, which the item
        // actions' states follow.
        window_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        QCoreApplication::processEvents();
        return *window_;
    }
    TForm1& w() { return *window_; }

    QWidget* page() { return w().wizard().PageControlWizardContent()->currentWidget(); }
    std::string pageName() { return page()->objectName().toStdString(); }
    std::string stepText() { return w().wizard().LabelWizardHeaderStep()->text().toStdString(); }

    // Presses the navigation buttons as the user does.
    void pressContinue() {
        QTest::mouseClick(w().wizard().BitBtnWizardContinue(), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    void pressBack() {
        QTest::mouseClick(w().wizard().BitBtnWizardBack(), Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    // The chooser's item with the tag.
    static TChooserItem* itemWithTag(TChooser* chooser, int tag) {
        for (int i = 0; i < chooser->count(); ++i) {
            if (chooser->getItem(i)->Tag == tag) {
                return chooser->getItem(i);
            }
        }
        return nullptr;
    }
    static std::vector<int> tags(TChooser* chooser) {
        std::vector<int> result;
        for (int i = 0; i < chooser->count(); ++i) {
            result.push_back(chooser->getItem(i)->Tag);
        }
        return result;
    }
    // Clicks the chooser's item with the tag, scrolling it into view first.
    void clickChoice(TChooser* chooser, int tag) {
        TChooserItem* item = itemWithTag(chooser, tag);
        ASSERT_NE(item, nullptr) << "no choice " << tag;
        int index = 0;
        while (chooser->getItem(index) != item) {
            ++index;
        }
        while (chooser->FirstVisible > index) {
            chooser->scrollBack();
        }
        while (chooser->visibleCount() > 0 &&
               index >= chooser->FirstVisible + chooser->visibleCount()) {
            chooser->scrollForward();
        }
        const int cell = chooser->height();
        const int buttonWidth = chooser->backButton()->width();
        const QPoint at(2 * buttonWidth + (index - chooser->FirstVisible) * cell + cell / 2,
                        cell / 2);
        ASSERT_EQ(chooser->getItem(chooser->itemIndexAt(at.x())), item);
        QTest::mouseClick(chooser, Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }

    // The row of the list whose first column reads text, at any level.
    static TTreeListItem* findRow(TTreeListItems& items, const std::string& text) {
        for (int i = 0; i < items.Count(); ++i) {
            TTreeListItem* row = items[i];
            if (row->Text().toStdString() == text) {
                return row;
            }
            if (TTreeListItem* child = findRow(row->SubItems(), text)) {
                return child;
            }
        }
        return nullptr;
    }
    // The row of a disk of KVTESTROOT by its file name, or of any disk by
    // its name.
    TTreeListItem* volumeRow(const std::string& name) {
        if (TTreeListItem* row = findRow(w().mediaSelection().selectVolumeTree()->Items(),
                                         "Image file (" + name + ")")) {
            return row;
        }
        return findRow(w().mediaSelection().selectVolumeTree()->Items(), name);
    }
    // Clicks the row of the volume list.
    void clickRow(TTreeListItem* row) {
        ASSERT_NE(row, nullptr);
        TTreeListView* list = w().mediaSelection().selectVolumeTree();
        list->EnsureVisible(row);
        QCoreApplication::processEvents();
        const QRect rect = list->visualRect(list->IndexOfItem(row, 1));
        ASSERT_TRUE(rect.isValid());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        QCoreApplication::processEvents();
    }

    bool logged(const std::string& line) { return LogCapture::instance().contains(line); }
    std::vector<std::string> informationTexts() const {
        return kvtest::InformationTexts(questions_);
    }

    kvtest::TTempDir root_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TForm1> window_;
    std::vector<TQuestion> questions_;
    TModalResult rescanAnswer_ = mrYes;
};

}  // namespace kv::test
