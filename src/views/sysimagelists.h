// An image list that fills itself on demand with the desktop's icons for file
// types, one per file-name extension, so that the file list, the result tree
// and the thumbnails show each found file with the icon its type has on the
// desktop. The icons come from the MIME database and the icon theme. At most
// 250 extensions are kept; beyond that the least-used icon is replaced.
//
// Each list is used from one thread only and carries no lock. The theme is
// only read on the main thread: a list used on another thread has its icons
// drawn there through a queued call, which gives up after a short wait so
// that a main thread waiting for that thread cannot deadlock with it.
#pragma once

#include <QImage>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/models.h"
#include "foundation_gui/pictures.h"

namespace kv {

// The sizes of the lists: 16, 32, 48, 96, 128 and 256 pixels square.
enum class TIconSizeKind { is16 = 0, is32 = 1, is48 = 2, is96 = 3, is128 = 4, is256 = 5 };

// Width and height of the kind's icons.
int IconSizeOfKind(TIconSizeKind kind);

class TSystemImageList : public TImageList, public ISystemImageList {
    Q_OBJECT
public:
    // Finds the icon for an extension ("" or e.g. "jpg", without the dot) at
    // the given size; none when the desktop has no icon for it.
    using TIconLookup =
        std::function<std::optional<QImage>(const std::string& extension, int width, int height)>;

    // At most this many extensions are cached.
    static constexpr int MaxCacheEntries = 250;

    // An empty 16 by 16 list with an empty cache.
    explicit TSystemImageList(QObject* owner = nullptr);
    // An empty list of the kind's size.
    TSystemImageList(QObject* owner, TIconSizeKind kind);
    ~TSystemImageList() override;

    // Whether icons are looked up at all (true at creation).
    bool systemIconsEnabled() const override { return systemIconsEnabled_; }
    void setSystemIconsEnabled(bool on) { systemIconsEnabled_ = on; }

    // The index of the icon for the extension of the file name (from its last
    // dot, case ignored; empty without a dot), looked up and cached on first
    // use; -1 when icons are off or the desktop has none (nothing is cached
    // then, so the next call asks again).
    int getIconIndex(const std::string& fileName) override;

    // A new picture of the list's size with the desktop's icon for the
    // extension (a leading dot is dropped), or none.
    std::optional<QImage> getSystemIconBitmap(const std::string& extension) const;

    // The picture at the index as an image, for use off the main thread;
    // empty outside the list.
    QImage image(int index) const;

    // Replaces the lookup (tests feed icons without an icon theme); an empty
    // function restores the desktop's.
    void setIconLookup(TIconLookup lookup);

    // The desktop's lookup: the MIME type of a file named "x.<extension>",
    // then the theme's icon of that type or of its generic type, drawn
    // centred into a transparent picture of the size.
    static std::optional<QImage> desktopIcon(const std::string& extension, int width, int height);

    // One cached extension: its text (with the dot, lower case), how often it
    // was found in the cache, and the picture that holds its icon.
    struct TCacheEntry {
        std::string extension;
        int useCount = 0;
        int imageIndex = -1;
    };
    const std::vector<TCacheEntry>& cache() const { return cache_; }

private:
    void replacePicture(int index, const QPixmap& picture);

    bool systemIconsEnabled_ = true;
    TIconLookup lookup_;
    std::vector<TCacheEntry> cache_;
};

}  // namespace kv
