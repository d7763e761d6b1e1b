// The file-type icon lists: one cached icon per extension, case folded, the
// switch that turns icons off, the cache limit with least-used replacement,
// and a missing icon that is asked for again. The icons are fed by a counting
// lookup, so no icon theme is needed.
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "views/sysimagelists.h"

namespace kv {
namespace {

// A lookup that answers with a picture whose colour encodes the extension's
// number of calls so far, and counts the calls per extension.
class CountingLookup {
public:
    explicit CountingLookup(std::set<std::string> missing = {}) : missing_(std::move(missing)) {}

    TSystemImageList::TIconLookup function() {
        return [this](const std::string& extension, int width, int height) {
            ++calls[extension];
            sizes.insert(width * 1000 + height);
            if (missing_.count(extension) != 0) {
                return std::optional<QImage>();
            }
            QImage image(width, height, QImage::Format_ARGB32);
            image.fill(colourOf(extension));
            return std::optional<QImage>(image);
        };
    }
    // A colour of its own for every extension.
    static QColor colourOf(const std::string& extension) {
        const size_t h = std::hash<std::string>()(extension);
        return QColor(static_cast<int>(h & 0xFF), static_cast<int>((h >> 8) & 0xFF),
                      static_cast<int>((h >> 16) & 0xFF));
    }

