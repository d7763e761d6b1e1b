// The splash window's timing with an injected clock, and the Alt key.
#include <gtest/gtest.h>

#include <QPixmap>

#include "foundation_gui/splashfrm.h"

namespace kv {
namespace {

// Tests the splash window's timing without real waiting. makeSplash gives the window two callbacks
// that read a SplashClock; a test moves that clock, calls TimerTick itself and watches done and
// the visibility. The time is in microseconds, while the window's timer interval and the helper's
// results are in milliseconds.
struct SplashClock {
    int64_t now = 0;
    bool altDown = false;
};

// The callbacks hold the clock by reference, so it must outlive the window; the tests declare it
// first for that reason.
std::unique_ptr<TSplashForm> makeSplash(SplashClock& clock, bool withPicture = true) {
    auto splash = std::make_unique<TSplashForm>(
        nullptr, [&clock] { return clock.now; }, [&clock] { return clock.altDown; });
    if (withPicture) {
        QPixmap picture(120, 80);
        picture.fill(Qt::darkBlue);
        splash->image()->setPixmap(picture);
    }
    return splash;
}

// Ticks at the given times (milliseconds after the show); returns the first
// at which the splash was done, or -1.
int64_t firstDoneTick(TSplashForm& splash, SplashClock& clock, int64_t untilMs) {
    for (int64_t ms = 100; ms <= untilMs; ms += 100) {
        clock.now = ms * 1000;
        splash.TimerTick();
        if (splash.done) {
            return ms;
        }
        // Until it is done, the window must stay visible at each tick.
        EXPECT_TRUE(splash.isVisible()) << ms;
    }
    return -1;
}

TEST(TSplashForm, ShowsCentredInThePicturesSize) {
    SplashClock clock;
    auto splash = makeSplash(clock);
    EXPECT_EQ(splash->showTime, 3);
    EXPECT_FALSE(splash->done);
    splash->showSplash();
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->size(), QSize(120, 80));
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(splash->timer()->isActive());
    EXPECT_EQ(splash->timer()->interval(), 100);
}

TEST(TSplashForm, HidesWhenTheRoundedSecondsExceedTheShowTime) {
    struct Case {
        int32_t showTime;
        int64_t doneAtMs;
    };
    // Seconds are rounded to the nearest: 3 is exceeded at 3.5 s.
    const Case cases[] = {{3, 3500}, {5, 5500}, {0, 500}, {-4, 500}};
    for (const Case& c : cases) {
        SplashClock clock;
        auto splash = makeSplash(clock);
        splash->showTime = c.showTime;
        splash->showSplash();
        EXPECT_EQ(firstDoneTick(*splash, clock, 10000), c.doneAtMs) << c.showTime;
        EXPECT_FALSE(splash->isVisible());
        EXPECT_FALSE(splash->timer()->isActive());
    }
}

TEST(TSplashForm, AltKeyEndsItAtTheNextTick) {
    SplashClock clock;
    auto splash = makeSplash(clock);
    splash->showSplash();
    // A tick with the key up comes first, to show that the key and not the time ends the splash.
    clock.now = 100000;
    splash->TimerTick();
    EXPECT_FALSE(splash->done);
    clock.altDown = true;
    clock.now = 200000;
    splash->TimerTick();
    EXPECT_TRUE(splash->done);
    EXPECT_FALSE(splash->isVisible());
}

TEST(TSplashForm, MissingPictureStillCountsAsShown) {
    SplashClock clock;
    auto splash = makeSplash(clock, false);
    splash->showSplash();
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(firstDoneTick(*splash, clock, 10000), 3500);
}

TEST(TSplashForm, ShowingAgainStartsAnew) {
    SplashClock clock;
    auto splash = makeSplash(clock);
    splash->showSplash();
    EXPECT_EQ(firstDoneTick(*splash, clock, 10000), 3500);
    clock.now = 20000000;
    splash->showSplash();
    EXPECT_FALSE(splash->done);
    // 3.4 s after the second show rounds to 3, so it is not done; counted from the first show it
    // would be 23.4 s and over at once.
    clock.now = 20000000 + 3400000;
    splash->TimerTick();
    EXPECT_FALSE(splash->done);
}

}  // namespace
}  // namespace kv
