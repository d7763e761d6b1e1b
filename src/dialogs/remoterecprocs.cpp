// The remote recovery window's outside programs: starting, watching and
// ending the VNC viewer and server, and the controls that follow their state.
#include <signal.h>

#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "dialogs/dialoghelpers.h"
#include "dialogs/dialogmessages.h"
#include "dialogs/remoterec.h"
#include "dialogs/remoterecargs.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"

namespace kv {

namespace {

// Must name the same section as kServerSection in remoterec.cpp: Connect stores the last address
// and port under it, and prepareShowing reads them back.
constexpr const char* kProcsServerSection = "remoterecServer";
constexpr const char* kProcsViewerSection = "RemoteRecView";
// The Linux stand-ins: x11vnc connecting out to the supporter and not
// listening itself, and TigerVNC's viewer waiting for it.
constexpr const char* kDefaultServer = "x11vnc";
// Split at the blanks into six arguments. With the address "helper" and port 5500 the second one
// becomes "helper:5500", and the rest stay as they are.
constexpr const char* kDefaultServerParams =
    "-connect_or_exit %ipaddress%:%port% -rfbport 0 -nopw -once";
constexpr const char* kDefaultViewer = "vncviewer -listen %d";
constexpr const char* kDefaultViewerName = "vncviewer";
// Compared with the configured command after upper(), so it has to stay in capitals.
constexpr const char* kTerminateCommand = "TERMINATEPROCESS";

void logRemoteRecInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// Answers 0 for anything that is not a port, which works as a marker because 0 is outside the
// accepted range: " 5900 " gives 5900, while "0", "65536" and "59a" give 0.
int readPort(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? port : 0;
}

// For log lines only. The arguments are not quoted, so the text cannot be split back into the same
// list when one of them holds a blank.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
}

// Changes only ASCII letters and so does not depend on the locale.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The variables are replaced before the port is filled in. When the configuration switches the
// filling off, a "%d" stays in the command as it is.
std::string viewerCommand(int port) {
    std::string command =
        ReplaceCmdLineVariablesUTF8(configText(kProcsViewerSection, "mac_run", kDefaultViewer));
    if (configBool(kProcsViewerSection, "format_mac_run_with_viewerport", true)) {
        command = FillViewerPort(command, port);
    }
    return command;
}

// The whole text is taken as one program, not split like the viewer command. A path with blanks
// therefore needs no quotes, and options belong in "mac_connectparams".
std::string serverProgram() {
    return ReplaceCmdLineVariablesUTF8(
        configText(kProcsServerSection, "mac_connect", kDefaultServer));
}

// Returns after the time, with the window's messages handled meanwhile.
void waitWithEvents(int milliseconds) {
    // This is a nested event loop: clicks, edits and even the closing of the window are handled
    // before the function returns. A caller must check its state again afterwards.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits up to two seconds for the process to be gone, so that it is not
// found again right after it was asked to end (its parent reaps it
// meanwhile).
void waitForProcessEnd(int32_t pid) {
    // Forty rounds of 50 ms make the two seconds. Signal 0 sends nothing and only tests whether
    // the process can be signalled; any failure of the test ends the waiting.
    for (int i = 0; i < 40 && ::kill(pid, 0) == 0; ++i) {
        waitWithEvents(50);
    }
}

}  // namespace

// Finds what would keep either side from working and shows it under the steps. It also sets
// captureBlocked_, so updateServerControls has to run after it.
void TremoteRecFrm::updateNotices() {
    // Only the program name is used from this command, so the port given here has no effect on the
    // notice.
    const std::vector<std::string> viewer = SplitCommandLine(viewerCommand(5900));
    std::string viewerNotice;
    if (!viewer.empty() && FindProgram(viewer.front()).empty()) {
        viewerNotice = trFmt("remote_viewermissing", viewer.front());
    }
    LabelViewerNotice->setText(qs(viewerNotice));
    LabelViewerNotice->setVisible(!viewerNotice.empty());

    std::string serverNotice;
    const std::string blocker = ScreenCaptureBlocker();
    captureBlocked_ = !blocker.empty();
    if (captureBlocked_) {
        serverNotice = kv::tr(blocker);
    }
    const std::string program = serverProgram();
    // Both obstacles can hold at once; they are then shown on separate lines, the desktop's first.
    if (!program.empty() && FindProgram(program).empty()) {
        serverNotice += (serverNotice.empty() ? "" : "\n") + trFmt("remote_vncnotfound", program);
    }
    LabelServerNotice->setText(qs(serverNotice));
    LabelServerNotice->setVisible(!serverNotice.empty());
}

// Goes by the running process rather than by viewerState_: a running viewer can be stopped
// whatever the port field says, and without one the button depends on a valid port.
void TremoteRecFrm::updateViewerControls() {
    ButtonStartViewer->setEnabled(false);
    if (viewerProcess_ && viewerProcess_->running()) {
        ButtonStartViewer->setText(qs(kv::tr("remoteview_stopviewer")));
        ButtonStartViewer->setEnabled(true);
        return;
    }
    ButtonStartViewer->setText(qs(kv::tr("remoteview_startviewer")));
    if (const int port = readPort(EditViewerPort->text()); port != 0) {
        // Only a valid port is stored. While the field holds something else, the old value stays
        // in viewerPort_, but the button is off.
        viewerPort_ = port;
        ButtonStartViewer->setEnabled(true);
    }
}

// Brings the fields, status text and button in line with the state and the process. The fields are
// locked outside state 0, so address and port cannot change under a connection that is being made
// or ended.
void TremoteRecFrm::updateServerControls() {
    const bool idle = serverState_ == 0;
    EditServerIP->setEnabled(idle);
    EditServerPort->setEnabled(idle);
    ButtonConnect->setEnabled(idle || serverState_ == 2);
    static const char* const kStateKeys[] = {"remote_disconnected", "remote_connecting",
                                             "remote_connected", "remote_disconnecting"};
    // The state is the index into the four texts, so their order must follow the state numbers;
    // the clamp keeps the index inside the table.
    LabelConnectStatus->setText(qs(kv::tr(kStateKeys[std::clamp(serverState_, 0, 3)])));

    ButtonConnect->setEnabled(false);
    if (serverProcess_ && serverProcess_->running()) {
        ButtonConnect->setText(qs(kv::tr("remote_disconnect")));
        ButtonConnect->setEnabled(true);
        return;
    }
    ButtonConnect->setText(qs(kv::tr("remote_connect")));
    const int port = readPort(EditServerPort->text());
    if (port != 0) {
        serverPort_ = port;
    }
    // Blanks around a pasted address are dropped here, so Connect checks, stores and passes on the
    // trimmed text.
    const std::string address = EditServerIP->text().trimmed().toStdString();
    if (!address.empty()) {
        serverIP_ = address;
    }
    // Where no server can capture the screen, Connect stays off; the notice
    // below the button says why.
    ButtonConnect->setEnabled(port != 0 && !address.empty() && !captureBlocked_);
}

// Moves viewerState_ from 0 to 1 only when the process is seen running. A missing program, a
// failed start or a viewer that ends at once leaves it at 0, so the user can try again. The checks
// at the top also cover calls that do not come from the button.
void TremoteRecFrm::Startviewer() {
    if (viewerState_ != 0 || viewerPort_ < 1 || viewerPort_ > 65535) {
        return;
    }
    ButtonStartViewer->setEnabled(false);
    globalLogger().LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Startviewer: port=%d", viewerPort_);
    const std::string command = viewerCommand(viewerPort_);
    globalLogger().LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Startviewer: executing %s", command);
    const std::vector<std::string> argv = SplitCommandLine(command);
    if (!argv.empty()) {
        try {
            if (FindProgram(argv.front()).empty()) {
                ShowDialogMessage(kv::tr("gui_Error"), trFmt("remote_viewermissing", argv.front()),
                                  TDialogMessageKind::Error);
                // Leaves through the catch below, so that a missing program is logged like any
                // other failed start and nothing is started.
                throw EProcessError(argv.front() + " not found");
            }
            viewerProcess_ = TProcessHandle::Start(argv);
            if (viewerProcess_->running()) {
                viewerState_ = 1;
                logRemoteRecInfo("TRemoteRecFrm.Startviewer: process created and running");
            } else {
                globalLogger().Log(TLogLevel::ERROR,
                                   "TRemoteRecFrm.Startviewer: process created, but not running");
                // The handle of an ended viewer is dropped, so that viewerPid answers 0 again.
                viewerProcess_.reset();
            }
        } catch (const std::exception&) {
            globalLogger().Log(TLogLevel::ERROR,
                               "TRemoteRecFrm.Startviewer: could not create process");
        }
    }
    // Reached after success and failure alike; it switches the button back on, which was turned
    // off above, and sets its text to stop or start.
    updateViewerControls();
}

void TremoteRecFrm::Stopviewer() {
    logRemoteRecInfo("TRemoteRecFrm.Stopviewer");
    if (viewerState_ == 1) {
        TerminateViewerProcess();
    }
}

// A handler that has been set replaces the box entirely, so no window opens and nothing waits for
// a click.
bool TremoteRecFrm::askYesNo(const std::string& text) {
    const std::string caption = kv::tr("gui_confirmation");
    if (question_) {
        return question_(caption, text);
    }
    QMessageBox box(QMessageBox::Question, qs(caption), qs(text), QMessageBox::NoButton, this);
    // The question contains the name of a process found on the machine, which must be shown as it
    // is and not read as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton("yes", QMessageBox::YesRole);
    box.addButton("no", QMessageBox::NoRole);
    box.exec();
    // Closing the box without choosing counts as no.
    return box.clickedButton() == yes;
}

void TremoteRecFrm::offerToEndOthers(const std::string& name, bool again) {
    // Every process name contains the empty text: without a name there is
    // nothing to look for.
    if (name.empty()) {
        return;
    }
    int32_t pid = 0;
    std::string found;
    // Each hit fills in pid and found, and the user is asked about that one process. A no ends the
    // whole search, so processes not yet found are left alone. With again the loop runs until
    // nothing matches.
    while (isSimiliarProcessRunning(name, pid, found)) {
        if (!askYesNo(trFmt("remoterec_terminate", found))) {
            return;
        }
        TerminateProcessByPID(pid);
        if (!again) {
            return;
        }
        waitForProcessEnd(pid);
    }
}

// Ends the window's own viewer first and only then looks for others by name, so that the user is
// not asked about the one started here. The state returns to 0 whatever the user answers about the
// others.
void TremoteRecFrm::TerminateViewerProcess() {
    logRemoteRecInfo("TremoteRecFrm.TerminateViewerProcess");
    if (viewerProcess_ && viewerProcess_->running()) {
        logRemoteRecInfo("Terminating running vnc viewer process...");
        viewerProcess_->terminate(0);
        viewerProcess_->waitFor(2);
        logRemoteRecInfo("done");
    }
    viewerProcess_.reset();
    offerToEndOthers(configText(kProcsViewerSection, "killProcName_Mac", kDefaultViewerName), true);
    viewerState_ = 0;
    updateViewerControls();
}

// Works like TerminateViewerProcess, but asks about one other server at most, since it passes
// false for again. Called from Disconnect as well as from prepareShowing.
void TremoteRecFrm::TerminateServerProcess() {
    logRemoteRecInfo("TremoteRecFrm.TerminateServerProcess");
    if (serverProcess_ && serverProcess_->running()) {
        logRemoteRecInfo("Terminating running vnc server process...");
        serverProcess_->terminate(0);
        serverProcess_->waitFor(2);
        logRemoteRecInfo("done");
    }
    serverProcess_.reset();
    offerToEndOthers(configText(kProcsServerSection, "killProcName_Mac", kDefaultServer), false);
    serverState_ = 0;
    updateServerControls();
}

// Takes serverState_ from 0 to 1 and, through startServer, to 2; every failure leads back to 0.
// Address and port come from the members that updateServerControls filled, not from the fields.
// Refusals at the top leave the state and the stored last connection untouched.
void TremoteRecFrm::Connect() {
    globalLogger().LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: Connect IP=%s", serverIP_);
    if (serverIP_.empty() || serverPort_ < 1 || serverPort_ > 65535 || serverState_ != 0) {
        return;
    }
    // The address becomes one argument of the server, but an option-like or
    // garbled text is refused before anything is started or stored.
    if (!IsValidRemoteAddress(serverIP_)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: invalid address %s",
                              serverIP_);
        ShowDialogMessage(kv::tr("gui_Error"), trFmt("remote_invalidaddress", serverIP_),
                          TDialogMessageKind::Error);
        return;
    }
    // Connect stays off where no server can capture the screen; a direct
    // call is refused the same way.
    if (const std::string blocker = ScreenCaptureBlocker(); !blocker.empty()) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: %s", kv::tr(blocker));
        ShowDialogMessage(kv::tr("gui_Error"), kv::tr(blocker), TDialogMessageKind::Error);
        return;
    }
    // Set before anything below can open a message box or wait, so that a second Connect in the
    // meantime is turned away by the check for state 0.
    serverState_ = 1;
    updateServerControls();
    // startServer handles events while it waits, and the window can be destroyed during that time.
    // The pointer then turns null, and Connect returns without touching a member.
    QPointer<TremoteRecFrm> self(this);
    try {
        const int64_t wait = configInt(kProcsServerSection, "mac_connectwait", 2);
        std::string program = configText(kProcsServerSection, "mac_connect", kDefaultServer);
        const std::string params =
            configText(kProcsServerSection, "mac_connectparams", kDefaultServerParams);
        // Stored before the start, so an attempt that fails still has its address and port in the
        // fields at the next opening.
        if (globalConfig) {
            globalConfig->setValue(kProcsServerSection, "lastConnectIP", serverIP_);
            globalConfig->setValue(kProcsServerSection, "lastConnectPort",
                                   std::to_string(serverPort_));
        }
        const std::vector<std::string> arguments =
            BuildServerArguments(params, serverIP_, serverPort_);
        program = ReplaceCmdLineVariablesUTF8(program);
        globalLogger().LogFmt(
            TLogLevel::INFO, "TremoteRecFrm.Connect: connectExec=%s; params=%s ; connectwaitSec=%d",
            program, joined(arguments), wait);
        // An empty program setting starts nothing and shows no message; the state is still 1 then
        // and is set back at the end.
        if (!program.empty() && FindProgram(program).empty()) {
            ShowDialogMessage(kv::tr("gui_Error"), trFmt("remote_vncnotfound", program),
                              TDialogMessageKind::Error);
            globalLogger().LogFmt(TLogLevel::ERROR,
                                  "TremoteRecFrm.Connect: %s does not exist- exiting.", program);
        } else if (!program.empty()) {
            startServer(program, arguments, wait);
            if (!self) {
                return;
            }
        }
    } catch (const std::exception&) {
        globalLogger().Log(TLogLevel::ERROR, "TremoteRecFrm.Connect: exception occured.");
    }
    try {
        // serverProcess_ can be null here although the start succeeded, because the user may have
        // disconnected during the wait.
        if (configBool(kProcsServerSection, "mac_disconnectIfProcNotRunning", false) &&
            serverProcess_ && !serverProcess_->running()) {
            logRemoteRecInfo(
                "TremoteRecFrm.Connect: disconnecting, since VNC process is not running");
            Disconnect();
        }
    } catch (const std::exception&) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TremoteRecFrm.Connect: exception occured on disconnecting");
    }
    // A server that could not be started leaves nothing to wait for: back to
    // disconnected, so that the user can correct and try again.
    if (serverState_ == 1) {
        serverProcess_.reset();
        serverState_ = 0;
    }
    updateServerControls();
}

