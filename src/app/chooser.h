// The wizard's choice control: the choices of a page (medium kind, scenario,
// disk tool) side by side as square picture cells with a caption under the
// picture. The choice under the mouse pointer and the selected choice are
// highlighted; two arrow buttons at the ends scroll when not all choices fit.
// Without a mouse the control is reached with Tab: the arrow keys move the
// focus from choice to choice (a frame marks it) and Space or Enter chooses
// the focused one. The control paints itself. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QToolButton;

namespace kv {

class TImageList;

// One choice. The chooser creates and owns it.
class TChooserItem {
public:
    // Text under the picture.
    std::string Caption;
    // The picture's index in the chooser's image list; -1 = no picture.
    int ImageIndex = -1;
    // The owner's number for the choice (medium kind, scenario, tool).
    int Tag = -1;
    // A disabled item is drawn faded and cannot be hovered or picked with
    // the mouse (it can still be selected by setSelected).
    bool Enabled = true;
};

class TChooser : public QWidget {
    Q_OBJECT
public:
    using TChooserEvent = std::function<void(TChooser& sender)>;

    explicit TChooser(QWidget* parent = nullptr);
    ~TChooser() override;

    // Creates an item with the defaults, appends it and returns it; the
    // chooser keeps owning it, also after clearItems. No repaint.
    TChooserItem* addItem();
    // Empties the list; Selected, HotItem and FirstVisible stay as they are
    // and the items stay readable until the chooser is destroyed. No repaint.
    void clearItems();
    // The item at the index, or none outside 0 .. count-1.
    TChooserItem* getItem(int index) const;
    int count() const { return static_cast<int>(items_.size()); }
    // Selects the item (any item or none, also a disabled or already selected
    // one), repaints at once and calls OnChange.
    void setSelected(TChooserItem* item);
    // The position of the selected item; -1 when none is selected or it is no
    // longer in the list.
    int getSelectedIndex() const;
    // Scroll by one cell, repainting at once (the arrow buttons' clicks). The
    // hover ends (OnHotChange), and a selected choice scrolled out of view
    // gives way to the nearest enabled choice shown (OnChange).
    void scrollBack();
    void scrollForward();
    // The index of the item under the horizontal position, capped to the
    // items shown; -1 when no item is shown there.
    int itemIndexAt(int x) const;
    // Places and sizes the arrow buttons.
    void recalc();

    // The number of cells shown at the current size (0 or less: none).
    int visibleCount() const;
    // The position of the choice that has the keyboard focus while the
    // control has it; -1 when none does.
    int focusedIndex() const;

    // The image list the pictures come from; set by the owner, not owned.
    TImageList* Images = nullptr;
    // The selected item, or none.
    TChooserItem* Selected = nullptr;
    // The item under the mouse pointer, or none.
    TChooserItem* HotItem = nullptr;
    // Index of the leftmost item shown.
    int FirstVisible = 0;

    // Called with the chooser when set: the selection changed; the hot item
    // changed; a double click on the selected item.
    TChooserEvent OnChange;
    TChooserEvent OnHotChange;
    TChooserEvent OnItemDblClick;

    // The arrow buttons (children of the chooser), named "ChooserBackButton"
    // and "ChooserForwardButton".
    QToolButton* backButton() const { return backButton_; }
    QToolButton* forwardButton() const { return forwardButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateButtons();
    int buttonWidth() const;
    // The next enabled item from the focused one in the direction (-1 or
    // 1); -1 when there is none.
    int nextEnabled(int direction) const;
    // No item is hot any more; OnHotChange when one was.
    void clearHotItem();
    // Whether the item at the position is among the cells shown.
    bool isShown(int index) const;
    // After a scroll in the direction (-1 back, 1 forward): the selection, when
    // scrolled out of view, moves to the nearest enabled choice shown.
    void selectWithinView(int direction);
    // Scrolls as little as needed for the item to be shown.
    void scrollIntoView(int index);
    // Makes the item the selected one as a pick by the user does: only an
    // enabled item that is not selected yet; true when it was picked.
    bool pick(TChooserItem* item);
    void drawFocusFrame(QPainter& painter, int x, bool onSelected) const;

    // Every item ever created, in creation order: the owner of the items.
    std::vector<std::unique_ptr<TChooserItem>> created_;
    // The items shown, in display order.
    std::vector<TChooserItem*> items_;
    int lastX_ = 0;
    int lastY_ = 0;
    // The item the keyboard acts on: the last one picked, or moved to by
    // an arrow key.
    TChooserItem* focusItem_ = nullptr;
    QToolButton* backButton_ = nullptr;
    QToolButton* forwardButton_ = nullptr;
};

}  // namespace kv
