// The main window as the engine's listener: questions and their answers,
// cancel and pause through the progress window, the end of every kind of
// worker thread, and log lines from a busy worker while the next operation
// starts. The engine runs fake operations on real worker threads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/questions.h"
#include "app/savedest.h"
#include "app/wizard.h"
#include "carving/mimetypes.h"
#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/models.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/support_logcapture.h"
#include "readers/registerall.h"
#include "support/config.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

namespace kv::test_listener {
namespace {

namespace fs = std::filesystem;

// A worker thread of any kind, named as the engine's thread classes are,
// that runs the body it is given as its operation and reports the outcome
// it is given, as the disk tools do.
class TFakeThread : public TRecoveryThread {
public:
    TFakeThread(const char* className, TRecovery* recovery, std::function<void()> body,
                bool succeeds)
        : TRecoveryThread(className, recovery), body_(std::move(body)), succeeds_(succeeds) {}
    void go() { Start(); }

protected:
    void Execute() override {
        runOperation(
            [this] {
                body_();
                setSuccess(succeeds_);
            },
            "%s");
    }

private:
    std::function<void()> body_;
    bool succeeds_;
};

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvlistenerXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        useConfig("");
        progress_ = std::make_unique<TProgressForm>();
        window_ = std::make_unique<TForm1>();
        window_->setToolWindows({progress_.get()});
        window_->connectProgressForm();
        setQuestionHandler([this](const TQuestion& q) {
            questions_.push_back(q);
            if (q.caption == tr("other_fileexists")) {
                hiddenDuringQuestion_ = !progress_->isVisible();
                return overwriteAnswer_;
            }
            if (q.caption == tr("gui_Error") && q.buttons.size() == 3) {
                return diskFullAnswer_;
            }
            return mrOk;
        });
    }
    void TearDown() override {
        setQuestionHandler(nullptr);
        window_.reset();
        progress_.reset();
        globalConfig.reset();
        globalLanguage = std::make_unique<TLanguage>();
        fs::remove_all(dir_);
    }
    void useConfig(const std::string& defaults) {
        kvtest::useTestConfig((dir_ / "default.ini").string(), defaults);
    }
    TRecovery& engine() { return *window_->recovery; }
    TRecoveryThread* start(const char* kind, std::function<void()> body, bool succeeds = false) {
        return engine().startRecoveryThread([&]() -> std::unique_ptr<TRecoveryThread> {
            auto thread = std::make_unique<TFakeThread>(kind, &engine(), std::move(body), succeeds);
            thread->go();
            return thread;
        });
    }
    // Runs the script inside the progress window's modal show.
    void showModalWhile(std::function<void()> script) {
        QTimer::singleShot(0, progress_.get(), std::move(script));
        progress_->ShowModal();
    }
    std::vector<std::string> informationTexts() const {
        return kvtest::InformationTexts(questions_);
    }

    fs::path dir_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TForm1> window_;
    std::vector<TQuestion> questions_;
    TModalResult overwriteAnswer_ = mrYesToAll;
    TModalResult diskFullAnswer_ = mrIgnore;
    bool hiddenDuringQuestion_ = false;
};

TEST_F(Listener, QuestionsAreAskedOnTheMainThreadAndAnswered) {
    struct Case {
        TModalResult overwrite;
        int expectedOverwrite;
        TModalResult diskFull;
        int expectedDiskFull;
    };
    const Case cases[] = {
        {mrYesToAll, 4, mrIgnore, 0},
        {mrNo, 2, mrCancel, 1},
        {mrCancel, 3, mrNone, 1},
        {mrNoToAll, 5, mrIgnore, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedOverwrite);
        questions_.clear();
        overwriteAnswer_ = c.overwrite;
        diskFullAnswer_ = c.diskFull;
        engine().FOverwriteAnswer = oaNone;
        std::atomic<int> overwrite{-1};
        std::atomic<int> diskFull{-1};
        hiddenDuringQuestion_ = false;
        start("TSaveRecoveryThread", [&] {
            overwrite = engine().fireRecoveryConfirmOverwrite("/out/a.txt");
            diskFull = engine().fireRecoveryDiskFull("/out/b.bin", 5 * 1048576);
        });
        showModalWhile([] {});
        engine().waitForActiveRecoveryThread();
        EXPECT_EQ(overwrite.load(), c.expectedOverwrite);
        EXPECT_EQ(diskFull.load(), c.expectedDiskFull);
        EXPECT_TRUE(hiddenDuringQuestion_);
        ASSERT_GE(questions_.size(), 2u);
        EXPECT_EQ(questions_[0].text, trFmt("other_confirmoverwrite", "/out/a.txt"));
        ASSERT_EQ(questions_[0].buttons.size(), 5u);
        EXPECT_EQ(questions_[0].buttons[2].caption, "Yes to all");
        EXPECT_EQ(questions_[1].buttons[1].caption, "Ignore");
        EXPECT_EQ(questions_[1].text, trFmt("other_DiskFull", "5.00M", "0.00B", "/out/b.bin"));
    }
}

TEST_F(Listener, CancelMakesProgressAnswerFalse) {
    std::atomic<int> reports{0};
    std::atomic<bool> sawFalse{false};
    start("TScanRecoveryThread", [&] {
        while (engine().fireProgressEvent(true, 10.0)) {
            ++reports;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sawFalse = true;
    });
    showModalWhile([&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return reports.load() > 0; }, 10000));
        progress_->BitBtnCancel->click();
    });
    engine().waitForActiveRecoveryThread();
    EXPECT_TRUE(sawFalse.load());
    EXPECT_TRUE(progress_->isClosing());
}

TEST_F(Listener, PauseBlocksTheWorkerUntilResume) {
    std::atomic<int> reports{0};
    int whilePausedBefore = -1;
    int whilePausedAfter = -1;
    bool resumedAgain = false;
    start("TScanRecoveryThread", [&] {
        while (engine().fireProgressEvent(true, 10.0)) {
            ++reports;
        }
    });
    showModalWhile([&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return reports.load() > 0; }, 10000));
        progress_->BitBtnPause->click();
        // Give the worker time to reach its next report, where it stops.
        QTest::qWait(200);
        whilePausedBefore = reports.load();
        QTest::qWait(300);
        whilePausedAfter = reports.load();
        progress_->BitBtnPause->click();
        resumedAgain = QTest::qWaitFor([&] { return reports.load() > whilePausedAfter; }, 10000);
        progress_->BitBtnCancel->click();
    });
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(whilePausedBefore, whilePausedAfter);
    EXPECT_TRUE(resumedAgain);
}

