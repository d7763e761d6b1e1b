// The main window: its layout by control names, its creation from the
// configuration, the status bar, the timers, device events and the log sink
// that feeds the engine from any thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/main.h"
#include "app/mainactions.h"
#include "app/mediasel.h"
#include "app/resultviews.h"
#include "app/scenarios.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/environment.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/support_logcapture.h"
#include "support/config.h"

namespace kv::test_mainwindow {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that each build their own TForm1 in the body. The window is a local there, so
// it is destroyed before TearDown takes the configuration and the folder away. Log capture,
// language and configuration are process-wide, which is why SetUp renews all three.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kvmainwinXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Captured lines outlive a test; without the clear, a line from an earlier test could
        // satisfy logged().
        test::LogCapture::instance().clear();
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        // Empty defaults make a window run on its built-in values. A test that needs settings
        // calls useConfig again before it creates its window.
        useConfig("");
    }
    // This runs even when SetUp stopped at its assertion. dir_ is then empty and remove_all finds
    // nothing to delete.
    void TearDown() override {
        globalConfig.reset();
        fs::remove_all(dir_);
    }
    // The default layer holds the text; the check of its checksum only when
    // asked.
    void useConfig(const std::string& defaults, bool checkCRC = false) {
        // Both configuration layers lie in the test's own folder, so parallel test processes do
        // not share them and remove_all takes them away.
        kvtest::useTestConfig((dir_ / "default.ini").string(), defaults,
                              (dir_ / "user.ini").string(), checkCRC);
    }
    // Looks at everything captured since the last clear. A true result says that the line came at
    // some time, not when; a check that a line is absent is only worth something if the capture
    // was cleared before the step under test.
    static bool logged(const std::string& line) {
        return test::LogCapture::instance().contains(line);
    }

    fs::path dir_;
};

