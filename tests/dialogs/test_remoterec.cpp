// The remote recovery window with fake VNC programs: small scripts on a
// private PATH that write their arguments to a file and then sleep. They
// connect nowhere; the message boxes and questions are answered in place of
// the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialogmessages.h"
#include "dialogs/remoterec.h"
#include "dialogs/remoterecargs.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "support/config.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace test_remoterec {

namespace {

using Args = std::vector<std::string>;

// The Part's own server parameters; the shipped default is x11vnc's.
constexpr const char* kMacParams = "-rfbport %port% -connectport %port% -connecthost %ipaddress%";

// Sets an environment variable for the life of the object (none: unset).
class TEnvSetting {
public:
    // Only the pointer to the name is kept, so it must outlive the object; the callers pass string
    // literals.
    TEnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied at once, since the text getenv points to may change with the setenv or
            // unsetenv call below.
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // Puts back the value found at construction, or unsets the name if there was none. Nested
    // settings of one name therefore have to end in reverse order, which scopes and members give
    // by themselves.
    ~TEnvSetting() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Reads the state from /proc rather than sending signal 0, because a killed child that nobody has
// waited for yet still accepts signals. Such a zombie counts as ended here. A pid of zero or
// below, or a missing stat file, also means not alive.
bool ProcessAlive(int32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) {
        return false;
    }
    // The program name stands in parentheses and may itself hold blanks or ")", so the last ")" is
    // the fixed point. In "123 (sleep) S 1" the state letter S is two characters after it.
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

class RemoteRecTest : public ::testing::Test {
protected:
    // The directories, language and configuration are set up before the window is built. The
    // handlers follow directly, so no test waits for a real box, question or address lookup.
    void SetUp() override {
        std::filesystem::create_directory(bin);
        std::filesystem::create_directory(emptyBin);
        writeFake("fakevnc-server", dir.file("server.args"));
        writeFake("fakevnc-viewer", dir.file("viewer.args"));
        ::setenv("LANGUAGE", "en", 1);
        kv::globalLanguage = std::make_unique<kv::TLanguage>();
        kv::globalLanguage->setLanguageFolder(std::string(KV_SOURCE_DIR) + "/resources", "lang");
        configure("");
        // The handler is global and captures this fixture, so the old one is kept and TearDown
        // must put it back before the fixture goes away.
        previousHandler = kv::setDialogMessageHandler(
            [this](const std::string&, const std::string& text, kv::TDialogMessageKind) {
                messages.push_back(text);
            });
        window = std::make_unique<kv::TremoteRecFrm>();
        // Takes one prepared answer from the front for each question. With none left it answers
        // no, so an unexpected question ends no process and shows up in the questions list.
        window->setQuestionHandler([this](const std::string& caption, const std::string& text) {
            EXPECT_EQ(caption, "Confirmation");
            questions.push_back(text);
            const bool yes = !answers.empty() && answers.front();
            if (!answers.empty()) {
                answers.pop_front();
            }
            return yes;
        });
        // Both lookups are counted. The first returns whatever wanAnswer holds at the time of the
        // call, so a test can change it between two openings; empty stands for a failed lookup.
        window->setAddressLookups(
            [this] {
                ++wanLookups;
                return wanAnswer;
            },
            [this] {
                ++lanLookups;
                return std::string("myhost");
            });
    }

    void TearDown() override {
        // End what the window started, asking about nothing else.
        answers.clear();
        // Runs while the window, the handlers and the configuration still exist, so that no fake
        // sleeps on after its test.
        window->TerminateViewerProcess();
        window->TerminateServerProcess();
        // The window goes before the message handler and the configuration, so both are still in
        // place while it is destroyed.
        window.reset();
        kv::setDialogMessageHandler(previousHandler);
        kv::globalConfig.reset();
    }

