// Input of the tree list control: the selection rules for plain, Shift and
// Command clicks and keys, the mouse (press, drag, release, double click,
// hot tracking and hints), the keyboard, and the header's clicks and resizes.
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QToolTip>
#include <algorithm>

#include "views/gradientheader.h"
#include "views/treelistviewprivate.h"

namespace kv {

// ---- Selection rules

void TTreeListView::applySelectionRules(TTreeListItem* target, Qt::KeyboardModifiers modifiers) {
    // Mouse presses and navigation keys share these rules; target is null when a press hits no
    // row. Shift is tested before Command, so with both held the range rule applies. Command alone
    // moves just the focus, as toggling a row is left to mousePressEvent and to Ctrl+Space.
    bool shift = modifiers.testFlag(Qt::ShiftModifier);
    bool command = modifiers.testFlag(Qt::ControlModifier);
    if (!fOptions.testFlag(tlvoMultiSelect) || (!shift && !command)) {
        SetSelected(target);
        // The anchor is taken from fFocused after SetSelected() has run, so later Shift steps
        // extend from the row that holds the focus by then.
        fAnchor = fFocused;
        return;
    }
    if (shift) {
        if (!target) {
            return;
        }
        SetFocused(target);
        // fAnchor stays put here, so repeated Shift clicks measure from the same row: with the
        // anchor at 3, clicks on 7 and then 5 select 3 to 7 and then 3 to 5. Without an anchor the
        // focus moves and the selection is left alone.
        if (fAnchor) {
            selectRange(fAnchor, target, false);
        }
        EnsureVisible(target);
        return;
    }
    SetFocused(target);
}

// Writes the flag of every visited row, true inside the range and false outside, so a drag that
// shrinks gives rows back. With mouseFlags set only the mouse mark changes, and the selection
// beneath it is kept until endRangeTracking() combines the two.
void TTreeListView::selectRange(TTreeListItem* from, TTreeListItem* to, bool mouseFlags) {
    // The range runs in display order and takes rows hidden in collapsed
    // items with it.
    int a = fItems->RealIndexOf(from, true);
    int b = fItems->RealIndexOf(to, true);
    // Returning ahead of BeginMultipleUpdate() keeps the Begin and End calls paired.
    if (a < 0 || b < 0) {
        return;
    }
    // The range may run upwards: from 5 to 2 covers rows 2 to 5, both ends included. The position
    // counter below relies on forEachItem visiting rows in the order in which RealIndexOf(...,
    // true) numbers them.
    int low = std::min(a, b);
    int high = std::max(a, b);
    int position = 0;
    BeginMultipleUpdate();
    forEachItem(*fItems, [&](TTreeListItem* item) {
        bool inside = position >= low && position <= high;
        ++position;
        if (mouseFlags) {
            item->SetMouseSelected(inside);
        } else {
            item->SetSelected(inside);
        }
    });
    EndMultipleUpdate();
}

// Turns the marks of a Command drag into selection by inverting each marked row. If row 3 was
// selected and the drag covers 2 to 4, rows 2 and 4 end up selected and 3 does not. A drag begun
// without Command wrote the selection directly and set no marks.
void TTreeListView::endRangeTracking() {
    if (fRangeTracking == RangeNone) {
        return;
    }
    fRangeTracking = RangeNone;
    BeginMultipleUpdate();
    forEachItem(*fItems, [](TTreeListItem* item) {
        if (item->MouseSelected()) {
            item->SetSelectedAndMouseSelected(!item->Selected(), false);
        }
    });
    EndMultipleUpdate();
    fullRepaint();
}

// ---- Mouse

void TTreeListView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    event->accept();
    bool left = event->button() == Qt::LeftButton;
    bool right = event->button() == Qt::RightButton;
    if (!left && !(right && fOptions.testFlag(tlvoRightMouseSelects))) {
        return;
    }
    // A range still being tracked is settled first, so its marks are applied before this press
    // changes the selection.
    endRangeTracking();
    QPoint pos = event->position().toPoint();
    TTreeListItem* item = GetItemAtPos(pos.y());
    if (left && item && fExpandMode == emExpandByClick && item->SubItems().Count() > 0) {
        int bx = buttonLeft(item);
        // Both edges of the button are excluded, and only x needs testing because GetItemAtPos()
        // has already matched the row. The press goes on to select the row even when it toggled
        // the button.
        if (bx < pos.x() && pos.x() < bx + ButtonSize) {
            item->SetExpand(!item->Expanded());
        }
    }
    // Null after a press outside the rows, which keeps mouseMoveEvent from starting a range and
    // mouseReleaseEvent from reporting a click.
    fMouseDownItem = item;
    fMouseDownPoint = scrolled(pos);
    fDragPoint = fMouseDownPoint;
    Qt::KeyboardModifiers modifiers = event->modifiers();
    // The toggle has to come before applySelectionRules(), which for Command moves only the focus.
    // With Shift held as well, a range from the anchor then overwrites this toggle.
    if (item && fOptions.testFlag(tlvoMultiSelect) && modifiers.testFlag(Qt::ControlModifier)) {
        item->SetSelected(!item->Selected());
    }
    applySelectionRules(item, modifiers);
}

