// Files on UTF-8 paths: the file streams, the thin file and folder functions,
// directory search with DOS-style attributes, and the name functions every
// saved file goes through. Paths are handed to the operating system exactly
// as given; nothing here converts an encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/stream.h"

namespace kv {

// An operating-system file descriptor; -1 is invalid.
using THandle = int;
constexpr THandle kInvalidHandle = -1;

// Open modes: an access part, a share part and the create bits.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmAccessMask = 0x0003;
// Compatible share: treated like exclusive.
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmShareMask = 0x0070;
constexpr uint16_t fmCreate = 0xFF00;

// Attributes reported and filtered by the directory search.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faSymLink = 0x40;
constexpr int32_t faAnyFile = 0x3F;

// A stream over an open file descriptor that it does not own.
class THandleStreamUNC : public TStream {
public:
    explicit THandleStreamUNC(THandle handle) : THandleStreamUNC("THandleStreamUNC", handle) {}

    // Reads up to count bytes; a failed read counts as 0 bytes.
    int64_t Read(void* buffer, int64_t count) override;
    // Writes count bytes; a failed write counts as 0 bytes.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Truncates or extends the file; the position stays. False when the
    // system refuses, so that a caller cutting a file can tell.
    bool SetSize(int64_t newSize) override;

    THandle Handle() const { return handle_; }

protected:
    THandleStreamUNC(const char* className, THandle handle) : TStream(className), handle_(handle) {}
    THandle handle_;
};

// A stream that opens or creates its file by name and closes it when destroyed.
// A mode with any of the create bits creates (or empties) the file, always
// readable and writable, and takes the lock the share part asks for.
// Failure raises EFCreateError "Unable to create file "<name>"" for exactly
// fmCreate and EFOpenError "Unable to open file "<name>"" otherwise.
class TFileStreamUNC : public THandleStreamUNC {
public:
    TFileStreamUNC(const std::string& fileName, uint16_t mode)
        : TFileStreamUNC("TFileStreamUNC", fileName, mode) {}
    ~TFileStreamUNC() override;

    // Cuts the file at the current position. False when the system refused.
    bool TruncateAtPosition();

