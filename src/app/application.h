// The application object: the Qt application with the program's exception
// routing and the services the Qt-free layers ask of the user interface
// (processing pending messages while they wait, the keyboard's modifier
// keys), plus the request to terminate that the main window may make before
// the event loop runs.
#pragma once

#include <QApplication>
#include <QDialog>

namespace kv {

class TApplication : public QApplication {
    Q_OBJECT
public:
    // Installs the hooks of the waits and of the modifier query; the
    // destructor removes them again.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // The running application object; nullptr when none exists or it is not
    // ours.
    static TApplication* Instance();

    // Every event passes here: an exception that escapes a handler is logged
    // ("EXCEPTION (app): ...", with the stack) and the program goes on.
    bool notify(QObject* receiver, QEvent* event) override;

    // Asks the application to end: the event loop ends at once, or does not
    // start when it is not yet running; modal windows no longer open.
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Handles the pending events once.
    static void ProcessMessages();

private:
    bool terminated_ = false;
};

// Shows the window modally; answers Rejected at once when the application was
// asked to terminate.
int ShowModal(QDialog& dialog);

}  // namespace kv
