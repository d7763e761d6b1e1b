/*
 * One test, Makeable, decides for both the button and the acceptance whether a missing path will
 * do. The event filter keeps the accept button enabled for such a path, accept() stores it in
 * typedNew_ and closes the dialog, and chosen() returns it ahead of the toolkit's own selection.
 * No folder is created here.
 */
#include "app/folderdialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPushButton>

namespace kv {

TFolderDialog::TFolderDialog(QWidget* parent, const QString& title) : QFileDialog(parent, title) {
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    // The toolkit greys its Choose button while the typed folder does not
    // exist: it is given back where the folder can be made.
    if (auto* buttons = findChild<QDialogButtonBox*>("buttonBox")) {
        acceptButton_ = buttons->button(QDialogButtonBox::Open);
    }
    if (acceptButton_ != nullptr) {
        acceptButton_->installEventFilter(this);
    }
}

std::optional<std::string> TFolderDialog::chosen() const {
    if (!typedNew_.isEmpty()) {
        return typedNew_.toStdString();
    }
    const QStringList files = selectedFiles();
    if (files.isEmpty()) {
        return std::nullopt;
    }
    return files.first().toStdString();
}

bool TFolderDialog::Makeable(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QFileInfo::exists(path)) {
        return false;
    }
    QFileInfo nearest(QDir::cleanPath(path));
    // Climbs one level at a time until something exists: /data/a/b with only /data present goes to
    // /data/a, then to /data, and is makeable if /data is a folder but not if it is a file.
    while (!nearest.exists() && !nearest.isRoot() &&
           nearest.absolutePath() != nearest.absoluteFilePath()) {
        nearest = QFileInfo(nearest.absolutePath());
    }
    return nearest.isDir();
}

QString TFolderDialog::onePath() const {
    const QStringList files = selectedFiles();
    return files.size() == 1 ? files.first() : QString();
}

void TFolderDialog::accept() {
    // The toolkit's own dialog refuses a folder that does not exist.
    const QString path = onePath();
    if (Makeable(path)) {
        typedNew_ = path;
        QDialog::accept();
        return;
    }
    QFileDialog::accept();
}

bool TFolderDialog::eventFilter(QObject* watched, QEvent* event) {
    // Enabling the button sends another EnabledChange through this filter; the isEnabled() test
    // keeps that one from enabling it again.
    if (watched == acceptButton_ && event->type() == QEvent::EnabledChange &&
        !acceptButton_->isEnabled() && Makeable(onePath())) {
        acceptButton_->setEnabled(true);
    }
    return QFileDialog::eventFilter(watched, event);
}

}  // namespace kv
