// The files of a save get their names in batches: one sync of the
// destination's file system for many files, never a name before a sync
// covered the bytes under it, and whatever ends the save (its end, a
// cancel, a full destination, a failed sync) leaves the whole files named
// and no piece behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/params.h"
#include "engine/savepublisher.h"
#include "engine/scansaver.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/files.h"
#include "support/savepieces.h"
#include "support/tempdir.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_save.h"

using namespace kv;
namespace fs = std::filesystem;
using kvtest::Pattern;
using kvtest::TSaveFake;

namespace {

bool IsPiece(const fs::path& path) {
    return path.filename().string().find(".kvpart-") != std::string::npos;
}

// The records of whole pieces a save keeps while it names them.
std::vector<std::string> RecordsBelow(const std::string& folder) {
    std::vector<std::string> records;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".kvrecord-") != std::string::npos) {
            records.push_back(entry.path().string());
        }
    }
    return records;
}

std::vector<std::string> PiecesBelow(const std::string& folder) {
    std::vector<std::string> pieces;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (IsPiece(entry.path())) {
            pieces.push_back(entry.path().string());
        }
    }
    return pieces;
}

// The destination's syncs, renames and links, done and recorded: what each
// sync covered (a piece's inode with its size and time then), and the names
// given to bytes no sync covered. Its file system counts as one synced
// whole, as the local disk ones are. Its files are made unnamed where the
// destination takes it, or as named pieces (named).
class TRecordingOps : public TSaveDestinationOps {
public:
    explicit TRecordingOps(std::string root) : root_(std::move(root)) {}

