/*
 * Hosts a hex view and manages the life of the stream it displays. setStream replaces the stream,
 * while done, detachStream and the destructor let go of it; all of them go through releaseStream,
 * which alone decides whether to delete it. The widgets are built once in the constructor and stay
 * for the next file.
 */
#include "dialogs/viewerform.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/dialoghelpers.h"
#include "dialogs/hexeditor.h"
#include "foundation/lang.h"
#include "foundation/stream.h"

namespace kv {

TViewerForm::TViewerForm(QWidget* parent) : QDialog(parent) {
    setObjectName("ViewerForm");
    setModal(false);
    resize(841, 635);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 7, 9);
    PanelView = named(new QFrame(this), "PanelView");
    // The stretch of 1 gives all extra height to the hex view's panel.
    column->addWidget(PanelView, 1);
    RadioGroup1 = named(new QGroupBox(this), "RadioGroup1");
    // As tall as its caption and buttons need in the style in use: a fixed
    // height cut the row off.
    RadioGroup1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(RadioGroup1);
    RadioButtonText = named(new QRadioButton(RadioGroup1), "RadioButtonText");
    RadioButtonBinary = named(new QRadioButton(RadioGroup1), "RadioButtonBinary");
    RadioButtonHex = named(new QRadioButton(RadioGroup1), "RadioButtonHex");
    RadioButtonUnicode = named(new QRadioButton(RadioGroup1), "RadioButtonUnicode");
    for (QRadioButton* button :
         {RadioButtonText, RadioButtonBinary, RadioButtonHex, RadioButtonUnicode}) {
        row->addWidget(button);
    }
    column->addWidget(RadioGroup1);
    // Needs the buttons and PanelView made above.
    FormCreate();
}

// Runs before the child widgets are destroyed, so releaseStream can still reach viewer_.
TViewerForm::~TViewerForm() {
    // An owned stream still open at exit is freed too.
    releaseStream();
}

void TViewerForm::FormCreate() {
    ownsStream = false;
    RadioButtonText->setEnabled(false);
    RadioButtonBinary->setEnabled(false);
    RadioButtonUnicode->setEnabled(false);
    setWindowTitle(qs(kv::tr("viewer_formcaption")));
    RadioGroup1->setTitle(qs(kv::tr("viewer_radiogroupcaption")));
    RadioButtonText->setText(qs(kv::tr("viewer_radiobuttontext")));
    RadioButtonBinary->setText(qs(kv::tr("viewer_radiobuttonBinary")));
    RadioButtonHex->setText(qs(kv::tr("viewer_radiobuttonHex")));
    RadioButtonUnicode->setText(qs(kv::tr("viewer_radiobuttonUnicode")));
    viewer_ = named(new THexEditor(PanelView), "viewer");
    auto* fill = new QVBoxLayout(PanelView);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(viewer_);
    // The hex view is the only mode, so the buttons switch nothing.
    RadioButtonHex->setChecked(true);
}

// The hex view is taken off the stream before the delete, so it never holds a freed one. Clearing
// stream_ makes a second call harmless, for example when the window is closed and later destroyed.
// ownsStream keeps its value.
void TViewerForm::releaseStream() {
    if (viewer_ != nullptr) {
        viewer_->setStream(nullptr);
    }
    if (ownsStream && stream_ != nullptr) {
        delete stream_;
    }
    stream_ = nullptr;
}

// The old stream is released under the current ownsStream, so the caller must set the flag for the
// new stream after this call, not before, and also when it is to be false.
void TViewerForm::setStream(TStream* stream) {
    releaseStream();
    stream_ = stream;
    if (viewer_ != nullptr) {
        viewer_->setStream(stream_);
    }
}

void TViewerForm::detachStream() {
    // hide() does not pass through done, so the stream has to be released here.
    releaseStream();
    hide();
}

void TViewerForm::FormClose() {
    // The window stays (hidden); only the stream goes.
    releaseStream();
}

// Escape and the close button reach this through QDialog::reject. The stream is released before
// the base class hides the window and emits finished.
void TViewerForm::done(int result) {
    FormClose();
    QDialog::done(result);
}

}  // namespace kv
