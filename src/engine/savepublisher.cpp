#include "engine/savepublisher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/savefilesystem.h"
#include "engine/savetarget.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The file systems whose syncfs writes out every file's data and metadata:
// the local disk file systems (ext2/3/4, XFS, Btrfs, F2FS, FAT, exFAT, the
// kernel's NTFS, HFS+, JFS, ReiserFS, NILFS, UDF, bcachefs, ZFS), an overlay
// (its upper file system's), and those kept in memory. A FUSE file system
// (ntfs-3g, exfat-fuse, sshfs) hears nothing of a syncfs, and a network one
// may keep the data on the server's cache: their files are synced one by
// one, as fdatasync reaches them.
bool isSyncedWhole(unsigned long type) {
    static constexpr unsigned long kTypes[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // XFS
        0x9123683E,  // Btrfs
        0xF2F52010,  // F2FS
        0x4D44,      // FAT
        0x2011BAB0,  // exFAT
        0x7366746E,  // NTFS (ntfs3)
        0x482B,      // HFS+
        0x3153464A,  // JFS
        0x52654973,  // ReiserFS
        0x3434,      // NILFS
        0x15013346,  // UDF
        0xCA451A4E,  // bcachefs
        0x2FC12FC1,  // ZFS
        0x794C7630,  // overlay
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
    };
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// No more pieces wait than a share (a quarter, a half) of the descriptors
// this process may open: each holds its own until it is named.
size_t mostOpenPieces(size_t wanted, size_t share = 4) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / share), 1, wanted);
}

// Writes out the data of each piece of a group on a file system that logs
// in order: all are started, then each is waited for, so that the device
// gets them together. failed gets each piece's error.
void writeOutGroup(TSaveDestinationOps& ops, const std::vector<TWrittenPiece>& pieces,
                   const std::vector<size_t>& group, std::vector<int>& failed) {
    for (const size_t at : group) {
        ops.startWriteOut(pieces[at].handle);
    }
    for (const size_t at : group) {
        int error = 0;
        if (!ops.waitWrittenOut(pieces[at].handle, error)) {
            failed[at] = error != 0 ? error : EIO;
        }
    }
}

// Syncs the pieces of each group: a group on a file system that logs in
// order by writing out each piece (its folders' syncs commit them), a group
// planned whole with one sync of its file system, the others piece by
// piece. failed gets each piece's error (0 when synced).
// wholeDevices gets the file systems synced whole.
void syncGroups(TSaveDestinationOps& ops, const std::vector<TWrittenPiece>& pieces,
                const std::vector<std::vector<size_t>>& groups, const std::vector<bool>& wholes,
                const std::vector<bool>& ordered, std::vector<int>& failed,
                std::vector<dev_t>& wholeDevices) {
    failed.assign(pieces.size(), 0);
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<size_t>& group = groups[g];
        if (ordered[g]) {
            writeOutGroup(ops, pieces, group, failed);
            continue;
        }
        const TWrittenPiece& last = pieces[group.back()];
        bool whole = false;
        int error = 0;
        if (wholes[g]) {
            // A file system's sync writes its files out, but some (FAT)
            // leave the device's own cache unflushed, which a file's sync
            // flushes: one of the pieces is synced after it.
            whole = ops.syncFileSystem(*last.folder, error) && ops.syncFile(last.handle, error);
            if (!whole) {
                // Maybe on the sync's own thread: not strerror, whose buffer
                // is shared.
                globalLogger().LogFmt(TLogLevel::WARNING,
                                      "the destination's file system could not be synced whole "
                                      "(%s): its %d files are synced one by one",
                                      std::generic_category().message(error),
                                      static_cast<int64_t>(group.size()));
            }
        }
        if (whole) {
            wholeDevices.push_back(last.folder->device());
        }
        for (size_t at : group) {
            int pieceError = 0;
            if (!whole && !ops.syncFile(pieces[at].handle, pieceError)) {
                failed[at] = pieceError != 0 ? pieceError : EIO;
            }
        }
    }
}

// Past this many folders named into on one file system synced whole, its
// names are synced with one sync of it.
constexpr std::ptrdiff_t kFoldersSyncedOneByOne = 4;

// A file of a group on a file system that logs in order, kept open past
// its name: its sync after the folders' tells whether the file system still
// stands. XFS answers a folder's sync with success after its log has
// failed (the names given since are lost), where a file's sync fails.
class TLogCheck {
public:
    TLogCheck(dev_t device, THandle handle) : device_(device), closer_(handle) {}