    bool syncsWhole(const TSaveFolder& /*folder*/) override { return whole; }
    TSaveFileSystemTraits traits(const TSaveFolder& /*folder*/) override {
        TSaveFileSystemTraits traits;
        traits.logsInOrder = ordered;
        traits.folderSyncsTellFailure = foldersTellFailure;
        traits.linksNeedWholeSync = linksWhole;
        return traits;
    }
    void startWriteOut(THandle handle) override {
        ++writeOutsStarted;
        TSaveDestinationOps::startWriteOut(handle);
    }
    bool waitWrittenOut(THandle handle, int& error) override {
        ++writeOutWaits;
        if (cut()) {
            error = EIO;
            return false;
        }
        if (!TSaveDestinationOps::waitWrittenOut(handle, error)) {
            return false;
        }
        // Written out before its name, which the folder's sync commits with
        // everything logged before it.
        struct stat st {};
        ::fstat(handle, &st);
        cover(st);
        return true;
    }
    bool syncFileSystem(const TSaveFolder& folder, int& error) override {
        while (holdSyncs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One batch's data may be synced beside the names of the one before.
        const std::lock_guard<std::mutex> whole(fileSystemLock_);
        ++fileSystemSyncs;
        if (failFileSystem || cut()) {
            error = EIO;
            return false;
        }
        if (!TSaveDestinationOps::syncFileSystem(folder, error)) {
            return false;
        }
        {
            // Every name given is on the destination now.
            const std::lock_guard<std::mutex> guard(namesLock_);
            syncedNames += static_cast<int>(unsyncedNames_.size());
            unsyncedNames_.clear();
        }
        // Each piece of the batch is listed whole in its folder's record.
        for (const std::string& recordPath : RecordsBelow(root_)) {
            const std::string text = kvtest::ReadTextFile(recordPath);
            for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
                recorded.insert(text.substr(at + 1, text.find('\n', at) - at - 1));
            }
        }
        const std::vector<std::string> pieces = PiecesBelow(root_);
        piecesAtSyncs += static_cast<int>(pieces.size());
        for (const std::string& piece : pieces) {
            struct stat st {};
            if (::lstat(piece.c_str(), &st) == 0) {
                cover(st);
            }
        }
        const std::lock_guard<std::mutex> guard(namesLock_);
        for (const auto& [fd, made] : made_) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_ino == made.second) {
                cover(st);
            }
        }
        return true;
    }
    bool syncFile(THandle handle, int& error) override {
        ++fileSyncs;
        if (cut()) {
            error = EIO;
            return false;
        }
        struct stat st {};
        ::fstat(handle, &st);
        if (!failFileOf.empty()) {
            const std::lock_guard<std::mutex> guard(namesLock_);
            const auto made = made_.find(handle);
            if (made != made_.end() && made->second == std::pair{failFileOf, st.st_ino}) {
                error = EIO;
                return false;
            }
        }
        if (!TSaveDestinationOps::syncFile(handle, error)) {
            return false;
        }
        cover(st);
        return true;
    }
    bool rename(const TSaveFolder& folder, const std::string& part, const std::string& name,
                bool replace) override {
        if (cut()) {
            errno = EIO;
            return false;
        }
        struct stat st {};
        if (::fstatat(folder.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !covered(st)) {
            uncovered.push_back(name);
        }
        if (!TSaveDestinationOps::rename(folder, part, name, replace)) {
            return false;
        }
        ++given_;
        const std::lock_guard<std::mutex> guard(namesLock_);
        unsyncedNames_.push_back({folder.inode(), name, false});
        return true;
    }
    THandle createPiece(const TSaveFolder& folder, const std::string& name, std::string& part,
                        uint32_t rights) override {
        THandle fd = kInvalidHandle;
        if (unnamedAlways) {
            part.clear();
            fd = ::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, rights);
        } else {
            fd = named ? CreateSavePartAt(folder, name, part, rights)
                       : TSaveDestinationOps::createPiece(folder, name, part, rights);
        }
        struct stat st {};
        if (fd != kInvalidHandle && ::fstat(fd, &st) == 0) {
            const std::lock_guard<std::mutex> guard(namesLock_);
            made_[fd] = {name, st.st_ino};
        }
        return fd;
    }
    bool link(const TSaveFolder& folder, THandle handle, const std::string& name) override {
        if (cut()) {
            errno = EIO;
            return false;
        }
        struct stat st {};
        if (::fstat(handle, &st) != 0 || !covered(st)) {
            uncovered.push_back(name);
        }
        if (!TSaveDestinationOps::link(folder, handle, name)) {
            return false;
        }
        ++links;
        ++given_;
        const std::lock_guard<std::mutex> guard(namesLock_);
        unsyncedNames_.push_back({folder.inode(), name, true});
        return true;
    }
    bool syncFolder(const TSaveFolder& folder, int& error) override {
        const std::lock_guard<std::mutex> guard(namesLock_);
        ++folderSyncs;
        if (cut() && foldersTellFailure) {
            error = EIO;
            return false;
        }
        if (cut()) {
            // As XFS's after its log failed: success, and the names are lost.
            return true;
        }
        if (ordered) {
            // One journal in the order of the changes: the commit of the
            // folder's last name carries every name given before it.
            const auto last =
                std::find_if(unsyncedNames_.rbegin(), unsyncedNames_.rend(),
                             [&](const TName& n) { return n.folder == folder.inode(); });
            syncedNames += static_cast<int>(unsyncedNames_.rend() - last);
            unsyncedNames_.erase(unsyncedNames_.begin(), last.base());
            return TSaveDestinationOps::syncFolder(folder, error);
        }
        // Without a journal, a folder's sync does not carry a link's file.
        const auto synced = std::remove_if(
            unsyncedNames_.begin(), unsyncedNames_.end(),
            [&](const auto& n) { return n.folder == folder.inode() && !(n.link && linksWhole); });
        syncedNames += static_cast<int>(unsyncedNames_.end() - synced);
        unsyncedNames_.erase(synced, unsyncedNames_.end());
        return TSaveDestinationOps::syncFolder(folder, error);
    }
    // The names given whose folder no sync covered since.
    std::vector<std::string> unsyncedNames() {
        const std::lock_guard<std::mutex> guard(namesLock_);
        std::vector<std::string> names;
        for (const TName& given : unsyncedNames_) {
            names.push_back(given.name);
        }
        return names;
    }

    int syncs() const { return fileSystemSyncs + fileSyncs; }

    std::atomic<int> folderSyncs{0};
    // Names a folder's sync covered: a power cut keeps them.
    std::atomic<int> syncedNames{0};

    // Whether the destination counts as synced whole (its pieces wait for
    // batches), or each file is synced and named alone.
    bool whole = true;
    // Files are made as named pieces, where the destination would take them
    // unnamed; or unnamed, whatever the destination's file system.
    bool named = false;
    bool unnamedAlways = false;
    // No journal ties a link to its file's inode: a folder's sync does not
    // put a link on the medium, a sync of the file system does.
    bool linksWhole = false;
    // Unnamed files linked in; pieces found under a name when the file
    // system was synced.
    std::atomic<int> links{0};
    int piecesAtSyncs = 0;
    std::atomic<int> fileSystemSyncs{0};
    std::atomic<int> fileSyncs{0};
    // The pieces a record listed when a sync came.
    std::set<std::string> recorded;
    std::vector<std::string> uncovered;
    bool failFileSystem = false;
    // The sync of this file's piece fails.
    std::string failFileOf;
    // While set, a sync of the file system waits: its batch is held in it.
    std::atomic<bool> holdSyncs{false};
    // On a file system that logs in order, each file written out is waited
    // for and no sync of the whole file system is made.
    bool ordered = false;
    // A folder's sync fails once the file system has failed (ext4's), or
    // answers success (XFS's).
    bool foldersTellFailure = false;
    std::atomic<int> writeOutsStarted{0};
    std::atomic<int> writeOutWaits{0};
    // The file system fails (a power cut, as a shutdown without a log flush
    // makes it) once this many names were given: links, renames and the
    // syncs of files and of the file system fail, a folder's sync answers
    // success.
    int cutAfterNames = -1;