// Other code and tests find controls by object name, so a renamed or missing control fails here
// first. The second half checks page order, fixed sizes, the status bar and the timers on the same
// window.
TEST_F(MainWindow, EveryControlOfTheLayoutIsThereByName) {
    TForm1 window;
    struct Control {
        const char* name;
        const char* className;
    };
    // The class is compared with inherits(), so a base class name is enough: "QObject" for
    // ActionList1 accepts any object. Classes of the program need their namespace, as in
    // "kv::TImageList", because that is the name the meta object carries.
    const Control controls[] = {
        {"ToolBar1", "QToolBar"},
        {"ToolButtonOptions", "QToolButton"},
        {"ToolButtonRefreshDiskList", "QToolButton"},
        {"ToolButtonHelp", "QToolButton"},
        {"ToolButtonRAID", "QToolButton"},
        {"ToolButtonSave", "QToolButton"},
        {"ToolButtonCreateImageFile", "QToolButton"},
        {"ToolButtonLoadImageFile", "QToolButton"},
        {"ToolButtonWipe", "QToolButton"},
        {"ToolButtonOpenSavePath", "QToolButton"},
        {"ToolButtonAbout", "QToolButton"},
        {"ToolButtonEmail", "QToolButton"},
        {"PanelSearch", "QWidget"},
        {"EditSearch", "QLineEdit"},
        {"ImageSearch", "QLabel"},
        {"ImageSpinner", "QLabel"},
        {"ImageSearchPopup", "QLabel"},
        {"PanelWizardHeader", "QFrame"},
        {"ImageWizardHeaderPanel", "QLabel"},
        {"ImageWizardHeaderStep", "QLabel"},
        {"LabelWizardHeaderTitle", "QLabel"},
        {"LabelWizardHeaderText", "QLabel"},
        {"LabelWizardHeaderStep", "QLabel"},
        {"PageControlWizardContent", "QStackedWidget"},
        {"TabSheetWizardWelcome", "QWidget"},
        {"TabSheetWizardChooseMediaType", "QWidget"},
        {"TabSheetWizardSelectVolume", "QWidget"},
        {"TabSheetWizardSelectSaveVol", "QWidget"},
        {"TabSheetWizardScenario", "QWidget"},
        {"TabSheetWizardCheck", "QWidget"},
        {"TabSheetWizardRecover", "QWidget"},
        {"PageControlRecover", "QTabWidget"},
        {"TabSheetTable", "QWidget"},
        {"TabSheetThumbnails", "QWidget"},
        {"Splitter1", "QSplitter"},
        {"PanelTreeViewRecover", "QFrame"},
        {"TabSheetWizardDiskDiags", "QWidget"},
        {"PanelDiskMap", "QFrame"},
        {"PanelDiskMapLegend", "QFrame"},
        {"ButtonStartStopScan", "QPushButton"},
        {"ButtonPauseResumeScan", "QPushButton"},
        {"LabelDiskDiagsTop", "QLabel"},
        {"LabelStatus", "QLabel"},
        {"MemoLog", "QPlainTextEdit"},
        {"ComboBoxScanBurst", "QComboBox"},
        {"LabelBurstSize", "QLabel"},
        {"ButtonBadBlocksList", "QPushButton"},
        {"ButtonSMART", "QPushButton"},
        {"ProgressBar1", "QProgressBar"},
        {"TabSheetWizardDiskTools", "QWidget"},
        {"PageControlWizardNavigation", "QStackedWidget"},
        {"TabSheetWizardNavigation", "QWidget"},
        {"BitBtnWizardBack", "QPushButton"},
        {"BitBtnWizardContinue", "QPushButton"},
        {"GroupBoxLegend", "QGroupBox"},
        {"TabSheetWizardProgress", "QWidget"},
        {"LabelProgressScan", "QLabel"},
        {"ProgressBarScan", "QProgressBar"},
        {"BitBtnWizardProgressCancel", "QPushButton"},
        {"TabSheetWizardBlank", "QWidget"},
        {"StatusBar1", "QStatusBar"},
        {"MainMenu1", "QMenuBar"},
        {"PopupMenuBrowse", "QMenu"},
        {"PopupMenuSearch", "QMenu"},
        {"PopupMenuDiskSel", "QMenu"},
        {"ActionList1", "QObject"},
        {"ImageListActions", "kv::TImageList"},
        {"ImageListMediaTypes", "kv::TImageList"},
        {"ImageListVolumeTypes", "kv::TImageList"},
        {"ImageListScenarioTypes", "kv::TImageList"},
        {"ImageListSpinner", "kv::TImageList"},
        {"ImageListDiskTools", "kv::TImageList"},
        {"TimerSpinner", "QTimer"},
        {"TimerSearchKeyword", "QTimer"},
        {"TimerStatus", "QTimer"},
        {"TimerVolumeHint", "QTimer"},
        {"TimerUSBUpdate", "QTimer"},
    };
    // findChild searches the whole tree below the window, not just its direct children.
    for (const Control& c : controls) {
        QObject* control = window.findChild<QObject*>(c.name);
        // A missing control ends the test, since the next line dereferences it. A wrong class is
        // only recorded and the loop goes on to the next name.
        ASSERT_NE(control, nullptr) << c.name;
        EXPECT_TRUE(control->inherits(c.className)) << c.name << " is no " << c.className;
    }
    // findChild never returns the object it starts from, so the window's own name is checked
    // directly.
    EXPECT_EQ(window.objectName(), "Form1");

    // The pages in their order, tabs the same on both page controls.
    const QStringList pages{"TabSheetWizardWelcome",      "TabSheetWizardChooseMediaType",
                            "TabSheetWizardSelectVolume", "TabSheetWizardSelectSaveVol",
                            "TabSheetWizardScenario",     "TabSheetWizardCheck",
                            "TabSheetWizardRecover",      "TabSheetWizardDiskDiags",
                            "TabSheetWizardDiskTools"};
    // The count must match before the loop: widget(i) returns null past the last page and its name
    // is read without a check.
    ASSERT_EQ(window.wizard().PageControlWizardContent()->count(), pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(window.wizard().PageControlWizardContent()->widget(i)->objectName(), pages[i]);
    }
    EXPECT_EQ(window.wizard().PageControlWizardContent()->currentWidget(),
              window.wizard().TabSheetWizardWelcome());
    // The window is not shown yet, so isVisible() would be false for every control. isHidden()
    // tells whether this control was hidden itself.
    EXPECT_TRUE(window.wizard().PanelWizardHeader()->isHidden());
    EXPECT_EQ(window.wizard().PanelWizardHeader()->height(), 78);
    EXPECT_EQ(window.wizard().PageControlWizardNavigation()->height(), 79);
    EXPECT_EQ(window.ToolBar1->height(), 61);
    EXPECT_EQ(window.ToolButtonSave->height(), 56);
    EXPECT_GE(window.ToolButtonSave->minimumWidth(), 56);
    EXPECT_TRUE(window.scenarios().CheckBoxScenarioUDF()->isHidden());
    EXPECT_GE(window.width(), 800);
    EXPECT_GE(window.height(), 600);

    // Status bar panels and timers as laid out.
    // The panels share the bar in the design's proportions; however narrow
    // the window, none lies over another or past the bar's end.
    window.show();
    // One roomy width and the smallest one the check above allows.
    for (const int width : {1100, 800}) {
        window.resize(width, window.height());
        QCoreApplication::processEvents();
        // Forces the pending layout now; otherwise the positions read below could still belong to
        // the previous width.
        window.StatusBar1->layout()->activate();
        // Holds the end of the panel before. If panel 0 stands at x 0 and is 200 wide, right
        // becomes 200 and panel 1 must begin at 200 or later. The start value of -1 lets the first
        // panel stand at 0.
        int right = -1;
        for (int i = 0; i < 5; ++i) {
            auto* panel =
                window.StatusBar1->findChild<QLabel*>(QString("StatusBar1Panel%1").arg(i));
            ASSERT_NE(panel, nullptr) << i;
            EXPECT_GT(panel->width(), 0) << i;
            EXPECT_GE(panel->x(), right) << i << " at " << width;
            right = panel->x() + panel->width();
        }
        EXPECT_LE(right, window.StatusBar1->width()) << width;
    }
    window.hide();
    // Tool buttons are wide enough for their captions.
    window.actions().initActionTexts();
    for (QToolButton* button : {window.ToolButtonCreateImageFile, window.ToolButtonLoadImageFile}) {
        EXPECT_GE(button->sizeHint().width(),
                  button->fontMetrics().horizontalAdvance(button->text()))
            << button->text().toStdString();
        // A maximum width below the size hint would cut the caption even when the toolbar has room
        // to spare.
        EXPECT_GE(button->maximumWidth(), button->sizeHint().width())
            << button->text().toStdString();
    }
    struct Timer {
        QTimer* timer;
        int interval;
        bool active;
    };
    // Only TimerStatus runs from creation on. The others wait for an event that starts them, as
    // showSpinner(true) does for TimerSpinner.
    const Timer timers[] = {{window.TimerSpinner, 100, false},
                            {window.TimerSearchKeyword, 1000, false},
                            {window.TimerStatus, 5000, true},
                            {window.TimerVolumeHint, 20, false},
                            {window.TimerUSBUpdate, 1000, false}};
    for (const Timer& t : timers) {
        EXPECT_EQ(t.timer->interval(), t.interval) << t.timer->objectName().toStdString();
        EXPECT_EQ(t.timer->isActive(), t.active) << t.timer->objectName().toStdString();
    }
}

