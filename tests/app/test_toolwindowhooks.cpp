// The entries that open the item properties window (browse popup) and the
// scan report window (Extras menu) from the main window.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <memory>
#include <string>

#include "app/main.h"
#include "app/toolwindowhooks.h"
#include "app/toolwindows.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "support/config.h"
#include "support/tempdir.h"

namespace kv {
namespace {

// Exercises the hooks on a real main window: it adds the entries, finds them in the window's menus
// by object name, triggers them and checks the window each one opens. The lookup goes depth first,
// testing an action before its submenu, and gives null when nothing matches. The tool windows are
// handed over before the hooks are added, and the current item and the log sink are set before the
// triggers, because the opened windows are compared with both.
QAction* ActionIn(const QList<QAction*>& actions, const char* name) {
    for (QAction* action : actions) {
        if (action->objectName() == name) {
            return action;
        }
        if (action->menu() != nullptr) {
            if (QAction* inner = ActionIn(action->menu()->actions(), name)) {
                return inner;
            }
        }
    }
    return nullptr;
}

TEST(ToolWindowHooks, PropertiesFromTheBrowsePopupAndTheReportFromExtras) {
    kvtest::TTempDir dir;
    kvtest::useTestConfig(dir.file("default.ini"), "", dir.file("user.ini"), false);
    const std::string logFile = dir.file("run.log");
    // Attached before the report is opened: the report must name this very file and show the line
    // logged below.
    globalLogger().AddSink(
        std::make_unique<TTextFileLogSink>(TLogLevel::DEBUG2, logFile, false, false));
    {
        TForm1 window;
        TFormProperties properties;
        TFormReport report;
        TForm1::TToolWindows tools;
        tools.properties = &properties;
        tools.report = &report;
        window.setToolWindows(tools);
        AddToolWindowHooks(window);
        AddToolWindowHooks(window);  // a second call adds nothing

        QAction* showProperties = ActionIn(window.PopupMenuBrowse->actions(), "ActionProperties");
        ASSERT_NE(showProperties, nullptr);
        // findChildren searches the whole object tree, so a duplicate outside the popup would be
        // counted too.
        EXPECT_EQ(window.findChildren<QAction*>("ActionProperties").size(), 1);
        TDummyVolumeItem item("chosen", nullptr, false);
        window.currentItem = &item;
        showProperties->trigger();
        EXPECT_TRUE(properties.isVisible());
        EXPECT_EQ(properties.Item(), &item);
        properties.hide();
        // The item is declared after the window and so destroyed before it; clearing the pointer
        // keeps the window from outliving what it points to.
        window.currentItem = nullptr;

        QAction* showReport = ActionIn(window.MainMenu1->actions(), "ActionViewScanReport");
        ASSERT_NE(showReport, nullptr);
        EXPECT_EQ(window.findChildren<QAction*>("ActionViewScanReport").size(), 1);
        globalLogger().Log(TLogLevel::REPORT, "a line for the report");
        showReport->trigger();
        EXPECT_TRUE(report.isVisible());
        EXPECT_EQ(report.LogFileName(), logFile);
        bool found = false;
        for (const std::string& line : report.reportLines()) {
            found = found || line.find("a line for the report") != std::string::npos;
        }
        EXPECT_TRUE(found);
    }
    globalConfig.reset();
}

}  // namespace
}  // namespace kv