    dev_t device() const { return device_; }
    // "" when the file's sync succeeds, else why the names given on its
    // file system may not outlive a power cut (it failed, whatever its
    // folders' syncs answered). Once.
    std::string doubt(TSaveDestinationOps& ops);

private:
    dev_t device_;
    TFileCloser closer_;
};

// One open file of each group whose folders' syncs are checked (a piece
// whose data was written).
std::deque<TLogCheck> keepLogChecks(const std::vector<TWrittenPiece>& pieces,
                                    const std::vector<std::vector<size_t>>& groups,
                                    const std::vector<bool>& checked,
                                    const std::vector<bool>& linksWhole,
                                    const std::vector<int>& failed) {
    std::deque<TLogCheck> checks;
    for (size_t g = 0; g < groups.size(); ++g) {
        const bool kept = checked[g] || linksWhole[g];
        for (auto at = groups[g].rbegin(); kept && at != groups[g].rend(); ++at) {
            const TWrittenPiece& piece = pieces[*at];
            if (failed[*at] == 0 && piece.folder) {
                checks.emplace_back(piece.folder->device(), ::dup(piece.handle));
                break;
            }
        }
    }
    return checks;
}

// The record of a folder's whole pieces in a batch (savefolders.h).
struct TBatchRecord {
    const TSaveFolder* folder = nullptr;
    std::string name;
    THandle handle = kInvalidHandle;
};

// Writes the record of each folder's pieces written whole, before the sync
// that puts them on the destination. A record that cannot be written only
// leaves its pieces to be judged by their bytes. A file made unnamed needs
// none: a stop before its link leaves nothing of it.
std::vector<TBatchRecord> writeRecords(const std::vector<TWrittenPiece>& pieces) {
    std::vector<TBatchRecord> records;
    std::vector<std::vector<TWholePiece>> listed;
    for (const TWrittenPiece& piece : pieces) {
        if (!piece.folder || piece.wholeSize() < 0 || piece.part().empty()) {
            continue;
        }
        auto at = std::find_if(records.begin(), records.end(), [&](const TBatchRecord& r) {
            return r.folder == piece.folder.get();
        });
        if (at == records.end()) {
            records.push_back({piece.folder.get(), std::string(), kInvalidHandle});
            listed.emplace_back();
            at = records.end() - 1;
        }
        listed[static_cast<size_t>(at - records.begin())].push_back(
            {piece.part(), piece.wholeSize()});
    }
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].handle = WriteSaveRecord(*records[i].folder, listed[i], records[i].name);
    }
    return records;
}

// Why names given on a file system whose sync failed may not outlive a
// power cut (logged).
std::string fileSystemSyncDoubt(int error) {
    // Maybe on the sync's own thread: not strerror, whose buffer is shared.
    std::string doubt = "its file system could not be synced (" +
                        std::generic_category().message(error != 0 ? error : EIO) +
                        "): its name may not outlive a power cut";
    globalLogger().LogFmt(TLogLevel::WARNING, "the names given in the save: %s", doubt);
    return doubt;
}

std::string TLogCheck::doubt(TSaveDestinationOps& ops) {
    if (closer_.handle() == kInvalidHandle) {
        return std::string();
    }
    int error = 0;
    const bool stands = ops.syncFile(closer_.handle(), error);
    int closeError = 0;
    closer_.close(closeError);
    if (stands) {
        return std::string();
    }
    // Maybe on the sync's own thread: not strerror, whose buffer is shared.
    std::string doubt = "the destination's file system failed after the file was named (" +
                        std::generic_category().message(error != 0 ? error : EIO) +
                        "): its name may not outlive a power cut";
    globalLogger().LogFmt(TLogLevel::WARNING, "the names given in the save: %s", doubt);
    return doubt;
}

}  // namespace

