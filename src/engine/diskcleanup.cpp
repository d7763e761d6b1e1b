// Free-space clean-up of a mounted volume: the free space is filled with
// zero bytes in files of the folder "cufiles" below the mount point, which
// are deleted again afterwards. Every fill file is synced before it is
// closed, so the zeros reach the medium and not only the page cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/disktools.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Fills the free space of a mounted volume with zeros and then removes what it created.
// doCleanupDisk owns one TCleanupRun, which cleanupVolume prepares and hands to the steps in a
// fixed order: big files take nearly all the space, small files of one block take what is left,
// then the deletion gives it all back. The fill files must stay on the volume until both fill
// steps are over, because deleting one earlier would free blocks for the next to reuse. The steps
// report through the run: a cancel or an error is noted there, and the final result is read from
// it.
constexpr int64_t kCleanupBufferSize = 4194304;

// Creates a new fill file; never follows a symbolic link and never takes
// over a file that is already there.
int createFillFile(const std::string& path) {
    int fd;
    // A signal can interrupt the open before it has done anything, so only EINTR is tried again;
    // an existing name fails with EEXIST and goes back to the caller as a negative descriptor.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One write of up to size bytes; the bytes written (0 on an error, with
// errno kept).
int64_t writeSome(int fd, const uint8_t* buffer, int64_t size) {
    int64_t done = 0;
    // A write may take only part of the bytes, so the loop asks for the rest. A result below size
    // therefore means that the system refused more or took nothing, not merely that one call was
    // short.
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    return done;
}

// The store folder as a real folder of the volume at the mount point: not a
// link, not on another file system.
bool isStoreFolderOfVolume(const std::string& folder, const std::string& mountPoint) {
    struct stat store {};
    struct stat volume {};
    // lstat looks at the folder's own entry, so a symbolic link fails the S_ISDIR test even when
    // it points to a folder. Equal device numbers then show that the zeros will land on the volume
    // to be filled.
    return ::lstat(folder.c_str(), &store) == 0 && S_ISDIR(store.st_mode) &&
           ::stat(mountPoint.c_str(), &volume) == 0 && store.st_dev == volume.st_dev;
}

}  // namespace

struct TRecovery::TCleanupRun {
    std::string storePath;  // ends with "/"
    int64_t freeBytes = 0;
    uint32_t blockSize = 512;
    TAlignedBuffer buffer;
    int64_t bytesWritten = 0;
    double percent = 0.0;
    // Holds only files this run has created, so the deletion touches nothing else.
    std::vector<std::string> bigFiles;
    int64_t smallFileCount = 0;
    bool userCancel = false;
    // Once set it stays set: the run carries on to the deletion, but its result is false.
    bool error = false;
    std::unique_ptr<TProgressCadence> cadence;

    std::string smallFileName(int64_t number) const {
        return storePath + "cufile." + std::to_string(number);
    }
};

TRecoveryThread* TRecovery::startCleanupDisk(TDisk* disk) {
    return startRecoveryThread(
        [this, disk] { return TCleanupDiskRecoveryThread::create(this, disk); });
}

bool TRecovery::doCleanupDisk(TDisk* disk) {
    FCancelled = false;
    TCleanupRun run;
    // The null test comes first, so cleanupVolume can take the disk by reference.
    const bool result = disk != nullptr && cleanupVolume(*disk, run);
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "doCleanupDisk: no disk given");
    }
    FCancelled = run.userCancel;
    Log(TLogLevel::INFO, "Result=%d; userCancel=%d", result ? 1 : 0, run.userCancel ? 1 : 0);
    return result;
}

