// Counting a selection's files and saving items: the part of the volume
// items that writes to the save destination.
#include "engine/volumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/savefolders.h"
#include "engine/savemedium.h"
#include "engine/savepieceteller.h"
#include "engine/savepublisher.h"
#include "engine/savesteps.h"
#include "engine/savetarget.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// A save creates its destination folder only when it writes the first
// item; until then the file system that will hold it is that of its nearest
// existing ancestor. Empty for an empty name.
std::string existingFolderOf(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    while (!path.empty() && !DirectoryExistsUNC(path)) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return ".";
        }
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return path;
}

// Whether the save's destination keeps holes, asked once per folder.
bool destinationKeepsHoles(TSaveParams& params) {
    if (params.DestinationKeepsHoles < 0) {
        params.DestinationKeepsHoles = SaveFolderKeepsHoles(params.DestinationFolder) ? 1 : 0;
        globalLogger().LogFmt(TLogLevel::INFO, "destination %s keeps holes: %d",
                              params.DestinationFolder, params.DestinationKeepsHoles);
    }
    return params.DestinationKeepsHoles != 0;
}

// The account open on this thread (the innermost), for noteRead.
thread_local TItemReadAccount* openAccount = nullptr;

}  // namespace

TItemReadAccount::TItemReadAccount(const TVolumeItem* item) : item_(item), outer_(openAccount) {
    openAccount = this;
}

TItemReadAccount::~TItemReadAccount() {
    openAccount = outer_;
}

void TVolumeItem::noteReadDoubts(const TByteDoubts& doubts) {
    if (openAccount != nullptr && openAccount->item_ == this && !doubts.empty()) {
        openAccount->doubts.addAll(doubts);
    }
}

void TVolumeItem::noteRead(const TExtentReadResult& result) {
    noteReadDoubts(result.doubts);
    if (openAccount != nullptr && openAccount->item_ == this && result.pastMediumEnd) {
        openAccount->mediumEnded = true;
    }
}

void GetSaveFolderDiskSpace(const std::string& folder, int64_t& total, int64_t& free) {
    total = 0;
    free = 0;
    const std::string path = existingFolderOf(folder);
    if (path.empty()) {
        return;
    }
    GetDiskSpaceUNC(path, total, free);
}

bool SaveFolderKeepsHoles(const std::string& folder) {
    const std::string path = existingFolderOf(folder);
    if (path.empty()) {
        return false;
    }
    std::string probe = path + "/.kvholeprobe.XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return false;
    }
    // Gone from the folder at once; the open file is all the probe needs.
    ::unlink(probe.c_str());
    // One byte after a gap of 1 MiB. A file system without holes fills the
    // gap (FAT writes its zeros, exFAT allocates its clusters); the blocks
    // are counted once the data is on the medium, as delayed allocation
    // counts them late.
    constexpr int64_t kGap = 1 << 20;
    struct stat st {};
    const bool keeps = ::pwrite(fd, "h", 1, kGap) == 1 && ::fsync(fd) == 0 &&
                       ::fstat(fd, &st) == 0 && int64_t{st.st_blocks} * 512 < kGap / 2;
    ::close(fd);
    return keeps;
}

int64_t TVolumeItem::nextDataOffset(int64_t offset, int64_t limit) {
    return std::min(offset, limit);
}

int64_t TVolumeItem::nextHoleOffset(int64_t /*offset*/, int64_t limit) {
    return limit;
}

int64_t TVolumeItem::getDataSize() {
    return getSize();
}

