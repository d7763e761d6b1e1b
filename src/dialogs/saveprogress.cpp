/*
 * Turns button clicks, Escape and the close button into calls to the callbacks set by the owner;
 * it does no saving itself. A save calls begin, then setPercent and addLogLine as it advances,
 * then end. A cancel only reports the wish: the window stays up until end hides it. A callback
 * that is not set is skipped.
 */
#include "dialogs/saveprogress.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialoghelpers.h"
#include "foundation/lang.h"

namespace kv {

namespace {}  // namespace

TSaveProgressDialog::TSaveProgressDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("SaveProgressForm");
    LabelTitle = new QLabel(this);
    LabelTitle->setObjectName("LabelTitle");
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ListBoxLog = new QListWidget(this);
    ListBoxLog->setObjectName("ListBoxLog");
    BitBtnPause = new QPushButton(this);
    BitBtnPause->setObjectName("BitBtnPause");
    BitBtnCancel = new QPushButton(this);
    BitBtnCancel->setObjectName("BitBtnCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtnPause);
    buttons->addWidget(BitBtnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LabelTitle);
    layout->addWidget(ProgressBar1);
    layout->addWidget(ListBoxLog);
    layout->addLayout(buttons);
    resize(420, 260);

    connect(BitBtnPause, &QPushButton::clicked, this, [this] {
        // The state flips first, so label and callback both follow the new state: the first click
        // after begin makes paused_ true, shows the resume text and runs OnPause.
        paused_ = !paused_;
        BitBtnPause->setText(
            qs(kv::tr(paused_ ? "progressfrm_btnresume" : "progressfrm_btnpause")));
        const auto& handler = paused_ ? OnPause : OnResume;
        if (handler) {
            handler();
        }
    });
    connect(BitBtnCancel, &QPushButton::clicked, this, [this] {
        if (OnCancel) {
            OnCancel();
        }
    });
}

void TSaveProgressDialog::begin(const std::string& caption, const std::string& title) {
    // A save that ended while paused must not leave its state to the next one shown in this
    // window.
    paused_ = false;
    ending_ = false;
    setWindowTitle(qs(caption));
    LabelTitle->setText(qs(title));
    BitBtnPause->setText(qs(kv::tr("progressfrm_btnpause")));
    BitBtnCancel->setText(qs(kv::tr("progressfrm_btncancel")));
    ProgressBar1->setValue(0);
    ListBoxLog->clear();
    show();
}

void TSaveProgressDialog::setPercent(int percent) {
    ProgressBar1->setValue(percent);
}

void TSaveProgressDialog::addLogLine(const std::string& text) {
    ListBoxLog->addItem(qs(text));
    ListBoxLog->scrollToBottom();
}

void TSaveProgressDialog::end() {
    ending_ = true;
    hide();
}

// QDialog::closeEvent calls reject while the window is visible, so the close button runs OnClose
// and then, unless that handler hid the window, OnCancel too.
void TSaveProgressDialog::closeEvent(QCloseEvent* event) {
    if (!ending_ && OnClose) {
        OnClose();
    }
    QDialog::closeEvent(event);
}

// QDialog::reject is not called, because it would hide the window before end does.
void TSaveProgressDialog::reject() {
    if (OnCancel) {
        OnCancel();
    }
}

}  // namespace kv