    // The script writes one argument per line to a .tmp file and renames it, so the record appears
    // complete or not at all; recorded() relies on that. The closing exec lets sleep take over the
    // shell's pid, so the pid the window started is the one to end.
    void writeFake(const std::string& name, const std::string& record) {
        const std::string path = bin + "/" + name;
        // The temporary stream closes at the end of this statement. The script must be closed for
        // writing before it is run, or Linux refuses to execute it.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                            << record << ".tmp'\nmv '" << record << ".tmp' '" << record
                            << "'\nexec sleep 30\n";
        ::chmod(path.c_str(), 0700);
    }

    // The extra lines, then the fakes on PATH and the kill names matching
    // nothing (the first entry of a key wins).
    void configure(const std::string& extra) {
        // Replaces the whole global configuration, so a test may call it again at any point. An
        // empty entry in the extra lines counts as the first one too: "killProcName_Mac=" there
        // hides the harmless name below.
        kvtest::useTestConfig(dir.file("default.ini"),
                              extra +
                                  "[remoterecServer]\n"
                                  "mac_connect=fakevnc-server\n"
                                  "mac_connectwait=0\n"
                                  "killProcName_Mac=kvtest-matches-nothing-s\n"
                                  "[RemoteRecView]\n"
                                  "defaultViewerIP=192.0.2.1\n"
                                  "mac_run=fakevnc-viewer -listen %d\n"
                                  "killProcName_Mac=kvtest-matches-nothing-v\n",
                              dir.file("user.ini"));
    }

    // The arguments a fake recorded, once it has written them.
    Args recorded(const std::string& name) {
        const std::string path = dir.file(name);
        // Waits with the event loop running, for up to five seconds. Existence is enough as a
        // signal because the fake renames its finished file into place.
        if (!QTest::qWaitFor([&] { return std::filesystem::exists(path); }, 5000)) {
            // A placeholder instead of an empty list, so that a fake that never ran can't pass for
            // one started without arguments.
            return {"(nothing recorded)"};
        }
        Args args;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            args.push_back(line);
        }
        return args;
    }

