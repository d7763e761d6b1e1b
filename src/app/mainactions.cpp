/*
 * Builds the main window's commands from one table, connects them to the code that runs them, and
 * works out which item commands can act at the moment. buildActions has to run first, because it
 * fills the name-to-action map that the connections and the later state updates read. Focus moves
 * then lead to UpdateActionStatus, which collects names in a set and applies that set at the end.
 * The search field has its own path, from an edit through a flag and a timer to the search. The
 * remaining handlers open windows, start programs or flip debug settings, and releaseDiskWindows
 * makes the disk windows let go of their disk.
 */
#include "app/mainactions.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "app/appconfig.h"
#include "app/diagspage.h"
#include "app/imageactions.h"
#include "app/itemactions.h"
#include "app/main.h"
#include "app/optionsapply.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "dialogs/diskviewer.h"
#include "dialogs/remoterec.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/volumes.h"
#include "foundation/cmdline.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/openwatch.h"
#include "foundation_gui/pictures.h"
#include "foundation_gui/screenfit.h"
#include "views/tablebrowser.h"
#include "views/thumbbrowser.h"

namespace kv {

namespace {

void logMainActionInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// Captions of the actions that keep their design-time caption (the Debug
// menu's, which are not translated).
const std::map<std::string, const char*>& designCaptions() {
    // Keyed by the action names used in actionTable. A row whose caption key is null and that is
    // listed here gets its text in makeAction, so a renamed action has to change in both places or
    // it ends up without a caption.
    static const std::map<std::string, const char*> captions = {
        {"ActionDebugFull", "Enable &full debug"},
        {"ActionDebugSimCrash", "Simulate &crash"},
        {"ActionTestDeletedScan", "Test deleted scan"},
        {"ActionSimulateCorruptDisk", "Simulate Corrupt Disk"},
        {"ActionSimulateReadErrors", "Simulate Read Errors"},
    };
    return captions;
}

}  // namespace

// The first column is the key for everything else: it becomes the object name, the key in actions_
// and the name that connectHandlers and UpdateActionStatus look up. Several of those lookups are
// dereferenced without a test, so removing or renaming a row means changing them too. The table is
// a static of string literals, so pointers into it stay valid for the whole run.
const std::vector<TMainActions::TActionInfo>& TMainActions::actionTable() {
    static const std::vector<TActionInfo> table = {
        {"ActionHelp", "global", "action_help", "hint_help", "F1", "tb_help", "actionHelpVisible",
         true},
        {"ActionAbout", "global", "action_about", "hint_about", nullptr, "tb_about",
         "actionAboutVisible", true},
        {"ActionExit", "global", "action_exit", "hint_exit", nullptr, "tb_exit",
         "actionExitVisible", true},
        {"ActionOptions", "global", "action_options", "hint_options", nullptr, "tb_options",
         "actionOptionsVisible", true},
        {"ActionRemoteRecovery", "global", "action_remoterecovery", "hint_remoterecovery", "F10",
         "tb_remote", "ActionRemoteRecoveryVisible", true},
        {"ActionViewScanReport", "global", "action_scanreport", nullptr, nullptr, nullptr,
         "actionViewScanReportVisible", true},
        {"ActionOSDiskAdmin", "global", "action_osdiskadmin", "hint_osdiskadmin", nullptr, nullptr,
         "ActionOSDiskAdminVisible", true},
        {"ActionOpenLogFile", "global", "action_openlogfile", "hint_openlogfile", nullptr, nullptr,
         "ActionOpenLogFileVisible", true},
        {"ActionEmailRec", "global", "action_emailrecovery", "hint_emailrecovery", nullptr,
         "tb_emailrecovery", "actionEmailRecVisible", false},
        {"ActionOpenSavePath", "global", "action_opensavepath", "hint_opensavepath", nullptr,
         "tb_opensavepath", nullptr, true},
        {"ActionCertMgr", "global", "action_certmgr", "hint_certmgr", nullptr, nullptr,
         "ActionCertMgrVisible", false},
        {"ActionFuzzySearch", "global", "action_fuzzysearch", "hint_fuzzysearch", nullptr, nullptr,
         nullptr, true},
        {"ActionContinue", "global", "action_continue", nullptr, "Ctrl+Right", nullptr, nullptr,
         true},
        {"ActionGoBack", "global", "action_goback", nullptr, "Ctrl+Left", nullptr, nullptr, true},
        {"ActionDebugFull", "global", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"ActionDebugSimCrash", "global", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"ActionTestDeletedScan", "global", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"ActionSimulateCorruptDisk", "", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"ActionSimulateReadErrors", "", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"ActionRefreshDiskTree", "disktools", "action_refreshdiskTree", "hint_refreshdiskTree",
         nullptr, "tb_refresh", "ActionrefreshdiskTreeVisible", true},
        {"ActionLoadImageFile", "disktools", "action_loadimage", "hint_loadimagefile", nullptr,
         "tb_loadimage", "ActionLoadImageFileVisible", true},
        {"ActionCreateImageFile", "disktools", "action_createimage", "hint_createimagefile",
         nullptr, "tb_createimage", "actionCreateImageFileVisible", true},
        {"ActionReconstructRAID", "disktools", "action_raid", "hint_reconstructraid", nullptr,
         "tb_raid", nullptr, true},
        {"ActionRestoreImageFile", "disktools", "action_restoreimage", nullptr, nullptr,
         "tb_restoreimage", "ActionRestoreImageFileVisible", true},
        {"ActionViewDisk", "disktools", "action_viewdisk", nullptr, nullptr, nullptr,
         "actionViewDiskVisible", true},
        {"ActionDiskInfo", "disktools", "action_diskinfo", nullptr, nullptr, nullptr,
         "actionDiskInfoVisible", true},
        {"ActionWipeDisk", "disktools", "action_wipedisk", nullptr, nullptr, nullptr,
         "actionWipeDiskVisible", true},
        {"ActionCopyDisk", "disktools", "action_copydisk", nullptr, nullptr, nullptr,
         "actionCopyDiskVisible", true},
        {"ActionCleanupDisk", "disktools", "action_CleanupDisk", nullptr, nullptr, nullptr,
         "actionCleanUpDiskVisible", true},
        {"ActionRefreshDisk", "disktools", "action_Refreshdisk", nullptr, nullptr, nullptr,
         "actionRefreshDiskVisible", true},
        {"ActionSave", "recoveryitem", "action_save", "hint_save", "Ctrl+S", "tb_save", nullptr,
         true},
        {"ActionSaveOpenFP", "recoveryitem", nullptr, "hint_saveopen", "Ctrl+O", nullptr, nullptr,
         true},
        {"ActionSaveFolderReport", "recoveryitem", "action_saveFolderReport",
         "hint_CreateFolderReport", nullptr, "tb_saveFolderReport", "ActionSaveFolderReportVisible",
         true},
        {"ActionWipeItem", "recoveryitem", "action_wipeitem", "hint_wipe", nullptr, "tb_wipe",
         nullptr, true},
        {"ActionOpenItem", "recoveryitem", nullptr, "hint_openitem", "Return", nullptr, nullptr,
         true},
        {"ActionParentFolder", "recoveryitem", nullptr, "hint_parentfolder", "Backspace", nullptr,
         nullptr, true},
        {"ActionView", "recoveryitem", "action_view", "hint_view", "Ctrl+V", nullptr, nullptr,
         true},
        {"ActionRenameItem", "recoveryitem", "action_rename", "hint_renameitem", "F2", nullptr,
         nullptr, true},
        {"ActionResizeItem", "recoveryitem", "action_resize", "hint_resizeitem", "F4", nullptr,
         nullptr, true},
        {"ActionSkipItem", "recoveryitem", "action_skipitem", "hint_skipitem", "Ctrl+K", nullptr,
         "actionSkipItemVisible", true},
        {"ActionAddToScanReport", "recoveryitem", "action_addtoscanreport", "hint_addtoscanreport",
         "Ctrl+T", nullptr, "actionAddToScanReportVisible", true},
        {"ActionProperties", "recoveryitem", "action_properties", nullptr, "Alt+Return", nullptr,
         "ActionPropertiesVisible", true},
        {"ActionExportEFS", "recoveryitem", nullptr, "hint_exportefs", nullptr, nullptr, nullptr,
         true},
        {"ActionImportEFS", "recoveryitem", nullptr, "hint_importefs", nullptr, nullptr, nullptr,
         true},
        {"ActionSearch", "resultpage", "action_search", "hint_search", nullptr, "tb_search",
         "ActionSearchVisible", true},
        {"ActionSelectAll", "resultpage", "action_selectall", "hint_selectall", "Ctrl+A", nullptr,
         "ActionSelectAllVisible", true},
    };
    return table;
}

// Just keeps the reference; no action exists until buildActions has run, and until then action()
// returns null for any name.
TMainActions::TMainActions(TForm1& form) : form_(form) {}

// An unknown name gives null and adds nothing to the map, which operator[] would do. Code in this
// file that uses the result directly relies on the name having a row in actionTable and on
// buildActions having run.
QAction* TMainActions::action(const std::string& name) const {
    const auto found = actions_.find(name);
    return found != actions_.end() ? found->second : nullptr;
}

// Gives null for a name that has no menu, so a caller has to be ready for that.
QMenu* TMainActions::menu(const char* name) const {
    const auto found = menus_.find(name);
    return found != menus_.end() ? found->second : nullptr;
}

// ---- Building -------------------------------------------------------------------------

QAction* TMainActions::makeAction(const TActionInfo& info) {
    // Continue, Back, Save, Save-and-open and the disk-list refresh are made
    // by the parts of the window that run them.
    auto* made = form_.findChild<QAction*>(info.name, Qt::FindDirectChildrenOnly);
    // An action found on the form is taken over as it is, along with whatever is already connected
    // to it. A new one gets the form as parent, which owns and deletes it, and the object name by
    // which a later findChild can find it.
    if (made == nullptr) {
        made = new QAction(&form_);
        made->setObjectName(info.name);
    }
    made->setProperty("category", QString::fromLatin1(info.category));
    // The design caption is set on a reused action as well, replacing its text. Actions not listed
    // in designCaptions leave here without a text being set.
    const auto design = designCaptions().find(info.name);
    if (design != designCaptions().end()) {
        made->setText(QString::fromLatin1(design->second));
    }
    actions_[info.name] = made;
    return made;
}

// The order matters: the loop has to fill actions_ before anything looks an action up by name,
// which the checkable settings and connectHandlers do right after it. The method is meant to run
// once, since a second run would connect the handlers again and each press would then act twice.
void TMainActions::buildActions() {
    for (const TActionInfo& info : actionTable()) {
        QAction* made = makeAction(info);
        // Shortcuts work wherever the window has the focus; those of the
        // result views only there (the search field needs its Backspace).
        const std::string_view name = info.name;
        // Adding an action to the form is what makes its shortcut work across the window. The two
        // exceptions are left off the form and limited to the widget they are attached to, which
        // bindViewKeys does later. With a window-wide Backspace, pressing it in the search field
        // would go to the parent folder instead of deleting a character.
        if (name != "ActionOpenItem" && name != "ActionParentFolder") {
            form_.addAction(made);
        } else {
            made->setShortcutContext(Qt::WidgetShortcut);
        }
    }
    action("ActionFuzzySearch")->setCheckable(true);
    action("ActionSimulateCorruptDisk")->setCheckable(true);
    action("ActionSimulateReadErrors")->setCheckable(true);
    connectHandlers();
    buildMenus();
    buildPopups();
    bindToolButtons();

    // Which item actions can act depends on the view that has the focus:
    // their states are worked out again whenever the focus moves inside the
    // window onto or away from a result view, so what the toolbar and menus
    // show is what a press does. The focus leaving the window (a dialog, a
    // progress window, another program) changes nothing: it comes back to
    // the same view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // Qt reports a null new widget when the focus leaves the whole application, and a dialog's
        // widgets belong to another window, so both cases stop here.
        if (now == nullptr || now->window() != &form_) {
            return;
        }
        // Coming back from another window (Options, About) counts as well:
        // the view that kept the focus decides again.
        if (isResultView(old) || isResultView(now) || old == nullptr || old->window() != &form_) {
            UpdateActionStatus();
        }
    });
    form_.EditSearch->installEventFilter(this);
    form_.ImageSearch->installEventFilter(this);
    // textEdited fires for the user's typing but not for clear() or setText(), so text put in by
    // the program starts no search. That is why EditSearchEnter has to call EditSearchChange
    // itself.
    connect(form_.EditSearch, &QLineEdit::textEdited, this, [this] { EditSearchChange(); });
    connect(form_.TimerSearchKeyword, &QTimer::timeout, this,
            [this] { TimerSearchKeywordTimer(); });
}