void TVolumeItem::calcOverallSize(TCalcOverAllSizeParams& params) {
    params.CurrentItem = this;
    params.CurrentName = name_;
    if (!isContainer()) {
        if (params.OnItemStart) {
            params.OnItemStart(this, &params);
        }
        ++params.FileCount;
        params.TotalBytes += getSize();
        params.TotalDataBytes += std::min(getDataSize(), getSize());
        releaseLoadedData();
        if (params.OnProgress) {
            params.OnProgress(this, &params);
        }
        if (params.OnItemDone) {
            params.OnItemDone(this, &params);
        }
        return;
    }
    uint32_t count = getChildCount(true);
    if (count == 0) {
        addChildren(0, 0);
        count = getChildCount(true);
    }
    for (uint32_t i = 0; i < count; ++i) {
        try {
            if (params.OnItemStart) {
                params.OnItemStart(this, &params);
            }
            TVolumeItem* child = getChild(i, true);
            if (child == nullptr) {
                continue;
            }
            if (child->isContainer()) {
                if (params.Recursive) {
                    ++params.RecursionDepth;
                    if (params.RecursionDepth >= MaxSaveRecursionDepth) {
                        Log(TLogLevel::ERROR,
                            "Maximum recursion depth=%d reached. Going back to level=1.",
                            params.RecursionDepth);
                        params.Unwinding = true;
                        break;
                    }
                    ++params.FolderCount;
                    try {
                        child->calcOverallSize(params);
                    } catch (const std::exception& e) {
                        LogCaught(e);
                    }
                    --params.RecursionDepth;
                    if (params.Unwinding) {
                        if (params.RecursionDepth > 1) {
                            break;
                        }
                        params.Unwinding = false;
                    }
                }
            } else {
                ++params.FileCount;
                params.TotalBytes += child->getSize();
                params.TotalDataBytes += std::min(child->getDataSize(), child->getSize());
                child->releaseLoadedData();
            }
            if (params.finishItem(this, true)) {
                break;
            }
        } catch (const std::exception& e) {
            LogCaught(e);
        }
    }
    // The folder's children are made: what was loaded to list them goes.
    releaseLoadedData();
}

bool TVolumeItem::saveItem(TSaveParams& params) {
    const std::string name = MakeValidFileName(name_);
    const std::string target = params.CurrentFolder + name;
    try {
        Log(TLogLevel::INFO, "saveItem: %s", target);
        params.CurrentItem = this;
        params.CurrentName = target;
        // The item's record and the like go once it is written, however the
        // save of it ended.
        struct TRelease {
            TVolumeItem& item;
            ~TRelease() { item.releaseLoadedData(); }
        } release{*this};
        if (!params.CurrentFolderHandle) {
            params.CurrentFolderHandle =
                OpenSaveFolderOfPath(params.DestinationFolder, params.CurrentFolder);
            if (!params.CurrentFolderHandle) {
                const int error = errno;
                Log(TLogLevel::ERROR, "error creating dir: %s", params.CurrentFolder);
                params.noteWriteError(target, error, isContainer());
                return false;
            }
            NoteSaveLeftovers(params, params.CurrentFolderHandle, params.CurrentFolder);
        }
        return isContainer() ? saveFolder(params, name) : saveFile(params, name);
    } catch (const std::exception& e) {
        ++params.ErrorCount;
        LogCaught(e);
        params.noteNotSaved(target, std::string("the save of it failed: ") + e.what(),
                            isContainer());
        return false;
    }
}