    template <typename W>
    W* child(const char* name) {
        W* widget = window->findChild<W*>(name);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't stand
        // in a function that returns one.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // The window must be hidden on entry, since prepareShowing() refuses a visible one; loops
    // therefore hide it at the end of each round. The fields are set last because opening fills
    // them from the configuration. A failed ASSERT leaves only this helper, not the calling test.
    void openSupported(const std::string& address, const std::string& port) {
        ASSERT_TRUE(window->prepareShowing());
        window->show();
        window->Panel3Click();
        child<QLineEdit>("EditServerIP")->setText(QString::fromStdString(address));
        child<QLineEdit>("EditServerPort")->setText(QString::fromStdString(port));
    }

    // Declared first because the paths and the PATH setting below are built from it. Members are
    // destroyed in reverse order, so the environment is restored before the directory object goes.
    kvtest::TTempDir dir;
    const std::string bin = dir.file("bin");
    const std::string emptyBin = dir.file("empty");
    // The private directory comes first so that the fakes are found there; the system ones are
    // still needed for the mv and sleep the scripts call.
    TEnvSetting path{"PATH", bin + ":/usr/bin:/bin"};
    // These three settings make the session look like X11 whatever the machine runs, so that the
    // server side is offered. Tests of other sessions override them with locals.
    TEnvSetting wayland{"WAYLAND_DISPLAY", std::nullopt};
    TEnvSetting session{"XDG_SESSION_TYPE", "x11"};
    TEnvSetting display{"DISPLAY", ":97"};
    kvtest::TLogCapture log;
    kv::TDialogMessageHandler previousHandler;
    std::unique_ptr<kv::TremoteRecFrm> window;
    std::vector<std::string> messages;
    std::vector<std::string> questions;
    std::deque<bool> answers;
    std::string wanAnswer;
    int wanLookups = 0;
    int lanLookups = 0;
};

TEST_F(RemoteRecTest, SwitchedOffShowsNothing) {
    configure("[remoterecServer]\nenabled=false\n");
    EXPECT_FALSE(window->prepareShowing());
    // Execute() has to make the same check by itself: it logs the refusal and returns without
    // showing the window.
    window->Execute();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(
        log.sink().HasLine("ERROR: TFormRemote.Execute: remote recovery is disabled. Exiting."));
}

TEST_F(RemoteRecTest, OpeningShowsTheChoiceAndEachSideItsSteps) {
    ASSERT_TRUE(window->prepareShowing());
    window->show();
    EXPECT_FALSE(window->prepareShowing()) << "a second opening while visible does nothing";
    // A configured viewer address: no page is fetched, one log line.
    EXPECT_EQ(wanLookups + lanLookups, 0);
    EXPECT_EQ(child<QLabel>("LabelViewerIP")->text(), "192.0.2.1");
    EXPECT_EQ(log.sink().Count(kv::TLogLevel::INFO, "TremoteRecFrm.Execute: using"), 1);
    EXPECT_EQ(window->windowTitle(), "Remote Recovery");
    // Before a side is chosen the window is 300 pixels shorter than its full height: 490 - 300 =
    // 190.
    EXPECT_EQ(window->size(), QSize(627, 490 - 300));
    EXPECT_FALSE(child<QWidget>("Panel4")->isVisible());
    EXPECT_FALSE(child<QWidget>("Panel5")->isVisible());

    // Hovering paints a choice panel white and leaving restores its colour.
    auto* panel2 = child<QWidget>("Panel2");
    const QColor yellow = panel2->palette().color(QPalette::Window);
    // The events are sent straight to the panel, so the result doesn't depend on where the real
    // pointer is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(panel2, &enter);
    EXPECT_EQ(panel2->palette().color(QPalette::Window), QColor(Qt::white));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(panel2, &leave);
    EXPECT_EQ(panel2->palette().color(QPalette::Window), yellow);
    EXPECT_EQ(yellow, QColor(0xFC, 0xF9, 0xBE));

    // The click lands on a label and not on the panel itself, which shows that the labels pass the
    // choice on.
    QTest::mouseClick(child<QWidget>("Label20"), Qt::LeftButton);
    // With one side chosen the window narrows to 627 - 298 - 10 = 319 and grows to the full
    // height.
    EXPECT_EQ(window->size(), QSize(627 - 298 - 10, 490));
    EXPECT_TRUE(child<QWidget>("Panel4")->isVisible());
    EXPECT_FALSE(child<QWidget>("LabelChoose")->isVisible());

    window->close();
    // Opening again must undo the first choice, or the other side could not be picked below.
    ASSERT_TRUE(window->prepareShowing());
    window->show();
    QTest::mouseClick(child<QWidget>("Panel3"), Qt::LeftButton);
    EXPECT_TRUE(child<QWidget>("Panel5")->isVisible());
    EXPECT_FALSE(child<QWidget>("Panel2")->isVisible());
    // The server side takes over the places of the viewer side, which is hidden, so the narrowed
    // window shows no gap.
    EXPECT_EQ(child<QWidget>("Panel5")->x(), child<QWidget>("Panel4")->x());
    EXPECT_EQ(child<QWidget>("Panel3")->x(), child<QWidget>("Panel2")->x());
    EXPECT_EQ(child<QLabel>("LabelConnectStatus")->text(), "Not connected");
}

TEST_F(RemoteRecTest, AddressLookupFallsBackToTheHostName) {
    // An empty entry wins over the fixture's address and so forces the lookups.
    configure("[RemoteRecView]\ndefaultViewerIP=\n");
    ASSERT_TRUE(window->prepareShowing());
    EXPECT_EQ(wanLookups, 1);
    // wanAnswer is still empty here, so the second lookup supplies the host name.
    EXPECT_EQ(window->viewerIP(), "myhost");
    EXPECT_TRUE(log.sink().HasLine("INFO: TremoteRecFrm.Execute: using IP for viewerform=myhost"));

    window->hide();
    wanAnswer = "203.0.113.5";
    ASSERT_TRUE(window->prepareShowing());
    // Still one from the first opening: once the first lookup gives an address, the second isn't
    // asked.
    EXPECT_EQ(lanLookups, 1);
    EXPECT_EQ(child<QLabel>("LabelViewerIP")->text(), "203.0.113.5");
}

TEST_F(RemoteRecTest, PortsOutsideTheRangeKeepTheButtonsOff) {
    ASSERT_TRUE(window->prepareShowing());
    auto* viewerPort = child<QLineEdit>("EditViewerPort");
    auto* start = child<QPushButton>("ButtonStartViewer");
    // 0 and 65536 lie just outside the valid range of 1 to 65535; the others are no number,
    // nothing at all and a negative number.
    for (const char* text : {"0", "65536", "x", "", "-5"}) {
        viewerPort->setText(text);
        EXPECT_FALSE(start->isEnabled()) << text;
    }
    viewerPort->setText("5900");
    EXPECT_TRUE(start->isEnabled());

    auto* address = child<QLineEdit>("EditServerIP");
    auto* port = child<QLineEdit>("EditServerPort");
    auto* connect = child<QPushButton>("ButtonConnect");
    // The port is made valid while the address is empty, so the button can only be off because of
    // the address. Then the reverse is checked.
    address->setText("");
    port->setText("5900");
    EXPECT_FALSE(connect->isEnabled()) << "no address";
    address->setText("10.0.0.5");
    EXPECT_TRUE(connect->isEnabled());
    port->setText("65536");
    EXPECT_FALSE(connect->isEnabled());
}

TEST_F(RemoteRecTest, ViewerStartsWithItsPortAsOneArgumentAndStops) {
    ASSERT_TRUE(window->prepareShowing());
    window->Panel2Click();
    child<QLineEdit>("EditViewerPort")->setText("5901");
    auto* button = child<QPushButton>("ButtonStartViewer");
    button->click();
    // The configured "fakevnc-viewer -listen %d" is split into the program and two arguments, with
    // %d replaced by the port from the field.
    EXPECT_EQ(recorded("viewer.args"), (Args{"-listen", "5901"}));
    EXPECT_EQ(window->viewerState(), 1);
    EXPECT_EQ(button->text(), "Stop viewer");
    // Kept from before the stop, so that the check below looks at the process that was really
    // started.
    const int32_t pid = window->viewerPid();
    EXPECT_TRUE(ProcessAlive(pid));

    button->click();
    EXPECT_EQ(window->viewerState(), 0);
    // There is no wait here: the process has to be gone, or at most a zombie, by the time the
    // click returns.
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(button->text(), "Start viewer");
}

TEST_F(RemoteRecTest, ConnectHandsTheAddressAndPortAsSeparateArguments) {
    struct Case {
        std::string params;  // empty: the shipped default
        Args expected;
    };
    const Case cases[] = {
        {kMacParams, {"-rfbport", "5901", "-connectport", "5901", "-connecthost", "127.0.0.5"}},
        {"", {"-connect_or_exit", "127.0.0.5:5901", "-rfbport", "0", "-nopw", "-once"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // A record left by the round before would satisfy recorded() at once and hide a server
        // that didn't start.
        std::filesystem::remove(dir.file("server.args"));
        configure(c.params.empty() ? std::string()
                                   : "[remoterecServer]\nmac_connectparams=" + c.params + "\n");
        openSupported("127.0.0.5", "5901");
        child<QPushButton>("ButtonConnect")->click();
        EXPECT_EQ(recorded("server.args"), c.expected);
        EXPECT_EQ(window->serverState(), 2);
        EXPECT_EQ(child<QLabel>("LabelConnectStatus")->text(), "Connected: your screen is shared");
        EXPECT_FALSE(child<QLineEdit>("EditServerIP")->isEnabled());
        // Connecting stores the address and port for the next opening. The lower-case section and
        // key show that the configuration ignores case in names.
        EXPECT_EQ(kv::globalConfig->getValue("remoterecserver", "lastconnectip", "").asString(),
                  "127.0.0.5");
        EXPECT_EQ(kv::globalConfig->getValue("remoterecServer", "lastConnectPort", "").asString(),
                  "5901");
        const int32_t pid = window->serverPid();
        // Disconnect ends the own server (the shipped disconnect command).
        child<QPushButton>("ButtonConnect")->click();
        EXPECT_EQ(window->serverState(), 0);
        EXPECT_FALSE(ProcessAlive(pid));
        window->hide();
    }
}

TEST_F(RemoteRecTest, DisconnectCommandInLowerCaseEndsTheOwnServer) {
    // The command word is matched without regard to case. The log line checked at the end shows
    // that it was taken as the built-in action.
    configure("[remoterecServer]\nmac_disconnect=terminateprocess\n");
    openSupported("10.0.0.5", "5901");
    window->Connect();
    ASSERT_EQ(window->serverState(), 2);
    const int32_t pid = window->serverPid();
    window->Disconnect();
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_TRUE(log.sink().HasLine("INFO: TremoteRecFrm.TerminateServerProcess"));
}

TEST_F(RemoteRecTest, LastAddressNeedsItsPortToBeUsed) {
    // A last address without its port is ignored as a pair, so the default address and port 5900
    // are shown instead.
    configure("[remoterecServer]\ndefaultConnectIP=192.0.2.50\nlastConnectIP=10.1.1.1\n");
    ASSERT_TRUE(window->prepareShowing());
    EXPECT_EQ(child<QLineEdit>("EditServerIP")->text(), "192.0.2.50");
    EXPECT_EQ(child<QLineEdit>("EditServerPort")->text(), "5900");
    // Now both halves of the last connection are present and both are used.
    configure("[remoterecServer]\nlastConnectIP=10.1.1.1\nlastConnectPort=6000\n");
    window->hide();
    ASSERT_TRUE(window->prepareShowing());
    EXPECT_EQ(child<QLineEdit>("EditServerIP")->text(), "10.1.1.1");
    EXPECT_EQ(child<QLineEdit>("EditServerPort")->text(), "6000");
}

TEST_F(RemoteRecTest, AnAddressWithShellOrOptionTextIsRefused) {
    // A file that would appear only if some shell ran the text of the address.
    const std::string marker = dir.file("x");
    // The plain literals are wrapped in std::string because all elements of the list must have one
    // type for it to be deduced.
    for (const std::string& address : {"127.0.0.1; touch " + marker, "$(touch " + marker + ")",
                                       std::string("-shared"), std::string("10.0.0.5 -shared")}) {
        SCOPED_TRACE(address);
        // The list grows over the whole test, so it is emptied for the count of one in each round.
        messages.clear();
        openSupported(address, "5901");
        child<QPushButton>("ButtonConnect")->click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("is not a valid address"), std::string::npos);
        EXPECT_EQ(window->serverState(), 0);
        EXPECT_EQ(window->serverPid(), 0);
        window->hide();
    }
    // Gives a process started by mistake time to leave its file; without the wait the absence
    // checks could pass too early.
    QTest::qWait(200);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir.file("server.args")));
    // A refused address must not be remembered either, or the next opening would offer it again.
    EXPECT_EQ(kv::globalConfig->getValue("remoterecServer", "lastConnectIP", "").asString(), "");
}

// In the argument check the address "h %port% ;" holds blanks and a placeholder. It comes out as
// the single argument "h 7 ;:7": its blanks don't split it, though the %port% inside it is filled
// in as well. Quotes in the template group "a b" and are dropped.
TEST(RemoteRecArgs, AddressesAndArgumentVectors) {
    for (const char* good : {"10.0.0.5", "::1", "fe80::1", "support.example.org", "my-host"}) {
        EXPECT_TRUE(kv::IsValidRemoteAddress(good)) << good;
    }
    // "host:5900" is refused although "::1" is accepted: colons are for IPv6 addresses, and the
    // port has a field of its own. A zone such as "%eth0" is refused too.
    for (const char* bad : {"", "-connect", ".x", "a b", "a;b", "a/b", "host:5900", "a\nb",
                            "fe80::1%eth0", "1.2.3.4'"}) {
        EXPECT_FALSE(kv::IsValidRemoteAddress(bad)) << bad;
    }
    // Whatever a value holds, it stays inside its argument.
    EXPECT_EQ(kv::BuildServerArguments("-connect %ipaddress%:%port% -x \"a b\"", "h %port% ;", 7),
              (Args{"-connect", "h 7 ;:7", "-x", "a b"}));
    // Only %d is filled in; %s stays as plain text, so the command isn't used as a printf format.
    EXPECT_EQ(kv::FillViewerPort("viewer -listen %d %s", 5900), "viewer -listen 5900 %s");
}

TEST_F(RemoteRecTest, MissingProgramsAreNamedWithTheirPackages) {
    // Hides the fakes and also a real x11vnc or vncviewer on the machine. It ends before the
    // fixture's own PATH setting, so the two restore in the right order.
    TEnvSetting noPrograms{"PATH", emptyBin};
    configure(
        "[remoterecServer]\nmac_connect=x11vnc\n[RemoteRecView]\nmac_run=vncviewer -listen %d\n");
    openSupported("10.0.0.5", "5901");
    // The notices are there as soon as the window opens, before anything is started.
    const std::string serverNotice = child<QLabel>("LabelServerNotice")->text().toStdString();
    EXPECT_NE(serverNotice.find("\"x11vnc\" was not found"), std::string::npos) << serverNotice;
    EXPECT_NE(serverNotice.find("apt install x11vnc"), std::string::npos);
    const std::string viewerNotice = child<QLabel>("LabelViewerNotice")->text().toStdString();
    EXPECT_NE(viewerNotice.find("tigervnc-viewer"), std::string::npos) << viewerNotice;

    // The missing program doesn't disable the button; the click is answered with a message that
    // names the package.
    child<QPushButton>("ButtonConnect")->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("package x11vnc"), std::string::npos);
    EXPECT_TRUE(
        log.sink().HasLine("ERROR: TremoteRecFrm.Connect: x11vnc does not exist- exiting."));
    // The failed start leaves the window ready for another try.
    EXPECT_EQ(window->serverState(), 0);
    EXPECT_TRUE(child<QPushButton>("ButtonConnect")->isEnabled());

