#include "views/sysimagelists.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kv {

namespace {

// How long a list used off the main thread waits for the main thread to draw
// an icon before it does without one (and asks again next time).
constexpr auto MainThreadWait = std::chrono::seconds(2);

std::string lowerAsciiName(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The extension of the name from its last dot, dot included; empty without.
std::string extensionOf(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : lowerAsciiName(fileName.substr(dot));
}

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The desktop's lookup run on the main thread for a caller on another one.
std::optional<QImage> desktopIconFromMainThread(const std::string& extension, int width,
                                                int height) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return std::nullopt;
    }
    struct Answer {
        std::mutex lock;
        std::condition_variable done;
        bool ready = false;
        std::optional<QImage> icon;
    };
    // Shared with the queued call, which may run after this caller gave up.
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        app,
        [answer, extension, width, height] {
            std::optional<QImage> icon = TSystemImageList::desktopIcon(extension, width, height);
            std::lock_guard guard(answer->lock);
            answer->icon = std::move(icon);
            answer->ready = true;
            answer->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(answer->lock);
    if (!answer->done.wait_for(guard, MainThreadWait, [&] { return answer->ready; })) {
        return std::nullopt;
    }
    return std::move(answer->icon);
}

}  // namespace

int IconSizeOfKind(TIconSizeKind kind) {
    switch (kind) {
        case TIconSizeKind::is16:
            return 16;
        case TIconSizeKind::is32:
            return 32;
        case TIconSizeKind::is48:
            return 48;
        case TIconSizeKind::is96:
            return 96;
        case TIconSizeKind::is128:
            return 128;
        case TIconSizeKind::is256:
            return 256;
    }
    return 16;
}

TSystemImageList::TSystemImageList(QObject* owner) : TImageList(16, 16, owner) {}

TSystemImageList::TSystemImageList(QObject* owner, TIconSizeKind kind)
    : TImageList(IconSizeOfKind(kind), IconSizeOfKind(kind), owner) {}

TSystemImageList::~TSystemImageList() = default;

void TSystemImageList::setIconLookup(TIconLookup lookup) {
    lookup_ = std::move(lookup);
}

std::optional<QImage> TSystemImageList::desktopIcon(const std::string& extension, int width,
                                                    int height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    if (!onMainThread()) {
        return desktopIconFromMainThread(extension, width, height);
    }
    const QString fileName = extension.empty()
                                 ? QStringLiteral("x")
                                 : QStringLiteral("x.") + QString::fromStdString(extension);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid()) {
        return std::nullopt;
    }
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) {
        icon = QIcon::fromTheme(type.genericIconName());
    }
    if (icon.isNull()) {
        return std::nullopt;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, QRect(0, 0, width, height), Qt::AlignCenter);
    }
    return image;
}

std::optional<QImage> TSystemImageList::getSystemIconBitmap(const std::string& extension) const {
    const std::string name =
        !extension.empty() && extension.front() == '.' ? extension.substr(1) : extension;
    std::optional<QImage> icon =
        lookup_ ? lookup_(name, width(), height()) : desktopIcon(name, width(), height());
    if (icon && icon->isNull()) {
        return std::nullopt;
    }
    if (icon && icon->size() != QSize(width(), height())) {
        // The list's pictures all have its size.
        *icon = icon->scaled(width(), height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return icon;
}

QImage TSystemImageList::image(int index) const {
    return picture(index).toImage();
}

void TSystemImageList::replacePicture(int index, const QPixmap& replacement) {
    // The list keeps its pictures in order: take them out, put them back with
    // the one exchanged.
    std::vector<QPixmap> pictures;
    pictures.reserve(static_cast<size_t>(count()));
    for (int i = 0; i < count(); ++i) {
        pictures.push_back(i == index ? replacement : picture(i));
    }
    clear();
    for (const QPixmap& p : pictures) {
        add(p);
    }
}

int TSystemImageList::getIconIndex(const std::string& fileName) {
    if (!systemIconsEnabled_) {
        return -1;
    }
    const std::string extension = extensionOf(fileName);
    for (TCacheEntry& entry : cache_) {
        if (entry.extension == extension && entry.imageIndex >= 0 && entry.imageIndex < count()) {
            ++entry.useCount;
            return entry.imageIndex;
        }
    }
    const std::optional<QImage> icon = getSystemIconBitmap(extension);
    if (!icon) {
        return -1;
    }
    const QPixmap picture = QPixmap::fromImage(*icon);
    if (static_cast<int>(cache_.size()) < MaxCacheEntries) {
        const int index = add(picture);
        cache_.push_back(TCacheEntry{extension, 0, index});
        return index;
    }
    // The least-used entry (the first of equals) gives up its place.
    auto least = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->useCount < least->useCount) {
            least = it;
        }
    }
    if (least->imageIndex >= 0 && least->imageIndex < count()) {
        replacePicture(least->imageIndex, picture);
    } else {
        // Its picture is gone (the list was emptied): the icon gets a new one.
        least->imageIndex = add(picture);
    }
    least->extension = extension;
    least->useCount = 0;
    return least->imageIndex;
}

}  // namespace kv
