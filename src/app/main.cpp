#include "app/main.h"

#include "app/appconfig.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/diagspage.h"
#include "app/disktoolactions.h"
#include "app/dispatcher.h"
#include "app/imageactions.h"
#include "app/itemactions.h"
#include "app/layouthelpers.h"
#include "app/mainactions.h"
#include "app/mediasel.h"
#include "app/optionsapply.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/toolwindows.h"
#include "app/userlog.h"
#include "app/wizard.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/udevwatcher.h"
#include "engine/params.h"
#include "engine/recoverydiags.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/soundplayer.h"
#include "foundation/speedometer.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/launchers.h"
#include "views/graphmap.h"
#include "views/graphmaplegend.h"
#include "views/tablebrowser.h"

namespace kv {

TForm1* Form1 = nullptr;

struct TForm1::TLogBridge {
    std::shared_mutex lock;
    TForm1* window = nullptr;
};

using namespace layout;

namespace {

// The platform name shown with the source revision in the status bar.
constexpr const char* kPlatformName = "Linux";

// Colours are stored as $BBGGRR; from $80000000 on they name system colours
// by index, which become the current shade of that colour.
QColor colorFromValue(int64_t value) {
    if (value >= 0x80000000LL) {
        const QPalette palette = QGuiApplication::palette();
        switch (value & 0xFF) {
            case 0x05:
                return palette.color(QPalette::Base);
            case 0x08:
                return palette.color(QPalette::WindowText);
            case 0x0D:
                return palette.color(QPalette::Highlight);
            case 0x0E:
                return palette.color(QPalette::HighlightedText);
            default:
                return palette.color(QPalette::Window);
        }
    }
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

int64_t colorToValue(const QColor& color) {
    return (static_cast<int64_t>(color.blue()) << 16) | (color.green() << 8) | color.red();
}

QColor widgetColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Window);
}

void setWidgetColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace

// ---- Layout --------------------------------------------------------------------

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent),
      wizard_(std::make_unique<TWizardPages>(*this)),
      mediaSelection_(std::make_unique<TMediaSelection>(*this)),
      scenarios_(std::make_unique<TScenarioPages>(*this)),
      saveDestination_(std::make_unique<TSaveDestination>(*this)),
      resultViews_(std::make_unique<TResultViews>(*this)),
      itemActions_(std::make_unique<TItemActions>(*this)),
      actions_(std::make_unique<TMainActions>(*this)) {
    buildLayout();
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::buildLayout() {
    setObjectName("Form1");
    resize(912, 600);
    setMinimumSize(800, 600);
    QFont windowFont = font();
    windowFont.setPixelSize(11);
    setFont(windowFont);

    // Toolbar with the tool buttons and, at the right, the search panel.
    ToolBar1 = named<QToolBar>("ToolBar1", this);
    ToolBar1->setMovable(false);
    ToolBar1->setFixedHeight(61);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(Qt::TopToolBarArea, ToolBar1);
    const auto toolButton = [this](const char* name) {
        QToolButton* button = named<QToolButton>(name, ToolBar1);
        // 56 pixels square at least; wider where the caption needs it
        // ("Create image"), so no caption is cut.
        button->setFixedHeight(56);
        button->setMinimumWidth(56);
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        ToolBar1->addWidget(button);
        return button;
    };
    // The buttons every page shows come first, so they never move; then
    // those of one page each, the Recover page's and the Volume page's in
    // the same places (they never show together), each group's button that
    // comes and goes within its page last. A click aimed at a button that
    // stood there a moment ago then never lands on another.
    ToolButtonOptions = toolButton("ToolButtonOptions");
    ToolButtonRefreshDiskList = toolButton("ToolButtonRefreshDiskList");
    ToolButtonHelp = toolButton("ToolButtonHelp");
    ToolButtonAbout = toolButton("ToolButtonAbout");
    ToolButtonEmail = toolButton("ToolButtonEmail");
    ToolButtonSave = toolButton("ToolButtonSave");
    ToolButtonWipe = toolButton("ToolButtonWipe");
    ToolButtonOpenSavePath = toolButton("ToolButtonOpenSavePath");
    ToolButtonCreateImageFile = toolButton("ToolButtonCreateImageFile");
    ToolButtonLoadImageFile = toolButton("ToolButtonLoadImageFile");
    ToolButtonRAID = toolButton("ToolButtonRAID");
    auto* toolSpacer = new QWidget(ToolBar1);
    toolSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ToolBar1->addWidget(toolSpacer);
    PanelSearch = named<QWidget>("PanelSearch", ToolBar1);
    {
        auto* row = new QHBoxLayout(PanelSearch);
        row->setContentsMargins(0, 0, 0, 0);
        ImageSearchPopup = named<QLabel>("ImageSearchPopup", PanelSearch);
        EditSearch = named<QLineEdit>("EditSearch", PanelSearch);
        ImageSearch = named<QLabel>("ImageSearch", PanelSearch);
        ImageSpinner = named<QLabel>("ImageSpinner", PanelSearch);
        row->addWidget(ImageSearchPopup);
        row->addWidget(EditSearch);
        row->addWidget(ImageSearch);
        row->addWidget(ImageSpinner);
    }
    ToolBar1->addWidget(PanelSearch);
    setToolButtonVisible(PanelSearch, false);

    auto* central = named<QWidget>("PanelCentral", this);
    setCentralWidget(central);
    QVBoxLayout* centralColumn = columnOf(central);

    wizard_->buildLayout(central, centralColumn);
    mediaSelection_->buildLayout(wizard_->TabSheetWizardChooseMediaType(),
                                 wizard_->TabSheetWizardSelectVolume());
    saveDestination_->buildLayout(wizard_->TabSheetWizardSelectSaveVol());
    scenarios_->buildLayout(wizard_->TabSheetWizardScenario(), wizard_->TabSheetWizardDiskTools());
    resultViews_->buildLayout(wizard_->TabSheetWizardRecover());

    buildDiagnosticsPage(wizard_->TabSheetWizardDiskDiags());

    wizard_->buildNavigation(central, centralColumn);

    // Status bar with its five panels.
    StatusBar1 = named<QStatusBar>("StatusBar1", this);
    setStatusBar(StatusBar1);
    for (size_t i = 0; i < StatusBarPanels.size(); ++i) {
        const std::string name = "StatusBar1Panel" + std::to_string(i);
        QLabel* panel = named<QLabel>(name.c_str(), StatusBar1);
        // The design widths as shares of the bar: a window narrower than
        // their sum shrinks them instead of laying one over the other.
        panel->setMinimumWidth(StatusBarPanelWidths[i] / 4);
        panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        StatusBar1->addPermanentWidget(panel, StatusBarPanelWidths[i]);
        StatusBarPanels[i] = panel;
    }
    // What the two bare panels show.
    StatusBarPanels[3]->setToolTip(QString::fromStdString(kv::tr("hint_statusbuild")));
    StatusBarPanels[4]->setToolTip(QString::fromStdString(kv::tr("hint_statuscounters")));

    MainMenu1 = named<QMenuBar>("MainMenu1", this);
    setMenuBar(MainMenu1);
    PopupMenuBrowse = named<QMenu>("PopupMenuBrowse", this);
    PopupMenuSearch = named<QMenu>("PopupMenuSearch", this);
    PopupMenuDiskSel = named<QMenu>("PopupMenuDiskSel", this);
    ActionList1 = named<QObject>("ActionList1", this);
    ImageListActions = named<TImageList>("ImageListActions", 48, 48, this);
    ImageListMediaTypes = named<TImageList>("ImageListMediaTypes", 48, 48, this);
    ImageListVolumeTypes = named<TImageList>("ImageListVolumeTypes", 48, 48, this);
    ImageListScenarioTypes = named<TImageList>("ImageListScenarioTypes", 48, 48, this);
    ImageListSpinner = named<TImageList>("ImageListSpinner", 16, 16, this);
    ImageListDiskTools = named<TImageList>("ImageListDiskTools", 48, 48, this);

    const auto timer = [this](const char* name, int interval, bool on) {
        QTimer* t = named<QTimer>(name, this);
        t->setInterval(interval);
        if (on) {
            t->start();
        }
        return t;
    };
    TimerSpinner = timer("TimerSpinner", 100, false);
    TimerSearchKeyword = timer("TimerSearchKeyword", 1000, false);
    TimerStatus = timer("TimerStatus", 5000, true);
    TimerVolumeHint = timer("TimerVolumeHint", 20, false);
    TimerUSBUpdate = timer("TimerUSBUpdate", 1000, false);
    connect(TimerSpinner, &QTimer::timeout, this, &TForm1::TimerSpinnerTimer);
    connect(TimerStatus, &QTimer::timeout, this, &TForm1::TimerStatusTimer);
    connect(TimerVolumeHint, &QTimer::timeout, this, &TForm1::TimerVolumeHintTimer);
    connect(TimerUSBUpdate, &QTimer::timeout, this, &TForm1::TimerUSBUpdateTimer);

    ImageSearchPopup->installEventFilter(this);
    scenarios_->ImageScenarioDetails()->installEventFilter(this);

    // The commands, once every control they are bound to exists.
    actions_->buildActions();
    TDiskToolActions::install(*this);
}

void TForm1::buildDiagnosticsPage(QWidget* diagsPage) {
    QVBoxLayout* column = columnOf(diagsPage);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(4);
    LabelDiskDiagsTop = named<QLabel>("LabelDiskDiagsTop", diagsPage);
    PanelDiskMap = named<QFrame>("PanelDiskMap", diagsPage);
    PanelDiskMapLegend = named<QFrame>("PanelDiskMapLegend", diagsPage);
    ButtonStartStopScan = named<QPushButton>("ButtonStartStopScan", diagsPage);
    ButtonPauseResumeScan = named<QPushButton>("ButtonPauseResumeScan", diagsPage);
    LabelBurstSize = named<QLabel>("LabelBurstSize", diagsPage);
    ComboBoxScanBurst = named<QComboBox>("ComboBoxScanBurst", diagsPage);
    ComboBoxScanBurst->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ButtonBadBlocksList = named<QPushButton>("ButtonBadBlocksList", diagsPage);
    ButtonSMART = named<QPushButton>("ButtonSMART", diagsPage);
    ProgressBar1 = named<QProgressBar>("ProgressBar1", diagsPage);
    LabelStatus = named<QLabel>("LabelStatus", diagsPage);
    MemoLog = named<QPlainTextEdit>("MemoLog", diagsPage);
    MemoLog->setReadOnly(true);
    // The band, its frame and the disk's name above it need about 140
    // pixels; the legend's six kinds stand in one row.
    PanelDiskMap->setMinimumHeight(140);
    PanelDiskMapLegend->setFixedHeight(39);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonStartStopScan);
    buttons->addWidget(ButtonPauseResumeScan);
    buttons->addWidget(LabelBurstSize);
    buttons->addWidget(ComboBoxScanBurst);
    buttons->addStretch(1);
    buttons->addWidget(ButtonBadBlocksList);
    buttons->addWidget(ButtonSMART);
    column->addWidget(LabelDiskDiagsTop);
    column->addWidget(PanelDiskMap, 3);
    column->addWidget(PanelDiskMapLegend);
    column->addLayout(buttons);
    column->addWidget(ProgressBar1);
    column->addWidget(LabelStatus);
    column->addWidget(MemoLog, 1);
}