TEST_F(Listener, ClosingAfterCancelDoesNotLeaveTheFinishedHandlerWaiting) {
    std::atomic<bool> release{false};
    bool showReturnedEarly = false;
    start("TSaveRecoveryThread", [&] {
        while (!release) {
            engine().fireProgressEvent(true, 5.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool returned = false;
    showModalWhile([&] {
        progress_->BitBtnCancel->click();
        progress_->close();
        QTest::qWait(50);
        showReturnedEarly = returned;
        release = true;
    });
    returned = true;
    engine().waitForActiveRecoveryThread();
    EXPECT_FALSE(showReturnedEarly);
    EXPECT_EQ(informationTexts().size(), 1u);
}

TEST_F(Listener, WaitingForAnOperationThatDidNotStartDoesNotHang) {
    // Nothing would close the window: a watchdog does, and tells.
    bool closedByWatchdog = false;
    const auto waitWithWatchdog = [&] {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            closedByWatchdog = true;
            progress_->Close();
        });
        watchdog.start(3000);
        window_->waitForOperation();
    };
    // Before any operation, and after one that has ended and was handled
    // (the engine refused the next and still has the old one).
    waitWithWatchdog();
    EXPECT_FALSE(closedByWatchdog);
    start("TSaveRecoveryThread", [] {});
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    questions_.clear();
    waitWithWatchdog();
    EXPECT_FALSE(closedByWatchdog);
    EXPECT_FALSE(progress_->isVisible());
    EXPECT_TRUE(questions_.empty()) << "the old operation's end is not told again";
}

// The end of a save names the destination folder, without a trailing "/".
std::string whereSaved(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return trFmt("other_savethread_where", folder);
}

TEST_F(Listener, FinishedHandlerShowsTheMessageOfEveryThreadKind) {
    struct Case {
        const char* kind;
        bool succeeds;        // the outcome the thread reports
        std::string message;  // empty: no message
        bool volumePage;
    };
    const Case cases[] = {
        {"TSaveRecoveryThread", false, "7 files were saved. " + whereSaved(engine().FSaveFolder),
         false},
        {"TCreateFolderReportRecoveryThread", false,
         tr("other_CreateFolderReportThread_finishedmsg"), false},
        {"TWipeRecoveryThread", false, "7 items were wiped.", false},
        {"TWipeDiskRecoveryThread", false, "The disk wipe has finished: 1.00M overwritten.", true},
        {"TScanRecoveryThread", false,
         tr("other_scandeletedfiles_finishedmsg") + "\n\n" +
             trFmt("other_scan_foundcount", "0", "0"),
         false},
        {"TCreateImageKESTRALVINOXThread", false, tr("other_CreateImageThread_finishedmsg_error"),
         false},
        {"TCreateImageKESTRALVINOXThread", true, tr("other_CreateImageThread_finishedmsg_success"),
         false},
        // The disk tools that write a disk say how much they wrote.
        {"TRestoreImageKESTRALVINOXThread", false,
         tr("other_RestoreImageThread_finishedmsg_error") + " 1.00M were written.", true},
        {"TRestoreImageKESTRALVINOXThread", true,
         "The disk image was restored. 1.00M were written.", true},
        {"TCopyDiskRecoveryThread", false,
         tr("other_CopyDiskThread_finishedmsg_error") + " 1.00M were written.", true},
        {"TCopyDiskRecoveryThread", true, "The disk was copied. 1.00M were written.", true},
        {"TCleanupDiskRecoveryThread", false, tr("other_CleanupDiskThread_finishedmsg_error"),
         false},
        {"TCleanupDiskRecoveryThread", true, tr("other_CleanupDiskThread_finishedmsg_success"),
         false},
        {"TRefreshDiskRecoveryThread", false, tr("other_RefreshDiskThread_finishedmsg_error"),
         false},
        {"TRefreshDiskRecoveryThread", true, tr("other_RefreshDiskThread_finishedmsg_success"),
         false},
        {"TSearchItemsThread", false, "", false},
    };
    engine().FScanType = scanDeletedFiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.succeeds ? " succeeded" : " failed"));
        questions_.clear();
        window_->wizard().PageControlWizardContent()->setCurrentWidget(
            window_->wizard().TabSheetWizardWelcome());
        window_->fCopyDiskSelected = true;
        window_->scanCompleted = !std::string(c.kind).starts_with("TScan");
        window_->wizard().LabelWizardHeaderTitle()->setText("Header before");
        window_->wizard().LabelWizardHeaderStep()->setText("Step 6");
        window_->mediaSelection().LabelWizardSelectVolumeImportant()->setText("Note before");
        // The counts are this operation's: set while it runs.
        start(
            c.kind,
            [this] {
                engine().ProcessedFiles = 7;
                engine().ProcessedBytes = 1 << 20;
            },
            c.succeeds);
        showModalWhile([] {});
        engine().waitForActiveRecoveryThread();
        const std::vector<std::string> texts = informationTexts();
        if (c.message.empty()) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], c.message);
            EXPECT_EQ(questions_[0].caption, "Information");
        }
        EXPECT_EQ(window_->wizard().PageControlWizardContent()->currentWidget() ==
                      window_->wizard().TabSheetWizardSelectVolume(),
                  c.volumePage);
        // Back on the volume page no disk is chosen, so no copy either.
        EXPECT_EQ(window_->fCopyDiskSelected, !c.volumePage);
        EXPECT_EQ(window_->scanCompleted, std::string(c.kind) == "TScanRecoveryThread");
        // The disk tools leave the page's header, or give the volume page's
        // where they return there; a search shows its own; the others
        // announce the recover step.
        const std::string kind = c.kind;
        const bool diskTool =
            kind.find("Image") != std::string::npos || kind.find("Disk") != std::string::npos;
        const std::string header = kind == "TSearchItemsThread" ? tr("core_SearchResults")
                                   : !diskTool                  ? tr("wiz_save")
                                   : c.volumePage               ? tr("wiz_volume")
                                                                : "Header before";
        EXPECT_EQ(window_->wizard().LabelWizardHeaderTitle()->text().toStdString(), header);
        // The volume page is the second step, and its note speaks of no disk
        // (the one written is read again and chosen anew).
        if (c.volumePage) {
            EXPECT_EQ(window_->wizard().LabelWizardHeaderStep()->text().toStdString(), "Step 2");
            EXPECT_NE(window_->mediaSelection().LabelWizardSelectVolumeImportant()->text(),
                      "Note before");
            EXPECT_FALSE(window_->wizard().ActionContinue()->isEnabled());
        }
    }
}

