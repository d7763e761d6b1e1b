#include "engine/savepublisher.h"

#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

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

// No more pieces wait than a quarter of the descriptors this process may
// open: each holds its own until it is named.
size_t mostOpenPieces(size_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 1, wanted);
}

}  // namespace

bool TSaveDestinationOps::syncsWhole(const TSaveFolder& folder) {
    struct statfs st {};
    return ::fstatfs(folder.fd(), &st) == 0 &&
           isSyncedWhole(static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL);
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

bool TSaveDestinationOps::rename(const TSaveFolder& folder, const std::string& part,
                                 const std::string& name, bool replace) {
    return PublishSavePartAt(folder, part, name, replace);
}

bool PublishPiece(TSaveDestinationOps& ops, const TSaveFolder& folder, const std::string& part,
                  const std::string& base, const std::string& chosen, bool overwrite,
                  std::string& name) {
    // Only a plain file is overwritten: what else stands there now is a
    // clash, and the file gets a numbered name beside it.
    if (overwrite && IsPlainFileAt(folder, chosen)) {
        if (!ops.rename(folder, part, chosen, true)) {
            return false;
        }
        name = chosen;
        return true;
    }
    if (ops.rename(folder, part, chosen, false)) {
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
        if (ops.rename(folder, part, candidate, false)) {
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
}

TSavePublisher::~TSavePublisher() {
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

void TSavePublisher::add(TWrittenPiece piece) {
    if (!piece.folder || !batches(*piece.folder)) {
        std::vector<TWrittenPiece> now;
        now.push_back(std::move(piece));
        publishPieces(now, true);
        return;
    }
    if (waiting_.empty()) {
        firstAt_ = std::chrono::steady_clock::now();
    }
    names_.emplace(piece.folder->device(), piece.folder->inode(), piece.chosen);
    bytes_ += piece.bytes;
    waiting_.push_back(std::move(piece));
    publishIfDue();
}

bool TSavePublisher::waits(const TSaveFolder& folder, const std::string& name) const {
    return names_.count({folder.device(), folder.inode(), name}) != 0;
}

void TSavePublisher::publishIfDue() {
    if (waiting_.empty() || publishing_) {
        return;
    }
    if (waiting_.size() >= limits_.files || bytes_ >= limits_.bytes ||
        std::chrono::steady_clock::now() - firstAt_ >= limits_.age) {
        publish();
    }
}

void TSavePublisher::publish() {
    // A piece told of its name may write another (a side file): it waits
    // for the next batch, which the end of the run publishes.
    if (publishing_) {
        return;
    }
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
    // One group per file system, each synced once where it can be.
    std::map<dev_t, std::vector<TWrittenPiece*>> groups;
    for (TWrittenPiece& piece : pieces) {
        groups[piece.folder ? piece.folder->device() : dev_t{0}].push_back(&piece);
    }
    std::map<TWrittenPiece*, int> failed;
    for (auto& [device, group] : groups) {
        syncGroup(group, failed);
    }
    // Named in the order they were written.
    for (TWrittenPiece& piece : pieces) {
        finish(piece, failed[&piece], tell);
    }
}

void TSavePublisher::syncGroup(std::vector<TWrittenPiece*>& group,
                               std::map<TWrittenPiece*, int>& failed) {
    const TWrittenPiece& last = *group.back();
    bool whole = false;
    int error = 0;
    if (group.size() > 1 && last.folder && syncedWhole(*last.folder)) {
        // A file system's sync writes its files out, but some (FAT) leave
        // the device's own cache unflushed, which a file's sync flushes: one
        // of the pieces is synced after it.
        whole = ops_->syncFileSystem(*last.folder, error) && ops_->syncFile(last.handle, error);
        if (!whole) {
            globalLogger().LogFmt(TLogLevel::WARNING,
                                  "the destination's file system could not be synced whole (%s): "
                                  "its %d files are synced one by one",
                                  std::string(std::strerror(error)),
                                  static_cast<int64_t>(group.size()));
        }
    }
    for (TWrittenPiece* piece : group) {
        int pieceError = 0;
        if (!whole && !ops_->syncFile(piece->handle, pieceError)) {
            failed[piece] = pieceError != 0 ? pieceError : EIO;
        }
    }
}

void TSavePublisher::finish(TWrittenPiece& piece, int syncError, bool tell) {
    int error = syncError;
    bool dataLost = syncError != 0;
    // The close that ends the piece is checked as its writes are.
    TFileCloser closer(std::exchange(piece.handle, kInvalidHandle));
    int closeError = 0;
    if (!closer.close(closeError) && error == 0) {
        error = closeError;
        dataLost = true;
    }
    std::string name;
    if (error == 0 && piece.folder &&
        PublishPiece(*ops_, *piece.folder, piece.part, piece.base, piece.chosen, piece.overwrite,
                     name)) {
        if (tell && piece.onPublished) {
            piece.onPublished(name);
        }
        return;
    }
    if (error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (piece.folder) {
        RemoveSaveFileAt(*piece.folder, piece.part);
    }
    if (tell && piece.onFailed) {
        piece.onFailed(error, dataLost);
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
