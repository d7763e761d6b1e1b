#include "app/endadvice.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "disks/disks.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "engine/savesteps.h"
#include "engine/volumes.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The file system a reader finds on the disk; fsNone when none does.
TFileSystemType fileSystemOn(TDisk* disk) {
    TFileSystemType kind = fsNone;
    try {
        TRecoveryMounter mounter(nullptr);
        std::unique_ptr<TVolume> volume;
        if (!mounter.automount(disk, false, kind, volume)) {
            kind = fsNone;
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "fileSystemOn: %s", std::string(e.what()));
        kind = fsNone;
    }
    return kind;
}

// Whether a deleted-files scan of a disk without a volume as a whole still
// finds the deleted entries of this file system: the FAT and exFAT readers
// look for directory entries by their content anywhere on the disk; the
// others read deleted entries from the mounted volume's own structures.
bool deletedFoundWithoutVolume(TFileSystemType kind) {
    return kind == fsFAT || kind == fsExFAT;
}

std::string bytesText(int64_t count) {
    return FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(count, 0)));
}

}  // namespace

std::string DeletedScanNotRunText(const TRecovery& recovery) {
    TDisk* disk = recovery.getDisk();
    if (disk == nullptr || recovery.FScanType != scanDeletedFiles ||
        recovery.getAnalyseVolumeFSType() != fsNone) {
        return "";
    }
    std::string partitions;
    std::string systems;
    std::set<TFileSystemType> named;
    for (int p = 0; p < disk->getPartitionCount(); ++p) {
        TDisk* partition = disk->getPartition(p);
        const TFileSystemType kind = partition != nullptr ? fileSystemOn(partition) : fsNone;
        if (kind == fsNone || deletedFoundWithoutVolume(kind)) {
            continue;
        }
        // As the volume page lists it ("Part00 (NTFS/HPFS/exFAT)").
        const std::string name = FileSystemName(kind);
        partitions += (partitions.empty() ? "" : ", ") + partition->getName();
        if (named.insert(kind).second) {
            systems += (systems.empty() ? "" : ", ") + name;
        }
    }
    if (partitions.empty()) {
        return "";
    }
    std::string text = trFmt("other_scandeletedfiles_notrun", disk->getName(), systems, partitions);
    const TRecoveryStatistic* statistic = recovery.getStatistic();
    if (statistic != nullptr && statistic->TotalFilesFound > 0) {
        text += "\n\n" + kv::tr("other_scandeletedfiles_notrun_found");
    }
    return text;
}

std::string CountKey(const std::string& key, int64_t count) {
    const std::string oneKey = key + "_one";
    if (count == 1 && kv::tr(oneKey) != oneKey) {
        return oneKey;
    }
    return key;
}

std::string SaveRenamesText(const TRecovery* recovery) {
    const TSaveParams* save = recovery != nullptr ? recovery->getSaveParams() : nullptr;
    if (save == nullptr) {
        return "";
    }
    std::string text;
    const auto add = [&text](const char* key, int64_t count) {
        if (count > 0) {
            text += "\n\n" + trFmt(CountKey(key, count), std::to_string(count));
        }
    };
    add("other_savethread_renamed", static_cast<int64_t>(save->RenamedItems.size()));
    // Each renamed item by its old and new name, where the user reads the
    // end: the first few, then how many more the log lists.
    constexpr size_t kNamedRenames = 10;
    const std::string root = save->DestinationFolder.empty()
                                 ? std::string()
                                 : WithTrailingDelimiter(save->DestinationFolder);
    // In the order of their names, as a batch of files takes its names in
    // the order its writes end.
    std::vector<const TSaveRename*> renames;
    for (const TSaveRename& renamed : save->RenamedItems) {
        renames.push_back(&renamed);
    }
    std::sort(renames.begin(), renames.end(), [](const TSaveRename* a, const TSaveRename* b) {
        return a->SourceName < b->SourceName;
    });
    const auto nameLine = [&root](const TSaveRename& renamed) {
        const std::string& path = renamed.SavedPath;
        const std::string saved = !root.empty() && path.compare(0, root.size(), root) == 0
                                      ? path.substr(root.size())
                                      : path;
        return "\n    " + trFmt("other_savethread_renamedline", renamed.SourceName, saved);
    };
    for (size_t i = 0; i < renames.size() && i < kNamedRenames; ++i) {
        text += nameLine(*renames[i]);
    }
    if (save->RenamedItems.size() > kNamedRenames) {
        text += "\n    " + trFmt("other_savethread_renamedmore",
                                 std::to_string(save->RenamedItems.size() - kNamedRenames));
    }
    add("other_savethread_namesmadevalid", save->NamesMadeValid);
    // Those the save itself changed, by both names, as the renames are, in
    // the room the renames left: the message stays within the screen.
    size_t room = kNamedRenames - std::min(renames.size(), kNamedRenames);
    for (const TSaveRename& madeValid : save->MadeValidItems) {
        if (room-- == 0) {
            break;
        }
        text += nameLine(madeValid);
    }
    return text;
}

