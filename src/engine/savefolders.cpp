#include "engine/savefolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/savefilesystem.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "platform/invokinguser.h"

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

// Takes the lock a file of the save is written under: other saves, which
// look for what a stopped one left, keep off it while it is held.
bool lockSaveFile(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

TSaveFolderRef wrap(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    return std::make_shared<TSaveFolder>(fd);
}

constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kPartRandomLength = 6;
constexpr int kPartAttempts = 100;

bool isPartLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".<name>.kvpart-" and six random letters or digits, at most 255 bytes:
// a long name is cut at a character's start to leave room.
std::string partNameFor(const std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(letters) - 2);
    const size_t room = kMaxFileNameBytes - 1 - std::strlen(kSavePartMark) - kPartRandomLength;
    size_t length = std::min(name.size(), room);
    while (length > 0 && length < name.size() && (name[length] & 0xC0) == 0x80) {
        --length;
    }
    std::string part = "." + name.substr(0, length) + kSavePartMark;
    for (size_t i = 0; i < kPartRandomLength; ++i) {
        part += letters[pick(random)];
    }
    return part;
}

// The folder name inside dir, opened without following a link; nullptr
// with errno (ENOTDIR or ELOOP for a non-folder in its place).
TSaveFolderRef openFolderAt(int dir, const std::string& name) {
    return wrap(retryOpenAt(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
}

// A folder this save just made, opened and given to the user the run works
// for (a run as root on a user's behalf).
TSaveFolderRef openMadeFolderAt(int dir, const std::string& name) {
    TSaveFolderRef folder = openFolderAt(dir, name);
    if (folder) {
        folder->keepNames();
    }
    if (folder && !GiveToInvokingUser(folder->fd())) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "the folder %s made could not be given to its user: %s", name,
                              std::string(std::strerror(errno)));
    }
    return folder;
}

// The folders of path that do not exist, deepest first.
std::vector<std::string> missingFoldersOf(const std::string& path) {
    std::vector<std::string> missing;
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat st {};
    while (!folder.empty() && folder != "/" && ::stat(folder.c_str(), &st) != 0 &&
           errno == ENOENT) {
        missing.push_back(folder);
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    return missing;
}

}  // namespace

// The names a folder keeps, as 64-bit hashes in an open-addressed table
// (16 to 32 bytes a name): two names of one hash only make the second
// look in the folder, as a folder that keeps no names does.
class TSaveFolder::TNameHashes {
public:
    bool has(const std::string& name) const {
        if (used_ == 0) {
            return false;
        }
        const uint64_t key = keyOf(name);
        for (size_t i = key & mask(); slots_[i] != 0; i = (i + 1) & mask()) {
            if (slots_[i] == key) {
                return true;
            }
        }
        return false;
    }
    void add(const std::string& name) {
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
        }
        if (put(keyOf(name))) {
            ++used_;
        }
    }

private:
    static uint64_t keyOf(const std::string& name) {
        const uint64_t key = std::hash<std::string>{}(name);
        return key != 0 ? key : 1;  // 0 marks a free slot
    }
    size_t mask() const { return slots_.size() - 1; }
    bool put(uint64_t key) {
        size_t i = key & mask();
        for (; slots_[i] != 0; i = (i + 1) & mask()) {
            if (slots_[i] == key) {
                return false;
            }
        }
        slots_[i] = key;
        return true;
    }
    void grow() {
        std::vector<uint64_t> old =
            std::exchange(slots_, std::vector<uint64_t>(std::max<size_t>(64, 2 * slots_.size())));
        for (const uint64_t key : old) {
            if (key != 0) {
                put(key);
            }
        }
    }

    std::vector<uint64_t> slots_;
    size_t used_ = 0;
};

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

namespace {

constexpr unsigned long kXfsMagic = 0x58465342;

// What XFS tells of itself (its oldest form of the geometry call, which
// every kernel answers): only the flags are read.
struct TXfsGeometry {
    uint32_t sizes[8];
    uint64_t counts[4];
    unsigned char uuid[16];
    uint32_t stripeUnit;
    uint32_t stripeWidth;
    int32_t version;
    uint32_t flags;
    uint32_t logSectorSize;
    uint32_t realtimeSectorSize;
    uint32_t folderBlockSize;
};
static_assert(sizeof(TXfsGeometry) == 112);
constexpr unsigned long kXfsGeometryCall = _IOR('X', 100, TXfsGeometry);
// Made with ASCII case folding of its names (mkfs.xfs -n version=ci).
constexpr uint32_t kXfsFoldsCase = 0x1000;

}  // namespace

bool NamesCompareExactly(unsigned long fsType, bool caseFolded, bool xfsFoldsCase) {
    // File systems whose names compare byte for byte unless asked to fold
    // case (ext4's and tmpfs's casefold flag on a folder, XFS's made so
    // whole); elsewhere (FAT, exFAT, HFS+, NTFS, network shares) a name may
    // stand under another spelling, which only a look in the folder finds.
    static constexpr unsigned long kExactNames[] = {
        0xEF53,      // ext2, ext3, ext4
        0x9123683E,  // Btrfs
        0x01021994,  // tmpfs
        kXfsMagic,
    };
    const unsigned long type = fsType & 0xFFFFFFFFUL;
    return std::find(std::begin(kExactNames), std::end(kExactNames), type) !=
               std::end(kExactNames) &&
           !caseFolded && (type != kXfsMagic || !xfsFoldsCase);
}

