// The wizard's pages: the set-up at the first activation, the page graph
// that Continue and Back follow with the header's step numbers, the
// navigation controls per page, the check page's summary and the toolbar
// per page.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

#include "app/wizardtest.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "foundation/unicodestream.h"

namespace kv::test::test_wizard {
namespace {

// Walks the main window's wizard from page to page as a user would, by button, mouse and keyboard,
// and after each move compares the current page, its step number, its controls and the log. The
// tests share the fixture's window, disk list and temporary folder. Settings and disks are put in
// place before the window is opened, and a disk has to be chosen before the scenario page can be
// reached. The page graph is written once as a table of paths; the other tests follow single
// routes through it and look closely at one page or one way of input.
class WizardPages : public WizardTest {
protected:
    // The window on the volume page with disk.img chosen; every scenario is
    // offered, so the page graph can be walked for each.
    void toVolumeWithDisk() {
        // Works from the welcome page and from the media page. From the welcome page the two
        // presses lead to the media page and then the volume page. From the media page the first
        // press already arrives, and the second must change nothing, because Continue stays
        // disabled on the volume page until a disk is picked.
        pressContinue();
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
        clickRow(volumeRow("disk.img"));
        ASSERT_NE(w().selectedDisk, nullptr);
        // 0x7F has its seven low bits set. It is written after the click on the row, so it is the
        // value in force when the scenario page is entered.
        w().recovery->AllowedScanTypes = 0x7F;
    }
};

TEST_F(WizardPages, FirstActivationBuildsThePagesAndShowsTheWelcomePage) {
    useConfig(
        "[appname]\nlong=KV Recovery\n[about]\ncompany=KV Labs\n"
        "[web]\nproducturl=https://example.org/kv\n");
    // The window is made here and not by openWindow, so that its state before the first
    // FormActivate can be checked.
    TForm1 window;
    // Before the pages are built the toolbar update does nothing.
    window.wizard().updateToolbar();
    EXPECT_FALSE(logged("TForm1.updateToolbar"));
    EXPECT_FALSE(window.wizard().pageContentsReady());

    window.FormActivate(&window);
    EXPECT_TRUE(window.wizard().pageContentsReady());
    // The set-up, then the toolbar, the navigation and the page, in order.
    const auto lines = LogCapture::instance().lines();
    // Gives the index of the first log line equal to the text, or lines.size() if there is none.
    // That is past every real index, so a missing toolbar line makes the comparison after it fail,
    // as no index can be greater.
    const auto at = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto init = at("TForm1.initWizardPageContents");
    // The set-up line must really be there, or the order checks below would compare against the
    // end of the log. The cast is needed because the iterator difference is signed and size() is
    // not.
    ASSERT_LT(init, static_cast<long>(lines.size()));
    EXPECT_LT(init, at("TForm1.updateToolbar"));
    EXPECT_LT(at("TForm1.updateToolbar"), at("TForm1.updateWizardNavControls"));
    EXPECT_LT(at("TForm1.updateWizardNavControls"), at("TForm1.updateWizardPageContents"));
    EXPECT_TRUE(logged("TForm1.setWizardContentPage - activepage=TabSheetWizardWelcome"));

    EXPECT_EQ(window.wizard().PageControlWizardContent()->currentWidget(),
              window.wizard().TabSheetWizardWelcome());
    EXPECT_EQ(window.wizard().PageControlWizardNavigation()->currentWidget(),
              window.wizard().TabSheetWizardNavigation());
    // isHidden tells whether the widget itself was hidden, whatever its parents are. isVisible
    // would be false for every widget of a window that is not on screen, and this test never shows
    // its window.
    EXPECT_TRUE(window.wizard().PanelWizardHeader()->isHidden());
    EXPECT_FALSE(window.wizard().PanelWizardWelcome()->isHidden());
    EXPECT_FALSE(window.wizard().ActionGoBack()->isVisible());
    EXPECT_TRUE(window.wizard().ActionContinue()->isVisible());
    EXPECT_TRUE(window.wizard().ActionContinue()->isEnabled());
    // The button text carries the marker of its access key, which the translated text is compared
    // without.
    EXPECT_EQ(window.wizard().BitBtnWizardContinue()->text().remove('&').toStdString(),
              kv::tr("wiz_continue"));
    EXPECT_EQ(window.wizard().ActionContinue()->objectName(), "ActionContinue");
    EXPECT_EQ(window.wizard().ActionGoBack()->parent(), &window);
    EXPECT_EQ(window.wizard().LabelWizardWelcome1()->text().toStdString(),
              trFmt("wiz_welcome_top1", std::string("KV Recovery")));
    EXPECT_EQ(window.wizard().LabelWizardWelcome2()->text().toStdString(),
              trFmt("wiz_welcome_top2", std::string("KV Labs")));
    EXPECT_EQ(window.wizard().LabelWizardWelcomeURL()->text(), "https://example.org/kv");
    EXPECT_EQ(window.windowTitle(), "KV Recovery (0.0.0.0)");

    // The media page offers the five media, the first selected.
    ASSERT_NE(window.mediaSelection().mediaTypeChooser(), nullptr);
    EXPECT_EQ(tags(window.mediaSelection().mediaTypeChooser()), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(window.mediaSelection().mediaTypeChooser()->getSelectedIndex(), 0);
    EXPECT_EQ(window.mediaSelection().mediaTypeChooser()->getItem(2)->Caption,
              kv::tr("media_optical"));
    // The hint under the chooser belongs to the selected medium, here the first one.
    EXPECT_EQ(window.mediaSelection().LabelWizardChooseMediaInfo()->text().toStdString(),
              kv::tr("media_harddrive_hint"));
    EXPECT_EQ(window.ImageListVolumeTypes->count(), 6);
    EXPECT_EQ(window.ImageListMediaTypes->count(), 5);
    EXPECT_EQ(window.ImageListScenarioTypes->count(), 7);
    EXPECT_EQ(window.ImageListDiskTools->count(), 7);
    // The volume list's columns.
    ASSERT_NE(window.mediaSelection().selectVolumeTree(), nullptr);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->Columns().Count(), 3);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->Columns().Text(0).toStdString(),
              kv::tr("vol_volumes"));
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->Columns().Width(0), 300);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->Columns().Width(2), 100);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->RowHeight(), 32);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->parentWidget(),
              window.mediaSelection().PanelWizardSelectVolumeTreeListView());
    EXPECT_EQ(window.saveDestination().saveVolumeTree()->parentWidget(),
              window.saveDestination().PanelWizardSelectSaveVol());
    // Both lists are the same kind of control, but only the one for the source volume gets the
    // main window's disk popup.
    EXPECT_EQ(window.saveDestination().saveVolumeTree()->PopupMenu, nullptr);
    EXPECT_EQ(window.mediaSelection().selectVolumeTree()->PopupMenu, window.PopupMenuDiskSel);
    // No tool is chosen at first.
    EXPECT_EQ(window.scenarios().diskToolsChooser()->Selected, nullptr);
    EXPECT_EQ(window.scenarios().diskToolsChooser()->count(), 7);

    // Later activations only log.
    window.FormActivate(&window);
    const auto again = LogCapture::instance().lines();
    // Still one line after two activations: the pages are built once, and a second build would
    // show up here as a count of 2.
    EXPECT_EQ(std::count(again.begin(), again.end(), "TForm1.initWizardPageContents"), 1);
}