bool TVolumeItem::saveFile(TSaveParams& params, std::string name) {
    std::string target = params.CurrentFolder + name;
    if (hasStatus(UNREADABLE)) {
        Log(TLogLevel::ERROR, "%s not saved: its entry on the medium cannot be read", target);
        ++params.ErrorCount;
        params.noteNotSaved(target, "its entry on the medium cannot be read");
        return false;
    }
    if (hasStatus(SIZE_CUT) && getSize() == 0) {
        // Its size was cut to nothing (its first block lies past the
        // volume, say): an empty file under its name would pass for it.
        std::string reason = savedDataDoubt();
        reason = reason.empty() ? std::string("nothing of it could be read") : reason;
        Log(TLogLevel::ERROR, "%s not saved: %s", target, reason);
        ++params.ErrorCount;
        params.noteNotSaved(target, reason);
        return false;
    }
    for (;;) {
        if (params.OnItemStart) {
            params.OnItemStart(this, &params);
        }
        const TSaveFolderRef folder = params.CurrentFolderHandle;
        TSavePublisher& publisher = *params.Publisher;
        // A name this save chose for a file that waits for its batch shows
        // nothing in the folder yet: the batch is named first, so the name
        // is looked at as it will be.
        if (publisher.waits(*folder, name)) {
            publisher.publish();
        }
        std::optional<TNewTarget> newTarget(std::in_place, folder, name, publisher.ops(),
                                            savedFileRights());
        if (!newTarget->made() && (newTarget->error() == EMFILE || newTarget->error() == ENFILE) &&
            publisher.waiting() > 0) {
            // The waiting pieces hold a descriptor each until named.
            publisher.publish();
            newTarget.emplace(folder, name, publisher.ops(), savedFileRights());
        }
        TNewTarget& fresh = *newTarget;
        // The user let the save replace the plain file under the name.
        bool overwrite = false;
        if (fresh.exists()) {
            const bool autoRename = (params.Options & ropt_AutoRename) != 0;
            Log(TLogLevel::DEBUG, "file exists; AutoRenameFiles=%d, AutoOverwriteFiles=%d",
                autoRename ? 1 : 0, (params.Options & ropt_AutoOverwrite) != 0 ? 1 : 0);
            // Only a plain file can be overwritten: a link, a folder or a
            // device in the file's place is a clash, whatever the option.
            if (autoRename || !IsPlainFileAt(*folder, name)) {
                const auto waiting = [&](const std::string& candidate) {
                    return publisher.waits(*folder, candidate);
                };
                if (!fresh.chooseNumbered(name, waiting)) {
                    // Writing under the old name would destroy the file there.
                    Log(TLogLevel::ERROR, "no free name for %s; file not saved", target);
                    ++params.ErrorCount;
                    params.noteNotSaved(target, "no free name for it in the destination");
                    return false;
                }
                target = params.CurrentFolder + name;
                params.CurrentName = target;
                Log(TLogLevel::DEBUG, "file auto-renamed to %s", target);
            } else {
                // Without someone to ask, an existing file is kept.
                const TOverwriteAnswer answer =
                    params.OnConfirmOverwrite ? params.OnConfirmOverwrite(this, &params) : oaNo;
                if (answer == oaCancel) {
                    Log(TLogLevel::DEBUG, "overwrite- canceled by user");
                    params.Cancelled = true;
                    params.noteNotTried(target, false);
                    return false;
                }
                if (answer == oaNo || answer == oaNoToAll) {
                    Log(TLogLevel::DEBUG, "file skipped by user");
                    ++params.SkippedFiles;
                    return true;
                }
                Log(TLogLevel::DEBUG, "Overwrite confirmed");
                overwrite = true;
            }
        }

        const int64_t size = boundSaveSize(getSize());
        Log(TLogLevel::DEBUG, "Saving now, file size=%d", size);
        if (!holesFit(params, target, size)) {
            return false;
        }
        const bool saveMainData = PreSave(target);
        if (!saveMainData) {
            // What the reader wrote itself (a link) stands under the name.
            folder->noteName(name);
        }
        Log(TLogLevel::DEBUG, "PreSave result: %d (1=save main data allowed)",
            saveMainData ? 1 : 0);

        // A size below 0 comes only from a damaged medium: nothing to copy.
        int64_t remaining = std::max<int64_t>(size, 0);
        // Bytes of this file counted in ProcessedBytes: taken back when the
        // piece written is removed, so the count says what the destination
        // holds.
        int64_t counted = 0;
        const auto removeTarget = [&] {
            fresh.discard();
            params.ProcessedBytes -= counted;
            counted = 0;
        };
        int64_t bytesRead = 0;
        int64_t bytesWritten = 0;
        bool created = false;
        // The reader restored the times and the like through the handle.
        bool postSaveDone = false;
        bool writeError = false;
        // The writes were taken, but the close that ended them failed.
        bool closeError = false;
        int writeErrno = 0;
        int64_t diskErrorsBefore = 0;
        // A whole piece that waits for its batch's sync, held open (and
        // locked) until it is handed over, or a whole file made unnamed,
        // open until it is linked in; closed on every other way out.
        TFileCloser kept(kInvalidHandle);
        bool waits = false;
        // The places the source handed back without vouching for them.
        TItemReadAccount account(this);
        if (saveMainData) {
            // The piece the data is written into, or the reason it could
            // not be made.
            const THandle handle = fresh.made() ? fresh.take() : kInvalidHandle;
            if (handle == kInvalidHandle) {
                writeErrno = fresh.error();
                Log(TLogLevel::ERROR, "Error creating file %s. Wrong path/filename or diskfull.",
                    target);
            } else {
                created = true;
                TFileCloser closer(handle);
                const TDisk* disk = sourceDisk();
                diskErrorsBefore = disk != nullptr ? disk->getErrorCounter() : 0;
                Log(TLogLevel::DEBUG, "TotalBytesProcessed=%d; item size=%d", params.ProcessedBytes,
                    size);
                int64_t offset = 0;
                // Whether the file position lies past what was written: a
                // hole kept as a hole at the file's end.
                bool endsInHole = false;
                do {
                    const int64_t dataAt = remaining > 0 ? nextDataOffset(offset, size) : offset;
                    if (dataAt > offset && params.Buffer != nullptr && params.BufferSize > 0) {
                        // A run of holes: skipped where the destination keeps
                        // holes, else written as zeros a buffer at a time.
                        const bool keep = destinationKeepsHoles(params);
                        const int64_t hole =
                            keep ? dataAt - offset : std::min(dataAt - offset, params.BufferSize);
                        if (!PassHole(handle, offset, hole, keep, params.Buffer, params.BufferSize,
                                      writeErrno)) {
                            writeError = true;
                            break;
                        }
                        endsInHole = keep;
                        bytesRead = hole;
                        offset += hole;
                        params.ProcessedBytes += hole;
                        counted += hole;
                        remaining -= hole;
                        ProgressAndCancelStep(this, params);
                        publisher.publishIfDue();
                        continue;
                    }
                    // A read stops where the next hole begins.
                    int64_t chunk = std::min(params.BufferSize, remaining);
                    if (chunk > 0) {
                        const int64_t holeAt = nextHoleOffset(offset, offset + chunk);
                        chunk = holeAt > offset ? std::min(holeAt - offset, chunk) : chunk;
                    }
                    bytesRead = 0;
                    // The bytes written: read into the buffer, or lent by
                    // the item where it holds them already.
                    const uint8_t* data = params.Buffer;
                    if (chunk > 0 && params.Buffer != nullptr) {
                        // A reader never hands more than it was asked for to
                        // the write: the buffer ends after chunk bytes.
                        try {
                            int64_t lent = 0;
                            if (const uint8_t* bytes = lendFileBytes(chunk, offset, lent)) {
                                data = bytes;
                                bytesRead = std::min(lent, chunk);
                            } else {
                                bytesRead =
                                    std::min(readFileAt(params.Buffer, chunk, offset), chunk);
                            }
                        } catch (const Exception& e) {
                            // A reader that fails with an exception is a read
                            // error of this file, never an empty file left.
                            LogCaught(e);
                            bytesRead = 0;
                        }
                    }
                    if (bytesRead > 0) {
                        bytesWritten = WriteAllToTarget(handle, data, bytesRead, writeErrno);
                        if (bytesWritten < bytesRead) {
                            writeError = true;
                            break;
                        }
                        endsInHole = false;
                        offset += bytesRead;
                        params.ProcessedBytes += bytesRead;
                        counted += bytesRead;
                        remaining -= bytesRead;
                    }
                    ProgressAndCancelStep(this, params);
                    publisher.publishIfDue();
                } while (bytesRead > 0 && remaining > 0 && !params.Cancelled);
                if (endsInHole && !writeError && !SetTargetSize(handle, offset, writeErrno)) {
                    writeError = true;
                }
                // After the last change of the data, which would move the
                // time again; a close that fails removes the file anyway.
                if (!writeError && remaining == 0 && !params.Cancelled) {
                    postSaveDone = PostSaveOnHandle(handle, fresh.madeMode());
                    if (postSaveDone) {
                        Log(TLogLevel::DEBUG, "PostSave");
                    }
                }
                // A file that may be kept is on the destination before it
                // gets its name: after a power cut the name holds the whole
                // file or nothing. A whole one waits, open, for its batch's
                // sync where the destination is synced whole; any other is
                // synced now. A failed sync is a failed write.
                waits = !writeError && remaining == 0 && !params.Cancelled &&
                        publisher.batches(*folder) && !hasSideFiles();
                if (!writeError && !waits && (remaining == 0 || !params.Cancelled) &&
                    !publisher.ops().syncFile(handle, writeErrno)) {
                    Log(TLogLevel::ERROR, "syncing %s failed: %s", target,
                        std::string(std::strerror(writeErrno)));
                    writeError = true;
                    closeError = true;
                }
                // A file made unnamed that may be kept (whole, or the part
                // read of one cut short) stays open until it is linked in.
                if (waits ||
                    (fresh.unnamed() && !writeError && (remaining == 0 || !params.Cancelled))) {
                    kept.hold(closer.release());
                } else {
                    Log(TLogLevel::DEBUG, "Closing file");
                    int closeErrno = 0;
                    if (!closer.close(closeErrno) && !writeError) {
                        Log(TLogLevel::ERROR, "closing %s failed: %s", target,
                            std::string(std::strerror(closeErrno)));
                        writeError = true;
                        closeError = true;
                        writeErrno = closeErrno;
                    }
                }
            }
        } else {
            // What PreSave wrote in place of the data is checked as the
            // data's own file would be.
            std::string written;
            if (const int error = presaveCloseError(written); error != 0) {
                params.noteCloseError(written, error);
                return false;
            }
            if (std::string what; presaveRenamed(what, written)) {
                params.noteRenamed(what + SavedNameFacts(params, *this).source, written, false);
            }
            remaining = 0;
            params.ProcessedBytes += size;
            ProgressAndCancelStep(this, params);
        }

        // Only a file whose data is complete counts as saved.
        const bool whole = (created || !saveMainData) && !writeError && remaining == 0;
        // A read may take whole clusters: what lies past the bytes written
        // is none of the file's.
        account.doubts.cutAt(size - remaining);
        // Only bytes that came from the medium count as read: the zeros put
        // in for blocks that could not be read are none of the file's.
        const int64_t zeros = account.doubts.lengthWhose(TDisk::kZerosPhrase);
        const int64_t fromMedium = std::max<int64_t>(size - remaining - zeros, 0);
        const bool readShort = created && !whole && !writeError && !params.Cancelled;
        // A medium that stopped answering stops the save: every file left
        // would fail the same way, each slowly.
        const auto stopIfMediumStopped = [&] {
            TDisk* disk = volume_ != nullptr ? volume_->getDisk() : nullptr;
            if (SaveMediumStopped(params, disk, zeros > 0 || readShort, fromMedium == 0)) {
                params.Cancelled = true;
            }
        };
        if (whole && size > 0 && fromMedium == 0) {
            // Not a byte of it could be read: zeros under its name would
            // pass for the file.
            removeTarget();
            noteReadError(params, target, 0, size, diskErrorsBefore, account);
            ++params.ErrorCount;
            stopIfMediumStopped();
            return false;
        }
        // The piece written gets the file's name once whole: its times and
        // attributes set first, as the name must not show it before.
        const auto publish = [&] {
            if (!created) {
                return true;
            }
            std::string published = name;
            if (!fresh.publish(publisher.ops(), published, overwrite, kept.handle())) {
                const int error = errno;
                Log(TLogLevel::ERROR,
                    "%s could not be given its name: %s; the file written is removed", target,
                    std::string(std::strerror(error)));
                removeTarget();
                params.noteWriteError(target, error);
                return false;
            }
            // A file made unnamed is closed once named: a close that fails
            // takes its name back.
            int closeErrno = 0;
            if (fresh.unnamed() && !kept.close(closeErrno)) {
                Log(TLogLevel::ERROR, "closing %s failed: %s", target,
                    std::string(std::strerror(closeErrno)));
                RemoveSaveFileAt(*folder, published);
                removeTarget();
                params.noteCloseError(target, closeErrno);
                return false;
            }
            if (published != name) {
                name = published;
                target = params.CurrentFolder + name;
                params.CurrentName = target;
                Log(TLogLevel::DEBUG, "file auto-renamed to %s", target);
            }
            return true;
        };
        if (whole) {
            std::string sideDoubt;
            if (!params.Cancelled && !postSaveDone) {
                Log(TLogLevel::DEBUG, "PostSave");
                PostSave(created ? fresh.piecePath(params.CurrentFolder, kept.handle()) : target);
            }
            if (waits) {
                TWrittenPiece piece = fresh.handOver(kept.release(), overwrite);
                const std::string doubt = wholeFileDoubt(sideDoubt, account.doubts);
                // Listed in its batch's record: a piece whose name a power
                // cut loses is known whole by the next save.
                piece.setWholeSize(doubt.empty() ? size : -1);
                waitForName(params, std::move(piece), target, counted, doubt);
            } else {
                if (!publish()) {
                    return false;
                }
                if (!params.Cancelled) {
                    sideDoubt = saveSideFiles(target, params);
                }
                sideDoubt = JoinedDoubts(fresh.nameDoubt(), sideDoubt);
                countWholeFile(params, target, sideDoubt, account.doubts);
                NoteSavedName(params, *this, name, target);
            }
            if (size > 0) {
                stopIfMediumStopped();
            }
        }

        if (writeError) {
            const auto noteRefused = [&] {
                if (closeError) {
                    params.noteCloseError(target, writeErrno);
                } else {
                    params.noteWriteError(target, writeErrno);
                }
            };
            // The sub-folders walked so far are taken before the question:
            // the answer may move DestinationFolder to a folder of another
            // length.
            const std::string oldDestination = WithTrailingDelimiter(params.DestinationFolder);
            const std::string subFolders =
                params.CurrentFolder.compare(0, oldDestination.size(), oldDestination) == 0
                    ? params.CurrentFolder.substr(oldDestination.size())
                    : std::string();
            const int32_t dfRes = checkFreeSpace(params, roomNeeded(params, size));
            Log(TLogLevel::ERROR,
                "Write error occured saving file %s. Ofs=%d/%d. bytesRead=%d, byteswritten=%d. "
                "DiskFull checking: dfRes=%d",
                target, size - remaining, size, bytesRead, bytesWritten, dfRes);
            if (writeErrno != 0) {
                Log(TLogLevel::ERROR, "write error: %s", std::string(std::strerror(writeErrno)));
            }
            if (dfRes == 0) {
                Log(TLogLevel::INFO, "DoCheckDiskFull user result=cancel");
                removeTarget();  // a truncated copy would look saved
                // The file is not saved: the end of the save must say so,
                // not only that it was stopped.
                noteRefused();
                params.Cancelled = true;
                return false;
            }
            const std::string newDestination = WithTrailingDelimiter(params.DestinationFolder);
            if (dfRes == 2 && newDestination != oldDestination) {
                // Another file system: whether it keeps holes is asked anew.
                params.DestinationKeepsHoles = -1;
                // The whole file is written again below the new folder; the
                // piece left on the full volume only takes its space.
                removeTarget();
                params.DestinationFolder = newDestination;
                std::string madeFolder;
                TSaveFolderRef moved = MakeSaveSubFolders(params, subFolders, madeFolder);
                params.CurrentFolder = madeFolder;
                name = MakeValidFileName(name_);
                target = params.CurrentFolder + name;
                params.CurrentName = target;
                if (!moved) {
                    const int error = errno;
                    Log(TLogLevel::ERROR, "error creating dir: %s", params.CurrentFolder);
                    params.noteWriteError(params.CurrentFolder, error);
                    return false;
                }
                params.CurrentFolderHandle = std::move(moved);
                continue;
            }
            // Space after all, or the user goes on with the same full
            // folder: writing again would fail the same way, so the save goes
            // on with the next item. The piece written would pass for the
            // file: it goes.
            Log(TLogLevel::ERROR, "file %s not saved completely; the piece written is removed",
                target);
            removeTarget();
            noteRefused();
            return false;
        }

        if (created && !whole && params.Cancelled) {
            // Cancelled in the middle of the file: a truncated copy would
            // look saved.
            Log(TLogLevel::INFO, "save cancelled; the incomplete file %s is removed", target);
            removeTarget();
            params.noteRemoved(target);
            return false;
        }

        if (!whole && !params.Cancelled) {
            if (created) {
                if (fromMedium == 0) {
                    // Zeros in place of blocks that could not be read are no
                    // part of the file worth keeping.
                    removeTarget();
                } else if (!publish()) {
                    return false;
                }
                noteReadError(params, target, fromMedium, size, diskErrorsBefore, account);
                ++params.ErrorCount;
                if (fromMedium > 0) {
                    NoteSavedName(params, *this, name, target);  // the part kept
                }
                stopIfMediumStopped();
            } else {
                params.noteWriteError(target, writeErrno);
            }
            return false;
        }
        return !params.Cancelled;
    }
}

