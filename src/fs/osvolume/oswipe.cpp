// The wipe of files and folders through the operating system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>

#include "engine/volumes.h"
#include "fs/osvolume/osvolume.h"

namespace kv {

namespace {

// Bounds the recursion between wipe and wipeFolder. A child is still wiped when the counter reads
// 4096; at 4097 it is passed over and stays in the list, which keeps its folder from being
// removed.
constexpr int32_t kMaxWipeDepth = 4096;
// Random names tried before a rename gives up.
constexpr int kRenameAttempts = 16;

std::string describeWipeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Renames without ever replacing an existing entry.
bool renameNoReplace(const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so no other process can slip in an entry between
    // the two. A taken name shows as EEXIST, which renameAndRemove relies on.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::string RandomWipeName() {
    // One generator per thread, seeded on first use, so parallel wipes need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string name(12, 'A');
    for (char& c : name) {
        c = static_cast<char>(letter(generator));
    }
    // Twelve letters are drawn and the ninth is overwritten, which leaves eight, the point and
    // three.
    name[8] = '.';
    return name;
}

// Except for an unusable pattern buffer, every outcome of wipe passes through here. OnItemDone can
// therefore arrive without an OnItemStart, namely for a root or after an earlier cancel.
// CurrentItem is set again because wiping a folder's children moved it to them.
int32_t TOSVolumeItem::endWipe(TWipeParams& params, int32_t code) {
    params.ItemWiped = code;
    params.CurrentItem = this;
    if (params.OnItemDone) {
        params.OnItemDone(this, &params);
    }
    return code;
}

// The rename hides the old name but is not a condition: when it cannot be done, the entry is
// removed under its own name. For a folder rmdir is used, which fails if anything is still inside.
bool TOSVolumeItem::renameAndRemove(bool folder) {
    const std::string path = getOSPath();
    auto remove = [folder](const std::string& target) {
        return (folder ? ::rmdir(target.c_str()) : ::unlink(target.c_str())) == 0;
    };
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        const std::string renamed = file_path + RandomWipeName();
        if (renameNoReplace(path, renamed)) {
            // The entry now bears the random name, so the old path would no longer find it.
            return remove(renamed);
        }
        // Only a name clash is worth another try; any other error would meet the next name as
        // well.
        if (errno != EEXIST) {
            break;
        }
    }
    return remove(path);
}

int32_t TOSVolumeItem::wipe(TWipeParams& params) {
    if (params.PatternBuffer == nullptr || params.PatternBufferSize <= 0) {
        return oswNotWiped;
    }
    if (params.Cancelled) {
        return endWipe(params, oswCancelledBefore);
    }
    if (isVolumeRoot()) {
        return endWipe(params, oswRootItem);
    }
    Log(TLogLevel::INFO, "TOSVolumeItem.wipe: wiping %s", name_);
    params.startItemFigures();
    params.CurrentItem = this;
    params.CurrentName = getOSPath();
    if (params.OnItemStart) {
        params.OnItemStart(this, &params);
    }
    struct stat st {};
    // The item is examined afresh, since the listing may be old and the kind found now decides how
    // it is treated.
    if (::lstat(getOSPath().c_str(), &st) != 0) {
        Log(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s cannot be examined", getOSPath());
        return endWipe(params, isContainer() ? oswFolderNotRemoved : oswOpenFailed);
    }
    // Tested before the kind check, so an item listed as a folder or file that has since become a
    // link loses only that link.
    if (S_ISLNK(st.st_mode)) {
        // A link holds no content of its own; what it points at stays.
        const bool removed = renameAndRemove(false);
        setStatus(WIPED, removed);
        return endWipe(params, removed ? oswWiped : oswNotDeleted);
    }
    // A folder on which another file system is mounted is caught here; it stays, and its parent
    // then ends with oswChildrenLeft.
    if (rootDevice_ != 0 && st.st_dev != rootDevice_) {
        Log(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s lies on another device; not wiped",
            getOSPath());
        return endWipe(params, oswNotWiped);
    }
    // Without this a folder could reach the file wipe, or a file the folder wipe.
    if (S_ISDIR(st.st_mode) != isContainer()) {
        Log(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s changed its kind since it was listed",
            getOSPath());
        return endWipe(params, oswNotWiped);
    }
    return endWipe(params, isContainer() ? wipeFolder(params) : wipeFile(params));
}

int32_t TOSVolumeItem::wipeFolder(TWipeParams& params) {
    try {
        // Loads one level only; each subfolder loads its own content when its turn comes, so the
        // whole tree need not be listed beforehand.
        if (getChildCount(true) == 0) {
            addChildren(0, 0);
        }
        TManagedVector<TVolumeItem>& list = children();
        for (uint32_t i = 0; i < list.count() && !params.Cancelled; ++i) {
            TVolumeItem* child = list.get(i);
            if (++params.RecursionDepth > kMaxWipeDepth) {
                Log(TLogLevel::ERROR, "maximum recursion depth=%d reached. Fatal error- exiting!",
                    params.RecursionDepth);
                params.Cancelled = true;
            } else if (child != nullptr && child->wipe(params) == oswWiped) {
                // The slot is emptied, not removed, so the indexes stay valid during the loop.
                // Pack closes the gaps afterwards, and the count then stands for children that
                // were not wiped. One failed child does not stop its siblings.
                list.set(i, nullptr);
            }
            --params.RecursionDepth;
            if (params.OnCheckCancel) {
                params.Cancelled = params.OnCheckCancel(this, &params);
            }
        }
        list.Pack();
        forgetFolderCount();
        if (params.Cancelled) {
            return oswNotWiped;
        }
        if (list.count() > 0) {
            return oswChildrenLeft;
        }
        ::fchmodat(AT_FDCWD, getOSPath().c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        // No recursive delete: an entry that appeared since the listing was
        // not overwritten, so the folder stays.
        if (!renameAndRemove(true)) {
            return oswFolderNotRemoved;
        }
        setStatus(WIPED, true);
        return oswWiped;
    } catch (...) {
        Log(TLogLevel::ERROR,
            "TOSVolumeItem.wipe: folder wipe EXCEPTION occured: %s at address: %p",
            describeWipeError(std::current_exception()), static_cast<const void*>(this));
        return oswNotWiped;
    }
}

// The mode is changed first so that a read-only file can be opened for writing. Its result is not
// looked at, because the open that follows shows whether writing is possible.
int32_t TOSVolumeItem::wipeFile(TWipeParams& params) {
    try {
        ::fchmodat(AT_FDCWD, getOSPath().c_str(), 0600, AT_SYMLINK_NOFOLLOW);
        AutoOpenHandle(1);
        if (FileHandle == -1) {
            return oswOpenFailed;
        }
        // The file as it is now: a file that grew since the listing is
        // overwritten whole.
        struct stat st {};
        // The larger of the two sizes counts: listed 5000 and now 8000 gives 8000, listed 5000 and
        // now 3000 gives 5000.
        int64_t remaining = size;
        if (::fstat(FileHandle, &st) == 0) {
            remaining = std::max<int64_t>(remaining, st.st_size);
        }
        int64_t position = 0;
        while (remaining > 0) {
            // With a buffer of 4096, a file of 10000 bytes takes writes of 4096, 4096 and 1808.
            // Each write starts at the beginning of the pattern, and a short write is continued
            // from where it stopped.
            const int64_t chunk = std::min(params.PatternBufferSize, remaining);
            const ssize_t written =
                ::pwrite(FileHandle, params.PatternBuffer, static_cast<size_t>(chunk), position);
            if (written <= 0) {
                // Leaves remaining above 0, which makes the result oswNotOverwritten below and
                // keeps the file.
                break;
            }
            remaining -= written;
            position += written;
            params.ProcessedBytes += written;
            // The assignment inside the condition is intended: it stores the answer in params. A
            // cancelled file stays under its name, partly overwritten and not cut.
            if (params.OnCheckCancel && (params.Cancelled = params.OnCheckCancel(this, &params))) {
                CloseHandle();
                return oswNotWiped;
            }
            if (params.OnProgress) {
                params.OnProgress(this, &params);
            }
        }
        // The pattern must be on the medium before the file is cut: the cut
        // would otherwise drop it from the page cache unwritten.
        const bool written = remaining == 0 && ::fdatasync(FileHandle) == 0;
        // An empty file skips the loop but still has to pass the sync before it is removed.
        if (written) {
            // Counted once it is known to be on the medium.
            params.ItemBytesOverwritten += position;
            params.BytesOverwritten += position;
            (void)::ftruncate(FileHandle, 0);
        }
        CloseHandle();
        // Counts a failed overwrite too, but not a file that could not be opened or was cancelled.
        ++params.ProcessedFiles;
        if (!written) {
            return oswNotOverwritten;
        }
        if (!renameAndRemove(false)) {
            return oswNotDeleted;
        }
        setStatus(WIPED, true);
        return oswWiped;
    } catch (...) {
        CloseHandle();
        Log(TLogLevel::ERROR, "TOSVolumeItem.wipe: file wipe EXCEPTION occured: %s at address: %p",
            describeWipeError(std::current_exception()), static_cast<const void*>(this));
        return oswNotWiped;
    }
}

}  // namespace kv