void TSaveFolder::keepNames() {
    struct statfs fsInfo {};
    if (::fstatfs(fd_, &fsInfo) != 0) {
        return;
    }
    const unsigned long type = static_cast<unsigned long>(fsInfo.f_type) & 0xFFFFFFFFUL;
    int flags = 0;
    const bool caseFolded =
        ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    // An XFS whose geometry cannot be read counts as folding case.
    TXfsGeometry geometry{};
    const bool xfsFoldsCase =
        type == kXfsMagic &&
        (::ioctl(fd_, kXfsGeometryCall, &geometry) != 0 || (geometry.flags & kXfsFoldsCase) != 0);
    if (NamesCompareExactly(type, caseFolded, xfsFoldsCase)) {
        given_ = std::make_unique<TNameHashes>();
    }
}

bool TSaveFolder::mayHold(const std::string& name) const {
    const std::lock_guard<std::mutex> guard(givenLock_);
    return !given_ || given_->has(name);
}

void TSaveFolder::noteName(const std::string& name) const {
    const std::lock_guard<std::mutex> guard(givenLock_);
    if (given_) {
        given_->add(name);
    }
}

bool TSaveFolder::makesUmaskModes() const {
    int known = umaskModes_.load();
    if (known < 0) {
        // A default ACL is there when its attribute is; a file system
        // without ACLs gives every new file the umask's mode.
        const ssize_t size = ::fgetxattr(fd_, "system.posix_acl_default", nullptr, 0);
        known = size >= 0 ? 0 : 1;
        umaskModes_ = known;
    }
    return known == 1;
}

bool TSaveFolder::takesUnnamedFiles() const {
    int known = unnamed_.load();
    if (known < 0) {
        known = SaveFileSystemTraits(fd_).unnamedFiles ? 1 : 0;
        unnamed_ = known;
    }
    return known == 1;
}

void TSaveFolder::inherit(const TSaveFolder& parent) {
    if (parent.device_ == device_ && unnamed_.load() < 0) {
        unnamed_ = parent.takesUnnamedFiles() ? 1 : 0;
    }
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
    const std::vector<std::string> missing = missingFoldersOf(path);
    if (!ForceDirectoriesUNC(path)) {
        return nullptr;
    }
    // The folders made are the user's the run works for, as the save's own.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        openMadeFolderAt(AT_FDCWD, *it);
    }
    return wrap(retryOpenAt(AT_FDCWD, path.c_str(), kFolderFlags));
}

