// The wipe report window: shows the report the engine wrote while it wiped
// files, modally, and saves it as a text file whose folder is then opened in
// the file browser. The report stream stays its caller's.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace kv {

class TStream;

class TFormWipeReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormWipeReport(QWidget* parent = nullptr);

    // Shows the report held in the stream modally; answers the modal result.
    // wipeDate dates the wipe in the proposed file name.
    int ShowModalReport(TStream& stream, const std::string& wipeDate);

    void ButtonSaveReportClick();
    void ButtonCloseClick();

    // The file name the save proposes for the date: the translated pattern
    // made valid as a file name.
    static std::string ProposedFileName(const std::string& wipeDate);

    // Stand in for the save dialog and the file browser (tests). The chooser
    // gets the starting folder and the proposed name and answers the chosen
    // path or nothing for Cancel.
    std::function<std::optional<std::string>(const std::string& folder,
                                             const std::string& proposedName)>
        saveFileHook;
    std::function<void(const std::string& path)> openFolderHook;

    QPlainTextEdit* Memo1() const { return memo_; }

private:
    QPlainTextEdit* memo_ = nullptr;
    QPushButton* buttonSave_ = nullptr;
    QPushButton* buttonClose_ = nullptr;
    TStream* reportStream_ = nullptr;
    std::string wipeDate_;

    std::optional<std::string> chooseFile(const std::string& folder, const std::string& proposed);
    // Writes the whole report to the file; the bytes copied.
    int64_t saveTo(const std::string& path);
};

}  // namespace kv