    std::map<std::string, int> calls;
    std::set<int> sizes;

private:
    std::set<std::string> missing_;
};

QColor colourAt(const TSystemImageList& list, int index) {
    return list.image(index).pixelColor(0, 0);
}

TEST(SystemImageList, SizesOfTheKinds) {
    const std::pair<TIconSizeKind, int> kinds[] = {
        {TIconSizeKind::is16, 16}, {TIconSizeKind::is32, 32},   {TIconSizeKind::is48, 48},
        {TIconSizeKind::is96, 96}, {TIconSizeKind::is128, 128}, {TIconSizeKind::is256, 256},
    };
    for (const auto& [kind, size] : kinds) {
        TSystemImageList list(nullptr, kind);
        EXPECT_EQ(list.width(), size);
        EXPECT_EQ(list.height(), size);
        CountingLookup lookup;
        list.setIconLookup(lookup.function());
        EXPECT_EQ(list.getIconIndex("a.txt"), 0);
        EXPECT_EQ(lookup.sizes, std::set<int>{size * 1000 + size});
        EXPECT_EQ(list.image(0).size(), QSize(size, size));
    }
    TSystemImageList plain;
    EXPECT_EQ(plain.width(), 16);
    EXPECT_EQ(plain.count(), 0);
    EXPECT_TRUE(plain.systemIconsEnabled());
}

TEST(SystemImageList, OneIconPerExtensionWhateverTheCase) {
    TSystemImageList list(nullptr, TIconSizeKind::is16);
    CountingLookup lookup;
    list.setIconLookup(lookup.function());

    const int jpg = list.getIconIndex("Holiday.JPG");
    EXPECT_EQ(jpg, 0);
    EXPECT_EQ(list.getIconIndex("other.jpg"), jpg);
    EXPECT_EQ(list.getIconIndex("archive.tar.Jpg"), jpg);
    // Asked without the dot, once.
    EXPECT_EQ(lookup.calls, (std::map<std::string, int>{{"jpg", 1}}));
    EXPECT_EQ(list.cache().front().useCount, 2);

    // No dot: the empty extension, one entry of its own.
    const int none = list.getIconIndex("README");
    EXPECT_EQ(none, 1);
    EXPECT_EQ(list.getIconIndex("Makefile"), none);
    EXPECT_EQ(lookup.calls[""], 1);
    // A trailing dot is the extension ".".
    EXPECT_EQ(list.getIconIndex("odd."), 2);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(colourAt(list, jpg), CountingLookup::colourOf("jpg"));
}

TEST(SystemImageList, SwitchedOffNothingIsLookedUp) {
    TSystemImageList list(nullptr, TIconSizeKind::is32);
    CountingLookup lookup;
    list.setIconLookup(lookup.function());
    list.setSystemIconsEnabled(false);
    for (const char* name : {"a.jpg", "b.txt", "README"}) {
        EXPECT_EQ(list.getIconIndex(name), -1) << name;
    }
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(lookup.calls.empty());
    EXPECT_TRUE(list.cache().empty());
    list.setSystemIconsEnabled(true);
    EXPECT_EQ(list.getIconIndex("a.jpg"), 0);
}

TEST(SystemImageList, AMissingIconIsAskedForAgain) {
    TSystemImageList list;
    CountingLookup lookup({"zzz"});
    list.setIconLookup(lookup.function());
    EXPECT_EQ(list.getIconIndex("x.zzz"), -1);
    EXPECT_EQ(list.getIconIndex("y.ZZZ"), -1);
    EXPECT_EQ(lookup.calls["zzz"], 2);
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.cache().empty());
    // The next extension still gets the first picture.
    EXPECT_EQ(list.getIconIndex("x.txt"), 0);
}

TEST(SystemImageList, TheExtensionPastTheLimitReplacesTheLeastUsed) {
    TSystemImageList list;
    CountingLookup lookup;
    list.setIconLookup(lookup.function());
    const auto name = [](int i) { return "file.e" + std::to_string(i); };
    for (int i = 0; i < TSystemImageList::MaxCacheEntries; ++i) {
        ASSERT_EQ(list.getIconIndex(name(i)), i);
    }
    // Every entry is used once more except entries 7 and 9; 7 comes first.
    for (int i = 0; i < TSystemImageList::MaxCacheEntries; ++i) {
        if (i != 7 && i != 9) {
            ASSERT_EQ(list.getIconIndex(name(i)), i);
        }
    }
    EXPECT_EQ(list.count(), TSystemImageList::MaxCacheEntries);

    const int replaced = list.getIconIndex("new.fresh");
    EXPECT_EQ(replaced, 7);
    EXPECT_EQ(list.count(), TSystemImageList::MaxCacheEntries);
    EXPECT_EQ(list.cache().size(), static_cast<size_t>(TSystemImageList::MaxCacheEntries));
    EXPECT_EQ(colourAt(list, 7), CountingLookup::colourOf("fresh"));
    // The neighbours keep their pictures.
    EXPECT_EQ(colourAt(list, 6), CountingLookup::colourOf("e6"));
    EXPECT_EQ(colourAt(list, 8), CountingLookup::colourOf("e8"));

    // The entry answers for the new extension, not for the old one.
    EXPECT_EQ(list.getIconIndex("again.fresh"), 7);
    EXPECT_EQ(lookup.calls["fresh"], 1);
    // The old extension is looked up again and, with the new entry used
    // once, displaces the next least-used one (9).
    EXPECT_EQ(list.getIconIndex("old.e7"), 9);
    EXPECT_EQ(lookup.calls["e7"], 2);
    EXPECT_EQ(colourAt(list, 9), CountingLookup::colourOf("e7"));
}

TEST(SystemImageList, PicturesAddedByTheOwnerKeepTheirPlace) {
    // The owner appends its own pictures (folder pictures) to the same list.
    TSystemImageList list;
    QPixmap folder(16, 16);
    folder.fill(Qt::yellow);
    list.add(folder);
    CountingLookup lookup;
    list.setIconLookup(lookup.function());
    EXPECT_EQ(list.getIconIndex("a.txt"), 1);
    EXPECT_EQ(colourAt(list, 0), QColor(Qt::yellow));
    // Pictures dropped by the owner are not answered from the cache.
    list.clear();
    EXPECT_EQ(list.getIconIndex("a.txt"), 0);
    EXPECT_EQ(lookup.calls["txt"], 2);
}

TEST(SystemImageList, WrongSizedIconsAreFittedToTheList) {
    TSystemImageList list(nullptr, TIconSizeKind::is48);
    list.setIconLookup([](const std::string&, int, int) {
        QImage image(300, 300, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        return std::optional<QImage>(image);
    });
    ASSERT_EQ(list.getIconIndex("a.b"), 0);
    EXPECT_EQ(list.image(0).size(), QSize(48, 48));
}

TEST(SystemImageList, DesktopLookupFromAnotherThreadDoesNotBlock) {
    // The theme is only read on the main thread: a worker's request is
    // queued there. This test's main thread runs no event loop while the
    // worker waits, so the worker does without an icon instead of hanging.
    TSystemImageList list(nullptr, TIconSizeKind::is256);
    int index = 0;
    std::thread worker([&] { index = list.getIconIndex("photo.jpg"); });
    worker.join();
    EXPECT_EQ(index, -1);
    EXPECT_EQ(list.count(), 0);
    QCoreApplication::processEvents();  // the late request finds no one waiting
}

}  // namespace
}  // namespace kv
