#include "kvrecover_disktools.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "engine/disktools.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/recovery.h"
#include "engine/recoverydiags.h"
#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "kvrecover_interrupt.h"
#include "kvrecover_listener.h"
#include "kvrecover_media.h"
#include "kvrecover_names.h"

namespace kvtool {
namespace {

bool writesToDisk(TTool tool) {
    return tool == TTool::restoreImage || tool == TTool::copyDisk || tool == TTool::refreshDisk ||
           tool == TTool::wipeDisk;
}

const char* toolName(TTool tool) {
    switch (tool) {
        case TTool::makeImage:
            return "make-image";
        case TTool::restoreImage:
            return "restore-image";
        case TTool::copyDisk:
            return "copy";
        case TTool::refreshDisk:
            return "refresh";
        case TTool::wipeDisk:
            return "wipe-disk";
        case TTool::diagnose:
            return "diagnose";
        case TTool::none:
            break;
    }
    return "none";
}

// The sectors a RAID set loses past its shortest member (0 for any other
// disk).
int64_t raidCutSectors(kv::TDisk& disk) {
    const kv::TRAIDDisk* raid = kv::RAIDDiskBelow(&disk);
    if (raid == nullptr) {
        return 0;
    }
    for (const kv::TRAIDMemberIssue& issue : kv::CheckRAIDMembers(*raid)) {
        if (issue.kind == kv::TRAIDMemberIssue::Kind::shortMember) {
            return issue.cutBlocks;
        }
    }
    return 0;
}

// What stands at a path before a tool writes there: its change time tells
// whether the tool made the file anew.
struct TFileBefore {
    bool exists = false;
    struct stat st {};
};

TFileBefore fileBefore(const std::string& path) {
    TFileBefore before;
    before.exists = ::stat(path.c_str(), &before.st) == 0;
    return before;
}

// The bytes in the image file when this run made or replaced it; 0 when it
// did not (refused before the file was made, or the file could not be made).
int64_t imageBytesWritten(const std::string& path, const TFileBefore& before) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        return 0;
    }
    const bool untouched = before.exists && now.st_dev == before.st.st_dev &&
                           now.st_ino == before.st.st_ino &&
                           now.st_ctim.tv_sec == before.st.st_ctim.tv_sec &&
                           now.st_ctim.tv_nsec == before.st.st_ctim.tv_nsec;
    return untouched ? 0 : static_cast<int64_t>(now.st_size);
}

// What an image's side file says of it when it says the disk was not
// written whole (an image stopped before the disk's end): ", a partial
// image: ... holds N of the disk's M bytes"; "" otherwise.
std::string partialImageText(const std::string& image) {
    const std::string info = kv::StripFileExt(image) + "_info.txt";
    std::ifstream in(info);
    long long imageBytes = -1;
    long long diskBytes = -1;
    bool whole = true;
    for (std::string line; std::getline(in, line);) {
        std::sscanf(line.c_str(), "Disk size: %lld", &diskBytes);
        std::sscanf(line.c_str(), "Image size: %lld", &imageBytes);
        int written = 1;
        if (std::sscanf(line.c_str(), "Disk completely written to image: %d", &written) == 1) {
            whole = written != 0;
        }
    }
    if (whole || imageBytes < 0 || diskBytes < 0) {
        return "";
    }
    return kv::Format(", a partial image: its side file %s says it holds %d of the disk's %d bytes",
                      PrintableName(info), static_cast<int64_t>(imageBytes),
                      static_cast<int64_t>(diskBytes));
}