std::string LostVolumesFoundText(const TRecovery& recovery) {
    TDisk* disk = recovery.getDisk();
    if (disk == nullptr || recovery.FScanType != scanLostVolumes) {
        return "";
    }
    // Found volumes hang below the innermost disk, where the scan adds them.
    TDisk* innermost = disk->getInnermostDisk();
    std::string names;
    int found = 0;
    for (int p = 0; innermost != nullptr && p < innermost->getPartitionCount(); ++p) {
        const TDisk* partition = innermost->getPartition(p);
        if (partition == nullptr || !partition->isLost()) {
            continue;
        }
        ++found;
        names += "\n" + VolumeRowCaption(partition) + ", " + bytesText(partition->getSize());
    }
    if (found == 0) {
        return trFmt("other_scanlostvolumes_nonefound", disk->getName());
    }
    return trFmt("other_scanlostvolumes_found", std::to_string(found)) + names;
}

std::string VolumeRowCaption(const TDisk* disk) {
    const TDisk* parent = disk->parentDisk();
    if (!disk->isLost() || parent == nullptr || parent == disk) {
        return disk->getName();
    }
    const uint64_t offset = static_cast<uint64_t>(std::max<int64_t>(disk->parentBaseBlock(), 0)) *
                            parent->getBlockSize();
    return trFmt("vol_lostvolume_at", disk->getName(), FormatByteSize(offset));
}

std::string NotReadKindText(TDisk& disk) {
    const TForeignKind kind = ForeignKindOf(disk);
    switch (kind.what) {
        case TForeignAdvice::byContent:
            return trFmt("other_nofilesystem_bycontent", disk.getName(), kind.name, kind.tool);
        case TForeignAdvice::convert:
            return trFmt("other_nofilesystem_convert", disk.getName(), kind.name, kind.tool);
        case TForeignAdvice::decrypt:
            return trFmt("other_nofilesystem_decrypt", disk.getName(), kind.name, kind.tool);
        case TForeignAdvice::activate:
            return trFmt("other_nofilesystem_activate", disk.getName(), kind.name, kind.tool);
        case TForeignAdvice::none:
            break;
    }
    // A reader that found its file system but did not take it says why
    // ("ext2 revision 0: not read"): that, not "no known file system", is
    // what the user needs to hear.
    std::string refusals;
    for (const std::string& refusal : MountRefusals(&disk)) {
        refusals += (refusals.empty() ? "" : "; ") + refusal;
    }
    return refusals.empty() ? std::string()
                            : trFmt("other_nofilesystem_refused", disk.getName(), refusals);
}

std::string WholeDiskHintText(TDisk& disk, const std::vector<std::string>& volumesBelow) {
    if (!volumesBelow.empty()) {
        std::string volumes;
        for (const std::string& name : volumesBelow) {
            volumes += (volumes.empty() ? "" : ", ") + name;
        }
        return trFmt("wiz_volume_hintdisk", volumes);
    }
    // A card formatted without a partition table is its volume.
    if (fileSystemOn(&disk) != fsNone) {
        return "";
    }
    const std::string why = NotReadKindText(disk);
    return why.empty() ? trFmt("wiz_volume_hintdisk_novolume", disk.getName()) : why;
}

int64_t RestoredImageBytes(const std::string& imageFile, const TDisk& disk) {
    const int64_t blockSize = std::max<int64_t>(disk.getBlockSize(), 1);
    return std::max<int64_t>(GetFileSizeUNC(imageFile), 0) / blockSize * blockSize;
}

std::string RestoreTooLargeText(const std::string& imageFile, const TDisk& disk,
                                int64_t writtenBytes) {
    const int64_t imageBytes = RestoredImageBytes(imageFile, disk);
    const int64_t diskBytes = std::max<int64_t>(disk.getSize(), 0);
    if (imageBytes <= diskBytes) {
        return "";
    }
    return trFmt("other_RestoreImageThread_toolarge", imageFile, bytesText(imageBytes),
                 disk.getName(), bytesText(diskBytes), bytesText(writtenBytes),
                 bytesText(imageBytes - diskBytes));
}

}  // namespace kv