// One way through the wizard: the pages Continue leads to (with their step
// numbers) from the volume page on, then the pages Back leads to from there.
struct TPath {
    // Goes into the disableSaveDialog setting. True puts the save folder page between the volume
    // page and the scenario page, so the scenario page moves from step 3 to step 4.
    bool saveVolumePage;
    int scenario;
    // The choice clicked on the disk tools page; -1 for scenarios that never show that page.
    int tool;
    // Each pair is the page expected after one more Continue and the number its header must then
    // show. The volume page where the walk starts is not listed.
    std::vector<std::pair<std::string, int>> forward;
    // The same for Back, starting from the last page of the forward list. A path may stop before
    // the welcome page.
    std::vector<std::pair<std::string, int>> back;
};

// The page names as pageName() gives them. Comparing names rather than widget pointers makes a
// failure say which page came up.
const std::string kMedia = "TabSheetWizardChooseMediaType";
const std::string kVolume = "TabSheetWizardSelectVolume";
const std::string kSaveVol = "TabSheetWizardSelectSaveVol";
const std::string kScenario = "TabSheetWizardScenario";
const std::string kCheck = "TabSheetWizardCheck";
const std::string kRecover = "TabSheetWizardRecover";
const std::string kDiags = "TabSheetWizardDiskDiags";
const std::string kTools = "TabSheetWizardDiskTools";
const std::string kWelcome = "TabSheetWizardWelcome";

