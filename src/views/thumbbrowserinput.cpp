// Mouse, wheel and keyboard handling of the thumbnail browser: selection by
// click, Command-click, Shift-click and rubber band, check-box clicks, and
// keyboard navigation.
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "views/thumbbrowser.h"

namespace kv {

// Selection is settled on the press; the release adds only what a rubber band has marked. A right
// press goes on to the base class after any change of selection.
void TThumbBrowser::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // The menu that follows acts on the thumbnail under the pointer; a
        // right click inside the selection keeps it whole.
        const int32_t index =
            indexAt(event->position().toPoint().x(), event->position().toPoint().y());
        if (index >= 0 && static_cast<size_t>(index) < Selected.size() &&
            !Selected[static_cast<size_t>(index)]) {
            setFocus(Qt::MouseFocusReason);
            FocusedIndex_ = index;
            // Without selSet the call deselects, and index -1 stands for every item, so the item
            // under the pointer ends up as the only one selected.
            changeSelection(-1, selNotify);
            changeSelection(index, selNotify | selSet);
            requestRepaint();
        }
    }
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const int x = event->position().toPoint().x();
    const int y = event->position().toPoint().y();
    ButtonDown = true;
    // Both corners start at the press point. mouseMoveEvent moves only Right and Bottom, so Left
    // and Top keep the origin of the drag and may lie beyond the other two.
    RubberBand = TRect{x, y, x, y};
    setFocus(Qt::MouseFocusReason);
    const int32_t previous = FocusedIndex_;
    FocusedIndex_ = indexAt(x, y);
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (ShowCheckBoxes && isInCheckBox(x, y)) {
        toggleCheck(FocusedIndex_);
    } else if (!ShowCheckBoxes && (modifiers & Qt::ControlModifier)) {
        // Qt reports the Command key as ControlModifier on macOS. The test keeps a miss, index -1,
        // from toggling every item at once.
        if (FocusedIndex_ != -1) {
            changeSelection(FocusedIndex_, selNotify | selToggle);
        }
    } else if (!ShowCheckBoxes && (modifiers & Qt::ShiftModifier)) {
        const int32_t target = FocusedIndex_;
        if (previous < target) {
            // Going forward selects everything after the old focus: from 2 to 5 it selects 3, 4
            // and 5. With no previous focus (-1) it starts at item 0.
            for (int32_t i = std::min(previous + 1, ItemCount_ - 1); i <= target; ++i) {
                changeSelection(i, selNotify | selSet);
            }
        } else if (target < previous) {
            // Going back takes items out of the selection: from 5 to 2 it deselects 5, 4 and 3 and
            // leaves 2 as it was. The clamp covers an old focus beyond the current item count.
            for (int32_t i = std::min(previous, ItemCount_ - 1); i >= target + 1; --i) {
                changeSelection(i, selNotify);
            }
        }
        FocusedIndex_ = target;
    } else {
        // A plain click on empty space stops after this call, leaving nothing selected.
        changeSelection(-1, selNotify);
        if (FocusedIndex_ != -1) {
            changeSelection(FocusedIndex_, selNotify | selSet);
        }
    }
    requestRepaint();
    event->accept();
}

void TThumbBrowser::mouseMoveEvent(QMouseEvent* event) {
    LastMouseX = event->position().toPoint().x();
    LastMouseY = event->position().toPoint().y();
    if (ButtonDown) {
        // Without a hot item paintEvent enlarges no cell under the band. There is no minimum
        // distance: the first move with the button down already starts a band.
        HotIndex_ = -1;
        RubberBandActive = true;
        RubberBand.Right = LastMouseX;
        RubberBand.Bottom = LastMouseY;
        requestRepaint();
    } else {
        const int32_t index = indexAt(LastMouseX, LastMouseY);
        // Moves arrive far more often than the hot item changes, so a repaint is asked for only
        // when the pointer enters another cell or leaves the last one.
        if (index != HotIndex_) {
            HotIndex_ = index;
            requestRepaint();
        }
    }
}

// Turns the marks drawCell set while painting the band into real selection. It only adds: items
// already selected stay so and fire no second OnSelected. Clearing the marks afterwards keeps them
// from being highlighted, or committed again by the next release.
void TThumbBrowser::mouseUpHandling() {
    for (size_t i = 0; i < Marked.size() && i < Selected.size(); ++i) {
        if (Marked[i] && !Selected[i]) {
            Selected[i] = true;
            if (OnSelected) {
                OnSelected(this, static_cast<int32_t>(i), true);
            }
        }
    }
    std::fill(Marked.begin(), Marked.end(), false);
    ButtonDown = false;
    RubberBandActive = false;
    requestRepaint();
}

