/*
 * Builds a fixed-size dialog with two choice panels and, under them, two step panels, one for the
 * side that runs the viewer and one for the side whose screen is shared. prepareShowing ends
 * leftover programs, fills the fields from the configuration and returns to the choice layout; a
 * click on a choice panel then reaches Panel2Click or Panel3Click through the event filter. The
 * buttons call methods of the same class in remoterecprocs.cpp, chosen by viewerState_ and
 * serverState_. The window size and panel positions saved at construction are the base from which
 * the later layouts are worked out.
 */
#include "dialogs/remoterec.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <utility>

#include "dialogs/dialoghelpers.h"
#include "dialogs/netaddress.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"

namespace kv {

namespace {

constexpr const char* kServerSection = "remoterecServer";
constexpr const char* kViewerSection = "RemoteRecView";
// The choice panels' colour, light yellow ($BBGGRR 12515836).
const QColor kChoiceColor(0xFC, 0xF9, 0xBE);
// These sizes must fit the window of 627 by 490 together with the positions used below: 10 + 298 +
// 10 puts the right column at 318, the choice panels end at 40 + 90 = 130, and the step panels run
// from 140 to 440, which leaves the close button its place at 450.
constexpr int kPanelWidth = 298;
constexpr int kChoicePanelHeight = 90;
constexpr int kStepPanelHeight = 300;

// The callers only place the label in a grid and keep no pointer to it; its parent owns it.
QLabel* stepNumber(QWidget* parent, const char* name, const char* text) {
    auto* label = named(new QLabel(text, parent), name);
    QFont font = label->font();
    font.setPixelSize(24);
    label->setFont(font);
    label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return label;
}

QLabel* wrapped(QWidget* parent, const char* name) {
    auto* label = named(new QLabel(parent), name);
    label->setWordWrap(true);
    // Some of these labels show configured program names, which must not be read as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPlainTextEdit* memo(QWidget* parent, const char* name) {
    auto* edit = named(new QPlainTextEdit(parent), name);
    edit->setReadOnly(true);
    edit->setBackgroundRole(QPalette::Button);
    // The memo takes the room the steps above leave; it scrolls.
    edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    // With the vertical size hint ignored, the layout could squeeze the memo to nothing; this
    // keeps a strip of it visible.
    edit->setMinimumHeight(36);
    return edit;
}

}  // namespace

// The two lookups are only stored here and run in prepareShowing, so setAddressLookups can still
// replace them after construction.
TremoteRecFrm::TremoteRecFrm(QWidget* parent)
    : QDialog(parent), wanLookup_(GetWANIP), lanLookup_(GetLANIP) {
    setObjectName("remoteRecFrm");
    setWindowTitle("Remote Recovery");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(627, 490);
    buildChoicePanels();
    buildViewerPanel();
    buildServerPanel();
    ButtonClose = named(new QPushButton(this), "ButtonClose");
    ButtonClose->setGeometry(263, 450, 100, 30);
    QObject::connect(ButtonClose, &QPushButton::clicked, this, &QDialog::close);

    // Taken while the window has its full size and each panel its first position. The panel clicks
    // and prepareShowing change both later and work from these values, so they must be saved
    // before any of those run.
    fullWidth_ = width();
    fullHeight_ = height();
    panel5Left_ = Panel5->x();
    panel3Left_ = Panel3->x();
    setTexts();
}

// Defined here and not in the header, because the header only declares TProcessHandle, and a
// unique_ptr needs the complete type to delete it.
TremoteRecFrm::~TremoteRecFrm() = default;

void TremoteRecFrm::buildChoicePanels() {
    LabelChoose = named(new QLabel(this), "LabelChoose");
    LabelChoose->setAlignment(Qt::AlignCenter);
    LabelChoose->setGeometry(10, 8, 607, 26);
    // Makes one choice panel and the label that fills it. Both pointers are returned, since the
    // event filter has to recognise either of them.
    const auto makePanel = [this](const char* name, const char* labelName, int left) {
        auto* panel = named(new QFrame(this), name);
        panel->setGeometry(left, 40, kPanelWidth, kChoicePanelHeight);
        panel->setFrameShape(QFrame::StyledPanel);
        // Without this the frame would not paint its palette's window colour, and neither the
        // light yellow nor the hover colour would show.
        panel->setAutoFillBackground(true);
        QPalette palette = panel->palette();
        palette.setColor(QPalette::Window, kChoiceColor);
        // The background is fixed, so the text colour is too; a dark desktop theme would otherwise
        // put light text on light yellow.
        palette.setColor(QPalette::WindowText, Qt::black);
        panel->setPalette(palette);
        // The label is a child of the panel and inherits this font, as it does the cursor set
        // below.
        QFont font = panel->font();
        font.setPixelSize(16);
        panel->setFont(font);
        panel->setCursor(Qt::PointingHandCursor);
        auto* label = wrapped(panel, labelName);
        label->setAlignment(Qt::AlignCenter);
        auto* layout = new QVBoxLayout(panel);
        layout->addWidget(label);
        // The label covers most of the panel, so a click usually lands on the label; with the
        // filter on both, the whole area acts as one button.
        panel->installEventFilter(this);
        label->installEventFilter(this);
        return std::pair{panel, label};
    };
    std::tie(Panel2, Label20) = makePanel("Panel2", "Label20", 10);
    std::tie(Panel3, Label11) = makePanel("Panel3", "Label11", 318);
}

void TremoteRecFrm::buildViewerPanel() {
    Panel4 = named(new QFrame(this), "Panel4");
    Panel4->setGeometry(10, 140, kPanelWidth, kStepPanelHeight);
    auto* grid = new QGridLayout(Panel4);
    grid->setContentsMargins(0, 0, 0, 0);
    Label17 = named(new QLabel(Panel4), "Label17");
    grid->addWidget(Label17, 0, 0, 1, 2);
    grid->addWidget(stepNumber(Panel4, "Label3", "1."), 1, 0);
    auto* portRow = new QHBoxLayout;
    ButtonStartViewer = named(new QPushButton(Panel4), "ButtonStartViewer");
    Label4 = named(new QLabel(Panel4), "Label4");
    EditViewerPort = named(new QLineEdit("5900", Panel4), "EditViewerPort");
    EditViewerPort->setMaximumWidth(70);
    portRow->addWidget(ButtonStartViewer);
    portRow->addWidget(Label4);
    portRow->addWidget(EditViewerPort);
    grid->addLayout(portRow, 1, 1);
    grid->addWidget(stepNumber(Panel4, "Label5", "2."), 2, 0);
    auto* addressBox = new QVBoxLayout;
    Label6 = wrapped(Panel4, "Label6");
    Label7 = wrapped(Panel4, "Label7");
    LabelViewerIP = named(new QLabel(Panel4), "LabelViewerIP");
    // Lets the user select the address and copy it to the person who has to connect.
    LabelViewerIP->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont ipFont = LabelViewerIP->font();
    ipFont.setPixelSize(16);
    LabelViewerIP->setFont(ipFont);
    LabelViewerIP->setStyleSheet("color: red");
    addressBox->addWidget(Label6);
    addressBox->addWidget(Label7);
    addressBox->addWidget(LabelViewerIP);
    grid->addLayout(addressBox, 2, 1);
    grid->addWidget(stepNumber(Panel4, "Label8", "3."), 3, 0);
    Label10 = wrapped(Panel4, "Label10");
    grid->addWidget(Label10, 3, 1);
    LabelViewerNotice = wrapped(Panel4, "LabelViewerNotice");
    LabelViewerNotice->setStyleSheet("color: red");
    grid->addWidget(LabelViewerNotice, 4, 0, 1, 2);
    Label9 = named(new QLabel(Panel4), "Label9");
    grid->addWidget(Label9, 5, 0, 1, 2);
    Memo1 = memo(Panel4, "Memo1");
    grid->addWidget(Memo1, 6, 0, 1, 2);
    // Row 6 gets the spare height, so the memo grows or shrinks with the length of the translated
    // texts above it.
    grid->setRowStretch(6, 1);
    Panel4->hide();

    // The one button both starts and stops: state 0 means no viewer, 1 a viewer started by this
    // window. The text on the button follows the process itself and is set in
    // updateViewerControls.
    QObject::connect(ButtonStartViewer, &QPushButton::clicked, this, [this] {
        if (viewerState_ == 0) {
            Startviewer();
        } else if (viewerState_ == 1) {
            Stopviewer();
        }
    });
    // Each edit reads the port again, so viewerPort_ is up to date before the button can be
    // clicked.
    QObject::connect(EditViewerPort, &QLineEdit::textChanged, this,
                     [this] { updateViewerControls(); });
}

void TremoteRecFrm::buildServerPanel() {
    Panel5 = named(new QFrame(this), "Panel5");
    Panel5->setGeometry(318, 140, kPanelWidth, kStepPanelHeight);
    auto* grid = new QGridLayout(Panel5);
    grid->setContentsMargins(0, 0, 0, 0);
    Label2 = named(new QLabel(Panel5), "Label2");
    grid->addWidget(Label2, 0, 0, 1, 2);
    grid->addWidget(stepNumber(Panel5, "Label12", "1."), 1, 0);
    auto* addressBox = new QGridLayout;
    Label18 = wrapped(Panel5, "Label18");
    addressBox->addWidget(Label18, 0, 0, 1, 2);
    Label15 = named(new QLabel(Panel5), "Label15");
    EditServerIP = named(new QLineEdit(Panel5), "EditServerIP");
    Label13 = named(new QLabel(Panel5), "Label13");
    EditServerPort = named(new QLineEdit("5900", Panel5), "EditServerPort");
    addressBox->addWidget(Label15, 1, 0);
    addressBox->addWidget(EditServerIP, 1, 1);
    addressBox->addWidget(Label13, 2, 0);
    addressBox->addWidget(EditServerPort, 2, 1);
    grid->addLayout(addressBox, 1, 1);
    grid->addWidget(stepNumber(Panel5, "Label14", "2."), 2, 0);
    auto* connectBox = new QVBoxLayout;
    Label19 = wrapped(Panel5, "Label19");
    ButtonConnect = named(new QPushButton(Panel5), "ButtonConnect");
    connectBox->addWidget(Label19);
    connectBox->addWidget(ButtonConnect);
    grid->addLayout(connectBox, 2, 1);
    LabelConnectStatus = named(new QLabel(Panel5), "LabelConnectStatus");
    LabelConnectStatus->setAlignment(Qt::AlignCenter);
    LabelConnectStatus->setStyleSheet("color: red");
    grid->addWidget(LabelConnectStatus, 3, 0, 1, 2);
    LabelServerNotice = wrapped(Panel5, "LabelServerNotice");
    LabelServerNotice->setStyleSheet("color: red");
    grid->addWidget(LabelServerNotice, 4, 0, 1, 2);
    Label16 = named(new QLabel(Panel5), "Label16");
    grid->addWidget(Label16, 5, 0, 1, 2);
    Memo2 = memo(Panel5, "Memo2");
    grid->addWidget(Memo2, 6, 0, 1, 2);
    grid->setRowStretch(6, 1);
    Panel5->hide();

    // serverState_ runs 0 disconnected, 1 connecting, 2 connected, 3 disconnecting. Clicks in 1
    // and 3 do nothing, which matters because those steps can open message boxes and so handle
    // events before they are finished.
    QObject::connect(ButtonConnect, &QPushButton::clicked, this, [this] {
        if (serverState_ == 0) {
            Connect();
        } else if (serverState_ == 2) {
            Disconnect();
        }
    });
    // Address and port are both needed for a connection, so a change in either one checks the two
    // together.
    QObject::connect(EditServerIP, &QLineEdit::textChanged, this,
                     [this] { updateServerControls(); });
    QObject::connect(EditServerPort, &QLineEdit::textChanged, this,
                     [this] { updateServerControls(); });
}

void TremoteRecFrm::setTexts() {
    LabelChoose->setText(qs(kv::tr("remote_choosebetween")));
    Label20->setText(qs(kv::tr("remote_paneltextviewer")));
    Label17->setText(qs(kv::tr("remote_stepsnew")));
    Label2->setText(qs(kv::tr("remote_stepsnew")));
    Label4->setText(qs(kv::tr("remote_port")));
    Label6->setText(qs(kv::tr("remote_tellipandport")));
    Label7->setText(qs(kv::tr("remote_yourwanip")));
    Label10->setText(qs(kv::tr("remote_waitforconnection")));
    Label9->setText(qs(kv::tr("remote_troubleshooting")));
    Label16->setText(qs(kv::tr("remote_troubleshooting")));
    Memo1->clear();
    Memo1->setPlainText(qs(kv::tr("remote_troubleshootingViewer")));
    Label11->setText(qs(kv::tr("remote_paneltextserver")));
    Label18->setText(qs(kv::tr("remote_serverwait")));
    Label15->setText(qs(kv::tr("remote_serverip")));
    Label13->setText(qs(kv::tr("remote_serverport")));
    Label19->setText(qs(kv::tr("remote_pressconnect")));
    Memo2->clear();
    Memo2->setPlainText(qs(kv::tr("remote_troubleshootingServer")));
    ButtonClose->setText(qs(kv::tr("remote_btnclose")));
}

// Takes effect at the next prepareShowing. An empty function is allowed there and counts as a
// lookup without a result.
void TremoteRecFrm::setAddressLookups(TAddressLookup wan, TAddressLookup lan) {
    wanLookup_ = std::move(wan);
    lanLookup_ = std::move(lan);
}

int32_t TremoteRecFrm::viewerPid() const {
    return viewerProcess_ ? viewerProcess_->pid() : 0;
}

int32_t TremoteRecFrm::serverPid() const {
    return serverProcess_ ? serverProcess_->pid() : 0;
}

void TremoteRecFrm::Execute() {
    if (prepareShowing()) {
        exec();
    }
}

// The order matters: old programs are ended first, then the fields are filled, the layout is put
// back, and last the notices and controls are brought in line with all of it. Ending programs can
// ask the user a question before the window is on the screen.
bool TremoteRecFrm::prepareShowing() {
    if (!configBool(kServerSection, "enabled", true)) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TFormRemote.Execute: remote recovery is disabled. Exiting.");
        return false;
    }
    if (isVisible()) {
        return false;
    }
    // Programs left over from an earlier showing are ended here, and both states return to 0, so
    // that the window opens with nothing started.
    TerminateViewerProcess();
    TerminateServerProcess();
    // Read as the configuration offers them; no field takes a random port.
    (void)configInt(kServerSection, "defaultConnectPort", 5900);
    (void)configInt(kServerSection, "randomPortRange", 0);

