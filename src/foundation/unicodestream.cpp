#include "foundation/unicodestream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

int openRetrying(const std::string& path, int flags, mode_t perms = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, perms);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Takes the advisory lock the share part asks for. flock rather than fcntl
// locks: flock conflicts between two descriptors of the same process too,
// so a second exclusive open inside this program is refused as well.
bool lockByShare(int fd, uint16_t share) {
    int operation;
    switch (share) {
        case fmShareCompat:
        case fmShareExclusive:
            operation = LOCK_EX | LOCK_NB;
            break;
        case fmShareDenyWrite:
            operation = LOCK_SH | LOCK_NB;
            break;
        case fmShareDenyNone:
            return true;
        default:
            return false;
    }
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc == -1 && errno == EINTR);
    // Only a conflicting holder refuses the open; a file system without
    // lock support still gives the handle.
    return !(rc == -1 && errno == EWOULDBLOCK);
}

int32_t packDosTime(time_t t) {
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        return (1 << 21) | (1 << 16);  // 1980-01-01 00:00:00, the earliest DOS time
    }
    if (tm.tm_year > 207) {
        tm = {};
        tm.tm_year = 207;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    const uint32_t v =
        (static_cast<uint32_t>(tm.tm_year - 80) << 25) |
        (static_cast<uint32_t>(tm.tm_mon + 1) << 21) | (static_cast<uint32_t>(tm.tm_mday) << 16) |
        (static_cast<uint32_t>(tm.tm_hour) << 11) | (static_cast<uint32_t>(tm.tm_min) << 5) |
        static_cast<uint32_t>(tm.tm_sec / 2);
    return static_cast<int32_t>(v);
}

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// DOS-style mask: "*" any run, "?" one character (a whole UTF-8 sequence).
bool matchesMask(std::string_view mask, std::string_view name) {
    size_t m = 0, n = 0;
    size_t starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            if (mask[m] == '?') {
                ++n;
                while (n < name.size() && isContinuation(name[n])) {
                    ++n;
                }
                ++m;
            } else {
                ++m;
                ++n;
            }
        } else if (starM != std::string_view::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

// Examines one entry and fills the record; false when it cannot be examined
// or its attributes fall outside the search's mask.
bool examineEntry(TSearchRecUNC& rec, const std::string& name) {
    const std::string full = rec.PathOnly + name;
    const bool showLinks = (rec.ExcludeAttr & faSymLink) == 0;
    struct stat st {};
    if ((showLinks ? ::lstat(full.c_str(), &st) : ::stat(full.c_str(), &st)) != 0) {
        return false;
    }
    int32_t attr = faArchive;
    if (S_ISDIR(st.st_mode)) {
        attr |= faDirectory;
    }
    if ((st.st_mode & S_IWUSR) == 0) {
        attr |= faReadOnly;
    }
    if (S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
        S_ISFIFO(st.st_mode)) {
        attr |= faSysFile;
    }
    if (S_ISLNK(st.st_mode)) {
        attr |= faSymLink;
        struct stat target {};
        if (::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            attr |= faDirectory;
        }
    }
    if (name.size() >= 2 && name[0] == '.' && name[1] != '.') {
        attr |= faHidden;
    }
    if ((attr & rec.ExcludeAttr) != 0) {
        return false;
    }
    rec.Name = name;
    rec.Attr = attr;
    rec.Size = static_cast<int64_t>(st.st_size);
    rec.Time = packDosTime(st.st_mtime);
    rec.Mode = static_cast<uint32_t>(st.st_mode);
    return true;
}

std::string stripTrailingDelimiters(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool deleteTree(const std::string& folder, dev_t device) {
    const std::string dir = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
    bool failed = false;
    TSearchRecUNC rec;
    // Links are reported as links (faSymLink) so they are removed, never
    // walked into; hidden entries and special files are not seen.
    if (FindFirstUNC(dir + "*", faDirectory | faSymLink, rec) == 0) {
        do {
            if (rec.Name == "." || rec.Name == "..") {
                continue;
            }
            const std::string full = dir + rec.Name;
            if ((rec.Attr & faSymLink) != 0) {
                failed |= !DeleteFileUNC(full);
            } else if ((rec.Attr & faDirectory) != 0) {
                struct stat st {};
                if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                    st.st_dev != device) {
                    failed = true;  // another file system mounted here: leave it
                } else {
                    failed |= !deleteTree(full, device);
                }
            } else {
                failed |= !DeleteFileUNC(full);
            }
        } while (FindNextUNC(rec) == 0);
    }
    FindCloseUNC(rec);
    if (failed) {
        return false;
    }
    return RemoveDirUNC(dir);
}

// Character starts of a UTF-8 text, so display texts are never cut inside a
// multi-byte character. Stray continuation bytes stay with the character
// before them.
std::vector<size_t> charStarts(std::string_view s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!isContinuation(s[i]) || starts.empty()) {
            starts.push_back(i);
        }
    }
    return starts;
}

