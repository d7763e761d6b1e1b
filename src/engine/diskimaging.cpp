// Disk images: a whole disk read into a raw image file with its MD5 digest
// and side file of facts, and an image file written back onto a disk.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "engine/diskchunks.h"
#include "engine/disktools.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/savefolders.h"
#include "engine/savepath.h"
#include "engine/savepublisher.h"
#include "engine/savetarget.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"
#include "platform/invokinguser.h"

namespace kv {

namespace {

constexpr uint32_t kRestoreCacheSize = 4194304;
constexpr uint32_t kRestoreReadAhead = 262144;
// Bytes in the image sink at once (at least four chunks): the reader runs
// this far ahead of the writing and digesting threads, which smooths out
// the moments one of them waits for the machine.
constexpr int64_t kImagingQueueBytes = 32 * 1048576;
constexpr int kMinImagingDepth = 4;

// An MD5 context over the bytes an image receives.
class TMd5 {
public:
    TMd5() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
            throw EFatalError("MD5 digest not available");
        }
    }
    void update(const void* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
    // 32 lower-case hexadecimal digits.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static const char* hex = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 15];
        }
        return text;
    }

private:
    struct TFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, TFree> context_;
};

// Closes the handle when the operation ends, however it ends.
struct TImageFileCloser {
    THandle handle = kInvalidHandle;
    ~TImageFileCloser() { FileCloseUNC(handle); }
};

// Closes the disk once when the operation ends.
struct TDiskCloser {
    TDisk* disk = nullptr;
    ~TDiskCloser() {
        if (disk != nullptr) {
            disk->close();
        }
    }
};

// Reads the disk as a rescue for the life of the object: an image is taken
// of a failing disk whole, where every read near a bad area costs time and
// wear, so each block is asked of the device as few times as it can be
// (see TDisk::rescueReading).
class TRescueReading {
public:
    explicit TRescueReading(TDisk* disk) {
        // A partition is read through the disk it lies on.
        for (int depth = 0; disk != nullptr && depth < 64; ++depth) {
            for (TDisk* d : {disk, disk->getInnermostDisk()}) {
                if (std::find(disks_.begin(), disks_.end(), d) == disks_.end()) {
                    disks_.push_back(d);
                    was_.push_back(d->rescueReading());
                    d->setRescueReading(true);
                }
            }
            TDisk* parent = disk->getInnermostDisk()->parentDisk();
            disk = parent != disk ? parent : nullptr;
        }
    }
    ~TRescueReading() {
        for (size_t i = 0; i < disks_.size(); ++i) {
            disks_[i]->setRescueReading(was_[i]);
        }
    }
    TRescueReading(const TRescueReading&) = delete;
    TRescueReading& operator=(const TRescueReading&) = delete;

private:
    std::vector<TDisk*> disks_;
    std::vector<bool> was_;
};