void TForm1::setToolButtonVisible(QWidget* button, bool visible) {
    // A widget on a toolbar is shown and hidden through its action.
    for (QAction* action : ToolBar1->actions()) {
        if (ToolBar1->widgetForAction(action) == button) {
            // Every change of the toolbar's own action enables or disables
            // its widget to match: it follows the button's action, so that
            // showing the button never lights up a button whose action is
            // disabled (a press would then do nothing).
            if (auto* tool = qobject_cast<QToolButton*>(button);
                tool != nullptr && tool->defaultAction() != nullptr) {
                action->setEnabled(tool->defaultAction()->isEnabled());
            }
            action->setVisible(visible);
            return;
        }
    }
}

// ---- Life cycle ----------------------------------------------------------------

void TForm1::FormCreate() {
    // A default configuration that failed its check ends the program;
    // creation goes on regardless.
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormCreate");
    if (globalConfig && globalConfig->crcError()) {
        globalLogger().Log(TLogLevel::ERROR, "CRC error in CFG => exiting");
        if (TApplication* app = TApplication::Instance()) {
            app->Terminate();
        }
    }

    std::srand(std::random_device{}());

    applyConfiguredColours();
    scenarios().PanelScenarioDetails()->setVisible(
        cfgBool("main", "PanelScenarioDetailsVisible", true));

    // Start page; the page controls show no tabs (stacked pages have none).
    wizard().PanelWizardHeader()->hide();
    wizard().PageControlWizardContent()->setCurrentWidget(wizard().TabSheetWizardWelcome());

    // Tool buttons the configuration may hide.
    setToolButtonVisible(ToolButtonOptions, cfgBool("main", "ToolButtonOptionsVisible", true));
    setToolButtonVisible(ToolButtonRefreshDiskList,
                         cfgBool("main", "ToolButtonRefreshDiskListVisible", true));
    setToolButtonVisible(ToolButtonAbout, cfgBool("main", "ToolButtonAboutVisible", true));
    setToolButtonVisible(ToolButtonRAID, cfgBool("main", "ToolButtonRaidVisible", true));
    setToolButtonVisible(ToolButtonSave, cfgBool("main", "ToolButtonSaveVisible", true));

    // The state the other parts of the window share.
    silentSave = false;
    scenarios().CheckBoxScenarioUDF()->hide();
    firstActivation = true;
    spinnerFrame = 0;
    hintTicks = 0;
    scanCompleted = false;
    saveDisk = nullptr;

    // 1024 x 768 fitted into the screen less 150 pixels each way, at least
    // the minimum size, centred.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        int32_t boxWidth = area.width() - 150;
        int32_t boxHeight = area.height() - 150;
        FitSizeToBox(1024, 768, boxWidth, boxHeight);
        resize(std::max(boxWidth, 800), std::max(boxHeight, 600));
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    treeModel.reset();
    tableModel.reset();
    selectedDisk = nullptr;
    destinationDisk = nullptr;

    // The disk manager.
    diskManager_ = createDiskManager();
    diskManager = diskManager_.get();
    diskManager_->allowOSVolume = cfgBool("main", "allowOSVolume", true);
    diskManager_->allowOSDisk = cfgBool("main", "allowOSDisk", true);

    // The engine, with this window as its listener; its calls from the
    // worker threads come over through the dispatcher.
    dispatcher_ = std::make_unique<TQtMainThreadDispatcher>();
    recovery = std::make_unique<TRecovery>();
    recovery->setDispatcher(dispatcher_.get());
    recovery->setListener(this);
    // A scan's end tells what a save of all it found would save.
    recovery->FCountResultAtScanEnd = true;

    // Cache sizes per disk type, taken only when both are given.
    for (int type = 0; type < DiskTypeCount; ++type) {
        const std::string name = DiskTypeName(static_cast<TDiskType>(type));
        const int64_t cacheSize = cfgInt64("cache", name + "_cachesize", 0);
        const int64_t readAheadSize = cfgInt64("cache", name + "_readaheadsize", 0);
        if (cacheSize > 0 && readAheadSize > 0) {
            // The engine keeps 32-bit sizes; larger values are capped.
            constexpr int64_t maxSize = std::numeric_limits<int32_t>::max();
            recovery->FCacheSettings[static_cast<size_t>(type)] = {
                static_cast<int32_t>(std::min(cacheSize, maxSize)),
                static_cast<int32_t>(std::min(readAheadSize, maxSize))};
        }
    }

    // The block map and its legend fill their panels; the diagnosis feeds
    // the map through the page's handlers.
    diskMap = new Tgraphmap(PanelDiskMap);
    diskMap->setObjectName("diskMap");
    columnOf(PanelDiskMap)->addWidget(diskMap);
    diskMapLegend = new TgraphmapLegend(PanelDiskMapLegend);
    diskMapLegend->setObjectName("diskMapLegend");
    columnOf(PanelDiskMapLegend)->addWidget(diskMapLegend);
    LabelStatus->clear();
    diskDiags = std::make_unique<TRecoveryDiags>();
    // The scanner takes a 32-bit burst size; a larger value keeps its own.
    const int64_t burst =
        cfgInt64("diskdiags", "defaultScanBurstSize", TRecoveryDiags::DefaultScanBurstSize);
    diskDiags->setScanBurstSize(burst > 0 && burst <= std::numeric_limits<int32_t>::max()
                                    ? burst
                                    : TRecoveryDiags::DefaultScanBurstSize);
    diagnostics_ = new TDiagnosticsPage(*this);

    // The log sink of the engine's log view.
    logBridge_ = std::make_shared<TLogBridge>();
    logBridge_->window = this;
    {
        std::shared_ptr<TLogBridge> bridge = logBridge_;
        auto sink = std::make_unique<TCallbackLogSink>(
            globalLogger().level(), [bridge](TLogLevel level, const std::string& text) {
                std::shared_lock guard(bridge->lock);
                if (bridge->window != nullptr) {
                    bridge->window->OnLogMessage(level, text);
                }
            });
        logSink_ = sink.get();
        globalLogger().AddSink(std::move(sink));
    }

    setCurrItem(nullptr);

    // Device arrival and removal, delivered through the event loop.
    deviceWatcher = std::make_unique<TDeviceChange>();
    deviceWatcher->OnDeviceAdded = [this](TDeviceChange*) { DevicePlugInOutEvent(nullptr); };
    deviceWatcher->OnDeviceRemoved = [this](TDeviceChange*) { DevicePlugInOutEvent(nullptr); };
    if (deviceWatcher->fd() >= 0) {
        deviceNotifier_ =
            std::make_unique<QSocketNotifier>(deviceWatcher->fd(), QSocketNotifier::Read);
        connect(deviceNotifier_.get(), &QSocketNotifier::activated, this,
                [this] { deviceWatcher->dispatch(); });
    }
    deviceRefreshCountdown = 0;

    LabelStatus->clear();
    UpdateActionStatus();

    globalLogger().Log(TLogLevel::INFO, "Form1.FormCreate done");
}