private:
    bool cut() const { return cutAfterNames >= 0 && given_ >= cutAfterNames; }
    using TKey = std::tuple<ino_t, off_t, int64_t, int64_t>;
    static TKey key(const struct stat& st) {
        return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    void cover(const struct stat& st) {
        const std::lock_guard<std::mutex> guard(coveredLock_);
        covered_.insert(key(st));
    }
    bool covered(const struct stat& st) {
        const std::lock_guard<std::mutex> guard(coveredLock_);
        return covered_.count(key(st)) != 0;
    }

    std::string root_;
    std::atomic<int> given_{0};
    std::set<TKey> covered_;
    std::mutex coveredLock_;
    std::mutex fileSystemLock_;
    std::mutex namesLock_;
    struct TName {
        ino_t folder;
        std::string name;
        bool link;
    };
    std::vector<TName> unsyncedNames_;
    // Each file made, by its descriptor: the name it is for, its inode.
    std::map<int, std::pair<std::string, ino_t>> made_;
};

class SaveBatches : public ::testing::Test {
protected:
    static constexpr int64_t BufferSize = 4096;

    SaveBatches() {
        dest = tmp.file("dest");
        params.DestinationFolder = dest;
        params.Publisher->setOps(ops);
        // Only the file count or the end of the save publishes, however
        // slowly the test runs.
        params.Publisher->setLimits({256, int64_t{1} << 40, std::chrono::hours(1)});
    }

    TSaveFake* file(TVolumeItem* parent, const std::string& name, int64_t size) {
        auto item = std::make_unique<TSaveFake>(name, &volume, false, size);
        if (parent != nullptr) {
            return parent->addNewChild(std::move(item));
        }
        owned.push_back(std::move(item));
        list.Add(owned.back().get());
        return owned.back().get();
    }
    TSaveFake* folder(const std::string& name) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, true));
        list.Add(owned.back().get());
        return owned.back().get();
    }
    std::string at(const std::string& relative) const { return dest + "/" + relative; }
    // A new save into an empty destination, its files made unnamed or as
    // named pieces.
    void restart(bool named, bool ordered = false) {
        fs::remove_all(dest);
        params.reset();
        list.Clear();
        owned.clear();
        ops = std::make_shared<TRecordingOps>(tmp.path());
        ops->named = named;
        ops->ordered = ordered;
        params.Publisher->setOps(ops);
        params.Publisher->setLimits({256, int64_t{1} << 40, std::chrono::hours(1)});
    }
    // Whether the destination's file system takes unnamed files.
    bool SavesUnnamed() const {
        fs::create_directories(dest);
        const TSaveFolderRef folder = OpenSaveDestination(dest, false);
        return folder && folder->takesUnnamedFiles();
    }
    bool holds(const std::string& relative, int64_t size) const {
        return kvtest::FileBytes(at(relative)) == Pattern(size);
    }

    kvtest::TTempDir tmp;
    std::string dest;
    std::shared_ptr<TRecordingOps> ops = std::make_shared<TRecordingOps>(tmp.path());
    kvtest::TPatternDisk disk{64};
    TGeneralParams volumeParams{0};
    kvtest::TFakeVolume volume{&disk, &volumeParams};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(BufferSize);
    TSaveParams params{buffer.data(), BufferSize, 0};
    std::vector<std::unique_ptr<TSaveFake>> owned;
    TVolumeItemList list;
};

}  // namespace