std::string folderOf(const std::string& fileName) {
    const std::string folder = std::filesystem::path(fileName).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The image is written under a name of its own beside the one asked for
// (savefolders.h) and gets that name once the run ends: an image whose run
// was killed (a crash, a power cut) never passes for a whole one. Each end
// the run reaches gives it its name, its side file written first where it
// has one; the piece is removed when nothing was written. The side file is
// written the same way (TSidePiece). The folder is synced after the names
// are given, so that an image said made is under its name after a power
// cut.
class TImagePiece {
public:
    explicit TImagePiece(const std::string& fileName)
        : name_(std::filesystem::path(fileName).filename().string()),
          folder_(OpenSaveDestination(folderOf(fileName), false)) {
        error_ = folder_ ? 0 : errno;
        if (folder_ && !name_.empty()) {
            handle = CreateSavePartAt(*folder_, name_, part_);
            error_ = handle == kInvalidHandle ? errno : 0;
        }
        if (handle == kInvalidHandle) {
            // A folder that takes no new file beside the image (a file of
            // its own mounted there): the image is written under its name.
            handle = FileCreateExclusiveUNC(fileName);
            if (handle != kInvalidHandle) {
                GiveToInvokingUser(handle);
                globalLogger().LogFmt(TLogLevel::INFO,
                                      "no file can be made beside %s: the image is written "
                                      "under its name",
                                      fileName);
            }
        }
    }
    ~TImagePiece() {
        FileCloseUNC(handle);
        discard();
        // Kept where the image's name may not be on the destination.
        FileCloseUNC(record_);
    }
    TImagePiece(const TImagePiece&) = delete;
    TImagePiece& operator=(const TImagePiece&) = delete;

    // Why the image could not be made (errno).
    int error() const { return error_; }
    const TSaveFolderRef& folder() const { return folder_; }

    // Pieces of earlier images of this name whose run was killed, and the
    // records such runs left in the folder, each told for what it holds.
    std::vector<TSaveLeftover> leftovers() const {
        std::vector<TSaveLeftover> found;
        if (!folder_) {
            return found;
        }
        std::vector<std::string> records;
        TSaveRecordedSizes sizes;
        for (const std::string& piece : FindSaveLeftovers(*folder_, &records, &sizes)) {
            TSaveLeftover left;
            if (piece == part_ || !IsSavePartName(piece, &left.Wanted) ||
                !name_.starts_with(left.Wanted)) {
                continue;
            }
            left.Piece = piece;
            struct stat st {};
            const auto listed = sizes.find(piece);
            if (listed != sizes.end() &&
                ::fstatat(folder_->fd(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_size == listed->second) {
                left.Kind = TSaveLeftover::TKind::wholeByRecord;
            }
            found.push_back(std::move(left));
        }
        for (const std::string& record : records) {
            TSaveLeftover left;
            left.Piece = record;
            left.Kind = TSaveLeftover::TKind::record;
            found.push_back(std::move(left));
        }
        return found;
    }
    // Records that the image, now synced, holds the whole disk (size bytes),
    // until its name is synced.
    void recordWhole(int64_t size) {
        if (folder_ && !part_.empty()) {
            record_ = WriteSaveRecord(*folder_, {{part_, size}}, recordName_);
            int error = 0;
            if (record_ != kInvalidHandle && !SyncTarget(record_, error)) {
                dropRecord();
            }
        }
    }
    // Gives the piece the image's name, replacing what is there (the caller
    // asked the user first), and syncs the folder.
    bool publish() {
        if (part_.empty()) {
            return syncNames();  // written under its name
        }
        if (!PublishSavePartAt(*folder_, part_, name_, true)) {
            return false;
        }
        part_.clear();
        if (!syncNames()) {
            return false;
        }
        dropRecord();
        return true;
    }
    void discard() {
        if (!part_.empty()) {
            RemoveSaveFileAt(*folder_, part_);
            part_.clear();
            dropRecord();
        }
    }
    const std::string& part() const { return part_; }

    THandle handle = kInvalidHandle;

private:
    bool syncNames() {
        if (!folder_) {
            return true;
        }
        TSaveDestinationOps destination;
        int error = 0;
        if (!destination.syncFolder(*folder_, error)) {
            errno = error;
            return false;
        }
        return true;
    }

    void dropRecord() {
        if (record_ != kInvalidHandle) {
            ::close(std::exchange(record_, kInvalidHandle));
            RemoveSaveFileAt(*folder_, recordName_);
        }
    }

    std::string name_;
    TSaveFolderRef folder_;
    std::string part_;
    int error_ = 0;
    // The record of the whole image (savefolders.h), open until its name
    // is synced.
    THandle record_ = kInvalidHandle;
    std::string recordName_;
};

// An image of a RAID set cut short lacks the set's last sectors: its side
// file names them, as it names sectors that could not be read ("" for any
// other disk).
std::string missingEndLine(TDisk& disk) {
    const TRAIDDisk* raid = RAIDDiskBelow(&disk);
    if (raid == nullptr) {
        return std::string();
    }
    for (const TRAIDMemberIssue& issue : CheckRAIDMembers(*raid)) {
        if (issue.kind == TRAIDMemberIssue::Kind::shortMember) {
            const auto first = static_cast<int64_t>(disk.getBlockCount());
            return Format("Missing at the end: sectors %d-%d (%d sectors): %s", first,
                          first + issue.cutBlocks - 1, issue.cutBlocks, issue.describe());
        }
    }
    return std::string();
}

// Writes text as the file name in folder: into a piece, synced and closed,
// then named over what stands there (the image's folder is synced after the
// image's name). False with errno.
bool WriteSidePiece(const TSaveFolder& folder, const std::string& name, const std::string& text) {
    std::string part;
    const THandle file = CreateSavePartAt(folder, name, part);
    if (file == kInvalidHandle) {
        return false;
    }
    const auto length = static_cast<int64_t>(text.size());
    int error = 0;
    errno = 0;
    if (WriteFileAt(file, text.data(), length, 0) != length) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && !SyncTarget(file, error)) {
        error = error != 0 ? error : EIO;
    }
    if (::close(file) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && !PublishSavePartAt(folder, part, name, true)) {
        error = errno;
    }
    if (error != 0) {
        RemoveSaveFileAt(folder, part);
        errno = error;
        return false;
    }
    return true;
}

}  // namespace

struct TRecovery::TImageRun {
    TDisk* disk = nullptr;
    std::string fileName;
    // The image's folder (nullptr when it could not be opened).
    TSaveFolderRef folder;
    THandle file = kInvalidHandle;
    TMd5 md5;
    int64_t bytesWritten = 0;
    std::string digest;
};

TRecoveryThread* TRecovery::startCreateImageFile(TDisk* disk, const std::string& imageFileName) {
    return startRecoveryThread([this, disk, &imageFileName] {
        return TCreateImageKESTRALVINOXThread::create(this, disk, imageFileName);
    });
}

TRecoveryThread* TRecovery::startRestoreImageFile(TDisk* disk, const std::string& imageFileName) {
    return startRecoveryThread([this, disk, &imageFileName] {
        return TRestoreImageKESTRALVINOXThread::create(this, disk, imageFileName);
    });
}

bool TRecovery::doCreateImageFile(TDisk* disk, const std::string& imageFileName) {
    FCancelled = false;
    FImageDigest.clear();
    FImageUnreadableSectors = 0;
    FImageLeftovers.clear();
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "doCreateImageFile: no disk given");
        return false;
    }
    Log(TLogLevel::REPORT, "doCreateImageFile file=%s, disk=%s", imageFileName, disk->getName());
    if (!IsSavePathSafe(imageFileName, disk)) {
        // The image would overwrite the very data it is meant to rescue.
        Log(TLogLevel::ERROR,
            "Cannot create the image file %s: it would be stored on the disk %s being imaged. "
            "Choose a folder on another disk.",
            imageFileName, disk->getName());
        return false;
    }
    const TRescueReading rescue(disk);
    TImageRun run;
    run.disk = disk;
    run.fileName = imageFileName;
    std::unique_ptr<TImagePiece> piece;
    bool completed = false;
    bool failed = false;
    try {
        TDiskCloser diskCloser;
        if (!disk->open(false)) {
            Log(TLogLevel::ERROR, "Error opening disk!");
            throw EFatalError("Error opening disk!");
        }
        diskCloser.disk = disk;
        int64_t total = 0;
        int64_t free = 0;
        GetDiskSpaceUNC(folderOf(imageFileName), total, free);
        if (disk->getSize() > free && hasOption(ropt_CheckDiskFreeImageCreation)) {
            const std::string text = Format(
                "%s free space at %s. That is not enough space to store the image %s with a size "
                "of %s",
                FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(free, 0))), imageFileName,
                disk->getName(), FormatByteSize(static_cast<uint64_t>(disk->getSize())));
            Log(TLogLevel::ERROR, "%s", text);
            throw EFatalError(text);
        }
        piece = std::make_unique<TImagePiece>(imageFileName);
        if (piece->handle == kInvalidHandle) {
            const std::string text = Format("cannot create the image file %s: %s", imageFileName,
                                            std::string(std::strerror(piece->error())));
            Log(TLogLevel::ERROR, "%s", text);
            throw EFatalError(text);
        }
        for (TSaveLeftover& found : piece->leftovers()) {
            found.Path = folderOf(imageFileName) + "/" + found.Piece;
            Log(TLogLevel::WARNING,
                found.Kind == TSaveLeftover::TKind::wholeByRecord
                    ? "%s holds a whole image (its run recorded so), left without its name by a "
                      "run that was stopped"
                : found.Kind == TSaveLeftover::TKind::record
                    ? "%s is the record a stopped run kept of the files it wrote whole"
                    : "%s is a piece of an image whose run was stopped before it ended: not an "
                      "image of the whole disk",
                found.Path);
            FImageLeftovers.push_back(std::move(found));
        }
        run.file = piece->handle;
        run.folder = piece->folder();
        completed = copyDiskToImage(run);
        // A destination may report a write it could not do only when the
        // file is synced or closed (network shares do): such an image is
        // not whole.
        const bool synced = ::fdatasync(run.file) == 0 || errno == EINVAL;
        if (!synced || ::close(std::exchange(piece->handle, kInvalidHandle)) != 0) {
            Log(TLogLevel::ERROR,
                "Error closing image file %s: %s. Its bytes may not all have reached the "
                "destination.",
                imageFileName, std::string(std::strerror(errno)));
            failed = true;
        } else if (completed && !FCancelled && run.bytesWritten == disk->getSize() &&
                   UnreadableSectorCount(*disk) == 0) {
            // An image whose name a power cut loses is known whole by the
            // next run.
            piece->recordWhole(run.bytesWritten);
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        failed = true;
    }
    // The image takes its name after its side file is written, whatever
    // else the end says of it.
    struct TPublish {
        std::unique_ptr<TImagePiece>& piece;
        const TImageRun& run;
        ~TPublish() {
            if (!piece || piece->part().empty()) {
                return;
            }
            if (run.bytesWritten == 0) {
                piece->discard();
            } else if (!piece->publish()) {
                globalLogger().LogFmt(TLogLevel::ERROR,
                                      "the image %s could not be given its name: %s", run.fileName,
                                      std::string(std::strerror(errno)));
            }
        }
    } publish{piece, run};
    run.digest = run.md5.finish();
    if (run.bytesWritten > 0) {
        FImageDigest = run.digest;
        FImageUnreadableSectors = UnreadableSectorCount(*disk);
    }
    Log(TLogLevel::INFO, "Disk read errors: %d; totalBytesWritten=%d; disk.size=%d; md5 hash=%s",
        disk->getErrorCounter(), run.bytesWritten, disk->getSize(), run.digest);
    if (failed || !completed) {
        return false;
    }
    // The side file is the image's record (its digest, whether it is
    // whole): an image without it is a failed one.
    if (run.bytesWritten > 0 && !writeImageInfoFile(run)) {
        return false;
    }
    return disk->getSize() == run.bytesWritten;
}

