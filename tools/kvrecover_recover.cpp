#include "kvrecover_recover.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "disks/partitions.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "engine/savepath.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "kvrecover_interrupt.h"
#include "kvrecover_listener.h"
#include "kvrecover_lost.h"
#include "kvrecover_media.h"
#include "kvrecover_names.h"

namespace kvtool {
namespace {

using Clock = std::chrono::steady_clock;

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

// What the user chose for carving; unset values keep the engine's own.
void applyCarvingOptions(kv::TRecovery& engine, const TOptions& options) {
    engine.FMimeFilter = options.typeFilter;
    kv::TScanParams& scan = *engine.getScanParams();
    if (options.minCarvedSize) {
        scan.MinLostFileSize = *options.minCarvedSize;
    }
    if (options.maxCarvedSize) {
        scan.MaxLostFileSize = *options.maxCarvedSize;
    }
    engine.setOption(options.textAnalyser, kv::ropt_TextAnalyser);
    engine.setOption(options.joinVideo, kv::ropt_AutoConcatBrokenVideoStreams);
}

// The file system a volume holds, as the line that reports it names it.
std::string volumeKind(const kv::TVolume& volume) {
    static const std::map<std::string, std::string> kKinds = {
        {"TFATVolume", "FAT"},    {"TExFATVolume", "exFAT"}, {"TNTFSVolume", "NTFS"},
        {"THFSVolume", "HFS+"},   {"TEXT2Volume", "ext2/3"}, {"TISOVolume", "ISO9660"},
        {"TOSVolume", "mounted"},
    };
    const auto kind = kKinds.find(volume.ClassName());
    return kind != kKinds.end() ? kind->second : "unknown";
}

// The key of the file system the run mounted, as --fs names it; "none" when
// no file system was mounted (the medium is read raw).
std::string mountedKey(kv::TFileSystemType type) {
    if (type == kv::fsNone || type < 0 || type >= kv::FileSystemTypeCount) {
        return "none";
    }
    return kv::FileSystemKeys[type];
}

// The lost partitions on the disk, in the order "--lost N" counts them, and
// the volumes the scan found.
void printFound(kv::TRecovery& engine, kv::TDisk& disk) {
    for (const kv::TPartition* partition : kvrecover::LostPartitions(disk)) {
        std::cout << kv::Format("kvrecover: lost_volume first_block=%d last_block=%d name=%s",
                                partition->firstBlock, partition->lastBlock,
                                PrintableName(partition->getName()))
                  << "\n";
    }
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        kv::TVolume* volume = engine.getVolume(i);
        std::cout << kv::Format("kvrecover: volume kind=%s reconstructed=%d name=%s",
                                volumeKind(*volume),
                                volume->hasFlags(kv::flag_fsreconstructed) ? 1 : 0,
                                PrintableName(volume->getName()))
                  << "\n";
    }
}

// The item's state as the result tree shows it: deleted, else lost (no
// folder lists it: found through its own structures), else live.
const char* itemState(const kv::TVolumeItem& item) {
    if (item.hasStatus(kv::DELETED)) {
        return "deleted";
    }
    return item.hasStatus(kv::LOST) ? "lost" : "live";
}

// What the listing met on its way: the files and the folders below the
// root's rows, as the count of a selection of those rows gives them, and
// whether it left a folder unread at its depth limit (where the count would
// go on).
struct TListedTotals {
    int64_t files = 0;
    int64_t folders = 0;
    bool cut = false;
};

// Every item below the folder, loading folders as it goes (depth-limited),
// counted into totals. path holds the folder's path and comes back so; line
// is the buffer each line is made in.
void printItems(kv::TVolumeItem* folder, std::string& path, std::string& line, int depth,
                TListedTotals& totals) {
    if (!folder->isContainer()) {
        return;
    }
    if (depth > 32) {
        totals.cut = true;
        return;
    }
    if (folder->getChildCount(true) == 0) {
        folder->addChildren(0, 0);
    }
    const size_t folderPath = path.size();
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        path.resize(folderPath);
        path += '/';
        path += child->getName();
        line.assign("kvrecover: item ");
        line += child->isContainer() ? "D " : "F ";
        line += itemState(*child);
        line += ' ';
        line += std::to_string(child->isContainer() ? 0 : child->getSize());
        line += ' ';
        line += PrintableName(path);
        line += '\n';
        std::cout << line;
        if (!child->isContainer()) {
            ++totals.files;
        } else if (depth > 0) {
            // A row itself is not counted, the folders below it are.
            ++totals.folders;
        }
        printItems(child, path, line, depth + 1, totals);
    }
    path.resize(folderPath);
}