// Whether the image file named may be written: a new file, or an existing
// one the user confirmed replacing; a block device or anything else that is
// no file is refused. False with the line printed.
bool imageFileWritable(const TOptions& options) {
    const std::string& path = options.toolTarget;
    const TFileBefore before = fileBefore(path);
    if (!before.exists) {
        return true;
    }
    const std::string shown = PrintableName(path);
    if (S_ISBLK(before.st.st_mode)) {
        std::cerr << "kvrecover: " << shown
                  << " is a block device: --make-image writes an image file (--copy-to copies "
                     "a disk onto a disk)\n";
        return false;
    }
    if (!S_ISREG(before.st.st_mode)) {
        std::cerr << "kvrecover: " << shown
                  << " is not a file: --make-image writes an image file\n";
        return false;
    }
    if (!options.confirmed) {
        std::cerr << "kvrecover: " << shown << " exists" << partialImageText(path)
                  << "; --make-image would replace it: add --yes to confirm, or name a new "
                     "file\n";
        return false;
    }
    return true;
}

// The result line of a tool refused before it wrote anything: no counts of
// work not done.
void printRefused(const TOptions& options, const kv::TDisk& disk) {
    std::cout << kv::Format("kvrecover: tool=%s disk=%s result=failed",
                            std::string(toolName(options.tool)), PrintableName(disk.getName()))
              << std::endl;
}

// Why the device cannot take writes, in the system's words; "" when a block
// read from it was written back unchanged (the window's test write).
std::string notWritableReason(kv::TDisk& target, const std::string& path) {
    if (target.PerformTestWrite()) {
        return "";
    }
    int readOnly = 0;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        if (::ioctl(fd, BLKROGET, &readOnly) != 0) {
            readOnly = 0;
        }
        ::close(fd);
    }
    if (readOnly != 0) {
        return "it is read-only (write-protected, or attached read-only as losetup -r does)";
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "a block read from it could not be written back";
    }
    const int error = errno;
    const std::string system = std::strerror(error);
    if (error == EBUSY) {
        return "it is in use: another program holds it open (" + system + ")";
    }
    if (error == EACCES || error == EPERM) {
        return "no permission to write to it (" + system +
               "): writing to a disk needs administrator rights";
    }
    return system;
}

// Whether the tool may write to its target: not one the engine refuses (the
// source itself, a mounted disk, the system's), and one that takes a write.
// False with the reason and the result line printed, before any block of
// the work is written.
bool targetWritable(const TOptions& options, kv::TDisk& disk, kv::TDisk& target) {
    const std::string refusal = options.tool == TTool::restoreImage
                                    ? kv::RestoreRefusal(&disk, options.toolTarget)
                                : options.tool == TTool::copyDisk ? kv::CopyRefusal(&disk, &target)
                                                                  : kv::DiskWriteRefusal(&disk);
    const std::string path = options.tool == TTool::copyDisk ? options.toolTarget : options.medium;
    const std::string reason = refusal.empty() ? notWritableReason(target, path) : std::string();
    if (refusal.empty() && reason.empty()) {
        return true;
    }
    std::cerr << "kvrecover: "
              << (refusal.empty() ? "cannot write to " + PrintableName(path) + ": " + reason
                                  : "error: " + PrintableName(refusal))
              << "\n";
    printRefused(options, disk);
    return false;
}