bool TRecovery::copyDiskToImage(TImageRun& run) {
    TDisk& disk = *run.disk;
    const uint32_t blockSize = disk.getBlockSize();
    const int64_t chunkSize = DiskToolChunkSize(blockSize, FScanParams->ScanBurstSize);
    const int64_t chunkBlocks = chunkSize / std::max<uint32_t>(blockSize, 1);
    const uint64_t blockCount = disk.getBlockCount();
    Log(TLogLevel::DEBUG,
        "disk.BlockCount=%d; disk.BlockSize=%d; bufSize=%d; bufBlkCount=%d; "
        "scanParams.ScanBurstSize=%d",
        blockCount, blockSize, chunkSize, chunkBlocks, FScanParams->ScanBurstSize);
    if (chunkBlocks <= 0 && blockCount > 0) {
        Log(TLogLevel::ERROR, "Error: blksToRead=%d; blkCount=%d, blk=%d => exiting", chunkBlocks,
            blockCount, 0);
        return false;
    }
    TDiskChunkSource source(disk, TDiskChunkSource::OnFailure::stop);
    const int depth = static_cast<int>(
        std::max<int64_t>(kMinImagingDepth, kImagingQueueBytes / std::max<int64_t>(chunkSize, 1)));
    TImageFileSink sink(run.file, static_cast<size_t>(chunkSize), depth,
                        [&run](const uint8_t* data, size_t size) { run.md5.update(data, size); });
    TChunkLoop loop(FClock, [this](double percent) { return fireProgressEvent(true, percent); });
    // A chunk that raised is counted and skipped; the image goes on.
    loop.onChunkException = [this](const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
    };
    const TChunkLoop::TEnd end = loop.run(source, sink, static_cast<size_t>(chunkSize));
    run.bytesWritten = sink.bytesWritten();
    if (const TChunk failed = sink.failedWrite(); failed.size > 0) {
        if (const int error = sink.failedWriteError(); error != 0) {
            // The system says why (a full destination, a file too large).
            Log(TLogLevel::ERROR, "Error writing %d bytes to image file at position %d: %s",
                failed.size, failed.offset, std::string(std::strerror(error)));
        } else {
            Log(TLogLevel::ERROR,
                "Error writing %d bytes to image file at position %d. Disk full or FAT32 "
                "partition 2GB file limit?",
                failed.size, failed.offset);
        }
    }
    if (end == TChunkLoop::TEnd::cancelled) {
        FCancelled = true;
    }
    return end != TChunkLoop::TEnd::stopped;
}