// The inner block ends the window's life inside the test, so that what its destruction does can be
// checked after it.
TEST_F(MainWindow, CreationLogsAndBuildsTheEngine) {
    {
        TForm1 window;
        EXPECT_NE(window.recovery, nullptr);
        // The window is the listener of the engine it creates.
        EXPECT_EQ(window.recovery->getListener(), &window);
        EXPECT_NE(diskManager, nullptr);
        EXPECT_TRUE(window.firstActivation);
        EXPECT_EQ(window.currentItem, nullptr);
        const std::vector<std::string> lines = test::LogCapture::instance().lines();
        const auto first = std::find(lines.begin(), lines.end(), "TForm1.FormCreate");
        const auto last = std::find(lines.begin(), lines.end(), "Form1.FormCreate done");
        // A line that was not found gives lines.end(). If the first is missing, first < last is
        // already false; if only the second is missing, first < last still holds, hence the
        // separate test of last.
        EXPECT_TRUE(first < last && last != lines.end());
        EXPECT_FALSE(logged("CRC error in CFG => exiting"));

        window.FormActivate(nullptr);
        EXPECT_FALSE(window.firstActivation);
    }
    // The global disk manager lives as long as the window: it is there after construction and null
    // again once the window is destroyed.
    EXPECT_EQ(diskManager, nullptr);
    EXPECT_TRUE(logged("TForm1.FormDestroy"));
}

TEST_F(MainWindow, FailedConfigurationCheckIsLogged) {
    useConfig("[main]\nx=1\n[validation]\nOEMEditChecksum=12345\n", true);
    // Makes sure that the made-up checksum really fails; without that the log check below would
    // prove nothing about the failure path.
    ASSERT_TRUE(globalConfig->crcError());
    TForm1 window;
    EXPECT_TRUE(logged("CRC error in CFG => exiting"));
    // Creation goes on regardless.
    EXPECT_TRUE(logged("Form1.FormCreate done"));
}

// Sets switches away from their defaults and looks for each in the part that uses it: the window,
// the disk manager, the engine's cache table and the toolbar. Both "false" and "0" are used as the
// off value.
TEST_F(MainWindow, ConfigurationSwitches) {
    useConfig(
        "[main]\nToolButtonSaveVisible=false\nToolButtonRaidVisible=0\n"
        "PanelScenarioDetailsVisible=false\nallowOSDisk=false\nbadBlksPopupEnabled=true\n"
        "[cache]\nRemovable_cachesize=2097152\nRemovable_readaheadsize=131072\n"
        "Fixed_cachesize=1048576\nFixed_readaheadsize=0\n"
        "[optionsform]\nexpertMode=true\n[thumbnailbrowser]\nautoenlarge=false\n");
    TForm1 window;
    // View options come with the first activation.
    EXPECT_FALSE(window.expertMode);
    window.FormActivate(nullptr);
    EXPECT_TRUE(window.expertMode);
    EXPECT_TRUE(window.badBlksPopupEnabled);
    EXPECT_FALSE(window.resultViews().CheckBoxThumbnailsAutoEnlarge()->isChecked());
    // This switch is not in the text above, so its default holds. The same goes for allowOSVolume
    // below, which stays true although allowOSDisk is turned off.
    EXPECT_TRUE(window.thumbnailGeneratorEnabled);

    EXPECT_FALSE(diskManager->allowOSDisk);
    EXPECT_TRUE(diskManager->allowOSVolume);

    // Cache sizes only when both are above 0.
    const auto& cache = window.recovery->FCacheSettings;
    // The removable pair is 2097152 and 131072, both above 0, so both are taken over.
    EXPECT_EQ(cache[static_cast<int>(TDiskType::Removable)].cacheSize, 2097152);
    EXPECT_EQ(cache[static_cast<int>(TDiskType::Removable)].readAheadSize, 131072);
    // The fixed pair has a read-ahead of 0, so the whole pair is dropped: the cache stays at its
    // default 8388608 and does not become the configured 1048576.
    EXPECT_EQ(cache[static_cast<int>(TDiskType::Fixed)].cacheSize, 8388608);
    EXPECT_EQ(cache[static_cast<int>(TDiskType::Fixed)].readAheadSize, 524288);

    // isVisible() is false for every child until the window is shown. The Options and About
    // buttons then show that only the named buttons were switched off.
    window.show();
    EXPECT_FALSE(window.ToolButtonSave->isVisible());
    EXPECT_FALSE(window.ToolButtonRAID->isVisible());
    EXPECT_TRUE(window.ToolButtonOptions->isVisible());
    EXPECT_TRUE(window.ToolButtonAbout->isVisible());
    EXPECT_TRUE(window.scenarios().PanelScenarioDetails()->isHidden());
}

