// The language window: its controls, the list of languages and the switch
// of the language on every pick.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/lang.h"
#include "foundation_gui/langfrm.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Runs the language form against small language files written to a temporary folder of its own.
// The form and the tests share globalLanguage, which is replaced before and after each test so
// that no locale or folder carries over. A test writes its files, points globalLanguage at the
// folder and only then builds the form. A pick in the combo box acts on globalLanguage at once,
// and the tests read the result back through it.
class LanguageWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvlangfrmXXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // base_ is taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        fs::create_directories(base_ / "lang");
        // The user's own language settings must not decide the start.
        setenv("LANGUAGE", "en", 1);
        globalLanguage = std::make_unique<TLanguage>();
    }
    void TearDown() override {
        globalLanguage = std::make_unique<TLanguage>();
        fs::remove_all(base_);
    }
    void addLanguage(const std::string& code, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is set.
        std::ofstream(base_ / "lang" / (code + ".lif")) << "[main]\ngreeting=" << text << "\n";
    }
    fs::path base_;
};

TEST_F(LanguageWindow, ControlsAndTexts) {
    addLanguage("en", "Hello");
    globalLanguage->setLanguageFolder(base_.string(), "lang");
    TLanguageForm form;
    EXPECT_EQ(form.objectName(), "LanguageForm");
    EXPECT_EQ(form.windowTitle(), "Language selection");
    EXPECT_EQ(form.size(), QSize(293, 193));
    // The lookup goes by object name, so renaming a control breaks this check.
    for (const char* name : {"Image1", "Label1", "ComboBox1", "Button1"}) {
        EXPECT_NE(form.findChild<QWidget*>(name), nullptr) << name;
    }
    EXPECT_EQ(form.Label1->text(), "Choose your language:");
    EXPECT_EQ(form.Button1->text(), "OK");
    EXPECT_TRUE(form.Button1->isDefault());
    EXPECT_FALSE(form.ComboBox1->isEditable());
}

TEST_F(LanguageWindow, ListsTheLanguagesSortedWithTheCurrentOneSelected) {
    // Added out of order so that the expected order must come from sorting.
    addLanguage("fr", "Bonjour");
    addLanguage("en", "Hello");
    addLanguage("de", "Hallo");
    addLanguage("qq", "?");
    globalLanguage->setLanguageFolder(base_.string(), "lang");
    // Set before the form is built, because the constructor selects the current language.
    ASSERT_TRUE(globalLanguage->setLocale("fr"));

    TLanguageForm form;
    QStringList entries;
    for (int i = 0; i < form.ComboBox1->count(); ++i) {
        entries << form.ComboBox1->itemText(i);
    }
    // By code: de, en, fr, qq; a code without an English name shows itself.
    EXPECT_EQ(entries, (QStringList{"German", "English", "French", "qq"}));
    EXPECT_EQ(form.ComboBox1->currentText(), "French");
    // Filling the list changed nothing.
    EXPECT_EQ(globalLanguage->locale(), "fr");
}

TEST_F(LanguageWindow, APickSwitchesTheLanguageBeforeOk) {
    addLanguage("en", "Hello");
    addLanguage("de", "Hallo");
    globalLanguage->setLanguageFolder(base_.string(), "lang");
    ASSERT_TRUE(globalLanguage->setLocale("en"));

    TLanguageForm form;
    // German is entry 0 and the current English entry 1, so the index really changes and the pick
    // is handled.
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText("German"));
    EXPECT_EQ(globalLanguage->locale(), "de");
    EXPECT_EQ(tr("greeting"), "Hallo");

    // The spy must be connected before the click, or it would miss the signal.
    QSignalSpy accepted(&form, &QDialog::accepted);
    form.Button1->click();
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(globalLanguage->locale(), "de");
}

TEST_F(LanguageWindow, NoLanguageFilesGiveAnEmptyList) {
    // The lang folder exists but holds no files.
    globalLanguage->setLanguageFolder(base_.string(), "lang");
    TLanguageForm form;
    EXPECT_EQ(form.ComboBox1->count(), 0);
    EXPECT_EQ(form.ComboBox1->currentIndex(), -1);
    form.ComboBox1Change();  // nothing to pick: nothing happens
}

}  // namespace
}  // namespace kv
