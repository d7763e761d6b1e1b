#include "app/chooser.h"

#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <algorithm>

#include "foundation/logging.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/pictures.h"

namespace kv {

namespace {

void logChooserInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// The hover colour: silver lightened by a fifth.
const TColor HotColor = ScaleColor(clSilver, 1.2);

// A picture with the alpha of every pixel divided by 4, for disabled items.
QPixmap faded(const QPixmap& picture) {
    QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            line[x] = qRgba(qRed(p), qGreen(p), qBlue(p), qAlpha(p) / 4);
        }
    }
    return QPixmap::fromImage(image);
}

QToolButton* makeButton(TChooser* chooser, const char* name, int left, const char* glyph) {
    auto* button = new QToolButton(chooser);  // a child: freed with the chooser
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(left, 0, 30, 80);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    try {
        LoadPNG6(*button, glyph);
    } catch (const EInvalidGraphic& e) {
        // A damaged picture file leaves the glyph empty, like a missing one,
        // instead of failing the window that creates the chooser.
        globalLogger().LogFmt(TLogLevel::ERROR, "TChooser: %s", e.Message());
    }
    return button;
}

}  // namespace

TChooser::TChooser(QWidget* parent) : QWidget(parent) {
    logChooserInfo("TChooser.create");
    logChooserInfo("init");
    setMouseTracking(true);
    // Reached with Tab as well as by a click: the choices can be made
    // without a mouse.
    setFocusPolicy(Qt::StrongFocus);
    backButton_ = makeButton(this, "ChooserBackButton", 0, "chooser_back");
    connect(backButton_, &QToolButton::clicked, this, [this] { scrollBack(); });
    forwardButton_ = makeButton(this, "ChooserForwardButton", 100, "chooser_forward");
    connect(forwardButton_, &QToolButton::clicked, this, [this] { scrollForward(); });
    backButton_->installEventFilter(this);
    forwardButton_->installEventFilter(this);
    updateButtons();
    logChooserInfo("TChooser.create done");
}

TChooser::~TChooser() {
    logChooserInfo("TChooser destroy");
}

TChooserItem* TChooser::addItem() {
    created_.push_back(std::make_unique<TChooserItem>());
    items_.push_back(created_.back().get());
    return items_.back();
}

void TChooser::clearItems() {
    items_.clear();
}

TChooserItem* TChooser::getItem(int index) const {
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    return items_[static_cast<size_t>(index)];
}

void TChooser::setSelected(TChooserItem* item) {
    Selected = item;
    if (item != nullptr) {
        focusItem_ = item;
    }
    repaint();
    if (OnChange) {
        OnChange(*this);
    }
}