// The colours of the header and the pages from the configuration.
void TForm1::applyConfiguredColours() {
    setWidgetColor(
        wizard().PanelWizardHeader(),
        colorFromValue(cfgInt64("main", "wizardHeaderBGColor",
                                colorToValue(widgetColor(wizard().PanelWizardHeader())))));
    setWidgetColor(
        wizard().PanelWizardWelcome(),
        colorFromValue(cfgInt64("main", "wizardBGColor",
                                colorToValue(widgetColor(wizard().PanelWizardWelcome())))));
    const QColor welcomeColor = widgetColor(wizard().PanelWizardWelcome());
    setWidgetColor(
        wizard().PanelWizardWelcomeImagePanel(),
        colorFromValue(cfgInt64("main", "wizardWelcomeImageBGColor", colorToValue(welcomeColor))));
    for (const char* name :
         {"Panel3", "PanelWizardMediaType", "Panel5", "PanelWizardSelectSaveVol",
          "PanelWizardSelectVolume", "Panel4", "PanelWizardScenario", "PanelScenarioDetails"}) {
        if (auto* panel = findChild<QWidget*>(name)) {
            setWidgetColor(panel, welcomeColor);
        }
    }
    for (const char* name :
         {"PanelWizardCheck", "Panel1", "Panel2", "Panel6", "Panel7", "Panel9", "Panel10"}) {
        if (auto* panel = findChild<QWidget*>(name)) {
            setWidgetColor(panel, welcomeColor);
        }
    }
}