TEST_F(MainWindow, CaptionAndBuildPanel) {
    useConfig("[appname]\nlong=KV Recovery\n");
    TForm1 window;
    window.updateCaption();
    // No [version] section is set, so each of the four parts falls back to 0.
    EXPECT_EQ(window.windowTitle(), "KV Recovery (0.0.0.0)");
    EXPECT_TRUE(std::regex_match(window.StatusBarPanels[3]->text().toStdString(),
                                 std::regex("r[0-9a-zA-Z]+-Linux")))
        << window.StatusBarPanels[3]->text().toStdString();

    // Replaces the global configuration under a living window. updateCaption reads it anew on each
    // call and joins major, minor, build and revision in that order.
    useConfig("[appname]\nlong=KV Recovery\n[version]\nmajor=2\nminor=1\nbuild=7\nrevision=30\n");
    window.updateCaption();
    EXPECT_EQ(window.windowTitle(), "KV Recovery (2.1.7.30)");
}

// The smallest screen the window is made for, under the offscreen platform:
// the pictures are drawn whole (the welcome logo was cut at its right edge,
// the volume hint's background was a corner of its picture) and the status
// bar's figures are not cut either. KV_SCREENSHOT_DIR keeps the picture.
TEST_F(MainWindow, AtTenTwentyFourBySevenSixtyEightNothingIsClipped) {
    // The program's own pictures, beside the test program where the window
    // looks for them; tests run in parallel processes, so each is moved into
    // place whole.
    const fs::path folder = fs::path(GetExecutionDir()) / "images";
    // Safe to repeat: a folder that is already there is no error.
    fs::create_directories(folder);
    for (const char* name : {"wiz_logo_mac.png", "wiz_hdr.png", "wiz_important.png"}) {
        // Another test process may have put the picture there already; it is then used as it is.
        if (!fs::exists(folder / name)) {
            // The process id keeps two processes from writing the same temporary file. With id
            // 4711 the first one is "4711wiz_logo_mac.png".
            const fs::path temporary = folder / (std::to_string(::getpid()) + name);
            // Overwriting covers a file left behind by an earlier process that had the same id.
            fs::copy_file(fs::path(KV_SOURCE_DIR) / "resources/images" / name, temporary,
                          fs::copy_options::overwrite_existing);
            // A rename within one folder replaces the target in one step, so no other process can
            // load a half-written picture.
            fs::rename(temporary, folder / name);
        }
    }
    TForm1 window;
    window.FormActivate(nullptr);
    window.resize(1024, 768);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Called by hand because the timer's first tick comes only after five seconds. The width
    // checks at the end need the memory and swap figures in place.
    window.TimerStatusTimer();
    QCoreApplication::processEvents();
    window.StatusBar1->layout()->activate();
    const QImage shot = window.grab().toImage();
    if (const char* shots = std::getenv("KV_SCREENSHOT_DIR")) {
        shot.save(QString::fromStdString(std::string(shots) + "/welcome-1024x768.png"));
    }
    // resize() cannot go below the window's minimum size. A layout that needs more than 1024 would
    // leave the window wider, and the checks below would then pass without meaning anything.
    ASSERT_LE(window.width(), 1024);

    const auto* logo = window.findChild<QLabel*>("ImageWizardWelcome");
    ASSERT_NE(logo, nullptr);
    ASSERT_FALSE(logo->pixmap().isNull()) << "the logo picture was not found";
    // The size on screen, not the pixel count: a picture 600 pixels wide with a device pixel ratio
    // of 2 takes up 300.
    QRect drawn(QPoint(0, 0), logo->pixmap().deviceIndependentSize().toSize());
    // Moves the rectangle to where a centred label draws its picture, so an oversized picture
    // sticks out on both sides and fails the containment check.
    drawn.moveCenter(logo->rect().center());
    EXPECT_TRUE(logo->rect().contains(drawn)) << logo->width() << " < " << drawn.width();
    EXPECT_TRUE(logo->parentWidget()->rect().contains(logo->geometry()));
    // The label may fit its parent and still be covered or cut by another widget; then its visible
    // region is smaller than its rectangle.
    EXPECT_EQ(logo->visibleRegion(), QRegion(logo->rect()));
    // In the picture too: the logo's last column holds some of it, the
    // column after it is the panel's own colour.
    const QPoint topRight = logo->mapTo(&window, drawn.topRight());
    // Samples three pixels to the right of the picture's last column, at half its height. A
    // picture running on past its expected edge would show there instead of the panel's colour.
    const QColor panel = shot.pixelColor(topRight.x() + 3, topRight.y() + drawn.height() / 2);
    EXPECT_EQ(panel, window.findChild<QWidget*>("PanelWizardWelcomeImagePanel")
                         ->palette()
                         .color(QPalette::Window));

    const QLabel* back = window.mediaSelection().ImageSelectVolumeHintBack();
    // A label that does not scale shows only part of a picture larger than itself, so either
    // scaling is on or the picture has to fit at its full size.
    EXPECT_TRUE(back->hasScaledContents() ||
                back->rect().contains(QRect(QPoint(0, 0), back->pixmap().size())));

    for (const QLabel* figures : {window.StatusBarPanels[1], window.StatusBarPanels[2]}) {
        EXPECT_GE(figures->contentsRect().width(),
                  figures->fontMetrics().horizontalAdvance(figures->text()))
            << figures->text().toStdString();
    }
}