// Five rows of the table get no connection here: ActionContinue, ActionGoBack, ActionSave,
// ActionSaveOpenFP and ActionRefreshDiskTree. Their actions come ready-made from other parts of
// the window, so those parts must create them before buildActions runs; otherwise makeAction would
// make a fresh action that does nothing when pressed. Connecting them here as well would run two
// handlers for one press.
void TMainActions::connectHandlers() {
    const auto on = [this](const char* name, std::function<void()> handler) {
        connect(action(name), &QAction::triggered, this, [handler] { handler(); });
    };
    // The lambdas below capture this reference, which refers to the item actions object itself and
    // not to a local variable, so they stay valid after the method returns. That object has to
    // live as long as the connections do.
    TItemActions& items = form_.itemActions();
    on("ActionHelp", [this] { ActionHelpExecute(); });
    on("ActionAbout", [this] { ActionAboutExecute(); });
    on("ActionExit", [this] { ActionExitExecute(); });
    on("ActionOptions", [this] { ActionOptionsExecute(); });
    on("ActionRemoteRecovery", [this] { ActionRemoteRecoveryExecute(); });
    on("ActionViewScanReport", [&items] { items.ActionViewScanReportExecute(); });
    on("ActionOSDiskAdmin", [this] { ActionOSDiskAdminExecute(); });
    on("ActionOpenLogFile", [this] { ActionOpenLogFileExecute(); });
    on("ActionEmailRec", [this] { ActionEmailRecExecute(); });
    on("ActionOpenSavePath", [this] { ActionOpenSavePathExecute(); });
    on("ActionCertMgr", [this] { ActionCertMgrExecute(); });
    on("ActionFuzzySearch", [&items] { items.ActionFuzzySearchExecute(); });
    on("ActionDebugFull", [this] { ActionDebugFullExecute(); });
    on("ActionDebugSimCrash", [this] { ActionDebugSimCrashExecute(); });
    on("ActionTestDeletedScan", [this] { ActionTestDeletedScanExecute(); });
    on("ActionSimulateCorruptDisk", [this] { ActionSimulateCorruptDiskExecute(); });
    on("ActionSimulateReadErrors", [this] { ActionSimulateReadErrorsExecute(); });
    on("ActionViewDisk", [this] { ActionViewDiskExecute(); });
    on("ActionDiskInfo", [this] { ActionDiskInfoExecute(); });
    on("ActionLoadImageFile", [this] { ActionLoadImageFileExecute(form_, {}); });
    on("ActionReconstructRAID", [this] {
        // The window is looked up at the moment of the press, so it may be created after the
        // handlers are connected. While there is none, the press does nothing.
        if (TRAIDForm* raid = form_.toolWindows().raid) {
            ActionReconstructRAIDExecute(form_, *raid);
        }
    });
    for (const char* name : {"ActionCreateImageFile", "ActionRestoreImageFile", "ActionWipeDisk",
                             "ActionCopyDisk", "ActionCleanupDisk", "ActionRefreshDisk"}) {
        // The name is captured as a pointer to a string literal, which outlives the loop, so each
        // action passes its own name when it is pressed.
        on(name, [this, name] { runToolHandler(name); });
    }
    on("ActionSaveFolderReport", [&items] { items.ActionSaveFolderReportExecute(); });
    on("ActionWipeItem", [&items] { items.ActionWipeItemExecute(); });
    on("ActionOpenItem", [&items] { items.ActionOpenItemExecute(); });
    on("ActionParentFolder", [&items] { items.ActionParentFolderExecute(); });
    on("ActionView", [&items] { items.ActionViewExecute(); });
    on("ActionRenameItem", [&items] { items.ActionRenameItemExecute(); });
    on("ActionResizeItem", [&items] { items.ActionResizeItemExecute(); });
    on("ActionSkipItem", [&items] { items.ActionSkipItemExecute(); });
    on("ActionAddToScanReport", [&items] { items.ActionAddToScanReportExecute(); });
    on("ActionProperties", [&items] { items.ActionPropertiesExecute(); });
    on("ActionExportEFS", [this] { ActionExportEFSExecute(); });
    on("ActionImportEFS", [this] { ActionImportEFSExecute(); });
    on("ActionSearch", [&items] { items.ActionSearchExecute(); });
    on("ActionSelectAll", [&items] { items.ActionSelectAllExecute(); });
}