void TVolumeItem::waitForName(TSaveParams& params, TWrittenPiece piece, const std::string& target,
                              int64_t counted, const std::string& doubt) {
    // What is told of the file is told once it has its name: the item may be
    // gone by then (a carving scan's), so what the telling needs is taken now.
    piece.bytes = counted;
    piece.teller = MakeSavedFileTeller(params, ClassName(), SavedNameFacts(params, *this),
                                       {doubt, target, piece.chosen, onNamed()});
    params.Publisher->add(std::move(piece));
}

int64_t TVolumeItem::roomNeeded(TSaveParams& params, int64_t size) {
    const int64_t data = std::min(getDataSize(), size);
    return data < size && destinationKeepsHoles(params) ? data : size;
}

bool TVolumeItem::holesFit(TSaveParams& params, const std::string& target, int64_t size) {
    if (size <= 0 || std::min(getDataSize(), size) >= size || destinationKeepsHoles(params)) {
        return true;
    }
    int64_t total = 0;
    int64_t free = 0;
    GetSaveFolderDiskSpace(params.DestinationFolder, total, free);
    if (size <= free) {
        return true;
    }
    // Written out as zeros the holes would fill the destination (a claimed
    // size of a terabyte over a few blocks of data) and the file would
    // still not fit.
    const std::string reason = Format(
        "it has holes, which the destination's file system cannot keep: written out "
        "whole it takes %d bytes, more than the %d bytes free",
        size, free);
    Log(TLogLevel::ERROR, "%s not saved: %s", target, reason);
    ++params.ErrorCount;
    params.noteNotSaved(target, reason);
    return false;
}

