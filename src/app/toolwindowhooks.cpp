/*
 * Adds the menu entries that open the properties window and the scan report to the main window.
 * Each entry is tied to its window only if that window exists and no action of the same name is
 * there yet, so a second call adds no duplicates. The names given to actions and menu are what
 * later searches find them by.
 */
#include "app/toolwindowhooks.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "app/main.h"
#include "app/toolwindows.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// A new action of that name in the menu given; nullptr when the window has
// one already (its own handler serves it).
QAction* addActionOnce(TForm1& form, const char* name, const char* captionKey, QMenu* menu) {
    if (form.findChild<QAction*>(name) != nullptr) {
        return nullptr;
    }
    // The form as parent owns the action and lets findChild find it next time.
    auto* action = new QAction(QString::fromStdString(tr(captionKey)), &form);
    action->setObjectName(name);
    menu->addAction(action);
    return action;
}

QMenu* extrasMenu(TForm1& form) {
    if (auto* menu = form.findChild<QMenu*>("MenuItemExtras")) {
        return menu;
    }
    QMenu* menu = form.MainMenu1->addMenu(QString::fromStdString(tr("menu_extras")));
    menu->setObjectName("MenuItemExtras");
    return menu;
}

}  // namespace

void ShowScanReport(TFormReport& report) {
    // Lines still buffered must reach the file before the report reads it.
    globalLogger().FlushFileSinks();
    if (auto* sink = dynamic_cast<TTextFileLogSink*>(
            globalLogger().FindSinkByClassName("TTextFileLogSink"))) {
        report.ShowReport(sink->fileName());
    }
}

void AddToolWindowHooks(TForm1& form) {
    const TForm1::TToolWindows windows = form.toolWindows();
    if (TFormProperties* properties = windows.properties) {
        properties->setRecovery(form.recovery.get());
        if (QAction* action = addActionOnce(form, "ActionProperties", "action_properties",
                                            form.PopupMenuBrowse)) {
            action->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
            QObject::connect(action, &QAction::triggered, properties,
                             [&form, properties] { properties->SetItem(form.currentItem); });
        }
    }
    TFormReport* report = windows.report;
    // The name is tested here as well, because extrasMenu is evaluated before addActionOnce can
    // refuse and would create an empty menu.
    if (report != nullptr && form.findChild<QAction*>("ActionViewScanReport") == nullptr) {
        QAction* action =
            addActionOnce(form, "ActionViewScanReport", "action_scanreport", extrasMenu(form));
        QObject::connect(action, &QAction::triggered, report,
                         [report] { ShowScanReport(*report); });
    }
}

}  // namespace kv