// Files made unnamed where the destination takes them have no name at all
// before they are whole and synced: no piece, no record; files made as
// pieces are listed whole in a record when their batch is synced. On a file
// system that logs in order, a batch makes no sync of the whole file
// system: each file is written out before its name, and each folder that
// got names is synced once.
TEST_F(SaveBatches, ManySmallFilesShareTheirSyncs) {
    constexpr int kFolders = 3;
    constexpr int kPerFolder = 200;
    for (const auto& [named, ordered] :
         {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(testing::Message() << named << ordered);
        restart(named, ordered);
        if (!named && !SavesUnnamed()) {
            continue;
        }
        for (int f = 0; f < kFolders; ++f) {
            TSaveFake* top = folder("dir" + std::to_string(f));
            for (int i = 0; i < kPerFolder; ++i) {
                file(top, "file" + std::to_string(i) + ".bin", 100 + i);
            }
        }

        list.saveItems(params);

        EXPECT_EQ(params.ProcessedFiles, kFolders * kPerFolder);
        EXPECT_EQ(params.ErrorCount, 0);
        for (int f = 0; f < kFolders; ++f) {
            for (int i = 0; i < kPerFolder; ++i) {
                const std::string name =
                    "dir" + std::to_string(f) + "/file" + std::to_string(i) + ".bin";
                ASSERT_TRUE(holds(name, 100 + i)) << name;
            }
        }
        EXPECT_TRUE(PiecesBelow(dest).empty());
        EXPECT_TRUE(ops->uncovered.empty()) << ops->uncovered.front();
        // No record stays once the names are synced.
        EXPECT_TRUE(RecordsBelow(dest).empty());
        if (named && !ordered) {
            EXPECT_EQ(ops->recorded.size(), static_cast<size_t>(kFolders * kPerFolder));
            EXPECT_GT(ops->piecesAtSyncs, 0);
        } else if (!named) {
            EXPECT_EQ(ops->links, kFolders * kPerFolder);
            EXPECT_TRUE(ops->recorded.empty());
            EXPECT_EQ(ops->piecesAtSyncs, 0);
        }
        if (ordered) {
            // 600 files in batches of 256 (or more, while one is synced)
            // over three folders: one folder's sync per batch (its journal
            // commit carries the names given in the others), one file's
            // sync per batch (and one per folder's record).
            EXPECT_EQ(ops->fileSystemSyncs, 0);
            EXPECT_EQ(ops->writeOutWaits, kFolders * kPerFolder);
            EXPECT_EQ(ops->writeOutsStarted, kFolders * kPerFolder);
            EXPECT_GE(ops->folderSyncs, 1);
            EXPECT_LE(ops->folderSyncs, 3);
            EXPECT_LE(ops->fileSyncs, named ? 8 : 3);
            continue;
        }
        // 600 files in batches of 256: a sync of the file system and one of
        // a file (the device's cache) per batch, where a sync per file was
        // made.
        EXPECT_GE(ops->fileSystemSyncs, 1);
        EXPECT_LE(ops->syncs(), 6);
    }
}

// A power cut keeps a name only once its folder was synced: no file counts
// as saved before that, a file saved alone (its destination not synced
// whole) included, and the folders are synced once per batch, not per file.
TEST_F(SaveBatches, NoFileCountsAsSavedBeforeItsNameIsOnTheDestination) {
    for (const auto& [alone, ordered] : {std::pair{false, false}, {true, false}, {false, true}}) {
        SCOPED_TRACE(testing::Message() << alone << ordered);
        fs::remove_all(dest);
        params.reset();
        list.Clear();
        owned.clear();
        ops->folderSyncs = 0;
        ops->syncedNames = 0;
        ops->whole = !alone;
        ops->ordered = ordered;
        params.Publisher->setOps(ops);
        params.Publisher->setLimits({16, int64_t{1} << 40, std::chrono::hours(1)});
        int64_t countedUnsynced = 0;
        params.OnProgress = [&](TBaseObject*, TGeneralParams*) {
            countedUnsynced =
                std::max<int64_t>(countedUnsynced, params.ProcessedFiles - ops->syncedNames);
        };
        for (const char* name : {"a", "b"}) {
            TSaveFake* top = folder(name);
            for (int i = 0; i < 40; ++i) {
                file(top, "f" + std::to_string(i) + ".bin", 50 + i);
            }
        }

        list.saveItems(params);

        EXPECT_EQ(params.ProcessedFiles, 80);
        EXPECT_EQ(countedUnsynced, 0);
        EXPECT_TRUE(ops->unsyncedNames().empty()) << ops->unsyncedNames().front();
        EXPECT_EQ(ops->syncedNames, 80);
        if (!alone) {
            // Five batches of 16, one of them over both folders.
            EXPECT_LE(ops->folderSyncs, 7);
        }
    }
}

// Without a journal (ext2, an ext4 without one) a folder's sync writes a
// link's entry but not its file's link count: files made unnamed count as
// saved only once the file system was synced after their links, in
// batches and saved alone.
TEST_F(SaveBatches, WithoutAJournalALinkCountsOnceItsFileSystemWasSynced) {
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone);
        restart(false);
        ops->unnamedAlways = true;
        ops->linksWhole = true;
        ops->whole = !alone;
        params.Publisher->setLimits({16, int64_t{1} << 40, std::chrono::hours(1)});
        int64_t countedUnsynced = 0;
        params.OnProgress = [&](TBaseObject*, TGeneralParams*) {
            countedUnsynced =
                std::max<int64_t>(countedUnsynced, params.ProcessedFiles - ops->syncedNames);
        };
        for (const char* name : {"a", "b"}) {
            TSaveFake* top = folder(name);
            for (int i = 0; i < 20; ++i) {
                file(top, "f" + std::to_string(i) + ".bin", 50 + i);
            }
        }

        list.saveItems(params);

        EXPECT_EQ(params.ProcessedFiles, 40);
        EXPECT_EQ(ops->links, 40);
        EXPECT_EQ(countedUnsynced, 0);
        EXPECT_TRUE(ops->unsyncedNames().empty()) << ops->unsyncedNames().front();
        EXPECT_TRUE(ops->uncovered.empty()) << ops->uncovered.front();
        EXPECT_TRUE(holds("b/f19.bin", 69));
        if (!alone) {
            // Three batches: each synced whole for its data, then for its
            // names, with no sync of a folder.
            EXPECT_EQ(ops->fileSystemSyncs, 6);
            EXPECT_EQ(ops->folderSyncs, 0);
        }
    }
}