    const std::string& FileName() const { return fileName_; }

protected:
    TFileStreamUNC(const char* className, const std::string& fileName, uint16_t mode);

private:
    std::string fileName_;
};

// One entry of a directory search. Begin with FindFirstUNC, continue with
// FindNextUNC, end with FindCloseUNC. Entries come in byte order of their names.
struct TSearchRecUNC {
    int32_t Time = 0;  // modification time as packed DOS date and time (UTC)
    int64_t Size = 0;
    int32_t Attr = 0;
    std::string Name;  // the entry's name without folder
    // Search state.
    int32_t ExcludeAttr = 0;
    uint32_t Mode = 0;                 // Unix mode of the entry as examined
    std::string PathOnly;              // folder of the search, with its trailing delimiter
    std::vector<std::string> Pending;  // names matching the mask, not yet examined
    size_t NextIndex = 0;
};

// Results of the file functions: true/0/handle on success as noted.
bool FileExistsUNC(const std::string& path);
bool DirectoryExistsUNC(const std::string& path);
bool DeleteFileUNC(const std::string& path);
bool RenameFileUNC(const std::string& oldPath, const std::string& newPath);
bool CreateDirUNC(const std::string& path);
bool RemoveDirUNC(const std::string& path);
// Opens with the access part and takes an advisory whole-file lock (flock, so a
// second open in this same process is refused too) by the share part:
// compatible/exclusive exclusive, deny-write shared, deny-none none. -1 on failure.
THandle FileOpenUNC(const std::string& path, uint16_t mode);
// Creates or empties the file for reading and writing; takes no lock.
THandle FileCreateUNC(const std::string& path);
// Creates the file with the lock of the mode's share part, read and write access.
// A file that another holder has locked is left as it is and -1 returned.
THandle FileCreateWithModeUNC(const std::string& path, uint16_t mode);
THandle FileCreateExclusiveUNC(const std::string& path);
void FileCloseUNC(THandle handle);

// 0 when an entry was found and filled in. The mask part of the path may hold
// "*" and "?". An entry is found when its attributes lie within attr plus
// faReadOnly and faArchive. Symbolic links are followed unless attr holds
// faSymLink; then the link itself is reported with faSymLink (and faDirectory
// when it points to a folder).
int FindFirstUNC(const std::string& pathWithMask, int32_t attr, TSearchRecUNC& rec);
int FindNextUNC(TSearchRecUNC& rec);
void FindCloseUNC(TSearchRecUNC& rec);

// 0 when the path is empty or the file cannot be opened.
int64_t GetFileSizeUNC(const std::string& path);
// Modification time in Unix seconds, 0 when the status cannot be read.
int64_t GetFileDateUnix(const std::string& path);
// Total size and the space available to the user (not the blocks reserved for
// the administrator) of the file system holding the folder; 0 and 0 on failure.
void GetDiskSpaceUNC(const std::string& path, int64_t& total, int64_t& free);
// Raises EInOutError "Cannot create empty directory" (code 3) for an empty path.
bool ForceDirectoriesUNC(const std::string& path);
// Removes the folder with everything in it. Never follows a symbolic link (a
// link is removed, its target untouched) and never descends into another file
// system. Hidden entries are not seen, so a folder holding one stays and the
// result is false.
bool DeleteDirectoryUNC(const std::string& folder);
// The fields of one /proc/self/mountinfo line that the system uses.
struct TMountInfoLine {
    std::string devno;       // the "major:minor" field as written
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;  // the mounted-from text, unescaped
};
// Splits one mountinfo line ("id parent major:minor root mount-point options
// [optional...] - type source super-options"); false for a line without the
// fields.
bool ParseMountInfoLine(const std::string& line, TMountInfoLine& fields);
// Undoes the octal escapes ("\040") the kernel writes into its mount and swap
// tables; a backslash not followed by three octal digits of a byte stays.
std::string UnescapeMountField(const std::string& text);
// "/" followed by the mount points of block devices, from /proc/self/mountinfo.
std::vector<std::string> GetMountedVolumePaths();
// The same from a given mountinfo file (for tests and other namespaces).
std::vector<std::string> GetMountedVolumePathsFrom(const std::string& mountInfoFile);

// A copy of the text usable as one file name inside a folder: the one
// sanitiser every save uses. Never returns "", "." or "..", nor a name with
// "/" or a control character, nor one longer than 255 bytes.
std::string MakeValidFileName(std::string_view text);
// MakeValidFileName without its cut to 255 bytes: only the characters a file
// name may not hold replaced (and "", ".", ".." made names).
std::string MakeValidFileNameChars(std::string_view text);
// The name with number put before its extension, cut so that it stays
// within 255 bytes: the part before the extension gives way first, at a
// UTF-8 character boundary (an extension longer than 32 bytes counts as
// part of the name).
std::string FitFileName(std::string_view name, std::string_view number);
// The name numbered as MakeUniqueFileName numbers: "photo.jpg" with 3 gives
// "photo3.jpg", "README" "README3"; a name the number would make longer
// than 255 bytes is cut before the number (FitFileName).
std::string NumberedFileName(const std::string& name, int64_t counter);
// Replaces the path by base + n + extension for the first n from 0 that does
// not exist; a last part that the number would make longer than 255 bytes
// is cut before the number. False (path unchanged) when none is free.
bool MakeUniqueFileName(std::string& path);
std::string StripFileExt(std::string_view path);
std::string GetFileNameWithoutExt(std::string_view path);
std::string GetPathWithoutExt(std::string_view path);
// DOS code page 850 to Windows code page 1252; characters 1252 lacks become 0.
std::string OEMToANSI(std::string_view text);
// The text between apostrophes, for display only. Apostrophes inside are not
// escaped, so the result is not a safe shell word: outside programs are always
// started with an argument vector, and nothing may start a program from a
// quoted string.
std::string QuoteArgument(std::string_view text);
// At most one line break (CR LF) near character 50, cut to 100 characters.
std::string WrapPathForDisplay(std::string_view path);
// The text between two delimiters replaced by "..." so that the path fits.
std::string ShortenPathForDisplay(std::string_view path, int maxLength);

// Access and modification time; the creation time is accepted and not applied.
bool SetFileDateUnix(const std::string& path, int64_t modified, int64_t created, int64_t accessed);
// The mode a new file gets (NewFileMode), without the write bits when the
// DOS read-only bit is set.
bool SetFileAttrWIN(const std::string& path, uint32_t dosAttributes);
// The item's Unix mode, limited to the permission bits (no setuid, setgid or
// sticky), with read and write for the owner always kept.
bool SetFileACLUnix(const std::string& path, uint32_t mode);
// The same two through the file's open handle, which spares the system a
// walk of its path: for a save that sets them on each file it writes. The
// mode is left where the file has it already: madeMode, the mode it was
// made with (0 when not known).
bool SetHandleDateUnix(THandle handle, int64_t modified, int64_t created, int64_t accessed);
bool SetHandleACLUnix(THandle handle, uint32_t mode, uint32_t madeMode = 0);
// The rights those two give a saved file for the item's Unix mode: its
// permission bits, with read and write for the owner.
uint32_t SavedFileRights(uint32_t mode);
bool SetHandleAttrWIN(THandle handle, uint32_t dosAttributes, uint32_t madeMode = 0);

// A saved file whose times and mode a reader restores: by its path, or
// through the handle its data was written into (madeMode as above), so that
// a reader writes the restoring once for both ways.
class TSavedFile {
public:
    static TSavedFile atPath(const std::string& path) {
        return TSavedFile(&path, kInvalidHandle, 0);
    }
    static TSavedFile onHandle(THandle handle, uint32_t madeMode) {
        return TSavedFile(nullptr, handle, madeMode);
    }
    bool setDates(int64_t modified, int64_t created, int64_t accessed) const;
    bool setDosAttributes(uint32_t dosAttributes) const;
    bool setMode(uint32_t mode) const;

private:
    TSavedFile(const std::string* path, THandle handle, uint32_t madeMode)
        : path_(path), handle_(handle), madeMode_(madeMode) {}
    const std::string* path_;
    THandle handle_;
    uint32_t madeMode_;
};
// The rights a new file of this process gets when made with the rights
// asked: those less the umask (read once: a save skips setting a file's
// mode where the file was made with it, so a program that changes its umask
// says so with UmaskChanged).
uint32_t NewFileMode(uint32_t asked = 0666);
void UmaskChanged();
// The rights of a plain file this process makes: read and write for all as
// the user's umask lets them, never write for others, no execute bits.
uint32_t PlainFileMode();

}  // namespace kv