// Closes the piece and gives it its name, or removes it: touches nothing
// but the piece, its folder and the destination, so it may run on the
// sync's thread. A file made unnamed is linked in before its close, and
// its name taken back when the close fails.
TSavePublisher::TPieceEnd TSavePublisher::settle(TSaveDestinationOps& ops, TWrittenPiece& piece,
                                                 int syncError, std::string& name) {
    TPieceEnd end;
    end.error = syncError;
    end.dataLost = syncError != 0;
    // The close that ends the piece is checked as its writes are.
    TFileCloser closer(std::exchange(piece.handle, kInvalidHandle));
    const bool unnamed = piece.part().empty();
    int closeError = 0;
    if (!unnamed && !closer.close(closeError) && end.error == 0) {
        end.error = closeError;
        end.dataLost = true;
    }
    if (end.error == 0 && piece.folder &&
        PublishPiece(ops, *piece.folder, piece.part(), closer.handle(), piece.base(), piece.chosen,
                     piece.overwrite, name)) {
        end.named = true;
        if (unnamed && !closer.close(closeError)) {
            RemoveSaveFileAt(*piece.folder, name);
            end.named = false;
            end.error = closeError;
            end.dataLost = true;
        }
        return end;
    }
    if (end.error == 0) {
        end.error = errno != 0 ? errno : EIO;
    }
    if (piece.folder && !unnamed) {
        RemoveSaveFileAt(*piece.folder, piece.part());
    }
    return end;
}

std::vector<dev_t> TSavePublisher::syncGroupNames(TSaveDestinationOps& ops,
                                                  const std::vector<TWrittenPiece>& pieces,
                                                  const TSyncPlan& plan, TEnds& ends) {
    std::vector<dev_t> synced;
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        const std::vector<size_t>& group = plan.groups[g];
        const auto last =
            std::find_if(group.rbegin(), group.rend(), [&](size_t at) { return ends[at].named; });
        if ((!plan.linksWhole[g] && !plan.ordered[g]) || last == group.rend()) {
            continue;
        }
        const TSaveFolder& folder = *pieces[*last].folder;
        synced.push_back(folder.device());
        std::string doubt;
        if (plan.ordered[g]) {
            // One journal in the order of the changes: the sync of the
            // folder named into last commits every name given before.
            doubt = SyncNamesIn(ops, folder);
        } else {
            // A link is on the medium only with its file's inode (no
            // journal): the file system is synced whole after the links; a
            // file's sync after it (its log check) flushes the device's
            // cache.
            int error = 0;
            if (!ops.syncFileSystem(folder, error)) {
                doubt = fileSystemSyncDoubt(error);
            }
        }
        for (const size_t at : group) {
            if (ends[at].named && !doubt.empty()) {
                ends.setDoubt(at, doubt);
            }
        }
    }
    return synced;
}