// Runs one engine operation to its end and prints its result line.
int runEngineTool(const TOptions& options, kv::TDisk& disk,
                  const std::function<kv::TRecoveryThread*(kv::TRecovery&)>& start,
                  const kv::TDisk* target = nullptr) {
    const bool imaging = options.tool == TTool::makeImage;
    const TFileBefore imageBefore = imaging ? fileBefore(options.toolTarget) : TFileBefore{};
    TDriverListener listener(options.progress);
    kv::TRecovery engine;
    engine.setListener(&listener);
    listener.begin();
    const bool started = start(engine) != nullptr;
    if (started) {
        listener.wait(engine);
    }
    listener.endProgressLine();
    const bool ok = started && listener.lastSucceeded() && !engine.isCancelled();
    const bool cancelled = started && engine.isCancelled();
    const bool restoring = options.tool == TTool::restoreImage;
    const bool writesBlocks = restoring || options.tool == TTool::copyDisk;
    const kv::TDisk& written = target != nullptr ? *target : disk;
    // Refused by the engine before its first write (a disk that became
    // mounted, a copy onto a smaller disk): there is no work to count.
    if (writesBlocks && !ok && !cancelled && engine.ProcessedBytes == 0 &&
        written.getErrorCounter() == 0) {
        printRefused(options, disk);
        return 1;
    }
    // An image larger than the disk is written as far as the disk reaches.
    const int64_t blockSize = std::max<int64_t>(disk.getBlockSize(), 1);
    const int64_t imageBytes =
        restoring
            ? std::max<int64_t>(kv::GetFileSizeUNC(options.toolTarget), 0) / blockSize * blockSize
            : 0;
    const bool notFitted = started && !cancelled && imageBytes > disk.getSize();
    // An image whose unreadable sectors are zeros in it is made, but not whole.
    const int64_t unreadable = engine.imageUnreadableSectors();
    const int64_t missing = imaging ? raidCutSectors(disk) : 0;
    // Pieces of earlier images of this name whose run was killed: none of
    // them is an image of the whole disk.
    for (const kv::TSaveLeftover& piece : engine.imageLeftovers()) {
        std::cerr << "kvrecover: warning: " << PrintableName(piece.Path)
                  << (piece.Kind == kv::TSaveLeftover::TKind::record
                          ? " is the record a stopped run kept of the files it wrote whole, not "
                            "an image: remove it with the pieces it names\n"
                      : piece.Kind == kv::TSaveLeftover::TKind::wholeByRecord
                          ? " holds a whole image of the disk (its run recorded so), left without "
                            "its name by a run that was stopped: keep it under a name of yours, "
                            "or remove it\n"
                          : " is a cut piece of an image whose run was stopped before it ended, "
                            "not an image of the whole disk: remove it\n");
    }
    // Stopped by the user (a signal): no failure of the tool, but no
    // success either.
    std::cout << kv::Format("kvrecover: tool=%s disk=%s result=%s",
                            std::string(toolName(options.tool)), PrintableName(disk.getName()),
                            std::string(cancelled                             ? "cancelled"
                                        : notFitted                           ? "incomplete"
                                        : !ok                                 ? "failed"
                                        : imaging && unreadable + missing > 0 ? "incomplete"
                                                                              : "success"));
    if (imaging) {
        std::cout << kv::Format(" unreadable_sectors=%d", unreadable);
        if (missing > 0) {
            std::cout << kv::Format(" missing_sectors=%d", missing);
        }
    }
    if (notFitted) {
        std::cout << kv::Format(" image_bytes=%d written_bytes=%d not_fitted_bytes=%d", imageBytes,
                                engine.ProcessedBytes, imageBytes - disk.getSize());
    } else if (cancelled && writesBlocks) {
        std::cout << kv::Format(" written_bytes=%d", engine.ProcessedBytes);
    }
    // An image tells the bytes it holds, which are the disk's only when it
    // was read to its end.
    const int64_t bytes =
        imaging ? imageBytesWritten(options.toolTarget, imageBefore) : disk.getSize();
    std::cout << kv::Format(" bytes=%d disk_errors=%d", bytes, disk.getErrorCounter());
    // A copy's failed writes are counted on the disk written.
    if (target != nullptr) {
        std::cout << kv::Format(" target_errors=%d", target->getErrorCounter());
    }
    std::cout << std::endl;
    if (notFitted) {
        std::cerr << kv::Format(
            "kvrecover: warning: the image (%d bytes) is larger than the disk (%d bytes): %d "
            "bytes were written, up to the disk's end; the last %d bytes did not fit\n",
            imageBytes, disk.getSize(), engine.ProcessedBytes, imageBytes - disk.getSize());
    }
    if (cancelled && writesBlocks) {
        // Its old content and the new are mixed now: the user must know
        // before using it.
        const int64_t whole = restoring ? std::min(imageBytes, disk.getSize()) : disk.getSize();
        std::cerr << kv::Format(
            "kvrecover: warning: %s was written in part: %d of the %d bytes to write; the rest "
            "of it holds what it held before\n",
            PrintableName(restoring ? options.medium : options.toolTarget), engine.ProcessedBytes,
            whole);
    }
    if (imaging && bytes > 0 && bytes < disk.getSize()) {
        // Left in place: what was read is the user's to keep or delete.
        std::cerr << kv::Format(
                         "kvrecover: %s is a partial image: it holds %d of the disk's %d "
                         "bytes",
                         PrintableName(options.toolTarget), bytes, disk.getSize())
                  << (cancelled ? kv::Format("; its side file %s says so",
                                             PrintableName(kv::StripFileExt(options.toolTarget) +
                                                           "_info.txt"))
                                : std::string())
                  << "\n";
    }
    return ok && !notFitted ? 0 : 1;
}

