// The recover page's thumbnails: the browser over the rows of the table
// model, its captions and pictures (the pictures made on the browser's
// collector thread), its selection kept in step with the current item, and
// the life of the browser and of the file viewer's stream around the
// engine's results.
//
// The picture handler counts itself in as a user of the engine's result tree
// first and takes the window's model lock second, only for the row lookup;
// it decodes outside the lock, protected by the use count alone, and counts
// itself out before it asks the main thread for anything (the main thread
// may be waiting for the result tree's users to leave).
#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/appconfig.h"
#include "app/main.h"
#include "app/resultviews.h"
#include "app/toolwindows.h"
#include "app/wizardhelpers.h"
#include "engine/volumeitemstream.h"
#include "engine/volumes.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"
#include "views/sysimagelists.h"
#include "views/thumbbrowser.h"
#include "views/thumbcollector.h"
#include "views/thumbmaker.h"

namespace kv {

namespace {

// The width and height passed for each generated picture, whatever the slider says; the slider
// only reaches the browser's own setThumbSize.
constexpr int kThumbBox = 260;

// Holds the engine's result tree in use for its lifetime.
class TRootItemUse {
public:
    // Counts in here and out in the destructor, so an early return or an exception cannot leave
    // the count raised. Copying is deleted because a copy would count out a second time without
    // having counted in.
    explicit TRootItemUse(TRecovery& engine) : engine_(engine) { engine_.useRootItem(true); }
    ~TRootItemUse() { engine_.useRootItem(false); }
    TRootItemUse(const TRootItemUse&) = delete;
    TRootItemUse& operator=(const TRootItemUse&) = delete;

private:
    TRecovery& engine_;
};

bool thumbnailsShowing(QTabWidget* pages, QWidget* thumbnails) {
    return pages != nullptr && thumbnails != nullptr && pages->currentWidget() == thumbnails;
}

}  // namespace

// With the option off the browser stays null and its tab is hidden, which is why the other methods
// test thumbBrowser_ before using it. Otherwise the browser is built first, then its handlers, and
// last the slider and check box values are carried over to it.
void TResultViews::createThumbBrowser() {
    const int tab = PageControlRecover_->indexOf(TabSheetThumbnails_);
    if (!cfgBool("thumbnailbrowser", "enable", false)) {
        thumbBrowser_ = nullptr;
        PageControlRecover_->setTabVisible(tab, false);
        return;
    }
    systemThumbsEnabled_ = cfgBool("main", "SystemThumbsEnabled", true);
    // Both folder pictures are fetched once here, so that the picture handler, which runs on the
    // collector thread, only hands out a kept image and does not have to ask the image list.
    folderPicture_ = ImageListRecoveryItemLarge_->image(0);
    lostFolderPicture_ = ImageListRecoveryItemLarge_->image(1);
    thumbBrowser_ = new TThumbBrowser(PanelThumbnails_);
    // The layout belongs to the panel and outlives the browser, so a browser created after
    // freeThumbBrowser finds it and is added to the same one.
    if (PanelThumbnails_->layout() == nullptr) {
        auto* fill = new QVBoxLayout(PanelThumbnails_);
        fill->setContentsMargins(0, 0, 0, 0);
    }
    PanelThumbnails_->layout()->addWidget(thumbBrowser_);
    TThumbBrowser* browser = thumbBrowser_;
    browser->OnRequestBitmap = [this](TThumbCollectorThread*, int32_t index, QImage& bitmap) {
        OnThumbRequestBitmap(index, bitmap);
    };
    browser->OnGetCaption = [this](TThumbBrowser*, int32_t index, QString& caption) {
        OnThumbGetCaption(index, caption);
    };
    browser->OnBusyChanged = [this](TThumbBrowser*, bool busy) { OnThumbBusyChanged(busy); };
    browser->OnSelected = [this](TThumbBrowser*, int32_t index, bool selected) {
        OnThumbSelectedEvent(index, selected);
    };
    browser->OnDoubleClicked = [this](TThumbBrowser*, int32_t index) {
        OnThumbDoubleClickedEvent(index);
    };
    browser->OnKeyPress = [this](QChar& key) { SelectNextItemBeginningWithChar(key); };
    browser->OnKeyDown = [this](int& key, Qt::KeyboardModifiers modifiers) {
        NewfileListGridKeyDown(key, modifiers);
    };
    // Thumbnail i is list row i + 1.
    browser->OnGetCheckState = [this](TThumbBrowser*, int32_t index, TCheckBoxState& state) {
        state = static_cast<TCheckBoxState>(getItemCheckState(0, index + 1));
    };
    browser->OnSetCheckState = [this](TThumbBrowser*, int32_t index, TCheckBoxState state) {
        setItemCheckState(0, index + 1, static_cast<int>(state));
    };
    browser->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(browser, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        form_.PopupMenuBrowse->popup(thumbBrowser_->viewport()->mapToGlobal(pos));
    });
    if (std::optional<QPixmap> unknown = LoadPNG1("unknown")) {
        browser->setPlaceholder(unknown->toImage());
    }
    browser->ShowCheckBoxes = useCheckBoxes_;
    TrackBarThumbnails_->setRange(TThumbBrowser::MinThumbSize, TThumbBrowser::MaxThumbSize);
    // The browser is the context object of these two connections, so Qt drops them when the
    // browser is deleted and no lambda is left holding a dead pointer.
    connect(TrackBarThumbnails_, &QSlider::valueChanged, browser,
            [browser](int value) { browser->setThumbSize(value); });
    connect(CheckBoxThumbnailsAutoEnlarge_, &QCheckBox::toggled, browser,
            [browser](bool on) { browser->EnlargeHot = on; });
    // setValue keeps the configured number within the range set above, and it emits valueChanged
    // only when the value really changes. If the slider already stands at 120 and 120 is
    // configured, no signal comes, so the size is also handed over directly below.
    TrackBarThumbnails_->setValue(
        static_cast<int>(cfgInt64("main", "trackbarThumbnailSizeDefaultPos", 120)));
    browser->setThumbSize(TrackBarThumbnails_->value());
    browser->EnlargeHot = CheckBoxThumbnailsAutoEnlarge_->isChecked();
    PageControlRecover_->setTabVisible(tab, true);
}

