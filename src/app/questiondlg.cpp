#include "app/questiondlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <utility>
#include <vector>

#include "dialogs/dialoghelpers.h"
#include "foundation/lang.h"
#include "foundation_gui/accesskeys.h"
#include "foundation_gui/openwatch.h"

namespace kv {

namespace {

TQuestionHandler& questionHandler() {
    static TQuestionHandler handler;
    return handler;
}

QMessageBox::Icon iconOf(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return QMessageBox::Warning;
        case TMsgDlgType::mtError:
            return QMessageBox::Critical;
        case TMsgDlgType::mtInformation:
            return QMessageBox::Information;
        case TMsgDlgType::mtConfirmation:
            return QMessageBox::Question;
        case TMsgDlgType::mtCustom:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

TModalResult QuestionDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                         const std::vector<TQuestionButton>& buttons) {
    if (const TQuestionHandler& handler = questionHandler()) {
        return handler(TQuestion{caption, text, type, buttons});
    }
    QMessageBox box(iconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    // A message of its own kind (the About box) shows the program's icon.
    if (type == TMsgDlgType::mtCustom && !QApplication::windowIcon().isNull()) {
        box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    }
    // A message box takes the width of its text; a short text left the
    // title cut off in the frame ("Infor... INOX"). The box sizes itself
    // whenever it is shown, so the room goes into its layout.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const QMargins margins = grid->contentsMargins();
        grid->addItem(new QSpacerItem(widthForTitle(box) - margins.left() - margins.right(), 0,
                                      QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    // Each button has an access key (Alt+Y for Yes), as the language file
    // gives its captions without one.
    std::vector<QString> captions;
    for (const TQuestionButton& button : buttons) {
        captions.push_back(QString::fromStdString(button.caption));
    }
    captions = WithAccessKeys(captions);
    std::vector<std::pair<QAbstractButton*, TModalResult>> results;
    for (size_t i = 0; i < buttons.size(); ++i) {
        QPushButton* pushButton = box.addButton(captions[i], QMessageBox::ActionRole);
        results.emplace_back(pushButton, buttons[i].result);
    }
    // Escape closes the box as its least doing button does, and Enter
    // presses OK where there is one: a user who presses either to dismiss
    // a message must not start what another button does ("Open folder").
    const auto buttonOf = [&](TModalResult wanted) -> QPushButton* {
        for (const auto& [pushButton, result] : results) {
            if (result == wanted) {
                return static_cast<QPushButton*>(pushButton);
            }
        }
        return nullptr;
    };
    for (const TModalResult result : {mrCancel, mrOk, mrNo, mrClose}) {
        if (QPushButton* pushButton = buttonOf(result)) {
            box.setEscapeButton(pushButton);
            break;
        }
    }
    if (QPushButton* ok = buttonOf(mrOk)) {
        box.setDefaultButton(ok);
    }
    box.exec();
    for (const auto& [pushButton, result] : results) {
        if (box.clickedButton() == pushButton) {
            return result;
        }
    }
    return mrCancel;
}

TQuestionHandler setQuestionHandler(TQuestionHandler handler) {
    return std::exchange(questionHandler(), std::move(handler));
}

void OpenFolderTelling(const std::string& folder) {
    OpenWithDesktop(folder, [folder](const std::string& reason) {
        QuestionDlg(kv::tr("gui_Information"), trFmt("other_foldernotopened", folder, reason),
                    TMsgDlgType::mtInformation, {{mrOk, kv::tr("gui_OK")}});
    });
}

std::string FolderOfPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace kv