// The table holds more than straight lines. Explore and wipe skip the check page going forward,
// yet Back from the recover page enters it: scenario 3, recover 4, then Back to check, also step
// 4. Lost volumes returns from the check page to the volume page as step 2, and Back from there
// leads to the media page, not to the check page. Tool 2 visits the volume page a second time, as
// step 5, before the check page at step 6.
TEST_F(WizardPages, ContinueAndBackFollowThePageGraph) {
    addDisk("disk.img");
    addDisk("blank.img");
    // Continue on the check page starts a tool only when it has its action;
    // the page stays either way.
    const std::vector<TPath> paths = {
        {false,
         scanBrowse,
         -1,
         {{kScenario, 3}, {kRecover, 4}},
         {{kCheck, 4}, {kScenario, 3}, {kVolume, 2}, {kMedia, 1}, {kWelcome, 1}}},
        {false,
         scanDeletedFiles,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kRecover, 5}},
         {{kCheck, 4}, {kScenario, 3}, {kVolume, 2}}},
        {false,
         scanLostFiles,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kRecover, 5}},
         {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanLostVolumes,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kVolume, 2}},
         {{kMedia, 1}, {kWelcome, 1}}},
        {false, scanWipe, -1, {{kScenario, 3}, {kRecover, 4}}, {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanDiskDiags,
         -1,
         {{kScenario, 3}, {kCheck, 4}, {kDiags, 5}},
         {{kCheck, 4}, {kScenario, 3}}},
        {false,
         scanDiskTools,
         0,
         {{kScenario, 3}, {kTools, 4}, {kCheck, 5}, {kCheck, 5}},
         {{kTools, 4}, {kScenario, 3}, {kVolume, 2}}},
        {false,
         scanDiskTools,
         2,
         {{kScenario, 3}, {kTools, 4}, {kVolume, 5}, {kCheck, 6}, {kCheck, 6}},
         {{kVolume, 5}, {kTools, 4}, {kScenario, 3}, {kVolume, 2}, {kMedia, 1}}},
        {true,
         scanBrowse,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kRecover, 5}},
         {{kCheck, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
        {true,
         scanDeletedFiles,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kRecover, 6}},
         {{kCheck, 5}, {kScenario, 4}, {kSaveVol, 3}}},
        {true,
         scanLostVolumes,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kVolume, 2}},
         {{kMedia, 1}}},
        {true, scanWipe, -1, {{kSaveVol, 3}, {kScenario, 4}, {kRecover, 5}}, {{kCheck, 5}}},
        {true,
         scanDiskDiags,
         -1,
         {{kSaveVol, 3}, {kScenario, 4}, {kCheck, 5}, {kDiags, 6}},
         {{kCheck, 5}, {kScenario, 4}}},
        {true,
         scanDiskTools,
         3,
         {{kSaveVol, 3}, {kScenario, 4}, {kTools, 5}, {kCheck, 6}},
         {{kTools, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
        {true,
         scanDiskTools,
         2,
         {{kSaveVol, 3}, {kScenario, 4}, {kTools, 5}, {kVolume, 6}, {kCheck, 7}},
         {{kVolume, 6}, {kTools, 5}, {kScenario, 4}, {kSaveVol, 3}, {kVolume, 2}}},
    };
    for (const TPath& path : paths) {
        // All paths run through the same checks, so the trace is what tells which row of the table
        // failed.
        SCOPED_TRACE(testing::Message() << "save page " << path.saveVolumePage << ", scenario "
                                        << path.scenario << ", tool " << path.tool);
        // The settings are replaced before the window is opened, so each path gets a window built
        // under its own save page setting.
        useConfig(std::string("[main]\nvisibleScanDiskDiags=true\nvisibleScanDiskTools=true\n") +
                  "[save]\ndisableSaveDialog=" + (path.saveVolumePage ? "true" : "false") + "\n");
        openWindow();
        EXPECT_EQ(pageName(), kWelcome);
        pressContinue();
        EXPECT_EQ(pageName(), kMedia);
        EXPECT_EQ(stepText(), "Step 1");
        toVolumeWithDisk();
        EXPECT_EQ(stepText(), "Step 2");

        // In each round the input belongs to the page being left, and the expected pair to the
        // page being entered. In the first round the page is the volume page with disk.img already
        // chosen, so no further input is needed.
        for (const auto& [expected, step] : path.forward) {
            // What the user does on the page before pressing Continue.
            if (page() == w().wizard().TabSheetWizardSelectSaveVol()) {
                // An empty folder keeps Continue disabled; typing alone enables it, without
                // leaving the field.
                EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
                QTest::keyClicks(w().saveDestination().EditSaveVolPath(),
                                 QString::fromStdString(root_.file("saved")));
                EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
            } else if (page() == w().wizard().TabSheetWizardScenario()) {
                clickChoice(w().scenarios().scenarioChooser(), path.scenario);
            } else if (page() == w().wizard().TabSheetWizardDiskTools()) {
                clickChoice(w().scenarios().diskToolsChooser(), path.tool);
            } else if (page() == w().wizard().TabSheetWizardSelectVolume() &&
                       w().fCopyDiskSelected) {
                // The flag tells the second visit to this page, for tool 2, from the first. A
                // different disk is picked this time, which is why two images were added.
                clickRow(volumeRow("blank.img"));
            }
            pressContinue();
            EXPECT_EQ(pageName(), expected);
            EXPECT_EQ(stepText(), "Step " + std::to_string(step)) << expected;
        }
        for (const auto& [expected, step] : path.back) {
            pressBack();
            EXPECT_EQ(pageName(), expected);
            // The welcome page hides the header that holds the step text, so the 1 beside it in
            // the table is never compared.
            if (expected != kWelcome) {
                EXPECT_EQ(stepText(), "Step " + std::to_string(step)) << expected;
            }
        }
        // The window goes before the next round replaces the configuration it was built with.
        window_.reset();
    }
}

// One walk through a single window, so every check depends on the page the previous steps left it
// on. The save page is switched on to cover its rule about the empty folder as well.
TEST_F(WizardPages, NavigationControlsOfThePages) {
    useConfig("[save]\ndisableSaveDialog=true\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    // Back is there from the media page on, the header too.
    EXPECT_TRUE(w().wizard().ActionGoBack()->isVisible());
    EXPECT_FALSE(w().wizard().PanelWizardHeader()->isHidden());
    EXPECT_TRUE(w().wizard().PanelWizardWelcomeImagePanel()->isHidden());

    // The save-volume page continues only with a folder; Continue with an
    // empty folder changes nothing.
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectSaveVol());
    EXPECT_TRUE(w().saveDestination().EditSaveVolPath()->text().isEmpty());
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    // Enabling the action by hand gets past the disabled button and reaches the Continue handling
    // itself, which must refuse an empty folder on its own. The update called afterwards has to
    // disable the button again.
    w().wizard().ActionContinue()->setEnabled(true);
    pressContinue();
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectSaveVol());
    w().wizard().updateWizardNavControls();
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    const std::string folder = root_.file("recovered here");
    QTest::keyClicks(w().saveDestination().EditSaveVolPath(), QString::fromStdString(folder));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    // The test makes no such folder itself; it must exist once Continue has left the save page.
    // The name has a space in it, so the typed path also has to be taken whole.
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // Explore: the recover page has no Continue; its strip shows the
    // progress until the volume is open, then the navigation with the legend.
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    EXPECT_FALSE(w().wizard().ActionContinue()->isVisible());
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isVisible());
    EXPECT_EQ(w().wizard().PageControlWizardNavigation()->currentWidget(),
              w().wizard().TabSheetWizardNavigation());
    EXPECT_FALSE(w().wizard().GroupBoxLegend()->isHidden());
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_save"));
    // The page stays the same, but this call turns the strip from navigation to progress, so the
    // sheet shown depends on more than the current page.
    w().wizard().updateWizardNavControls();
    EXPECT_EQ(w().wizard().PageControlWizardNavigation()->currentWidget(),
              w().wizard().TabSheetWizardProgress());
    EXPECT_TRUE(w().wizard().BitBtnWizardProgressCancel()->isEnabled());
    QTest::mouseClick(w().wizard().BitBtnWizardProgressCancel(), Qt::LeftButton);
    // One click disables Cancel at once, so the same request cannot be given twice.
    EXPECT_FALSE(w().wizard().BitBtnWizardProgressCancel()->isEnabled());
    EXPECT_TRUE(logged("TForm1.BitBtnWizardProgressCancelClick"));
    // The search panel shows on the recover page only.
    EXPECT_FALSE(w().PanelSearch->isHidden());
    pressBack();
    // Explore went from the scenario page straight to the recover page, but Back stops at the
    // check page. There the legend and the search panel go and Continue returns.
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    EXPECT_TRUE(w().wizard().GroupBoxLegend()->isHidden());
    EXPECT_TRUE(w().PanelSearch->isHidden());
    EXPECT_TRUE(w().wizard().ActionContinue()->isVisible());
}

