// The main window and the options window: the configured options reach the
// engine at the first activation, and the toolbar opens the window.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <filesystem>

#include "app/main.h"
#include "app/toolwindows.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "foundation_gui/support_logcapture.h"
#include "support/config.h"
#include "support/tempdir.h"

namespace kv::test_optionsstartup {
namespace {

// Builds a real main window and options window on a temporary configuration and checks what
// reaches the recovery engine. SetUp installs the global language and configuration before either
// test makes its windows. Each test then passes the options window in through setToolWindows and
// calls FormActivate by hand, and reads the outcome from window.recovery.
class OptionsStartup : public ::testing::Test {
protected:
    void SetUp() override {
        test::LogCapture::instance().clear();
        globalLanguage = std::make_unique<TLanguage>();
        kvtest::useTestConfig(dir_.file("default.ini"),
                              "[optionsform]\nautoRename=false\nscanBurstSize=65536\n",
                              dir_.file("user.ini"));
    }
    // Members are destroyed only after TearDown, so the configuration goes while dir_, the folder
    // of its two files, still exists.
    void TearDown() override { globalConfig.reset(); }

    kvtest::TTempDir dir_;
};

TEST_F(OptionsStartup, FirstActivationAppliesTheConfiguredOptions) {
    TForm1 window;
    TOptionsForm options;
    TForm1::TToolWindows tools;
    tools.options = &options;
    window.setToolWindows(tools);
    // The option is on beforehand, so the EXPECT_FALSE below shows that the activation switched it
    // off.
    ASSERT_TRUE(window.recovery->hasOption(ropt_AutoRename));
    window.FormActivate(nullptr);
    EXPECT_EQ(options.recovery(), window.recovery.get());
    EXPECT_FALSE(window.recovery->hasOption(ropt_AutoRename));
    EXPECT_EQ(window.recovery->getScanParams()->ScanBurstSize, 65536);
    // One configured number, scanBurstSize=65536, sets both the scan burst and the wipe chunk.
    EXPECT_EQ(window.recovery->getWipeParams()->ChunkSize, 65536);
}

TEST_F(OptionsStartup, TheToolbarButtonOpensTheWindowModally) {
    TForm1 window;
    TOptionsForm options;
    TForm1::TToolWindows tools;
    tools.options = &options;
    window.setToolWindows(tools);
    window.FormActivate(nullptr);
    bool shownModally = false;
    // The click on the tool button does not return while the window is modal, so the checks and
    // the OK click are queued first and run inside the dialog's event loop.
    QTimer::singleShot(0, &options, [&] {
        shownModally = options.isVisible() && options.isModal();
        options.CheckBoxAutoRename->setChecked(true);
        options.BitBtnOk->click();
    });
    window.ToolButtonOptions->click();
    EXPECT_TRUE(shownModally);
    EXPECT_FALSE(options.isVisible());
    EXPECT_TRUE(window.recovery->hasOption(ropt_AutoRename));
    // OK tells the main window, which reads its view options again.
    EXPECT_TRUE(test::LogCapture::instance().contains("TForm1.OnOptionsChanged"));
}

}  // namespace
}  // namespace kv::test_optionsstartup