void TThumbBrowser::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    // Read before mouseUpHandling clears ButtonDown. Qt delivers the second press of a double
    // click as a double-click event, which does not set the flag, so its release fires no
    // OnItemClick.
    const bool wasDown = ButtonDown;
    mouseUpHandling();
    // A click is a press and a release over the control; the release that
    // ends a double click has already been handled as one.
    if (wasDown && OnItemClick) {
        // The index is the one found at the press, not at the release, and is -1 when the press
        // hit no item.
        OnItemClick(this, FocusedIndex_);
    }
}

void TThumbBrowser::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    if (OnDoubleClicked) {
        OnDoubleClicked(this, FocusedIndex_);
    }
    // Ends any drag as a release would. The last pointer position stays: the
    // timer scrolls while it lies in an edge band, so a made-up (0, 0) would
    // creep the view upward under a resting pointer.
    mouseUpHandling();
}

void TThumbBrowser::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        return;
    }
    // A negative delta scrolls down. The size of the delta is ignored, so each event moves 4
    // positions, which is 40 pixels at a ScrollStep of 10. From position 2 upward the result is 0,
    // not -2.
    setPosition(delta < 0 ? std::min(position() + kWheelStep, maxPosition())
                          : std::max(position() - kWheelStep, 0));
    event->accept();
}

void TThumbBrowser::enterEvent(QEnterEvent* event) {
    MouseInside = true;
    QAbstractScrollArea::enterEvent(event);
}

void TThumbBrowser::leaveEvent(QEvent* event) {
    if (MouseInside) {
        MouseInside = false;
        HotIndex_ = -1;
        requestRepaint();
    }
    QAbstractScrollArea::leaveEvent(event);
}

// ---- Keyboard ------------------------------------------------------------------------

bool TThumbBrowser::handleCommandKey(int key, bool allSelected) {
    switch (key) {
        case Qt::Key_A:
            // A second Command-A undoes the first: when everything is already selected, selSet is
            // left out and the call deselects all items.
            changeSelection(-1, allSelected ? selNotify : (selNotify | selSet));
            break;
        case Qt::Key_Down:
            setPosition(position() + 1);
            break;
        case Qt::Key_Up:
            setPosition(position() - 1);
            break;
        case Qt::Key_PageDown:
            setPosition(position() + verticalScrollBar()->pageStep());
            break;
        case Qt::Key_PageUp:
            setPosition(position() - verticalScrollBar()->pageStep());
            break;
        case Qt::Key_Home:
            setPosition(0);
            break;
        case Qt::Key_End:
            setPosition(maxPosition());
            break;
        default:
            return false;
    }
    requestRepaint();
    return true;
}

// Adds the next step items to the selection and stops at the last one. With focus 5, step 4 and 20
// items it selects 6 to 9; with no focus (-1) it selects 0 to 3.
void TThumbBrowser::selectForward(int32_t step) {
    const int32_t last = std::min(FocusedIndex_ + step, ItemCount_ - 1);
    for (int32_t i = FocusedIndex_ + 1; i <= last; ++i) {
        changeSelection(i, selNotify | selSet);
    }
}

// Moves the focus back by step and deselects the items it leaves. With focus 9 and step 4, low is
// 6, so 9 to 6 are deselected and 5 becomes focused and selected. Near the top, focus 2 gives low
// 0, and item 0 is selected again after the loop.
void TThumbBrowser::selectBackward(int32_t step) {
    const int32_t low = std::max(FocusedIndex_ - step + 1, 0);
    for (int32_t i = FocusedIndex_; i >= low; --i) {
        changeSelection(i, selNotify);
    }
    FocusedIndex_ = std::max(low - 1, 0);
    changeSelection(FocusedIndex_, selNotify | selSet);
}