// A disk whose reads the test can make fail.
std::unique_ptr<TImageDisk> makeImageDisk(const fs::path& file) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file has its full 65536 bytes before the disk object is made from it.
    std::ofstream(file, std::ios::binary) << std::string(64 * 1024, '\0');
    return std::make_unique<TImageDisk>(file.string());
}

// Drives the status timer's handler by hand through a fixed story: no disk, a disk with errors, a
// disk without, and errors while the notice is switched off.
TEST_F(MainWindow, StatusTimerShowsErrorsMemoryAndCounters) {
    TForm1 window;
    TBadBlksFrm notice;
    // Only the notice window is supplied; the other three tool windows stay null because the
    // status timer is all that runs here.
    window.setToolWindows({nullptr, nullptr, nullptr, &notice});
    window.badBlksPopupEnabled = true;

    window.TimerStatusTimer();
    EXPECT_TRUE(window.StatusBarPanels[0]->text().isEmpty());  // no disk yet
    EXPECT_TRUE(window.StatusBarPanels[1]->text().startsWith("Free memory: "));
    EXPECT_TRUE(window.StatusBarPanels[1]->text().contains(" of "));
    // Both forms are accepted since the machine running the test may have no swap. The two calls
    // below check each form with fixed numbers.
    EXPECT_TRUE(window.StatusBarPanels[2]->text().startsWith("Free swap: ") ||
                window.StatusBarPanels[2]->text() == "Swap: none");
    // Without swap there is no share to show.
    EXPECT_EQ(SwapStatusText(0, 0), "Swap: none");
    EXPECT_EQ(SwapStatusText(512, 1024), "Free swap: " + FormatProgressText(512, 1024));
    std::smatch counters;
    // The match results point into this string, so it must be a named variable that lives as long
    // as they are read.
    const std::string panel4 = window.StatusBarPanels[4]->text().toStdString();
    ASSERT_TRUE(std::regex_match(panel4, counters, std::regex("([0-9]+), ([0-9]+)"))) << panel4;
    EXPECT_GT(std::stoll(counters[1]), 0);
    // Not an equality: lines may have been logged after the panel's text was made.
    EXPECT_LE(std::stoll(counters[1]), window.logMessageCount());
    EXPECT_EQ(counters[2], "0");

    // Read errors show the notice once per run of errors.
    auto failing = makeImageDisk(dir_ / "failing.img");
    // The engine gets a plain pointer and the test keeps ownership, so the disk must be taken out
    // of the engine before it is freed.
    ASSERT_TRUE(window.recovery->setDisk(failing.get()));
    failing->incErrorCounter(2);
    window.TimerStatusTimer();
    EXPECT_EQ(window.StatusBarPanels[0]->text(), "Disk errors: 2");
    EXPECT_TRUE(notice.isVisible());
    // Showing the notice clears showAllowed. That flag keeps the next tick from reopening it after
    // the user closes it, although the error count is still 2.
    EXPECT_FALSE(notice.showAllowed);
    notice.hide();
    window.TimerStatusTimer();
    EXPECT_FALSE(notice.isVisible());

    // A disk that reads cleanly arms it again.
    auto clean = makeImageDisk(dir_ / "clean.img");
    // The new disk has an error count of 0, and a tick that sees 0 sets showAllowed again.
    ASSERT_TRUE(window.recovery->setDisk(clean.get()));
    window.TimerStatusTimer();
    EXPECT_EQ(window.StatusBarPanels[0]->text(), "Disk errors: 0");
    EXPECT_TRUE(notice.showAllowed);
    EXPECT_FALSE(notice.isVisible());

    // Not shown while the view options switch it off.
    window.badBlksPopupEnabled = false;
    clean->incErrorCounter(1);
    window.TimerStatusTimer();
    EXPECT_FALSE(notice.isVisible());
    // With the option off, the error does not use up the permission, so showAllowed stays true.
    EXPECT_TRUE(notice.showAllowed);

    // The locals are destroyed in reverse order, both disks before the window. Without this the
    // engine would still point at a freed disk while the window is taken down.
    window.recovery->setDisk(nullptr);
}

