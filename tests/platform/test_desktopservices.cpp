// The Linux keep-awake and sound backends where the system offers neither: no
// system bus (so no logind) and no sound server. Each says so in one log line
// and does nothing else.
#include "platform/desktopservices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "foundation/soundplayer.h"
#include "foundation/powermng.h"

using namespace kv;

namespace {

class Lines : public TLogSink {
public:
    explicit Lines(std::vector<std::string>* lines) : TLogSink(TLogLevel::INFO), lines_(lines) {}
    void Write(TLogLevel, const std::string& text) override { lines_->push_back(text); }

private:
    std::vector<std::string>* lines_;
};

}  // namespace

TEST(DesktopServices, WithoutLogindAndSoundServerOneLineEach) {
    // Addresses where nothing listens.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kv-system-bus", 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kv-pulse-native", 1);
    ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
    std::vector<std::string> lines;
    ResetGlobalLogger();
    globalLogger().AddSink(std::make_unique<Lines>(&lines));
    registerDesktopServices();

    for (int i = 0; i < 2; ++i) {
        powerManagement.StartActivity();
        EXPECT_TRUE(powerManagement.isActive());
        EXPECT_FALSE(powerManagement.isInhibiting());
        powerManagement.StopActivity();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("powerManagement: cannot keep the machine awake"), std::string::npos);

    const std::string sound = std::string(KV_SOURCE_DIR) + "/resources/sounds/complete.wav";
    PlaySoundFile(sound);
    PlaySoundFile(sound);
    EXPECT_EQ(SoundPlayerCount(), 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("sound: cannot play sounds"), std::string::npos);

    powerManagement.setBackend(nullptr);
    SetSoundOutputBackend(nullptr);
    ResetGlobalLogger();
}
