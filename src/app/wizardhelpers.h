// Small helpers that the wizard's modules share: configuration values with
// their defaults, texts for labels, and the hourglass cursor.
#pragma once

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/appconfig.h"
#include "app/chooser.h"
#include "foundation/config.h"
#include "foundation/exceptions.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"

namespace kv::wizard {

// A text for a label: the translations end lines with CR LF, a label wants
// plain line feeds.
inline QString labelText(const std::string& text) {
    QString result = QString::fromStdString(text);
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return result;
}

// The translation of the key as a label's text.
inline QString qtr(const char* key) {
    return labelText(kv::tr(key));
}

// A picture that cannot be read is logged; the page goes on without it.
inline void picture(QLabel* image, const char* name) {
    try {
        LoadPNG4(*image, name);
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture %s: %s", std::string(name), e.Message());
    }
}

// A picture wider than the room it has is scaled down to that width, whole:
// a label would show only its left part.
inline void fitPictureToWidth(QLabel* image, int width) {
    const QPixmap shown = image->pixmap();
    if (shown.isNull() || width <= 0 || shown.width() <= width) {
        return;
    }
    image->setPixmap(shown.scaledToWidth(width, Qt::SmoothTransformation));
}

inline void glyph(QPushButton* button, const char* name) {
    try {
        LoadPNG5(*button, name);
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture %s: %s", std::string(name), e.Message());
    }
}

// ---- The choices of the wizard's pages

// Media of the media page; the item's tag and image index are its position.
// The name is the caption's translation key and the middle part of the
// scenario configuration keys ("mac_" + name).
struct TMediaChoice {
    const char* name;
    const char* picture;
    const char* hintKey;
    // The TDiskType values listed for the medium, as bits 1 << type.
    uint32_t diskTypes;
};
inline constexpr uint32_t kUnknownBit = 1u << 0;
inline constexpr uint32_t kRemovableBit = 1u << 1;
inline constexpr uint32_t kCdDvdBit = 1u << 2;
inline constexpr uint32_t kFixedBit = 1u << 3;
inline constexpr int kRaidMedium = 4;
inline constexpr TMediaChoice kMedia[] = {
    {"media_harddrive", "media_harddisk", "media_harddrive_hint",
     kFixedBit | kRemovableBit | kUnknownBit},
    {"media_memorycard", "media_card", "media_memorycard_hint", kRemovableBit | kUnknownBit},
    {"media_optical", "media_cd", "media_optical_hint", kCdDvdBit | kUnknownBit},
    {"media_multimedia", "media_player", "media_multimedia_hint",
     kFixedBit | kRemovableBit | kUnknownBit},
    {"media_raid", "media_raid", "media_raid_hint", kFixedBit | kRemovableBit | kUnknownBit},
};

// Scenarios in the order of the scenario page; the tag and the image index
// are the scan type (the position).
struct TScenarioChoice {
    const char* captionKey;
    const char* descriptionKey;
    const char* picture;
    const char* visibleSwitch;
    bool visibleDefault;
    const char* enableSwitch;
};
inline constexpr TScenarioChoice kScenarios[] = {
    {"op_explore", "op_explore_hint", "op_explore", "visibleScanBrowse", true, "enableScanBrowse"},
    {"op_deleted", "op_deleted_hint", "op_deletedscan", "visibleScanDeletedFiles", true,
     "enableScanDeletedFiles"},
    {"op_formatted", "op_formatted_hint", "op_formattedscan", "visibleScanLostFiles", true,
     "enableScanLostFiles"},
    {"op_volumes", "op_volumes_hint", "op_lostvolumescan", "visibleScanLostVolumes", true,
     "enableScanLostVolumes"},
    {"op_wipe", "op_wipe_hint", "op_wipe", "visibleScanWipe", true, "enableScanWipe"},
    {"op_diskdiags", "op_diskdiags_hint", "op_diskdiags", "visibleScanDiskDiags", false,
     "enableScanDiskDiags"},
    {"op_disktools", "op_disktools_hint", "op_disktools", "visibleScanDiskTools", false,
     "enableScanDiskTools"},
};

// Disk tools in the order of the tool page; the tag and the image index are
// the tool number (the position). A tool without a switch is always offered.
struct TDiskToolChoice {
    const char* captionKey;
    const char* descriptionKey;
    const char* picture;
    const char* offeredSwitch;
};
inline constexpr int kToolCopyDisk = 2;
inline constexpr TDiskToolChoice kDiskTools[] = {
    {"op_diskTools_CreateImg", "op_disktools_createimage_hint", "op_diskstore", nullptr},
    {"op_diskTools_RestoreImg", "op_disktools_restoreimage_hint", "op_diskrestore", nullptr},
    {"op_diskTools_CopyDisk", "op_disktools_copydisk_hint", "op_diskcopy", "actionCopyDiskVisible"},
    {"op_diskTools_CleanUpDisk", "op_disktools_cleanupdisk_hint", "op_diskcleanup",
     "actionCleanUpDiskVisible"},
    {"op_diskTools_WipeDisk", "op_disktools_wipedisk_hint", "op_diskwipe", "actionWipeDiskVisible"},
    {"op_diskTools_ViewDisk", "op_disktools_viewdisk_hint", "op_diskview", "actionViewDiskVisible"},
    {"op_diskTools_RefreshDisk", "op_disktools_refreshdisk_hint", "op_diskrefresh",
     "actionRefreshDiskVisible"},
};

template <typename T, size_t N>
const T* choiceAt(const T (&table)[N], int index) {
    return index >= 0 && static_cast<size_t>(index) < N ? &table[index] : nullptr;
}

// Appends the picture to the list. The pages find pictures by their position
// in the list, so a picture that is missing or cannot be read (both logged)
// keeps its place as an empty one.
inline void appendPicture(TImageList& list, const char* name) {
    const int before = list.count();
    try {
        LoadPNG3(list, name);
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture %s: %s", std::string(name), e.Message());
    }
    if (list.count() == before) {
        QPixmap empty(list.width(), list.height());
        empty.fill(Qt::transparent);
        list.add(empty);
    }
}

// A choice control filling the panel, in the panel's colour, with its
// pictures from the list.
inline TChooser* createChooser(QWidget* panel, TImageList* images, const char* name) {
    auto* chooser = new TChooser(panel);
    chooser->setObjectName(name);
    QPalette palette = chooser->palette();
    palette.setColor(QPalette::Window, panel->palette().color(QPalette::Window));
    chooser->setPalette(palette);
    chooser->setAutoFillBackground(true);
    chooser->Images = images;
    if (panel->layout() != nullptr) {
        panel->layout()->addWidget(chooser);
    }
    return chooser;
}

}  // namespace kv::wizard