TEST_F(MainWindow, ImageCodesBecomeIconIndexes) {
    // Pairs of code and expected index. Several codes share one picture: 7, 8, 17 and 18 all give
    // 5. From 50 on the index is the code less 50, so 50 gives 0 and 73 gives 23, while 49 still
    // stands for itself.
    const std::pair<int, int> codes[] = {{0, 0},  {1, 2},  {2, 2},   {3, 6},  {5, 7},
                                         {16, 7}, {15, 8}, {7, 5},   {8, 5},  {17, 5},
                                         {18, 5}, {4, 4},  {49, 49}, {50, 0}, {73, 23}};
    for (const auto& [code, index] : codes) {
        EXPECT_EQ(TForm1::imageCodeToIndex(code), index) << code;
    }
}

TEST_F(MainWindow, VolumeHintSwingsAndStops) {
    TForm1 window;
    // Known places make the expected positions plain sums. The hint starts at 0, away from the
    // picture's left edge at 40, so its first move can be told apart.
    window.mediaSelection().ImageSelectVolumeHintBack()->move(40, 10);
    window.mediaSelection().ImageSelectVolumeHint()->move(0, 10);
    // Started only so that the handler has a timer to stop. The event loop does not run here, so
    // every tick is one of the calls below.
    window.TimerVolumeHint->start();
    std::vector<int> positions;
    for (int tick = 1; tick <= 27; ++tick) {
        window.TimerVolumeHintTimer();
        positions.push_back(window.mediaSelection().ImageSelectVolumeHint()->x());
        // Call 27 is the one that stops the timer, so it is left out of this check.
        if (tick < 27) {
            EXPECT_TRUE(window.TimerVolumeHint->isActive()) << tick;
        }
    }
    EXPECT_FALSE(window.TimerVolumeHint->isActive());
    // The tick count and the amplitude return to their starting state or end value with the last
    // call: the amplitude has gone from 7 to 6 after tick 20 and to 5 after tick 25.
    EXPECT_EQ(window.hintTicks, 0);
    EXPECT_EQ(window.hintAmplitude, 5);
    // The first tick only starts the swing.
    EXPECT_EQ(positions[0], 0);
    // From tick 19 of the swing on (call 20) the hint rests at the left edge
    // + 5 + amplitude; the amplitude steps down after ticks 20 and 25.
    EXPECT_EQ(positions[19], 40 + 5 + 7);
    EXPECT_EQ(positions[20], 40 + 5 + 7);
    // Call 22 is the first with the smaller amplitude: the hint goes from 52 to 51 and stays
    // there. The last call only stops the timer and does not move it.
    EXPECT_EQ(positions[21], 40 + 5 + 6);
    EXPECT_EQ(positions[25], 40 + 5 + 6);
    EXPECT_EQ(positions[26], positions[25]);
    // It swings before that.
    EXPECT_NE(std::set<int>(positions.begin() + 1, positions.begin() + 19).size(), 1u);
}

TEST_F(MainWindow, TheWarningBadgeStandsCentredOnItsPicture) {
    TForm1 window;
    const QLabel* back = window.mediaSelection().ImageSelectVolumeHintBack();
    const QLabel* badge = window.mediaSelection().ImageSelectVolumeHint();
    EXPECT_EQ(badge->geometry().center(), back->geometry().center());
    // Where the swing ends, too.
    window.TimerVolumeHint->start();
    // Ends only because the handler stops the timer itself; a change that leaves it running would
    // make this loop endless.
    while (window.TimerVolumeHint->isActive()) {
        window.TimerVolumeHintTimer();
    }
    EXPECT_EQ(badge->geometry().center(), back->geometry().center());
    EXPECT_TRUE(badge->hasScaledContents());
}

TEST_F(MainWindow, ToolButtonsKeepTheirPlacesWhenAPageShowsItsOwn) {
    // At 1024 x 768 a button that moves when Save and Wipe appear takes the
    // click meant for the button that stood there.
    TForm1 window;
    window.FormActivate(nullptr);
    window.resize(1024, 768);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Switches the page as the wizard does, then settles the toolbar. Without the forced layout,
    // places() could read positions from the page before.
    const auto showPage = [&window](QWidget* page) {
        window.wizard().setWizardContentPage(page);
        window.wizard().updateToolbar();
        QCoreApplication::processEvents();
        window.ToolBar1->layout()->activate();
    };
    // Maps each visible button's name to its x. The name prefix leaves out buttons that Qt adds to
    // a toolbar itself, such as the one for overflowing items.
    const auto places = [&window] {
        std::map<std::string, int> x;
        for (QToolButton* button : window.ToolBar1->findChildren<QToolButton*>()) {
            if (button->isVisible() && button->objectName().startsWith("ToolButton")) {
                x[button->objectName().toStdString()] = button->x();
            }
        }
        return x;
    };
    showPage(window.wizard().TabSheetWizardScenario());
    const std::map<std::string, int> before = places();
    // Guards against an empty map, with which the comparison loops below would pass without
    // comparing anything.
    ASSERT_TRUE(before.count("ToolButtonAbout"));
    showPage(window.wizard().TabSheetWizardRecover());
    std::map<std::string, int> recover = places();
    ASSERT_TRUE(recover.count("ToolButtonSave"));
    ASSERT_TRUE(recover.count("ToolButtonWipe"));
    for (const auto& [name, x] : before) {
        // A button that is gone from this page reads as 0 through operator[], which shows up as a
        // moved button.
        EXPECT_EQ(recover[name], x) << name;
    }
    // The volume page's own buttons stand where the Recover page's do.
    showPage(window.wizard().TabSheetWizardSelectVolume());
    std::map<std::string, int> volume = places();
    for (const auto& [name, x] : before) {
        EXPECT_EQ(volume[name], x) << name;
    }
    ASSERT_TRUE(volume.count("ToolButtonCreateImageFile"));
    EXPECT_EQ(volume["ToolButtonCreateImageFile"], recover["ToolButtonSave"]);
}

