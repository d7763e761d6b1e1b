// Saving a FAT volume made by mkfs.fat and mtools (nested folders, files
// copied with their times by "mcopy -m") through the real FAT reader and the
// engine's save thread: the saved tree holds every file of the volume with
// its content, its modification time and its read-only attribute, under the
// names the sanitiser gives, and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "fs/fat/fat.h"
#include "fs/fat/support_fat.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Lets the test wait for the end of the engine's thread.
class TWaitingListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {
        std::lock_guard guard(lock_);
        finished_ = true;
        changed_.notify_all();
    }
    void RecoveryItemStatus(const std::string&) override {}
    TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(TRecoveryStatistic*) override {}

    void wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return finished_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
};

class SaveFatVolume : public ::testing::TestWithParam<const char*> {
protected:
    TFileSystemRegistrySnapshot registry;
    kvtest::TTempDir dir;
};

}  // namespace

TEST_P(SaveFatVolume, SavedTreeEqualsTheVolume) {
    const std::string imageName = GetParam();
    registerFATFileSystem();
    const std::string image = kvtest::UnpackImage(imageName, dir);
    ASSERT_FALSE(image.empty());
    TImageDisk disk(image);
    TWaitingListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(engine.getAnalyseVolumeFSType(), fsFAT);

    // Every row of the volume's root, as the user ticks them.
    TVolumeItemList selection;
    TVolumeTableModel table(&engine, root, nullptr);
    for (int row = 0; row < table.getRowCount(); ++row) {
        selection.Add(dynamic_cast<TVolumeItem*>(table.getRowObject(row)));
    }
    engine.FSaveFolder = dir.file("saved");
    engine.startSave(selection);
    listener.wait();
    engine.waitForActiveRecoveryThread();
    EXPECT_EQ(engine.getFatalErrorCounter(), 0);
    EXPECT_EQ(engine.getSaveParams()->ErrorCount, 0);

    const std::string saved = engine.FSaveFolder;
    std::set<std::string> expected;  // every entry of the volume, live or deleted
    int64_t liveFiles = 0;
    int64_t allFiles = 0;
    int64_t overwritten = 0;  // deleted files whose clusters live files took
    for (const kvtest::TFixtureEntry& entry : kvtest::FixtureFiles(imageName)) {
        const std::string shown = kvtest::ShownPath(entry.path);
        expected.insert(shown);
        allFiles += entry.folder ? 0 : 1;
        overwritten += !entry.folder && entry.deleted && entry.md5 == "-" ? 1 : 0;
        if (entry.deleted) {
            continue;
        }
        SCOPED_TRACE(entry.path);
        const std::string path = saved + "/" + shown;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (entry.folder) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        ++liveFiles;
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, entry.size);
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(path)), entry.md5);
        EXPECT_EQ(st.st_mtime, entry.mtime);
        // Read-only files stay read-only; the owner can write the others.
        EXPECT_EQ((st.st_mode & 0222) == 0, (entry.attr & 0x01) != 0);
    }
    EXPECT_GE(liveFiles, 10);
    EXPECT_TRUE(fs::is_directory(saved + "/DIR1/DIR2/DIR3"));

    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(saved)) {
        written.insert(fs::relative(entry.path(), saved).string());
    }
    for (const std::string& path : written) {
        EXPECT_EQ(expected.count(path), 1u) << "not on the volume: " << path;
    }
    // The deleted files of the volume are offered too and were saved; one
    // whose clusters live files hold now is told as incomplete.
    EXPECT_GT(overwritten, 0);
    EXPECT_EQ(engine.ProcessedFiles, allFiles - overwritten);
    EXPECT_EQ(static_cast<int64_t>(engine.getSaveParams()->IncompleteFiles.size()), overwritten);
    engine.setDisk(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SaveFatVolume, ::testing::Values("fat12.img", "fat16.img"));

// A FAT32 image cut short (3 of its 40 MiB, as a failed copy leaves it),
// the whole volume saved: what was read whole is byte-exact, what could be
// read in part stays and is listed as incomplete, and a file of which
// nothing could be read leaves nothing under its name. Each such file counts
// as a read error of the save and of the source disk.
TEST(SaveFatVolumeCutShort, UnreadFilesLeaveNothingPartlyReadOnesAreListed) {
    TFileSystemRegistrySnapshot registry;
    kvtest::TTempDir dir;
    registerFATFileSystem();
    const std::string image = kvtest::UnpackImage("fat32.img", dir);
    ASSERT_FALSE(image.empty());
    fs::resize_file(image, 3 << 20);
    TImageDisk disk(image);
    TWaitingListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(engine.getAnalyseVolumeFSType(), fsFAT);
    TVolumeItemList selection;
    TVolumeTableModel table(&engine, root, nullptr);
    for (int row = 0; row < table.getRowCount(); ++row) {
        selection.Add(dynamic_cast<TVolumeItem*>(table.getRowObject(row)));
    }
    const int64_t errorsBefore = disk.getErrorCounter();
    engine.FSaveFolder = dir.file("saved");
    engine.startSave(selection);
    listener.wait();
    engine.waitForActiveRecoveryThread();

    const TSaveParams& save = *engine.getSaveParams();
    std::set<std::string> incomplete;
    for (const TSaveParams::TSaveFileNote& note : save.IncompleteFiles) {
        incomplete.insert(note.Path);
    }
    int64_t whole = 0;
    int64_t absent = 0;
    for (const kvtest::TFixtureEntry& entry : kvtest::FixtureFiles("fat32.img")) {
        if (entry.folder || entry.deleted) {
            continue;
        }
        SCOPED_TRACE(entry.path);
        const std::string path = engine.FSaveFolder + "/" + kvtest::ShownPath(entry.path);
        if (!fs::exists(path)) {
            ++absent;
            continue;
        }
        const auto size = static_cast<int64_t>(fs::file_size(path));
        if (incomplete.count(path) != 0) {
            EXPECT_GT(size, 0);
            EXPECT_LT(size, entry.size);
        } else {
            EXPECT_EQ(size, entry.size);
            EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(path)), entry.md5);
            ++whole;
        }
    }
    // Some files lie past the cut; those whose entries could not be read
    // either are not listed at all.
    EXPECT_GT(whole, 0);
    EXPECT_GT(absent, 0);
    // Those of which nothing could be read are named as not saved, and so
    // are the folders past the cut, whose entries could not be read.
    EXPECT_FALSE(save.NotSavedFiles.empty());
    const auto folders = std::count_if(
        save.NotSavedFiles.begin(), save.NotSavedFiles.end(), [](const TSaveFileNote& note) {
            return note.Reason.rfind("its folder entries could not be read (cluster ", 0) == 0;
        });
    EXPECT_GT(folders, 0);
    EXPECT_GE(save.ReadErrorCount + folders, static_cast<int64_t>(save.NotSavedFiles.size()));
    EXPECT_EQ(save.WriteErrorCount, 0);
    EXPECT_GE(save.ErrorCount, save.ReadErrorCount);
    // No empty file passes for a saved one.
    for (const auto& entry : fs::recursive_directory_iterator(engine.FSaveFolder)) {
        if (entry.is_regular_file() && entry.file_size() == 0) {
            EXPECT_NE(entry.path().filename().string().find("Empty"), std::string::npos)
                << entry.path();
        }
    }
    EXPECT_GE(disk.getErrorCounter() - errorsBefore, save.ReadErrorCount);
    engine.setDisk(nullptr);
}