void TForm1::FormActivate(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormActivate");
    if (!firstActivation) {
        return;
    }
    if (toolWindows_.options != nullptr) {
        LoadAndApplyOptions(*toolWindows_.options, recovery.get());
    }
    loadViewOptionsFromConfig();
    actions().initActionTexts();
    wizard().initWizardPageContents();
    wizard().updateToolbar();
    wizard().updateWizardNavControls();
    wizard().updateWizardPageContents();
    if (toolWindows_.raid != nullptr) {
        toolWindows_.raid->setDiskManager(diskManager_.get());
        // Help works however the window was opened (the RAID button or the
        // volume page's Details).
        if (!toolWindows_.raid->OnHelp) {
            toolWindows_.raid->OnHelp = ActionHelpExecute;
        }
    }
    connectProgressForm();
    firstActivation = false;
    // Asked after the first activation is over: the dialog's own activations
    // come back here.
    showStartupNotices();
}

void TForm1::setStartupNotices(std::vector<std::string> notices) {
    startupNotices_ = std::move(notices);
}

void TForm1::showStartupNotices() {
    std::vector<std::string> notices = std::move(startupNotices_);
    startupNotices_.clear();
    if (globalConfig && !globalConfig->userFileProblem().empty()) {
        notices.insert(notices.begin(), trFmt("cfg_userfile_notused", globalConfig->userFileName(),
                                              globalConfig->userFileProblem()));
    }
    for (const std::string& notice : notices) {
        QuestionDlg(kv::tr("gui_Warning"), notice, TMsgDlgType::mtWarning,
                    {{mrOk, kv::tr("gui_OK")}});
    }
}

