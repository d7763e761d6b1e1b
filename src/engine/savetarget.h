// The file a save writes: made new inside its folder's handle, locked while
// it is written, filled through holes, closed on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "engine/savefolders.h"
#include "engine/savepublisher.h"
#include "foundation/unicodestream.h"

namespace kv {

// Writes all count bytes unless the system refuses; the count written.
int64_t WriteAllToTarget(THandle handle, const uint8_t* data, int64_t count, int& error);

// Passes over count bytes of a hole at the file position: a seek where the
// destination keeps holes, else zeros written. False (with errno in error)
// when the destination refuses.
bool PassHole(THandle handle, int64_t offset, int64_t count, bool keepHoles, uint8_t* buffer,
              int64_t bufferSize, int& error);

// A file that ends in a hole kept as a hole gets its size here: the seek past
// it wrote nothing.
bool SetTargetSize(THandle handle, int64_t size, int& error);

// Puts the file's data on the destination (fdatasync); false with errno in
// error when the destination reports that it could not.
bool SyncTarget(THandle handle, int& error);

// The target as a file's save finds it at its start: whether something (a
// file, a folder, a link) stands under its name, and the file made new
// beside it into which the data is written: unnamed where the destination
// takes it, else a piece (savefolders.h: ".<name>.kvpart-XXXXXX"), inside
// its folder's handle and never through a link. It gets the name only once
// it is whole (publish); every other way out removes it, so a save that
// stops, fails or is killed leaves no cut file under the name.
// A new file (O_EXCL) needs no emptying: a truncate of a new file changes
// nothing in it, but makes some file systems (ext4) write the data out
// synchronously at close.
class TNewTarget {
public:
    // rights: those the file is made with (less the umask).
    TNewTarget(TSaveFolderRef folder, std::string name,
               TSaveDestinationOps& ops = PlainSaveDestination(), uint32_t rights = 0666);
    ~TNewTarget();
    TNewTarget(const TNewTarget&) = delete;
    TNewTarget& operator=(const TNewTarget&) = delete;

    // The first numbered name that is free now and not one that taken
    // names (those the save chose for pieces not named yet): name gets it
    // (nothing is made under it before publish). False when none is.
    bool chooseNumbered(std::string& name,
                        const std::function<bool(const std::string&)>& taken = nullptr);

    // Whether something (a file, a folder, a link) is under the name.
    bool exists() const { return exists_; }
    bool made() const { return handle_ != kInvalidHandle; }
    // Why the piece could not be made (errno), 0 when it was.
    int error() const { return error_; }
    // The piece's name in the folder; "" for a file made unnamed, which
    // stays open until it is published (it is gone once closed).
    const std::string& part() const { return part_; }
    bool unnamed() const { return unnamed_; }
    const TSaveFolder& folder() const { return *folder_; }
    // A path that reaches the piece written through handle, for what sets
    // its times by path: the piece's in folderPath (ending in "/"), or the
    // descriptor's entry in /proc for a file made unnamed.
    std::string piecePath(const std::string& folderPath, THandle handle) const;
    // The mode the file was made with where known (no default ACL of its
    // folder changed it), 0 otherwise.
    uint32_t madeMode() const;
    THandle take() { return std::exchange(handle_, kInvalidHandle); }

    // Gives the written piece its name: the one chosen, or the next
    // numbered one free when that was taken meanwhile (name gets it); over
    // the plain file there when overwrite is set; then syncs the folder, so
    // that the name outlives a power cut. A file made unnamed is linked in
    // through handle, still open. False with errno.
    bool publish(TSaveDestinationOps& ops, std::string& name, bool overwrite,
                 THandle handle = kInvalidHandle);
    // Why the name published may not outlive a power cut (its folder could
    // not be synced); "" when it will.
    const std::string& nameDoubt() const { return nameDoubt_; }
    // Hands the written piece, open through handle, over to the naming
    // step (savepublisher.h), which names or removes it from now on.
    TWrittenPiece handOver(THandle handle, bool overwrite);
    // Removes the piece now (its bytes are not the file's); a file made
    // unnamed is gone once its handle is closed.
    void discard();

private:
    TSaveFolderRef folder_;
    // The item's name, which numbered names are made from, and the name
    // chosen for it.
    std::string name_;
    std::string chosen_;
    std::string part_;
    std::string nameDoubt_;
    THandle handle_ = kInvalidHandle;
    uint32_t rights_ = 0666;
    bool exists_ = false;
    bool unnamed_ = false;
    bool published_ = false;
    int error_ = 0;
};

// Closes the target file on every way out of the copy. The close that ends
// a copy is checked like a write: a destination may take every write and
// report its error only at close (network shares do).
class TFileCloser {
public:
    explicit TFileCloser(THandle handle) : handle_(handle) {}
    ~TFileCloser() { FileCloseUNC(handle_); }
    TFileCloser(const TFileCloser&) = delete;
    TFileCloser& operator=(const TFileCloser&) = delete;

    // Closes the file now; false (errno in error) when the system reports
    // an error, and the file's bytes may then not be on the destination.
    bool close(int& error);
    THandle handle() const { return handle_; }
    // The file is the caller's from now on.
    THandle release() { return std::exchange(handle_, kInvalidHandle); }
    // Takes handle in place of the file held (which is closed).
    void hold(THandle handle) { FileCloseUNC(std::exchange(handle_, handle)); }

private:
    THandle handle_;
};

// The open folder that the file at path, which this save just wrote, lies
// in: current when it is the folder currentPath (ending in "/") names, else
// the folder opened by its path. nullptr with errno when it cannot be
// opened.
TSaveFolderRef FolderOfSavedFile(const std::string& path, const TSaveFolderRef& current = nullptr,
                                 const std::string& currentPath = std::string());

// Ends a file whose bytes were written into target's piece through its
// handle, which closer holds: the bytes are put on the destination and the
// piece closed, then it gets its name (publish; name gets the one it got);
// a file made unnamed gets its name before the close, and loses it when the
// close fails. False when a step failed, with errno in error and
// closeFailed set when the sync or the close failed (the destination may
// not hold the bytes); the piece is then removed. A file beside a saved one
// is so never left cut under its name.
bool FinishNewTarget(TNewTarget& target, TFileCloser& closer, THandle handle, std::string& name,
                     bool overwrite, int& error, bool& closeFailed);

}  // namespace kv