bool TRecovery::cleanupVolume(TDisk& disk, TCleanupRun& run) {
    if (disk.isWholePhysicalDisk()) {
        Log(TLogLevel::ERROR, "Cannot cleanup a physical disk!");
        return false;
    }
    std::string mountPoint = disk.getMountPoint();
    // This test also protects mountPoint.back() below, which is undefined for an empty string.
    if (mountPoint.empty()) {
        Log(TLogLevel::ERROR, "Cannot cleanup an unmounted volume!");
        return false;
    }
    // Both forms of a mount point give one slash: "/" becomes "/cufiles/" and "/mnt/a" becomes
    // "/mnt/a/cufiles/".
    const std::string base = mountPoint.back() == '/' ? mountPoint : mountPoint + "/";
    run.storePath = base + "cufiles/";
    int64_t total = 0;
    // The free bytes only scale the progress; the fill itself goes on until the system takes no
    // more.
    GetDiskSpaceUNC(mountPoint, total, run.freeBytes);
    Log(TLogLevel::INFO,
        "disk=%s (%s); freeSpace=%d (%s); disk.whole=%d; mountpoint=%s; storePath=%s",
        disk.getName(), FormatByteSize(static_cast<uint64_t>(disk.getSize())), run.freeBytes,
        FormatByteSize(static_cast<uint64_t>(run.freeBytes)), disk.isWholePhysicalDisk() ? 1 : 0,
        mountPoint, run.storePath);
    run.buffer = AllocAlignedBuffer(kCleanupBufferSize);
    if (!run.buffer) {
        Log(TLogLevel::ERROR, "Could not allocate %d bytes page aligned mem. Exiting",
            kCleanupBufferSize);
        return false;
    }
    // Each fill write takes its bytes from this buffer and nothing changes it afterwards, so this
    // call decides what the files contain.
    std::memset(run.buffer.get(), 0, kCleanupBufferSize);
    // A block size of 0 would make the small pieces empty: writing 0 of 0 bytes never counts as
    // short, and the fill loops would not end.
    run.blockSize = std::max<uint32_t>(disk.getBlockSize(), 1);
    run.cadence = std::make_unique<TProgressCadence>(FClock);
    // The final slash is cut off because lstat on a path ending in one would follow a symbolic
    // link and miss it.
    const std::string folder = run.storePath.substr(0, run.storePath.size() - 1);
    if (!ForceDirectoriesUNC(folder) || !isStoreFolderOfVolume(folder, mountPoint)) {
        Log(TLogLevel::ERROR, "Cannot cleanup: %s is not a folder of the volume at %s.", folder,
            mountPoint);
        return false;
    }
    if (!cleanupFillBigFiles(run)) {
        return false;
    }
    if (!run.userCancel) {
        cleanupFillSmallFiles(run);
    }
    fireProgressEvent(true, 90.0);
    Log(TLogLevel::INFO,
        "All write operations finished. %d bytes (%s) written. SmallFileCount=%d. Deleting "
        "created files now.",
        run.bytesWritten, FormatByteSize(static_cast<uint64_t>(run.bytesWritten)),
        run.smallFileCount);
    cleanupDeleteFiles(run);
    // A cancel during the deletion can leave files in the folder, so a folder that cannot be
    // removed then is not counted as an error.
    if (!RemoveDirUNC(folder) && !run.userCancel) {
        Log(TLogLevel::ERROR, "Error deleting %s", folder);
        run.error = true;
    }
    Log(TLogLevel::INFO, "All created files deleted. Cleanup finished.");
    return !run.error && !run.userCancel;
}

bool TRecovery::cleanupProgress(TCleanupRun& run, const char* cancelText) {
    // Callers may ask after every write: the event is fired only when the cadence says so, and the
    // other calls return true at once.
    if (!run.cadence->due()) {
        return true;
    }
    if (!fireProgressEvent(true, run.percent)) {
        Log(TLogLevel::INFO, "%s", cancelText);
        run.userCancel = true;
        return false;
    }
    run.cadence->restart();
    return true;
}