    window->Startviewer();
    // Two in total: the message from Connect is still in the list.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].find("package tigervnc-viewer"), std::string::npos);
    EXPECT_EQ(window->viewerState(), 0);
    EXPECT_TRUE(log.sink().HasLine("ERROR: TRemoteRecFrm.Startviewer: could not create process"));
}

TEST_F(RemoteRecTest, NoScreenToShareOnWaylandOrWithoutX11) {
    struct Case {
        std::optional<std::string> waylandDisplay, sessionType, display;
        const char* says;
    };
    // The first two cases show that the session type alone is enough to detect Wayland, even with
    // DISPLAY set. The third is an X11 session with no display to connect to.
    const Case cases[] = {
        {"wayland-0", "wayland", ":0", "runs on Wayland"},
        {std::nullopt, "wayland", ":0", "runs on Wayland"},
        {std::nullopt, "x11", std::nullopt, "No X11 display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // Set before the window opens, because opening decides on the notice and the button. They
        // are restored at the end of each round.
        TEnvSetting w{"WAYLAND_DISPLAY", c.waylandDisplay};
        TEnvSetting s{"XDG_SESSION_TYPE", c.sessionType};
        TEnvSetting d{"DISPLAY", c.display};
        openSupported("10.0.0.5", "5901");
        const std::string notice = child<QLabel>("LabelServerNotice")->text().toStdString();
        EXPECT_NE(notice.find(c.says), std::string::npos) << notice;
        EXPECT_FALSE(child<QPushButton>("ButtonConnect")->isEnabled());
        // Called directly, past the disabled button: Connect() must refuse by itself as well.
        window->Connect();
        EXPECT_EQ(window->serverState(), 0);
        window->hide();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("server.args")));
}

