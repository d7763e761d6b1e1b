// The command line of kvrecover: what the user asked for, read from the
// arguments through one table of options that also gives the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine/params.h"
#include "kvrecover_raid.h"

namespace kvtool {

// The disk tools; none means a recovery.
enum class TTool { none, makeImage, restoreImage, copyDisk, refreshDisk, wipeDisk, diagnose };

struct TOptions {
    // The medium: an image file or a block device ("/dev/sdb", "/dev/sdb1"),
    // or a RAID set assembled from member images.
    std::string medium;
    kvrecover::TRaidOptions raid;
    bool help = false;
    bool version = false;

    // Recovery.
    std::string saveFolder;
    bool scan = false;
    // The partition to recover: -1 each in turn, 0 the whole medium.
    int partition = -1;
    // The sector size an image's partition table counts in (512, 4096); 0
    // found in the image.
    uint32_t sectorSize = 0;
    // The lost partition to recover after a lost-volumes scan (from 1, in
    // the order of the "lost_volume" lines); 0 none.
    int lostPartition = 0;
    bool list = false;
    kv::TScanType scanType = kv::scanDeletedFiles;
    std::set<std::string> fileSystems{"fat", "exfat", "ext2", "hfs", "ntfs", "iso", "raw"};
    // Carving: the file types to carve (a filter expression), the size
    // bounds of a carved file, the text analyser and joining broken video
    // streams. Unset values keep the engine's defaults.
    std::string typeFilter;
    std::optional<int64_t> minCarvedSize;
    std::optional<int64_t> maxCarvedSize;
    bool textAnalyser = false;
    bool joinVideo = false;

    // Disk tools.
    TTool tool = TTool::none;
    // The image file to write or read, or the disk to copy onto.
    std::string toolTarget;
    // The user confirmed a tool that overwrites a disk.
    bool confirmed = false;
    bool progress = true;
};

// Reads the arguments; false with the problem (a line for the user) when
// they cannot be used.
bool ParseArguments(int argc, char** argv, TOptions& options, std::string& problem);

// The help text: usage, every option, the exit statuses and the signals
// (the manual page is made from it when the program is built).
std::string UsageText();

}  // namespace kvtool
