#include "app/application.h"

#include <exception>

#include "foundation/generalutils.h"
#include "foundation/logstartup.h"
#include "foundation/speedometer.h"

namespace kv {

namespace {

void processMessagesHook() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::processEvents();
    }
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The main window ends the loop itself when it closes; hidden tool
    // windows must not keep it alive, nor must closing one end it.
    setQuitOnLastWindowClosed(false);
    // The menu entry (kestralvinox.desktop) the desktop shows the window
    // under; on Wayland it is the window's application id.
    setDesktopFileName(QStringLiteral("kestralvinox"));
    SetProcessMessagesHook(&processMessagesHook);
    SetModifierQuery([](bool command) {
        const Qt::KeyboardModifiers keys = QGuiApplication::queryKeyboardModifiers();
        return command ? keys.testFlag(Qt::ControlModifier) : keys.testFlag(Qt::ShiftModifier);
    });
}

TApplication::~TApplication() {
    SetModifierQuery(nullptr);
    SetProcessMessagesHook(nullptr);
}

TApplication* TApplication::Instance() {
    return qobject_cast<TApplication*>(QCoreApplication::instance());
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ApplicationExceptionHandler(std::current_exception());
        return false;
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    // A quit asked for before the loop runs would be lost: the main block
    // checks the flag, and a running loop gets the quit once it looks.
    QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TApplication::ProcessMessages() {
    processMessagesHook();
}

int ShowModal(QDialog& dialog) {
    if (const TApplication* app = TApplication::Instance(); app != nullptr && app->Terminated()) {
        return QDialog::Rejected;
    }
    return dialog.exec();
}

}  // namespace kv