// The kind of every block once, as the block map shows it: a block of a
// partition table or of the volume's structures keeps that kind unless it
// is bad, whatever the scan later says of it.
class TBlockCounts {
public:
    void report(kv::TDiskBlockKind kind, int64_t block) {
        if (kind == kv::dbkPartitionTable) {
            tables_.insert(block);
        } else if (kind == kv::dbkMetadata) {
            addMetadata(block);
        } else if (kind == kv::dbkBad) {
            ++counts_[kv::dbkBad];
            badTables_ += isTable(block) ? 1 : 0;
            badMetadata_ += isMetadata(block) ? 1 : 0;
        } else if (kind >= 0 && kind < kv::DiskBlockKindCount && !isTable(block) &&
                   !isMetadata(block)) {
            ++counts_[kind];
        }
    }
    int64_t count(kv::TDiskBlockKind kind) const {
        if (kind == kv::dbkPartitionTable) {
            return static_cast<int64_t>(tables_.size()) - badTables_;
        }
        if (kind != kv::dbkMetadata) {
            return counts_[kind];
        }
        int64_t blocks = 0;
        for (const auto& [first, last] : metadata_) {
            blocks += last - first + 1;
        }
        return blocks - badMetadata_;
    }

private:
    bool isTable(int64_t block) const { return tables_.count(block) != 0; }
    bool isMetadata(int64_t block) const {
        auto run = metadata_.upper_bound(block);
        return run != metadata_.begin() && std::prev(run)->second >= block;
    }
    // The volume tells its structures block by block in rising order, and
    // the scan tells those before the volume's data once more.
    void addMetadata(int64_t block) {
        if (isTable(block) || isMetadata(block)) {
            return;
        }
        auto run = metadata_.upper_bound(block);
        if (run != metadata_.begin() && std::prev(run)->second + 1 == block) {
            std::prev(run)->second = block;
        } else {
            metadata_[block] = block;
        }
    }

    std::array<int64_t, kv::DiskBlockKindCount> counts_{};
    std::set<int64_t> tables_;
    std::map<int64_t, int64_t> metadata_;  // first block -> last block
    int64_t badTables_ = 0;
    int64_t badMetadata_ = 0;
};

// The volumes that told the kinds of their blocks, by the first block of the
// disk they lie on: the partition's, 0 for the disk itself.
using TVolumesFound = std::map<int64_t, std::string>;

