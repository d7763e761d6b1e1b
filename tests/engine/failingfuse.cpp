// A FUSE file system with one file, "disk.img", that shows a backing file
// whose reads (and, when a second range is given, writes) fail with EIO
// wherever they touch a chosen byte range, as a failing medium's sectors
// do. Transfers go straight to this program (direct_io), so a loop device
// over the file fails exactly the sectors in the range. Test tool only:
//   kv_failing_fuse <mount point> <backing file> <first bad byte> <end byte>
//                   [<first unwritable byte> <end byte>]
//   kv_failing_fuse <mount point> <backing file> <first>-<end>[@<reads>|!<reads>][,...]
//   kv_failing_fuse <mount point> <backing file> <first>-<end>~<ms>[,...]
// (the second form: several ranges whose reads fail; a range with @N reads
// well for its first N requests and fails from then on, as a sector going
// bad does; a range with ~MS reads well but each request that touches it
// answers only after MS milliseconds, as a weak sector that the drive
// retries does; a range with !N reads well for its first N requests, and
// from the request after them every read fails, wherever it lies, as a
// medium that stops answering at that moment does; the list item "close"
// makes every close of the file fail with EIO after its writes were taken,
// as a network share that reports a failed write only then) runs in the
// foreground until the file system is unmounted.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFileName = "/disk.img";

struct TState {
    int fd = -1;
    uint64_t size = 0;
    // Byte ranges [first, end) whose reads fail, and how many requests that
    // touch each still read well before it goes bad.
    struct TBadRange {
        uint64_t first = 0;
        uint64_t end = 0;
        uint64_t goodReads = 0;
        // Above 0: the range is slow, not bad.
        uint64_t delayMs = 0;
        // Once it goes bad, the whole medium stops answering.
        bool stopsMedium = false;
    };
    std::vector<TBadRange> badReads;
    uint64_t unwritableFirst = 0;
    uint64_t unwritableEnd = 0;
    bool closeFails = false;
    // The medium stopped answering: every read fails.
    bool stopped = false;
};
TState state;

int getAttr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kFileName) != 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(state.size);
    return 0;
}

int readDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, kFileName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int openFile(const char* path, fuse_file_info* info) {
    if (std::strcmp(path, kFileName) != 0) {
        return -ENOENT;
    }
    info->direct_io = 1;
    return 0;
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (state.stopped) {
        return -EIO;
    }
    const auto first = static_cast<uint64_t>(offset);
    for (auto& bad : state.badReads) {
        if (first < bad.end && first + size > bad.first) {
            if (bad.delayMs > 0) {
                ::usleep(static_cast<useconds_t>(bad.delayMs * 1000));
                continue;
            }
            if (bad.goodReads == 0) {
                state.stopped = bad.stopsMedium;
                return -EIO;
            }
            --bad.goodReads;
        }
    }
    const ssize_t n = ::pread(state.fd, buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int writeFile(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
    const auto first = static_cast<uint64_t>(offset);
    if (first < state.unwritableEnd && first + size > state.unwritableFirst) {
        return -EIO;
    }
    const ssize_t n = ::pwrite(state.fd, buffer, size, offset);
    if (n > 0) {
        state.size = std::max(state.size, first + static_cast<uint64_t>(n));
    }
    return n < 0 ? -errno : static_cast<int>(n);
}

int truncateFile(const char*, off_t size, fuse_file_info*) {
    if (::ftruncate(state.fd, size) != 0) {
        return -errno;
    }
    state.size = static_cast<uint64_t>(size);
    return 0;
}

int flushFile(const char*, fuse_file_info*) {
    return state.closeFails ? -EIO : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <mount point> <backing file> <first bad byte> <end byte> "
                     "[<first unwritable byte> <end byte>]\n"
                     "       %s <mount point> <backing file> "
                     "<first>-<end>[@<reads>|!<reads>|~<ms>][,...][,close]\n",
                     argv[0], argv[0]);
        return 2;
    }
    state.fd = ::open(argv[2], O_RDWR);
    struct stat st {};
    if (state.fd < 0 || ::fstat(state.fd, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    state.size = static_cast<uint64_t>(st.st_size);
    if (argc == 4) {
        const std::string list = argv[3];
        for (size_t at = 0; at < list.size();) {
            const size_t comma = std::min(list.find(',', at), list.size());
            const std::string range = list.substr(at, comma - at);
            if (range == "close") {
                state.closeFails = true;
                at = comma + 1;
                continue;
            }
            const size_t dash = range.find('-');
            if (dash == std::string::npos) {
                std::fprintf(stderr, "%s: not a range <first>-<end>\n", range.c_str());
                return 2;
            }
            const size_t stops = range.find('!');
            const size_t marker = stops != std::string::npos ? stops : range.find('@');
            const size_t slow = range.find('~');
            state.badReads.push_back({std::strtoull(range.c_str(), nullptr, 10),
                                      std::strtoull(range.c_str() + dash + 1, nullptr, 10),
                                      marker == std::string::npos
                                          ? 0
                                          : std::strtoull(range.c_str() + marker + 1, nullptr, 10),
                                      slow == std::string::npos
                                          ? 0
                                          : std::strtoull(range.c_str() + slow + 1, nullptr, 10),
                                      stops != std::string::npos});
            at = comma + 1;
        }
    } else {
        state.badReads.push_back(
            {std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), 0});
    }
    if (argc == 7) {
        state.unwritableFirst = std::strtoull(argv[5], nullptr, 10);
        state.unwritableEnd = std::strtoull(argv[6], nullptr, 10);
    }

    fuse_operations operations{};
    operations.getattr = getAttr;
    operations.readdir = readDir;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.truncate = truncateFile;
    operations.flush = flushFile;
    // Foreground, one thread; the loop device needs other users to reach it.
    char* fuseArgs[] = {argv[0],
                        argv[1],
                        const_cast<char*>("-f"),
                        const_cast<char*>("-s"),
                        const_cast<char*>("-o"),
                        const_cast<char*>("allow_other"),
                        nullptr};
    return fuse_main(6, fuseArgs, &operations, nullptr);
}