// A batch whose names went into many folders (a carving save's) has them
// synced with one more sync of the file system, not one per folder.
TEST_F(SaveBatches, ABatchOverManyFoldersSyncsItsNamesAtOnce) {
    params.Publisher->setLimits({16, int64_t{1} << 40, std::chrono::hours(1)});
    for (int f = 0; f < 8; ++f) {
        TSaveFake* top = folder("kind" + std::to_string(f));
        file(top, "one.bin", 10 + f);
        file(top, "two.bin", 20 + f);
    }

    list.saveItems(params);

    EXPECT_EQ(params.ProcessedFiles, 16);
    EXPECT_TRUE(ops->unsyncedNames().empty());
    EXPECT_EQ(ops->folderSyncs, 0);
    EXPECT_EQ(ops->fileSystemSyncs, 2);
}

// Batches of four, a clash numbered, an overwrite: every rename names bytes
// that a sync covered, in the order the files were written; where the file
// system's sync fails, each file is synced on its own and still saved.
TEST_F(SaveBatches, NoNameShowsAFileBeforeASyncCoveredIt) {
    for (const auto& [named, fileSystemFails, ordered] : {std::tuple{true, false, false},
                                                          {true, true, false},
                                                          {false, false, false},
                                                          {false, true, false},
                                                          {true, false, true},
                                                          {false, false, true}}) {
        SCOPED_TRACE(testing::Message() << named << fileSystemFails << ordered);
        restart(named, ordered);
        if (!named && !SavesUnnamed()) {
            continue;
        }
        fs::create_directories(dest);
        // A folder where a file must go is a clash: the file is numbered.
        fs::create_directories(at("clash.bin"));
        kvtest::WriteText(at("old.bin"), "old");
        params.reset();
        ops->uncovered.clear();
        ops->fileSyncs = 0;
        ops->failFileSystem = fileSystemFails;
        params.Publisher->setLimits({4, int64_t{1} << 40, std::chrono::hours(1)});
        params.Options = 0;
        params.OnConfirmOverwrite = [](TBaseObject*, TGeneralParams* p) {
            return p->CurrentName.find("old.bin") != std::string::npos ? oaYes : oaNo;
        };
        list.Clear();
        owned.clear();
        std::vector<std::string> names;
        for (int i = 0; i < 9; ++i) {
            names.push_back("f" + std::to_string(i) + ".bin");
            file(nullptr, names.back(), 10 + i);
        }
        file(nullptr, "old.bin", 33);
        file(nullptr, "clash.bin", 7);
        TSaveFake* sub = folder("sub");
        file(sub, "inner.bin", 44);

        list.saveItems(params);

        EXPECT_TRUE(ops->uncovered.empty()) << ops->uncovered.front();
        EXPECT_TRUE(PiecesBelow(dest).empty());
        for (int i = 0; i < 9; ++i) {
            EXPECT_TRUE(holds(names[i], 10 + i)) << names[i];
        }
        EXPECT_TRUE(holds("old.bin", 33));
        EXPECT_TRUE(holds("clash0.bin", 7));
        EXPECT_TRUE(holds("sub/inner.bin", 44));
        EXPECT_EQ(params.ProcessedFiles, 12);
        if (fileSystemFails) {
            EXPECT_GE(ops->fileSyncs, 12);
        }
    }
}

// A power cut in the middle of a batch's names: a file system that logs in
// order may answer a folder's sync with success once it has failed (XFS's
// does, and the names given since are lost), where a file's sync fails.
// No file named after the cut counts as saved: each is told as a name that
// may not outlive it, and the files after it are not saved.
TEST_F(SaveBatches, NoFileNamedAfterAPowerCutCountsAsSaved) {
    for (const auto& [named, foldersTell] :
         {std::pair{true, false}, {false, false}, {false, true}}) {
        SCOPED_TRACE(testing::Message() << named << foldersTell);
        restart(named, true);
        ops->foldersTellFailure = foldersTell;
        ops->cutAfterNames = 20;
        params.Publisher->setLimits({16, int64_t{1} << 40, std::chrono::hours(1)});
        TSaveFake* top = folder("a");
        for (int i = 0; i < 40; ++i) {
            file(top, "f" + std::to_string(i) + ".bin", 50 + i);
        }

        list.saveItems(params);

        EXPECT_EQ(params.ProcessedFiles, 16);
        EXPECT_EQ(ops->syncedNames, 16);
        ASSERT_EQ(params.IncompleteFiles.size(), 4u);
        EXPECT_EQ(params.IncompleteFiles[0].Path, at("a/f16.bin"));
        EXPECT_NE(params.IncompleteFiles[0].Reason.find(foldersTell ? "could not be synced"
                                                                    : "file system failed"),
                  std::string::npos)
            << params.IncompleteFiles[0].Reason;
        EXPECT_EQ(params.NotSavedFiles.size(), 20u);
    }
}