bool TRecovery::cleanupFillBigFiles(TCleanupRun& run) {
    // A file system that limits a file's size (FAT: 4 GiB) stops one big
    // file long before the volume is full: another big file takes the rest.
    for (int index = 0; !run.userCancel; ++index) {
        const std::string path =
            run.storePath + "cufile.bin" + (index == 0 ? std::string() : std::to_string(index));
        ::unlink(path.c_str());
        const int fd = createFillFile(path);
        if (fd < 0) {
            Log(TLogLevel::ERROR, "Error creating file %s", path);
            // Without the first file nothing can be filled and the step fails. A later file that
            // cannot be created only ends this step, and the small files still follow.
            if (index == 0) {
                return false;
            }
            break;
        }
        run.bigFiles.push_back(path);
        int lastError = 0;
        // Large pieces come first for speed. When one falls short, pieces of one block go on in
        // the same file, to use a remainder too small for another large piece.
        for (int64_t piece : {kCleanupBufferSize, static_cast<int64_t>(run.blockSize)}) {
            while (!run.userCancel) {
                // Cleared so that a short write which sets no error cannot leave an old EFBIG
                // behind and start another file.
                errno = 0;
                const int64_t written = writeSome(fd, run.buffer.get(), piece);
                lastError = errno;
                run.bytesWritten += written;
                // This step covers 0 to 80 percent: 25 GB written of 100 GB free gives 20.
                run.percent = run.freeBytes > 0 ? static_cast<double>(run.bytesWritten) * 80.0 /
                                                      static_cast<double>(run.freeBytes)
                                                : 0.0;
                // The return value is not needed, because both loops test userCancel. After a
                // cancel the file is still synced and closed.
                cleanupProgress(run, "User canceled cleanup operation (bigfile)");
                if (written < piece) {
                    break;
                }
            }
        }
        // Write errors that the system meets only when it empties its cache show up here.
        if (::fdatasync(fd) != 0) {
            Log(TLogLevel::ERROR, "Error syncing %s", path);
            run.error = true;
        }
        ::close(fd);
        // Only the size limit leads to another file. With 10 GiB free on FAT, cufile.bin and
        // cufile.bin1 stop at about 4 GiB each, and cufile.bin2 ends on the full volume.
        if (lastError != EFBIG) {
            break;
        }
    }
    Log(TLogLevel::INFO, "Big file write operation finished. %d bytes (%s) written.",
        run.bytesWritten, FormatByteSize(static_cast<uint64_t>(run.bytesWritten)));
    return true;
}

void TRecovery::cleanupFillSmallFiles(TCleanupRun& run) {
    const auto piece = static_cast<int64_t>(run.blockSize);
    // Ends when no file can be created, when one cannot take a whole block, or on a cancel. The
    // first two are the expected end of a full volume and set no error. The percentage stays where
    // the big files left it.
    for (;;) {
        const std::string path = run.smallFileName(run.smallFileCount);
        const int fd = createFillFile(path);
        if (fd < 0) {
            break;
        }
        // Counted before the write, so a file that stays empty is deleted too. The names in use
        // are always numbers 0 to smallFileCount - 1.
        ++run.smallFileCount;
        const int64_t written = writeSome(fd, run.buffer.get(), piece);
        run.bytesWritten += written;
        if (written > 0 && ::fdatasync(fd) != 0) {
            Log(TLogLevel::ERROR, "Error syncing %s", path);
            run.error = true;
        }
        ::close(fd);
        if (!cleanupProgress(run, "User canceled cleanup operation (smallfiles)") ||
            written < piece) {
            break;
        }
    }
}

void TRecovery::cleanupDeleteFiles(TCleanupRun& run) {
    for (const std::string& path : run.bigFiles) {
        // A file that cannot be deleted marks the run as failed, but the others are still tried.
        if (!DeleteFileUNC(path)) {
            Log(TLogLevel::ERROR, "Error deleting %s", path);
            run.error = true;
        }
    }
    for (int64_t i = 1; i <= run.smallFileCount; ++i) {
        const std::string path = run.smallFileName(i - 1);
        if (!DeleteFileUNC(path)) {
            Log(TLogLevel::ERROR, "Error deleting %s", path);
            run.error = true;
        }
        // Covers the last 10 percent. Counting from 1 makes the last file reach 100: with 4 files
        // the values are 92.5, 95, 97.5 and 100.
        run.percent = static_cast<double>(i) * 10.0 / static_cast<double>(run.smallFileCount) + 90;
        if (!cleanupProgress(run, "User canceled cleanup operation (smallfiles)")) {
            break;
        }
    }
}

}  // namespace kv