TEST_F(WizardPages, BackToTheMediaPageLeavesContinueEnabled) {
    // The volume page disables Continue until a disk is picked; Back to the
    // media page, where a kind is always chosen, lets the wizard go on.
    addDisk("disk.img");
    openWindow();
    pressContinue();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    pressBack();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
    // All pages share this one button, so the disabled state set by the volume page would carry
    // over if going Back did not set it anew.
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    pressContinue();
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
}

// Return goes on as Continue does, wherever the focus is on a page, Continue
// itself included; where Continue is disabled or not shown it does nothing.
TEST_F(WizardPages, ReturnPressesContinue) {
    addDisk("disk.img");
    openWindow();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardWelcome());
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isDefault());
    // focusWidget is null when no widget of the application has the focus, for example when the
    // window is not active. The key then goes to the window itself, so that the event has a
    // receiver.
    QWidget* focused = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &w();
    QTest::keyClick(focused, Qt::Key_Return);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
    w().wizard().BitBtnWizardContinue()->setFocus();
    // The keypad's Enter has a key code of its own and comes with the keypad modifier. It must
    // count as a plain Return, while Shift, tried further down, must not.
    QTest::keyClick(w().wizard().BitBtnWizardContinue(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());

    // Disabled explicitly, so the check does not depend on what the volume page has set. With the
    // window as receiver, Return must find no other way forward.
    w().wizard().ActionContinue()->setEnabled(false);
    QTest::keyClick(&w(), Qt::Key_Return);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume()) << "Continue is disabled";
    clickRow(volumeRow("disk.img"));
    ASSERT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    QTest::keyClick(w().wizard().BitBtnWizardBack(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume()) << "Shift+Return is not Return";
    // Sent to the Back button on purpose: even there Return goes forward and does not press the
    // button that has the focus.
    QTest::keyClick(w().wizard().BitBtnWizardBack(), Qt::Key_Return);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardScenario());
}