// Other programs of the configured name: a copy of "sleep" under a name of
// its own, started by the test.
class RemoteRecOthersTest : public RemoteRecTest {
protected:
    // Copying the program gives the process a name that no other program on the machine should
    // have. The caller must keep the returned object for as long as the process should run, since
    // destroying a QProcess kills it.
    std::unique_ptr<QProcess> startOther(const std::string& name) {
        const std::string program = bin + "/" + name;
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file("/bin/sleep", program);
            ::chmod(program.c_str(), 0700);
        }
        auto process = std::make_unique<QProcess>();
        process->start(QString::fromStdString(program), {"30"});
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }
    void TearDown() override {
        // The base goes first: it clears the answers, so its questions about these processes get a
        // no and leave them to the loop below.
        RemoteRecTest::TearDown();
        for (auto& p : others) {
            p->kill();
            // Waiting reaps the child, so no QProcess is destroyed while its process still runs.
            p->waitForFinished(5000);
        }
    }
    // The pid keeps parallel test runs apart. At most five digits are used, so "kvfk34567" plus
    // "v1" has 11 characters and stays below the 15 that Linux keeps of a process name.
    const std::string name = "kvfk" + std::to_string(::getpid() % 100000);
    std::vector<std::unique_ptr<QProcess>> others;
};