void TTreeListView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    QPoint pos = event->position().toPoint();
    Qt::MouseButtons buttons = event->buttons();
    // An exact comparison, so holding a second button as well stops the range from following the
    // mouse.
    bool leftOnly = buttons == Qt::LeftButton;
    bool rightOnly = buttons == Qt::RightButton && fOptions.testFlag(tlvoRightMouseSelects);
    if (fOptions.testFlag(tlvoMultiSelect) && fMouseDownItem && (leftOnly || rightOnly)) {
        bool command = event->modifiers().testFlag(Qt::ControlModifier);
        fDragPoint = scrolled(pos);
        QPoint distance = fDragPoint - fMouseDownPoint;
        // Squared distances avoid a root: the mouse must travel more than 10 units. A move of (6,
        // 8) gives 100 and does not start a range, (7, 8) gives 113 and does.
        if (fRangeTracking == RangeNone &&
            distance.x() * distance.x() + distance.y() * distance.y() > 100) {
            fRangeTracking = leftOnly ? RangeLeft : RangeRight;
            // Command is sampled once, at the start, so pressing or letting go of the key during
            // the drag does not switch between marking and selecting.
            fCtrlAtTrackStart = command;
            if (command) {
                // The press toggled the row; the range's toggles take over.
                fMouseDownItem->SetSelected(!fMouseDownItem->Selected());
            }
        }
        if (fRangeTracking != RangeNone) {
            TTreeListItem* under = GetItemAtPos(pos.y());
            // Off the rows the range keeps its last extent until the mouse is over a row again.
            if (under) {
                selectRange(fMouseDownItem, under, fCtrlAtTrackStart);
                EnsureVisible(under);
            }
        }
    }
    updateHint(pos);
    if (fOptions.testFlag(tlvoHotTrackRecordTextItems)) {
        TTreeListRecordItem* hot = GetRecordItemAtPos(pos.x(), pos.y());
        // The cursor and the two affected rows are updated only when the hot cell changes, not on
        // each mouse move.
        if (hot != fHotRecordItem) {
            setHotRecordItem(hot);
            if (hot) {
                viewport()->setCursor(Qt::PointingHandCursor);
            } else {
                viewport()->unsetCursor();
            }
        }
    }
}

void TTreeListView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // The range is settled before the handlers run, so OnClickAtItem sees the final selection.
    endRangeTracking();
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        TTreeListItem* item = GetItemAtPos(pos.y());
        // A click needs press and release on the same row. Qt sends a second release after a
        // double click without another mousePressEvent, so the handlers run for that release too.
        if (item && item == fMouseDownItem) {
            if (OnClickAtItem) {
                OnClickAtItem(this, item);
            }
            // Looked up after OnClickAtItem has returned, so the cell reflects whatever that
            // handler changed.
            TTreeListRecordItem* recordItem = GetRecordItemAtPos(pos.x(), pos.y());
            if (recordItem && OnClickAtRecordItem) {
                OnClickAtRecordItem(this, recordItem);
            }
        }
    } else if (event->button() == Qt::RightButton) {
        showPopup();
    }
}

void TTreeListView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton && fExpandMode == emExpandByDoubleClick) {
        TTreeListItem* item = GetItemAtPos(pos.y());
        if (item && item->SubItems().Count() > 0) {
            int bx = buttonLeft(item);
            if (bx < pos.x() && pos.x() < bx + ButtonSize) {
                item->SetExpand(!item->Expanded());
            }
        }
    }
    // Reported for any button and any position, after a possible toggle of the row.
    if (OnDblClick) {
        OnDblClick(this);
    }
}

void TTreeListView::updateHint(const QPoint& pos) {
    if (!fOptions.testFlag(tlvoToolTips)) {
        fHintsOn = false;
        return;
    }
    TTreeListRecordItem* cell = GetRecordItemAtPos(pos.x(), pos.y());
    // The margin of 10 shows the hint slightly before the text fills the column: in a column of
    // 100, a needed width of 90 gives no hint and 91 does.
    if (cell && cell->GetNeededWidth() + 10 > fHeader->sectionSize(cell->Index())) {
        viewport()->setToolTip(cell->Text());
        fHintsOn = true;
    } else {
        fHintsOn = false;
    }
}

bool TTreeListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The state is worked out again for the event's own position, since the rows may have
        // moved under a resting mouse since the last move event. Returning true keeps the base
        // class from showing the viewport's tool tip text when fHintsOn is false.
        updateHint(help->pos());
        if (fHintsOn) {
            QToolTip::showText(help->globalPos(), viewport()->toolTip(), viewport());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    // No further mouse move reaches the viewport after this, so the hot cell and its cursor must
    // be reset here.
    if (event->type() == QEvent::Leave) {
        setHotRecordItem(nullptr);
        viewport()->unsetCursor();
    }
    return QTreeView::viewportEvent(event);
}