// The access keys a page offers: every shown control's and the menu bar's.
std::vector<QKeySequence> accessKeysShown(QWidget& window, const QList<QAction*>& titles) {
    std::vector<QKeySequence> keys;
    const auto add = [&keys](const QString& text) {
        // Texts without an access key give an empty sequence. These are left out, or any two of
        // them would count as a clash. A text such as "&Next" gives Alt+N.
        if (const QKeySequence key = QKeySequence::mnemonic(text); !key.isEmpty()) {
            keys.push_back(key);
        }
    };
    // Only the titles in the menu bar compete with the page; the letters of the entries inside a
    // menu work only while that menu is open.
    for (QAction* title : titles) {
        if (title->isVisible()) {
            add(title->text());
        }
    }
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        // isVisible is false for anything on a page that is not current, so keys on other pages
        // may repeat. Check boxes, radio buttons and tool buttons are abstract buttons too and are
        // covered here.
        if (button->isVisible()) {
            add(button->text());
        }
    }
    for (QGroupBox* box : window.findChildren<QGroupBox*>()) {
        if (box->isVisible()) {
            add(box->title());
        }
    }
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // The marker in a label's text works as an access key only when the label has a buddy to
        // pass the focus to.
        if (label->isVisible() && label->buddy() != nullptr) {
            add(label->text());
        }
    }
    return keys;
}

// Back and Continue open with Alt and a letter, each a letter that nothing
// else on the page takes (the menu titles included); their texts stay.
TEST_F(WizardPages, BackAndContinueHaveAccessKeysOfTheirOwnOnEveryPage) {
    useConfig("[main]\nvisibleScanDiskDiags=true\nvisibleScanDiskTools=true\n");
    addDisk("disk.img");
    openWindow();
    const auto plain = [](QPushButton* button) { return button->text().remove('&').toStdString(); };
    EXPECT_EQ(plain(w().wizard().BitBtnWizardContinue()), kv::tr("wiz_continue"));
    EXPECT_EQ(plain(w().wizard().BitBtnWizardBack()), kv::tr("wiz_goback"));
    const QList<QAction*> titles = w().MainMenu1->actions();
    // Compares every pair of keys once, so four keys make six comparisons. A page passes only if
    // no letter is used twice, whether or not Back or Continue is one of the two.
    const auto checkPage = [&] {
        SCOPED_TRACE(pageName());
        const std::vector<QKeySequence> keys = accessKeysShown(w(), titles);
        for (size_t i = 0; i < keys.size(); ++i) {
            for (size_t j = i + 1; j < keys.size(); ++j) {
                EXPECT_NE(keys[i], keys[j]) << keys[i].toString().toStdString();
            }
        }
        for (QPushButton* button :
             {w().wizard().BitBtnWizardContinue(), w().wizard().BitBtnWizardBack()}) {
            // Back is not shown on the welcome page, so no key is asked of it there.
            if (button->isVisible()) {
                EXPECT_FALSE(QKeySequence::mnemonic(button->text()).isEmpty())
                    << button->text().toStdString();
            }
        }
    };
    // Reads the key from the button's current text at each call, so no letter is fixed in the
    // test. The sequence is sent to the window, not to the button, and therefore has to be found
    // as a shortcut.
    const auto pressKeyOf = [this](QPushButton* button) {
        const QKeySequence key = QKeySequence::mnemonic(button->text());
        // An ASSERT in a lambda leaves only the lambda. The callers therefore assert the page
        // themselves after a press.
        ASSERT_FALSE(key.isEmpty());
        QWidget* const before = page();
        QTest::keySequence(&w(), key);
        // The key presses the button as a click does, released a moment later.
        EXPECT_TRUE(QTest::qWaitFor([&] { return page() != before; }, 2000));
    };
    checkPage();
    pressKeyOf(w().wizard().BitBtnWizardContinue());
    ASSERT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
    checkPage();
    pressKeyOf(w().wizard().BitBtnWizardContinue());
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    clickRow(volumeRow("disk.img"));
    w().recovery->AllowedScanTypes = 0x7F;
    checkPage();
    pressKeyOf(w().wizard().BitBtnWizardContinue());
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    checkPage();
    // Both scenarios take two Continues and two Backs, so one loop serves them. Diagnostics goes
    // scenario, check, diagnostics page and back the same way. Disk tools goes scenario, tools,
    // check, and needs a tool chosen in between.
    for (const int scenario : {scanDiskDiags, scanDiskTools}) {
        clickChoice(w().scenarios().scenarioChooser(), scenario);
        pressContinue();
        checkPage();
        if (page() == w().wizard().TabSheetWizardDiskTools()) {
            clickChoice(w().scenarios().diskToolsChooser(), 0);
        }
        pressContinue();
        checkPage();
        pressKeyOf(w().wizard().BitBtnWizardBack());
        pressKeyOf(w().wizard().BitBtnWizardBack());
        ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    }
}