// One line for each of the disk's partitions the scan reached, with the
// file system found in it, or for the disk itself when it has none. A
// volume not mounted is no error of the disk (its blocks are counted
// unknown); a note says so, and names its kind when that is plain.
void printVolumesFound(kv::TDisk& disk, const TVolumesFound& found, int64_t reached,
                       const std::vector<kv::TRecoveryDiags::TMountRefusal>& refusals) {
    const auto print = [&](kv::TDisk& volume, int number, int64_t first, int64_t last) {
        if (first >= reached) {
            return;
        }
        const auto it = found.find(first);
        std::cout << kv::Format(
                         "kvrecover: partition n=%d first_block=%d last_block=%d fs=%s name=%s",
                         number, first, last, it == found.end() ? std::string("none") : it->second,
                         PrintableName(volume.getName()))
                  << "\n";
        if (it != found.end()) {
            return;
        }
        const auto refused =
            std::find_if(refusals.begin(), refusals.end(),
                         [first](const auto& refusal) { return refusal.baseBlock == first; });
        if (refused != refusals.end()) {
            // Found, but what it states of itself does not fit the medium.
            std::cerr << "kvrecover: warning: " << PrintableName(volume.getName()) << ": a "
                      << kv::FileSystemName(refused->type) << " volume lies here, but "
                      << PrintableName(refused->reason) << "; its blocks are counted unknown\n";
            return;
        }
        std::cerr << "kvrecover: note: " << PrintableName(volume.getName())
                  << ": no file system this program "
                  << "reads was found; its blocks are counted unknown";
        if (const kv::TForeignKind kind = kv::ForeignKindOf(volume); !kind.name.empty()) {
            std::cerr << " (it is " << kind.name << ")";
        } else {
            // A reader that found its file system there and did not take it
            // says why.
            for (const std::string& refusal : kv::MountRefusals(&volume)) {
                std::cerr << " (" << PrintableName(refusal) << ")";
            }
        }
        std::cerr << "\n";
    };
    const int count = disk.isWholePhysicalDisk() ? disk.getPartitionCount() : 0;
    if (count == 0) {
        print(disk, 0, 0, static_cast<int64_t>(disk.getBlockCount()) - 1);
    }
    for (int i = 0; i < count; ++i) {
        if (auto* partition = dynamic_cast<kv::TPartition*>(disk.getPartition(i))) {
            print(*partition, i + 1, partition->firstBlock, partition->lastBlock);
        }
    }
}

// The blocks of the disk's bad-block list.
int64_t blocksListedBad(kv::TDisk& disk) {
    const kv::TBadBlockMan* bad = disk.badBlocks();
    int64_t blocks = 0;
    for (int i = 0; bad != nullptr && i < bad->getCount(); ++i) {
        const kv::TBadBlockEntry* entry = bad->getEntry(i);
        blocks += entry->toBlock - entry->fromBlock + 1;
    }
    return blocks;
}

