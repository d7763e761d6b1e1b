#include "engine/savefolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/unicodestream.h"

namespace kv {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int retryOpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

TSaveFolderRef wrap(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    return std::make_shared<TSaveFolder>(fd);
}

// The folder name inside dir, opened without following a link; nullptr
// with errno (ENOTDIR or ELOOP for a non-folder in its place).
TSaveFolderRef openFolderAt(int dir, const std::string& name) {
    return wrap(retryOpenAt(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
}

}  // namespace

TSaveFolder::TSaveFolder(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

TSaveFolder::~TSaveFolder() {
    ::close(fd_);
}

TSaveFolderRef OpenSaveDestination(const std::string& path, bool create) {
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // The user's own choice: links in it are followed.
    TSaveFolderRef folder = wrap(retryOpenAt(AT_FDCWD, path.c_str(), kFolderFlags));
    if (folder || !create || errno != ENOENT) {
        return folder;
    }
    if (!ForceDirectoriesUNC(path)) {
        return nullptr;
    }
    return wrap(retryOpenAt(AT_FDCWD, path.c_str(), kFolderFlags));
}

TSaveFolderRef EnterSaveFolder(const TSaveFolder& parent, std::string& name, bool& made) {
    made = false;
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) {
        made = true;
        return openFolderAt(parent.fd(), name);
    }
    if (errno != EEXIST) {
        return nullptr;
    }
    if (TSaveFolderRef existing = openFolderAt(parent.fd(), name)) {
        return existing;  // a folder of an earlier save: filled further
    }
    if (errno != ENOTDIR && errno != ELOOP) {
        return nullptr;
    }
    // A link or a file where the folder must go: a numbered folder of its
    // own beside it.
    for (int64_t counter = 0; counter <= INT32_MAX; ++counter) {
        std::string candidate = NumberedFileName(name, counter);
        if (::mkdirat(parent.fd(), candidate.c_str(), 0777) == 0) {
            made = true;
            name = std::move(candidate);
            return openFolderAt(parent.fd(), name);
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

TSaveFolderRef OpenSaveSubFolder(const TSaveFolderRef& root, const std::string& relative) {
    TSaveFolderRef folder = root;
    size_t start = 0;
    while (folder && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (end > start) {
            folder = openFolderAt(folder->fd(), relative.substr(start, end - start));
        }
        start = end + 1;
    }
    return folder;
}

TSaveFolderRef OpenSaveParent(const TSaveFolder& folder, dev_t device, ino_t inode) {
    TSaveFolderRef parent = wrap(retryOpenAt(folder.fd(), "..", kFolderFlags));
    if (parent && !parent->is(device, inode)) {
        return nullptr;
    }
    return parent;
}

int CreateSaveFileAt(const TSaveFolder& folder, const std::string& name) {
    return retryOpenAt(folder.fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool IsPlainFileAt(const TSaveFolder& folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

int OpenSaveFileForOverwrite(const TSaveFolder& folder, const std::string& name) {
    // Non-blocking: a pipe put in the file's place meanwhile must not hang
    // the save (on a plain file the flag changes nothing).
    const int fd =
        retryOpenAt(folder.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int rc = ::fstat(fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
        errno = EEXIST;
        rc = -1;
    }
    if (rc == 0) {
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc == -1 && errno == EINTR);
    }
    if (rc == 0) {
        do {
            rc = ::ftruncate(fd, 0);
        } while (rc == -1 && errno == EINTR);
    }
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void RemoveSaveFileAt(const TSaveFolder& folder, const std::string& name) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
}

}  // namespace kv