TEST_F(SaveBatches, AFileWhoseSyncFailsIsNamedAsNotSavedAndLeavesNoPiece) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named);
        restart(named);
        ops->failFileSystem = true;
        ops->failFileOf = "lost.bin";
        file(nullptr, "kept.bin", 100);
        file(nullptr, "lost.bin", 200);
        file(nullptr, "after.bin", 300);

        list.saveItems(params);

        EXPECT_EQ(kvtest::Tree(dest), (std::set<std::string>{"kept.bin", "after.bin"}));
        EXPECT_TRUE(holds("kept.bin", 100));
        EXPECT_TRUE(holds("after.bin", 300));
        ASSERT_EQ(params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(params.NotSavedFiles[0].Path, at("lost.bin"));
        EXPECT_EQ(params.NotSavedFiles[0].Reason,
                  "the destination reported an error when it was closed: Input/output error");
        EXPECT_EQ(params.ProcessedFiles, 2);
        EXPECT_EQ(params.ProcessedBytes, 100 + 300);
        EXPECT_EQ(params.WriteErrorCount, 1);
    }
}

// Two files of one name in one save: the second meets the first as a saved
// file, and the question is asked of it.
TEST_F(SaveBatches, ASecondFileOfTheSameNameMeetsTheFirstAsSaved) {
    file(nullptr, "same.txt", 10);
    file(nullptr, "same.txt", 11);
    std::vector<std::string> asked;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return oaYes;
    };

    list.saveItems(params);

    EXPECT_EQ(asked, std::vector<std::string>{at("same.txt")});
    EXPECT_EQ(kvtest::Tree(dest), std::set<std::string>{"same.txt"});
    EXPECT_TRUE(holds("same.txt", 11));
}

// A full destination: the files written whole before it have their names
// when the user is asked (who may look at the folder), and a stop leaves
// them and no piece.
TEST_F(SaveBatches, AFullDestinationNamesWhatWasWholeBeforeTheQuestion) {
    for (int i = 0; i < 3; ++i) {
        file(nullptr, "small" + std::to_string(i) + ".bin", 50 + i);
    }
    TSaveFake* big = file(nullptr, "big.bin", 200 * 1024);
    big->hugeSize = true;
    file(nullptr, "next.bin", 5);
    std::set<std::string> atQuestion;
    params.OnCheckDiskSpace = [&](TBaseObject*, TGeneralParams*) {
        for (const std::string& entry : kvtest::Tree(dest)) {
            if (!IsPiece(entry)) {
                atQuestion.insert(entry);
            }
        }
        return 1;
    };
    {
        const kvtest::TFileSizeLimit limit(64 * 1024);
        list.saveItems(params);
    }

    const std::set<std::string> whole{"small0.bin", "small1.bin", "small2.bin"};
    EXPECT_EQ(atQuestion, whole);
    EXPECT_TRUE(params.Cancelled);
    EXPECT_EQ(kvtest::Tree(dest), whole);
    EXPECT_TRUE(holds("small2.bin", 52));
    EXPECT_EQ(params.ProcessedFiles, 3);
    EXPECT_TRUE(ops->uncovered.empty());
}

namespace {

// Waits (up to a generous limit) until the file has its name.
bool AppearsInTime(const std::string& path) {
    for (int i = 0; i < 400 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fs::exists(path);
}

// The files this process writes below folder: its pieces, and the files
// made unnamed (their entries in /proc).
std::vector<std::string> WrittenBelow(const std::string& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) {
        return {};
    }
    std::vector<std::string> written = PiecesBelow(folder);
    std::vector<std::string> folders{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_directory(error)) {
            folders.push_back(entry.path().string());
        }
    }
    for (const std::string& each : folders) {
        for (const std::string& unnamed : kvtest::UnnamedFilesIn(each)) {
            written.push_back(unnamed);
        }
    }
    return written;
}

