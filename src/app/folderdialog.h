// The folder chooser of the save: the toolkit's folder dialog, which also
// takes a folder not made yet, typed into its name box, however many levels
// of it are missing (the save makes them, as the command line's does).
#pragma once

#include <QFileDialog>
#include <QString>
#include <optional>
#include <string>

class QPushButton;

namespace kv {

class TFolderDialog : public QFileDialog {
public:
    TFolderDialog(QWidget* parent, const QString& title);
    // The folder chosen or typed, once the dialog was accepted.
    std::optional<std::string> chosen() const;
    // Whether the path names no file yet and the nearest part of it that
    // exists is a folder, so that the folders it names can be made.
    static bool Makeable(const QString& path);

protected:
    void accept() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The one path typed or picked, "" when there is none or several.
    QString onePath() const;

    QString typedNew_;
    QPushButton* acceptButton_ = nullptr;
};

}  // namespace kv
