/*
 * Builds a fixed-size notice with a picture, a text and a label that acts as a link. The label
 * gets its hover look and its click from eventFilter, which passes its mouse events to the three
 * lblclickhere methods; a click hands the configured address to openUrlHook or, without one, to
 * the web browser. The constructor sets showAllowed and each show clears it, so whoever opens the
 * window has to test the flag first and set it again for another notice.
 */
#include "dialogs/badblkspopup.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "dialogs/dialoghelpers.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/pictures.h"

namespace kv {

namespace {

QFrame* bevel(const char* name, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("BadBlksFrm");
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    setFixedWidth(420);
    setWindowTitle(qs(kv::tr("gui_Information")));
    auto* column = new QVBoxLayout(this);
    auto* image = new QLabel(this);
    image->setObjectName("ImageTop");
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    column->addWidget(bevel("Bevel1", this));
    auto* info = new QLabel(qs(kv::tr("badblocks_popup")), this);
    info->setObjectName("lblinfotext");
    info->setTextFormat(Qt::PlainText);
    info->setAlignment(Qt::AlignCenter);
    info->setWordWrap(true);
    column->addWidget(info);
    column->addWidget(bevel("Bevel2", this));
    linkLabel_ = new QLabel(qs(kv::tr("badblocks_clickhere")), this);
    linkLabel_->setObjectName("lblclickhere");
    linkLabel_->setTextFormat(Qt::PlainText);
    linkLabel_->setAlignment(Qt::AlignCenter);
    linkLabel_->setWordWrap(true);
    linkLabel_->setMinimumHeight(32);
    QFont font = linkLabel_->font();
    font.setPixelSize(19);
    font.setUnderline(true);
    linkLabel_->setFont(font);
    // A plain QLabel has no signal for a click or for the mouse entering and leaving, so the
    // dialog watches the label's events itself. The link does nothing without this line.
    linkLabel_->installEventFilter(this);
    column->addWidget(linkLabel_);
    // Ties the window to the size its layout asks for, so the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);

    showAllowed = true;
    clickHereURL_ = configText("badblkspopup", "clickHereURL", "no URL in cfg defined!");
    globalLogger().LogFmt(TLogLevel::INFO, "TBadBlksFrm.FormCreate: ClickURL = %s", clickHereURL_);
    linkLabel_->setToolTip(qs(clickHereURL_));
    LoadPNG4(*image, "badblk_popup");
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    // Runs at every show event, whoever caused it, so callers need not clear the flag themselves.
    showAllowed = false;
    QDialog::showEvent(event);
}

void TBadBlksFrm::lblclickhereClick() {
    if (clickHereURL_.empty()) {
        return;
    }
    // A hook that is set replaces the browser completely; the address is passed on unchanged.
    if (openUrlHook) {
        openUrlHook(clickHereURL_);
    } else {
        Launchwebbrowser(clickHereURL_, true);
    }
}

void TBadBlksFrm::lblclickhereMouseEnter() {
    QPalette palette = linkLabel_->palette();
    // Takes the colour from the label's own palette, so the hover colour follows the desktop's
    // theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
    linkLabel_->setPalette(palette);
    linkLabel_->setCursor(Qt::PointingHandCursor);
}

void TBadBlksFrm::lblclickhereMouseLeave() {
    // An empty palette sets no colours of its own, so the label inherits its parent's again and no
    // earlier colour has to be remembered.
    linkLabel_->setPalette(QPalette());
    linkLabel_->unsetCursor();
}

bool TBadBlksFrm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == linkLabel_) {
        if (event->type() == QEvent::Enter) {
            lblclickhereMouseEnter();
        } else if (event->type() == QEvent::Leave) {
            lblclickhereMouseLeave();
        } else if (event->type() == QEvent::MouseButtonRelease &&
                   static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            lblclickhereClick();
            // The release is used up here and does not reach the label. Enter and leave events and
            // other mouse buttons go on to the normal handling below.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kv