int diagnose(const TOptions& options, kv::TDisk& disk) {
    kv::TRecoveryDiags diags;
    TDriverListener listener(options.progress);
    diags.setDisk(&disk);
    // The partition tables are told once, before the scan classifies every
    // block (those blocks among them).
    TBlockCounts counts;
    TVolumesFound found;
    diags.OnBlockInfo = [&counts, &found](kv::TRecoveryDiags* sender, kv::TDiskBlockKind kind,
                                          int64_t block) {
        counts.report(kind, block);
        if (sender->getVolume() != nullptr) {
            found[sender->getVolumeBaseBlock()] = kv::FileSystemName(sender->getVolumeType());
        }
    };
    // A signal is answered within the idle interval, between bursts and
    // while a volume's structures are told, not only at the progress line.
    diags.OnIdle = [&diags](kv::TRecoveryDiags*) {
        if (InterruptSignal() != 0) {
            diags.stopScan();
        }
    };
    diags.automount();
    diags.OnProgress = [&listener, &diags](kv::TRecoveryDiags*, int32_t, int64_t block,
                                           int64_t count) {
        if (!listener.RecoveryProgress(count > 0 ? 100.0 * static_cast<double>(block) / count
                                                 : 0.0)) {
            diags.stopScan();  // interrupted
        }
    };
    if (InterruptSignal() == 0) {
        diags.startScan();
    }
    listener.endProgressLine();
    // A disk none of whose blocks could be read was not diagnosed: every
    // count would be a guess (a VMDK whose extent is missing, a dead disk).
    const bool noneRead = disk.getBlockCount() > 0 &&
                          blocksListedBad(disk) >= static_cast<int64_t>(disk.getBlockCount());
    const bool finished = diags.isFinished() && !noneRead;
    std::cout << kv::Format(
                     "kvrecover: tool=diagnose disk=%s result=%s blocks=%d block_size=%d "
                     "used=%d free=%d metadata=%d bad=%d unknown=%d partition_table=%d",
                     PrintableName(disk.getName()),
                     std::string(finished                 ? "success"
                                 : InterruptSignal() != 0 ? "cancelled"
                                                          : "failed"),
                     disk.getBlockCount(), disk.getBlockSize(), counts.count(kv::dbkUsed),
                     counts.count(kv::dbkFree), counts.count(kv::dbkMetadata),
                     counts.count(kv::dbkBad), counts.count(kv::dbkUnknown),
                     counts.count(kv::dbkPartitionTable))
              << std::endl;
    if (noneRead) {
        std::cerr << "kvrecover: error: no block of " << PrintableName(disk.getName())
                  << " could be read\n";
    }
    printVolumesFound(disk, found, diags.getScanBlock(), diags.getMountRefusals());
    if (const kv::TBadBlockMan* bad = disk.badBlocks()) {
        for (int i = 0; i < bad->getCount(); ++i) {
            const kv::TBadBlockEntry* entry = bad->getEntry(i);
            std::cout << kv::Format("kvrecover: bad_blocks first=%d last=%d", entry->fromBlock,
                                    entry->toBlock)
                      << "\n";
        }
    }
    return finished ? 0 : 1;
}

}  // namespace

int RunDiskTool(kv::TDisk& disk, TMedia& media, const TOptions& options) {
    if (writesToDisk(options.tool) && !options.confirmed) {
        std::cerr << "kvrecover: --" << toolName(options.tool) << " overwrites "
                  << (options.tool == TTool::copyDisk ? options.toolTarget : options.medium)
                  << "; add --yes to confirm\n";
        return 1;
    }
    if (options.tool == TTool::makeImage && !imageFileWritable(options)) {
        return 1;
    }
    kv::TDisk* written = &disk;
    std::string problem;
    if (options.tool == TTool::copyDisk) {
        written = media.open(options.toolTarget, problem);
        if (written == nullptr) {
            std::cerr << "kvrecover: " << problem << "\n";
            return 1;
        }
    }
    if (writesToDisk(options.tool) && !media.isBlockDevice(written)) {
        std::cerr
            << "kvrecover: "
            << (options.tool == TTool::copyDisk ? options.toolTarget : options.medium)
            << " is not a block device; the tools that write work on block devices (attach an "
               "image with losetup to write to it)\n";
        return 1;
    }
    if (writesToDisk(options.tool) && !targetWritable(options, disk, *written)) {
        return 1;
    }
    // The engine states its refusals (a mounted disk, the system disk, an
    // image stored on the disk) only in the log.
    ShowErrorLogLines();
    switch (options.tool) {
        case TTool::makeImage:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startCreateImageFile(&disk, options.toolTarget);
            });
        case TTool::restoreImage:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startRestoreImageFile(&disk, options.toolTarget);
            });
        case TTool::copyDisk:
            return runEngineTool(
                options, disk,
                [&](kv::TRecovery& engine) { return engine.startCopyDisk(&disk, written); },
                written);
        case TTool::refreshDisk:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startRefreshDisk(&disk);
            });
        case TTool::wipeDisk:
            return runEngineTool(
                options, disk, [&](kv::TRecovery& engine) { return engine.startWipeDisk(&disk); });
        case TTool::diagnose:
            return diagnose(options, disk);
        case TTool::none:
            break;
    }
    return 1;
}

}  // namespace kvtool