// Without a mouse: Tab reaches the choices of the medium and scenario
// pages, the arrow keys move between them, Space or Return chooses, and
// Return on the choice made goes on.
TEST_F(WizardPages, TheChoicesAreMadeWithTheKeyboard) {
    addDisk("disk.img");
    openWindow();
    // The key goes to whatever has the focus at that moment, as a real key press would, so a page
    // that loses the focus makes the test fail here. Pending events are handled afterwards, before
    // the next key looks up the focus.
    const auto press = [](Qt::Key key) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, key);
        QCoreApplication::processEvents();
    };
    // Does nothing if the target already has the focus. The limit of 40 presses turns an
    // unreachable control into a failure instead of an endless loop.
    const auto tabTo = [&press](QWidget* target) {
        for (int i = 0; i < 40 && !target->hasFocus(); ++i) {
            press(Qt::Key_Tab);
        }
        ASSERT_TRUE(target->hasFocus())
            << "Tab does not reach " << target->objectName().toStdString();
    };
    press(Qt::Key_Return);
    ASSERT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
    TChooser* media = w().mediaSelection().mediaTypeChooser();
    tabTo(media);
    EXPECT_EQ(media->focusedIndex(), 0);
    // From index 0, Right moves to index 1 and Space selects it, hence Tag 1 and the memory card
    // hint. As that choice is now made, the next Return goes on to the volume page.
    press(Qt::Key_Right);
    press(Qt::Key_Space);
    ASSERT_NE(media->Selected, nullptr);
    EXPECT_EQ(media->Selected->Tag, 1);
    EXPECT_EQ(w().mediaSelection().LabelWizardChooseMediaInfo()->text().toStdString(),
              kv::tr("media_memorycard_hint"));
    press(Qt::Key_Return);
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());

    clickRow(volumeRow("disk.img"));
    // Without the full mask the neighbour of the preselected scenario might not be on offer for
    // this image, and the Right key below relies on it.
    w().recovery->AllowedScanTypes = 0x7F;
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    TChooser* scenarios = w().scenarios().scenarioChooser();
    tabTo(scenarios);
    // The focus starts on the selected scenario, not on the first one, so one press of Right means
    // the scenario after the current choice.
    EXPECT_EQ(scenarios->focusedIndex(), scenarios->getSelectedIndex());
    press(Qt::Key_Right);
    // Return has two meanings here: on a scenario that is not yet selected it selects, and on the
    // selected one it continues. That is why the same key is pressed twice with a different page
    // expected.
    press(Qt::Key_Return);
    EXPECT_EQ(w().scenarios().selectedScenario(), scanLostFiles);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardScenario()) << "Return chose, it did not go on";
    press(Qt::Key_Return);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardCheck());
}

