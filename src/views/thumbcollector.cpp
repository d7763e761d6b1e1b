/*
 * Runs the thread that turns queued thumbnail requests into stored pictures. Each round first
 * applies handed-over item counts, then serves one request taken from the browser, or sleeps when
 * there is none. Counts come in through PendingCount under Lock, and a sleeper is woken through a
 * flag under wakeLock_. Calls that touch the browser's display are posted to the main thread.
 */
#include "views/thumbcollector.h"

#include <QImage>
#include <chrono>
#include <memory>

#include "foundation/logging.h"
#include "foundation_gui/drawhelpers.h"
#include "views/thumbbrowser.h"

namespace kv {

TThumbCollectorThread::TThumbCollectorThread(TThumbBrowser* browser) : Browser(browser) {
    globalLogger().Log(TLogLevel::INFO, "TThumbCollectorThread.create");
    setPendingCount(-1);
}

void TThumbCollectorThread::start() {
    // Assigning to a std::thread that is still joinable ends the program, so a second call does
    // nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Execute(); });
    }
}

TThumbCollectorThread::~TThumbCollectorThread() {
    // The flag is set before the wake, so the woken thread finds it; the join must precede the end
    // of the members, which the thread still uses.
    terminate();
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TThumbCollectorThread::setPendingCount(int32_t count) {
    std::lock_guard guard(Lock);
    // A newer count overwrites one not yet applied. This rouses no sleeper; that takes wake().
    PendingCount = count;
}

void TThumbCollectorThread::wake() {
    {
        std::lock_guard guard(wakeLock_);
        wakeSignalled_ = true;
    }
    wakeCondition_.notify_all();
}

void TThumbCollectorThread::resetWake() {
    std::lock_guard guard(wakeLock_);
    wakeSignalled_ = false;
}

void TThumbCollectorThread::terminate() {
    terminated_ = true;
}

void TThumbCollectorThread::waitForWork() {
    // Lock is taken here while wakeLock_ is held, so code holding Lock must not ask for wakeLock_.
    std::unique_lock guard(wakeLock_);
    // A count handed over just before the queue was found empty (and the
    // event reset) is not missed.
    wakeCondition_.wait(guard, [this] {
        if (wakeSignalled_ || isTerminated()) {
            return true;
        }
        std::lock_guard pending(Lock);
        return PendingCount != -1;
    });
}

bool TThumbCollectorThread::applyPendingCount() {
    int32_t count = -1;
    {
        std::lock_guard guard(Lock);
        // Taking the count and leaving -1 is one step under Lock; the browser is called after Lock
        // is released.
        std::swap(count, PendingCount);
    }
    if (count == -1) {
        return false;
    }
    Browser->setThumbCountInternal(count);
    Browser->runOnMainThread([this, count] { Browser->applyItemCount(count); });
    return true;
}

void TThumbCollectorThread::serveRounds(bool& busy) {
    TLogger& log = globalLogger();
    while (!isTerminated()) {
        while (applyPendingCount()) {
        }
        // The request stays queued while it is served and is removed once its picture is stored.
        const int32_t index = Browser->peekRequest();
        if (index == -1) {
            if (busy) {
                Browser->runOnMainThread([this] { Browser->busyOff(); });
                busy = false;
            }
            if (!isTerminated()) {
                log.Log(TLogLevel::DEBUG2, "TThumbCollector suspending");
                waitForWork();
                log.Log(TLogLevel::DEBUG2, "TThumbCollector active again");
            }
            continue;
        }
        if (!busy) {
            Browser->runOnMainThread([this] { Browser->busyOn(); });
            busy = true;
        }
        QImage bitmap;
        if (Browser->OnRequestBitmap) {
            Browser->OnRequestBitmap(this, index, bitmap);
        }
        TThumbPicture picture;
        if (!bitmap.isNull()) {
            picture = std::make_shared<const QImage>(std::move(bitmap));
        } else if (TThumbPicture placeholder = Browser->placeholder()) {
            int32_t w = TThumbBrowser::MaxThumbSize;
            int32_t h = TThumbBrowser::MaxThumbSize;
            FitSizeToBox(placeholder->width(), placeholder->height(), w, h);
            if (w > 0 && h > 0) {
                picture = std::make_shared<const QImage>(
                    placeholder->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            }
        }
        if (!picture) {
            // An empty picture marks the item as served: with nothing stored,
            // every repaint of its cell would queue it again, and the collector
            // would ask the owner for it over and over.
            picture = std::make_shared<const QImage>();
        }
        // Stored before the request is removed, so a repaint in between finds the picture.
        Browser->storeThumbnail(index, std::move(picture));
        Browser->removeRequest(index);
        if (!isTerminated() && Browser->isIndexVisible(index)) {
            Browser->runOnMainThread([this] { Browser->requestRepaint(); });
        }
    }
}

void TThumbCollectorThread::Execute() {
    bool busy = false;
    Finished = false;
    globalLogger().Log(TLogLevel::INFO, "TThumbCollector executing");
    try {
        // An exception leaving a thread's function would end the program; caught here, it still
        // lets Finished be set.
        serveRounds(busy);
    } catch (const std::exception& e) {
        globalLogger().Log(TLogLevel::ERROR, std::string("TThumbCollector: ") + e.what());
    }
    Finished = true;
}

}  // namespace kv