TEST_F(RemoteRecOthersTest, ViewerSideAsksForEachAndEndsOnlyWhatTheUserConfirms) {
    // The configured name is only the beginning of the two program names, so one entry has to
    // match both.
    configure("[RemoteRecView]\nkillProcName_Mac=" + name + "v\n");
    others.push_back(startOther(name + "v1"));
    others.push_back(startOther(name + "v2"));
    // Read while the processes run: processId() is 0 once a QProcess has seen its end, and
    // ProcessAlive(0) would be false for any process.
    const int32_t first = static_cast<int32_t>(others[0]->processId());
    const int32_t second = static_cast<int32_t>(others[1]->processId());

    answers = {false};
    window->TerminateViewerProcess();
    ASSERT_EQ(questions.size(), 1u) << "no means no further look";
    EXPECT_EQ(questions[0], "The program \"" + name + "v1\" is still running. End it?");
    EXPECT_TRUE(ProcessAlive(first));
    EXPECT_TRUE(ProcessAlive(second));

    questions.clear();
    // The yes ends the first program and leads to a second look, which finds the other one; the no
    // then stops the search.
    answers = {true, false};
    window->TerminateViewerProcess();
    ASSERT_EQ(questions.size(), 2u) << "after a yes the viewer side looks again";
    EXPECT_NE(questions[1].find(name + "v2"), std::string::npos);
    // The end is only asked for by then, so the check allows it some time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ProcessAlive(first); }, 5000));
    EXPECT_TRUE(ProcessAlive(second));
}