// Reports through serverState_: 2 when the server is running, unchanged when it is not, which
// Connect then turns back into 0.
void TremoteRecFrm::startServer(const std::string& program,
                                const std::vector<std::string>& arguments, int64_t waitSeconds) {
    const std::string params = joined(arguments);
    globalLogger().LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: executing %s %s", program,
                          params);
    // The program comes first and each argument keeps its own place, so a blank inside one does
    // not split it. The joined text above is only for the log.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    try {
        serverProcess_ = TProcessHandle::Start(argv);
    } catch (const std::exception& e) {
        // The exception stops here, and the check below takes the failure branch.
        globalLogger().LogFmt(TLogLevel::ERROR, "RunCommandLineProcess: %s", e.what());
    }
    if (serverProcess_ && serverProcess_->running()) {
        // Set before the wait, so that a click handled during it finds state 2 and disconnects.
        serverState_ = 2;
        globalLogger().LogFmt(TLogLevel::INFO,
                              "TremoteRecFrm.Connect: Connection execution successfull (%s %s). "
                              "Waiting %d seconds.",
                              program, params, waitSeconds);
        if (waitSeconds > 0) {
            // The configured time is capped at one hour: 7200 seconds wait 3600, and 3600 * 1000
            // still fits an int.
            waitWithEvents(static_cast<int>(std::min<int64_t>(waitSeconds, 3600)) * 1000);
        }
    } else {
        globalLogger().LogFmt(
            TLogLevel::INFO,
            "TremoteRecFrm.Connect: Connection execution failed/process terminated (%s %s).",
            program, params);
    }
}