// Each file the save kept in part or did not keep, by name with its reason,
// on standard error.
void printSaveNotes(const kv::TSaveParams& save) {
    for (const kv::TSaveFileNote& note : save.NotSavedFiles) {
        std::cerr << "kvrecover: not saved: " << PrintableName(note.Path) << ": "
                  << PrintableName(note.Reason) << "\n";
    }
    for (const kv::TSaveFileNote& note : save.IncompleteFiles) {
        std::cerr << "kvrecover: incomplete: " << PrintableName(note.Path) << ": "
                  << PrintableName(note.Reason) << "\n";
    }
}

// Each item saved under another name than its own (numbered for a clash, or
// cut), and how many names only had characters replaced.
void printRenames(const kv::TSaveParams& save) {
    for (const kv::TSaveRename& rename : save.RenamedItems) {
        std::cout << "kvrecover: renamed: " << PrintableName(rename.SourceName) << " saved as "
                  << PrintableName(rename.SavedPath) << "\n";
    }
    if (save.NamesMadeValid > 0) {
        std::cout << "kvrecover: " << save.NamesMadeValid
                  << " names had characters replaced; the log lists them\n";
    }
}

// The pieces a save stopped before it ended (killed, a power cut) left in
// the folders written into, each told for what it holds: none of them is a
// saved file, and what the user may do with each differs.
void printLeftovers(const kv::TSaveParams& save) {
    using TKind = kv::TSaveLeftover::TKind;
    for (const kv::TSaveLeftover& left : save.LeftoverFiles) {
        const std::string piece = PrintableName(left.Path);
        const std::string wanted = PrintableName(left.Wanted);
        switch (left.Kind) {
            case TKind::sameAsSaved:
                std::cerr << "kvrecover: " << piece << " holds the same bytes as " << wanted
                          << " beside it: a whole copy that a stopped save left; it may be "
                             "removed\n";
                break;
            case TKind::wholeByRecord:
                std::cerr << "kvrecover: warning: " << piece << " holds " << wanted
                          << " whole (its save recorded so), but a stopped save left it "
                             "without its name: keep it under a name of yours, or remove it\n";
                break;
            case TKind::record:
                std::cerr << "kvrecover: warning: " << piece
                          << " is the record a stopped save kept of the files it wrote whole, "
                             "not a saved file: remove it with the pieces it names\n";
                break;
            case TKind::cut:
                std::cerr << "kvrecover: warning: " << piece << " is a cut piece of " << wanted
                          << " that a stopped save left, not a saved file: remove it\n";
                break;
        }
    }
}

// What the readers told of the volumes' structures and is not yet printed,
// each on standard error; true when an error was among them (a structure
// that holds the volume's files could not be read).
bool printVolumeNotices(const kv::TRecovery& engine, std::vector<kv::TVolumeNotice>& printed) {
    bool error = false;
    for (const kv::TVolumeNotice& notice : engine.volumeNotices()) {
        if (std::find(printed.begin(), printed.end(), notice) != printed.end()) {
            continue;
        }
        printed.push_back(notice);
        std::cerr << "kvrecover: " << (notice.error ? "error: " : "warning: ")
                  << PrintableName(notice.text) << "\n";
        error = error || notice.error;
    }
    return error;
}

// Whether the mounted volume's root folder could not be read as a folder;
// an empty one that was read is sound.
bool rootCannotBeRead(kv::TVolumeItem* root) {
    if (root == nullptr || !root->isContainer()) {
        return false;
    }
    if (root->getChildCount(true) == 0) {
        root->addChildren(0, 0);
    }
    return !root->unreadEntriesReason().empty();
}

