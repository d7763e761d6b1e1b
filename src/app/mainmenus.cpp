// The main window's menu bar, popup menus and toolbar buttons: the items
// that show the actions, with their access keys, captions and pictures.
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
#include <optional>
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
#include "foundation_gui/accesskeys.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/openwatch.h"
#include "foundation_gui/pictures.h"
#include "foundation_gui/screenfit.h"
#include "views/tablebrowser.h"
#include "views/thumbbrowser.h"

namespace kv {

namespace {

QString menuText(const std::string& text) {
    return QString::fromStdString(text);
}

// An action's shortcut given in the table as text; Return and Backspace work
// only in the result views, where their popup items are.
QKeySequence keyOf(const char* shortcut) {
    return shortcut != nullptr ? QKeySequence(QString::fromLatin1(shortcut)) : QKeySequence();
}

}  // namespace

namespace {

// Each item of the menu gets an access key of its own: the first of its
// letters that no item above it took. An action the menu shows but does not
// own (Continue and Back, whose buttons show the same key) keeps its key,
// which the others leave to it.
void keyMenuItems(QMenu* menu) {
    QString taken;
    for (QAction* item : menu->actions()) {
        if (item->parent() != menu) {
            if (const std::optional<QChar> key = AccessKeyOf(item->text())) {
                taken += *key;
            }
        }
    }
    for (QAction* item : menu->actions()) {
        if (item->isSeparator() || item->parent() != menu) {
            continue;
        }
        const QString keyed = WithAccessKey(WithoutAccessKey(item->text()), taken);
        if (item->text() != keyed) {
            item->setText(keyed);
        }
    }
}

// A main menu's item for an action: it shows the action's text with the
// menu's access key, and its states, and runs it. The toolbar's buttons
// show the same action, whose own text stays without the mark.
void addKeyedItem(QMenu* menu, QAction* target) {
    auto* item = new QAction(menu);
    item->setObjectName(QStringLiteral("Menu") + target->objectName());
    item->setProperty("menuTarget", target->objectName());
    item->setCheckable(target->isCheckable());
    // The item's shortcut only while its menu is open: two actions with one
    // window shortcut would both stay silent.
    item->setShortcutContext(Qt::WidgetShortcut);
    menu->addAction(item);
    const auto follow = [menu, item, target] {
        item->setEnabled(target->isEnabled());
        item->setVisible(target->isVisible());
        item->setChecked(target->isChecked());
        item->setShortcut(target->shortcut());
        item->setToolTip(target->toolTip());
        item->setStatusTip(target->statusTip());
        item->setIcon(target->icon());
        if (WithoutAccessKey(item->text()) != WithoutAccessKey(target->text())) {
            item->setText(target->text());
            keyMenuItems(menu);
        }
    };
    follow();
    QObject::connect(target, &QAction::changed, item, follow);
    QObject::connect(item, &QAction::triggered, target, [target] { target->trigger(); });
}

}  // namespace

QMenu* TMainActions::addMenu(const char* name, const std::vector<const char*>& items) {
    QMenu* made = form_.MainMenu1->addMenu(QString());
    made->setObjectName(name);
    made->menuAction()->setObjectName(name);
    for (const char* item : items) {
        if (std::string_view(item) == "-") {
            made->addSeparator();
        } else {
            addKeyedItem(made, action(item));
        }
    }
    menus_[name] = made;
    return made;
}

namespace {

// A menu item with a caption of its own for an action: it shows the action's
// enabled, visible and checked states and runs it.
QAction* proxyItem(QMenu* menu, QAction* target, const char* captionKey, const char* name) {
    auto* item = new QAction(menu);
    item->setObjectName(name);
    item->setProperty("captionKey", QString::fromLatin1(captionKey));
    item->setCheckable(target->isCheckable());
    const auto follow = [item, target] {
        item->setEnabled(target->isEnabled());
        item->setVisible(target->isVisible());
        item->setChecked(target->isChecked());
        item->setShortcut(target->shortcut());
        item->setToolTip(target->toolTip());
        item->setIcon(target->icon());
    };
    follow();
    QObject::connect(target, &QAction::changed, item, follow);
    QObject::connect(item, &QAction::triggered, target, [target] { target->trigger(); });
    menu->addAction(item);
    return item;
}

}  // namespace

void TMainActions::buildMenus() {
    addMenu("MenuItemFile", {"ActionRefreshDiskTree", "-", "ActionSaveFolderReport", "-",
                             "ActionCreateImageFile", "ActionLoadImageFile", "-", "ActionExit"});
    addMenu("MenuItemEdit", {"ActionSelectAll"});
    QMenu* search = addMenu("MenuItemSearch", {});
    proxyItem(search, action("ActionFuzzySearch"), "menuitem_fuzzysearch", "MenuItemFuzzySearch");
    addMenu("MenuItemExtras", {"ActionRemoteRecovery", "ActionViewScanReport", "ActionOptions", "-",
                               "ActionOSDiskAdmin", "ActionDiskInfo", "-", "ActionOpenLogFile"});
    QMenu* expert =
        addMenu("MenuItemExpert",
                {"ActionView", "ActionResizeItem", "ActionRenameItem", "-", "ActionDiskInfo",
                 "ActionViewDisk", "ActionCopyDisk", "ActionRestoreImageFile", "ActionWipeDisk",
                 "ActionRefreshDisk", "-", "ActionCertMgr"});
    // A greyed item tells in its tooltip what it waits for (Copy disk: a
    // destination, chosen in a scenario that may be hidden).
    expert->setToolTipsVisible(true);
    addMenu("MenuItemDebug",
            {"ActionDebugFull", "ActionDebugSimCrash", "-", "ActionTestDeletedScan",
             "ActionSimulateCorruptDisk", "ActionSimulateReadErrors"});
    addMenu("MenuItemHelp", {"ActionHelp", "-", "ActionAbout"});
    menu("MenuItemExpert")->menuAction()->setVisible(form_.expertMode);
    menu("MenuItemDebug")->menuAction()->setVisible(false);
}

void TMainActions::buildPopups() {
    QMenu* browse = form_.PopupMenuBrowse;
    const auto item = [browse, this](const char* target, const char* captionKey) {
        const std::string name = std::string("PopupItem") + (target + 6);
        if (captionKey == nullptr) {
            // A copy of its own, so that the access key stays in the menu.
            addKeyedItem(browse, action(target));
            return browse->actions().back();
        }
        return proxyItem(browse, action(target), captionKey, name.c_str());
    };
    item("ActionParentFolder", "popupmenumain_parentfolder");
    browse->setDefaultAction(item("ActionOpenItem", "popupmenumain_open"));
    browse->addSeparator();
    item("ActionSave", "popupmenumain_saveas");
    item("ActionSaveOpenFP", "popupmenumain_saveopenfp");
    browse->addSeparator();
    item("ActionView", "popupmenumain_view");
    item("ActionSkipItem", nullptr);
    item("ActionRenameItem", "popupmenumain_rename");
    item("ActionResizeItem", "popupmenumain_resize");
    item("ActionExportEFS", "popupmenumain_exportefs");
    item("ActionImportEFS", "popupmenumain_importefs");
    browse->addSeparator();
    item("ActionWipeItem", "popupmenumain_wipe");
    item("ActionAddToScanReport", nullptr);
    item("ActionProperties", nullptr);
    // The states follow the selection at the moment the menu opens.
    connect(browse, &QMenu::aboutToShow, this, [this] { UpdateActionStatus(); });

    form_.PopupMenuSearch->addAction(action("ActionFuzzySearch"));

    // Continue and Back are the buttons' own actions, with their keys; the
    // disk windows get keys of this menu's own.
    QMenu* disks = form_.PopupMenuDiskSel;
    disks->addAction(action("ActionContinue"));
    disks->setDefaultAction(action("ActionContinue"));
    disks->addAction(action("ActionGoBack"));
    addKeyedItem(disks, action("ActionDiskInfo"));
    addKeyedItem(disks, action("ActionViewDisk"));
}

void TMainActions::followVisibility(QToolButton* button, QAction* shown, bool buttonSwitch) {
    const auto follow = [this, button, shown, buttonSwitch] {
        form_.setToolButtonVisible(button, buttonSwitch && shown->isVisible());
    };
    connect(shown, &QAction::changed, this, follow);
    follow();
}

void TMainActions::bindToolButtons() {
    struct TBinding {
        QToolButton* button;
        const char* action;
        // The button's own switch in "main"; nullptr for none.
        const char* buttonSwitch;
    };
    const TBinding bindings[] = {
        {form_.ToolButtonOptions, "ActionOptions", "ToolButtonOptionsVisible"},
        {form_.ToolButtonRefreshDiskList, "ActionRefreshDiskTree",
         "ToolButtonRefreshDiskListVisible"},
        {form_.ToolButtonHelp, "ActionHelp", nullptr},
        {form_.ToolButtonRAID, "ActionReconstructRAID", "ToolButtonRaidVisible"},
        {form_.ToolButtonSave, "ActionSave", "ToolButtonSaveVisible"},
        {form_.ToolButtonCreateImageFile, "ActionCreateImageFile", nullptr},
        {form_.ToolButtonLoadImageFile, "ActionLoadImageFile", nullptr},
        {form_.ToolButtonWipe, "ActionWipeItem", nullptr},
        {form_.ToolButtonOpenSavePath, "ActionOpenSavePath", nullptr},
        {form_.ToolButtonAbout, "ActionAbout", "ToolButtonAboutVisible"},
        {form_.ToolButtonEmail, "ActionEmailRec", nullptr},
    };
    for (const TBinding& binding : bindings) {
        binding.button->setDefaultAction(action(binding.action));
        // The image buttons have a page rule of their own.
        if (binding.button == form_.ToolButtonCreateImageFile ||
            binding.button == form_.ToolButtonLoadImageFile) {
            continue;
        }
        const bool buttonSwitch =
            binding.buttonSwitch == nullptr || cfgBool("main", binding.buttonSwitch, true);
        followVisibility(binding.button, action(binding.action), buttonSwitch);
    }
}

void TMainActions::initActionTexts() {
    for (const TActionInfo& info : actionTable()) {
        QAction* target = action(info.name);
        if (info.captionKey != nullptr) {
            target->setText(menuText(kv::tr(info.captionKey)));
        }
        if (info.hintKey != nullptr) {
            target->setToolTip(menuText(kv::tr(info.hintKey)));
            target->setStatusTip(target->toolTip());
        }
        target->setShortcut(keyOf(info.shortcut));
        if (info.picture != nullptr) {
            if (std::optional<QPixmap> picture = LoadPNG1(info.picture)) {
                target->setIcon(QIcon(*picture));
            }
        }
        if (info.visibilitySwitch != nullptr) {
            target->setVisible(cfgBool("main", info.visibilitySwitch, info.visibleByDefault));
        }
    }
    action("ActionFuzzySearch")
        ->setChecked(cfgBool("fuzzysearch", "actionFuzzySearchChecked", false));
    action("ActionSimulateCorruptDisk")->setChecked(SIM_CORRUPT_DISK.load());
    action("ActionSimulateReadErrors")->setChecked(SIM_READ_ERRORS.load());

    for (QMenu* proxyMenu : {form_.PopupMenuBrowse, menu("MenuItemSearch")}) {
        for (QAction* item : proxyMenu->actions()) {
            const QString key = item->property("captionKey").toString();
            if (!key.isEmpty()) {
                item->setText(menuText(kv::tr(key.toStdString())));
            }
        }
    }
    keyMenuItems(form_.PopupMenuBrowse);
    keyMenuItems(menu("MenuItemSearch"));
    const std::pair<const char*, const char*> menuKeys[] = {
        {"MenuItemFile", "menu_file"},     {"MenuItemEdit", "menu_edit"},
        {"MenuItemSearch", "menu_search"}, {"MenuItemExtras", "menu_extras"},
        {"MenuItemExpert", "menu_expert"}, {"MenuItemDebug", "menu_debug"},
        {"MenuItemHelp", "menu_help"},
    };
    // Each title gets an access key (Alt and the letter opens it): the
    // first of its letters that no title before it took.
    QString taken;
    for (const auto& [name, key] : menuKeys) {
        menu(name)->setTitle(WithAccessKey(menuText(kv::tr(key)), taken));
    }
    // Continue and Back keep the wizard's captions, which their buttons
    // show, with access keys that no title took: the wizard's pages have no
    // other access keys.
    for (const auto& [name, key] :
         {std::pair{"ActionContinue", "wiz_continue"}, std::pair{"ActionGoBack", "wiz_goback"}}) {
        action(name)->setText(WithAccessKey(menuText(kv::tr(key)), taken));
    }
    keyMenuItems(form_.PopupMenuDiskSel);

    // The Debug menu only with "-DEBUG" (any case) on the command line.
    const bool debug = ParamExists("-debug");
    menu("MenuItemDebug")->menuAction()->setVisible(debug);
    if (debug) {
        globalLogger().SetLogLevel(TLogLevel::DEBUG);
    }
}

}  // namespace kv