// Waits (up to a generous limit) until count pieces wait below folder.
bool PiecesReach(const std::string& folder, size_t count) {
    const auto pieces = [&] { return WrittenBelow(folder).size(); };
    for (int i = 0; i < 400 && pieces() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return pieces() >= count;
}

// A file whose second piece is read only once the test lets it.
class THeldItem : public TSaveFake {
public:
    using TSaveFake::TSaveFake;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        if (offset >= TScanSaver::kBufferSize) {
            while (!released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return TSaveFake::readFileAt(buffer, count, offset);
    }
    std::atomic<bool> released{false};
};

}  // namespace

// While a scan finds nothing, the files it saved do not wait for the next
// one: they get their names once their batch is old enough.
TEST_F(SaveBatches, ScanFilesWaitNoLongerThanTheirBatchMay) {
    params.DestinationFolder = dest + "/";
    params.Publisher->setLimits({256, int64_t{1} << 40, std::chrono::milliseconds(50)});
    TScanSaver saver(params);
    TSaveFake& first = *file(nullptr, "first.bin", 10);
    saver.add(first, "");

    EXPECT_TRUE(AppearsInTime(at("first.bin")));
    saver.finish(false);
    EXPECT_TRUE(holds("first.bin", 10));
    EXPECT_TRUE(ops->uncovered.empty());
}

// A scan's save cancelled in the middle of a file names the files written
// whole before it at once, not when the scan ends, and removes the cut one.
TEST_F(SaveBatches, ACancelledScanSaveNamesWhatWasWholeAtOnce) {
    params.DestinationFolder = dest + "/";
    TScanSaver saver(params);
    for (int i = 0; i < 3; ++i) {
        saver.add(*file(nullptr, "small" + std::to_string(i) + ".bin", 20 + i), "found/");
    }
    THeldItem held("cut.bin", &volume, false, 3 * TScanSaver::kBufferSize);
    std::thread reader([&] { saver.add(held, "found/"); });
    // The writer is inside cut.bin once its piece (or its unnamed file,
    // larger than the small ones) holds bytes.
    const auto writingCut = [&] {
        std::error_code error;
        for (const std::string& piece : WrittenBelow(dest)) {
            if (fs::path(piece).filename().string().rfind(".cut.bin.", 0) == 0 ||
                (piece.rfind("/proc/", 0) == 0 && fs::file_size(piece, error) > 22 && !error)) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 2000 && !writingCut(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool inside = writingCut();
    saver.cancel();
    held.released = true;
    reader.join();
    ASSERT_TRUE(inside);

    EXPECT_TRUE(AppearsInTime(at("found/small2.bin")));
    saver.finish(false);
    EXPECT_EQ(kvtest::Tree(dest), (std::set<std::string>{"found", "found/small0.bin",
                                                         "found/small1.bin", "found/small2.bin"}));
    EXPECT_TRUE(holds("found/small1.bin", 21));
    EXPECT_TRUE(ops->uncovered.empty());
}

// In a folder the save made, the names it gave are known without a look in
// the folder: a second file of a name meets the first as saved, and a file
// another program put there meanwhile is never written over (the new one
// takes the next numbered name).
TEST_F(SaveBatches, InAFolderTheSaveMadeEveryNameTakenIsMet) {
    TSaveFake* sub = folder("sub");
    file(sub, "same.txt", 10);
    file(sub, "same.txt", 11);
    file(sub, "late.bin", 12);
    std::vector<std::string> asked;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return oaYes;
    };
    params.OnItemStart = [&](TBaseObject*, TGeneralParams* p) {
        if (p->CurrentName == at("sub/late.bin")) {
            kvtest::WriteText(at("sub/late.bin"), "theirs");
        }
    };

    list.saveItems(params);

    EXPECT_EQ(asked, std::vector<std::string>{at("sub/same.txt")});
    EXPECT_TRUE(holds("sub/same.txt", 11));
    EXPECT_EQ(kvtest::FileBytes(at("sub/late.bin")),
              std::vector<uint8_t>({'t', 'h', 'e', 'i', 'r', 's'}));
    EXPECT_TRUE(holds("sub/late0.bin", 12));
    EXPECT_TRUE(PiecesBelow(dest).empty());
    EXPECT_TRUE(ops->uncovered.empty());
}

// A batch of hundreds of names still meets each of them: the second file
// under an early name is asked about as over a saved file, not numbered
// silently beside it.
TEST_F(SaveBatches, EveryNameOfALargeBatchIsMet) {
    TSaveFake* sub = folder("sub");
    for (int i = 0; i < 200; ++i) {
        file(sub, "f" + std::to_string(i) + ".txt", 10 + i % 7);
    }
    file(sub, "f7.txt", 30);
    std::vector<std::string> asked;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return oaYes;
    };

    list.saveItems(params);

    EXPECT_EQ(asked, std::vector<std::string>{at("sub/f7.txt")});
    EXPECT_TRUE(holds("sub/f7.txt", 30));
    EXPECT_TRUE(holds("sub/f199.txt", 10 + 199 % 7));
    EXPECT_EQ(std::distance(fs::directory_iterator(at("sub")), fs::directory_iterator()), 200);
    EXPECT_TRUE(PiecesBelow(dest).empty());
}

// A scan's save syncs a batch while its writer goes on with the next files,
// and a name that a batch in its sync holds is met as taken: the second
// a.bin is asked about as over a saved file, as a save on one thread asks.
TEST_F(SaveBatches, AScanSaveWritesOnWhileABatchIsSyncedAndMeetsItsNames) {
    params.DestinationFolder = dest + "/";
    params.Publisher->setLimits({2, int64_t{1} << 40, std::chrono::hours(1)});
    std::vector<std::string> asked;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return oaYes;
    };
    ops->holdSyncs = true;
    TScanSaver saver(params);
    const std::vector<std::string> names{"a.bin", "b.bin", "c.bin", "a.bin", "d.bin", "e.bin"};
    for (size_t i = 0; i < names.size(); ++i) {
        saver.add(*file(nullptr, names[i], 10 + static_cast<int64_t>(i)), "");
    }
    // a.bin and b.bin wait in their sync; c.bin is written meanwhile.
    const bool wroteOn = PiecesReach(dest, 3);
    ops->holdSyncs = false;
    saver.finish(false);

    EXPECT_TRUE(wroteOn);
    EXPECT_EQ(asked, std::vector<std::string>{at("a.bin")});
    EXPECT_EQ(kvtest::Tree(dest),
              (std::set<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
    EXPECT_TRUE(holds("a.bin", 13));
    EXPECT_TRUE(holds("b.bin", 11));
    EXPECT_TRUE(holds("e.bin", 15));
    EXPECT_EQ(params.ProcessedFiles, 6);
    EXPECT_TRUE(ops->uncovered.empty());
}

// The names of a scan's save do not hang on the threads' timing: with
// batches synced beside the writer, every file gets the name a save on one
// thread gives it, clashes numbered alike.
TEST_F(SaveBatches, AScanSaveNamesEveryFileAsASaveOnOneThread) {
    params.Options = ropt_AutoRename;
    params.Publisher->setLimits({3, int64_t{1} << 40, std::chrono::hours(1)});
    for (int i = 0; i < 40; ++i) {
        file(nullptr, "n" + std::to_string(i % 6 == 0 ? 0 : i % 5) + ".bin", 10 + i);
    }
    params.DestinationFolder = dest + "/one";
    list.saveItems(params);
    const std::string one = params.DestinationFolder;
    params.reset();

    params.DestinationFolder = dest + "/scan/";
    {
        TScanSaver saver(params);
        for (const auto& item : owned) {
            saver.add(*item, "");
        }
        saver.finish(false);
    }

    const std::set<std::string> names = kvtest::Tree(one);
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(kvtest::Tree(dest + "/scan"), names);
    for (const std::string& name : names) {
        EXPECT_EQ(kvtest::FileBytes(dest + "/scan/" + name), kvtest::FileBytes(one + name)) << name;
    }
    EXPECT_TRUE(ops->uncovered.empty());
}

// A file whose sync fails in a batch synced beside the writer is the one
// named as not saved; the files before and after it are saved.
TEST_F(SaveBatches, AScanSaveFileWhoseSyncFailsBesideTheWriterIsTheOneNotSaved) {
    params.DestinationFolder = dest + "/";
    params.Publisher->setLimits({2, int64_t{1} << 40, std::chrono::hours(1)});
    ops->failFileSystem = true;
    ops->failFileOf = "f3.bin";
    {
        TScanSaver saver(params);
        for (int i = 0; i < 6; ++i) {
            saver.add(*file(nullptr, "f" + std::to_string(i) + ".bin", 10 + i), "");
        }
        saver.finish(false);
    }

    EXPECT_EQ(kvtest::Tree(dest),
              (std::set<std::string>{"f0.bin", "f1.bin", "f2.bin", "f4.bin", "f5.bin"}));
    EXPECT_TRUE(holds("f4.bin", 14));
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, at("f3.bin"));
    EXPECT_EQ(params.WriteErrorCount, 1);
    EXPECT_EQ(params.ProcessedFiles, 5);
    EXPECT_TRUE(PiecesBelow(dest).empty());
}

// Cancelled while a batch waits in its sync and files are still queued: the
// files written whole get their names, the queued ones are not written, and
// no piece is left.
TEST_F(SaveBatches, AScanSaveCancelledWhileABatchIsSyncedNamesWhatWasWhole) {
    params.DestinationFolder = dest + "/";
    params.Publisher->setLimits({2, int64_t{1} << 40, std::chrono::hours(1)});
    ops->holdSyncs = true;
    TScanSaver saver(params);
    for (int i = 0; i < 10; ++i) {
        saver.add(*file(nullptr, "f" + std::to_string(i) + ".bin", 10 + i), "");
    }
    // f0 and f1 wait in their sync; the files after them are written until
    // as many pieces are held as the save lets wait (f2 to f7).
    const size_t held = TSavePublisher::kBatchesHeld * 2;
    const bool wroteOn = PiecesReach(dest, held);
    saver.cancel();
    ops->holdSyncs = false;
    saver.finish(false);

    EXPECT_TRUE(wroteOn);
    std::set<std::string> whole;
    for (size_t i = 0; i < held; ++i) {
        whole.insert("f" + std::to_string(i) + ".bin");
    }
    EXPECT_EQ(kvtest::Tree(dest), whole);
    EXPECT_TRUE(holds("f7.bin", 17));
    EXPECT_EQ(params.ProcessedFiles, static_cast<int64_t>(held));
    EXPECT_EQ(saver.droppedFiles(), 10 - static_cast<int64_t>(held));
    EXPECT_TRUE(ops->uncovered.empty());
}