    // No built-in partner: Connect never shares the screen with a host the
    // user did not type.
    EditServerIP->setText(qs(configText(kServerSection, "defaultConnectIP", "")));
    // The last connection replaces the default only when both parts are stored; an address without
    // its port would be paired with whatever port the field happens to hold.
    const std::string lastIP = configText(kServerSection, "lastConnectIP", "");
    const std::string lastPort = configText(kServerSection, "lastConnectPort", "");
    if (!lastIP.empty() && !lastPort.empty()) {
        EditServerIP->setText(qs(lastIP));
        EditServerPort->setText(qs(lastPort));
    }

    viewerIP_ = configText(kViewerSection, "defaultViewerIP", "");
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TremoteRecFrm.Execute: using default Viewer IP from cfg=%s", viewerIP_);
    if (viewerIP_.empty()) {
        // A configured address wins and saves the lookups. Otherwise the WAN address is tried and,
        // if that gives nothing, the LAN address, which still serves two machines on the same
        // network. If all fail, the label stays empty.
        viewerIP_ = wanLookup_ ? wanLookup_() : std::string();
        if (viewerIP_.empty() && lanLookup_) {
            viewerIP_ = lanLookup_();
        }
        globalLogger().LogFmt(TLogLevel::INFO, "TremoteRecFrm.Execute: using IP for viewerform=%s",
                              viewerIP_);
    }
    LabelViewerIP->setText(qs(viewerIP_));
    EditViewerPort->setText(QString::number(configInt(kViewerSection, "defaultViewerPort", 5900)));