bool TForm1::FormCloseQuery() {
    globalLogger().Log(TLogLevel::INFO, "FormCloseQuery");
    return true;
}

void TForm1::FormClose() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormClose");
    if (diskDiags && diskDiags->isRunning()) {
        globalLogger().Log(TLogLevel::INFO, "Stopping diagnostic scan due to formclose event");
        diskDiags->stopScan();
    }
    deleteTempPathOnExit_ = cfgBool("main", "deleteTempPath", false);
}

void TForm1::FormDestroy() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormDestroy");
    // No log line reaches the window from now on.
    if (logBridge_) {
        std::unique_lock guard(logBridge_->lock);
        logBridge_->window = nullptr;
    }
    if (logSink_ != nullptr) {
        logSink_->setEnabled(false);
        logSink_ = nullptr;
    }
    // The diagnosis holds a volume mounted over a listed disk.
    if (diagnostics_ != nullptr) {
        diagnostics_->releaseDisk();
    }
    diskDiags.reset();
    deviceNotifier_.reset();
    deviceWatcher.reset();
    // The progress window may outlive this window.
    if (progressForm() != nullptr) {
        progressForm()->OnCancel = nullptr;
        progressForm()->OnVisible = nullptr;
        progressForm()->OnPaused = nullptr;
        progressForm()->OnResumed = nullptr;
    }
    resultViews().freeThumbBrowser();
    saveDestination().DeleteTempPath();
    {
        const TWaitCursor hourglass;
        // The views let go of the engine's items before the engine ends a
        // running operation; the worker's last calls still come over through
        // the dispatcher while it waits.
        setTableModel(nullptr);
        setTreeModel(nullptr);
        recovery.reset();
        diskManager = nullptr;
        diskManager_.reset();
    }
    dispatcher_.reset();
}

