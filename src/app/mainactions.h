// The main window's commands: one action per command with its caption, hint,
// picture, shortcut and configuration switch, the menu bar, the three popup
// menus and the toolbar buttons bound to them, the enabling of the item
// actions for the current selection, the search panel's keyword timing, the
// window's key press and the handlers of the window-wide commands (options,
// log file, save folder, outside programs, remote recovery, disk
// information, the sector viewer and the debug commands). The item actions'
// handlers are TItemActions'. The main window owns it.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation_gui/accesskeys.h"

class QAction;
class QMenu;
class QToolButton;
class QWidget;

namespace kv {

class TForm1;

class TMainActions : public QObject {
public:
    // What the action table says of one action.
    struct TActionInfo {
        const char* name;
        const char* category;
        // Translation key of the caption; nullptr keeps the design caption.
        const char* captionKey;
        const char* hintKey;
        // Ctrl forms; empty for none.
        const char* shortcut;
        const char* picture;
        // Boolean of section "main" read once at set-up; nullptr for none.
        const char* visibilitySwitch;
        bool visibleByDefault;
    };
    // The table, in the order the window lists its actions.
    static const std::vector<TActionInfo>& actionTable();

    explicit TMainActions(TForm1& form);

    // Makes the actions the window has not made yet, the menus and popups,
    // and binds the toolbar buttons. Runs once while the layout is built.
    void buildActions();
    // Captions, hints, pictures, shortcuts and the visibility switches; the
    // Debug menu with "-DEBUG". Once, when the wizard pages are built.
    void initActionTexts();

    // The action by its object name; nullptr for none.
    QAction* action(const std::string& name) const;

    // Recomputes the enabled and visible states of the item actions.
    void UpdateActionStatus();
    // The window's key press (keys no child used).
    void FormKeyPress(QChar key);

    // ---- Search panel
    void EditSearchEnter();
    void EditSearchChange();
    void TimerSearchKeywordTimer();
    bool searchPromptShown() const { return searchPromptShown_; }
    bool searchKeywordChanged() const { return searchKeywordChanged_; }

    // ---- Handlers of the window-wide commands
    void ActionExitExecute();
    void ActionOptionsExecute();
    void ActionHelpExecute();
    void ActionAboutExecute();
    void ActionOpenLogFileExecute();
    void ActionOpenSavePathExecute();
    void ActionEmailRecExecute();
    void ActionOSDiskAdminExecute();
    void ActionRemoteRecoveryExecute();
    void ActionRemoteRecViewExecute();
    void ActionDiskInfoExecute();
    void ActionViewDiskExecute();
    void ActionCertMgrExecute();
    void ActionTestDeletedScanExecute();
    void ActionDebugFullExecute();
    void ActionDebugSimCrashExecute();
    void ActionSimulateCorruptDiskExecute();
    void ActionSimulateReadErrorsExecute();
    // Handlers the window publishes that do nothing.
    void MenuItem18Click() {}
    void PageControlWizardContentChange() {}
    void ActionSavePreviewExecute() {}
    void ActionRemoveItemExecute() {}
    void ActionExportEFSExecute() {}
    void ActionImportEFSExecute() {}

    // The disk tools, image loading and RAID reconstruction run the
    // handlers set here; without one the action logs its name.
    std::map<std::string, std::function<void()>> toolHandlers;

    // The menus by their object names ("MenuItemFile" ... "MenuItemHelp").
    QMenu* menu(const char* name) const;

    // Closes the sector viewer and the disk information window and makes
    // every tool window and the diagnostics let go of their disk; before the
    // disk list is read again, which frees every disk.
    void releaseDiskWindows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The view has the focus, or will have it back when the window is
    // active again.
    bool viewHoldsFocus(const QWidget* view) const;
    // Whether the widget is one of the result views or inside one.
    bool isResultView(const QWidget* widget);
    TForm1& form_;
    std::map<std::string, QAction*> actions_;
    std::map<std::string, QMenu*> menus_;
    bool searchPromptShown_ = true;
    bool searchKeywordChanged_ = false;

    QAction* makeAction(const TActionInfo& info);
    // Enter (open) and Backspace (parent folder) work where a result view
    // has the focus, and only there: the search field and the editors need
    // both keys.
    void bindViewKeys();
    void connectHandlers();
    void runToolHandler(const char* name);
    void buildMenus();
    void buildPopups();
    void bindToolButtons();
    // A tool button that shows an action follows the action's visibility
    // as well as its own switch.
    void followVisibility(QToolButton* button, QAction* action, bool buttonSwitch);
    QMenu* addMenu(const char* name, const std::vector<const char*>& items);
};

}  // namespace kv