// Nothing mounted on the medium: why, as far as the driver can tell. A
// reader that found its own file system there and refused it says why
// (refusals), unless the medium is plainly of a kind no reader reads.
void printNoFileSystem(kv::TDisk& medium, const std::vector<std::string>& refusals) {
    std::vector<uint8_t> first(std::max<uint32_t>(medium.getBlockSize(), 512));
    if (medium.getBlockCount() > 0 &&
        (!medium.read(first.size(), first.data(), 0) || !medium.lastReadWasClean())) {
        // Neither a partition table nor a volume's boot sector could be
        // looked at; the volumes behind it may still be whole.
        std::cerr << "kvrecover: error: sector 0 of " << PrintableName(medium.getName())
                  << " could not be read: neither a partition table nor a volume can be found "
                     "there; --scan lostvolumes looks for the volumes on it\n";
        return;
    }
    const kv::TForeignKind kind = kv::ForeignKindOf(medium);
    if (kind.name.empty() && !refusals.empty()) {
        for (const std::string& refusal : refusals) {
            std::cerr << "kvrecover: error: " << PrintableName(medium.getName()) << ": "
                      << PrintableName(refusal) << "\n";
        }
        return;
    }
    std::cerr << "kvrecover: no file system recognised on " << PrintableName(medium.getName());
    // A medium of a kind the program does not read is named, with what to do.
    if (!kind.name.empty()) {
        std::cerr << ": it is " << kind.name << ", which this program does not read; "
                  << kind.advice;
    }
    std::cerr << "\n";
}

// A lost-files scan found neither a volume nor, when it carved, a file by
// its content. A medium of a kind no reader reads is named, with what to do.
void printNothingRecognised(kv::TDisk& medium, bool carved) {
    std::cerr << "kvrecover: nothing recognised on " << PrintableName(medium.getName())
              << (carved ? ": no file system, and no file by its content" : ": no file system");
    if (const kv::TForeignKind kind = kv::ForeignKindOf(medium); !kind.name.empty()) {
        std::cerr << "; it is " << kind.name << ", which this program does not read; "
                  << kind.advice;
    }
    std::cerr << "\n";
}

// What the scan could not read of the medium, on standard error; true when
// the medium stopped answering and the scan stopped before its end.
bool printScanUnread(const kv::TRecovery& engine) {
    const kv::TScanUnread& unread = engine.scanUnread();
    if (unread.sectors == 1) {
        std::cerr << "kvrecover: warning: 1 sector could not be read; the scan did not see it\n";
    } else if (unread.sectors > 0) {
        std::cerr << "kvrecover: warning: " << unread.sectors
                  << " sectors could not be read; the scan did not see them\n";
    }
    if (unread.stoppedAt < 0) {
        return false;
    }
    std::cerr << "kvrecover: error: the medium stopped answering at block " << unread.stoppedAt
              << ", so the scan stopped there; the results show what was found until then. "
                 "Reconnect the medium and scan again; a failing disk is best imaged first "
                 "(--make-image) and the image scanned\n";
    return true;
}

