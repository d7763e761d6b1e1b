// The bad-block notice: the help link from the configuration or its stand-in
// text, opened on a click, and the once-per-showing flag.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/badblkspopup.h"
#include "foundation/config.h"
#include "support/config.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest::test_badblkspopup {
namespace {

// Checks the bad-block notice against a configuration written anew for each case. useTestConfig
// has to come before the form is made, because the form takes its link during creation. The tests
// then read the label, click it and watch the flag, with the configuration dropped after each
// test.
class BadBlocksNotice : public ::testing::Test {
protected:
    void TearDown() override { kv::globalConfig.reset(); }
    TTempDir dir;
};

TEST_F(BadBlocksNotice, TheLinkComesFromTheConfigurationAndOpensOnAClick) {
    const struct {
        const char* config;
        const char* url;
    } cases[] = {
        {"", "no URL in cfg defined!"},
        {"[badblkspopup]\nclickHereURL=https://example.org/bad-blocks\n",
         "https://example.org/bad-blocks"},
    };
    for (const auto& c : cases) {
        useTestConfig(dir.file("default.ini"), c.config, dir.file("user.ini"));
        // The capture has to stand before the form is made, since the expected line is logged from
        // its creation.
        TLogCapture log;
        kv::TBadBlksFrm form;
        std::vector<std::string> opened;
        form.openUrlHook = [&](const std::string& url) { opened.push_back(url); };
        EXPECT_EQ(form.clickHereURL(), c.url);
        EXPECT_EQ(form.lblclickhere()->toolTip().toStdString(), c.url);
        EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO,
                                   std::string("TBadBlksFrm.FormCreate: ClickURL = ") + c.url));
        QTest::mouseClick(form.lblclickhere(), Qt::LeftButton);
        EXPECT_EQ(opened, std::vector<std::string>{c.url});
    }
}

TEST_F(BadBlocksNotice, ShowingClearsShowAllowedAndStaysOnTop) {
    useTestConfig(dir.file("default.ini"), "", dir.file("user.ini"));
    kv::TBadBlksFrm form;
    EXPECT_TRUE(form.showAllowed);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    form.show();
    EXPECT_FALSE(form.showAllowed);
    form.hide();
    // Hiding is not relied on to set the flag again; the test does so itself, which proves that
    // the second show clears it anew.
    form.showAllowed = true;
    form.show();
    EXPECT_FALSE(form.showAllowed);
}

}  // namespace
}  // namespace kvtest::test_badblkspopup
