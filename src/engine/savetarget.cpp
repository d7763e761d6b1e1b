#include "engine/savetarget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>

namespace kv {

namespace {

// Takes the lock a target file is written under (other holders of an
// advisory lock keep off it while it is written).
bool lockTarget(THandle handle) {
    int rc;
    do {
        rc = ::flock(handle, LOCK_EX | LOCK_NB);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

}  // namespace

TSaveFolderRef FolderOfSavedFile(const std::string& path, const TSaveFolderRef& current,
                                 const std::string& currentPath) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    if (current && folder == currentPath) {
        return current;
    }
    return OpenSaveDestination(folder, false);
}

bool FinishNewTarget(TNewTarget& target, TFileCloser& closer, THandle handle, std::string& name,
                     bool overwrite, int& error, bool& closeFailed) {
    const bool unnamed = target.unnamed();
    closeFailed = !SyncTarget(handle, error) || (!unnamed && !closer.close(error));
    if (closeFailed) {
        target.discard();
        return false;
    }
    TSaveDestinationOps& destination = PlainSaveDestination();
    if (!target.publish(destination, name, overwrite, unnamed ? handle : kInvalidHandle)) {
        error = errno;
        target.discard();
        return false;
    }
    if (unnamed && !closer.close(error)) {
        RemoveSaveFileAt(target.folder(), name);
        closeFailed = true;
        return false;
    }
    // A name that may not outlive a power cut is no file saved.
    if (!target.nameDoubt().empty()) {
        error = EIO;
        return false;
    }
    return true;
}

// Writes all count bytes unless the system refuses; the count written.
int64_t WriteAllToTarget(THandle handle, const uint8_t* data, int64_t count, int& error) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, data + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

// Passes over count bytes of a hole at the file position: a seek where the
// destination keeps holes, else zeros written. False (with errno in error)
// when the destination refuses.
bool PassHole(THandle handle, int64_t offset, int64_t count, bool keepHoles, uint8_t* buffer,
              int64_t bufferSize, int& error) {
    if (keepHoles) {
        if (::lseek(handle, static_cast<off_t>(offset + count), SEEK_SET) < 0) {
            error = errno;
            return false;
        }
        return true;
    }
    std::memset(buffer, 0, static_cast<size_t>(std::min(count, bufferSize)));
    for (int64_t done = 0; done < count;) {
        const int64_t piece = std::min(count - done, bufferSize);
        if (WriteAllToTarget(handle, buffer, piece, error) < piece) {
            return false;
        }
        done += piece;
    }
    return true;
}

// A file that ends in a hole kept as a hole gets its size here: the seek past
// it wrote nothing.
bool SetTargetSize(THandle handle, int64_t size, int& error) {
    int rc;
    do {
        rc = ::ftruncate(handle, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool SyncTarget(THandle handle, int& error) {
    int rc;
    do {
        rc = ::fdatasync(handle);
    } while (rc != 0 && errno == EINTR);
    // A destination that cannot sync (a pipe-like target) has nothing to
    // put on a medium.
    if (rc != 0 && errno != EINVAL && errno != EROFS) {
        error = errno;
        return false;
    }
    return true;
}

bool TFileCloser::close(int& error) {
    if (handle_ == kInvalidHandle) {
        return true;
    }
    // The descriptor is gone whatever close answers (EINTR included): it is
    // never closed twice.
    const int rc = ::close(std::exchange(handle_, kInvalidHandle));
    if (rc != 0) {
        error = errno;
        return false;
    }
    return true;
}

TNewTarget::TNewTarget(TSaveFolderRef folder, std::string name, TSaveDestinationOps& ops,
                       uint32_t rights)
    : folder_(std::move(folder)), name_(std::move(name)), chosen_(name_), rights_(rights) {
    struct stat st {};
    exists_ = folder_->mayHold(name_) &&
              ::fstatat(folder_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const THandle fd = ops.createPiece(*folder_, name_, part_, rights_);
    if (fd == kInvalidHandle) {
        error_ = errno;
        return;
    }
    unnamed_ = part_.empty();
    // No other save can reach an unnamed file: only a piece takes the lock.
    if (!unnamed_ && !lockTarget(fd)) {
        error_ = errno;
        ::close(fd);
        RemoveSaveFileAt(*folder_, part_);
        return;
    }
    handle_ = fd;
}

std::string TNewTarget::piecePath(const std::string& folderPath, THandle handle) const {
    if (unnamed_) {
        return "/proc/self/fd/" + std::to_string(handle);
    }
    return folderPath + part_;
}

uint32_t TNewTarget::madeMode() const {
    return folder_->makesUmaskModes() ? NewFileMode(rights_) : 0;
}

TNewTarget::~TNewTarget() {
    if (handle_ != kInvalidHandle) {
        ::close(handle_);
    }
    discard();
}

void TNewTarget::discard() {
    if (!published_ && !part_.empty()) {
        RemoveSaveFileAt(*folder_, part_);
        part_.clear();
    }
}

bool TNewTarget::chooseNumbered(std::string& name,
                                const std::function<bool(const std::string&)>& taken) {
    for (int64_t counter = 0; counter <= INT32_MAX; ++counter) {
        const std::string candidate = NumberedFileName(name_, counter);
        if (taken && taken(candidate)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder_->fd(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            chosen_ = candidate;
            name = candidate;
            return true;
        }
    }
    return false;
}

bool TNewTarget::publish(TSaveDestinationOps& ops, std::string& name, bool overwrite,
                         THandle handle) {
    if (part_.empty() && (!unnamed_ || handle == kInvalidHandle || published_)) {
        errno = ENOENT;
        return false;
    }
    if (!PublishPiece(ops, *folder_, part_, handle, name_, chosen_, overwrite, name)) {
        return false;
    }
    published_ = true;
    chosen_ = name;
    nameDoubt_ = unnamed_ && ops.traits(*folder_).linksNeedWholeSync
                     ? SyncLinkIn(ops, *folder_, handle)
                     : SyncNamesIn(ops, *folder_);
    return true;
}

TWrittenPiece TNewTarget::handOver(THandle handle, bool overwrite) {
    TWrittenPiece piece;
    piece.folder = folder_;
    piece.chosen = chosen_;
    piece.setPart(std::exchange(part_, std::string()));
    piece.setBase(name_);
    piece.overwrite = overwrite;
    piece.handle = handle;
    return piece;
}

}  // namespace kv
