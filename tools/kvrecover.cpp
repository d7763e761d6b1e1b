// kvrecover: a recovery on a disk image from the command line, driven
// through the engine's public interface the way the user interface drives
// it, and timed. It opens the image as a disk, mounts it through the engine,
// optionally scans it, saves every item found (or the mounted volume's tree)
// into a folder with the engine's save thread, and prints one summary line
// per medium recovered:
//
//   kvrecover: items=N folders=N files_saved=N bytes=N errors=N
//              scan_seconds=S save_seconds=S MB/s=R fs=KEY partition=P
//
// (on one line), where items and folders are what the save counted in the
// selection, files_saved and bytes what it wrote, errors the fatal errors of
// the engine's threads, and MB/s the bytes written per second of saving
// (1 MB = 1,000,000 bytes); fs is the key of the file system mounted
// ("dummy" for none); P is the partition's number, 0 for the whole image.
//
// After a scan it also prints one line per lost partition the scan added to
// the disk and one per volume it found (rebuilt or mounted):
//
//   kvrecover: lost_volume first_block=N last_block=N name=NAME
//   kvrecover: volume class=CLASS reconstructed=0|1 name=NAME
//
// and, with --list, one line per item of the result tree, folders loaded:
//
//   kvrecover: item F|D live|deleted SIZE PATH
//
// Usage: kvrecover IMAGE [--partition N] [--scan deleted|lost|lostvolumes]
//                        [--fs LIST] [--save DIR] [--list]
// An image with a partition table is recovered a partition at a time, as
// the window lists them, each saved into DIR/partitionN; --partition names
// one (numbered from 1 in the table's order, 0 for the whole image), saved
// into DIR itself. All readers are registered, as in the application, so
// whatever volume a medium holds is mounted. LIST chooses what a scan looks
// for, as the user does in the wizard: a comma-separated choice among fat,
// ext2, hfs, ntfs and raw (carving); by default all of them. A destination
// on the image itself is refused. Exit code 0 on success, 1 when no volume
// was recognised (without a scan), an engine thread failed or the image or
// destination cannot be used, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/batchlistener.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/savepath.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "kvrecover_raid.h"
#include "readers/registerall.h"

namespace {

using Clock = std::chrono::steady_clock;

// The answers of a user who lets everything run (see TBatchListener), who
// is told when the destination is full.
class TDriverListener : public kv::TBatchListener {
public:
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override {
        std::cerr << "kvrecover: destination full at " << fileName << " (" << bytesNeeded
                  << " bytes needed)\n";
        return 1;
    }
};

struct TOptions {
    std::string image;
    std::string saveFolder;
    bool scan = false;
    // The partition to recover: -1 each in turn, 0 the whole image.
    int partition = -1;
    bool list = false;
    kv::TScanType scanType = kv::scanDeletedFiles;
    std::set<std::string> fileSystems{"fat", "ext2", "hfs", "ntfs", "iso", "raw"};
    kvrecover::TRaidOptions raid;
};

int usage(const std::string& problem) {
    std::cerr << "kvrecover: " << problem << "\n"
              << "usage: kvrecover IMAGE [--partition N] [--scan deleted|lost|lostvolumes] "
                 "[--fs LIST] [--save DIR] [--list] [RAID options]\n"
              << "       kvrecover --raid-member PATH ... [RAID options] [other options]\n"
              << "       LIST: comma-separated among fat, exfat, ext2, hfs, ntfs, iso, raw\n";
    return 2;
}

bool parseArguments(int argc, char** argv, TOptions& options, std::string& problem) {
    const std::set<std::string> known{"fat", "ext2", "hfs", "ntfs", "iso", "raw"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--scan" && hasValue) {
            const std::string kind = argv[++i];
            options.scan = true;
            if (kind == "deleted") {
                options.scanType = kv::scanDeletedFiles;
            } else if (kind == "lost") {
                options.scanType = kv::scanLostFiles;
            } else if (kind == "lostvolumes") {
                options.scanType = kv::scanLostVolumes;
            } else {
                problem = "unknown scan \"" + kind + "\"";
                return false;
            }
        } else if (arg == "--fs" && hasValue) {
            options.fileSystems.clear();
            std::istringstream list(argv[++i]);
            std::string name;
            while (std::getline(list, name, ',')) {
                if (known.count(name) == 0) {
                    problem = "unknown file system \"" + name + "\"";
                    return false;
                }
                options.fileSystems.insert(name);
            }
        } else if (arg == "--partition" && hasValue) {
            const std::string number = argv[++i];
            if (number.empty() || number.size() > 4 ||
                number.find_first_not_of("0123456789") != std::string::npos) {
                problem = "bad partition number \"" + number + "\"";
                return false;
            }
            options.partition = std::stoi(number);
        } else if (kvrecover::parseRaidOption(argc, argv, i, options.raid, problem)) {
            if (!problem.empty()) {
                return false;
            }
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--save" && hasValue) {
            options.saveFolder = argv[++i];
        } else if (!arg.starts_with("--") && options.image.empty()) {
            options.image = arg;
        } else {
            problem = "unexpected argument \"" + arg + "\"";
            return false;
        }
    }
    if (options.image.empty() && !options.raid.given()) {
        problem = "no image given";
        return false;
    }
    return true;
}