TEST_F(Listener, SwitchesSilentSaveAndFatalErrors) {
    useConfig("[main]\nshow_SaveThread_FinishedMsg=false\n");
    // The last scan was a lost-volume scan, whose end shows the volume page's
    // header; a save after exploring a volume it found stays on the recover
    // page, whose header it gives.
    engine().FScanType = scanLostVolumes;
    start("TScanRecoveryThread", [] {});
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(window_->wizard().LabelWizardHeaderTitle()->text().toStdString(), tr("wiz_volume"));
    questions_.clear();
    start("TSaveRecoveryThread", [] {});
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(window_->wizard().LabelWizardHeaderTitle()->text().toStdString(), tr("wiz_save"));

    // A save made to open an item says nothing, except that an error happened.
    useConfig("");
    window_->silentSave = true;
    start("TSaveRecoveryThread", [] { throw std::runtime_error("broken"); });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(questions_[0].text, tr("other_errorduringscan"));
}

TEST_F(Listener, EventsOnTheMainThreadFillTheProgressWindow) {
    ASSERT_FALSE(window_->treeModel);
    EXPECT_TRUE(window_->RecoveryProgress(-1.0));
    TTreeModelInterface* installed = window_->treeModel.get();
    ASSERT_NE(installed, nullptr);
    window_->RecoveryProgress(-1.0);
    EXPECT_EQ(window_->treeModel.get(), installed) << "an existing tree model stays";

    progress_->show();
    window_->RecoveryProgress(42.0);
    EXPECT_EQ(progress_->LabelProgress->text().toStdString(), "42.00 %");
    TRecoveryStatistic statistic;
    statistic.TotalFilesFound = 3;
    statistic.TotalFoldersFound = 2;
    statistic.TotalVolumesFound = 1;
    statistic.TotalDisksFound = 5000000000;
    window_->RecoveryStatistics(&statistic);
    EXPECT_EQ(progress_->Label4->text().toStdString(), "Found: 3 files, 2 folders");
    EXPECT_EQ(progress_->Label5->text().toStdString(), "Found: 1 volumes, 5000000000 disks");
    // Files found by their content whose end the scan has not reached yet
    // are found files too.
    statistic.CarvedFilesOpen = 2;
    window_->RecoveryStatistics(&statistic);
    EXPECT_EQ(progress_->Label4->text().toStdString(), "Found: 5 files, 2 folders");
    window_->RecoveryLogMessage(2, "read  error|");
    ASSERT_EQ(progress_->ListBoxLog->count(), 1);
    EXPECT_EQ(progress_->ListBoxLog->item(0)->text().toStdString(), "ERROR: read error");
    std::string text;
    // A key without a translation comes back as the engine's own key, so the
    // engine can fall back to its own text (the carver's category folders).
    window_->RecoveryTranslate("x", text);
    EXPECT_EQ(text, "x");
    window_->RecoveryTranslate("Category_image", text);
    EXPECT_EQ(text, "Pictures");
}

// While an operation runs, the progress window lists what went wrong in the
// user's words; the program's trace reaches the log file only.
TEST_F(Listener, TheProgressListShowsTheUsersLinesAndTheLogFileKeepsEveryLine) {
    // Every line reaches the window, the trace included.
    globalLogger().SetLogLevel(TLogLevel::DEBUG);
    test::LogCapture::instance().clear();
    progress_->show();
    const std::vector<std::pair<TLogLevel, std::string>> logged = {
        {TLogLevel::REPORT, "-------------- doScan: scanType=scanLostVolumes ---------"},
        {TLogLevel::REPORT, "analyservolume.disk: physicalBlockOfs=0, blockSize=512"},
        {TLogLevel::INFO, "TVolume::mount: addRootItem=0"},
        {TLogLevel::INFO, "BPB_BytesPSec: 512, BPB_FATsz32: 8388736"},
        {TLogLevel::DEBUG, "MapMFTToCollection: mapping $MFT"},
        {TLogLevel::ERROR, "TDisk.close: handle already closed"},
        {TLogLevel::ERROR, "TFATVolumeItem > Cannot read cluster 5"},
        {TLogLevel::WARNING, "TPartitionTableParser > invalid MBR partition table signature"},
        {TLogLevel::ERROR, "Mount error on partition 2"},
    };
    // The list is read while the operation still runs: its end closes the
    // window.
    std::atomic<bool> release{false};
    start("TScanRecoveryThread", [&] {
        for (const auto& [level, text] : logged) {
            globalLogger().Log(level, text);
        }
        globalLogger().Log(TLogLevel::WARNING, "the last line");
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto listed = [this] {
        std::vector<std::string> lines;
        for (int i = 0; i < progress_->ListBoxLog->count(); ++i) {
            lines.push_back(progress_->ListBoxLog->item(i)->text().toStdString());
        }
        return lines;
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !listed().empty() && listed().back() == "WARNING: the last line"; }, 5000));
    const std::vector<std::string> shown = listed();
    release = true;
    engine().waitForActiveRecoveryThread();
    // The window's own lines of the time (its missing pictures here) may
    // stand between them.
    std::vector<std::string> ours;
    std::copy_if(shown.begin(), shown.end(), std::back_inserter(ours), [](const std::string& l) {
        return l.find("cluster") != std::string::npos || l.find("MBR") != std::string::npos ||
               l.find("last line") != std::string::npos;
    });
    EXPECT_EQ(ours, (std::vector<std::string>{
                        "ERROR: Cannot read cluster 5",
                        "WARNING: invalid MBR partition table signature",
                        "WARNING: the last line",
                    }));
    for (const std::string& line : shown) {
        for (const char* trace :
             {"doScan", "physicalBlockOfs", "addRootItem", "BPB_", "MapMFT", "TDisk", "Mount error",
              "TFATVolumeItem", "TPartitionTableParser"}) {
            EXPECT_EQ(line.find(trace), std::string::npos) << line;
        }
    }
    for (const auto& [level, text] : logged) {
        EXPECT_TRUE(test::LogCapture::instance().contains(text)) << text;
    }
}