bool TThumbBrowser::handleShiftKey(int key) {
    // VisibleRows_ comes from the last paint and counts partly visible rows too, so a page here
    // can be longer than the rows that fit completely.
    const int32_t page = Columns_ * VisibleRows_;
    switch (key) {
        case Qt::Key_Down:
            selectForward(Columns_);
            break;
        case Qt::Key_Up:
            selectBackward(Columns_);
            break;
        case Qt::Key_PageDown:
            selectForward(page);
            break;
        case Qt::Key_PageUp:
            selectBackward(page);
            break;
        case Qt::Key_Right:
            FocusedIndex_ = std::min(FocusedIndex_ + 1, ItemCount_ - 1);
            changeSelection(FocusedIndex_, selNotify | selSet);
            break;
        case Qt::Key_Left:
            FocusedIndex_ = std::max(FocusedIndex_ - 1, 0);
            changeSelection(FocusedIndex_, selNotify | selSet);
            break;
        case Qt::Key_Home:
            for (int32_t i = FocusedIndex_; i >= 0; --i) {
                // Toggles instead of setting: with 3 to 5 selected and the focus on 5, items 5 to
                // 3 are switched off and 2 to 0 on. Item 0 is then set explicitly, so it ends up
                // selected either way.
                changeSelection(i, selNotify | selToggle);
            }
            FocusedIndex_ = 0;
            changeSelection(FocusedIndex_, selNotify | selSet);
            break;
        case Qt::Key_End:
            // Starting at 0 when nothing has the focus keeps -1, which means every item, out of
            // the per-item calls.
            for (int32_t i = std::max(FocusedIndex_, 0); i < ItemCount_; ++i) {
                changeSelection(i, selNotify | selSet);
            }
            FocusedIndex_ = ItemCount_ - 1;
            changeSelection(FocusedIndex_, selNotify | selSet);
            break;
        default:
            return false;
    }
    return true;
}

bool TThumbBrowser::handlePlainKey(int key) {
    // The target is worked out before the selection is touched, and an unknown key returns without
    // changing either. Down from 17 with 4 columns and 20 items gives 19, the last item, not 21.
    int32_t focused = FocusedIndex_;
    switch (key) {
        case Qt::Key_Down:
            focused = std::min(FocusedIndex_ + Columns_, ItemCount_ - 1);
            break;
        case Qt::Key_Up:
            focused = std::max(FocusedIndex_ - Columns_, 0);
            break;
        case Qt::Key_Right:
            focused = std::min(FocusedIndex_ + 1, ItemCount_ - 1);
            break;
        case Qt::Key_Left:
            focused = std::max(FocusedIndex_ - 1, 0);
            break;
        case Qt::Key_Home:
            focused = 0;
            break;
        case Qt::Key_End:
            focused = ItemCount_ - 1;
            break;
        default:
            return false;
    }
    changeSelection(-1, selNotify);
    FocusedIndex_ = focused;
    changeSelection(FocusedIndex_, selNotify | selSet);
    return true;
}

void TThumbBrowser::scrollAfterKey(int key) {
    if (isIndexVisible(FocusedIndex_)) {
        return;
    }
    // Scrolls one page step in the direction of the key instead of to the focused cell, so a focus
    // that was already far outside the view can still be outside afterwards.
    const int step = verticalScrollBar()->pageStep();
    switch (key) {
        case Qt::Key_Down:
        case Qt::Key_PageDown:
        case Qt::Key_Right:
            setPosition(position() + step);
            break;
        case Qt::Key_Up:
        case Qt::Key_PageUp:
        case Qt::Key_Left:
            setPosition(position() - step);
            break;
        case Qt::Key_Home:
            setPosition(0);
            break;
        case Qt::Key_End:
            setPosition(maxPosition());
            break;
        default:
            break;
    }
}

void TThumbBrowser::keyPressEvent(QKeyEvent* event) {
    // Taken before the key is handled, because Command-A chooses between selecting and clearing by
    // the state it finds.
    const bool allSelected = getSelectedCount() == ItemCount_;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    int key = event->key();
    bool handled = false;
    if (modifiers & Qt::ControlModifier) {
        handled = handleCommandKey(key, allSelected);
    } else {
        handled = (modifiers & Qt::ShiftModifier) ? handleShiftKey(key) : handlePlainKey(key);
        if (handled) {
            scrollAfterKey(key);
            requestRepaint();
        }
    }
    if (OnKeyDown) {
        // Called for handled keys as well. The handler gets a local copy by reference; nothing
        // below reads it again, so changing it has no effect on the control.
        OnKeyDown(key, modifiers);
    }
    // Only keys the control did not use count as typing. isPrint drops control characters such as
    // the one Escape produces, and only the first character of the text is passed on.
    if (!handled && OnKeyPress && !event->text().isEmpty() && event->text().front().isPrint()) {
        QChar ch = event->text().front();
        OnKeyPress(ch);
    }
    event->accept();
}

}  // namespace kv