int TChooser::getSelectedIndex() const {
    if (Selected == nullptr) {
        return -1;
    }
    const auto it = std::find(items_.begin(), items_.end(), Selected);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

int TChooser::focusedIndex() const {
    const auto it = std::find(items_.begin(), items_.end(), focusItem_);
    return focusItem_ == nullptr || it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TChooser::scrollBack() {
    FirstVisible = std::max(FirstVisible - 1, 0);
    updateButtons();
    clearHotItem();
    repaint();
    selectWithinView(-1);
}

void TChooser::scrollForward() {
    // Never below 0, also on an empty list.
    FirstVisible = std::max(std::min(FirstVisible + 1, count() - 1), 0);
    updateButtons();
    clearHotItem();
    repaint();
    selectWithinView(1);
}

void TChooser::clearHotItem() {
    if (HotItem == nullptr) {
        return;
    }
    HotItem = nullptr;
    repaint();
    if (OnHotChange) {
        OnHotChange(*this);
    }
}

bool TChooser::eventFilter(QObject* watched, QEvent* event) {
    // The pointer on an arrow is on no choice: the hover ends there (the
    // control itself is not left when the pointer moves onto its child).
    if (event->type() == QEvent::Enter && (watched == backButton_ || watched == forwardButton_)) {
        clearHotItem();
    }
    return QWidget::eventFilter(watched, event);
}

bool TChooser::isShown(int index) const {
    return index >= FirstVisible && index < FirstVisible + std::max(visibleCount(), 1);
}

void TChooser::selectWithinView(int direction) {
    const int selected = getSelectedIndex();
    if (selected < 0 || isShown(selected)) {
        return;
    }
    // The choice scrolled off at one end gives way to the nearest one shown
    // at that end: the page never describes, nor goes on with, a choice the
    // user cannot see.
    const int shown = std::min(std::max(visibleCount(), 1), count() - FirstVisible);
    const int edge = direction > 0 ? FirstVisible : FirstVisible + shown - 1;
    for (int i = edge; isShown(i) && i >= 0 && i < count(); i += direction) {
        if (pick(items_[static_cast<size_t>(i)])) {
            return;
        }
    }
}

int TChooser::buttonWidth() const {
    return backButton_->width();
}

int TChooser::visibleCount() const {
    const int h = height();
    if (h <= 0) {
        return 0;
    }
    return std::min(count(), (width() - 4 * buttonWidth()) / h);
}

int TChooser::itemIndexAt(int x) const {
    const int h = height();
    const int shown = std::min(visibleCount(), count() - FirstVisible);
    if (h <= 0 || shown <= 0) {
        return -1;
    }
    // Positions right of the last cell shown belong to that cell, never to an
    // item scrolled out of view.
    const int index = (x - 2 * buttonWidth()) / h + FirstVisible;
    return std::min(index, FirstVisible + shown - 1);
}

void TChooser::recalc() {
    logChooserInfo("TChooser.recalc");
    for (QToolButton* button : {backButton_, forwardButton_}) {
        const int glyphWidth = button->icon().isNull() ? 0 : button->iconSize().width();
        button->resize(glyphWidth, height());
    }
    forwardButton_->move(width() - forwardButton_->width(), 0);
    backButton_->move(0, 0);
}

void TChooser::updateButtons() {
    backButton_->setVisible(FirstVisible > 0);
    forwardButton_->setVisible(FirstVisible + visibleCount() < count());
}

void TChooser::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& pal = palette();
    const QColor controlColour = pal.color(backgroundRole());
    painter.setPen(controlColour);
    painter.setBrush(controlColour);
    painter.drawRect(0, 0, width(), height());

    const int h = height();
    const int visible = visibleCount();
    int x = 2 * buttonWidth();
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    for (int i = std::max(FirstVisible, 0);
         visible > 0 && i < FirstVisible + visible && i < count(); ++i) {
        const TChooserItem* item = items_[static_cast<size_t>(i)];
        QPixmap picture;
        if (Images != nullptr && item->ImageIndex != -1) {
            picture = Images->picture(item->ImageIndex);
        }
        QColor textColour = Qt::black;
        bool highlighted = false;
        if (item == Selected) {
            painter.setPen(QPen(toQColor(clGray), 1));
            painter.setBrush(toQColor(clHighlight, pal));
            if (item->Enabled) {
                textColour = toQColor(clHighlightText, pal);
            }
            highlighted = true;
        } else if (item == HotItem) {
            painter.setPen(toQColor(HotColor));
            painter.setBrush(toQColor(HotColor));
            highlighted = true;
        }
        if (highlighted) {
            painter.setRenderHint(QPainter::Antialiasing, true);
            // The corner ellipse is 30 by 30, a radius of 15.
            painter.drawRoundedRect(QRectF(x, 0, h, h).adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setBrush(controlColour);
        }
        if (item == focusItem_ && hasFocus()) {
            drawFocusFrame(painter, x, item == Selected && item->Enabled);
        }
        if (!item->Enabled) {
            if (!picture.isNull()) {
                picture = faded(picture);
            }
            textColour = toQColor(clSilver);
        }
        if (!picture.isNull()) {
            painter.drawPixmap(x + (h - picture.height()) / 2, 10, picture);
        }
        const QString caption = QString::fromStdString(item->Caption);
        const int textHeight = painter.fontMetrics().height();
        // Two lines of caption, kept off the edge of the highlight box.
        const QRect textRect(QPoint(x + 8, h - (2 * textHeight + 9)), QPoint(x + h - 8 - 1, h - 7));
        painter.setPen(textColour);
        painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, caption);
        x += h;
    }
    painter.end();
    updateButtons();
}

void TChooser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    logChooserInfo("TChooser.OnResize");
    recalc();
    // A wider control shows as many choices as fit, a narrower one keeps
    // the choice made in view.
    if (visibleCount() > 0) {
        FirstVisible = std::clamp(FirstVisible, 0, std::max(count() - visibleCount(), 0));
    }
    if (getSelectedIndex() >= 0 && !isShown(getSelectedIndex())) {
        scrollIntoView(getSelectedIndex());
    }
    updateButtons();
}

