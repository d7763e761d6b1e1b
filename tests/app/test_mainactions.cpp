// The main window's commands: every action with its texts, shortcut and
// places, the enabling of the item actions by focus and selection, the
// toolbar's page rules that depend on the configuration, the search field's
// keyword timing and the window's key press.
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/itemactions.h"
#include "app/itemwindow.h"
#include "app/mediasel.h"
#include "app/savedest.h"
#include "app/screencheck.h"
#include "app/toolwindows.h"
#include "disks/disks.h"
#include "foundation/cmdline.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/logging.h"

namespace kv::test::test_mainactions {
namespace {

using MainActions = ItemWindowTest;

struct TExpectedAction {
    const char* name;
    const char* caption;  // the caption key, or the design caption
    const char* hint;     // "" for none
    const char* shortcut;
};

// The commands as the window's design gives them: caption and hint keys (a
// design caption has no translation and reads as it is).
const TExpectedAction kActions[] = {
    {"ActionHelp", "action_help", "hint_help", "F1"},
    {"ActionAbout", "action_about", "hint_about", ""},
    {"ActionExit", "action_exit", "hint_exit", ""},
    {"ActionOptions", "action_options", "hint_options", ""},
    {"ActionRemoteRecovery", "action_remoterecovery", "hint_remoterecovery", "F10"},
    {"ActionViewScanReport", "action_scanreport", "", ""},
    {"ActionOSDiskAdmin", "action_osdiskadmin", "hint_osdiskadmin", ""},
    {"ActionOpenLogFile", "action_openlogfile", "hint_openlogfile", ""},
    {"ActionEmailRec", "action_emailrecovery", "hint_emailrecovery", ""},
    {"ActionOpenSavePath", "action_opensavepath", "hint_opensavepath", ""},
    {"ActionCertMgr", "action_certmgr", "hint_certmgr", ""},
    {"ActionFuzzySearch", "action_fuzzysearch", "hint_fuzzysearch", ""},
    {"ActionContinue", "wiz_continue", "", "Ctrl+Right"},
    {"ActionGoBack", "wiz_goback", "", "Ctrl+Left"},
    {"ActionDebugFull", "Enable &full debug", "", ""},
    {"ActionDebugSimCrash", "Simulate &crash", "", ""},
    {"ActionTestDeletedScan", "Test deleted scan", "", ""},
    {"ActionSimulateCorruptDisk", "Simulate Corrupt Disk", "", ""},
    {"ActionSimulateReadErrors", "Simulate Read Errors", "", ""},
    {"ActionRefreshDiskTree", "action_refreshdiskTree", "hint_refreshdiskTree", ""},
    {"ActionLoadImageFile", "action_loadimage", "hint_loadimagefile", ""},
    {"ActionCreateImageFile", "action_createimage", "hint_createimagefile", ""},
    {"ActionReconstructRAID", "action_raid", "hint_reconstructraid", ""},
    {"ActionRestoreImageFile", "action_restoreimage", "", ""},
    {"ActionViewDisk", "action_viewdisk", "", ""},
    {"ActionDiskInfo", "action_diskinfo", "", ""},
    {"ActionWipeDisk", "action_wipedisk", "", ""},
    {"ActionCopyDisk", "action_copydisk", "", ""},
    {"ActionCleanupDisk", "action_CleanupDisk", "", ""},
    {"ActionRefreshDisk", "action_Refreshdisk", "", ""},
    {"ActionSave", "action_save", "hint_save", "Ctrl+S"},
    {"ActionSaveOpenFP", "", "hint_saveopen", "Ctrl+O"},
    {"ActionSaveFolderReport", "action_saveFolderReport", "hint_CreateFolderReport", ""},
    {"ActionWipeItem", "action_wipeitem", "hint_wipe", ""},
    {"ActionOpenItem", "", "hint_openitem", "Return"},
    {"ActionParentFolder", "", "hint_parentfolder", "Backspace"},
    {"ActionView", "action_view", "hint_view", "Ctrl+V"},
    {"ActionRenameItem", "action_rename", "hint_renameitem", "F2"},
    {"ActionResizeItem", "action_resize", "hint_resizeitem", "F4"},
    {"ActionSkipItem", "action_skipitem", "hint_skipitem", "Ctrl+K"},
    {"ActionAddToScanReport", "action_addtoscanreport", "hint_addtoscanreport", "Ctrl+T"},
    {"ActionProperties", "action_properties", "", "Alt+Return"},
    {"ActionExportEFS", "", "hint_exportefs", ""},
    {"ActionImportEFS", "", "hint_importefs", ""},
    {"ActionSearch", "action_search", "hint_search", ""},
    {"ActionSelectAll", "action_selectall", "hint_selectall", "Ctrl+A"},
};

std::vector<std::string> menuItems(QMenu* menu) {
    std::vector<std::string> items;
    for (QAction* item : menu->actions()) {
        // A main menu's item stands for the action it runs.
        const QVariant target = item->property("menuTarget");
        items.push_back(item->isSeparator() ? "-"
                        : target.isValid()  ? target.toString().toStdString()
                                            : item->objectName().toStdString());
    }
    return items;
}

TEST_F(MainActions, EveryActionHasItsTextsAndShortcut) {
    window();
    for (const TExpectedAction& expected : kActions) {
        SCOPED_TRACE(expected.name);
        QAction* found = w().findChild<QAction*>(expected.name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found, action(expected.name));
        // Compared without access keys: Continue and Back carry them.
        const auto plain = [](const QString& text) {
            return QString(text).remove(QRegularExpression("&(?=.)")).toStdString();
        };
        EXPECT_EQ(plain(found->text()), plain(QString::fromStdString(kv::tr(expected.caption))));
        if (*expected.hint != 0) {
            EXPECT_EQ(found->toolTip().toStdString(), kv::tr(expected.hint));
        }
        EXPECT_EQ(found->shortcut(), QKeySequence(QString::fromLatin1(expected.shortcut)));
    }
    // The Debug menu's Test deleted scan does not take Ctrl+T from Add to
    // scan report: Qt fires neither of two actions with one shortcut (a
    // menu's own copy of an action holds it only while the menu is open).
    int ctrlT = 0;
    for (QAction* each : w().findChildren<QAction*>()) {
        ctrlT += each->shortcut() == QKeySequence("Ctrl+T") &&
                         each->shortcutContext() != Qt::WidgetShortcut
                     ? 1
                     : 0;
    }
    EXPECT_EQ(ctrlT, 1);
}

TEST_F(MainActions, MenusPopupsAndToolbarShowTheActionsInTheirPlaces) {
    window();
    auto menu = [this](const char* name) { return w().actions().menu(name); };
    EXPECT_EQ(menuItems(menu("MenuItemFile")),
              (std::vector<std::string>{"ActionRefreshDiskTree", "-", "ActionSaveFolderReport", "-",
                                        "ActionCreateImageFile", "ActionLoadImageFile", "-",
                                        "ActionExit"}));
    EXPECT_EQ(menuItems(menu("MenuItemEdit")), (std::vector<std::string>{"ActionSelectAll"}));
    EXPECT_EQ(menuItems(menu("MenuItemExtras")),
              (std::vector<std::string>{"ActionRemoteRecovery", "ActionViewScanReport",
                                        "ActionOptions", "-", "ActionOSDiskAdmin", "ActionDiskInfo",
                                        "-", "ActionOpenLogFile"}));
    EXPECT_EQ(menuItems(menu("MenuItemExpert")),
              (std::vector<std::string>{"ActionView", "ActionResizeItem", "ActionRenameItem", "-",
                                        "ActionDiskInfo", "ActionViewDisk", "ActionCopyDisk",
                                        "ActionRestoreImageFile", "ActionWipeDisk",
                                        "ActionRefreshDisk", "-", "ActionCertMgr"}));
    EXPECT_EQ(menuItems(menu("MenuItemHelp")),
              (std::vector<std::string>{"ActionHelp", "-", "ActionAbout"}));
    // Every title of the menu bar opens with Alt and a letter of its own.
    QString keys;
    for (QAction* title : w().MainMenu1->actions()) {
        const QString text = title->text();
        const qsizetype amp = text.indexOf(QLatin1Char('&'));
        ASSERT_GE(amp, 0) << text.toStdString();
        ASSERT_LT(amp + 1, text.size());
        const QChar key = text[amp + 1].toLower();
        EXPECT_FALSE(keys.contains(key)) << text.toStdString();
        keys += key;
    }
    QString taken = "fe";
    EXPECT_EQ(WithAccessKey("Extras", taken), "E&xtras");
    EXPECT_EQ(WithAccessKey("R&D", taken), "&R&&D");
    EXPECT_EQ(taken, "fexr");
    EXPECT_EQ(WithAccessKey("FEX", taken), "FEX");
    QMenu* search = menu("MenuItemSearch");
    ASSERT_EQ(search->actions().size(), 1);
    EXPECT_EQ(search->actions().front()->text().remove(QLatin1Char('&')).toStdString(),
              kv::tr("menuitem_fuzzysearch"));
    EXPECT_TRUE(search->actions().front()->isCheckable());

    // The browse popup: own captions, Open as its default item.
    QMenu* browse = w().PopupMenuBrowse;
    std::vector<std::string> captions;
    for (QAction* item : browse->actions()) {
        captions.push_back(
            item->isSeparator() ? "-" : item->text().remove(QLatin1Char('&')).toStdString());
    }
    std::vector<std::string> expected;
    for (const char* key :
         {"popupmenumain_parentfolder", "popupmenumain_open", "-", "popupmenumain_saveas",
          "popupmenumain_saveopenfp", "-", "popupmenumain_view", "action_skipitem",
          "popupmenumain_rename", "popupmenumain_resize", "popupmenumain_exportefs",
          "popupmenumain_importefs", "-", "popupmenumain_wipe", "action_addtoscanreport",
          "action_properties"}) {
        expected.push_back(*key == '-' ? "-" : kv::tr(key));
    }
    EXPECT_EQ(captions, expected);
    EXPECT_EQ(browse->defaultAction()->text().remove(QLatin1Char('&')).toStdString(),
              kv::tr("popupmenumain_open"));
    EXPECT_EQ(menuItems(w().PopupMenuDiskSel),
              (std::vector<std::string>{"ActionContinue", "ActionGoBack", "ActionDiskInfo",
                                        "ActionViewDisk"}));
    EXPECT_EQ(w().PopupMenuDiskSel->defaultAction(), action("ActionContinue"));
    EXPECT_EQ(menuItems(w().PopupMenuSearch), (std::vector<std::string>{"ActionFuzzySearch"}));

    const std::pair<QToolButton*, const char*> buttons[] = {
        {w().ToolButtonOptions, "ActionOptions"},
        {w().ToolButtonRefreshDiskList, "ActionRefreshDiskTree"},
        {w().ToolButtonHelp, "ActionHelp"},
        {w().ToolButtonRAID, "ActionReconstructRAID"},
        {w().ToolButtonSave, "ActionSave"},
        {w().ToolButtonCreateImageFile, "ActionCreateImageFile"},
        {w().ToolButtonLoadImageFile, "ActionLoadImageFile"},
        {w().ToolButtonWipe, "ActionWipeItem"},
        {w().ToolButtonOpenSavePath, "ActionOpenSavePath"},
        {w().ToolButtonAbout, "ActionAbout"},
        {w().ToolButtonEmail, "ActionEmailRec"},
    };
    for (const auto& [button, name] : buttons) {
        EXPECT_EQ(button->defaultAction(), action(name)) << name;
    }
    // The popup item runs its action.
    bool opened = false;
    QObject::connect(action("ActionOpenItem"), &QAction::triggered, [&opened] { opened = true; });
    action("ActionOpenItem")->setEnabled(true);
    browse->defaultAction()->trigger();
    EXPECT_TRUE(opened);
}

// The disk list's popup opens its items with keys of their own: Continue and
// Back with the keys their buttons show, the disk windows with others.
TEST_F(MainActions, TheDiskPopupsItemsOpenWithKeysOfTheirOwn) {
    window();
    QMenu* popup = w().PopupMenuDiskSel;
    EXPECT_EQ(popup->actions().at(0)->text(), action("ActionContinue")->text());
    EXPECT_EQ(popup->actions().at(1)->text(), action("ActionGoBack")->text());
    QString keys;
    for (QAction* item : popup->actions()) {
        const std::optional<QChar> key = AccessKeyOf(item->text());
        ASSERT_TRUE(key.has_value()) << item->text().toStdString();
        EXPECT_FALSE(keys.contains(*key)) << item->text().toStdString();
        keys += *key;
        EXPECT_EQ(WithoutAccessKey(item->text()).toStdString().find('&'), std::string::npos);
    }
    for (const char* name : {"ActionDiskInfo", "ActionViewDisk"}) {
        SCOPED_TRACE(name);
        QAction* target = action(name);
        target->setEnabled(true);
        const QList<QAction*> items = popup->actions();
        const auto item = std::find_if(items.begin(), items.end(), [name](QAction* each) {
            return each->property("menuTarget").toString() == name;
        });
        ASSERT_NE(item, items.end());
        int triggered = 0;
        const QMetaObject::Connection counting =
            QObject::connect(target, &QAction::triggered, [&triggered] { ++triggered; });
        popup->popup(QPoint(0, 0));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
        QTest::keyClicks(popup, QString(*AccessKeyOf((*item)->text())));
        EXPECT_EQ(triggered, 1);
        EXPECT_FALSE(popup->isVisible());
        QObject::disconnect(counting);
    }
}

// The README leads a new user to toolbar buttons by the names they show.
TEST_F(MainActions, TheToolbarButtonsTheReadmeNamesAreShownUnderThoseNames) {
    window();
    std::ifstream in(KV_SOURCE_DIR "/README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string text = readme.str();
    std::vector<std::string> shown;
    for (QToolButton* button : w().findChildren<QToolButton*>()) {
        if (button->defaultAction() != nullptr) {
            shown.push_back(button->defaultAction()->text().toStdString());
        }
    }
    int named = 0;
    for (size_t at = text.find("\" on the toolbar"); at != std::string::npos;
         at = text.find("\" on the toolbar", at + 1)) {
        const size_t open = text.rfind('"', at - 1);
        ASSERT_NE(open, std::string::npos);
        const std::string name = text.substr(open + 1, at - open - 1);
        EXPECT_NE(std::find(shown.begin(), shown.end(), name), shown.end()) << name;
        ++named;
    }
    EXPECT_GT(named, 0);
}

TEST_F(MainActions, SwitchesHideActionsAndTheExpertAndDebugMenus) {
    window(
        "[main]\nactionHelpVisible=false\nActionOpenLogFileVisible=false\n"
        "actionEmailRecVisible=true\nToolButtonOptionsVisible=false\n"
        "[optionsform]\nexpertMode=true\n");
    EXPECT_FALSE(action("ActionHelp")->isVisible());
    EXPECT_FALSE(action("ActionOpenLogFile")->isVisible());
    EXPECT_TRUE(action("ActionEmailRec")->isVisible());
    EXPECT_FALSE(action("ActionCertMgr")->isVisible());  // off unless switched on
    EXPECT_TRUE(action("ActionAbout")->isVisible());
    EXPECT_TRUE(w().actions().menu("MenuItemExpert")->menuAction()->isVisible());
    EXPECT_FALSE(w().actions().menu("MenuItemDebug")->menuAction()->isVisible());
    // A button follows its action and its own switch.
    EXPECT_FALSE(w().ToolButtonHelp->isVisibleTo(&w()));
    EXPECT_FALSE(w().ToolButtonOptions->isVisibleTo(&w()));
    EXPECT_TRUE(w().ToolButtonAbout->isVisibleTo(&w()));
}

// Within each menu every item opens with a letter of its own once the menu is
// open; the toolbar's buttons, which show the same actions, keep their texts
// without the marks.
TEST_F(MainActions, EachMenuItemHasAnAccessKeyOfItsOwnAndTheToolbarKeepsItsTexts) {
    SetCommandLine({"kestralvinox", "-Debug"});
    window();
    std::vector<std::pair<const char*, QMenu*>> menus{{"PopupMenuBrowse", w().PopupMenuBrowse}};
    for (const char* name : {"MenuItemFile", "MenuItemEdit", "MenuItemSearch", "MenuItemExtras",
                             "MenuItemExpert", "MenuItemDebug", "MenuItemHelp"}) {
        menus.emplace_back(name, w().actions().menu(name));
    }
    for (const auto& [name, menu] : menus) {
        SCOPED_TRACE(name);
        QString keys;
        for (QAction* item : menu->actions()) {
            if (item->isSeparator()) {
                continue;
            }
            const QString text = item->text();
            const qsizetype amp = text.indexOf(QRegularExpression("&[^&]"));
            ASSERT_GE(amp, 0) << text.toStdString();
            const QChar key = text[amp + 1].toLower();
            EXPECT_FALSE(keys.contains(key)) << text.toStdString();
            keys += key;
        }
    }
    for (const char* name : {"ActionSave", "ActionCreateImageFile", "ActionAbout", "ActionSkipItem",
                             "ActionProperties"}) {
        EXPECT_FALSE(action(name)->text().contains(QLatin1Char('&'))) << name;
    }
    EXPECT_FALSE(w().ToolButtonCreateImageFile->text().contains(QLatin1Char('&')));
    ResetCommandLine();
}

TEST_F(MainActions, DebugOptionShowsTheDebugMenuAndLogsAtDebugLevel) {
    SetCommandLine({"kestralvinox", "-Debug"});
    const TLogLevel level = globalLogger().level();
    window();
    EXPECT_TRUE(w().actions().menu("MenuItemDebug")->menuAction()->isVisible());
    EXPECT_EQ(globalLogger().level(), TLogLevel::DEBUG);
    globalLogger().SetLogLevel(level);
    ResetCommandLine();

    // Simulate read errors twice leaves the switch as it was, unchecked.
    const bool before = SIM_READ_ERRORS.load();
    action("ActionSimulateReadErrors")->trigger();
    EXPECT_NE(SIM_READ_ERRORS.load(), before);
    EXPECT_EQ(action("ActionSimulateReadErrors")->isChecked(), SIM_READ_ERRORS.load());
    action("ActionSimulateReadErrors")->trigger();
    EXPECT_EQ(SIM_READ_ERRORS.load(), before);
    EXPECT_EQ(action("ActionSimulateReadErrors")->isChecked(), before);
}

// ---- Enabling by focus and selection

const char* const kItemActions[] = {
    "ActionParentFolder", "ActionAddToScanReport",  "ActionOpenItem",   "ActionSave",
    "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP", "ActionWipeItem",
    "ActionView",         "ActionRenameItem",       "ActionResizeItem", "ActionExportEFS",
    "ActionImportEFS"};

struct TStateCase {
    const char* what;
    bool expert;
    // "tree": the tree has the focus with a file current; otherwise the
    // rows selected in the list; none: no current item.
    std::vector<std::string> rows;
    bool treeFocus;
    std::set<std::string> enabled;
    std::set<std::string> visible;  // of View, Rename, Resize and the EFS pair
};

TEST_F(MainActions, ItemActionsFollowFocusSelectionAndExpertMode) {
    const std::set<std::string> oneRow = {
        "ActionWipeItem",  "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport",
        "ActionView",      "ActionSave",     "ActionOpenSavePath", "ActionSaveFolderReport",
        "ActionSaveOpenFP"};
    std::set<std::string> oneRowExpert = oneRow;
    oneRowExpert.insert({"ActionRenameItem", "ActionResizeItem"});
    const TStateCase cases[] = {
        {"no item", false, {}, false, {}, {}},
        {"tree focus on a file",
         false,
         {"Notes.txt"},
         true,
         {"ActionSave", "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport",
          "ActionSaveFolderReport", "ActionOpenSavePath"},
         {}},
        {"one file in the list", false, {"Notes.txt"}, false, oneRow, {"ActionView"}},
        {"one file in the list, expert mode",
         true,
         {"Notes.txt"},
         false,
         oneRowExpert,
         {"ActionView", "ActionRenameItem", "ActionResizeItem"}},
        {"two rows",
         true,
         {"Notes.txt", "My Photo.jpg"},
         false,
         {"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
          "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"},
         {}},
    };
    for (const TStateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Open save path shows (a hidden action is never enabled) only
        // without the save dialog.
        window(std::string("[save]\ndisableSaveDialog=true\n") +
               (c.expert ? "[optionsform]\nexpertMode=true\n" : ""));
        explore();
        if (c.rows.empty()) {
            w().setCurrItem(nullptr);
            w().UpdateActionStatus();
        } else if (c.treeFocus) {
            tree().setFocus();
            QCoreApplication::processEvents();
            ASSERT_TRUE(tree().hasFocus());
            w().setCurrItem(itemAt(rowOf(c.rows.front())));
            w().UpdateActionStatus();
        } else {
            selectRows(c.rows);
        }
        for (const char* name : kItemActions) {
            EXPECT_EQ(action(name)->isEnabled(), c.enabled.count(name) == 1) << name;
        }
        for (const char* name : {"ActionView", "ActionRenameItem", "ActionResizeItem",
                                 "ActionExportEFS", "ActionImportEFS"}) {
            EXPECT_EQ(action(name)->isVisible(), c.visible.count(name) == 1) << name;
        }
        window_.reset();
    }
}

TEST_F(MainActions, WipeInTheTreeOnlyForAFolderAndTheBrowsePopupRecomputes) {
    window();
    explore();
    tree().setFocus();
    QCoreApplication::processEvents();
    w().setCurrItem(itemAt(rowOf("Letters")));
    w().UpdateActionStatus();
    EXPECT_TRUE(action("ActionWipeItem")->isEnabled());

    // The states change behind the window's back; opening the popup puts
    // them right.
    action("ActionWipeItem")->setEnabled(false);
    w().PopupMenuBrowse->popup(QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_TRUE(action("ActionWipeItem")->isEnabled());
    w().PopupMenuBrowse->close();
}

// ---- Toolbar and search panel

TEST_F(MainActions, OpenSavePathShowsOnlyWithoutTheSaveDialog) {
    for (const bool disabled : {false, true}) {
        window(disabled ? "[save]\ndisableSaveDialog=true\n" : "");
        EXPECT_TRUE(action("ActionSave")->isVisible());
        EXPECT_EQ(action("ActionOpenSavePath")->isVisible(), disabled);
        EXPECT_TRUE(w().PanelSearch->isVisibleTo(&w()));
        // The search panel belongs to the recover page.
        w().wizard().setWizardContentPage(w().wizard().TabSheetWizardSelectVolume());
        w().wizard().updateToolbar();
        QCoreApplication::processEvents();
        EXPECT_FALSE(w().PanelSearch->isVisibleTo(&w()));
        EXPECT_FALSE(action("ActionSave")->isVisible());
        window_.reset();
    }
}

TEST_F(MainActions, TheKeywordTimerStartsOneSearchPerPauseInTyping) {
    window();
    explore();
    QLineEdit* edit = w().EditSearch;
    EXPECT_EQ(edit->text().toStdString(), kv::tr("other_searchkeyword"));
    EXPECT_TRUE(w().actions().searchPromptShown());

    // The first entry empties the prompt, which counts as a change.
    edit->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(w().actions().searchPromptShown());
    // The timer's ticks, as long as it runs.
    const auto tick = [this] {
        if (w().TimerSearchKeyword->isActive()) {
            w().actions().TimerSearchKeywordTimer();
        }
    };
    EXPECT_TRUE(w().TimerSearchKeyword->isActive());
    tick();  // the change is seen
    tick();  // a pause: the search, too short
    EXPECT_TRUE(logged("keyword too short"));
    EXPECT_FALSE(w().TimerSearchKeyword->isActive());

    QTest::keyClicks(edit, "ab");
    tick();
    QTest::keyClicks(edit, "c");
    tick();
    EXPECT_EQ(loggedCount("TForm1.ActionSearchExecute (abc)"), 0);
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    EXPECT_EQ(loggedCount("TForm1.ActionSearchExecute (abc)"), 1);

    // A later entry keeps what was typed; typing in a disabled field starts
    // nothing.
    w().ToolButtonHelp->setFocus();
    edit->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(edit->text().toStdString(), "abc");
    edit->setEnabled(false);
    Q_EMIT edit->textEdited("abcd");
    EXPECT_FALSE(w().TimerSearchKeyword->isActive());
}

// Without a disk utility on the search path the press says so; the log
// line alone left the user with a menu entry that seemed to do nothing.
TEST_F(MainActions, DiskUtilityThatCannotBeStartedSaysSo) {
    window();
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.path().c_str(), 1);
    questions_.clear();
    action("ActionOSDiskAdmin")->trigger();
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_NE(questions_[0].text.find("gnome-disks"), std::string::npos) << questions_[0].text;
    EXPECT_EQ(questions_[0].caption, kv::tr("gui_Information"));
}

TEST_F(MainActions, HFlipsFixedDisksOnlyWhereTheDiskListsAreShown) {
    window();
    QTest::keyClick(&w(), Qt::Key_H);
    EXPECT_TRUE(globalConfig->getValue("media", "showFixed", true).asBool());

    w().wizard().setWizardContentPage(w().wizard().TabSheetWizardSelectVolume());
    QTest::keyClick(&w(), Qt::Key_H);
    EXPECT_FALSE(globalConfig->getValue("media", "showFixed", true).asBool());
    EXPECT_TRUE(logged("TForm1.refreshdiskTreeSelVol"));
    QTest::keyClick(&w(), Qt::Key_H, Qt::ShiftModifier);
    EXPECT_TRUE(globalConfig->getValue("media", "showFixed", true).asBool());
}

// ---- The sector viewer

TEST_F(MainActions, ViewDiskShowsTheSelectedDiskAndARefreshClosesTheViewerFirst) {
    window();
    explore();
    // The program names itself in every window title, as at its start.
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName("KESTRALVINOX");
    TFormSearch search;
    TFormOfs offsets;
    TFormDiskViewer viewer(&search, &offsets);
    TForm1::TToolWindows tools = w().toolWindows();
    tools.search = &search;
    tools.offsets = &offsets;
    tools.diskViewer = &viewer;
    w().setToolWindows(tools);
    w().selectedDisk = disk_.get();
    w().wizard().updateToolbar();
    w().move(40, 30);
    ASSERT_TRUE(action("ActionViewDisk")->isEnabled());
    action("ActionViewDisk")->trigger();
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_EQ(viewer.Disk(), disk_.get());
    // Centred on the main window, not in a corner of the screen, and wholly
    // on the screen.
    ExpectPlacedOnScreenOver(viewer, w());
    // Its tool windows float over the viewer only, so that the dialogs it
    // opens are not hidden behind them.
    for (QWidget* tool : std::initializer_list<QWidget*>{&search, &offsets}) {
        EXPECT_EQ(tool->parentWidget(), &viewer);
        EXPECT_TRUE(tool->isWindow());
        EXPECT_FALSE(tool->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // The frame shows the title in bold with the program's name after it,
        // beside an icon and three buttons.
        QFont bold = tool->font();
        bold.setBold(true);
        EXPECT_GE(tool->width(), QFontMetrics(bold).horizontalAdvance(tool->windowTitle() +
                                                                      " \u2014 KESTRALVINOX") +
                                     90);
    }

    // Reading the disks again frees them: the viewer lets go before.
    w().recovery->setDisk(nullptr);
    w().mediaSelection().refreshdiskTreeSelVol();
    EXPECT_EQ(viewer.Disk(), nullptr);
    EXPECT_FALSE(viewer.isVisible());
    w().setToolWindows({progress_.get()});
    QGuiApplication::setApplicationDisplayName(displayName);
}

// ---- Rename and resize in the list

TEST_F(MainActions, RenameAndResizeEditTheirColumnsOfTheListOnly) {
    window("[optionsform]\nexpertMode=true\n");
    explore();
    selectRows({"Notes.txt"});
    TVolumeItem* notes = w().currentItem;
    ASSERT_NE(notes, nullptr);
    action("ActionRenameItem")->trigger();
    EXPECT_TRUE(grid().editorMode());
    EXPECT_EQ(grid().Col(), 1);
    EXPECT_EQ(grid().editorText().toStdString(), notes->getName());
    grid().setEditorMode(false);

    selectRows({"Notes.txt"});
    action("ActionResizeItem")->trigger();
    EXPECT_TRUE(grid().editorMode());
    EXPECT_EQ(grid().Col(), 3);
    EXPECT_EQ(grid().editorText().toStdString(), std::to_string(notes->getSize()));
    grid().setEditorMode(false);

    // With the tree focused, resize does nothing.
    tree().setFocus();
    QCoreApplication::processEvents();
    w().itemActions().ActionResizeItemExecute();
    EXPECT_FALSE(grid().editorMode());
}

// ---- Outside programs

TEST_F(MainActions, EmailRecoveryKeepsAnExpandedFolderWithABlankAsOneArgument) {
    namespace fs = std::filesystem;
    const std::string home = dir_.file("my home");
    fs::create_directories(home);
    const std::string args = dir_.file("args.txt");
    const std::string tool = dir_.file("emailtool");
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << args
               << ".part'\nmv '" << args << ".part' '" << args << "'\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    ResetGlobalOSVars();
    InitGlobalOSVars(false);
    window("[main]\nmac_emailRecoveryExecute=" + tool + " %homedir%/inbox\n");
    w().actions().ActionEmailRecExecute();
    setenv("HOME", savedHome.c_str(), 1);
    ResetGlobalOSVars();
    InitGlobalOSVars(false);

    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(args); }, 5000));
    std::ifstream written(args);
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_EQ(text.str(), "1\n" + home + "/inbox\n");
    EXPECT_TRUE(logged("TForm1.ActionEmailRecExecute, execution result=0"));
}

// Copy disk stays greyed until both disks are chosen in the disk tools'
// scenario; its tooltip, which the Expert menu shows, says where, and how to
// show that scenario when the configuration hides it (as by default).
TEST_F(MainActions, GreyedCopyDiskSaysWhereItsDisksAreChosen) {
    for (const bool scenarioShown : {false, true}) {
        window(std::string(scenarioShown ? "[main]\nvisibleScanDiskTools=true\n" : "") +
               "[optionsform]\nexpertMode=true\n");
        QAction* copy = action("ActionCopyDisk");
        ASSERT_FALSE(copy->isEnabled());
        EXPECT_TRUE(w().actions().menu("MenuItemExpert")->toolTipsVisible());
        const std::string expected =
            scenarioShown ? kv::tr("hint_copydisk_scenario")
                          : trFmt("hint_copydisk_hidden", globalConfig->userFileName());
        EXPECT_EQ(copy->toolTip().toStdString(), expected);
        EXPECT_EQ(copy->statusTip(), copy->toolTip());
        if (!scenarioShown) {
            EXPECT_NE(expected.find("visibleScanDiskTools=true"), std::string::npos);
            EXPECT_NE(expected.find(dir_.file("user.ini")), std::string::npos);
        }
    }
    // Both disks chosen: the action works and needs no explaining.
    explore();
    w().selectedDisk = disk_.get();
    w().destinationDisk = disk_.get();
    w().wizard().updateToolbar();
    EXPECT_TRUE(action("ActionCopyDisk")->isEnabled());
    // (Qt then gives the caption as the tooltip.)
    EXPECT_EQ(action("ActionCopyDisk")->toolTip(), action("ActionCopyDisk")->iconText());
    w().selectedDisk = nullptr;
    w().destinationDisk = nullptr;
}

// Extras > Open log file without a program to open it says where the log
// file is, as Help says where its page is.
TEST_F(MainActions, OpenLogFileWithoutAnOpenerSaysWhereTheLogIs) {
    window();
    const std::string logFile = dir_.file("kv.log");
    auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::INFO, logFile, false, true);
    TLogSink* added = sink.get();
    globalLogger().AddSink(std::move(sink));
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.file("nobin").c_str(), 1);
    questions_.clear();
    action("ActionOpenLogFile")->trigger();
    setenv("PATH", oldPath.c_str(), 1);
    added->setEnabled(false);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtInformation);
    EXPECT_EQ(questions_[0].text, trFmt("other_logfilenotopened", logFile,
                                        "Cannot start \"xdg-open\": No such file or directory"));
}

}  // namespace
}  // namespace kv::test::test_mainactions
