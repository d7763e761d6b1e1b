// The remote recovery window: a supporter sees and controls the screen of a
// user who needs help, through two outside programs. The supporter starts a
// VNC viewer that listens on a port; the user's machine starts a VNC server
// (x11vnc) that connects out to the supporter's address and port. This window
// only starts, watches and ends those programs; it works on X11 desktops
// only, since on Wayland no such server can capture the screen.
//
// Created once and shown modally with Execute. Main thread only.
#pragma once

#include <QColor>
#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFrame;

namespace kv {

class TProcessHandle;

class TremoteRecFrm : public QDialog {
    Q_OBJECT

public:
    // Answers true for yes (caption and text already translated).
    using TQuestionHandler =
        std::function<bool(const std::string& caption, const std::string& text)>;
    using TAddressLookup = std::function<std::string()>;

    explicit TremoteRecFrm(QWidget* parent = nullptr);
    ~TremoteRecFrm() override;

    // Prepares the window and shows it modally; returns when it is closed.
    void Execute();
    // Every step of Execute before the modal showing; false when the window
    // is not to be shown (switched off, or already visible).
    bool prepareShowing();

    void Startviewer();
    void Stopviewer();
    void Connect();
    void Disconnect();
    void TerminateViewerProcess();
    void TerminateServerProcess();
    void updateViewerControls();
    void updateServerControls();

    void Panel2Click();
    void Panel3Click();

    int viewerState() const { return viewerState_; }
    int serverState() const { return serverState_; }
    const std::string& viewerIP() const { return viewerIP_; }
    // The own programs' process ids; 0 when there is none.
    int32_t viewerPid() const;
    int32_t serverPid() const;

    // The termination questions go to the handler (tests); none shows a box.
    void setQuestionHandler(TQuestionHandler handler) { question_ = std::move(handler); }
    // The address lookups of the opening (tests keep them off the network).
    void setAddressLookups(TAddressLookup wan, TAddressLookup lan);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildChoicePanels();
    void buildViewerPanel();
    void buildServerPanel();
    void setTexts();
    void updateNotices();
    bool askYesNo(const std::string& text);
    // Offers to end other programs whose name contains the configured name;
    // with again, looks once more after each one ended.
    void offerToEndOthers(const std::string& name, bool again);
    void startServer(const std::string& program, const std::vector<std::string>& arguments,
                     int64_t waitSeconds);

    QLabel* LabelChoose;
    QFrame* Panel2;
    QFrame* Panel3;
    QFrame* Panel4;
    QFrame* Panel5;
    QLabel* Label20;
    QLabel* Label11;
    QLabel* Label17;
    QLabel* Label2;
    QPushButton* ButtonStartViewer;
    QLabel* Label4;
    QLineEdit* EditViewerPort;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* LabelViewerIP;
    QLabel* Label10;
    QLabel* Label9;
    QPlainTextEdit* Memo1;
    QLabel* LabelViewerNotice;
    QLabel* Label18;
    QLabel* Label15;
    QLineEdit* EditServerIP;
    QLabel* Label13;
    QLineEdit* EditServerPort;
    QLabel* Label19;
    QPushButton* ButtonConnect;
    QLabel* LabelConnectStatus;
    QLabel* Label16;
    QPlainTextEdit* Memo2;
    QLabel* LabelServerNotice;
    QPushButton* ButtonClose;

    int fullWidth_ = 0;
    int fullHeight_ = 0;
    int panel5Left_ = 0;
    int panel3Left_ = 0;
    QColor panel2Color_;
    QColor panel3Color_;
    int viewerPort_ = 0;
    std::string viewerIP_;
    std::unique_ptr<TProcessHandle> viewerProcess_;
    int viewerState_ = 0;
    int serverState_ = 0;
    std::string serverIP_;
    int serverPort_ = 0;
    std::unique_ptr<TProcessHandle> serverProcess_;
    bool captureBlocked_ = false;
    TQuestionHandler question_;
    TAddressLookup wanLookup_;
    TAddressLookup lanLookup_;
};

}  // namespace kv