void TSavePublisher::settleBatch(TSaveDestinationOps& ops, std::vector<TWrittenPiece>& pieces,
                                 const TSyncPlan& plan, TEnds& ends,
                                 const std::shared_future<void>& before) {
    std::vector<TBatchRecord> records = writeRecords(pieces);
    std::vector<int> failed;
    std::vector<dev_t> wholeDevices;
    syncGroups(ops, pieces, plan.groups, plan.whole, plan.ordered, failed, wholeDevices);
    std::deque<TLogCheck> checks =
        keepLogChecks(pieces, plan.groups, plan.checked, plan.linksWhole, failed);
    for (TBatchRecord& record : records) {
        int error = 0;
        if (record.handle != kInvalidHandle &&
            std::find(wholeDevices.begin(), wholeDevices.end(), record.folder->device()) ==
                wholeDevices.end() &&
            !ops.syncFile(record.handle, error)) {
            ::close(std::exchange(record.handle, kInvalidHandle));
            RemoveSaveFileAt(*record.folder, record.name);
        }
    }
    // Named in the order they were written, after the batch before.
    if (before.valid()) {
        before.wait();
    }
    ends.reserve(pieces.size());
    for (size_t at = 0; at < pieces.size(); ++at) {
        std::string name;
        const TPieceEnd end = settle(ops, pieces[at], failed[at], name);
        ends.add(pieces[at], end, name);
    }
    // The names, one sync for each folder that got some (most batches fill
    // one folder); no file counts as saved before its name is on the
    // destination. A file system synced whole whose names went into many
    // folders (a carving save's, one per kind of file) is synced once more
    // whole instead.
    std::vector<const TSaveFolder*> folders;
    for (size_t at = 0; at < pieces.size(); ++at) {
        const TSaveFolder* folder = pieces[at].folder.get();
        if (ends[at].named && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    std::vector<dev_t> namesSynced = syncGroupNames(ops, pieces, plan, ends);
    for (const dev_t device : wholeDevices) {
        const auto inDevice = [device](const TSaveFolder* f) { return f->device() == device; };
        const auto many = std::count_if(folders.begin(), folders.end(), inDevice);
        int error = 0;
        if (many > kFoldersSyncedOneByOne &&
            std::find(namesSynced.begin(), namesSynced.end(), device) == namesSynced.end() &&
            ops.syncFileSystem(**std::find_if(folders.begin(), folders.end(), inDevice), error)) {
            namesSynced.push_back(device);
        }
    }
    for (const TSaveFolder* folder : folders) {
        if (std::find(namesSynced.begin(), namesSynced.end(), folder->device()) !=
            namesSynced.end()) {
            continue;
        }
        const std::string doubt = SyncNamesIn(ops, *folder);
        for (size_t at = 0; !doubt.empty() && at < pieces.size(); ++at) {
            if (ends[at].named && pieces[at].folder.get() == folder) {
                ends.setDoubt(at, doubt);
            }
        }
    }
    for (TLogCheck& check : checks) {
        const std::string doubt = check.doubt(ops);
        for (size_t at = 0; !doubt.empty() && at < pieces.size(); ++at) {
            if (ends[at].named && ends[at].doubt == 0 &&
                pieces[at].folder->device() == check.device()) {
                ends.setDoubt(at, doubt);
            }
        }
    }
    // Names on the destination need no record; where a folder's sync
    // failed, its record stays for the next save.
    for (TBatchRecord& record : records) {
        if (record.handle == kInvalidHandle) {
            continue;
        }
        ::close(record.handle);
        const bool doubted = std::any_of(pieces.begin(), pieces.end(), [&](const auto& piece) {
            const size_t at = static_cast<size_t>(&piece - pieces.data());
            return piece.folder.get() == record.folder && ends[at].doubt != 0;
        });
        if (!doubted) {
            RemoveSaveFileAt(*record.folder, record.name);
        }
    }
}

// A batch whose sync runs beside the save, named once it is done.
struct TSavePublisher::TSyncing {
    std::vector<TWrittenPiece> pieces;
    TNames names;
    TSyncPlan plan;
    // Each piece's end, in order, as far as the thread came.
    TEnds ends;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    // Ready once the batch before (when there is one) has its names.
    std::shared_future<void> before;
    // Set once this batch's names are done, however it ended.
    std::promise<void> named;
    std::thread thread;

    ~TSyncing() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    void run(TSaveDestinationOps& ops) {
        try {
            settleBatch(ops, pieces, plan, ends, before);
        } catch (...) {
            error = std::current_exception();
        }
        // A batch that broke off names nothing more; the one after still
        // waits for the one before it.
        if (before.valid()) {
            before.wait();
        }
        named.set_value();
        done = true;
    }
};

bool TSaveDestinationOps::syncsWhole(const TSaveFolder& folder) {
    struct statfs st {};
    return ::fstatfs(folder.fd(), &st) == 0 &&
           isSyncedWhole(static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL);
}

TSaveFileSystemTraits TSaveDestinationOps::traits(const TSaveFolder& folder) {
    return SaveFileSystemTraits(folder.fd());
}

void TSaveDestinationOps::startWriteOut(THandle handle) {
    // Only a hint: what it fails to start, the wait writes.
    ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool TSaveDestinationOps::waitWrittenOut(THandle handle, int& error) {
    int rc;
    do {
        rc = ::sync_file_range(
            handle, 0, 0,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return true;
    }
    if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) {
        return SyncTarget(handle, error);
    }
    error = errno;
    return false;
}

bool TSaveDestinationOps::syncFileSystem(const TSaveFolder& folder, int& error) {
    if (::syncfs(folder.fd()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool TSaveDestinationOps::syncFile(THandle handle, int& error) {
    return SyncTarget(handle, error);
}

bool TSaveDestinationOps::syncFolder(const TSaveFolder& folder, int& error) {
    int rc;
    do {
        rc = ::fsync(folder.fd());
    } while (rc != 0 && errno == EINTR);
    // A file system that cannot sync a folder (some FUSE and network ones)
    // gives its names to the medium as it can.
    if (rc != 0 && errno != EINVAL && errno != EROFS && errno != ENOSYS && errno != EOPNOTSUPP) {
        error = errno;
        return false;
    }
    return true;
}

std::string SyncNamesIn(TSaveDestinationOps& ops, const TSaveFolder& folder) {
    int error = 0;
    if (ops.syncFolder(folder, error)) {
        return std::string();
    }
    // Maybe on the sync's own thread: not strerror, whose buffer is shared.
    std::string doubt = "its folder could not be synced (" +
                        std::generic_category().message(error) +
                        "): its name may not outlive a power cut";
    globalLogger().LogFmt(TLogLevel::WARNING, "the names given in a folder of the save: %s", doubt);
    return doubt;
}

std::string SyncLinkIn(TSaveDestinationOps& ops, const TSaveFolder& folder, THandle handle) {
    int error = 0;
    if (ops.syncFileSystem(folder, error) && ops.syncFile(handle, error)) {
        return std::string();
    }
    return fileSystemSyncDoubt(error);
}

bool TSaveDestinationOps::rename(const TSaveFolder& folder, const std::string& part,
                                 const std::string& name, bool replace) {
    return PublishSavePartAt(folder, part, name, replace);
}

THandle TSaveDestinationOps::createPiece(const TSaveFolder& folder, const std::string& name,
                                         std::string& part, uint32_t rights) {
    part.clear();
    if (folder.takesUnnamedFiles()) {
        const THandle fd = CreateUnnamedSaveFileAt(folder, rights);
        if (fd != kInvalidHandle || folder.takesUnnamedFiles()) {
            return fd;
        }
    }
    return CreateSavePartAt(folder, name, part, rights);
}

bool TSaveDestinationOps::link(const TSaveFolder& folder, THandle handle, const std::string& name) {
    return LinkSaveFileAt(folder, handle, name);
}

TSaveDestinationOps& PlainSaveDestination() {
    static TSaveDestinationOps plain;
    return plain;
}

namespace {

// Gives the piece (or the unnamed file) the name candidate. An unnamed
// file that replaces a file is linked under a piece's name first, then
// renamed over it, which a link cannot do.
bool givePieceName(TSaveDestinationOps& ops, const TSaveFolder& folder, const std::string& part,
                   THandle handle, const std::string& candidate, bool replace) {
    if (!part.empty()) {
        return ops.rename(folder, part, candidate, replace);
    }
    if (!replace) {
        return ops.link(folder, handle, candidate);
    }
    std::string linked = SavePartNameFor(candidate);
    for (int attempt = 0; attempt < 100 && !ops.link(folder, handle, linked); ++attempt) {
        if (errno != EEXIST) {
            return false;
        }
        linked = SavePartNameFor(candidate);
    }
    if (ops.rename(folder, linked, candidate, true)) {
        return true;
    }
    const int error = errno;
    RemoveSaveFileAt(folder, linked);
    errno = error;
    return false;
}

}  // namespace

bool PublishPiece(TSaveDestinationOps& ops, const TSaveFolder& folder, const std::string& part,
                  THandle handle, const std::string& base, const std::string& chosen,
                  bool overwrite, std::string& name) {
    // Only a plain file is overwritten: what else stands there now is a
    // clash, and the file gets a numbered name beside it.
    if (overwrite && IsPlainFileAt(folder, chosen)) {
        if (!givePieceName(ops, folder, part, handle, chosen, true)) {
            return false;
        }
        name = chosen;
        return true;
    }
    if (givePieceName(ops, folder, part, handle, chosen, false)) {
        name = chosen;
        return true;
    }
    // Taken while the file was written: the clash numbering goes on.
    for (int64_t counter = 0; errno == EEXIST && counter <= INT32_MAX; ++counter) {
        const std::string candidate = NumberedFileName(base, counter);
        if (candidate == chosen) {
            errno = EEXIST;
            continue;
        }
        if (givePieceName(ops, folder, part, handle, candidate, false)) {
            name = candidate;
            return true;
        }
    }
    if (errno != EEXIST) {
        return false;
    }
    errno = EEXIST;
    return false;
}

TSavePublisher::TSavePublisher(std::shared_ptr<TSaveDestinationOps> ops)
    : ops_(ops ? std::move(ops) : std::make_shared<TSaveDestinationOps>()) {
    limits_.files = mostOpenPieces(limits_.files);
    setLimits(limits_);
}

void TSavePublisher::setLimits(const TLimits& limits) {
    limits_ = limits;
    mostHeld_ = std::max(limits_.files, mostOpenPieces(kBatchesHeld * limits_.files, 2));
}

TSavePublisher::~TSavePublisher() {
    try {
        finishSyncing(true, false);
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "naming the files saved last failed: %s",
                              std::string(e.what()));
    }
    try {
        std::vector<TWrittenPiece> pieces = std::exchange(waiting_, {});
        publishPieces(pieces, false);
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "naming the files saved last failed: %s",
                              std::string(e.what()));
    }
}

void TSavePublisher::setOps(std::shared_ptr<TSaveDestinationOps> ops) {
    publish();
    ops_ = ops ? std::move(ops) : std::make_shared<TSaveDestinationOps>();
    syncsWhole_.clear();
    traits_.clear();
}

void TSavePublisher::endBatch() {
    if (batchDepth_ > 0 && --batchDepth_ == 0) {
        publish();
    }
}

bool TSavePublisher::batches(const TSaveFolder& folder) {
    return batchDepth_ > 0 && syncedWhole(folder);
}

bool TSavePublisher::syncedWhole(const TSaveFolder& folder) {
    auto known = syncsWhole_.find(folder.device());
    if (known == syncsWhole_.end()) {
        known = syncsWhole_.emplace(folder.device(), ops_->syncsWhole(folder)).first;
    }
    return known->second;
}

const TSaveFileSystemTraits& TSavePublisher::traitsOf(const TSaveFolder& folder) {
    auto known = traits_.find(folder.device());
    if (known == traits_.end()) {
        known = traits_.emplace(folder.device(), ops_->traits(folder)).first;
    }
    return known->second;
}

void TSavePublisher::add(TWrittenPiece piece) {
    if (!piece.folder || !batches(*piece.folder)) {
        // The destination is asked for one sync at a time.
        finishSyncing(true, true);
        std::vector<TWrittenPiece> now;
        now.push_back(std::move(piece));
        publishPieces(now, true);
        return;
    }
    if (waiting_.empty()) {
        firstAt_ = std::chrono::steady_clock::now();
        waiting_.reserve(limits_.files);
    }
    names_.insert(nameHash(*piece.folder, piece.chosen));
    bytes_ += piece.bytes;
    waiting_.push_back(std::move(piece));
    publishIfDue();
}

uint64_t TSavePublisher::nameHash(const TSaveFolder& folder, const std::string& name) {
    const uint64_t where =
        (static_cast<uint64_t>(folder.device()) * 0x9E3779B97F4A7C15ULL) ^ folder.inode();
    return std::hash<uint64_t>{}(where) ^ std::hash<std::string>{}(name);
}

bool TSavePublisher::holds(const std::vector<TWrittenPiece>& pieces, const TNames& names,
                           const TSaveFolder& folder, const std::string& name) {
    // The pieces are only read here: a batch in its sync changes none of
    // their folders or names.
    return names.contains(nameHash(folder, name)) &&
           std::any_of(pieces.begin(), pieces.end(), [&](const TWrittenPiece& piece) {
               return piece.folder && piece.folder->is(folder.device(), folder.inode()) &&
                      piece.chosen == name;
           });
}

bool TSavePublisher::waits(const TSaveFolder& folder, const std::string& name) const {
    return holds(waiting_, names_, folder, name) ||
           std::any_of(syncing_.begin(), syncing_.end(), [&](const auto& batch) {
               return holds(batch->pieces, batch->names, folder, name);
           });
}

size_t TSavePublisher::waiting() const {
    size_t held = waiting_.size();
    for (const auto& batch : syncing_) {
        held += batch->pieces.size();
    }
    return held;
}

void TSavePublisher::publishIfDue(bool wait) {
    if (publishing_) {
        return;
    }
    finishSyncing(wait, true);
    if (waiting_.empty()) {
        return;
    }
    if (waiting_.size() >= limits_.files || bytes_ >= limits_.bytes ||
        std::chrono::steady_clock::now() - firstAt_ >= limits_.age) {
        if (wait || batchDepth_ == 0) {
            publish();
        } else if (syncing_.size() < kBatchesSynced || waiting() >= mostHeld_) {
            startSync();
        }
        // Otherwise the batch grows while the one before is synced.
    }
}

void TSavePublisher::startSync() {
    while (syncing_.size() >= kBatchesSynced) {
        finishFirstSyncing(true);
    }
    if (publishing_ || waiting_.empty()) {
        return;
    }
    auto syncing = std::make_unique<TSyncing>();
    syncing->pieces = std::exchange(waiting_, {});
    syncing->names = std::exchange(names_, {});
    bytes_ = 0;
    syncing->plan = planSyncs(syncing->pieces);
    if (!syncing_.empty()) {
        syncing->before = syncing_.back()->named.get_future().share();
    }
    TSyncing& started = *syncing;
    syncing_.push_back(std::move(syncing));
    try {
        started.thread = std::thread([&started, ops = ops_] { started.run(*ops); });
    } catch (const std::system_error&) {
        // No thread to be had: the sync runs here.
        started.run(*ops_);
    }
}

void TSavePublisher::finishSyncing(bool wait, bool tell) {
    while (!syncing_.empty() && (wait || syncing_.front()->done)) {
        finishFirstSyncing(tell);
    }
}

void TSavePublisher::finishFirstSyncing(bool tell) {
    if (syncing_.empty()) {
        return;
    }
    if (syncing_.front()->thread.joinable()) {
        syncing_.front()->thread.join();
    }
    const std::unique_ptr<TSyncing> synced = std::move(syncing_.front());
    syncing_.pop_front();
    TEnds& ends = synced->ends;
    publishing_ = true;
    try {
        // Where the sync's thread broke off, no piece left is known to be
        // on the destination: each is removed and named as not saved.
        for (size_t at = ends.size(); synced->error && at < synced->pieces.size(); ++at) {
            std::string name;
            const TPieceEnd end = settle(*ops_, synced->pieces[at], EIO, name);
            ends.add(synced->pieces[at], end, name);
        }
        tellEnds(synced->pieces, ends, tell);
    } catch (...) {
        publishing_ = false;
        throw;
    }
    publishing_ = false;
    if (synced->error) {
        std::rethrow_exception(synced->error);
    }
}

void TSavePublisher::publish() {
    // A piece told of its name may write another (a side file): it waits
    // for the next batch, which the end of the run publishes.
    if (publishing_) {
        return;
    }
    // The batch synced beside the save is named before the ones after it.
    finishSyncing(true, true);
    while (!waiting_.empty()) {
        std::vector<TWrittenPiece> pieces = std::exchange(waiting_, {});
        names_.clear();
        bytes_ = 0;
        publishing_ = true;
        try {
            publishPieces(pieces, true);
        } catch (...) {
            publishing_ = false;
            throw;
        }
        publishing_ = false;
        if (batchDepth_ > 0) {
            break;
        }
    }
}

void TSavePublisher::publishPieces(std::vector<TWrittenPiece>& pieces, bool tell) {
    const TSyncPlan plan = planSyncs(pieces);
    TEnds ends;
    settleBatch(*ops_, pieces, plan, ends);
    tellEnds(pieces, ends, tell);
}

TSavePublisher::TSyncPlan TSavePublisher::planSyncs(const std::vector<TWrittenPiece>& pieces) {
    // One group per file system, each synced once where it can be.
    std::map<dev_t, std::vector<size_t>> groups;
    for (size_t at = 0; at < pieces.size(); ++at) {
        const TWrittenPiece& piece = pieces[at];
        groups[piece.folder ? piece.folder->device() : dev_t{0}].push_back(at);
    }
    TSyncPlan plan;
    for (auto& [device, group] : groups) {
        const TWrittenPiece& last = pieces[group.back()];
        const bool ordered =
            last.folder && syncedWhole(*last.folder) && traitsOf(*last.folder).logsInOrder;
        plan.ordered.push_back(ordered);
        plan.checked.push_back(ordered && !traitsOf(*last.folder).folderSyncsTellFailure);
        plan.whole.push_back(!ordered && group.size() > 1 && last.folder &&
                             syncedWhole(*last.folder));
        plan.linksWhole.push_back(!ordered && last.folder &&
                                  traitsOf(*last.folder).linksNeedWholeSync);
        plan.groups.push_back(std::move(group));
    }
    return plan;
}

void TSavePublisher::tellEnds(std::vector<TWrittenPiece>& pieces, const TEnds& ends, bool tell) {
    for (size_t at = 0; tell && at < pieces.size() && at < ends.size(); ++at) {
        TWrittenPiece& piece = pieces[at];
        const TPieceEnd& end = ends[at];
        if (!piece.teller) {
            continue;
        }
        if (end.named) {
            piece.teller->published(piece, ends.name(piece, at), ends.doubt(at));
        } else {
            piece.teller->failed(piece, end.error, end.dataLost);
        }
    }
}

TSaveBatch::~TSaveBatch() {
    try {
        publisher_.endBatch();
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "naming the files saved last failed: %s",
                              std::string(e.what()));
    }
}

}  // namespace kv
