// The splash window: one picture, without border, in the middle of the screen
// for a few seconds while the program starts. The main block decides whether
// to show it and waits until its time is over.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "foundation/timers.h"

namespace kv {

class TSplashForm : public QWidget {
    Q_OBJECT
public:
    // True while the Option key (Alt here) is held; it ends the splash early.
    using TKeyQuery = std::function<bool()>;

    // clock: the stop watch's clock (tests inject their own); key: the query
    // of the Alt key, the keyboard's state by default.
    explicit TSplashForm(QWidget* owner = nullptr, TMicrosecondClock clock = {},
                         TKeyQuery optionKeyDown = {});
    ~TSplashForm() override;

    // Sizes the window to the picture, centres it without border and shows
    // it; clears the done flag and starts the clock.
    void showSplash();
    // The timer's tick (every 100 ms while the splash is up): hides the
    // splash once the elapsed time, taken to the nearest second, is greater
    // than the show time, or when the Alt key is held; otherwise keeps it in
    // front.
    void TimerTick();

    // Holds the splash picture; sizes itself to it.
    QLabel* image() const { return image_; }
    QTimer* timer() const { return timer_; }
    bool done = false;
    // Seconds; a negative value counts as 0.
    int32_t showTime = 3;

private:
    TStopWatch stopWatch_;
    QTimer* timer_;
    QLabel* image_;
    TKeyQuery optionKeyDown_;
};

}  // namespace kv