// Each page gives the focus to what it asks for, however it is entered: the
// arrow keys act on its choices or its list at once, and Space presses no
// toolbar button the focus fell to when the last page's control went.
TEST_F(WizardPages, EachPageFocusesItsChoices) {
    useConfig("[main]\nvisibleScanDiskDiags=true\n");
    addDisk("disk.img");
    openWindow();
    // The list belongs to the volume page for the life of the window, so the pointer stays good
    // when the page is left and entered again.
    TTreeListView* list = w().mediaSelection().selectVolumeTree();
    // Waits for one particular page, not for any change, so a press that leads somewhere else
    // fails after two seconds.
    const auto pressKey = [this](QPushButton* button, QWidget* expected) {
        QTest::keySequence(&w(), QKeySequence::mnemonic(button->text()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return page() == expected; }, 2000));
    };
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardChooseMediaType());
    EXPECT_TRUE(w().mediaSelection().mediaTypeChooser()->hasFocus());
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardSelectVolume());
    EXPECT_TRUE(list->hasFocus());
    TTreeListItem* const row = volumeRow("disk.img");
    ASSERT_NE(row, nullptr);
    // Steps down until the wanted row is reached, as other rows may come before it. The limit of
    // 20 ends the loop if the row is never reached, and the ASSERT below reports that.
    for (int i = 0; i < 20 && list->Focused() != row; ++i) {
        QTest::keyClick(list, Qt::Key_Down);
    }
    ASSERT_EQ(list->Focused(), row);
    // Moving to the row with the arrow keys is enough to choose the disk; neither a click nor
    // Space was used.
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardScenario());
    EXPECT_TRUE(w().scenarios().scenarioChooser()->hasFocus());
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardCheck());
    // The check page asks for no choice, so Continue itself gets the focus and Space or Return
    // goes on.
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->hasFocus());
    pressKey(w().wizard().BitBtnWizardBack(), w().wizard().TabSheetWizardScenario());
    pressKey(w().wizard().BitBtnWizardBack(), w().wizard().TabSheetWizardSelectVolume());
    // The same rule holds when the page is entered with Back: the list has the focus, not the
    // button that was pressed.
    EXPECT_TRUE(list->hasFocus());
    // The diagnostics page: Start, which has a key of its own too.
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardScenario());
    clickChoice(w().scenarios().scenarioChooser(), scanDiskDiags);
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardCheck());
    pressKey(w().wizard().BitBtnWizardContinue(), w().wizard().TabSheetWizardDiskDiags());
    EXPECT_TRUE(w().ButtonStartStopScan->hasFocus());
    // Only the texts are examined, so it does not matter which of these buttons is shown or
    // enabled at the moment.
    for (QPushButton* button : {w().ButtonStartStopScan, w().ButtonPauseResumeScan,
                                w().ButtonBadBlocksList, w().ButtonSMART}) {
        EXPECT_FALSE(QKeySequence::mnemonic(button->text()).isEmpty())
            << button->text().toStdString();
    }
}