// The set of file-system types chosen for a scan.
kv::TFileSystemSet chosenFileSystems(const std::set<std::string>& chosen) {
    kv::TFileSystemSet set = 0;
    for (int type = 0; type < kv::FileSystemTypeCount; ++type) {
        if (chosen.count(kv::FileSystemKeys[type]) != 0) {
            set |= kv::fileSystemBit(static_cast<kv::TFileSystemType>(type));
        }
    }
    return set;
}

// The lost partitions on the disk and the volumes the scan found.
void printFound(kv::TRecovery& engine, kv::TDisk& disk) {
    kv::TDisk* inner = disk.getInnermostDisk();
    for (int i = 0; i < inner->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<kv::TPartition*>(inner->getPartition(i));
        if (partition != nullptr && partition->isLost()) {
            std::cout << kv::Format("kvrecover: lost_volume first_block=%d last_block=%d name=%s",
                                    partition->firstBlock, partition->lastBlock,
                                    partition->getName())
                      << "\n";
        }
    }
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        kv::TVolume* volume = engine.getVolume(i);
        std::cout << kv::Format("kvrecover: volume class=%s reconstructed=%d name=%s",
                                std::string(volume->ClassName()),
                                volume->hasFlags(kv::flag_fsreconstructed) ? 1 : 0,
                                volume->getName())
                  << "\n";
    }
}