std::string TVolumeItem::saveSideFiles(const std::string& /*fileName*/, TSaveParams& /*params*/) {
    return std::string();
}

std::string TVolumeItem::wholeFileDoubt(const std::string& sideDoubt,
                                        const TByteDoubts& readDoubts) {
    std::string doubt = savedDataDoubt();
    if (doubt.empty()) {
        doubt = sideDoubt;
    }
    // A file found through a folder whose entries are in doubt may not be
    // the file it seems.
    for (const TVolumeItem* folder = getParent(); folder != nullptr && doubt.empty();
         folder = folder->hasStatus(IS_FS_ROOT) ? nullptr : folder->getParent()) {
        if (const std::string doubted = folder->doubtedEntriesReason(); !doubted.empty()) {
            doubt = "found through folder " + folder->getName() + ", " + doubted;
        }
    }
    if (!readDoubts.empty()) {
        doubt = doubt.empty() ? readDoubts.describe() : readDoubts.describe() + "; " + doubt;
    }
    return doubt;
}

void TVolumeItem::countWholeFile(TSaveParams& params, const std::string& target,
                                 const std::string& sideDoubt, const TByteDoubts& readDoubts) {
    CountWholeFile(params, ClassName(), target, wholeFileDoubt(sideDoubt, readDoubts));
}