TEST_F(WizardPages, LegendCanBeSwitchedOff) {
    useConfig("[main]\nwizardNavTabShowLegend=false\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    // The recover page is where the legend appears under the default setting, so it is the page to
    // check. No save page is configured here, which is why a single Continue leads from the volume
    // page to the scenarios.
    EXPECT_TRUE(w().wizard().GroupBoxLegend()->isHidden());
}

TEST_F(WizardPages, CheckPageSumsUpTheChoices) {
    useConfig("[save]\ndisableSaveDialog=true\n");
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    QTest::keyClicks(w().saveDestination().EditSaveVolPath(),
                     QString::fromStdString(root_.file("out")));
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    clickChoice(w().scenarios().scenarioChooser(), scanDeletedFiles);
    // The boxes as the user leaves them, in any order of ticking.
    w().scenarios().SetCheckBoxesToFSSet(0, false);
    w().scenarios().CheckBoxScenarioNTFS()->setChecked(true);
    w().scenarios().CheckBoxScenarioRAW()->setChecked(true);
    w().scenarios().CheckBoxScenarioFAT()->setChecked(true);
    w().scenarios().CheckBoxScenarioQuickScan()->setChecked(true);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());

    // Compared for equality, so a file system left over from before the boxes were cleared would
    // fail as well as a missing one. Quick scan has a box beside them but is kept as an option,
    // not as a file system bit.
    EXPECT_EQ(w().recovery->FFileSystems,
              fileSystemBit(fsFAT) | fileSystemBit(fsNTFS) | fileSystemBit(fsRaw));
    EXPECT_TRUE(w().recovery->hasOption(ropt_QuickScan));
    // The boxes were ticked as NTFS, Raw, FAT, but the summary names FAT, NTFS, Raw: its order
    // does not follow the ticking. Quick scan follows in brackets.
    EXPECT_EQ(w().wizard().LabelSearchedFileSystems()->text().toStdString(),
              "FAT, NTFS, Raw (" + kv::tr("wiz_check_quickscan") + ")");
    EXPECT_FALSE(w().wizard().LabelWizardCheckScenarioFileSystems()->isHidden());
    EXPECT_EQ(w().wizard().LabelWizardCheckMediaType()->text().toStdString(),
              kv::tr("media_harddrive"));
    EXPECT_EQ(w().wizard().LabelWizardCheckVolume()->text().toStdString(),
              w().selectedDisk->getName());
    EXPECT_EQ(w().wizard().LabelWizardCheckScenario()->text().toStdString(), kv::tr("op_deleted"));
    EXPECT_EQ(w().wizard().LabelWizardHeaderText()->text().toStdString(), kv::tr("wiz_check_hint"));
    // The save path chosen in the wizard, in a box 40 pixels taller.
    EXPECT_FALSE(w().wizard().LabelSavePath()->isHidden());
    EXPECT_EQ(w().wizard().LabelSavePath()->text().toStdString(),
              ShortenPathForDisplay(w().recovery->FSaveFolder, 40));
    EXPECT_EQ(w().wizard().Panel6()->height(), TWizardPages::CheckScenarioBoxHeight + 40);

    // Wipe: no file systems, and its own hint.
    pressBack();
    clickChoice(w().scenarios().scenarioChooser(), scanWipe);
    w().wizard().ActionContinue()->setEnabled(true);
    // Continue would take wipe straight to the recover page, so the check page is set by hand and
    // its contents are then brought up to date by a separate call.
    w().wizard().setWizardContentPage(w().wizard().TabSheetWizardCheck());
    w().wizard().updateWizardPageContents();
    EXPECT_TRUE(w().wizard().LabelWizardCheckScenarioFileSystems()->isHidden());
    EXPECT_TRUE(w().wizard().LabelSearchedFileSystems()->text().isEmpty());
    EXPECT_EQ(w().wizard().LabelWizardHeaderText()->text().toStdString(),
              kv::tr("wiz_checkwipe_hint"));

    // Explore reads the volume as it is: it looks for no file systems.
    pressBack();
    clickChoice(w().scenarios().scenarioChooser(), scanBrowse);
    w().wizard().ActionContinue()->setEnabled(true);
    w().wizard().setWizardContentPage(w().wizard().TabSheetWizardCheck());
    w().wizard().updateWizardPageContents();
    EXPECT_TRUE(w().wizard().LabelWizardCheckScenarioFileSystems()->isHidden());
    // The label was filled for the deleted files scenario earlier in this same window, so an empty
    // text shows that the old summary does not linger.
    EXPECT_TRUE(w().wizard().LabelSearchedFileSystems()->text().isEmpty());
    EXPECT_EQ(w().wizard().LabelWizardCheckScenario()->text().toStdString(), kv::tr("op_explore"));
}

TEST_F(WizardPages, CheckPageWithoutTheSaveVolumePage) {
    addDisk("disk.img");
    openWindow();
    toVolumeWithDisk();
    pressContinue();
    clickChoice(w().scenarios().scenarioChooser(), scanLostFiles);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    EXPECT_TRUE(w().wizard().LabelSavePath()->isHidden());
    EXPECT_TRUE(w().wizard().LabelWizardCheckScenarioSavePath()->isHidden());
    // Without a save page there is no path to show, and the box keeps its base height. With one it
    // grows by 40, as the previous test checks.
    EXPECT_EQ(w().wizard().Panel6()->height(), TWizardPages::CheckScenarioBoxHeight);
}

TEST_F(WizardPages, ToolbarFollowsThePage) {
    addDisk("disk.img");
    openWindow();
    // findChild gives null if the window has no action of that name, so each check of it is
    // guarded and the rest of the test runs either way.
    auto* refresh = w().findChild<QAction*>("ActionRefreshDiskTree");
    EXPECT_TRUE(w().PanelSearch->isHidden());
    if (refresh != nullptr) {
        EXPECT_FALSE(refresh->isEnabled());
    }
    toVolumeWithDisk();
    if (refresh != nullptr) {
        // Refreshing is possible only where the disks are listed: disabled on the welcome page,
        // enabled on the volume page and disabled again on the recover page below.
        EXPECT_TRUE(refresh->isEnabled());
    }
    pressContinue();
    clickChoice(w().scenarios().scenarioChooser(), scanWipe);
    pressContinue();
    // Wipe skips the check page, so two presses of Continue from the volume page are enough to get
    // here.
    ASSERT_EQ(page(), w().wizard().TabSheetWizardRecover());
    EXPECT_FALSE(w().PanelSearch->isHidden());
    if (auto* save = w().findChild<QAction*>("ActionSave")) {
        EXPECT_FALSE(save->isVisible());  // nothing to save when wiping
    }
    if (refresh != nullptr) {
        EXPECT_FALSE(refresh->isEnabled());
    }
}

}  // namespace
}  // namespace kv::test::test_wizard