bool TRecovery::writeImageInfoFile(TImageRun& run) {
    TDisk& disk = *run.disk;
    const std::string infoName = StripFileExt(run.fileName) + "_info.txt";
    const int64_t size = disk.getSize();
    std::vector<std::string> lines = {
        Format("Disk name: %s", disk.getName()),
        Format("Disk id: %s", disk.getID()),
        Format("Disk size: %d (%s)", size, FormatByteSize(static_cast<uint64_t>(size))),
        Format("Disk blocksize: %d", disk.getBlockSize()),
        Format("Disk mountpoint: %s", disk.getMountPoint()),
        Format("Disk read errors on image creation: %d", disk.getErrorCounter()),
        Format("Image name: %s", std::filesystem::path(run.fileName).filename().string()),
        Format("Image size: %d bytes (%s)", run.bytesWritten,
               FormatByteSize(static_cast<uint64_t>(run.bytesWritten))),
        Format("Image md5 hash: %s", run.digest),
        Format("Disk completely written to image: %d (1=yes, 0=no)",
               size == run.bytesWritten ? 1 : 0),
    };
    const std::vector<std::string> bad = BadSectorLines(disk);
    lines.insert(lines.end(), bad.begin(), bad.end());
    if (const std::string missing = missingEndLine(disk); !missing.empty()) {
        lines.push_back(missing);
    }
    // Logged first: the digest and the facts stay known when the file
    // cannot be written.
    std::string text;
    for (const std::string& line : lines) {
        Log(TLogLevel::REPORT, "%s", line);
        text += line + '\n';
    }
    // The image's user's, as the image is (a run as root on a user's
    // behalf); written whole or not at all: a side file without its last
    // lines would pass for the record of the image.
    const std::string name = std::filesystem::path(infoName).filename().string();
    if (run.folder && WriteSidePiece(*run.folder, name, text)) {
        return true;
    }
    Log(TLogLevel::ERROR, "error writing image info file \"%s\": %s", infoName,
        std::string(std::strerror(run.folder ? errno : EBADF)));
    return false;
}