// Code page 850 to code page 1252 for the bytes 128 to 255; 0 where 1252 has
// no such character.
constexpr unsigned char kCp850ToCp1252[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC0, 0xA9, 0x00, 0x00, 0x00, 0x00, 0xA2, 0xA5, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE3, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x00, 0xCD, 0xCE, 0xCF, 0x00, 0x00, 0x00, 0x00, 0xA6, 0xCC, 0x00,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x00, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x00, 0xA0,
};

// The extension of the last path component, with its dot; empty when none.
std::string_view extractFileExt(std::string_view path) {
    const size_t p = path.find_last_of("./");
    if (p == std::string_view::npos || path[p] != '.') {
        return {};
    }
    return path.substr(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

int64_t THandleStreamUNC::Read(void* buffer, int64_t count) {
    int64_t total = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (total < count) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - total, 1 << 30));
        const ssize_t n = ::read(handle_, p + total, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += n;
    }
    return total;
}

int64_t THandleStreamUNC::Write(const void* buffer, int64_t count) {
    int64_t total = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (total < count) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - total, 1 << 30));
        const ssize_t n = ::write(handle_, p + total, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += n;
    }
    return total;
}

int64_t THandleStreamUNC::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = SEEK_SET;
    if (origin == TSeekOrigin::soCurrent) {
        whence = SEEK_CUR;
    } else if (origin == TSeekOrigin::soEnd) {
        whence = SEEK_END;
    }
    const off_t result = ::lseek(handle_, static_cast<off_t>(offset), whence);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