    LabelChoose->show();
    Panel4->hide();
    Panel5->hide();
    Panel2->show();
    Panel3->show();
    // The choice layout has no step panel, so the window is lower by one: 490 - 300 = 190.
    // resizeEvent then puts the close button at 190 - 30 - 10 = 150, just under the choice panels.
    setFixedSize(fullWidth_, fullHeight_ - Panel4->height());
    // Undoes the moves of Panel3Click, which an earlier showing may have left in place.
    Panel5->move(panel5Left_, Panel5->y());
    Panel3->move(panel3Left_, Panel3->y());

    // Must come before updateServerControls, which reads the captureBlocked_ set here. The two
    // control updates are called outright because setText gives no change signal when the text
    // stays the same.
    updateNotices();
    updateViewerControls();
    updateServerControls();
    return true;
}

void TremoteRecFrm::resizeEvent(QResizeEvent* event) {
    // Qt holds back the resize event of a hidden widget until it is shown, so ButtonClose exists
    // by the time this runs, although the constructor sets the size before creating it.
    QDialog::resizeEvent(event);
    // The close button stays at the bottom centre.
    ButtonClose->move((width() - ButtonClose->width()) / 2, height() - ButtonClose->height() - 10);
}

// Goes to the viewer layout: the window gets its full height back and narrows to 627 - 298 - 10 =
// 319 pixels, the width of the left column. Panel2 and Panel4 are already in that column, so
// nothing has to move.
void TremoteRecFrm::Panel2Click() {
    LabelChoose->hide();
    setFixedSize(fullWidth_ - Panel5->width() - 10, fullHeight_);
    Panel4->show();
}

