// The engine's save: counting and the free-space check around it, the
// handlers it wires (progress, cancel, item status, overwrite questions, a
// full destination), its results, and the save thread.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/logcapture.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_save.h"
#include "support_threads.h"

using namespace kv;
using kvtest::Pattern;
using kvtest::TSaveFake;

namespace {

// A listener whose answers the test scripts.
class TSaveListener : public kvtest::TRecordingListener {
public:
    // The event is recorded before the check, so the count includes the current one: with
    // cancelAtProgress 3, the third event is the first to return false. Later events return false
    // as well until a test clears progress.
    bool RecoveryProgress(double percent) override {
        TRecordingListener::RecoveryProgress(percent);
        return !(cancelAtProgress > 0 && static_cast<int>(progress.size()) >= cancelAtProgress);
    }
    // The name and the byte count are recorded even when a script answers, so a test can check how
    // often the question came and what it said.
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override {
        diskFullNames.push_back(fileName);
        diskFullBytes.push_back(bytesNeeded);
        return onDiskFull ? onDiskFull() : TRecordingListener::RecoveryDiskFull(fileName, 0);
    }

    int cancelAtProgress = 0;  // 0: never
    // When left empty, the base listener's answer is used. The function is called in the middle of
    // a save, so it can change the engine, the items and the limits before the save goes on.
    std::function<int32_t()> onDiskFull;
    std::vector<std::string> diskFullNames;
    std::vector<int64_t> diskFullBytes;
};

class EngineSave : public ::testing::Test {
protected:
    // The save folder is only named here, not created, so a test can tell from its existence
    // whether a save got as far as writing. Auto-rename is turned off so that a name clash reaches
    // the listener as a question.
    EngineSave() {
        engine.setListener(&listener);
        engine.FSaveFolder = tmp.file("out");
        engine.setOption(false, ropt_AutoRename);
    }

    // The item stays out of the list, which is given raw pointers; owned keeps it alive. Growth of
    // the vector moves the unique_ptrs and not the items, so pointers returned earlier stay valid.
    TSaveFake* item(const std::string& name, int64_t size, bool folder = false) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, folder, size));
        return owned.back().get();
    }
    TSaveFake* listed(const std::string& name, int64_t size, bool folder = false) {
        TSaveFake* made = item(name, size, folder);
        list.Add(made);
        return made;
    }
    // The folder is read at each call, so once a handler has changed FSaveFolder the same relative
    // name gives a path in the new folder.
    std::string out(const std::string& relative) const {
        return engine.FSaveFolder + "/" + relative;
    }

    kvtest::TLogCapture log;
    kvtest::TTempDir tmp;
    // Every progress event passes the 2-second throttle.
    kvtest::TManualClock clock = [] {
        kvtest::TManualClock c;
        c.step = 3000000;
        return c;
    }();
    TSaveListener listener;
    kvtest::TPatternDisk disk{16};
    kvtest::TFakeVolume volume{&disk};
    std::vector<std::unique_ptr<TSaveFake>> owned;
    TVolumeItemList list;
    // Declared last and so destroyed first, while the listener, the clock and the items it was
    // given still exist.
    TRecovery engine{clock.clock()};
};

}  // namespace

TEST_F(EngineSave, SavesIntoAFolderNotMadeYetAfterCountingAndCheckingSpace) {
    engine.FSaveFolder = tmp.file("not/made/yet");
    engine.setOption(true, ropt_UseOverallSize | ropt_CheckDiskFullOnSave);
    TSaveFake* folder = listed("photos", 0, true);
    folder->addNewChild(std::make_unique<TSaveFake>("a.jpg", &volume, false, 3000));
    folder->addNewChild(std::make_unique<TSaveFake>("b.jpg", &volume, false, 1000));
    listed("notes.txt", 4000);

    engine.doSave(list);

    EXPECT_EQ(kvtest::FileBytes(out("photos/a.jpg")), Pattern(3000));
    EXPECT_EQ(kvtest::FileBytes(out("notes.txt")), Pattern(4000));
    // The folder itself is not counted: two files in photos and notes.txt make 3, and 3000 + 1000
    // + 4000 bytes make 8000.
    EXPECT_EQ(engine.ProcessedFiles, 3);
    EXPECT_EQ(engine.ProcessedBytes, 8000);
    EXPECT_EQ(engine.getCalcParams()->TotalBytes, 8000);
    EXPECT_EQ(engine.getCalcParams()->FileCount, 3);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO, "doSave 2 selected item(s) to " + engine.FSaveFolder));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "overallSize = 0 MB; overAllCount=3 files; "));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "CheckDiskFullOnSave=1"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "saving done: cancelOperation=0"));
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, "no enough disk space"));
    // Progress is a share of the counted bytes and ends at 100.
    ASSERT_FALSE(listener.progress.empty());
    // The first event comes before any total is known, so it carries -1.0 instead of a share.
    EXPECT_EQ(listener.progress.front(), -1.0);
    EXPECT_DOUBLE_EQ(listener.progress.back(), 100.0);
    for (double p : listener.progress) {
        EXPECT_LE(p, 100.0);
    }
    // Each file's target is shown as the item status.
    EXPECT_NE(
        std::find(listener.statusTexts.begin(), listener.statusTexts.end(), out("photos/b.jpg")),
        listener.statusTexts.end());
}