std::string TVolumeItem::savedDataDoubt() {
    if (hasStatus(SIZE_CUT)) {
        return "size cut: its data on the medium ends before its recorded size";
    }
    return std::string();
}

TDisk* TVolumeItem::sourceDisk() const {
    TDisk* disk = volume_ != nullptr ? volume_->getDisk() : nullptr;
    while (disk != nullptr && disk->parentDisk() != nullptr && disk->parentDisk() != disk) {
        disk = disk->parentDisk();
    }
    return disk;
}

void TVolumeItem::noteReadError(TSaveParams& params, const std::string& target, int64_t done,
                                int64_t size, int64_t diskErrorsBefore,
                                const TItemReadAccount& account) {
    std::string readerReason = readFailureReason();
    TDisk* disk = sourceDisk();
    const bool sourceFailed = disk != nullptr && disk->getErrorCounter() != diskErrorsBefore;
    if (!readerReason.empty() && !sourceFailed) {
        // The reader stopped at its volume's own structures (a cluster chain
        // that loops or runs into another file's): the source gave every
        // byte asked of it, and neither its count nor the end message
        // blames it.
        ++params.StructureErrorCount;
    } else {
        ++params.ReadErrorCount;
        // The source's own count shows it too (the window's status bar): a
        // read past the end of a medium cut short fails before any device
        // is asked, so the disk has not counted it.
        if (disk != nullptr && !sourceFailed) {
            disk->incErrorCounter(1);
        }
    }
    if (readerReason.empty() && account.mediumEnded) {
        readerReason = done == 0 ? "its data lies past the end of the medium"
                                 : "the rest of its data lies past the end of the medium";
    }
    if (done == 0) {
        // Nothing of it could be read: an empty file under its name would
        // pass for a file that was saved.
        Log(TLogLevel::ERROR, "read error: nothing of %s could be read from the source (%d bytes)",
            target, size);
        params.noteNotSaved(target, readerReason.empty()
                                        ? std::string("nothing of it could be read from the source")
                                        : readerReason);
        return;
    }
    // A partial file stays: it may still be of use.
    Log(TLogLevel::WARNING, "read error: file %s saved incomplete (%d of %d bytes)", target, done,
        size);
    // The reader's reason is the true one (a chain that ends early, data
    // past the medium's end); without one the save can only tell of a read
    // error.
    std::string reason = (readerReason.empty() ? "read error: " : "only ") + std::to_string(done) +
                         " of " + std::to_string(size) + " bytes could be read";
    if (!readerReason.empty()) {
        reason += ": " + readerReason;
    }
    if (!account.doubts.empty()) {
        reason += "; " + account.doubts.describe();
    }
    params.noteIncomplete(target, reason);
}

