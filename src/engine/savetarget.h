// The file a save writes: made new inside its folder's handle, locked while
// it is written, filled through holes, closed on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/savefolders.h"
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

// The target as a file's save finds it at its start: made new, inside its
// folder's handle and never through a link, when nothing was in the way.
// A new file (O_EXCL) needs no emptying: a truncate of a new file changes
// nothing in it, but makes some file systems (ext4) write the data out
// synchronously at close, which on a save of many small files is most of its
// time. A new file the copy does not take (PreSave wrote the data in another
// form, or the save of the file ended early) is removed again, so only the
// files the save writes appear; not when a reader's PreSave wrote into it or
// put another file in its place.
class TNewTarget {
public:
    TNewTarget(TSaveFolderRef folder, std::string name);
    ~TNewTarget();
    TNewTarget(const TNewTarget&) = delete;
    TNewTarget& operator=(const TNewTarget&) = delete;

    // Made new under the first numbered name that is free: name gets it.
    // False when no name could be made.
    bool createNumbered(std::string& name);

    // Whether something (a file, a folder, a link) is in the way.
    bool exists() const { return exists_; }
    bool made() const { return handle_ != kInvalidHandle; }
    // Why the file could not be made (errno), 0 when it was.
    int error() const { return error_; }
    THandle take() { return std::exchange(handle_, kInvalidHandle); }

private:
    bool create(const std::string& name);

    TSaveFolderRef folder_;
    std::string name_;
    THandle handle_ = kInvalidHandle;
    bool exists_ = false;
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

private:
    THandle handle_;
};

}  // namespace kv