// The files found by their content that the output limit left out: the
// first by name, then how many there were; the log names each.
void printLeftOut(const kv::TRecoveryStatistic& statistic) {
    for (const kv::TCarvedLeftOut& file : statistic.CarvedLeftOutFirst) {
        std::cerr << kv::Format("kvrecover: left out: %s: %s at byte %d, %d bytes", file.Name,
                                PrintableName(file.MimeType), file.Offset, file.Size)
                  << "\n";
    }
    const int64_t unnamed =
        statistic.CarvedFilesLeftOut - static_cast<int64_t>(statistic.CarvedLeftOutFirst.size());
    std::cerr << "kvrecover: " << statistic.CarvedFilesLeftOut
              << " file(s) found by their content (" << statistic.CarvedBytesLeftOut
              << " bytes) were left out and cannot be saved: the files found reached twice the "
                 "scanned size"
              << (unnamed > 0
                      ? kv::Format("; %d more than those named above, the log names each", unnamed)
                      : std::string())
              << "\n";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int recoverMedium(kv::TRecovery& engine, TDriverListener& listener, kv::TDisk* medium,
                  const TOptions& options, const std::string& saveFolder, int number);

// Whether the --types filter selects a type the carving knows; when not,
// the problem names the kinds it does know. A filter that selects nothing
// would carve nothing and look like a scan that found nothing.
bool filterSelectsATypeCarved(kv::TRecovery& engine, const TOptions& options,
                              std::string& problem) {
    auto* carving = dynamic_cast<kv::TRawAnalyser*>(engine.getRawAnalyser());
    if (options.typeFilter.empty() || carving == nullptr) {
        return true;
    }
    const kv::TMimeTypes& types = carving->getMimeTypes();
    std::vector<uint16_t> selected;
    types.getFilteredIds(options.typeFilter, &selected);
    if (!selected.empty()) {
        return true;
    }
    std::set<std::string> kinds;
    for (int32_t id = 0; id < types.getCount(); ++id) {
        const std::string& mime = types.getById(static_cast<uint16_t>(id))->MimeType;
        kinds.insert(mime.substr(0, mime.find('/')) + "/*");
    }
    problem = "--types \"" + options.typeFilter +
              "\" matches no file type that is carved: give MIME types or patterns of ";
    for (const std::string& kind : kinds) {
        problem += (kind == *kinds.begin() ? "" : ", ") + kind;
    }
    if (!options.textAnalyser) {
        problem += " (text/* with --text)";
    }
    return false;
}

// Mounts and recovers the lost partition the options name, which the
// lost-volumes scan just added to the medium.
int recoverLostPartition(kv::TRecovery& engine, TDriverListener& listener, kv::TDisk& medium,
                         const TOptions& options, const std::string& saveFolder, int number) {
    kv::TDisk* lost = kvrecover::LostPartition(medium, options.lostPartition);
    if (lost == nullptr) {
        std::cerr << "kvrecover: the scan found no lost partition " << options.lostPartition
                  << "\n";
        engine.setDisk(nullptr);
        return 1;
    }
    TOptions mountOnly = options;
    mountOnly.scan = false;
    mountOnly.lostPartition = 0;
    return recoverMedium(engine, listener, lost, mountOnly, saveFolder, number);
}

// Recovers one medium (the image or one of its partitions) into the folder
// and prints its summary line.
int recoverMedium(kv::TRecovery& engine, TDriverListener& listener, kv::TDisk* medium,
                  const TOptions& options, const std::string& saveFolder, int number) {
    if (!engine.setDisk(medium)) {
        // The node or file by its whole path, the system's reason and what
        // to do about it.
        std::cerr << "kvrecover: " << CannotOpenText(*medium) << "\n";
        engine.setDisk(nullptr);
        return 1;
    }
    if (!saveFolder.empty() && !kv::IsSavePathSafe(saveFolder, medium)) {
        std::cerr << "kvrecover: cannot save into " << PrintableName(saveFolder)
                  << ": it lies on the medium being recovered; choose a folder on another disk\n";
        engine.setDisk(nullptr);
        return 1;
    }

    double scanSeconds = 0.0;
    // A lost-files scan that only carves writes the files as it finds them,
    // so the time of writing them runs beside the scan.
    const bool saveWhileScanning = options.scan && options.scanType == kv::scanLostFiles &&
                                   options.fileSystems == std::set<std::string>{"raw"} &&
                                   !saveFolder.empty();
    engine.FSaveWhileScanning = saveWhileScanning;
    if (saveWhileScanning) {
        engine.FSaveFolder = saveFolder;
    }
    if (options.scan) {
        engine.FScanType = options.scanType;
        engine.FFileSystems = chosenFileSystems(options.fileSystems);
        applyCarvingOptions(engine, options);
        const Clock::time_point start = Clock::now();
        listener.watch(&engine, TWork::scan);
        listener.runOperation(engine, &kv::TRecovery::startScan);
        listener.endProgressLine();
        scanSeconds = secondsSince(start);
        engine.FSaveWhileScanning = false;
    } else {
        engine.openDiskAsVolume(true);
    }

    int result = 0;
    kv::TVolumeItem* root = engine.getRootItem();
    std::vector<kv::TVolumeNotice> noticesPrinted;
    const bool recognised = engine.getAnalyseVolumeFSType() != kv::fsNone;
    if (!recognised && options.scan && options.scanType == kv::scanDeletedFiles) {
        // The scan looks for what a volume's own structures lost: it has
        // none to go by, and found nothing.
        printNoFileSystem(*medium, kv::MountRefusals(engine.getDisk()));
        result = 1;
    }
    if (!options.scan && !recognised && medium->holdsNoFileSystem()) {
        // A Microsoft reserved, swap or BIOS boot partition: nothing to read
        // is no failure.
        std::cerr << "kvrecover: " << PrintableName(medium->getName())
                  << " holds no files: partitions of its kind hold no file system\n";
        root = nullptr;
    } else if (!options.scan && !recognised) {
        printNoFileSystem(*medium, kv::MountRefusals(engine.getDisk()));
        root = nullptr;
        result = 1;
    } else if (printVolumeNotices(engine, noticesPrinted)) {
        result = 1;
    } else if (!options.scan && rootCannotBeRead(root)) {
        // A volume whose root holds no folder (a wrong RAID layout, a
        // damaged disk) recovers nothing: that is no success.
        std::cerr << "kvrecover: error: a " << kv::FileSystemName(engine.getAnalyseVolumeFSType())
                  << " volume was found but its root folder cannot be read\n";
        result = 1;
    } else if (!options.scan && root != nullptr && !root->doubtedEntriesReason().empty()) {
        // Read whole, but the medium cannot vouch for it (a RAID member in
        // doubt): told, and a root that then lists nothing recovers nothing.
        std::cerr << "kvrecover: warning: the root folder: " << root->doubtedEntriesReason()
                  << "\n";
        result = root->getChildCount(true) == 0 ? 1 : 0;
    }

    if (options.scan) {
        if (printScanUnread(engine)) {
            result = 1;
        }
        printFound(engine, *medium);
        if (options.lostPartition > 0 && InterruptSignal() == 0) {
            return recoverLostPartition(engine, listener, *medium, options, saveFolder, number);
        }
    }
    // The listing walks the whole tree: it counts what a count of the
    // selection would, so that a run that only lists walks it once.
    TListedTotals listed;
    listed.cut = true;
    if (options.list && root != nullptr) {
        std::string path;
        std::string line;
        listed.cut = false;
        printItems(root, path, line, 0, listed);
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
    int64_t saveErrors = 0;
    int64_t items = 0;
    int64_t folders = 0;
    if (saveWhileScanning) {
        // Saved during the scan: the selection is only counted, and the
        // writing, which ran beside the scan, was timed apart.
        saveSeconds = engine.getScanSaveSeconds();
        kv::TCalcOverAllSizeParams count(engine.getOptions());
        selection.calcOverallSize(count);
        items = count.FileCount;
        folders = count.FolderCount;
        saveErrors = engine.getSaveParams()->ErrorCount;
    } else if (!saveFolder.empty() && InterruptSignal() != 0) {
        // Stopped during the scan: the save is not begun.
        std::cerr << "kvrecover: the save was not started: the run was stopped before it\n";
        kv::TCalcOverAllSizeParams count(engine.getOptions());
        selection.calcOverallSize(count);
        items = count.FileCount;
        folders = count.FolderCount;
    } else if (!saveFolder.empty()) {
        engine.FSaveFolder = saveFolder;
        engine.setOption(true, kv::ropt_UseOverallSize);
        const Clock::time_point start = Clock::now();
        listener.watch(&engine, TWork::save);
        listener.begin();
        if (engine.startSave(selection) != nullptr) {
            listener.wait(engine);
        }
        listener.endProgressLine();
        saveSeconds = secondsSince(start);
        items = engine.getCalcParams()->FileCount;
        folders = engine.getCalcParams()->FolderCount;
        saveErrors = engine.getSaveParams()->ErrorCount;
    } else if (!listed.cut) {
        items = listed.files;
        folders = listed.folders;
    } else {
        kv::TCalcOverAllSizeParams count(engine.getOptions());
        selection.calcOverallSize(count);
        items = count.FileCount;
        folders = count.FolderCount;
    }
    const kv::TSaveParams& save = *engine.getSaveParams();
    const bool saved = !saveFolder.empty();
    if (saved) {
        printRenames(save);
        printLeftovers(save);
        printSaveNotes(save);
    }
    if (saved && save.MediumStopped) {
        std::cerr << "kvrecover: error: the medium stopped answering";
        if (save.MediumStoppedAt >= 0) {
            std::cerr << " at block " << save.MediumStoppedAt;
        }
        std::cerr << ", so the save stopped there"
                  << (save.NotTriedFiles.empty() ? ""
                                                 : "; the files it did not try are named below")
                  << ". Reconnect the medium and save again; a failing disk is best imaged first "
                     "(--make-image) and the image saved from\n";
        result = 1;
    }
    // Told by the reads of the listing or the save.
    if (printVolumeNotices(engine, noticesPrinted)) {
        result = 1;
    }
    // Files kept whose bytes may not all be the original's: in the
    // destination, but not counted as saved.
    const int64_t incomplete = saved ? static_cast<int64_t>(save.IncompleteFiles.size()) : 0;
    const int64_t sideFiles = saved ? save.SideFiles : 0;
    const int64_t bytes = engine.ProcessedBytes;
    // Carved files the scan's output limit left out.
    const kv::TRecoveryStatistic* statistic = options.scan ? engine.getStatistic() : nullptr;
    const int64_t leftOutFiles = statistic != nullptr ? statistic->CarvedFilesLeftOut : 0;
    // Carved files of a type without a known end (no end mark, no length)
    // that ran to whatever was found next: named among the incomplete ones,
    // and counted apart.
    const int64_t endUnknown = statistic != nullptr ? statistic->CarvedFilesEndUnknown : 0;
    const double rate = saveSeconds > 0.0 ? static_cast<double>(bytes) / 1e6 / saveSeconds : 0.0;
    std::cout << kv::Format(
                     "kvrecover: items=%d folders=%d files_saved=%d bytes=%d errors=%d "
                     "scan_seconds=%.3f save_seconds=%.3f MB/s=%.2f fs=%s partition=%d "
                     "save_errors=%d carved_left_out=%d incomplete=%d side_files=%d "
                     "end_unknown=%d",
                     items, folders, engine.ProcessedFiles, bytes, engine.getFatalErrorCounter(),
                     scanSeconds, saveSeconds, rate, mountedKey(engine.getAnalyseVolumeFSType()),
                     number, saveErrors, leftOutFiles, incomplete, sideFiles, endUnknown)
              << std::endl;
    if (endUnknown > 0) {
        std::cout << "kvrecover: " << endUnknown
                  << " files of types without a known end run to the next file found" << std::endl;
    }
    if (leftOutFiles > 0) {
        printLeftOut(*statistic);
        result = 1;
    }
    // A file kept whose bytes may not be all its own was saved: it is named
    // above and counted, and is no failure of the run by itself.
    if (engine.getFatalErrorCounter() > 0 || saveErrors > 0) {
        result = 1;
    }
    // A lost-files scan that found no volume and no file by its content
    // recognised nothing on the medium.
    if (options.scan && options.scanType == kv::scanLostFiles && !recognised &&
        engine.getVolumeCount() == 0 && items == 0 && folders == 0 && InterruptSignal() == 0 &&
        engine.scanUnread().stoppedAt < 0) {
        printNothingRecognised(*medium, options.fileSystems.count("raw") != 0);
        result = 1;
    }
    // A volume told to be damaged on which nothing was found gave nothing
    // back.
    if (!noticesPrinted.empty() && items == 0 && folders == 0) {
        result = 1;
    }
    // A save the user's answer or a full destination stopped early is no
    // success either.
    const int64_t notSaved = items - engine.ProcessedFiles - incomplete;
    if (saved && notSaved > 0) {
        std::cerr << "kvrecover: " << notSaved << " of " << items << " files were not saved\n";
        // Those named "not saved" above, and what the save stopped before.
        for (const kv::TSaveFileNote& note : save.RemovedFiles) {
            std::cerr << "kvrecover: removed unfinished: " << PrintableName(note.Path) << "\n";
        }
        for (const kv::TSaveFileNote& note : save.NotTriedFiles) {
            std::cerr << "kvrecover: not tried: " << PrintableName(note.Path)
                      << (note.WholeFolder ? " and everything in it" : "") << "\n";
        }
        result = 1;
    }
    engine.setDisk(nullptr);
    return result;
}

}  // namespace

int RunRecovery(kv::TDisk& disk, const TOptions& options) {
    // A folder cannot be made where a link that leads nowhere stands: said
    // before anything is read or written, not as a file that failed.
    if (const auto link = options.saveFolder.empty() ? std::nullopt
                                                     : kv::DanglingLinkOnPath(options.saveFolder)) {
        std::cerr << "kvrecover: cannot save into " << PrintableName(options.saveFolder) << ": "
                  << PrintableName(link->link) << " is a link to " << PrintableName(link->target)
                  << ", which does not exist: choose another folder\n";
        return 1;
    }
    const int partitions = disk.getPartitionCount();
    if (options.partition > partitions) {
        std::cerr << "kvrecover: " << PrintableName(options.medium) << " has no partition "
                  << options.partition << " (it has " << partitions << ")\n";
        return 1;
    }
    // A table not read whole may hide partitions the list below lacks.
    for (const std::string& notice : disk.partitionTableNotices()) {
        std::cerr << "kvrecover: warning: " << PrintableName(notice)
                  << "; --scan lostvolumes looks for their volumes\n";
    }
    // Progress on a terminal only: the output is for scripts to read.
    TDriverListener listener(options.progress, true);
    if (options.textAnalyser) {
        // The text analyser exists only in a carving analyser built while the
        // engine has the text option, and the engine builds it as it is made.
        kv::registerRawAnalyserFactory([](kv::TRecovery* made) {
            made->setOption(true, kv::ropt_TextAnalyser);
            return std::make_unique<kv::TRawAnalyser>(made);
        });
    }
    kv::TRecovery engine;
    engine.setListener(&listener);
    if (std::string problem; !filterSelectsATypeCarved(engine, options, problem)) {
        std::cerr << "kvrecover: " << problem << "\n";
        return 2;
    }

    // The media to recover, by number: the one named, else every partition
    // in turn, else the whole medium. A search for lost partitions looks at
    // the whole disk unless a partition is named: a partition the table no
    // longer reaches lies outside the partitions left.
    const bool wholeDiskScan = options.scan && options.scanType == kv::scanLostVolumes;
    std::vector<int> numbers;
    if (options.partition >= 0) {
        numbers.push_back(options.partition);
    } else if (partitions == 0 || wholeDiskScan) {
        numbers.push_back(0);
    } else {
        for (int number = 1; number <= partitions; ++number) {
            numbers.push_back(number);
        }
    }
    int result = 0;
    for (const int number : numbers) {
        kv::TDisk* medium = number == 0 ? &disk : disk.getPartition(number - 1);
        if (medium == nullptr) {
            continue;
        }
        if (InterruptSignal() != 0) {
            break;  // the media after the one stopped are not begun
        }
        std::string saveFolder = options.saveFolder;
        if (!saveFolder.empty() && number > 0 && options.partition < 0) {
            saveFolder += "/partition" + std::to_string(number);
        }
        result =
            std::max(result, recoverMedium(engine, listener, medium, options, saveFolder, number));
    }
    return result;
}

}  // namespace kvtool