void TResultViews::thumbCountChanged(int count) {
    if (thumbBrowser_ != nullptr) {
        thumbBrowser_->setThumbCount(count);
    }
}

// Makes the viewer give up its stream and the properties window its item without looking at what
// they show, for the case that the whole result goes. itemsGoing does the same for chosen items
// only.
void TResultViews::resultsReleased() {
    if (TViewerForm* viewer = form_.toolWindows().viewer) {
        viewer->detachStream();
    }
    if (TFormProperties* properties = form_.toolWindows().properties) {
        properties->ReleaseItem();
    }
}

namespace {

// True when item is one of the listed items or lies below one.
bool amongGoing(const TVolumeItem* item, const TVolumeItemList& items) {
    // A null item ends the loop before its first step and answers false, so callers may pass the
    // item of a window that shows nothing.
    for (uint32_t i = 0; item != nullptr && i < items.count(); ++i) {
        const TVolumeItem* listed = items.get(i);
        if (listed != nullptr && item->isInParentChain(listed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Here only what belongs to the listed items is given up. A viewer stream that is not a
// TVolumeItemStream fails the cast and stays attached.
void TResultViews::itemsGoing(const TVolumeItemList& items) {
    if (TViewerForm* viewer = form_.toolWindows().viewer) {
        const auto* stream = dynamic_cast<TVolumeItemStream*>(viewer->stream());
        if (stream != nullptr && amongGoing(stream->item(), items)) {
            viewer->detachStream();
        }
    }
    if (TFormProperties* properties = form_.toolWindows().properties) {
        if (amongGoing(properties->Item(), items)) {
            properties->ReleaseItem();
        } else {
            // The item shown stays, but some of the going items may lie below it: with a folder
            // shown and one of its files listed, amongGoing answers false for the folder. A count
            // that walks the folder must not reach that file any more.
            properties->StopCount();
        }
    }
}

void TResultViews::stopItemWalks() {
    if (TFormProperties* properties = form_.toolWindows().properties) {
        properties->StopCount();
    }
}

// The pointer is set to null because the other methods take it as the sign that a browser exists;
// a second call then deletes null, which does nothing.
void TResultViews::freeThumbBrowser() {
    delete thumbBrowser_;
    thumbBrowser_ = nullptr;
}

// Tries three sources in turn: the kept picture for a folder, a thumbnail made from the item's
// content, and last the desktop's icon for the name. When none gives a picture, bitmap is left as
// it came in.
void TResultViews::OnThumbRequestBitmap(int index, QImage& bitmap) {
    TRecovery* engine = form_.recovery.get();
    if (engine == nullptr) {
        return;
    }
    // Copied out of the item while the use count holds it, since the icon lookup needs the name
    // after the block has ended and the item may be gone by then.
    std::string name;
    {
        const TRootItemUse use(*engine);
        TVolumeItem* item = nullptr;
        {
            std::lock_guard guard(form_.modelLock);
            // The index is checked under the same lock as the lookup, as the table may have fewer
            // rows now than when the picture was asked for.
            if (form_.tableModel && index >= 0 && index < form_.tableModel->getRowCount()) {
                item = dynamic_cast<TVolumeItem*>(form_.tableModel->getRowObject(index));
            }
        }
        if (item == nullptr) {
            return;
        }
        if (item->isContainer()) {
            bitmap = (item->isLost() || item->isDeleted()) ? lostFolderPicture_ : folderPicture_;
            return;
        }
        name = item->getName();
        if (form_.thumbnailGeneratorEnabled) {
            // A file that cannot be decoded is logged and its bitmap stays unassigned, so the
            // function goes on to the icon as it does with the generator switched off.
            try {
                TVolumeItemStream stream(item);
                bitmap = GenerateThumbnail(name, stream, kThumbBox, kThumbBox, true, "");
            } catch (const std::exception& e) {
                globalLogger().LogFmt(TLogLevel::ERROR, "TForm1.OnThumbRequestBitmap: e1 %s",
                                      std::string(e.what()));
            }
        }
    }
    if (!bitmap.isNull() || !systemThumbsEnabled_ || thumbBrowser_ == nullptr) {
        return;
    }
    // Icons come from the desktop, which only the main thread may ask.
    thumbBrowser_->runOnMainThread([this, &bitmap, &name] {
        try {
            const int icon = ImageListRecoveryItemJumbo_->getIconIndex(name);
            if (icon >= 0) {
                bitmap = ImageListRecoveryItemJumbo_->image(icon);
            }
        } catch (const std::exception& e) {
            globalLogger().LogFmt(TLogLevel::ERROR, "TForm1.OnThumbRequestBitmap: e2 %s",
                                  std::string(e.what()));
        }
    });
}

// Takes the use count first and the lock second, as the picture handler does. The locals are
// destroyed in reverse order, so the lock is released before the use ends. Without a matching row
// the caption is left as it was.
void TResultViews::OnThumbGetCaption(int index, QString& caption) {
    TRecovery* engine = form_.recovery.get();
    if (engine == nullptr) {
        return;
    }
    const TRootItemUse use(*engine);
    std::lock_guard guard(form_.modelLock);
    if (form_.tableModel && index >= 0 && index < form_.tableModel->getRowCount()) {
        if (auto* item = dynamic_cast<TVolumeItem*>(form_.tableModel->getRowObject(index))) {
            caption = QString::fromStdString(item->getName());
        }
    }
}

void TResultViews::OnThumbBusyChanged(bool busy) {
    form_.showSpinner(busy);
}

// Selection events that arrive while another tab is in front are ignored, so they cannot move the
// current item away from what the visible view shows.
void TResultViews::OnThumbSelectedEvent(int index, bool selected) {
    if (!thumbnailsShowing(PageControlRecover_, TabSheetThumbnails_) || thumbBrowser_ == nullptr) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.OnThumbSelectedEvent: idx=%d, selected=%d",
                          index, selected ? 1 : 0);
    // With several thumbnails selected the current item stays as it is. With one, its row gives
    // the item; with none, or a row past the end of the table, item stays null and the current
    // item is cleared. The actions are updated in each case.
    if (thumbBrowser_->getSelectedCount() <= 1) {
        TVolumeItem* item = nullptr;
        const int first = thumbBrowser_->getFirstSelected();
        if (first >= 0 && form_.tableModel && first < form_.tableModel->getRowCount()) {
            item = dynamic_cast<TVolumeItem*>(form_.tableModel->getRowObject(first));
        }
        form_.setCurrItem(item);
    }
    form_.UpdateActionStatus();
}

// The index is only logged. What opens is the current item, set earlier by the selection handler,
// so a double click with several thumbnails selected opens the item that was current before.
void TResultViews::OnThumbDoubleClickedEvent(int index) {
    if (!thumbnailsShowing(PageControlRecover_, TabSheetThumbnails_)) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.OnThumbDoubleClickedEvent: idx=%d", index);
    if (form_.currentItem == nullptr) {
        return;
    }
    if (auto* open = form_.findChild<QAction*>("ActionOpenItem")) {
        open->trigger();
    }
}

}  // namespace kv
