// kvrecover: whole-program timing of a recovery on a disk image, driven
// through the engine's public interface the way the user interface drives
// it. It opens the image as a disk, mounts it through the engine, optionally
// scans it, saves every item found (or the mounted volume's tree) into a
// folder with the engine's save thread, and prints one summary line:
//
//   kvrecover: items=N folders=N files_saved=N bytes=N errors=N
//              scan_seconds=S save_seconds=S MB/s=R fs=KEY
//
// (on one line), where items and folders are what the save counted in the
// selection, files_saved and bytes what it wrote, errors the fatal errors of
// the engine's threads, and MB/s the bytes written per second of saving
// (1 MB = 1,000,000 bytes); fs is the key of the file system mounted
// ("dummy" for none).
//
// Usage: kvrecover IMAGE [--scan deleted|lost|lostvolumes] [--fs LIST] [--save DIR]
// All readers are registered, as in the application, so whatever volume the
// image holds is mounted. LIST chooses what a scan looks for, as the user
// does in the wizard: a comma-separated choice among fat, ext2, hfs, ntfs, iso
// and raw (carving); by default all of them. Exit code 0 on success, 1 when no
// volume was recognised (without a scan) or an engine thread failed, 2 on a
// usage error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carving/rawanalyser.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fat.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/ntfs/ntfsvolume.h"

namespace {

using Clock = std::chrono::steady_clock;

// The answers of a user who lets everything run: go on, keep both files
// (the engine renames by default), stop when the destination is full.
class TDriverListener : public kv::IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(kv::TRecoveryThread*) override {
        std::lock_guard guard(lock_);
        finished_ = true;
        changed_.notify_all();
    }
    void RecoveryItemStatus(const std::string&) override {}
    kv::TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return kv::oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(kv::TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override {
        std::cerr << "kvrecover: destination full at " << fileName << " (" << bytesNeeded
                  << " bytes needed)\n";
        return 1;
    }
    void RecoveryStatistics(kv::TRecoveryStatistic*) override {}

    // Runs the operation that start begins on the engine's worker thread and
    // waits until its body has finished.
    void runOperation(kv::TRecovery& engine, kv::TRecoveryThread* (kv::TRecovery::*start)()) {
        begin();
        (engine.*start)();
        wait(engine);
    }
    void begin() {
        std::lock_guard guard(lock_);
        finished_ = false;
    }
    void wait(kv::TRecovery& engine) {
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return finished_; });
        }
        // The body has ended; free the thread.
        engine.waitForActiveRecoveryThread();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
};

struct TOptions {
    std::string image;
    std::string saveFolder;
    bool scan = false;
    kv::TScanType scanType = kv::scanDeletedFiles;
    std::set<std::string> fileSystems{"fat", "ext2", "hfs", "ntfs", "iso", "raw"};
};

int usage(const std::string& problem) {
    std::cerr << "kvrecover: " << problem << "\n"
              << "usage: kvrecover IMAGE [--scan deleted|lost|lostvolumes] [--fs LIST] "
                 "[--save DIR]\n"
              << "       LIST: comma-separated among fat, ext2, hfs, ntfs, iso, raw\n";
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
        } else if (arg == "--save" && hasValue) {
            options.saveFolder = argv[++i];
        } else if (!arg.starts_with("--") && options.image.empty()) {
            options.image = arg;
        } else {
            problem = "unexpected argument \"" + arg + "\"";
            return false;
        }
    }
    if (options.image.empty()) {
        problem = "no image given";
        return false;
    }
    return true;
}

// Registers every reader and the carving analyser, as the application does
// at start-up, and gives the set of file-system types chosen for a scan.
kv::TFileSystemSet registerReaders(const std::set<std::string>& chosen) {
    kv::registerFATFileSystem();
    kv::registerEXT2FileSystem();
    kv::registerHFSFileSystem();
    kv::registerNTFSFileSystem();
    kv::registerISOFileSystem();
    kv::registerCarvingAnalyser();
    kv::TFileSystemSet set = 0;
    for (int type = 0; type < kv::FileSystemTypeCount; ++type) {
        if (chosen.count(kv::FileSystemKeys[type]) != 0) {
            set |= kv::fileSystemBit(static_cast<kv::TFileSystemType>(type));
        }
    }
    return set;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const TOptions& options) {
    const kv::TFileSystemSet fileSystems = registerReaders(options.fileSystems);
    kv::TImageDisk disk(options.image);
    TDriverListener listener;
    kv::TRecovery engine;
    engine.setListener(&listener);
    if (!engine.setDisk(&disk)) {
        std::cerr << "kvrecover: cannot open " << options.image << "\n";
        return 1;
    }

    double scanSeconds = 0.0;
    if (options.scan) {
        engine.FScanType = options.scanType;
        engine.FFileSystems = fileSystems;
        const Clock::time_point start = Clock::now();
        listener.runOperation(engine, &kv::TRecovery::startScan);
        scanSeconds = secondsSince(start);
    } else {
        engine.openDiskAsVolume(true);
    }

    int result = 0;
    kv::TVolumeItem* root = engine.getRootItem();
    if (!options.scan && engine.getAnalyseVolumeFSType() == kv::fsNone) {
        std::cerr << "kvrecover: no file system recognised on " << options.image << "\n";
        root = nullptr;
        result = 1;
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
    if (!options.saveFolder.empty()) {
        engine.FSaveFolder = options.saveFolder;
        engine.setOption(true, kv::ropt_UseOverallSize);
        const Clock::time_point start = Clock::now();
        listener.begin();
        engine.startSave(selection);
        listener.wait(engine);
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
                     "scan_seconds=%.3f save_seconds=%.3f MB/s=%.2f fs=%s",
                     items, folders, engine.ProcessedFiles, bytes, engine.getFatalErrorCounter(),
                     scanSeconds, saveSeconds, rate,
                     std::string(kv::FileSystemKeys[engine.getAnalyseVolumeFSType()]))
              << std::endl;
    if (engine.getFatalErrorCounter() > 0) {
        result = 1;
    }
    engine.setDisk(nullptr);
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