void TForm1::FormResize() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormResize");
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    // Closing the main window ends the application loop.
    if (TApplication* app = TApplication::Instance()) {
        app->Terminate();
    } else {
        QCoreApplication::quit();
    }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Keys that no control of the window took.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        wizard().pressDefaultButton()) {
        event->accept();
        return;
    }
    if (!event->text().isEmpty()) {
        actions().FormKeyPress(event->text().front());
    }
    QMainWindow::keyPressEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        FormActivate(this);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == scenarios().ImageScenarioDetails()) {
            scenarios().ImageScenarioDetailsClick();
            return true;
        }
        if (watched == ImageSearchPopup) {
            ImageSearchPopupClick();
            return true;
        }
        if (watched == wizard().LabelWizardWelcomeURL()) {
            wizard().LabelWizardWelcomeURLClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Operations ----------------------------------------------------------------

void TForm1::updateCaption() {
    const std::string version =
        Format("%d.%d.%d.%d", cfgInt64("version", "major", 0), cfgInt64("version", "minor", 0),
               cfgInt64("version", "build", 0), cfgInt64("version", "revision", 0));
    StatusBarPanels[3]->setText(
        QString::fromStdString(Format("r%s-%s", KV_SOURCE_REVISION, kPlatformName)));
    std::string caption = Format("%s (%s)", cfgString("appname", "long", ""), version);
    if (recovery && recovery->getDisk() != nullptr && selectedDisk != nullptr) {
        caption += Format(" - %s", selectedDisk->getName());
    }
    setWindowTitle(QString::fromStdString(caption));
}

void TForm1::setTreeModel(std::unique_ptr<TTreeModelInterface> model) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.setTreeModel");
    if (!model) {
        resultViews().resultsReleased();
    }
    // The nodes refer to the old model's objects: they go first.
    if (resultViews().resultTree() != nullptr) {
        resultViews().resultTree()->clear();
    }
    treeModel = std::move(model);
    if (treeModel && resultViews().resultTree() != nullptr) {
        resultViews().resultTree()->model()->addTopNode(treeModel->getRoot());
    }
}

void TForm1::setTableModel(std::unique_ptr<TTableModelInterface> model) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.setTableModel");
    if (resultViews().NewFileListGrid() != nullptr) {
        resultViews().NewFileListGrid()->setItemCount(0);
    }
    resultViews().thumbCountChanged(0);
    setCurrItem(nullptr);
    {
        // The old model goes while the collector cannot be reading it.
        std::lock_guard guard(modelLock);
        tableModel = std::move(model);
    }
    if (tableModel) {
        const int rows = tableModel->getRowCount();
        globalLogger().LogFmt(TLogLevel::INFO, "TForm1.setTableModel table model row count: %d",
                              rows);
        if (resultViews().NewFileListGrid() != nullptr) {
            resultViews().NewFileListGrid()->setItemCount(rows);
            resultViews().NewFileListGrid()->setRow(-1);
            resultViews().NewFileListGrid()->invalidateGrid();
        }
        resultViews().thumbCountChanged(rows);
    }
}

void TForm1::setCurrItem(TVolumeItem* item) {
    if (item == currentItem) {
        return;
    }
    currentItem = item;
    if (item != nullptr) {
        globalLogger().LogFmt(TLogLevel::INFO, "TForm1.setCurrItem=%s", item->getName());
    } else {
        globalLogger().Log(TLogLevel::INFO, "TForm1.setCurrItem=nil");
    }
    // An open properties window follows the current item.
    TFormProperties* properties = toolWindows_.properties;
    if (item != nullptr && properties != nullptr && properties->isVisible()) {
        properties->SetItem(item);
    }
    UpdateActionStatus();
}