TEST_F(EngineSave, FreeSpaceCheckRefusesASelectionLargerThanTheVolume) {
    engine.setOption(true, ropt_UseOverallSize | ropt_CheckDiskFullOnSave);
    listed("small.bin", 10);
    // The flag makes the item claim an enormous size without needing data to match, so the
    // selection cannot fit on any real volume.
    listed("huge.bin", 0)->hugeSize = true;

    engine.doSave(list);

    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "no enough disk space for saving files (freespace="));
    // The refusal comes before the destination is created, so not even an empty folder is left.
    EXPECT_FALSE(std::filesystem::exists(engine.FSaveFolder));
    EXPECT_FALSE(log.sink().Has(TLogLevel::INFO, "saving done"));
    EXPECT_EQ(engine.ProcessedFiles, 0);
}

TEST_F(EngineSave, WithoutTheCountThereIsNoSpaceCheck) {
    // Totals of an earlier save must not become the measure of this one.
    listed("earlier.bin", 1000);
    engine.doSave(list);
    // Makes sure there is an old total to carry over; without it the checks on the second save
    // would prove nothing.
    ASSERT_EQ(engine.getCalcParams()->TotalBytes, 1000);
    // Only the list is emptied; the earlier item lives on in owned.
    list.Clear();
    listener.progress.clear();
    log.sink().Clear();

    engine.setOption(false, ropt_UseOverallSize);
    engine.setOption(true, ropt_CheckDiskFullOnSave);
    TSaveFake* huge = listed("huge.bin", 0);
    huge->hugeSize = true;
    // The item claims a huge size but yields 100 bytes, so the save can finish and the file holds
    // just what was read.
    huge->readLimit = 100;

    engine.doSave(list);

    EXPECT_FALSE(log.sink().Has(TLogLevel::INFO, "overallSize ="));
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, "no enough disk space"));
    EXPECT_EQ(kvtest::FileBytes(out("huge.bin")), Pattern(100));
    // Without a count there is no share: every figure is "none".
    for (double p : listener.progress) {
        EXPECT_EQ(p, -1.0);
    }
}

TEST_F(EngineSave, AnEmptySelection) {
    engine.doSave(list);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "doSave 0 selected item(s) to "));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "saving done: cancelOperation=0"));
}

TEST_F(EngineSave, CancelWhileCountingEndsSilently) {
    engine.setOption(true, ropt_UseOverallSize);
    TSaveFake* folder = listed("f", 0, true);
    for (int i = 0; i < 5; ++i) {
        folder->addNewChild(
            std::make_unique<TSaveFake>("x" + std::to_string(i), &volume, false, 1));
    }
    // At most two events have come from counting by then, so some of the five files are still
    // uncounted when the answer turns to cancel.
    listener.cancelAtProgress = 3;  // the first is doSave's own -1.0

    engine.doSave(list);

    EXPECT_FALSE(std::filesystem::exists(engine.FSaveFolder));
    EXPECT_FALSE(log.sink().Has(TLogLevel::INFO, "saving done"));
    EXPECT_TRUE(engine.isCancelled());
    EXPECT_EQ(log.sink().Count(TLogLevel::INFO, "----!!!! User canceled operation !!!!!----"), 1);
}

TEST_F(EngineSave, CancelWhileCopyingStillGivesTheCounts) {
    engine.setOption(true, ropt_UseOverallSize);
    listed("a.bin", 10);
    // Three buffers long, so the copy takes several chunks and the cancel can land between them.
    listed("b.bin", 3 * TRecovery::FWorkingBufSize);
    listed("c.bin", 10);
    // doSave's first event, one per counted file, then a.bin, then b.bin's
    // first chunk.
    listener.cancelAtProgress = 1 + 3 + 1 + 1;

    engine.doSave(list);

    EXPECT_TRUE(engine.getSaveParams()->Cancelled);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "saving done: cancelOperation=1"));
    EXPECT_EQ(engine.ProcessedFiles, 1);
    // The piece of b.bin written before the stop is removed: its bytes are
    // not counted either.
    EXPECT_EQ(engine.ProcessedBytes, 10);
    EXPECT_TRUE(FileExistsUNC(out("a.bin")));
    // Cancelled in the middle: no truncated b.bin that looks saved.
    EXPECT_FALSE(FileExistsUNC(out("b.bin")));
    EXPECT_FALSE(FileExistsUNC(out("c.bin")));
}