bool THandleStreamUNC::SetSize(int64_t newSize) {
    if (newSize < 0) {
        return false;
    }
    int rc;
    do {
        rc = ::ftruncate(handle_, static_cast<off_t>(newSize));
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

TFileStreamUNC::TFileStreamUNC(const char* className, const std::string& fileName, uint16_t mode)
    : THandleStreamUNC(className, (mode & fmCreate) != 0 ? FileCreateWithModeUNC(fileName, mode)
                                                         : FileOpenUNC(fileName, mode)),
      fileName_(fileName) {
    if (handle_ == kInvalidHandle) {
        if (mode == fmCreate) {
            throw EFCreateError("Unable to create file \"" + fileName + "\"");
        }
        throw EFOpenError("Unable to open file \"" + fileName + "\"");
    }
}

TFileStreamUNC::~TFileStreamUNC() {
    if (handle_ != kInvalidHandle) {
        FileCloseUNC(handle_);
    }
}

bool TFileStreamUNC::TruncateAtPosition() {
    const int64_t position = Position();
    return position >= 0 && SetSize(position);
}

// ---------------------------------------------------------------------------
// File functions

bool FileExistsUNC(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool DirectoryExistsUNC(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFileUNC(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool RenameFileUNC(const std::string& oldPath, const std::string& newPath) {
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool CreateDirUNC(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool RemoveDirUNC(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

THandle FileOpenUNC(const std::string& path, uint16_t mode) {
    static constexpr int kAccess[3] = {O_RDONLY, O_WRONLY, O_RDWR};
    const uint16_t access = mode & fmAccessMask;
    if (access > 2) {
        return kInvalidHandle;
    }
    const int fd = openRetrying(path, kAccess[access]);
    if (fd == -1) {
        return kInvalidHandle;
    }
    if (!lockByShare(fd, mode & fmShareMask)) {
        ::close(fd);
        return kInvalidHandle;
    }
    return fd;
}

THandle FileCreateUNC(const std::string& path) {
    const int fd = openRetrying(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    return fd == -1 ? kInvalidHandle : fd;
}

THandle FileCreateWithModeUNC(const std::string& path, uint16_t mode) {
    // The lock is taken before the file is emptied: a file that another
    // holder keeps locked must not lose its content to a refused create.
    const int fd = openRetrying(path, O_RDWR | O_CREAT, 0666);
    if (fd == -1) {
        return kInvalidHandle;
    }
    if (!lockByShare(fd, mode & fmShareMask)) {
        ::close(fd);
        return kInvalidHandle;
    }
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc == -1 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return kInvalidHandle;
    }
    return fd;
}

THandle FileCreateExclusiveUNC(const std::string& path) {
    return FileCreateWithModeUNC(path, fmShareExclusive);
}

void FileCloseUNC(THandle handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

int FindFirstUNC(const std::string& pathWithMask, int32_t attr, TSearchRecUNC& rec) {
    FindCloseUNC(rec);
    const size_t slash = pathWithMask.rfind('/');
    const std::string mask =
        slash == std::string::npos ? pathWithMask : pathWithMask.substr(slash + 1);
    rec.PathOnly = slash == std::string::npos ? std::string() : pathWithMask.substr(0, slash + 1);
    rec.ExcludeAttr = ~(attr | faReadOnly | faArchive);
    if (mask.empty()) {
        return -1;
    }
    if (mask.find_first_of("*?") == std::string::npos) {
        rec.Pending.push_back(mask);
    } else {
        DIR* dir = ::opendir(rec.PathOnly.empty() ? "." : rec.PathOnly.c_str());
        if (dir == nullptr) {
            return -1;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (matchesMask(mask, entry->d_name)) {
                rec.Pending.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
        // readdir gives hash order on most Linux file systems; listings are
        // shown and processed in name order.
        std::sort(rec.Pending.begin(), rec.Pending.end());
    }
    return FindNextUNC(rec);
}

int FindNextUNC(TSearchRecUNC& rec) {
    while (rec.NextIndex < rec.Pending.size()) {
        const std::string name = rec.Pending[rec.NextIndex++];
        if (examineEntry(rec, name)) {
            return 0;
        }
    }
    return -1;
}

void FindCloseUNC(TSearchRecUNC& rec) {
    rec.Pending.clear();
    rec.Pending.shrink_to_fit();
    rec.NextIndex = 0;
}

int64_t GetFileSizeUNC(const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    // Non-blocking so that a fifo cannot hang the caller.
    const int fd = openRetrying(path, O_RDONLY | O_NONBLOCK);
    if (fd == -1) {
        return 0;
    }
    // Seeking to the end also gives the size of a block device.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size < 0 ? 0 : static_cast<int64_t>(size);
}

int64_t GetFileDateUnix(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<int64_t>(st.st_mtime);
}

void GetDiskSpaceUNC(const std::string& path, int64_t& total, int64_t& free) {
    total = 0;
    free = 0;
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + "/";
    const int fd = openRetrying(folder, O_RDONLY);
    if (fd == -1) {
        return;
    }
    struct statvfs sv {};
    if (::fstatvfs(fd, &sv) == 0) {
        const auto unit = static_cast<int64_t>(sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize);
        total = unit * static_cast<int64_t>(sv.f_blocks);
        // What the user can write: the blocks reserved for the administrator
        // would make a save pass the space check and then fail.
        free = unit * static_cast<int64_t>(sv.f_bavail);
    }
    ::close(fd);
}

namespace {
bool forceDirectoriesStep(std::string folder) {
    if (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    if (folder.empty() || DirectoryExistsUNC(folder)) {
        return true;
    }
    const size_t slash = folder.rfind('/');
    const std::string parent =
        slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    if (parent == folder) {
        return false;
    }
    return forceDirectoriesStep(parent) && CreateDirUNC(folder);
}
}  // namespace

bool ForceDirectoriesUNC(const std::string& path) {
    if (path.empty()) {
        throw EInOutError("Cannot create empty directory", 3);
    }
    return forceDirectoriesStep(path);
}

bool DeleteDirectoryUNC(const std::string& folder) {
    try {
        if (folder.empty()) {
            return false;
        }
        // The folder itself is examined without following a link either.
        struct stat st {};
        if (::lstat(stripTrailingDelimiters(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
        return deleteTree(folder, st.st_dev);
    } catch (...) {
        return false;
    }
}

std::string UnescapeMountField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool ParseMountInfoLine(const std::string& line, TMountInfoLine& fields) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream in(line);
    std::string id, parent, root, mountPoint, field;
    if (!(in >> id >> parent >> fields.devno >> root >> mountPoint)) {
        return false;
    }
    bool separator = false;
    while (in >> field) {
        if (field == "-") {
            separator = true;
            break;
        }
    }
    std::string source;
    if (!separator || !(in >> fields.fsType >> source)) {
        return false;
    }
    fields.mountPoint = UnescapeMountField(mountPoint);
    fields.source = UnescapeMountField(source);
    return true;
}

std::vector<std::string> GetMountedVolumePaths() {
    return GetMountedVolumePathsFrom("/proc/self/mountinfo");
}

std::vector<std::string> GetMountedVolumePathsFrom(const std::string& mountInfoFile) {
    std::vector<std::string> result{"/"};
    std::ifstream in(mountInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        TMountInfoLine fields;
        if (!ParseMountInfoLine(line, fields)) {
            continue;
        }
        const std::string& mountPoint = fields.mountPoint;
        const std::string& source = fields.source;
        // Volumes are the file systems on block devices; pseudo and memory
        // file systems are not.
        if (source.rfind("/dev/", 0) != 0 || mountPoint == "/") {
            continue;
        }
        // A bind-mounted single file is no volume; a link is not followed.
        struct stat st {};
        if (::lstat(mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        if (std::find(result.begin(), result.end(), mountPoint) == result.end()) {
            result.push_back(mountPoint);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Name functions

namespace {

// Linux file systems take at most 255 bytes per name.
constexpr size_t kMaxFileName = 255;

// The name cut to at most limit bytes at a UTF-8 character boundary.
std::string cutAtCharacter(std::string_view name, size_t limit) {
    if (name.size() <= limit) {
        return std::string(name);
    }
    size_t cut = limit;
    while (cut > 0 && isContinuation(name[cut])) {
        --cut;
    }
    return std::string(name.substr(0, cut));
}

// The extension a cut keeps: a short one (32 bytes at most) after a dot that
// does not begin the name.
size_t keptExtensionStart(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32) {
        return dot;
    }
    return name.size();
}

}  // namespace

std::string MakeValidFileNameChars(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '(':
                name.push_back('[');
                break;
            case ')':
                name.push_back(']');
                break;
            case '/':
            case ':':
            case '?':
            case '\\':
            case '*':
            case '<':
            case '>':
            case '|':
            case '"':
            case ' ':
                name.push_back('_');
                break;
            default:
                // Control characters (the character 0 among them) would
                // let a name from a medium forge lines in logs and lists.
                name.push_back(u < 0x20 || u == 0x7F ? '_' : c);
                break;
        }
    }
    // The name is joined to a destination folder: it must name an entry
    // inside that folder, never the folder itself or its parent.
    if (name.empty() || name == ".") {
        return "_";
    }
    if (name == "..") {
        return "_.";
    }
    return name;
}

std::string MakeValidFileName(std::string_view text) {
    // Most names are valid as they are: they come back unchanged.
    const auto keeps = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != 0x7F &&
               std::string_view("()/:?\\*<>|\" ").find(c) == std::string_view::npos;
    };
    if (!text.empty() && text.size() <= kMaxFileName && text != "." && text != ".." &&
        std::all_of(text.begin(), text.end(), keeps)) {
        return std::string(text);
    }
    // Longer names from other systems (UTF-16 names grow in UTF-8) are cut,
    // keeping a short extension and whole UTF-8 characters.
    return FitFileName(MakeValidFileNameChars(text), "");
}

std::string FitFileName(std::string_view name, std::string_view number) {
    const size_t extStart = keptExtensionStart(name);
    const std::string_view stem = name.substr(0, extStart);
    const std::string_view ext = name.substr(extStart);
    if (stem.size() + number.size() + ext.size() <= kMaxFileName) {
        return std::string(stem) + std::string(number) + std::string(ext);
    }
    // The stem gives way first, so the number and the extension stay.
    const size_t room = kMaxFileName - std::min(kMaxFileName, number.size() + ext.size());
    std::string fitted = cutAtCharacter(stem, room) + std::string(number) + std::string(ext);
    return cutAtCharacter(fitted, kMaxFileName);
}

std::string GetPathWithoutExt(std::string_view path) {
    const size_t p = path.find_last_of("./");
    // A path without extension keeps all of itself, so a bare name or a
    // folder path with a trailing delimiter is not lost.
    if (p == std::string_view::npos || path[p] == '/') {
        return std::string(path);
    }
    return std::string(path.substr(0, p));
}

std::string NumberedFileName(const std::string& name, int64_t counter) {
    const std::string stem = GetPathWithoutExt(name);
    const std::string number = std::to_string(counter);
    if (stem.size() + number.size() + (name.size() - stem.size()) <= kMaxFileName) {
        return stem + number + name.substr(stem.size());
    }
    // Only a name the number makes too long is cut.
    return FitFileName(name, number);
}

bool MakeUniqueFileName(std::string& path) {
    // The number goes into the last part of the path.
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(folder.size());
    for (int64_t counter = 0; counter <= INT32_MAX; ++counter) {
        std::string candidate = folder + NumberedFileName(name, counter);
        if (!FileExistsUNC(candidate)) {
            path = std::move(candidate);
            return true;
        }
    }
    return false;
}

std::string GetFileNameWithoutExt(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string_view ext = extractFileExt(path);
    if (name.size() > ext.size()) {
        return std::string(name.substr(0, name.size() - ext.size()));
    }
    return std::string(name);
}

std::string StripFileExt(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    return std::string(folder) + GetFileNameWithoutExt(path);
}

std::string OEMToANSI(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            c = static_cast<char>(kCp850ToCp1252[u - 0x80]);
        }
    }
    return out;
}

std::string QuoteArgument(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    return "'" + std::string(text) + "'";
}

std::string WrapPathForDisplay(std::string_view path) {
    std::string result(path);
    try {
        std::vector<size_t> starts = charStarts(result);
        if (starts.size() > 50) {
            // 1-based character positions, as the rule counts them.
            size_t breakAt = 50;
            for (size_t pos = 50; pos <= starts.size(); ++pos) {
                if (result[starts[pos - 1]] == '/') {
                    if (pos <= 58) {
                        breakAt = pos;
                    }
                    break;
                }
            }
            result.insert(starts[breakAt - 1], "\r\n");
            starts = charStarts(result);
        }
        if (starts.size() > 100) {
            result = result.substr(0, starts[97]) + "...";
        }
    } catch (...) {
    }
    return result;
}

std::string ShortenPathForDisplay(std::string_view path, int maxLength) {
    const std::vector<size_t> starts = charStarts(path);
    try {
        const int64_t length = static_cast<int64_t>(starts.size());
        int64_t cut = 0, first = 0, last = 0;
        // Walk 1-based positions 1 .. length - 1 while the result would not fit.
        for (int64_t i = 1; i < length && length - cut + 5 > maxLength; ++i) {
            if (path[starts[i - 1]] != '/') {
                continue;
            }
            if (first == 0) {
                first = i;
            } else {
                last = i;
                cut = last - first + 1;
            }
        }
        if (cut > 0) {
            return std::string(path.substr(0, starts[first - 1] + 1)) + "..." +
                   std::string(path.substr(starts[last - 1]));
        }
        return std::string(path);
    } catch (...) {
        const size_t keep = maxLength <= 0 ? 0 : static_cast<size_t>(maxLength);
        return std::string(keep < starts.size() ? path.substr(0, starts[keep]) : path);
    }
}

// ---------------------------------------------------------------------------
// Attributes of saved files

bool SetFileDateUnix(const std::string& path, int64_t modified, int64_t /*created*/,
                     int64_t accessed) {
    try {
        struct timespec times[2]{};
        times[0].tv_sec = static_cast<time_t>(accessed);
        times[1].tv_sec = static_cast<time_t>(modified);
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    } catch (...) {
        throw Exception("SetFileDateUnix - Exception");
    }
}

bool SetHandleDateUnix(THandle handle, int64_t modified, int64_t /*created*/, int64_t accessed) {
    struct timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(accessed);
    times[1].tv_sec = static_cast<time_t>(modified);
    return ::futimens(handle, times) == 0;
}

namespace {

// FAT and NTFS keep no owner or mode: the file gets the mode any new file of
// the user gets (the umask's), read-only without the write bits. A fixed 0660
// shut others out where the user lets them read, and let the group write
// where the user does not.
mode_t ModeOfDosAttributes(uint32_t dosAttributes) {
    mode_t mode = NewFileMode();
    if ((dosAttributes & faReadOnly) != 0) {
        mode &= ~0222u;
    }
    return mode;
}

}  // namespace

bool SetFileAttrWIN(const std::string& path, uint32_t dosAttributes) {
    try {
        return ::chmod(path.c_str(), ModeOfDosAttributes(dosAttributes)) == 0;
    } catch (...) {
        throw Exception("SetFileAttrWIN - Exception");
    }
}

bool SetHandleAttrWIN(THandle handle, uint32_t dosAttributes, uint32_t madeMode) {
    const mode_t wanted = ModeOfDosAttributes(dosAttributes);
    if (madeMode != 0 && wanted == (madeMode & 07777)) {
        return true;
    }
    return ::fchmod(handle, wanted) == 0;
}

namespace {

// A mode from a medium must not bring setuid, setgid or sticky bits to the
// user's disk, nor lock the user out of the saved file.
mode_t SavedFilePermissions(uint32_t mode) {
    return static_cast<mode_t>((mode & 0777) | 0600);
}

}  // namespace

bool SetFileACLUnix(const std::string& path, uint32_t mode) {
    try {
        return ::chmod(path.c_str(), SavedFilePermissions(mode)) == 0;
    } catch (...) {
        throw Exception("SetFileACLUnix - Exception");
    }
}

uint32_t SavedFileRights(uint32_t mode) {
    return SavedFilePermissions(mode);
}

bool SetHandleACLUnix(THandle handle, uint32_t mode, uint32_t madeMode) {
    const mode_t wanted = SavedFilePermissions(mode);
    if (madeMode != 0 && wanted == (madeMode & 07777)) {
        return true;
    }
    return ::fchmod(handle, wanted) == 0;
}

bool TSavedFile::setDates(int64_t modified, int64_t created, int64_t accessed) const {
    return path_ != nullptr ? SetFileDateUnix(*path_, modified, created, accessed)
                            : SetHandleDateUnix(handle_, modified, created, accessed);
}

bool TSavedFile::setDosAttributes(uint32_t dosAttributes) const {
    return path_ != nullptr ? SetFileAttrWIN(*path_, dosAttributes)
                            : SetHandleAttrWIN(handle_, dosAttributes, madeMode_);
}

bool TSavedFile::setMode(uint32_t mode) const {
    return path_ != nullptr ? SetFileACLUnix(*path_, mode)
                            : SetHandleACLUnix(handle_, mode, madeMode_);
}

namespace {

// The umask as the kernel shows it, -1 until read.
std::atomic<int> knownUmask{-1};

int ReadUmask() {
    // Read where the kernel shows it: setting it to learn it would change
    // it for every thread meanwhile.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<int>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}

}  // namespace

uint32_t NewFileMode(uint32_t asked) {
    int mask = knownUmask.load(std::memory_order_relaxed);
    if (mask < 0) {
        mask = ReadUmask();
        knownUmask.store(mask, std::memory_order_relaxed);
    }
    return asked & 0777 & ~static_cast<uint32_t>(mask);
}

void UmaskChanged() {
    knownUmask.store(-1, std::memory_order_relaxed);
}

uint32_t PlainFileMode() {
    return NewFileMode() & ~0002u;
}

}  // namespace kv