// Acts only in state 2, so a second call while state 3 is being worked off does nothing.
void TremoteRecFrm::Disconnect() {
    if (serverState_ != 2) {
        return;
    }
    logRemoteRecInfo("TremoteRecFrm.Disconnect");
    // Shown at once, because ending the server can take seconds and may ask the user about another
    // process.
    serverState_ = 3;
    updateServerControls();
    try {
        const std::string command = ReplaceCmdLineVariablesUTF8(
            configText(kProcsServerSection, "mac_disconnect", kTerminateCommand));
        if (!command.empty()) {
            globalLogger().LogFmt(TLogLevel::INFO, "TremoteRecFrm.Disconnect: executing %s",
                                  command);
            // By default the window ends the server itself. Any other configured text is run as a
            // command that has to do it, and an empty one runs nothing.
            if (upper(command) == kTerminateCommand) {
                TerminateServerProcess();
            } else {
                RunCommandLine(command, configBool(kProcsServerSection, "asyncdisconnect", false));
            }
        }
        serverProcess_.reset();
    } catch (const std::exception&) {
        globalLogger().Log(TLogLevel::ERROR, "TremoteRecFrm.Disconnect: exception occured.");
    }
    // Placed after the catch, so that a failure also leads back to state 0; otherwise the fields
    // would stay locked and the button would ignore clicks.
    serverState_ = 0;
    logRemoteRecInfo("TremoteRecFrm.Disconnect: disconnected");
    updateServerControls();
}

}  // namespace kv