// A volume a lost-volumes scan finds is told in the list, once, by its
// name, size and place.
TEST_F(Listener, TheProgressListTellsEachVolumeFoundOnce) {
    const fs::path image = dir_ / "disk.img";
    std::ofstream(image.string()).close();
    fs::resize_file(image, 4 << 20);
    auto disk = std::make_unique<TImageDisk>(image.string());
    ASSERT_TRUE(engine().setDisk(disk.get()));
    std::unique_ptr<TDisk> lost = std::make_unique<TPartition>("PHOTOS", disk.get(), 2048, 4095);
    lost->setLost(true);
    ASSERT_TRUE(disk->addPartition(lost));
    progress_->show();
    window_->diskListChanged();
    window_->diskListChanged();
    ASSERT_EQ(progress_->ListBoxLog->count(), 1);
    EXPECT_EQ(progress_->ListBoxLog->item(0)->text().toStdString(),
              "INFO: Found a volume: \"PHOTOS\" of 1.00M at 1.00M");
    engine().setDisk(nullptr);
}

TEST_F(Listener, DiskFullYesAsksForDestinationsUntilOneHasRoom) {
    diskFullAnswer_ = mrYes;
    int asked = 0;
    window_->saveDestination().chooseSaveDestinationHook = [&] {
        ++asked;
        if (asked < 3) {
            engine().FSaveFolder = "/nonexistent/folder";  // no free space to be read
            return true;
        }
        engine().FSaveFolder = dir_.string();
        return true;
    };
    EXPECT_EQ(window_->RecoveryDiskFull((dir_ / "a.bin").string(), 1), 0);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(questions_.size(), 1u) << "the disk-full question is not asked again";

    window_->saveDestination().chooseSaveDestinationHook = [] { return false; };
    EXPECT_EQ(window_->RecoveryDiskFull((dir_ / "a.bin").string(), 1), 1);
}

TEST_F(Listener, BusyLoggingWorkerWhileTheNextOperationStarts) {
    globalLogger().SetLogLevel(TLogLevel::INFO);
    progress_->show();
    progress_->CheckBoxLog->click();
    std::atomic<int> logged{0};
    start("TScanRecoveryThread", [&] {
        for (int i = 0; i < 10000; ++i) {
            if (i % 2 == 0) {
                globalLogger().LogFmt(TLogLevel::INFO, "worker line %d", i);
            } else {
                engine().fireRecoveryLogMessage(4, "direct line");
            }
            ++logged;
        }
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged.load() > 100; }, 10000));
    // The next operation: the engine ends the busy one first.
    std::atomic<bool> secondRan{false};
    start("TSaveRecoveryThread", [&] { secondRan = true; });
    EXPECT_EQ(logged.load(), 10000);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return engine().getActiveRecoveryThread()->isFinished(); }, 30000));
    engine().waitForActiveRecoveryThread();
    EXPECT_TRUE(secondRan.load());
    EXPECT_LE(progress_->ListBoxLog->count(), TProgressForm::MaxLogLines + 1);
}