// Goes to the server layout, also 319 pixels wide. Its panels belong to the right column, so they
// are moved to the left one, and Panel2 is hidden to make room. A second click changes nothing,
// since Panel2 and Panel4 never move.
void TremoteRecFrm::Panel3Click() {
    LabelChoose->hide();
    setFixedSize(fullWidth_ - Panel4->width() - 10, fullHeight_);
    Panel5->move(Panel4->x(), Panel5->y());
    Panel5->show();
    Panel2->hide();
    Panel3->move(Panel2->x(), Panel3->y());
}

// Turns the two frames into buttons. The watched object, panel or label, is first mapped to its
// panel and to the member that keeps that panel's colour during hovering.
bool TremoteRecFrm::eventFilter(QObject* watched, QEvent* event) {
    QFrame* panel = nullptr;
    QColor* stored = nullptr;
    if (watched == Panel2 || watched == Label20) {
        panel = Panel2;
        stored = &panel2Color_;
    } else if (watched == Panel3 || watched == Label11) {
        panel = Panel3;
        stored = &panel3Color_;
    }
    if (panel == nullptr) {
        return QDialog::eventFilter(watched, event);
    }
    QPalette palette = panel->palette();
    switch (event->type()) {
        case QEvent::MouseButtonRelease:
            panel == Panel2 ? Panel2Click() : Panel3Click();
            // The release is used up here; passed on from the label, it could reach the panel and
            // run the click a second time.
            return true;
        case QEvent::Enter:
            // A label lies inside its panel: moving onto it leaves the panel
            // entered, so only the panel's own crossings change the colour.
            if (watched == panel) {
                *stored = palette.color(QPalette::Window);
                palette.setColor(QPalette::Window, Qt::white);
                panel->setPalette(palette);
            }
            break;
        case QEvent::Leave:
            // The stored colour is invalid until the first Enter, so a Leave without one leaves
            // the panel as it is.
            if (watched == panel && stored->isValid()) {
                palette.setColor(QPalette::Window, *stored);
                panel->setPalette(palette);
            }
            break;
        default:
            break;
    }
    // Enter and Leave are only observed and still get their normal handling.
    return QDialog::eventFilter(watched, event);
}

}  // namespace kv