void TForm1::UpdateActionStatus() {
    if (actions_) {
        actions_->UpdateActionStatus();
    }
}

void TForm1::OnOptionsChanged(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnOptionsChanged");
    loadViewOptionsFromConfig();
}

void TForm1::enableControls(bool /*enable*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.enableControls");
}

void TForm1::loadViewOptionsFromConfig() {
    expertMode = cfgBool("optionsform", "expertMode", false);
    if (auto* expertItem = findChild<QAction*>("MenuItemExpert")) {
        expertItem->setVisible(expertMode);
    }
    openFileInTempNoQuestion = cfgBool("openfile", "OpenFileInTempNoQuestion", false);
    resultViews().CheckBoxThumbnailsAutoEnlarge()->setChecked(
        cfgBool("thumbnailbrowser", "autoenlarge", true));
    thumbnailGeneratorEnabled = cfgBool("main", "ThumbnailGeneratorEnabled", true);
    systemThumbsEnabled = cfgBool("main", "SystemThumbsEnabled", true);
    badBlksPopupEnabled = cfgBool("main", "badBlksPopupEnabled", false);
}

void TForm1::showSpinner(bool flag) {
    globalLogger().LogFmt(TLogLevel::DEBUG, "TForm1.showSpinner flag=%d", flag ? 1 : 0);
    ImageSpinner->setVisible(flag);
    if (flag) {
        TimerSpinner->start();
    } else {
        TimerSpinner->stop();
    }
}

bool TForm1::insideEngineCall() const {
    return dispatcher_ && dispatcher_->insideBlockingCall();
}

void TForm1::OnLogMessage(TLogLevel level, const std::string& text) {
    logMessageCount_.fetch_add(1, std::memory_order_relaxed);
    // An error logged by a worker tells why its operation failed; the
    // engine's threads log directly, not through the window's listener.
    if (level == TLogLevel::ERROR && dispatcher_ && !dispatcher_->isMainThread()) {
        dispatcher_->post([this, text] { keepFirstOperationError(text); });
    }
    if (diagnostics_ != nullptr) {
        diagnostics_->logLine(level, text);
    }
    // The progress window lists what went wrong in the user's words; the
    // program's trace stays in the log file.
    if (recovery) {
        if (const std::optional<std::string> line = OperationLineForUser(level, text)) {
            recovery->fireRecoveryLogMessage(static_cast<int32_t>(level), *line);
        }
    }
}

void TForm1::DevicePlugInOutEvent(QObject* /*sender*/) {
    const bool autoRefresh = cfgBool("main", "autoRefreshDevices", true);
    globalLogger().LogFmt(
        TLogLevel::INFO,
        "TForm1.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=%d",
        autoRefresh ? 1 : 0);
    if (!autoRefresh) {
        return;
    }
    QWidget* current = wizard().PageControlWizardContent()->currentWidget();
    if (current != wizard().TabSheetWizardWelcome() &&
        current != wizard().TabSheetWizardChooseMediaType() &&
        current != wizard().TabSheetWizardSelectVolume()) {
        return;
    }
    deviceRefreshCountdown += 5;
    if (!TimerUSBUpdate->isActive()) {
        // A timer has no start event of its own: the lock begins here.
        wizard().TimerUSBUpdateStartTimer(TimerUSBUpdate);
        TimerUSBUpdate->start();
    }
    // The device settles for two seconds while the window keeps working; a
    // timer instead of a nested loop, so a second event cannot nest a second
    // refresh inside the first (it starts the two seconds again).
    if (deviceRefreshTimer_ == nullptr) {
        deviceRefreshTimer_ = new QTimer(this);
        deviceRefreshTimer_->setSingleShot(true);
        connect(deviceRefreshTimer_, &QTimer::timeout, this, &TForm1::deviceRefreshTimerTimer);
    }
    deviceRefreshTimer_->start(2000);
}

void TForm1::deviceRefreshTimerTimer() {
    // The refresh frees every listed disk. Meanwhile the toolbar may have
    // started an operation on one of them, or opened a window that reads
    // one: the refresh waits until they are done.
    TRecoveryThread* running = recovery ? recovery->getActiveRecoveryThread() : nullptr;
    if ((running != nullptr && !running->isFinished()) ||
        QApplication::activeModalWidget() != nullptr) {
        deviceRefreshTimer_->start(2000);
        return;
    }
    saveDestination().ActionrefreshdiskTreeExecute();
}

