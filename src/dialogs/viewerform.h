// TViewerForm: a plain, non-modal window that shows one found file's content
// as a hex dump, so the user can look into a file before recovering it. The
// item actions hand it a stream over the item (setStream, then ownsStream)
// and show it; the window is made once and reused for every file.
//
// Only the hex mode is offered: the text, binary and Unicode buttons stay
// disabled for the program's whole run.
#pragma once

#include <QDialog>

class QFrame;
class QGroupBox;
class QRadioButton;

namespace kv {

class THexEditor;
class TStream;

class TViewerForm : public QDialog {
    Q_OBJECT
public:
    explicit TViewerForm(QWidget* parent = nullptr);
    ~TViewerForm() override;

    // Frees the held stream first when the window owns it; the hex view
    // shows the new one at once.
    void setStream(TStream* stream);
    TStream* stream() const { return stream_; }
    // Whether the window frees its stream when it is replaced or the window
    // is closed; set by the caller right after setStream.
    bool ownsStream = false;

    // The results the stream reads from are about to go (a new scan, another
    // disk): the window lets go of the stream, frees it when it owns it, and
    // hides.
    void detachStream();

    THexEditor* viewer() const { return viewer_; }

    // Closing (by the window's close button or Escape) ends here.
    void done(int result) override;

private:
    void FormCreate();
    void FormClose();
    // Frees an owned stream, and in any case keeps the hex view off it.
    void releaseStream();

    THexEditor* viewer_ = nullptr;
    TStream* stream_ = nullptr;
    QFrame* PanelView = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    QRadioButton* RadioButtonText = nullptr;
    QRadioButton* RadioButtonBinary = nullptr;
    QRadioButton* RadioButtonHex = nullptr;
    QRadioButton* RadioButtonUnicode = nullptr;
};

}  // namespace kv