TEST_F(RemoteRecOthersTest, ServerSideAsksOnceOnly) {
    configure("[remoterecServer]\nkillProcName_Mac=" + name + "s\n");
    others.push_back(startOther(name + "s1"));
    others.push_back(startOther(name + "s2"));
    const int32_t first = static_cast<int32_t>(others[0]->processId());
    const int32_t second = static_cast<int32_t>(others[1]->processId());
    // A second yes is ready on purpose: the single question below then shows that the server side
    // didn't look again, not that it ran out of answers.
    answers = {true, true};
    window->TerminateServerProcess();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find(name + "s1"), std::string::npos);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ProcessAlive(first); }, 5000));
    EXPECT_TRUE(ProcessAlive(second));
}

TEST_F(RemoteRecOthersTest, AnEmptyNameAsksAboutNothing) {
    // An empty name is contained in every program name, so it has to mean no search at all rather
    // than a match with everything.
    configure("[RemoteRecView]\nkillProcName_Mac=\n[remoterecServer]\nkillProcName_Mac=\n");
    others.push_back(startOther(name + "e"));
    const int32_t pid = static_cast<int32_t>(others[0]->processId());
    // With a yes ready for each possible question, a wrong match would be asked about and ended,
    // and both checks below would notice.
    answers = {true, true, true};
    window->TerminateViewerProcess();
    window->TerminateServerProcess();
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(ProcessAlive(pid));
}

}  // namespace

}  // namespace test_remoterec