TEST_F(Listener, CancelledOperationsAreNotReportedAsFinished) {
    engine().FScanType = scanDeletedFiles;
    struct Case {
        const char* kind;
        std::string message;
    };
    // A disk tool stopped part-way says how much of the disk it overwrote,
    // whatever its switch says.
    useConfig(
        "[main]\nshow_CopyDiskThread_FinishedMsg=false\n"
        "show_RestoreImageThread_FinishedMsg=false\nshow_WipeDiskThread_FinishedMsg=false\n");
    const Case cases[] = {
        {"TScanRecoveryThread", tr("other_scan_cancelledmsg")},
        {"TSaveRecoveryThread", trFmt("other_savethread_cancelledmsg", "2 files")},
        {"TCopyDiskRecoveryThread",
         "The copy was cancelled after 3.00M were written: the destination disk holds the copy's "
         "beginning and, after it, what it held before."},
        {"TRestoreImageKESTRALVINOXThread",
         "The restore was cancelled after 3.00M of the image were written: the disk holds the "
         "image's beginning and, after it, what it held before."},
        {"TWipeDiskRecoveryThread",
         "The disk wipe was cancelled after 3.00M were overwritten; the rest of the disk keeps its "
         "data."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        questions_.clear();
        std::atomic<bool> reported{false};
        start(c.kind, [&] {
            engine().ProcessedFiles = 2;
            engine().ProcessedBytes = 3 << 20;
            while (engine().fireProgressEvent(true, 10.0)) {
                reported = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        showModalWhile([&] {
            EXPECT_TRUE(QTest::qWaitFor([&] { return reported.load(); }, 10000));
            progress_->BitBtnCancel->click();
        });
        engine().waitForActiveRecoveryThread();
        EXPECT_EQ(informationTexts(), std::vector<std::string>{c.message});
    }
    // Cancel as the answer to a full destination.
    questions_.clear();
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 2;
        engine().getSaveParams()->Cancelled = true;
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{trFmt("other_savethread_cancelledmsg", "2 files")});
    // What the cancel left is named.
    questions_.clear();
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 2;
        engine().getSaveParams()->noteNotTried("/out/e.bin", false);
        engine().getSaveParams()->Cancelled = true;
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{trFmt("other_savethread_cancelledmsg", "2 files") + "\n\n" +
                                       tr("other_savethread_nottried_one") + "\n    /out/e.bin"});
    engine().getSaveParams()->NotTriedFiles.clear();
    // The file the full destination stopped is not saved: an error, not a
    // cancel.
    questions_.clear();
    start("TSaveRecoveryThread", [this] {
        engine().getSaveParams()->Cancelled = true;
        engine().getSaveParams()->ErrorCount = 1;
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(informationTexts().empty());
    engine().getSaveParams()->ErrorCount = 0;
    engine().getSaveParams()->Cancelled = false;

    // The next operation that runs to its end says so again.
    questions_.clear();
    start("TScanRecoveryThread", [] {});
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{tr("other_scandeletedfiles_finishedmsg") + "\n\n" +
                                       trFmt("other_scan_foundcount", "0", "0")});
}

// Carved files that run on to the next one found are counted in the scan's
// end message.
TEST_F(Listener, ScanEndCountsCarvedFilesWithoutAKnownEnd) {
    engine().FScanType = scanLostFiles;
    start("TScanRecoveryThread", [this] {
        engine().getStatistic()->CarvedFilesEndUnknown = 3;
        engine().getStatistic()->TotalFilesFound = 12;
        engine().getStatistic()->TotalFoldersFound = 2;
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    // How many were found, then the files whose end is not known.
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{tr("other_scanlostfiles_finishedmsg") + "\n\n" +
                                       trFmt("other_scan_foundcount", "12", "2") + "\n\n" +
                                       trFmt("other_scan_carvedendunknown", "3")});
}

// The end of a scan counts what the save of all it found writes: each file
// and folder of the result once, those of a FAT12/16 root (which lies before
// the clusters the scan reads) and the live ones beside the deleted too,
// whatever file system holds them. The demonstration card: README.TXT and
// DCIM with four photos, three of them deleted, and the four photos found
// by their content.
class ListenerWithReaders : public Listener {
protected:
    // The engine takes its carving analyser when it is made.
    void SetUp() override {
        RegisterAllReaders();
        Listener::SetUp();
    }

private:
    TFileSystemRegistrySnapshot registry_;
};

TEST_F(ListenerWithReaders, ScanEndCountsWhatSavingItAllSaves) {
    struct Case {
        const char* folder;  // "" for the demonstration card
        const char* image;
        TScanType scan;
        int64_t files;  // the demonstration card's known count; -1: not known
    };
    const Case cases[] = {
        {"", "demo.img", scanDeletedFiles, 9},
        {"fat", "fat12.img", scanDeletedFiles, -1},
        {"fat", "fat16.img", scanDeletedFiles, -1},
        {"fat", "fat32.img", scanDeletedFiles, -1},
        {"exfat", "deleted.img", scanDeletedFiles, -1},
        {"ntfs", "deleted.img", scanDeletedFiles, -1},
        {"ext2", "deleted-ext3.img", scanDeletedFiles, -1},
        {"hfsplus", "classicdel.img", scanLostFiles, -1},
        {"iso9660", "joliet.iso", scanLostFiles, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.image);
        kvtest::TTempDir dir;
        const std::string image = *c.folder == 0
                                      ? std::string(KV_SOURCE_DIR "/resources/demo/images/demo.img")
                                      : dir.file(c.image);
        ASSERT_TRUE(
            *c.folder == 0 ||
            kvtest::UnpackXz(kvtest::FixturePath(c.folder, std::string(c.image) + ".xz"), image));
        TImageDisk disk(image);
        ASSERT_TRUE(engine().setDisk(&disk));
        engine().FScanType = c.scan;
        engine().FFileSystems = ~TFileSystemSet{0};
        questions_.clear();
        engine().startScan();
        progress_->ShowModal();
        engine().waitForActiveRecoveryThread();
        const std::vector<std::string> texts = informationTexts();
        ASSERT_EQ(texts.size(), 1u);

        // Every row of the result, saved as the user saves them all; the
        // folders as the list shows them (two volumes of one name are saved
        // into one folder).
        TVolumeItemList all;
        int64_t folders = 0;
        TVolumeTableModel table(&engine(), engine().getRootItem(), nullptr);
        for (int row = 0; row < table.getRowCount(); ++row) {
            auto* item = dynamic_cast<TVolumeItem*>(table.getRowObject(row));
            all.Add(item);
            folders += item->isContainer() ? 1 : 0;
        }
        engine().FSaveFolder = dir.file("saved");
        engine().setOption(true, ropt_UseOverallSize);
        engine().startSave(all);
        progress_->ShowModal();
        engine().waitForActiveRecoveryThread();
        folders += engine().getCalcParams()->FolderCount;
        int64_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.file("saved"))) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        // Those kept with doubts are saved files too.
        EXPECT_EQ(files, engine().ProcessedFiles + engine().getSaveParams()->DoubtfulFiles);
        if (c.files >= 0) {
            EXPECT_EQ(files, c.files);
            EXPECT_EQ(folders, 4);
        }
        EXPECT_EQ(texts[0].substr(texts[0].rfind("\n\n") + 2),
                  trFmt("other_scan_foundcount", std::to_string(files), std::to_string(folders)));
        ASSERT_TRUE(engine().setDisk(nullptr));
    }
}

// Every kind of file the carver finds is put in a category folder named in
// words: a MIME major type without a text of its own showed as a folder
// "document" beside "Documents and archives".
TEST_F(ListenerWithReaders, EveryCarvedTypeHasACategoryInWords) {
    auto* carver = dynamic_cast<TRawAnalyser*>(engine().getRawAnalyser());
    ASSERT_NE(carver, nullptr);
    const TMimeTypes& types = carver->getMimeTypes();
    ASSERT_GT(types.getCount(), 100);
    std::set<std::string> unnamed;
    for (int32_t id = 0; id < types.getCount(); ++id) {
        const std::string& mime = types.getById(static_cast<uint16_t>(id))->MimeType;
        const std::string key = "Category_" + mime.substr(0, mime.find('/'));
        std::string text;
        window_->RecoveryTranslate(key, text);
        if (mime.find('/') != std::string::npos && text == key) {
            unnamed.insert(key);
        }
    }
    EXPECT_EQ(unnamed, std::set<std::string>{});
}

TEST_F(Listener, WipeThatLeftItemsSaysWhy) {
    // The program logs from its start; a test process has no level yet.
    const TLogLevel before = globalLogger().level();
    globalLogger().SetLogLevel(TLogLevel::INFO);
    // Logged on the worker as the engine's wipe logs it.
    start("TWipeRecoveryThread", [this] {
        engine().ProcessedFiles = 0;
        globalLogger().Log(TLogLevel::ERROR,
                           "Wipe error: could not overwrite the data blocks 9..12 of d");
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{
                  "0 items were wiped. " +
                  trFmt("other_wipethread_failedmsg",
                        "Wipe error: could not overwrite the data blocks 9..12 of d")});
    globalLogger().SetLogLevel(before);
}

// Nothing wiped and nothing failed: "wiped already" only where the wipe read
// the disk and found the items gone (a folder whose deleted files were wiped
// before), never a bare zero; a reason the window knew before the wipe is
// said in its words.
TEST_F(Listener, WipeThatWipedNothingSaysWhy) {
    for (const int64_t foundWiped : {1, 0}) {
        questions_.clear();
        start("TWipeRecoveryThread", [this, foundWiped] {
            engine().ProcessedFiles = 0;
            engine().getWipeParams()->ItemsFoundWiped = foundWiped;
        });
        showModalWhile([] {});
        engine().waitForActiveRecoveryThread();
        EXPECT_EQ(informationTexts(),
                  std::vector<std::string>{
                      "0 items were wiped. " +
                      tr(foundWiped > 0 ? "other_wipe_nothingleft" : "other_wipe_nonewiped")});
    }

    questions_.clear();
    window_->setWipeNote("The reason in words.");
    start("TWipeRecoveryThread", [this] {
        engine().ProcessedFiles = 1;
        window_->RecoveryLogMessage(2, "TVolumeItem > Cannot wipe deleted or lost item");
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{"1 item was wiped.\n\nThe reason in words."});
}

// A cancelled save names the file it was writing, and removed, as removed,
// not as "not tried"; the count of those not tried leaves it out.
TEST_F(Listener, CancelledSaveNamesTheFileItRemoved) {
    engine().getCalcParams()->FileCount = 4;
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 2;
        TSaveParams& save = *engine().getSaveParams();
        save.noteRemoved("/out/big.bin");
        save.noteNotTried("/out/after.bin", false);
        save.Cancelled = true;
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(
        informationTexts(),
        std::vector<std::string>{trFmt("other_savethread_cancelledmsg", "2 files") + "\n\n" +
                                 tr("other_savethread_removed") + "\n    /out/big.bin\n\n" +
                                 tr("other_savethread_nottried_one") + "\n    /out/after.bin"});
    engine().getSaveParams()->reset();
    engine().getCalcParams()->reset();
}

// Files kept with doubts are saved files: counted as saved, and said to be in
// doubt; a folder not read whole is counted and headed as a folder.
TEST_F(Listener, SaveEndCountsFilesKeptWithDoubtsAndFoldersAsFolders) {
    engine().getCalcParams()->FileCount = 12;
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 0;
        TSaveParams& save = *engine().getSaveParams();
        for (int i = 0; i < 12; ++i) {
            save.noteIncomplete("/out/DCIM/IMG_" + std::to_string(i) + ".JPG",
                                "1 sector could not be read");
        }
        save.DoubtfulFiles = 12;
        save.ErrorCount = 1;
        save.noteNotSaved("/out/DCIM", "1 of its clusters could not be read", true);
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    const std::string& text = questions_[0].text;
    EXPECT_EQ(text.find(trFmt("other_savethread_failedmsg",
                              trFmt("other_savethread_withdoubts", "12 files", "12"), "1 folder")),
              0u)
        << text;
    EXPECT_EQ(trFmt("other_savethread_failedmsg",
                    trFmt("other_savethread_withdoubts", "12 files", "12"), "1 folder"),
              "Saved: 12 files, 12 of them with doubts. Not saved whole: 1 folder.");
    EXPECT_NE(text.find("1 folder was not saved:\n    /out/DCIM: 1 of its clusters could not be "
                        "read"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("1 file was not saved"), std::string::npos) << text;
    engine().getSaveParams()->reset();
    engine().getCalcParams()->reset();

    // A file and a folder.
    questions_.clear();
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 3;
        TSaveParams& save = *engine().getSaveParams();
        save.ErrorCount = 2;
        save.noteNotSaved("/out/a.bin", "nothing of it could be read from the source");
        save.noteNotSaved("/out/sub", "the destination refused it", true);
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].text.find(
                  "Saved: 3 files. Not saved whole: 1 file and 1 folder.\n\n1 file and 1 folder "
                  "were not saved:"),
              0u)
        << questions_[0].text;
    engine().getSaveParams()->reset();
}

// A cancelled disk image is not "could not be created": the message says it
// was cancelled and what it left, the partial image and its side file.
TEST_F(Listener, CancelledDiskImageSaysWhatItLeft) {
    const std::string image = (dir_ / "disk.img").string();
    const std::string info = (dir_ / "disk_info.txt").string();
    struct Case {
        bool writeImage;
        bool writeInfo;
        std::string message;
    };
    const Case cases[] = {
        {true, true, trFmt("other_CreateImageThread_cancelled", "3.00B", image, info)},
        {true, false, trFmt("other_CreateImageThread_cancelled_noinfo", "3.00B", image)},
        {false, false, tr("other_CreateImageThread_cancelled_nothing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(image);
        fs::remove(info);
        questions_.clear();
        window_->setImageFileName(image);
        std::atomic<bool> reported{false};
        start("TCreateImageKESTRALVINOXThread", [&] {
            if (c.writeImage) {
                std::ofstream(image) << "abc";
            }
            while (engine().fireProgressEvent(true, 10.0)) {
                reported = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (c.writeInfo) {
                std::ofstream(info) << "Image size: 3 bytes";
            }
        });
        showModalWhile([&] {
            EXPECT_TRUE(QTest::qWaitFor([&] { return reported.load(); }, 10000));
            progress_->BitBtnCancel->click();
        });
        engine().waitForActiveRecoveryThread();
        EXPECT_EQ(informationTexts(), std::vector<std::string>{c.message});
        EXPECT_EQ(c.message.find("could not be created"), std::string::npos);
    }
}

TEST_F(Listener, SaveThatLeftFilesUnsavedSaysWhatHappenedInWords) {
    // A full destination answered with Cancel: the log's line (a class name,
    // codes) stays in the log; the message says it in words and counts the
    // files never tried.
    // What the stop left is named: a folder it never opened as a whole,
    // the first ten, then how many more the log names.
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 2;
        engine().getCalcParams()->FileCount = 20;
        TSaveParams& save = *engine().getSaveParams();
        save.noteWriteError("/out/c.bin", ENOSPC);
        save.noteNotTried("/out/photos", true);
        for (int i = 0; i < 11; ++i) {
            save.noteNotTried("/out/d" + std::to_string(i) + ".bin", false);
        }
        save.Cancelled = true;
        window_->RecoveryLogMessage(
            2,
            "TFATVolumeItem > Write error occured saving file /out/c.bin. Ofs=0/5. bytesRead=5, "
            "byteswritten=0. DiskFull checking: dfRes=0");
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    const std::string full = std::strerror(ENOSPC);
    std::string rest = "\n    " + trFmt("other_savethread_wholefolder", "/out/photos");
    for (int i = 0; i < 9; ++i) {
        rest += "\n    /out/d" + std::to_string(i) + ".bin";
    }
    rest += "\n    " + trFmt("other_savethread_more", "2");
    EXPECT_EQ(questions_[0].text,
              trFmt("other_savethread_failedmsg", "2 files", "18 files") + "\n\n" +
                  tr("other_savethread_notsaved_one") +
                  "\n    /out/c.bin: the destination refused it: " + full + "\n\n" +
                  trFmt("other_savethread_writeerrors_one", "1", "/out/c.bin", full) + "\n\n" +
                  trFmt("other_savethread_nottried", "17") + rest);
    EXPECT_EQ(trFmt("other_savethread_wholefolder", "/out/photos"),
              "/out/photos and everything in it");
    engine().getSaveParams()->reset();
    engine().getSaveParams()->Cancelled = false;

    // A source that could not be read: its read errors, the files kept in
    // part; the destination is not blamed.
    questions_.clear();
    engine().getCalcParams()->FileCount = 13;
    start("TSaveRecoveryThread", [this] {
        engine().ProcessedFiles = 2;
        TSaveParams& save = *engine().getSaveParams();
        save.ReadErrorCount = 11;
        save.ErrorCount = 11;
        save.IncompleteFiles = {{"/out/part.bin", "read error"}};
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    ASSERT_EQ(questions_.size(), 1u);
    const std::string& text = questions_[0].text;
    EXPECT_EQ(text.find(trFmt("other_savethread_failedmsg", "2 files", "11 files")), 0u) << text;
    EXPECT_NE(text.find("11 files could not be read whole from the source"), std::string::npos)
        << text;
    EXPECT_NE(text.find(tr("other_savethread_incomplete_one") + "\n    /out/part.bin: read error"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("another destination"), std::string::npos) << text;
    engine().getSaveParams()->reset();
    engine().getCalcParams()->reset();

    // One file saved whole: said in the singular.
    questions_.clear();
    start("TSaveRecoveryThread", [this] { engine().ProcessedFiles = 1; });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{"1 file was saved. " + whereSaved(engine().FSaveFolder)});
}

// A medium that stopped answering stopped the save: the end message says so
// on a line of its own (where it stopped, when known), before the files the
// save did not try, so those are not taken for a cancel of the user's.
TEST_F(Listener, SaveThatTheMediumStoppedSaysSoOnALineOfItsOwn) {
    for (const int64_t block : {int64_t{9216}, int64_t{-1}}) {
        SCOPED_TRACE(block);
        questions_.clear();
        engine().getCalcParams()->FileCount = 4;
        start("TSaveRecoveryThread", [this, block] {
            engine().ProcessedFiles = 1;
            TSaveParams& save = *engine().getSaveParams();
            save.ReadErrorCount = 1;
            save.ErrorCount = 1;
            save.noteNotSaved("/out/b.bin", "nothing of it could be read from the source");
            save.MediumStopped = true;
            save.MediumStoppedAt = block;
            save.Cancelled = true;
            save.noteNotTried("/out/c.bin", false);
            save.noteNotTried("/out/d.bin", false);
        });
        showModalWhile([] {});
        engine().waitForActiveRecoveryThread();
        ASSERT_EQ(questions_.size(), 1u);
        EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
        const std::string& text = questions_[0].text;
        const std::string stopped =
            (block >= 0 ? std::string("The medium stopped answering at block 9216")
                        : std::string("The medium stopped answering")) +
            ", so the save stopped there. To go on, reconnect the medium and save again.";
        EXPECT_NE(text.find("\n\n" + stopped + "\n\n" + trFmt("other_savethread_nottried", "2") +
                            "\n    /out/c.bin\n    /out/d.bin"),
                  std::string::npos)
            << text;
        engine().getSaveParams()->reset();
        engine().getCalcParams()->reset();
    }
}

// A save from an image cut short: the files not saved are named with their
// reasons as the incomplete ones are (ten, then how many more), counts of
// one read in the singular, and no advice to image what is an image file.
TEST_F(Listener, SaveNamesTheFilesItLeftBehindWithTheirReasons) {
    const std::string image = (dir_ / "cut.img").string();
    { std::ofstream(image, std::ios::binary) << std::string(64 * 1024, '\0'); }
    TImageDisk imageDisk(image);
    for (TDisk* source : {static_cast<TDisk*>(&imageDisk), static_cast<TDisk*>(nullptr)}) {
        SCOPED_TRACE(source != nullptr ? "image" : "no disk");
        ASSERT_TRUE(engine().setDisk(source) || source == nullptr);
        questions_.clear();
        engine().getCalcParams()->FileCount = 24;
        start("TSaveRecoveryThread", [this] {
            engine().ProcessedFiles = 11;
            TSaveParams& save = *engine().getSaveParams();
            save.ReadErrorCount = 1;
            save.ErrorCount = 13;
            save.noteNotSaved("/out/gone.bin", "nothing of it could be read from the source");
            for (int i = 0; i < 12; ++i) {
                save.noteNotSaved("/out/f" + std::to_string(i), "its entry cannot be read");
            }
            save.noteIncomplete("/out/half.bin", "read error: 5 of 10 bytes could be read");
        });
        showModalWhile([] {});
        engine().waitForActiveRecoveryThread();
        ASSERT_EQ(questions_.size(), 1u);
        const std::string& text = questions_[0].text;
        EXPECT_EQ(text.find(trFmt("other_savethread_failedmsg", "11 files", "13 files")), 0u)
            << text;
        EXPECT_NE(text.find("1 file could not be read whole from the source"), std::string::npos)
            << text;
        EXPECT_NE(text.find(trFmt("other_savethread_notsaved", "13") +
                            "\n    /out/gone.bin: nothing of it could be read from the source"
                            "\n    /out/f0: its entry cannot be read"),
                  std::string::npos)
            << text;
        // Ten named, the other three counted.
        EXPECT_NE(text.find("/out/f8: "), std::string::npos) << text;
        EXPECT_EQ(text.find("/out/f9: "), std::string::npos) << text;
        EXPECT_NE(text.find(trFmt("other_savethread_more", "3")), std::string::npos) << text;
        EXPECT_NE(text.find(tr("other_savethread_incomplete_one") +
                            "\n    /out/half.bin: read error: 5 of 10 bytes could be read"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(std::regex_search(text, std::regex("(^|[^0-9])1 files"))) << text;
        EXPECT_EQ(text.find(tr("other_savethread_imageadvice")) != std::string::npos,
                  source == nullptr)
            << text;
        engine().getSaveParams()->reset();
        engine().getCalcParams()->reset();
    }
    engine().setDisk(nullptr);
}

TEST_F(Listener, TheWipesFirstErrorIsToldWithoutTheLogsClassName) {
    const TLogLevel before = globalLogger().level();
    globalLogger().SetLogLevel(TLogLevel::INFO);
    start("TWipeRecoveryThread", [this] {
        engine().ProcessedFiles = 0;
        window_->RecoveryLogMessage(2, "TFATVolumeItem > Wipe error: Could not write FAT entries");
    });
    showModalWhile([] {});
    engine().waitForActiveRecoveryThread();
    EXPECT_EQ(informationTexts(),
              std::vector<std::string>{
                  "0 items were wiped. " +
                  trFmt("other_wipethread_failedmsg", "Wipe error: Could not write FAT entries")});
    globalLogger().SetLogLevel(before);
}

TEST_F(Listener, DiskFullGivesSizesInAUnitThatShowsThem) {
    window_->saveDestination().chooseSaveDestinationHook = [] { return false; };
    diskFullAnswer_ = mrCancel;
    EXPECT_EQ(window_->RecoveryDiskFull((dir_ / "a.bin").string(), 5000), 1);
    ASSERT_EQ(questions_.size(), 1u);
    const std::string& text = questions_[0].text;
    EXPECT_NE(text.find("needs 4.88K but has only "), std::string::npos) << text;
    EXPECT_EQ(text.find(" 0 MB"), std::string::npos) << text;
}

TEST_F(Listener, ElapsedTimeRunsAgainAfterResume) {
    int64_t now = 1000000;
    TProgressForm progress(nullptr, [&now] { return now; });
    window_->setToolWindows({&progress});
    window_->connectProgressForm();
    progress.show();
    now += 10 * 1000000;
    window_->RecoveryProgress(10.0);
    EXPECT_EQ(progress.Label3->text().toStdString(),
              "Remaining: 1.50 minutes    Elapsed: 10.00 seconds");

    progress.BitBtnPause->click();  // pause
    now += 60 * 1000000;
    progress.BitBtnPause->click();  // resume: the elapsed time counts from here
    now += 20 * 1000000;
    window_->RecoveryProgress(50.0);
    EXPECT_EQ(progress.Label3->text().toStdString(),
              "Remaining: 20.00 seconds    Elapsed: 20.00 seconds");
    progress.hide();
    window_->setToolWindows({progress_.get()});
}

// A message with a short text is still wide enough for its title as the
// window manager shows it (with the program's name), beside the frame's
// buttons: a box as narrow as "1 item was wiped." cut it to "Infor... INOX".
TEST(QuestionBox, IsWideEnoughForItsTitle) {
    const QString oldName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName("KESTRALVINOX");
    const TQuestionHandler oldHandler = setQuestionHandler(nullptr);
    int width = 0;
    int titleWidth = 0;
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        width = box->width();
        QFont bold = box->font();
        bold.setBold(true);
        titleWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle() +
                                                          QStringLiteral(" \u2014 KESTRALVINOX"));
        if (auto* button = box->findChild<QPushButton*>()) {
            button->click();
        }
    });
    EXPECT_EQ(QuestionDlg("Information", "Done.", TMsgDlgType::mtInformation, {{mrOk, "OK"}}),
              mrOk);
    setQuestionHandler(oldHandler);
    QGuiApplication::setApplicationDisplayName(oldName);
    ASSERT_GT(titleWidth, 0);
    // Room for the title and, beside it, the icon and three frame buttons.
    EXPECT_GE(width, titleWidth + 100);
}

// Every button of a question opens with Alt and a letter of its own; a
// caption that has its key keeps it.
TEST(QuestionBox, EachButtonHasAnAccessKey) {
    const TQuestionHandler oldHandler = setQuestionHandler(nullptr);
    const std::vector<TQuestionButton> buttons = {
        {mrYes, "Yes"}, {mrNo, "No"}, {mrYesToAll, "Yes to all"}, {mrCancel, "&Cancel"}};
    struct Case {
        Qt::Key key;
        TModalResult answer;
    };
    for (const Case c : {Case{Qt::Key_Y, mrYes}, Case{Qt::Key_N, mrNo}, Case{Qt::Key_E, mrYesToAll},
                         Case{Qt::Key_C, mrCancel}}) {
        SCOPED_TRACE(c.key);
        std::set<std::string> captions;
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            for (const QPushButton* button : box->findChildren<QPushButton*>()) {
                captions.insert(button->text().toStdString());
            }
            // A button's key works in the active window, as the box is.
            box->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(box));
            QTest::keyClick(box, c.key, Qt::AltModifier);
            // The key presses the button as a click does, released a moment
            // later.
            EXPECT_TRUE(QTest::qWaitFor([box] { return !box->isVisible(); }, 2000));
            if (QApplication::activeModalWidget() == box) {
                box->close();
            }
        });
        EXPECT_EQ(QuestionDlg("Question", "Overwrite it?", TMsgDlgType::mtConfirmation, buttons),
                  c.answer);
        EXPECT_EQ(captions, (std::set<std::string>{"&Yes", "&No", "Y&es to all", "&Cancel"}));
    }
    setQuestionHandler(oldHandler);
}

// The end of a save offers "Open folder" beside OK: Escape and Enter close
// it as OK does, and the folder opens only when its button is pressed.
TEST(QuestionBox, EscapeAndEnterCloseAsOkDoes) {
    const TQuestionHandler oldHandler = setQuestionHandler(nullptr);
    const std::vector<TQuestionButton> buttons = {{mrYes, "Open folder"}, {mrOk, "OK"}};
    for (const int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        bool shown = false;
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            shown = true;
            QTest::keyClick(box, static_cast<Qt::Key>(key));
            // Closes the box where the key did not, so that the test ends.
            if (QApplication::activeModalWidget() == box) {
                box->close();
            }
        });
        EXPECT_EQ(
            QuestionDlg("Information", "3 files were saved.", TMsgDlgType::mtInformation, buttons),
            mrOk);
        EXPECT_TRUE(shown);
    }
    // A question with Yes and No: Escape answers No, not Yes.
    QTimer::singleShot(0,
                       [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
    EXPECT_EQ(QuestionDlg("Question", "Go on?", TMsgDlgType::mtConfirmation,
                          {{mrYes, "Yes"}, {mrNo, "No"}}),
              mrNo);
    setQuestionHandler(oldHandler);
}

}  // namespace
}  // namespace kv::test_listener
