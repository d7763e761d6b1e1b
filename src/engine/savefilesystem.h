// What the file system that holds a save's destination promises about the
// order its writes reach the medium in, which decides how a saved file is
// made durable (savefolders.h, savepublisher.h).
#pragma once

namespace kv {

struct TSaveFileSystemTraits {
    // A file may be made unnamed and linked in once whole: the file system
    // puts a link and the file's link count in one journal entry, which the
    // folder's sync commits (ext3 and ext4 with a journal, XFS), or keeps
    // its files in memory. ext2 and an ext4 without a journal would write
    // the folder's entry but not the file's link count, and Btrfs's log has
    // had its faults with such links.
    bool unnamedFiles = false;
    // One journal holds every change in the order it was made, and a
    // folder's sync commits it up to the folder's last change, with a flush
    // of the device's cache before: data written out before its file was
    // linked is on the medium once the folder is synced (ext3 and ext4 with
    // a journal, XFS). Its files need no sync of the whole file system,
    // which also waits for every other program's writes there.
    bool logsInOrder = false;
    // A folder's sync fails once the file system has failed (ext4's). XFS's
    // answers success after its log was shut down, and the names given
    // since are lost: there, a file's sync after the folders' tells.
    bool folderSyncsTellFailure = false;
};

// The traits of the file system that holds the open folder, read from the
// mount table and, for ext3 and ext4, from what the kernel shows of its
// journal (no cache: a device mounted again may hold another file system).
// A journal that cannot be seen counts as none.
TSaveFileSystemTraits SaveFileSystemTraits(int folder);

}  // namespace kv
