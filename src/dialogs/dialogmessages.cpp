/*
 * Shows a message either through a replaceable handler or, when none is set, in a modal box that
 * returns once the user closes it. Both functions work on the one handler kept in currentHandler.
 */
#include "dialogs/dialogmessages.h"

#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "foundation/lang.h"

namespace kv {

namespace {

// The handler is created at the first call, so it can be set even during static initialisation.
TDialogMessageHandler& currentHandler() {
    static TDialogMessageHandler handler;
    return handler;
}

}  // namespace

void ShowDialogMessage(const std::string& caption, const std::string& text,
                       TDialogMessageKind kind) {
    if (currentHandler()) {
        currentHandler()(caption, text, kind);
        return;
    }
    QMessageBox box(
        kind == TDialogMessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
        QString::fromStdString(caption), QString::fromStdString(text));
    // Texts may hold names from a medium: never markup.
    box.setTextFormat(Qt::PlainText);
    box.addButton(QString::fromStdString(kv::tr("gui_OK")), QMessageBox::AcceptRole);
    box.exec();
}

TDialogMessageHandler setDialogMessageHandler(TDialogMessageHandler handler) {
    return std::exchange(currentHandler(), std::move(handler));
}

}  // namespace kv