bool TRecovery::doRestoreImageFile(TDisk* disk, const std::string& imageFileName) {
    FCancelled = false;
    ProcessedBytes = 0;
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "doRestoreImageFile: no disk given");
        return false;
    }
    Log(TLogLevel::INFO, "ImageFilename=%s, disk=%s", imageFileName, disk->getName());
    if (const std::string refusal = RestoreRefusal(disk, imageFileName); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    bool result = true;
    try {
        TCachedDisk wrapper(disk, kRestoreCacheSize, kRestoreReadAhead);
        if (!wrapper.open(true)) {
            globalLogger().LogFmt(TLogLevel::ERROR, "Error opening disk!");
            throw EFatalError("Error opening disk!");
        }
        TDiskCloser diskCloser{&wrapper};
        TImageFileCloser image{FileOpenUNC(imageFileName, fmOpenRead | fmShareDenyWrite)};
        if (image.handle == kInvalidHandle) {
            const std::string text = Format("error opening image file \"%s\"!", imageFileName);
            globalLogger().LogFmt(TLogLevel::ERROR, "%s", text);
            throw EFatalError(text);
        }
        const uint32_t blockSize = disk->getBlockSize();
        const int64_t imageSize = GetFileSizeUNC(imageFileName) / blockSize * blockSize;
        if (imageSize > 0) {
            result = restoreImageBlocks(*disk, wrapper, image.handle, imageSize);
        }
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        LogCaught(e);
        result = false;
    }
    // The wrapper counts on the disk it wraps.
    Log(TLogLevel::INFO, "Disk write errors: %d", disk->getErrorCounter());
    return result;
}