TEST_F(MainWindow, DeviceEventsLockTheWizardOnlyOnTheDiskPages) {
    // With automatic refresh off, the event is logged and nothing else happens, whatever page is
    // shown.
    useConfig("[main]\nautoRefreshDevices=false\n");
    {
        TForm1 window;
        window.DevicePlugInOutEvent(nullptr);
        EXPECT_TRUE(
            logged("TForm1.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=0"));
        EXPECT_EQ(window.deviceRefreshCountdown, 0);
        EXPECT_FALSE(window.TimerUSBUpdate->isActive());
    }
    useConfig("");
    TForm1 window;
    // Refresh is on by default, but this page is not one of the disk pages, so the event starts
    // neither countdown nor timer.
    window.wizard().PageControlWizardContent()->setCurrentWidget(
        window.wizard().TabSheetWizardScenario());
    window.DevicePlugInOutEvent(nullptr);
    EXPECT_TRUE(
        logged("TForm1.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=1"));
    EXPECT_EQ(window.deviceRefreshCountdown, 0);
    EXPECT_FALSE(window.TimerUSBUpdate->isActive());

    window.wizard().PageControlWizardContent()->setCurrentWidget(
        window.wizard().TabSheetWizardSelectVolume());
    window.DevicePlugInOutEvent(nullptr);
    window.DevicePlugInOutEvent(nullptr);
    // Two events in a row set the countdown to 10 again and do not add up to 20.
    EXPECT_EQ(window.deviceRefreshCountdown, 10);
    EXPECT_TRUE(window.TimerUSBUpdate->isActive());
    // Each tick takes one off, from 10 down to 0. The timer is still active then, so the lock
    // takes eleven ticks to end, not ten.
    for (int tick = 1; tick <= 10; ++tick) {
        window.TimerUSBUpdateTimer();
    }
    EXPECT_EQ(window.deviceRefreshCountdown, 0);
    // The first tick that finds the countdown at 0 ends the lock.
    EXPECT_TRUE(window.TimerUSBUpdate->isActive());
    window.TimerUSBUpdateTimer();
    EXPECT_FALSE(window.TimerUSBUpdate->isActive());
}

TEST_F(MainWindow, DeviceRefreshWaitsForAWindowThatMayReadTheDisks) {
    TForm1 window;
    window.wizard().PageControlWizardContent()->setCurrentWidget(
        window.wizard().TabSheetWizardSelectVolume());
    // A modal window opened from the toolbar just after a device came: the
    // disks it may read are not freed under it.
    QDialog modal(&window);
    // Starts as true so that the check can pass only if the code inside the dialog ran and found
    // no refresh.
    bool refreshedWhileOpen = true;
    // A zero timer fires once exec() below runs its event loop, so the device event arrives while
    // the dialog is already open.
    QTimer::singleShot(0, &modal, [&] {
        window.DevicePlugInOutEvent(nullptr);
        // qWait keeps the event loop running. At one tick a second TimerUSBUpdate gets two chances
        // to refresh, and must pass up both.
        QTest::qWait(2600);
        refreshedWhileOpen = logged("TForm1.ActionRefreshDiskTree");
        modal.accept();
    });
    modal.exec();
    EXPECT_FALSE(refreshedWhileOpen);
    // The refresh is put off, not dropped: it has to follow once the dialog is closed.
    EXPECT_TRUE(QTest::qWaitFor([] { return logged("TForm1.ActionRefreshDiskTree"); }, 10000));
}

TEST_F(MainWindow, LogLinesFromOtherThreadsNeverWaitForTheWindow) {
    auto window = std::make_unique<TForm1>();
    // Creating the window logs lines of its own, so only the growth from here on counts.
    const int64_t before = window->logMessageCount();
    // The main thread does not run its event loop while the worker logs: a
    // sink that waited for the window would never come back.
    auto worker = std::async(std::launch::async, [] {
        for (int i = 0; i < 5000; ++i) {
            globalLogger().LogFmt(TLogLevel::INFO, "worker line %d", i);
        }
    });
    // The limit turns a blocked sink into a reported failure at this line. The main thread waits
    // here without handling events, which is just the state the sink must cope with.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // At least 5000 and not exactly, since other code may log in the meantime.
    EXPECT_GE(window->logMessageCount() - before, 5000);

    // The sink outlives the window: lines logged later reach nothing.
    window.reset();
    auto after = std::async(std::launch::async, [] {
        for (int i = 0; i < 100; ++i) {
            globalLogger().Log(TLogLevel::INFO, "line after the window");
        }
    });
    // Waits for the worker and would pass on an exception thrown there. The same line is then
    // logged from the main thread as well.
    after.get();
    globalLogger().Log(TLogLevel::INFO, "line after the window");
}

