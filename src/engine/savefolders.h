// The folders and files a save makes below its destination, reached by open
// folder handles. The destination itself is the folder the user chose, with
// any link in its path followed; below it nothing is ever followed: each
// folder is made or opened inside its parent's handle without following a
// link, and each file is created inside its folder's handle, new, without
// following a link. A link, a file or any other non-folder where a folder
// must go, and anything but a plain file where a file must go, is a name
// clash: the item gets the first numbered name that is free. Working from
// handles also spares the system a walk of the whole path for each file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

// An open folder of a save; closed when the last holder lets it go.
class TSaveFolder {
public:
    // Takes the descriptor, which must be an open folder.
    explicit TSaveFolder(int fd);
    ~TSaveFolder();
    TSaveFolder(const TSaveFolder&) = delete;
    TSaveFolder& operator=(const TSaveFolder&) = delete;

    int fd() const { return fd_; }
    // Whether this is the folder with that device and inode.
    bool is(dev_t device, ino_t inode) const { return device_ == device && inode_ == inode; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // A folder this save made holds what the save put in it, and what
    // another program put there meanwhile, which a new name never replaces
    // (the no-replace rename numbers it). Where names compare byte for byte
    // (no case folding), the names the save gave in it are kept from the
    // moment it was made, so that a new file's name needs no look in the
    // folder: a save of many files into new folders spares the system a
    // failing lookup for each.
    void keepNames();
    // Whether something may stand under name: false only for a name this
    // save never gave in a folder whose names it keeps.
    bool mayHold(const std::string& name) const;
    // The save gave name to an entry of the folder.
    void noteName(const std::string& name) const;

    // Whether a file made here gets the mode a new file of the user gets
    // (NewFileMode): false where the folder has a default ACL, whose mask
    // the new file takes in place of the umask's bits. Asked once.
    bool makesUmaskModes() const;
    // Whether a file written here may be made without a name and linked
    // in once whole (savefolders.h, CreateUnnamedSaveFileAt): asked of its
    // file system once; false once the folder refused one.
    bool takesUnnamedFiles() const;
    void refuseUnnamedFiles() const { unnamed_ = 0; }
    // A folder opened below parent: on parent's file system, it takes what
    // parent knows of it (asked once per save, not once per folder).
    void inherit(const TSaveFolder& parent);

private:
    int fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The names given, for a folder that keeps them. A name is noted where
    // a piece is renamed, which may be the sync's thread while the save's
    // thread looks for another name.
    class TNameHashes;
    mutable std::unique_ptr<TNameHashes> given_;
    mutable std::mutex givenLock_;
    // -1 until asked, then 0 or 1.
    mutable std::atomic<int> umaskModes_{-1};
    mutable std::atomic<int> unnamed_{-1};
};

using TSaveFolderRef = std::shared_ptr<TSaveFolder>;

// Whether names on a file system of that type (statfs's f_type) compare
// byte for byte, so that a folder the save made may keep the names it gave
// (TSaveFolder::keepNames): not where the folder folds case, nor on an XFS
// made to fold it.
bool NamesCompareExactly(unsigned long fsType, bool caseFolded, bool xfsFoldsCase);

// The destination folder as the user gave it (links followed), made with its
// missing parents when create is set. nullptr with errno when it cannot be
// opened or made.
TSaveFolderRef OpenSaveDestination(const std::string& path, bool create);

// The folder named name inside parent: an existing folder (never through a
// link) is opened, a missing one made (made is set). A non-folder in its
// place is a clash: name becomes the first numbered name (NumberedFileName)
// that can be made new. nullptr with errno when nothing could be made.
TSaveFolderRef EnterSaveFolder(const TSaveFolder& parent, std::string& name, bool& made);

// The folder at the relative path below root ("a/b/", parts separated by
// "/"), opened part by part without following a link and without making
// anything. nullptr with errno when a part is missing or no folder.
TSaveFolderRef OpenSaveSubFolder(const TSaveFolderRef& root, const std::string& relative);

// The parent of folder when it is still the folder with that device and
// inode (nothing was moved meanwhile); nullptr otherwise.
TSaveFolderRef OpenSaveParent(const TSaveFolder& folder, dev_t device, ino_t inode);

// Creates the file name in folder, new (never through a link, never over
// anything), open for writing, with the rights given (less the umask). -1
// with errno; EEXIST when something is in its place.
int CreateSaveFileAt(const TSaveFolder& folder, const std::string& name, uint32_t rights = 0666);

// Whether the entry name in folder is a plain file (a link is not looked
// through).
bool IsPlainFileAt(const TSaveFolder& folder, const std::string& name);

// Removes the file name from folder (not a folder, never what a link points
// to).
void RemoveSaveFileAt(const TSaveFolder& folder, const std::string& name);

// A file is written under a name of its own in its folder, ".<name>.kvpart-"
// and six letters or digits, and gets its real name only once it is whole:
// a save that is killed (the out-of-memory killer, a power cut) leaves no
// cut file under a real name, only such a piece, which the next save into
// the folder names. The name is cut to leave room for the rest.
inline constexpr const char* kSavePartMark = ".kvpart-";

// Whether name is the name of such a piece; wanted gets the name it was
// written for (cut when that was long).
bool IsSavePartName(const std::string& name, std::string* wanted = nullptr);

// Creates a piece for name in folder, new, open for writing, never through a
// link, with the rights given (less the umask); part gets its name. -1 with
// errno.
int CreateSavePartAt(const TSaveFolder& folder, const std::string& name, std::string& part,
                     uint32_t rights = 0666);

// A file written where its file system takes it is made without a name
// (O_TMPFILE) and linked in under its real name only once whole and on the
// destination: a save that is killed or cut by a power cut leaves nothing
// under any name, and the file costs no piece name, no lock and no rename.
// Only where a link's name is on the destination once its folder is synced
// (a file system with a journal that logs the link with the file's link
// count, or one kept in memory); elsewhere (ext2, FAT, exFAT, FUSE, network
// shares) files are written as pieces. -1 with errno when the folder makes
// none (the folder then no longer offers it).
int CreateUnnamedSaveFileAt(const TSaveFolder& folder, uint32_t rights = 0666);

// Gives the unnamed file open through fd the name name in folder, never over
// anything there. False with errno; EEXIST when the name is taken.
bool LinkSaveFileAt(const TSaveFolder& folder, int fd, const std::string& name);

// A piece name for name (".<name>.kvpart-XXXXXX"), new each call.
std::string SavePartNameFor(const std::string& name);

// Gives the piece part in folder the name name: never over anything there
// (the system's no-replace rename, or a link and an unlink where the file
// system does not take it), or over the plain file there when replace is
// set. False with errno; EEXIST when the name is taken.
bool PublishSavePartAt(const TSaveFolder& folder, const std::string& part, const std::string& name,
                       bool replace);

// A save's record of the pieces it wrote whole into a folder: a file of its
// own there (".kestralvinox.kvrecord-" and six letters or digits), one line
// "SIZE NAME" per piece, synced with the pieces' bytes and removed once
// their names are synced. Pieces whose names a kill or a power cut lost are
// then known whole by the next save into the folder. One record for each
// folder of a batch, where an attribute on each piece would cost every file
// two more calls.
inline constexpr const char* kSaveRecordMark = ".kestralvinox.kvrecord-";
bool IsSaveRecordName(const std::string& name);

struct TWholePiece {
    std::string part;
    int64_t size = 0;
};

// Writes the record of pieces into folder, new, never through a link, and
// keeps it open and locked (no other save takes it for a leftover): its
// handle, with its name in record; -1 with errno.
int WriteSaveRecord(const TSaveFolder& folder, const std::vector<TWholePiece>& pieces,
                    std::string& record);

// The sizes the records in a folder list, by piece name.
using TSaveRecordedSizes = std::map<std::string, int64_t>;

// The pieces of files that a save stopped before it ended left in folder:
// plain files so named that no one writes now (a save writing one holds its
// lock), by name, sorted. With records, also the records such a save left
// (by name, sorted), and sizes gets the pieces they list.
std::vector<std::string> FindSaveLeftovers(const TSaveFolder& folder,
                                           std::vector<std::string>* records = nullptr,
                                           TSaveRecordedSizes* sizes = nullptr);

}  // namespace kv