bool TRecovery::restoreImageBlocks(TDisk& disk, TCachedDisk& wrapper, int handle,
                                   int64_t imageSize) {
    const uint32_t blockSize = disk.getBlockSize();
    if (static_cast<uint64_t>(disk.getSize()) < static_cast<uint64_t>(imageSize) &&
        hasOption(ropt_CheckDiskFreeImageRestore)) {
        Log(TLogLevel::ERROR,
            "disk %s has a size of %s. That is not enough space to store the image file with a "
            "size of %s",
            disk.getName(), FormatByteSize(static_cast<uint64_t>(disk.getSize())),
            FormatByteSize(static_cast<uint64_t>(imageSize)));
        return false;
    }
    const int64_t chunkSize = DiskToolChunkSize(blockSize, FScanParams->ScanBurstSize);
    const int64_t imageBlocks = imageSize / blockSize;
    Log(TLogLevel::INFO, "Image file blockCount=%d ; disk.imgBlkCount=%d, bufSize=%d", imageBlocks,
        disk.getBlockCount(), chunkSize);
    // Only what fits is written: a disk smaller than the image ends where
    // the disk ends, which is told once below, not as failed writes past it.
    const int64_t fitting = std::min<int64_t>(imageSize, disk.getSize() / blockSize * blockSize);
    TFileChunkSource source(handle, static_cast<uint64_t>(fitting));
    // A failed chunk is written again block by block: only the blocks the
    // disk refuses stay unwritten.
    TDiskChunkSink sink(wrapper, TDiskChunkSink::OnFailure::rewriteSingly,
                        static_cast<size_t>(chunkSize));
    TChunkLoop loop(FClock, [this](double percent) { return fireProgressEvent(true, percent); });
    const TChunkLoop::TEnd end = loop.run(source, sink, static_cast<size_t>(chunkSize));
    if (end == TChunkLoop::TEnd::cancelled) {
        FCancelled = true;
    }
    // What the disk took, for the end message: an image larger than the disk
    // is written only as far as the disk reaches.
    ProcessedBytes = sink.bytesWritten();
    if (fitting < imageSize) {
        // The disk holds the image's beginning only; the caller asked
        // whether to go on, so that is a warning, not a fault.
        Log(TLogLevel::WARNING,
            "the image (%d bytes) is larger than disk %s (%d bytes): %d bytes were written, the "
            "last %d bytes of the image did not fit",
            imageSize, disk.getName(), disk.getSize(), sink.bytesWritten(),
            imageSize - disk.getSize());
    }
    if (sink.unwrittenBlocks() > 0) {
        Log(TLogLevel::ERROR, "%d blocks of the image could not be written to disk %s",
            sink.unwrittenBlocks(), disk.getName());
        sink.logUnwrittenRanges();
        return false;
    }
    return end != TChunkLoop::TEnd::stopped && fitting == imageSize;
}

}  // namespace kv
