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

#include <cstdint>
#include <memory>
#include <string>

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

private:
    int fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

using TSaveFolderRef = std::shared_ptr<TSaveFolder>;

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
// anything), open for writing. -1 with errno; EEXIST when something is in
// its place.
int CreateSaveFileAt(const TSaveFolder& folder, const std::string& name);

// Whether the entry name in folder is a plain file (a link is not looked
// through).
bool IsPlainFileAt(const TSaveFolder& folder, const std::string& name);

// Opens the existing plain file name in folder for an overwrite the user
// allowed: never through a link, locked against other writers and emptied.
// -1 with errno.
int OpenSaveFileForOverwrite(const TSaveFolder& folder, const std::string& name);

// Removes the file name from folder (not a folder, never what a link points
// to).
void RemoveSaveFileAt(const TSaveFolder& folder, const std::string& name);

}  // namespace kv