int64_t TVolumeItem::boundSaveSize(int64_t size) {
    const bool trusted = !hasStatus(DELETED | LOST) &&
                         (volume_ == nullptr || !volume_->hasFlags(flag_fsreconstructed));
    if (trusted || volume_ == nullptr || volume_->getDisk() == nullptr) {
        return size;
    }
    const int64_t most =
        std::max<int64_t>(volume_->getDisk()->getSize() - volume_->getDiskOffset(), 0);
    if (size <= most) {
        return size;
    }
    Log(TLogLevel::WARNING,
        "size of %s (%d bytes) is more than its volume holds (%d bytes): saved cut to that", name_,
        size, most);
    setStatus(SIZE_CUT, true);
    return most;
}

int32_t TVolumeItem::checkFreeSpace(TSaveParams& params, int64_t itemSize) {
    int64_t total = 0;
    int64_t free = 0;
    GetSaveFolderDiskSpace(params.DestinationFolder, total, free);
    if (free >= itemSize) {
        return 1;
    }
    Log(TLogLevel::INFO, "Not enough space: itemSize=%d MB; freeSpace=%d MB; totalSpace=%d MB",
        itemSize >> 20, free / 1048576, total / 1048576);
    // The files written so far get their names before the question: the
    // user may look at the destination, and the answer may move the save.
    params.Publisher->publish();
    const int32_t answer = params.OnCheckDiskSpace ? params.OnCheckDiskSpace(this, &params) : 1;
    return answer == 0 ? 2 : 0;
}

void TVolumeItemList::calcOverallSize(TCalcOverAllSizeParams& params) {
    for (uint32_t i = 0; i < count(); ++i) {
        if (params.Cancelled) {
            break;
        }
        try {
            TVolumeItem* item = get(i);
            if (item == nullptr) {
                continue;
            }
            if (params.Recursive) {
                item->calcOverallSize(params);
            } else {
                params.TotalBytes += item->getSize();
                if (item->isContainer()) {
                    ++params.FolderCount;
                } else {
                    ++params.FileCount;
                    params.TotalDataBytes += std::min(item->getDataSize(), item->getSize());
                    item->releaseLoadedData();
                }
            }
        } catch (const std::exception&) {
            // One item that cannot be counted does not stop the others.
        }
    }
}

}  // namespace kv