// Every item below the folder, loading folders as it goes (depth-limited).
void printItems(kv::TVolumeItem* folder, const std::string& prefix, int depth) {
    if (depth > 32 || !folder->isContainer()) {
        return;
    }
    if (folder->getChildCount(true) == 0) {
        folder->addChildren(0, 0);
    }
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        const std::string path = prefix + "/" + child->getName();
        std::cout << kv::Format("kvrecover: item %s %s %d %s", child->isContainer() ? "D" : "F",
                                child->hasStatus(kv::DELETED) ? "deleted" : "live",
                                child->isContainer() ? 0 : child->getSize(), path)
                  << "\n";
        printItems(child, path, depth + 1);
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Recovers one medium (the image or one of its partitions) into the folder
// and prints its summary line.
int recoverMedium(kv::TRecovery& engine, TDriverListener& listener, kv::TDisk* medium,
                  const TOptions& options, const std::string& saveFolder, int number) {
    if (!engine.setDisk(medium)) {
        std::cerr << "kvrecover: cannot open " << medium->getName() << "\n";
        engine.setDisk(nullptr);
        return 1;
    }
    if (!saveFolder.empty() && !kv::IsSavePathSafe(saveFolder, medium)) {
        std::cerr << "kvrecover: cannot save into " << saveFolder
                  << ": it lies on the medium being recovered; choose a folder on another disk\n";
        engine.setDisk(nullptr);
        return 1;
    }

    double scanSeconds = 0.0;
    if (options.scan) {
        engine.FScanType = options.scanType;
        engine.FFileSystems = chosenFileSystems(options.fileSystems);
        const Clock::time_point start = Clock::now();
        listener.runOperation(engine, &kv::TRecovery::startScan);
        scanSeconds = secondsSince(start);
    } else {
        engine.openDiskAsVolume(true);
    }

    int result = 0;
    kv::TVolumeItem* root = engine.getRootItem();
    if (!options.scan && engine.getAnalyseVolumeFSType() == kv::fsNone) {
        std::cerr << "kvrecover: no file system recognised on " << medium->getName() << "\n";
        root = nullptr;
        result = 1;
    }

    if (options.scan) {
        printFound(engine, *medium);
    }
    if (options.list && root != nullptr) {
        printItems(root, "", 0);
    }

    // The selection: every row of the root folder, as the user ticks them in
    // the table.
    kv::TVolumeItemList selection;
    if (root != nullptr) {
        kv::TVolumeTableModel table(&engine, root, nullptr);
        for (int row = 0; row < table.getRowCount(); ++row) {
            if (auto* item = dynamic_cast<kv::TVolumeItem*>(table.getRowObject(row))) {
                selection.Add(item);
            }
        }
    }

    double saveSeconds = 0.0;
    int64_t items = 0;
    int64_t folders = 0;
    if (!saveFolder.empty()) {
        engine.FSaveFolder = saveFolder;
        engine.setOption(true, kv::ropt_UseOverallSize);
        const Clock::time_point start = Clock::now();
        listener.begin();
        if (engine.startSave(selection) != nullptr) {
            listener.wait(engine);
        }
        saveSeconds = secondsSince(start);
        items = engine.getCalcParams()->FileCount;
        folders = engine.getCalcParams()->FolderCount;
    } else {
        kv::TCalcOverAllSizeParams count(engine.getOptions());
        selection.calcOverallSize(count);
        items = count.FileCount;
        folders = count.FolderCount;
    }
    const int64_t bytes = engine.ProcessedBytes;
    const double rate = saveSeconds > 0.0 ? static_cast<double>(bytes) / 1e6 / saveSeconds : 0.0;
    std::cout << kv::Format(
                     "kvrecover: items=%d folders=%d files_saved=%d bytes=%d errors=%d "
                     "scan_seconds=%.3f save_seconds=%.3f MB/s=%.2f fs=%s partition=%d",
                     items, folders, engine.ProcessedFiles, bytes, engine.getFatalErrorCounter(),
                     scanSeconds, saveSeconds, rate,
                     std::string(kv::FileSystemKeys[engine.getAnalyseVolumeFSType()]), number)
              << std::endl;
    if (engine.getFatalErrorCounter() > 0) {
        result = 1;
    }
    engine.setDisk(nullptr);
    return result;
}

int run(const TOptions& options) {
    kv::RegisterAllReaders();
    const std::unique_ptr<kv::TDisk> opened = kvrecover::openMedium(options.image, options.raid);
    if (opened == nullptr) {
        return 1;
    }
    kv::TDisk& image = *opened;
    image.scanPartitionTable();
    const int partitions = image.getPartitionCount();
    if (options.partition > partitions) {
        std::cerr << "kvrecover: " << options.image << " has no partition " << options.partition
                  << " (it has " << partitions << ")\n";
        return 1;
    }
    TDriverListener listener;
    kv::TRecovery engine;
    engine.setListener(&listener);

    // The media to recover, by number: the one named, else every partition
    // in turn, else the whole image.
    std::vector<int> numbers;
    if (options.partition >= 0) {
        numbers.push_back(options.partition);
    } else if (partitions == 0) {
        numbers.push_back(0);
    } else {
        for (int number = 1; number <= partitions; ++number) {
            numbers.push_back(number);
        }
    }
    int result = 0;
    for (const int number : numbers) {
        kv::TDisk* medium = number == 0 ? &image : image.getPartition(number - 1);
        if (medium == nullptr) {
            continue;
        }
        std::string saveFolder = options.saveFolder;
        if (!saveFolder.empty() && options.partition < 0 && partitions > 0) {
            saveFolder += "/partition" + std::to_string(number);
        }
        result =
            std::max(result, recoverMedium(engine, listener, medium, options, saveFolder, number));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    std::string problem;
    if (!parseArguments(argc, argv, options, problem)) {
        return usage(problem);
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "kvrecover: " << e.what() << "\n";
        return 1;
    }
}