// The handler is looked up at press time, so toolHandlers can be filled or changed after
// buildActions. A missing entry and an entry holding an empty function are treated alike, since
// calling an empty std::function would throw. For ActionWipeDisk without a handler the log then
// names TForm1.ActionWipeDiskExecute.
void TMainActions::runToolHandler(const char* name) {
    const auto found = toolHandlers.find(name);
    if (found != toolHandlers.end() && found->second) {
        found->second();
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.%sExecute: not available in this build",
                          std::string(name));
}

// ---- Enabling of the item actions -------------------------------------------------------

namespace {

// Whether the item or one below it is checked; stops at the first.
bool anyItemChecked(TVolumeItem* item, int depth) {
    if (item == nullptr || depth > 64) {
        return false;
    }
    if (item->isChecked() || item->isCheckedMixed()) {
        return true;
    }
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        if (anyItemChecked(item->getChild(i, true), depth + 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Decides from three things: the current item, the view that holds the focus and how many entries
// are selected there. Before buildActions has run it returns at once, because the lookups further
// down would give null. It can be called as often as needed, as the result depends on the present
// state and not on earlier calls.
void TMainActions::UpdateActionStatus() {
    globalLogger().Log(TLogLevel::DEBUG, "TForm1.UpdateActionStatus");
    if (actions_.empty()) {
        return;
    }
    // Has to come before the states are set, so that a view made since the last update already
    // answers to Return and Backspace when the two actions become enabled.
    bindViewKeys();
    // The states are worked out first and set at the end: an action that
    // is hidden cannot be enabled.
    std::set<std::string> enabled;
    // Names may be added more than once without harm, as the set keeps one copy. ActionWipeItem,
    // for example, can come from the selection and again from the check boxes.
    const auto enable = [&enabled](std::initializer_list<const char*> names) {
        enabled.insert(names.begin(), names.end());
    };
    TVolumeItem* const item = form_.currentItem;
    const bool folder = item != nullptr && item->isContainer();
    TResultTreeView* tree = form_.resultViews().resultTree();
    TRecoveryDrawGrid* grid = form_.resultViews().NewFileListGrid();
    // This empty branch keeps the focus rules from running without a current item. The check box
    // rule further down still applies, so Save and Wipe can be enabled even then.
    if (item == nullptr) {
        // Nothing is enabled.
    } else if (viewHoldsFocus(tree)) {
        enable({"ActionSaveFolderReport", "ActionSave", "ActionOpenSavePath", "ActionOpenItem",
                "ActionParentFolder", "ActionAddToScanReport"});
        if (folder) {
            enable({"ActionWipeItem"});
        }
    } else {
        // Stays 0 when neither the thumbnails nor the grid hold the focus, and then neither branch
        // below enables anything. With the focus in the search field, for example, just the check
        // box rule can still enable Save and Wipe.
        int selected = 0;
        const bool gridFocused = viewHoldsFocus(grid);
        // The selected thumbnails count while the thumbnail browser has the focus.
        if (TThumbBrowser* thumbs = form_.resultViews().thumbBrowser(); viewHoldsFocus(thumbs)) {
            // A negative count is treated as no selection.
            selected = std::max(thumbs->getSelectedCount(), 0);
        }
        if (gridFocused) {
            selected = grid->getSelectedCount();
        }
        // One selected file in the grid in expert mode gets the eight common actions plus view,
        // rename and resize. If the single entry is a folder, view and resize drop out, and rename
        // stays. From the thumbnail browser, rename and resize are not offered even in expert
        // mode.
        if (selected == 1) {
            enable({"ActionWipeItem", "ActionOpenItem", "ActionParentFolder",
                    "ActionAddToScanReport", "ActionSave", "ActionOpenSavePath",
                    "ActionSaveFolderReport", "ActionSaveOpenFP"});
            if (!folder) {
                enable({"ActionView"});
            }
            if (gridFocused && form_.expertMode) {
                enable({"ActionRenameItem"});
                if (!folder) {
                    enable({"ActionResizeItem"});
                }
            }
        } else if (selected > 1) {
            enable({"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                    "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"});
        }
    }
    // With check boxes, Save and Wipe take the checked items wherever the
    // focus is: the page asks to check the files and press Save.
    if (form_.resultViews().usesCheckBoxes() && form_.recovery &&
        anyItemChecked(form_.recovery->getRootItem(), 0)) {
        enable({"ActionSave", "ActionWipeItem"});
    }
    // Export and import are never enabled, so they never show; the other
    // three show when enabled and their switch allows.
    const std::pair<const char*, const char*> ruled[] = {
        {"ActionExportEFS", "ActionExportImportEFSVisible"},
        {"ActionImportEFS", "ActionExportImportEFSVisible"},
        {"ActionResizeItem", "ActionResizeItemVisible"},
        {"ActionRenameItem", "ActionRenameItemVisible"},
        {"ActionView", "ActionViewVisible"},
    };
    // Visibility is set before the enabled state below, because Qt keeps a hidden action disabled.
    // An action in this list disappears when it cannot act, whereas the others in the next loop
    // stay in place and turn grey.
    for (const auto& [name, visibilitySwitch] : ruled) {
        action(name)->setVisible(enabled.count(name) == 1 &&
                                 cfgBool("main", visibilitySwitch, true));
    }
    // Names missing from this list keep the state they had, so an action newly passed to enable()
    // above has to be added here too. Setting both true and false is what switches off actions
    // left enabled by an earlier update.
    for (const char* name :
         {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem",
          "ActionView", "ActionParentFolder", "ActionAddToScanReport", "ActionOpenItem",
          "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP",
          "ActionWipeItem"}) {
        action(name)->setEnabled(enabled.count(name) == 1);
    }
}

// A null view counts as not focused, so callers can pass views that have not been made yet.
bool TMainActions::viewHoldsFocus(const QWidget* view) const {
    if (view == nullptr) {
        return false;
    }
    // The window's focus widget stays while another window (Options, About,
    // a message) is active: the view gets the focus back when it closes, so
    // what it offers does not change meanwhile.
    const QWidget* focus = form_.focusWidget();
    // The focus often sits on a child of the view, such as an editor inside it, hence the ancestor
    // test. A widget is not its own ancestor in Qt, so equality is tested separately.
    return view->hasFocus() || (focus != nullptr && (focus == view || view->isAncestorOf(focus)));
}

// Accepts null because the focus signal passes it when the focus comes from or goes to nowhere.
// Children of a view count as the view, as in viewHoldsFocus, but here the widget is given and the
// window's present focus plays no part.
bool TMainActions::isResultView(const QWidget* widget) {
    if (widget == nullptr) {
        return false;
    }
    TResultViews& views = form_.resultViews();
    const QWidget* const shown[] = {views.resultTree(), views.NewFileListGrid(),
                                    views.thumbBrowser()};
    return std::any_of(std::begin(shown), std::end(shown), [widget](const QWidget* view) {
        return view != nullptr && (view == widget || view->isAncestorOf(widget));
    });
}

void TMainActions::bindViewKeys() {
    // The views are made with the recover page, and the thumbnail browser
    // again when its options change. Binding them here, where the states are
    // worked out, comes before either action can be enabled.
    TResultViews& views = form_.resultViews();
    QWidget* const shown[] = {views.resultTree(), views.NewFileListGrid(), views.thumbBrowser()};
    for (QWidget* view : shown) {
        if (view == nullptr) {
            continue;
        }
        for (const char* name : {"ActionOpenItem", "ActionParentFolder"}) {
            // This test makes repeated calls harmless: a view already bound is left alone, and a
            // newly made one, such as a rebuilt thumbnail browser, is bound at the next update.
            if (!view->actions().contains(action(name))) {
                view->addAction(action(name));
            }
        }
    }
}

// ---- Key press and search panel -----------------------------------------------------------

void TMainActions::FormKeyPress(QChar key) {
    globalLogger().LogFmt(TLogLevel::INFO, "keypress: %s", QString(key).toStdString());
    if (key.toLower() != QLatin1Char('h')) {
        return;
    }
    // Reading the disks again frees every disk and forgets the engine's
    // results: only where the disk lists are shown, never under a scan's
    // results or the diagnostics.
    QWidget* page = form_.wizard().PageControlWizardContent()->currentWidget();
    if (page != form_.wizard().TabSheetWizardSelectVolume() &&
        page != form_.wizard().TabSheetWizardSelectSaveVol()) {
        return;
    }
    // The old value has to be read before it is overwritten, since the new one is its opposite.
    // Without a configuration object nothing is stored, but the refresh still runs. It comes last
    // so that it can work with the new setting.
    const bool showFixed = cfgBool("media", "showFixed", true);
    if (globalConfig) {
        globalConfig->setValue("media", "showFixed", !showFixed);
    }
    form_.saveDestination().ActionrefreshdiskTreeExecute();
}

// Removes the prompt text the first time the field gets the focus. The flag is dropped at that
// point, so a later return to the field leaves what the user has typed there.
void TMainActions::EditSearchEnter() {
    if (!searchPromptShown_) {
        return;
    }
    searchPromptShown_ = false;
    form_.EditSearch->clear();
    // Emptying the field is a change like the user's own.
    EditSearchChange();
}

// Notes the change and starts the timer if it is not running. A running timer is not restarted;
// the flag alone makes the next tick wait another round. A disabled field is ignored, so no search
// starts from it.
void TMainActions::EditSearchChange() {
    if (!form_.EditSearch->isEnabled()) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.EditSearchChange keyword changed: %s",
                          form_.EditSearch->text().toStdString());
    searchKeywordChanged_ = true;
    if (!form_.TimerSearchKeyword->isActive()) {
        form_.TimerSearchKeyword->start();
    }
}

// Holds the search back until a whole interval has passed without typing. The first tick after an
// edit just clears the flag, and a tick that finds it clear starts the search. With ticks at 1, 2
// and 3 intervals and the last edit at 1.5, the tick at 2 clears the flag and the one at 3
// searches. This needs a timer that repeats.
void TMainActions::TimerSearchKeywordTimer() {
    if (searchKeywordChanged_) {
        searchKeywordChanged_ = false;
        return;
    }
    form_.itemActions().ActionSearchExecute();
}

// Sees the events before the two watched widgets do. The focus event is passed on, since the field
// still has to take the focus and show its cursor. The release and the context menu on the search
// picture end here by returning true, so the picture itself does not handle them.
bool TMainActions::eventFilter(QObject* watched, QEvent* event) {
    if (watched == form_.EditSearch && event->type() == QEvent::FocusIn) {
        EditSearchEnter();
    } else if (watched == form_.ImageSearch && event->type() == QEvent::MouseButtonRelease) {
        form_.itemActions().ActionSearchExecute();
        return true;
    } else if (watched == form_.ImageSearch && event->type() == QEvent::ContextMenu) {
        form_.ImageSearchPopupClick();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- Window-wide commands -----------------------------------------------------------------

void TMainActions::ActionExitExecute() {
    logMainActionInfo("TForm1.ActionExitExecute");
    form_.close();
}

// Without an options window the press has no effect. Both callbacks capture this object, so they
// must not be called after it is gone. Help pressed inside the window takes the same route as the
// Help action, and changed options are handed to the form.
void TMainActions::ActionOptionsExecute() {
    logMainActionInfo("TForm1.ActionOptionsExecute");
    TOptionsForm* options = form_.toolWindows().options;
    if (options == nullptr) {
        return;
    }
    ShowOptionsWindow(
        *options, form_.recovery.get(), [this](QObject*) { ActionHelpExecute(); },
        [this](QObject* sender) { form_.OnOptionsChanged(sender); });
}

// The qualification is needed: inside the class the plain name would find this method itself and
// call it without end. The same holds for the About and crash handlers.
void TMainActions::ActionHelpExecute() {
    ::kv::ActionHelpExecute();
}

void TMainActions::ActionAboutExecute() {
    ::kv::ActionAboutExecute();
}

void TMainActions::ActionOpenLogFileExecute() {
    logMainActionInfo("TForm1.ActionOpenLogFileExecute");
    // Writes out buffered lines first, so that the file the user opens holds the latest entries,
    // including the one for this press.
    globalLogger().FlushFileSinks();
    // The cast gives null both when no such sink is registered and when the one found is of
    // another type. The name then stays empty, which leads to the message that no log is written.
    const auto* sink = dynamic_cast<const TTextFileLogSink*>(
        globalLogger().FindSinkByClassName("TTextFileLogSink"));
    const std::string fileName = sink != nullptr ? sink->fileName() : std::string();
    // The press never ends in silence: where the log cannot be shown, the
    // user is told where it is (or that none is written).
    const auto tell = [](const std::string& text) {
        QuestionDlg(kv::tr("gui_Information"), text, TMsgDlgType::mtInformation,
                    {{mrOk, kv::tr("gui_OK")}});
    };
    if (fileName.empty() || !FileExistsUNC(fileName)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Could not find logfile %s", fileName);
        tell(fileName.empty() ? kv::tr("other_nologfile")
                              : trFmt("other_logfilemissing", fileName));
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "logfilename=%s", fileName);
    // The callback holds its own copies of the name and of tell, so it can still run after this
    // method has returned.
    OpenWithDesktop(fileName, [tell, fileName](const std::string& reason) {
        tell(trFmt("other_logfilenotopened", fileName, reason));
    });
}

// Opens the folder part of the current save name. Without a recovery, without save parameters or
// with an empty name, nothing is opened and the log line is the sole trace.
void TMainActions::ActionOpenSavePathExecute() {
    logMainActionInfo("TForm1.ActionOpenSavePathExecute");
    const TSaveParams* params = form_.recovery ? form_.recovery->getSaveParams() : nullptr;
    if (params != nullptr && !params->CurrentName.empty()) {
        OpenFolderTelling(FolderOfPath(params->CurrentName));
    }
}

void TMainActions::ActionEmailRecExecute() {
    logMainActionInfo("TForm1.ActionEmailRecExecute");
    const std::string configured = cfgString("main", "mac_emailRecoveryExecute", "");
    // This fully expanded text is used for the log alone; what gets started is the argument list
    // built below.
    const std::string command = ReplaceCmdLineVariablesUTF8(configured);
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ActionEmailRecExecute, cfgStr=%s, exec=%s",
                          configured, command);
    // The configured text is split into its arguments before the macros are
    // expanded: a folder with a blank in its name stays one argument.
    std::vector<std::string> argv = SplitCommandLine(configured);
    // Expanding after the split matters for values with blanks. A macro that stands for /home/My
    // Files fills one argument here, while splitting the expanded text would turn it into two,
    // /home/My and Files, unless it were quoted.
    for (std::string& argument : argv) {
        argument = ReplaceCmdLineVariablesUTF8(argument);
    }
    // The value -1 stands for both cases in which no exit status was obtained: nothing configured,
    // or an exception while starting the program. The closing log line is written in these cases
    // too.
    int32_t result = -1;
    if (!argv.empty() && !argv.front().empty()) {
        try {
            result = TProcessHandle::Start(argv)->exitStatus();
        } catch (const std::exception&) {
            result = -1;
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ActionEmailRecExecute, execution result=%d",
                          result);
}

void TMainActions::ActionOSDiskAdminExecute() {
    logMainActionInfo("TForm1.ActionOSDiskAdminExecute");
    // The desktop's disk utility: GNOME's, else KDE's.
    for (const char* program : {"gnome-disks", "partitionmanager"}) {
        try {
            RunCommandLine(program, true);
            return;
        } catch (const EProcessError&) {
        }
    }
    globalLogger().Log(TLogLevel::ERROR,
                       "TForm1.ActionOSDiskAdminExecute: no disk utility found "
                       "(gnome-disks, partitionmanager)");
    // The log alone would leave the press looking as if it did nothing.
    QuestionDlg(kv::tr("gui_Information"),
                trFmt("other_nodiskutility", std::string("gnome-disks, partitionmanager")),
                TMsgDlgType::mtInformation, {{mrOk, kv::tr("gui_OK")}});
}

void TMainActions::ActionRemoteRecoveryExecute() {
    logMainActionInfo("TForm1.ActionRemoteRecoveryExecute");
    // The window is fetched at each press and may not exist, in which case the press is merely
    // logged.
    if (TremoteRecFrm* remote = form_.toolWindows().remoteRec) {
        remote->Execute();
    }
}

void TMainActions::ActionRemoteRecViewExecute() {
    logMainActionInfo("TForm1.ActionRemoteRecView");
    if (TremoteRecFrm* remote = form_.toolWindows().remoteRec) {
        remote->Execute();
    }
}

// Needs both the window and a selected disk. The disk is set before the window is shown, so that
// it does not open with the previous disk's data. releaseDiskWindows is the counterpart that takes
// the disk away again.
void TMainActions::ActionDiskInfoExecute() {
    logMainActionInfo("TForm1.ActionDiskInfoExecute");
    TFormDiskInfo* info = form_.toolWindows().diskInfo;
    if (info == nullptr || form_.selectedDisk == nullptr) {
        return;
    }
    info->SetDisk(form_.selectedDisk);
    info->show();
}

void TMainActions::ActionViewDiskExecute() {
    logMainActionInfo("TForm1.ActionViewDiskExecute");
    TFormDiskViewer* viewer = form_.toolWindows().diskViewer;
    if (viewer == nullptr || form_.selectedDisk == nullptr) {
        return;
    }
    // A viewer that is already open stays where the user has put it and is just switched to the
    // selected disk.
    if (!viewer->isVisible()) {
        // A newly shown viewer stands centred on the main window, not in a
        // corner of the screen, and wholly on the screen: its menus, offset
        // fields and Close button within reach on a small one.
        PlaceOnScreen(*viewer, form_.frameGeometry().center());
    }
    viewer->ShowDisk(form_.selectedDisk);
}

// Makes the disk windows and the diagnostics page let go of their disk. It belongs before the disk
// objects are freed, as the windows were handed plain pointers to them. The viewer is closed, and
// just when it shows a disk; the other windows are told to release theirs. Tool windows that do
// not exist are skipped.
void TMainActions::releaseDiskWindows() {
    const TForm1::TToolWindows windows = form_.toolWindows();
    if (windows.diskViewer != nullptr && windows.diskViewer->Disk() != nullptr) {
        windows.diskViewer->close();
    }
    if (windows.diskInfo != nullptr) {
        windows.diskInfo->ReleaseDisk();
    }
    if (windows.smart != nullptr) {
        windows.smart->ReleaseDisk();
    }
    form_.diagnostics().releaseDisk();
}

void TMainActions::ActionCertMgrExecute() {
    logMainActionInfo("TForm1.ActionCertMgrExecute");
}

void TMainActions::ActionTestDeletedScanExecute() {
    logMainActionInfo("TForm1.ActionTestDeletedScanExecute");
}

// Raises the log level to DEBUG, after which entries such as the one at the start of
// UpdateActionStatus can appear. It is a one-way switch: a second press sets the same level again.
void TMainActions::ActionDebugFullExecute() {
    logMainActionInfo("TForm1.ActionDebugFullExecute");
    globalLogger().SetLogLevel(TLogLevel::DEBUG);
}

void TMainActions::ActionDebugSimCrashExecute() {
    ::kv::ActionDebugSimCrashExecute();
}

// Flips the flag and then sets the tick from it. Qt has already toggled the checkable action by
// the time this runs, so taking the tick from the flag keeps the two in step even if the flag was
// changed elsewhere. Starting from false, a press gives true, a tick and a 1 in the log.
void TMainActions::ActionSimulateCorruptDiskExecute() {
    SIM_CORRUPT_DISK = !SIM_CORRUPT_DISK.load();
    action("ActionSimulateCorruptDisk")->setChecked(SIM_CORRUPT_DISK.load());
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.ActionSimulateCorruptDiskExecute: SIM_CORRUPT_DISK=%d",
                          SIM_CORRUPT_DISK.load() ? 1 : 0);
}

// Works like the corrupt disk switch but on a flag of its own, so the two simulations can be on
// separately or together.
void TMainActions::ActionSimulateReadErrorsExecute() {
    SIM_READ_ERRORS = !SIM_READ_ERRORS.load();
    action("ActionSimulateReadErrors")->setChecked(SIM_READ_ERRORS.load());
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.ActionSimulateReadErrorsExecute: SIM_READ_ERRORS=%d",
                          SIM_READ_ERRORS.load() ? 1 : 0);
}

}  // namespace kv