void TTreeListView::setHotRecordItem(TTreeListRecordItem* recordItem) {
    if (recordItem == fHotRecordItem) {
        return;
    }
    TTreeListRecordItem* old = fHotRecordItem;
    // Stored before the repaints, so the old row is no longer drawn with a hot cell.
    fHotRecordItem = recordItem;
    if (old) {
        repaintItem(old->Parent());
    }
    if (recordItem) {
        repaintItem(recordItem->Parent());
    }
}

void TTreeListView::showPopup() {
    if (PopupMenu) {
        PopupMenu->popup(QCursor::pos());
    }
}

// ---- Keys

void TTreeListView::keyPressEvent(QKeyEvent* event) {
    Qt::KeyboardModifiers modifiers = event->modifiers();
    int key = event->key();
    // Command+Space toggles the focused row; with Shift added, that row becomes the only selected
    // one. Either way it becomes the new anchor.
    if (key == Qt::Key_Space && modifiers.testFlag(Qt::ControlModifier)) {
        if (fFocused) {
            if (modifiers.testFlag(Qt::ShiftModifier)) {
                deselectAllBut(fFocused);
                fFocused->SetSelected(true);
            } else {
                fFocused->SetSelected(!fFocused->Selected());
            }
            fAnchor = fFocused;
        }
        event->accept();
        return;
    }
    // Each key only picks a target row, which then follows the same rules as a click: Shift
    // extends from the anchor, Command moves the focus alone. A null target leaves everything as
    // it is, though the key still counts as handled.
    TTreeListItem* target = nullptr;
    switch (key) {
        case Qt::Key_Up:
            target = fFocused ? fFocused->GetPrevVisibleItem(1) : fItems->First();
            break;
        case Qt::Key_Down:
            target = fFocused ? fFocused->GetNextVisibleItem(1) : fItems->First();
            break;
        case Qt::Key_Home:
            target = fItems->First();
            break;
        case Qt::Key_End:
            target = fItems->Last() ? fItems->Last()->GetLastVisibleSubSubItem() : nullptr;
            break;
        case Qt::Key_PageUp:
            target = fFocused ? fFocused->GetPrevVisibleItem(VisibleRowCount()) : fItems->First();
            break;
        case Qt::Key_PageDown:
            target = fFocused ? fFocused->GetNextVisibleItem(VisibleRowCount()) : fItems->Last();
            break;
        case Qt::Key_Left:
            if (fFocused) {
                // Left first closes an open item and stays on it; the next press goes to the
                // parent. A top level item without a parent targets itself.
                if (fFocused->Expanded() && fFocused->SubItems().Count() > 0) {
                    fFocused->Collapse();
                    target = fFocused;
                } else {
                    target = fFocused->Parent() ? fFocused->Parent() : fFocused;
                }
            }
            break;
        case Qt::Key_Right:
            if (fFocused) {
                // Right opens the item and steps to its first child in a single press.
                fFocused->Expand();
                target = fFocused->SubItems().Count() > 0 ? fFocused->SubItems().First() : fFocused;
            }
            break;
        case Qt::Key_Backspace:
            target = fFocused ? fFocused->Parent() : nullptr;
            break;
        default:
            // Other keys go on to the parent widget; QTreeView's own key handling is not called.
            event->ignore();
            return;
    }
    event->accept();
    if (target) {
        applySelectionRules(target, modifiers);
    }
}

void TTreeListView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Menu) {
        event->accept();
        showPopup();
        return;
    }
    QTreeView::keyReleaseEvent(event);
}

// ---- Header

void TTreeListView::headerSectionClicked(int logicalIndex) {
    if (!fOptions.testFlag(tlvoSorted)) {
        return;
    }
    // Clicking the sorted column flips the direction, another column starts uninverted. From
    // column 0, clicks on 2, 2 and 1 give 2 normal, 2 inverted, 1 normal.
    if (logicalIndex == fSortColumn) {
        fSortInvert = !fSortInvert;
    } else {
        fSortColumn = logicalIndex;
        fSortInvert = false;
    }
    // The handler runs with both sort fields already updated but before Sort() has reordered the
    // rows.
    if (OnUserSortItemsEvent) {
        OnUserSortItemsEvent(this, fSortColumn, fSortInvert);
    }
    Sort();
}

void TTreeListView::headerSectionTracked(int logicalIndex) {
    if (OnHeaderSectionTrack) {
        OnHeaderSectionTrack(this, logicalIndex, fHeader->sectionSize(logicalIndex));
    }
    // Column widths decide where texts are cut and where the vertical lines run, so the whole view
    // is redrawn.
    fullRepaint();
}

void TTreeListView::headerSectionResized(int logicalIndex) {
    if (OnHeaderSectionResize) {
        OnHeaderSectionResize(this, logicalIndex, fHeader->sectionSize(logicalIndex));
    }
    fullRepaint();
}

void TTreeListView::headerHandleDoubleClicked(int logicalIndex) {
    // Starts at 0, so an empty list shrinks the column to 5.
    int widest = 0;
    for (int i = 0; i < fItems->Count(); ++i) {
        widest = std::max(widest, fItems->Get(i)->GetMaxColumnWidth(logicalIndex));
    }
    fHeader->resizeSection(logicalIndex, widest + 5);
}

}  // namespace kv
