// What the file system that holds a save's destination promises about the
// order its writes reach the medium in, which decides how a saved file is
// made durable (savefolders.h, savepublisher.h).
#pragma once

namespace kv {

struct TSaveFileSystemTraits {
    // A file may be made unnamed and linked in once whole: the file system
    // puts a link and the file's link count in one journal entry, which the
    // folder's sync commits (ext3 and ext4 with a journal, XFS), keeps its
    // files in memory, or has no journal at all (ext2, an ext4 without
    // one), where linksNeedWholeSync says how its links are made durable.
    // Btrfs's log has had its faults with such links.
    bool unnamedFiles = false;
    // Nothing ties a link to the file's link count on the medium (no
    // journal): a folder's sync writes the entry but not the file's inode.
    // A file is linked only once its data and its inode are on the medium,
    // and its name counts once the whole file system was synced after the
    // link: a power cut between the two leaves at most an entry whose inode
    // has no link (the file system check removes it) or a file with no
    // entry, never a name over bytes that are not the file's.
    bool linksNeedWholeSync = false;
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