void TChooser::drawFocusFrame(QPainter& painter, int x, bool onSelected) const {
    const int h = height();
    // Inside the highlight, in the colour of the caption drawn over it.
    const QColor colour =
        onSelected ? toQColor(clHighlightText, palette()) : palette().color(QPalette::WindowText);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour, 2, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(x, 0, h, h).adjusted(4, 4, -4, -4), 11, 11);
    painter.restore();
}

bool TChooser::pick(TChooserItem* item) {
    if (item == nullptr || item == Selected || !item->Enabled) {
        return false;
    }
    Selected = item;
    focusItem_ = item;
    repaint();
    if (OnChange) {
        OnChange(*this);
    }
    return true;
}

int TChooser::nextEnabled(int direction) const {
    for (int i = focusedIndex() + direction; i >= 0 && i < count(); i += direction) {
        if (items_[static_cast<size_t>(i)]->Enabled) {
            return i;
        }
    }
    return -1;
}

void TChooser::scrollIntoView(int index) {
    const int visible = visibleCount();
    if (index < FirstVisible) {
        FirstVisible = index;
    } else if (visible > 0 && index >= FirstVisible + visible) {
        FirstVisible = index - visible + 1;
    }
}

void TChooser::keyPressEvent(QKeyEvent* event) {
    // Keys with Ctrl, Alt or Meta are the window's (Ctrl+Right continues).
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down: {
            const bool back = event->key() == Qt::Key_Left || event->key() == Qt::Key_Up;
            const int index = nextEnabled(back ? -1 : 1);
            if (index >= 0) {
                focusItem_ = items_[static_cast<size_t>(index)];
                scrollIntoView(index);
                repaint();
            }
            event->accept();
            return;
        }
        case Qt::Key_Space:
            pick(getItem(focusedIndex()));
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter on the choice already made goes on to the window, where
            // it presses Continue.
            if (pick(getItem(focusedIndex()))) {
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    QWidget::keyPressEvent(event);
}

void TChooser::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Reached with the keyboard, the focus starts on the choice made, as on
    // a group of option buttons; a click puts it on the choice clicked.
    if (event->reason() != Qt::MouseFocusReason) {
        if (getSelectedIndex() >= 0) {
            focusItem_ = Selected;
        } else if (focusedIndex() < 0) {
            focusItem_ = nullptr;
            const int first = nextEnabled(1);
            focusItem_ = first >= 0 ? items_[static_cast<size_t>(first)] : nullptr;
        }
        if (focusedIndex() >= 0) {
            scrollIntoView(focusedIndex());
        }
    }
    repaint();
}

void TChooser::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    repaint();
}

void TChooser::mousePressEvent(QMouseEvent* event) {
    lastX_ = event->position().toPoint().x();
    lastY_ = event->position().toPoint().y();
    TChooserItem* item = getItem(itemIndexAt(lastX_));
    if (item != nullptr && item->Enabled) {
        focusItem_ = item;
    }
    if (focusPolicy() != Qt::NoFocus) {
        setFocus(Qt::MouseFocusReason);
    }
    pick(item);
}

void TChooser::mouseMoveEvent(QMouseEvent* event) {
    lastX_ = event->position().toPoint().x();
    lastY_ = event->position().toPoint().y();
    TChooserItem* item = getItem(itemIndexAt(lastX_));
    if (item != nullptr && item != HotItem && item->Enabled) {
        HotItem = item;
        repaint();
        if (OnHotChange) {
            OnHotChange(*this);
        }
    }
}

void TChooser::mouseDoubleClickEvent(QMouseEvent* event) {
    logChooserInfo("TChoose.OnDblClickEvent");
    // Qt sends the double click in place of the second press: it still
    // updates the stored position like any mouse-down.
    lastX_ = event->position().toPoint().x();
    lastY_ = event->position().toPoint().y();
    TChooserItem* item = getItem(itemIndexAt(lastX_));
    if (OnItemDblClick && Selected != nullptr && item == Selected) {
        OnItemDblClick(*this);
    }
}

void TChooser::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
}

void TChooser::leaveEvent(QEvent* event) {
    clearHotItem();
    QWidget::leaveEvent(event);
}

}  // namespace kv