TEST_F(MainWindow, ClosingIsNeverRefused) {
    TForm1 window;
    window.show();
    // close() returns false when the close event is refused. The two log lines show that both
    // handlers ran on the way.
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(logged("FormCloseQuery"));
    EXPECT_TRUE(logged("TForm1.FormClose"));
}

TEST_F(MainWindow, TemporaryFolderGoesAtShutDownThoughTheConfigurationWentFirst) {
    // The program frees its configuration before it destroys its windows.
    useConfig("[main]\ndeleteTempPath=true\n");
    const fs::path temp = dir_ / "kvtemp";
    fs::create_directories(temp / "sub");
    // A file inside a subfolder makes sure the removal goes all the way down; deleting an empty
    // folder would not be enough.
    std::ofstream(temp / "sub" / "file") << "x";
    auto window = std::make_unique<TForm1>();
    window->recovery->FTempFolder = temp.string();
    window->show();
    window->close();
    // From here on the window cannot ask the configuration whether to delete the folder, so it
    // must have taken that setting over earlier.
    globalConfig.reset();
    window.reset();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(logged("DeleteTempPath: " + temp.string() + " ; active=1"));
}

// A table of rows that tells when it is freed.
class CountingTable : public TTableModelInterface {
public:
    // The counter is kept by reference and raised in the destructor, so it has to outlive every
    // table that uses it.
    CountingTable(int rows, int& freed) : rows_(rows), freed_(freed) {}
    ~CountingTable() override { ++freed_; }
    int getRowCount() override { return rows_; }
    int getColumnCount() override { return 7; }
    void getCellText(int, int, std::string& text) override { text.clear(); }
    void getColumnTitle(int, std::string& text) override { text.clear(); }
    int getImageIndex(int) override { return 0; }
    TBaseObject* getRowObject(int) override { return nullptr; }

private:
    int rows_;
    int& freed_;
};

TEST_F(MainWindow, TableModelIsReplacedUnderTheModelLock) {
    // Declared before the inner block because the window frees its last model at the block's end
    // and still writes to this counter.
    int freed = 0;
    {
        TForm1 window;
        window.setTableModel(std::make_unique<CountingTable>(12, freed));
        EXPECT_TRUE(logged("TForm1.setTableModel table model row count: 12"));
        // While the collector thread holds the lock, the model stays.
        std::unique_lock collector(window.modelLock);
        auto replacing = std::async(std::launch::async, [&window, &freed] {
            window.setTableModel(std::make_unique<CountingTable>(3, freed));
        });
        EXPECT_EQ(replacing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // Kept as EXPECT: returning here would destroy the future, which waits for its thread,
        // while the lock that thread needs is still held.
        EXPECT_EQ(freed, 0);
        // Must come before get(); the other way round, each thread would wait for the other for
        // ever.
        collector.unlock();
        replacing.get();
        // The 12-row table went when the 3-row one took its place. Setting null below frees that
        // one too and brings the count to 2.
        EXPECT_EQ(freed, 1);
        window.setTableModel(nullptr);
        EXPECT_EQ(freed, 2);
        EXPECT_EQ(window.tableModel, nullptr);
        // Left in the window on purpose, so that the third free can come only from the window's
        // destruction.
        window.setTableModel(std::make_unique<CountingTable>(1, freed));
    }
    EXPECT_EQ(freed, 3);  // the window frees the model it holds
}

TEST_F(MainWindow, CurrentItemAndSpinner) {
    TForm1 window;
    // Drops the lines written during creation, so the absence checked below concerns this one
    // call.
    test::LogCapture::instance().clear();
    window.setCurrItem(nullptr);  // already the current one: nothing happens
    EXPECT_FALSE(logged("TForm1.setCurrItem=nil"));

    // The list must hold exactly the three frames added here for the frame number below to come
    // out right.
    TImageList& spinner = *window.ImageListSpinner;
    QPixmap frame(16, 16);
    frame.fill(Qt::gray);
    spinner.add(frame);
    spinner.add(frame);
    spinner.add(frame);
    window.showSpinner(true);
    EXPECT_TRUE(window.TimerSpinner->isActive());
    // Starting at frame 0, the four ticks lead to 1, 2, 0 and 1.
    for (int tick = 0; tick < 4; ++tick) {
        window.TimerSpinnerTimer();
    }
    EXPECT_EQ(window.spinnerFrame, 1);  // wrapped after the third frame
    window.showSpinner(false);
    EXPECT_FALSE(window.TimerSpinner->isActive());
    EXPECT_TRUE(window.ImageSpinner->isHidden());
}

}  // namespace
}  // namespace kv::test_mainwindow
