/*
 * Shows the splash picture in a frameless window and takes it down from a timer. The picture has
 * to be in the image label before showSplash runs, which sizes the window by it and starts the
 * stop watch and the timer; TimerTick then hides the window and sets done, which is what a waiting
 * caller can watch.
 */
#include "foundation_gui/splashfrm.h"

#include <QGuiApplication>
#include <QScreen>

namespace kv {

TSplashForm::TSplashForm(QWidget* owner, TMicrosecondClock clock, TKeyQuery optionKeyDown)
    : QWidget(owner, Qt::Window),
      stopWatch_(std::move(clock)),
      timer_(new QTimer(this)),
      image_(new QLabel(this)),
      optionKeyDown_(std::move(optionKeyDown)) {
    setObjectName("SplashForm");
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &TSplashForm::TimerTick);
    image_->setObjectName("image");
    image_->move(0, 0);
    // With an empty query replaced here, TimerTick can call it unchecked.
    if (!optionKeyDown_) {
        optionKeyDown_ = [] {
            return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        };
    }
}

TSplashForm::~TSplashForm() = default;

void TSplashForm::showSplash() {
    const QPixmap picture = image_->pixmap();
    // A missing picture gives a window of no size that still counts as
    // shown; the window system wants at least one pixel.
    const int width = std::max(picture.width(), 1);
    const int height = std::max(picture.height(), 1);
    image_->resize(picture.width(), picture.height());
    // Changing the flags hides a window that is already up, so show() comes after.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    resize(width, height);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
    }
    show();
    done = false;
    stopWatch_.Start();
    timer_->start();
}

void TSplashForm::TimerTick() {
    stopWatch_.Stop();
    const int64_t elapsed = stopWatch_.ElapsedSeconds();
    // Strictly greater: with a show time of 3, a count of 3 keeps the splash and 4 ends it.
    if (elapsed > static_cast<int64_t>(std::max(showTime, 0)) || optionKeyDown_()) {
        hide();
        timer_->stop();
        done = true;
        return;
    }
    raise();
}

}  // namespace kv
