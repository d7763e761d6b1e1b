/*
 * Shows a wipe report from a caller's stream in a read-only text box and lets the user save it.
 * ShowModalReport keeps a pointer to the stream, fills the box and blocks in the modal loop, and
 * the two buttons act from within that loop. Saving asks for a path, copies the kept stream rather
 * than the box's text into the file, and then opens the folder. The stream must therefore stay
 * alive for as long as the window can be clicked.
 */
#include "dialogs/wipereportfrm.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "dialogs/dialoghelpers.h"
#include "dialogs/dialogmessages.h"
#include "foundation/environment.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/launchers.h"

namespace kv {

TFormWipeReport::TFormWipeReport(QWidget* parent) : QDialog(parent) {
    setObjectName("FormWipeReport");
    resize(831, 508);
    setWindowTitle(qs(kv::tr("wipe_reportformcaption")));
    auto* column = new QVBoxLayout(this);
    auto* panel = new QWidget(this);
    panel->setObjectName("Panel1");
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    memo_ = new QPlainTextEdit(panel);
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    panelLayout->addWidget(memo_);
    column->addWidget(panel, 1);
    // This layout has no parent until addLayout hands it to the column. The widgets are children
    // of the dialog or its panel, so Qt deletes them and the member pointers own nothing.
    auto* buttons = new QHBoxLayout();
    buttonSave_ = new QPushButton(qs(kv::tr("wipe_savereport")), this);
    buttonSave_->setObjectName("ButtonSaveReport");
    buttonClose_ = new QPushButton(qs(kv::tr("wipe_close")), this);
    buttonClose_->setObjectName("ButtonClose");
    buttonClose_->setDefault(true);
    buttons->addWidget(buttonSave_);
    buttons->addWidget(buttonClose_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(buttonSave_, &QPushButton::clicked, this, [this] { ButtonSaveReportClick(); });
    connect(buttonClose_, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });
}

std::string TFormWipeReport::ProposedFileName(const std::string& wipeDate) {
    return MakeValidFileName(trFmt("wipe_report_filename", wipeDate));
}

int TFormWipeReport::ShowModalReport(TStream& stream, const std::string& wipeDate) {
    reportStream_ = &stream;
    wipeDate_ = wipeDate;
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormWipeReport.ShowModalReport: Stream.size=%d; wipeDate=%s",
                          stream.Size(), wipeDate);
    memo_->clear();
    try {
        std::string text;
        stream.Seek(0, TSeekOrigin::soBeginning);
        char buffer[65536];
        for (int64_t n = 0; (n = stream.Read(buffer, sizeof(buffer))) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
        // Decoding waits until all bytes are together: a UTF-8 character can straddle two
        // 65536-byte chunks, and decoding each chunk alone would break it.
        memo_->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    } catch (const std::exception&) {
        // The memo shows what could be read.
    }
    // Blocks until the window closes: Accepted from the Close button, Rejected when it is
    // dismissed with Escape.
    return exec();
}

std::optional<std::string> TFormWipeReport::chooseFile(const std::string& folder,
                                                       const std::string& proposed) {
    if (saveFileHook) {
        return saveFileHook(folder, proposed);
    }
    QFileDialog dialog(this, qs(kv::tr("other_choosedestfolder")), qs(folder));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(qs(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

int64_t TFormWipeReport::saveTo(const std::string& path) {
    TFileStreamUNC file(path, fmCreate);
    if (reportStream_ == nullptr) {
        return 0;
    }
    // Reading for display has moved the stream's position, so this relies on a count of 0 making
    // CopyFrom take the whole stream from its start.
    return file.CopyFrom(*reportStream_, 0);
}

void TFormWipeReport::ButtonSaveReportClick() {
    std::optional<std::string> chosen = chooseFile(GetHomeDir(), ProposedFileName(wipeDate_));
    // Cancel and an empty path both end the save silently, before a file is created.
    if (!chosen || chosen->empty()) {
        return;
    }
    std::string path = *chosen;
    // Trailing slashes are cut, so "/tmp/report.txt//" becomes "/tmp/report.txt"; the size test
    // keeps a lone "/" from becoming an empty path.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormWipeReport.ButtonSaveReportClick: saving wipe report to %s", path);
    int64_t copied = 0;
    try {
        copied = saveTo(path);
    } catch (const std::exception& e) {
        // A file that cannot be created is told here: no exception leaves a
        // button's handler.
        globalLogger().LogFmt(TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: %s",
                              std::string(e.what()));
        ShowDialogMessage(kv::tr("gui_Error"), e.what(), TDialogMessageKind::Error);
        return;
    }
    // saveTo has returned, so its file object is already destroyed when the folder opens. A count
    // of 0 or less is only logged, without a message box.
    if (copied > 0) {
        if (openFolderHook) {
            openFolderHook(path);
        } else {
            OpenContainingFolder(path);
        }
    } else {
        globalLogger().LogFmt(
            TLogLevel::ERROR,
            "TFormWipeReport.ButtonSaveReportClick: Error saving files to %s, bytesCopied=%d", path,
            copied);
    }
}

void TFormWipeReport::ButtonCloseClick() {
    done(QDialog::Accepted);
}

}  // namespace kv