namespace {

TSaveFolderRef enterFolder(const TSaveFolder& parent, std::string& name, bool& made) {
    made = false;
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) {
        made = true;
        parent.noteName(name);
        return openMadeFolderAt(parent.fd(), name);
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
            parent.noteName(candidate);
            name = std::move(candidate);
            return openMadeFolderAt(parent.fd(), name);
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

}  // namespace

TSaveFolderRef EnterSaveFolder(const TSaveFolder& parent, std::string& name, bool& made) {
    TSaveFolderRef folder = enterFolder(parent, name, made);
    if (folder) {
        folder->inherit(parent);
    }
    return folder;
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
            TSaveFolderRef inner = openFolderAt(folder->fd(), relative.substr(start, end - start));
            if (inner) {
                inner->inherit(*folder);
            }
            folder = std::move(inner);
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

int CreateSaveFileAt(const TSaveFolder& folder, const std::string& name, uint32_t rights) {
    return retryOpenAt(folder.fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, rights);
}

int CreateUnnamedSaveFileAt(const TSaveFolder& folder, uint32_t rights) {
    if (!folder.takesUnnamedFiles()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = retryOpenAt(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, rights);
    if (fd < 0) {
        // A file system or kernel without it: named pieces from now on.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
            folder.refuseUnnamedFiles();
        }
        return -1;
    }
    // The file is the user's the run works for before it has a name.
    if (!GiveToInvokingUser(fd)) {
        globalLogger().LogFmt(TLogLevel::WARNING, "a file made could not be given to its user: %s",
                              std::string(std::strerror(errno)));
    }
    return fd;
}

bool LinkSaveFileAt(const TSaveFolder& folder, int fd, const std::string& name) {
    // The descriptor itself is linked where the process may (the right to
    // reach files by handle); else through its entry in /proc, the way any
    // user may link a file he made unnamed.
    static std::atomic<bool> byHandle{true};
    if (byHandle && ::linkat(fd, "", folder.fd(), name.c_str(), AT_EMPTY_PATH) == 0) {
        folder.noteName(name);
        return true;
    }
    if (byHandle && errno != ENOENT) {
        return false;
    }
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, entry.c_str(), folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    byHandle = false;
    folder.noteName(name);
    return true;
}

bool IsPlainFileAt(const TSaveFolder& folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

void RemoveSaveFileAt(const TSaveFolder& folder, const std::string& name) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
}

}  // namespace kv

namespace kv {

bool IsSavePartName(const std::string& name, std::string* wanted) {
    const size_t mark = std::strlen(kSavePartMark);
    const size_t tail = mark + kPartRandomLength;
    if (name.size() < 2 + tail || name.front() != '.' ||
        name.compare(name.size() - tail, mark, kSavePartMark) != 0 ||
        !std::all_of(name.end() - kPartRandomLength, name.end(), isPartLetter)) {
        return false;
    }
    if (wanted != nullptr) {
        *wanted = name.substr(1, name.size() - 1 - tail);
    }
    return true;
}

std::string SavePartNameFor(const std::string& name) {
    return partNameFor(name);
}

int CreateSavePartAt(const TSaveFolder& folder, const std::string& name, std::string& part,
                     uint32_t rights) {
    for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
        std::string candidate = partNameFor(name);
        const int fd = CreateSaveFileAt(folder, candidate, rights);
        if (fd >= 0) {
            part = std::move(candidate);
            // The file is the user's the run works for before it has a name.
            if (!GiveToInvokingUser(fd)) {
                globalLogger().LogFmt(TLogLevel::WARNING,
                                      "the file %s made could not be given to its user: %s", name,
                                      std::string(std::strerror(errno)));
            }
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

namespace {

bool publishSavePart(const TSaveFolder& folder, const std::string& part, const std::string& name,
                     bool replace) {
    const int dir = folder.fd();
    if (replace) {
        return ::renameat(dir, part.c_str(), dir, name.c_str()) == 0;
    }
    if (::renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    // A file system that does not take the flag (some FUSE and network
    // ones): a second link fails on a name that is taken, as the flag does.
    if (::linkat(dir, part.c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(dir, part.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // Nor links (FAT): the name is looked at just before the rename.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dir, part.c_str(), dir, name.c_str()) == 0;
}

}  // namespace

bool PublishSavePartAt(const TSaveFolder& folder, const std::string& part, const std::string& name,
                       bool replace) {
    if (!publishSavePart(folder, part, name, replace)) {
        return false;
    }
    folder.noteName(name);
    return true;
}

bool IsSaveRecordName(const std::string& name) {
    const size_t mark = std::strlen(kSaveRecordMark);
    return name.size() == mark + kPartRandomLength && name.compare(0, mark, kSaveRecordMark) == 0 &&
           std::all_of(name.end() - kPartRandomLength, name.end(), isPartLetter);
}

int WriteSaveRecord(const TSaveFolder& folder, const std::vector<TWholePiece>& pieces,
                    std::string& record) {
    std::string text;
    for (const TWholePiece& piece : pieces) {
        text += std::to_string(piece.size) + ' ' + piece.part + '\n';
    }
    int fd = -1;
    for (int attempt = 0; attempt < kPartAttempts && fd < 0; ++attempt) {
        record = partNameFor("");
        record = kSaveRecordMark + record.substr(record.size() - kPartRandomLength);
        fd = CreateSaveFileAt(folder, record);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    GiveToInvokingUser(fd);
    if (!lockSaveFile(fd) ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        const int error = errno;
        ::close(fd);
        RemoveSaveFileAt(folder, record);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

// The pieces the record open through fd lists, into sizes.
void readSaveRecord(int fd, TSaveRecordedSizes& sizes) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0 && text.size() < (1U << 24);) {
        text.append(chunk, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;  // a line cut by the stop: nothing is known of it
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0) {
            continue;
        }
        char* stop = nullptr;
        const long long size = std::strtoll(line.c_str(), &stop, 10);
        if (stop == line.c_str() + space && size >= 0) {
            sizes[line.substr(space + 1)] = size;
        }
    }
}

}  // namespace

std::vector<std::string> FindSaveLeftovers(const TSaveFolder& folder,
                                           std::vector<std::string>* records,
                                           TSaveRecordedSizes* sizes) {
    std::vector<std::string> found;
    const int fd = retryOpenAt(folder.fd(), ".", kFolderFlags);
    if (fd < 0) {
        return found;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return found;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const bool record = records != nullptr && IsSaveRecordName(name);
        if (!record && !IsSavePartName(name)) {
            continue;
        }
        const int piece =
            retryOpenAt(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (piece < 0) {
            continue;
        }
        struct stat st {};
        // A save that writes it now holds its lock.
        if (::fstat(piece, &st) == 0 && S_ISREG(st.st_mode) &&
            ::flock(piece, LOCK_SH | LOCK_NB) == 0) {
            if (!record) {
                found.push_back(name);
            } else {
                records->push_back(name);
                if (sizes != nullptr) {
                    readSaveRecord(piece, *sizes);
                }
            }
        }
        ::close(piece);
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end());
    if (records != nullptr) {
        std::sort(records->begin(), records->end());
    }
    return found;
}

}  // namespace kv