TEST_F(EngineSave, ToAllAnswersHoldForOneSaveOnly) {
    std::filesystem::create_directories(engine.FSaveFolder);
    for (const char* name : {"a", "b", "c"}) {
        kvtest::WriteText(out(name), "old");
        listed(name, 5);
    }
    listener.overwriteAnswer = oaYesToAll;
    engine.doSave(list);
    EXPECT_EQ(listener.overwriteQuestions, std::vector<std::string>{out("a")});
    EXPECT_EQ(kvtest::FileBytes(out("c")), Pattern(5));

    // The first save replaced these files, so the old text is put back to show whether the second
    // one leaves it alone.
    for (const char* name : {"a", "b", "c"}) {
        kvtest::WriteText(out(name), "old");
    }
    listener.overwriteQuestions.clear();
    listener.overwriteAnswer = oaNoToAll;
    engine.doSave(list);
    // Being asked about the first file again shows that the earlier yes to all was dropped; the
    // new answer then covers b and c.
    EXPECT_EQ(listener.overwriteQuestions, std::vector<std::string>{out("a")});
    EXPECT_EQ(kvtest::FileBytes(out("c")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(engine.ProcessedFiles, 0);
}

TEST_F(EngineSave, AutoRenameIsOnByDefault) {
    // A separate engine is needed to see the default, since the fixture has already turned the
    // option off in its own.
    TRecovery fresh;
    EXPECT_TRUE(fresh.hasOption(ropt_AutoRename));
    engine.setOption(true, ropt_AutoRename);
    std::filesystem::create_directories(engine.FSaveFolder);
    kvtest::WriteText(out("photo.jpg"), "old");
    listed("photo.jpg", 5);
    engine.doSave(list);
    EXPECT_TRUE(listener.overwriteQuestions.empty());
    // The number goes before the extension and starts at 0.
    EXPECT_EQ(kvtest::FileBytes(out("photo0.jpg")), Pattern(5));
}

TEST_F(EngineSave, DiskFullAnswerWithANewFolderMovesTheRestOfTheSave) {
    // Files cannot grow past 64 KiB while this holds, so writing the 200 KiB file fails partway,
    // as on a full disk.
    kvtest::TFileSizeLimit limit(64 * 1024);
    TSaveFake* folder = listed("sub", 0, true);
    TSaveFake* big =
        folder->addNewChild(std::make_unique<TSaveFake>("big.bin", &volume, false, 200 * 1024));
    big->hugeSize = true;
    listed("later.txt", 3);
    const std::string newFolder = tmp.file("chosen by the user");
    // Runs inside doSave while it waits for the answer. The folder, the claimed size and the limit
    // must all change before it returns 0, which lets the save go on and write the file again.
    listener.onDiskFull = [&] {
        engine.FSaveFolder = newFolder;
        big->hugeSize = false;
        limit.lift();
        return 0;
    };

    engine.doSave(list);

    // The path is spelled out because out() already points to the new folder here. One entry means
    // the second attempt raised no further question.
    EXPECT_EQ(listener.diskFullNames, std::vector<std::string>{tmp.file("out/sub/big.bin")});
    EXPECT_EQ(listener.diskFullBytes, std::vector<int64_t>{int64_t(1) << 62});
    // The file keeps its relative path, so sub is made again under the new folder.
    EXPECT_EQ(kvtest::FileBytes(newFolder + "/sub/big.bin"), Pattern(200 * 1024));
    EXPECT_TRUE(FileExistsUNC(newFolder + "/later.txt"));
    EXPECT_FALSE(FileExistsUNC(tmp.file("out/sub/big.bin")));
    EXPECT_EQ(engine.ProcessedFiles, 2);
}

TEST_F(EngineSave, RunsOnTheSaveThread) {
    kvtest::TQueueDispatcher dispatcher;
    kvtest::TThreadListener threadListener;
    engine.setDispatcher(&dispatcher);
    engine.setListener(&threadListener);
    listed("a.bin", 100);
    TRecoveryThread* thread = nullptr;
    {
        // The thread keeps its own list: the caller's may go at once.
        TVolumeItemList selection;
        selection.Add(list.get(0));
        thread = engine.startSave(selection);
    }
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(thread->ClassName(), "TSaveRecoveryThread");
    // Runs the queued calls on this thread until the finished event has arrived.
    ASSERT_TRUE(dispatcher.runUntil([&] { return threadListener.finishedEvents.load() == 1; }));
    engine.waitForActiveRecoveryThread();
    EXPECT_EQ(kvtest::FileBytes(out("a.bin")), Pattern(100));
    EXPECT_EQ(engine.ProcessedFiles, 1);
    for (const auto& call : threadListener.calls()) {
        // Log calls are left out of the check; the other listener calls must arrive on the test's
        // own thread, through the dispatcher.
        if (call.name != "log") {
            EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
        }
    }
    // The engine outlives this test's local listener and dispatcher, so both are detached before
    // they go out of scope.
    engine.setListener(&listener);
    engine.setDispatcher(nullptr);
}