int TForm1::imageCodeToIndex(int code) {
    if (code >= 50) {
        return code - 50;
    }
    switch (code) {
        case 1:
        case 2:
            return 2;
        case 3:
            return 6;
        case 5:
        case 16:
            return 7;
        case 15:
            return 8;
        case 7:
        case 8:
        case 17:
        case 18:
            return 5;
        default:
            return code;
    }
}

void TForm1::ImageSearchPopupClick() {
    PopupMenuSearch->popup(QCursor::pos());
}

// ---- Timers --------------------------------------------------------------------

void TForm1::TimerSpinnerTimer() {
    ImageSpinner->clear();
    if (spinnerFrame < ImageListSpinner->count()) {
        ImageSpinner->setPixmap(ImageListSpinner->picture(spinnerFrame));
    }
    ++spinnerFrame;
    if (spinnerFrame >= ImageListSpinner->count()) {
        spinnerFrame = 0;
    }
}

std::string SwapStatusText(int64_t freeSwap, int64_t totalSwap) {
    if (totalSwap <= 0) {
        return kv::tr("other_noswap");
    }
    return trFmt("other_freeswap", FormatProgressText(freeSwap, totalSwap));
}

void TForm1::TimerStatusTimer() {
    // Read errors of the engine's disk, and the bad-block notice.
    if (recovery && recovery->getDisk() != nullptr) {
        const int64_t errors = recovery->getDisk()->getErrorCounter();
        if (toolWindows_.badBlocks != nullptr) {
            if (errors == 0) {
                toolWindows_.badBlocks->showAllowed = true;
            } else if (badBlksPopupEnabled && !toolWindows_.badBlocks->isVisible() &&
                       toolWindows_.badBlocks->showAllowed) {
                toolWindows_.badBlocks->show();
            }
        }
        // The translation's markers take 32-bit numbers; the count is 64-bit.
        StatusBarPanels[0]->setText(
            QString::fromStdString(trFmt("other_diskerrors", std::to_string(errors))));
    }

    // Memory and swap.
    int64_t totalMemory = 0;
    int64_t freeMemory = 0;
    int64_t totalSwap = 0;
    int64_t freeSwap = 0;
    GetMemoryStatus(totalMemory, freeMemory, totalSwap, freeSwap);
    StatusBarPanels[1]->setText(QString::fromStdString(
        trFmt("other_freemem", FormatProgressText(freeMemory, totalMemory))));
    StatusBarPanels[2]->setText(QString::fromStdString(SwapStatusText(freeSwap, totalSwap)));
    // The figures are read whole or not at all: their panels keep the room
    // for their text, the others give way.
    for (QLabel* panel : {StatusBarPanels[1], StatusBarPanels[2]}) {
        panel->setMinimumWidth(panel->fontMetrics().horizontalAdvance(panel->text()) +
                               panel->contentsMargins().left() + panel->contentsMargins().right() +
                               2 * panel->margin() + 4);
    }

    // Messages logged and errors caught by the engine.
    StatusBarPanels[4]->setText(QString::fromStdString(
        Format("%d, %d", logMessageCount(), recovery ? recovery->getFatalErrorCounter() : 0)));
}

void TForm1::TimerVolumeHintTimer() {
    if (hintTicks <= 0) {
        hintAmplitude = 10;
        ++hintTicks;
    } else if (hintAmplitude > 5) {
        const int d = std::max(20 - hintTicks, 1);
        const int swing = static_cast<int>(std::nearbyint(
            std::sin(static_cast<double>(hintTicks) / d * 2 * M_PI) * hintAmplitude));
        mediaSelection().ImageSelectVolumeHint()->move(
            mediaSelection().ImageSelectVolumeHintBack()->x() + 5 + hintAmplitude + swing,
            mediaSelection().ImageSelectVolumeHint()->y());
        if (hintTicks % 5 == 0 && hintAmplitude > 0) {
            --hintAmplitude;
        }
        ++hintTicks;
    } else {
        hintTicks = 0;
        TimerVolumeHint->stop();
    }
}

void TForm1::TimerUSBUpdateTimer() {
    if (deviceRefreshCountdown > 0) {
        --deviceRefreshCountdown;
    } else {
        // The first tick that finds the countdown at 0 ends the lock.
        TimerUSBUpdate->stop();
        wizard().TimerUSBUpdateStopTimer(TimerUSBUpdate);
    }
}

}  // namespace kv
