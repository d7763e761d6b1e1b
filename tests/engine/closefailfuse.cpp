// A FUSE file system that shows a backing folder and takes every write, but
// fails the close of each file made in it whose name holds a marker: the
// close reports EIO and the file's bytes are gone, as on a network share
// that reports its errors only when a file is closed. Test tool only:
//   kv_closefail_fuse <mount point> <backing folder> <marker>
// (an empty marker fails the close of every file made) runs in the
// foreground until the file system is unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Mirrors a backing folder through FUSE callbacks that pass each request to the matching system
// call and return 0, a byte count or a negative errno. main fills the shared state before the
// event loop starts. Opening stores a descriptor or directory stream in info->fh, and later calls
// on the open file work from that handle. createFile enters matching descriptors in the failing
// set, flushFile empties those files and reports the error, and releaseFile removes the entry
// before closing.
struct TState {
    std::string backing;
    std::string marker;
    // Guards failing alone; backing and marker are set before fuse_main and only read afterwards.
    std::mutex lock;
    // Descriptors of the files whose close fails.
    std::set<uint64_t> failing;
};
TState state;

// FUSE paths begin with a slash, so plain joining works: backing "/tmp/b" and path "/x" give
// "/tmp/b/x".
std::string real(const char* path) {
    return state.backing + path;
}

// Must wrap the system call directly, since another call in between could overwrite errno.
int result(int rc) {
    return rc < 0 ? -errno : 0;
}

void* init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->hard_remove = 1;
    // Calls on open files may now arrive with a null path, so those handlers must use info->fh and
    // leave the path alone.
    config->nullpath_ok = 1;
    // With zero timeouts the kernel does not rely on cached names or attributes, so a file emptied
    // by flushFile soon shows its new size.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int getAttr(const char* path, struct stat* st, fuse_file_info* info) {
    if (info != nullptr) {
        return result(::fstat(static_cast<int>(info->fh), st));
    }
    // lstat describes a symbolic link itself, not its target.
    return result(::lstat(real(path).c_str(), st));
}

int openDir(const char* path, fuse_file_info* info) {
    DIR* dir = ::opendir(real(path).c_str());
    if (dir == nullptr) {
        return -errno;
    }
    info->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

int readDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info,
            fuse_readdir_flags) {
    // The stream stays open between calls, so it is rewound to list the folder from the start each
    // time.
    DIR* dir = reinterpret_cast<DIR*>(info->fh);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Offset 0 tells FUSE that the whole listing comes in one pass, which is why the incoming
        // offset is ignored.
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int releaseDir(const char*, fuse_file_info* info) {
    ::closedir(reinterpret_cast<DIR*>(info->fh));
    return 0;
}

int makeDir(const char* path, mode_t mode) {
    return result(::mkdir(real(path).c_str(), mode));
}

int removeFile(const char* path) {
    return result(::unlink(real(path).c_str()));
}

int removeDir(const char* path) {
    return result(::rmdir(real(path).c_str()));
}

int renameEntry(const char* from, const char* to, unsigned int flags) {
    return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int changeMode(const char* path, mode_t mode, fuse_file_info* info) {
    if (info != nullptr) {
        return result(::fchmod(static_cast<int>(info->fh), mode));
    }
    return result(::chmod(real(path).c_str(), mode));
}

int truncateFile(const char* path, off_t size, fuse_file_info* info) {
    if (info != nullptr) {
        return result(::ftruncate(static_cast<int>(info->fh), size));
    }
    return result(::truncate(real(path).c_str(), size));
}

int setTimes(const char* path, const timespec times[2], fuse_file_info* info) {
    if (info != nullptr) {
        return result(::futimens(static_cast<int>(info->fh), times));
    }
    return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int createFile(const char* path, mode_t mode, fuse_file_info* info) {
    const int fd = ::open(real(path).c_str(), info->flags | O_CREAT, mode);
    if (fd < 0) {
        return -errno;
    }
    info->fh = static_cast<uint64_t>(fd);
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash != nullptr ? slash + 1 : path;
    // Only the last path component counts: marker "bad" matches "/a/bad1.bin" but not
    // "/bad/x.bin". An empty marker is found in every name.
    if (name.find(state.marker) != std::string::npos) {
        const std::lock_guard<std::mutex> guard(state.lock);
        state.failing.insert(info->fh);
    }
    return 0;
}

// Never adds to failing, so reopening an existing file gives a handle that closes normally,
// whatever its name.
int openFile(const char* path, fuse_file_info* info) {
    const int fd = ::open(real(path).c_str(), info->flags);
    if (fd < 0) {
        return -errno;
    }
    info->fh = static_cast<uint64_t>(fd);
    return 0;
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const ssize_t n = ::pread(static_cast<int>(info->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int writeFile(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const ssize_t n = ::pwrite(static_cast<int>(info->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// FUSE calls this on each close of a descriptor and hands its result to the closing program,
// whereas an error from release would be dropped. The entry stays in failing, so closing a
// duplicated descriptor fails too.
int flushFile(const char*, fuse_file_info* info) {
    const std::lock_guard<std::mutex> guard(state.lock);
    if (state.failing.count(info->fh) == 0) {
        return 0;
    }
    // What the share could not store is lost.
    if (::ftruncate(static_cast<int>(info->fh), 0) != 0) {
        return -errno;
    }
    return -EIO;
}

int releaseFile(const char*, fuse_file_info* info) {
    {
        // Erase before closing: once closed, the number can be given to a new file, whose own
        // entry a late erase would remove.
        const std::lock_guard<std::mutex> guard(state.lock);
        state.failing.erase(info->fh);
    }
    ::close(static_cast<int>(info->fh));
    return 0;
}

int syncFile(const char*, int, fuse_file_info* info) {
    return result(::fsync(static_cast<int>(info->fh)));
}

int fileSystemStat(const char*, struct statvfs* st) {
    return result(::statvfs(state.backing.c_str(), st));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <mount point> <backing folder> <marker>\n", argv[0]);
        return 2;
    }
    state.backing = argv[2];
    state.marker = argv[3];

    // Value-initialised, so operations not assigned below stay null and FUSE treats them as not
    // provided.
    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getAttr;
    operations.opendir = openDir;
    operations.readdir = readDir;
    operations.releasedir = releaseDir;
    operations.mkdir = makeDir;
    operations.unlink = removeFile;
    operations.rmdir = removeDir;
    operations.rename = renameEntry;
    operations.chmod = changeMode;
    operations.truncate = truncateFile;
    operations.utimens = setTimes;
    operations.create = createFile;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.flush = flushFile;
    operations.release = releaseFile;
    operations.fsync = syncFile;
    operations.statfs = fileSystemStat;
    // -f keeps the process in the foreground and -s handles requests on one thread. The count
    // passed to fuse_main is 4, leaving out the closing nullptr.
    char* fuseArgs[] = {argv[0], argv[1], const_cast<char*>("-f"), const_cast<char*>("-s"),
                        nullptr};
    return fuse_main(4, fuseArgs, &operations, nullptr);
}
