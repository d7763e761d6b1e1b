/*
 * Mounts a FAT volume and reads its files and folders. mount tries the boot sector and then its
 * backup, each through mountEx and mountSteps, whose steps derive the layout in a fixed order:
 * cluster geometry, areas, root, then name and root item. Once mounted, readFileAt turns a first
 * cluster and a byte range into runs of clusters by way of the table in fat, and reads them from
 * the disk. For deleted and lost items it can also use the reverse lookup table, built from the
 * clusters of the live tree, to step over clusters that other files hold.
 */
#include "fs/fat/fatvolume.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fatlive.h"

namespace kv {

// ---- Volume ---------------------------------------------------------------------------

TFATVolume::TFATVolume(TDisk* disk, TGeneralParams* params)
    : TFATVolume("TFATVolume", disk, params) {}

TFATVolume::TFATVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TVolume(className, disk, params) {}

TFATVolume::~TFATVolume() {
    dirBuffer.reset();
    reverseLookupTable.reset();
    // The address is compared before getParent is called, because a root that is no longer
    // rootItem_ may have been freed and must not be touched. Releasing gives up the pointer
    // without deleting the item, which is the tree's task.
    if (ownedRoot_) {
        // A root that a tree took over (or already freed) is the tree's.
        if (rootItem_ == ownedRoot_.get() && ownedRoot_->getParent() == nullptr) {
            ownedRoot_.reset();
        } else {
            (void)ownedRoot_.release();
        }
    }
    fat.reset();
}

// Clusters are numbered from 2, so 100 clusters have the numbers 2 to 101.
int64_t TFATVolume::lastClusterNumber() const {
    return static_cast<int64_t>(clusterCount) + 1;
}

// A bad cluster counts as not used, and so does one whose entry could not be read, since getEntry
// gives 0 for it.
bool TFATVolume::isAllocationBlockUsed(int64_t block) {
    if (!fat) {
        return false;
    }
    return isUsedOrEof(getFATEntryClass(fat->fatType, fat->getEntry(block)));
}

// The backup gets its turn only after a strict mount from offset 0 has failed. bootSectorOfs_ has
// to be set before mountEx runs, since readBootSector reads from there, and it goes back to 0 when
// the backup fails too.
bool TFATVolume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    bootSectorOfs_ = 0;
    if (mountEx(addRootItem, false, false)) {
        return true;
    }
    const int64_t backup = findBackupBootSector();
    if (backup <= 0) {
        return false;
    }
    Log(TLogLevel::WARNING, "boot sector damaged: mounting from its backup at volume offset %d",
        backup);
    bootSectorOfs_ = backup;
    if (mountEx(addRootItem, false, false)) {
        return true;
    }
    bootSectorOfs_ = 0;
    return false;
}

// Returns the sector number of the backup that a FAT32 boot sector names. The answer is 0 for a
// wrong signature, for a FAT size in the 16-bit field, and for a backup number of 0, 0xFFFF or
// beyond the reserved sectors, where the FAT would begin.
uint32_t FATBackupBootSector(const uint8_t* bs) {
    // FAT32 only: its FAT size lies in the 32-bit field.
    if (bs[510] != 0x55 || bs[511] != 0xAA || GetLE16(bs + 22) != 0 || GetLE32(bs + 36) == 0) {
        return 0;
    }
    const uint16_t backup = GetLE16(bs + 50);
    return backup != 0 && backup != 0xFFFF && backup < GetLE16(bs + 14) ? backup : 0;
}

// Jump code, OEM name and boot code stay out of the comparison, so two sectors that differ only
// there count as the same.
bool SameFATBootSector(const uint8_t* a, const uint8_t* b) {
    // The parameter block up to the backup's sector, and the serial number.
    return std::memcmp(a + 11, b + 11, 52 - 11) == 0 && std::memcmp(a + 67, b + 67, 4) == 0;
}

int64_t TFATVolume::findBackupBootSector() {
    // mkfs.fat and Windows keep the copy at sector 6; the copy names its own
    // place, and its sector size tells where sector 6 lies.
    constexpr uint32_t kBackupSector = 6;
    std::array<uint8_t, 512> bs{};
    // The sector size is not known yet, so four sizes are tried: sector 6 lies at byte 3072 for
    // 512 and at byte 24576 for 4096. A hit has to state the very size it was looked up with.
    for (const int64_t bytesPerSector : {512, 1024, 2048, 4096}) {
        const int64_t at = kBackupSector * bytesPerSector;
        if (!read(bs.data(), bs.size(), at)) {
            return 0;
        }
        if (GetLE16(&bs[11]) == bytesPerSector && FATBackupBootSector(bs.data()) == kBackupSector) {
            return at;
        }
    }
    return 0;
}

int64_t TFATVolume::getAllocBlockCount() {
    return clusterCount;
}

bool TFATVolume::addMetadataRanges(TRangeCollection& ranges) {
    if (!fat || disk_ == nullptr) {
        return false;
    }
    const int64_t bs = disk_->getBlockSize();
    if (bootBLoc != -1) {
        ranges.Add(this, bootBLoc, bootBLoc);
    }
    if (bootBCopyLoc != -1) {
        ranges.Add(this, bootBCopyLoc, bootBCopyLoc);
    }
    // Two FAT copies; the range is inclusive, so it ends at the block that
    // holds their last byte.
    const int64_t first = diskOffset_ + fat->fatOfs;
    const int64_t end = first + 2 * fat->fatSize;
    ranges.Add(this, first / bs, std::max(first, end - 1) / bs);
    // The fixed root folder of FAT12 and FAT16 lies outside the clusters.
    if (rootDirSize > 0) {
        // Ranges take in their last block: a root of 16384 bytes at byte 20480 covers blocks 40 to
        // 71 of 512 bytes, which is why 1 is subtracted before dividing.
        const int64_t root = diskOffset_ + rootDirOfs;
        ranges.Add(this, root / bs, (root + rootDirSize - 1) / bs);
    }
    return true;
}

// An empty text means that the tables end on the medium and the data area begins on it, or that
// there is no FAT or disk to check.
std::string TFATVolume::structuresPastMediumEnd() const {
    if (!fat || disk_ == nullptr) {
        return {};
    }
    // The checks of the mount on the FAT's size and the clusters' count,
    // made against what the medium holds rather than the size the boot
    // sector states.
    const int64_t medium = std::max<int64_t>(disk_->getSize() - diskOffset_, 0);
    const int64_t tablesEnd = fat->fatOfs + static_cast<int64_t>(fat->fatCount) * fat->fatSize;
    if (tablesEnd > medium) {
        return Format(
            "its stated FAT (%d sectors, %d copies) runs past the medium's end: the tables end "
            "at byte %d, the medium at byte %d",
            fat->fatSize / std::max<uint32_t>(bytesPerSector, 1), fat->fatCount, tablesEnd, medium);
    }
    if (VolDataOfs >= medium) {
        return Format("its data area begins at byte %d, past the medium's end at byte %d",
                      VolDataOfs, medium);
    }
    return {};
}

void TFATVolume::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"rootdircluster", sftUInt32},
                              {"rootdirsize", sftUInt32},
                              {"rootdirofs", sftUInt64},
                              {"voldataofs", sftUInt64},
                              {"blockcount", sftUInt32},
                              {"clustercount", sftUInt32},
                              {"parsedeleted", 5},
                              {"enablereverselot", 5},
                              {"bootbloc", sftUInt64},
                              {"bootbcopyloc", sftUInt64}});
    TFAT::getDBSchema(schema);
    TVolume::getDBSchema(schema);
}

void TFATVolume::loadFromDB(TDBRecordSet& recordSet) {
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    rootDirCluster =
        static_cast<uint32_t>(DBValueAsUInt64(field("rootdircluster", TDBValue(rootDirCluster))));
    rootDirSize =
        static_cast<uint32_t>(DBValueAsUInt64(field("rootdirsize", TDBValue(rootDirSize))));
    rootDirOfs = DBValueAsInt64(field("rootdirofs", TDBValue(static_cast<uint64_t>(rootDirOfs))));
    VolDataOfs = DBValueAsInt64(field("voldataofs", TDBValue(static_cast<uint64_t>(VolDataOfs))));
    blockCount = static_cast<uint32_t>(DBValueAsUInt64(field("blockcount", TDBValue(blockCount))));
    clusterCount =
        static_cast<uint32_t>(DBValueAsUInt64(field("clustercount", TDBValue(clusterCount))));
    parseDeleted =
        DBValueAsInt64(field("parsedeleted", TDBValue(int32_t{parseDeleted ? 1 : 0}))) != 0;
    enableReverseLookupTable =
        DBValueAsInt64(field("enablereverselot", TDBValue(int32_t{enableReverseLookupTable})));
    bootBLoc = DBValueAsInt64(field("bootbloc", TDBValue(static_cast<uint64_t>(bootBLoc))));
    bootBCopyLoc =
        DBValueAsInt64(field("bootbcopyloc", TDBValue(static_cast<uint64_t>(bootBCopyLoc))));
    // The table object is made anew with the current values, which its own loadFromDB then
    // replaces where the store has them. A fresh object also starts without the window and cursor
    // of the old one.
    TFatType type = fat ? fat->fatType : FATnone;
    int64_t ofs = fat ? fat->fatOfs : 0;
    int64_t sizeBytes = fat ? fat->fatSize : 0;
    uint32_t count = fat ? fat->fatCount : 0;
    fat = std::make_unique<TFAT>(this, type, ofs, sizeBytes, count);
    fat->loadFromDB(recordSet);
    TVolume::loadFromDB(recordSet);
}

void TFATVolume::saveToDB(TDBRecordSet& recordSet) {
    DBSetFieldValue(recordSet, "rootdircluster", TDBValue(rootDirCluster));
    DBSetFieldValue(recordSet, "rootdirsize", TDBValue(rootDirSize));
    DBSetFieldValue(recordSet, "rootdirofs", TDBValue(static_cast<uint64_t>(rootDirOfs)));
    DBSetFieldValue(recordSet, "voldataofs", TDBValue(static_cast<uint64_t>(VolDataOfs)));
    DBSetFieldValue(recordSet, "blockcount", TDBValue(blockCount));
    DBSetFieldValue(recordSet, "clustercount", TDBValue(clusterCount));
    DBSetFieldValue(recordSet, "parsedeleted", TDBValue(int32_t{parseDeleted ? 1 : 0}));
    DBSetFieldValue(recordSet, "enablereverselot",
                    TDBValue(int32_t{enableReverseLookupTable ? 1 : 0}));
    DBSetFieldValue(recordSet, "bootbloc", TDBValue(static_cast<uint64_t>(bootBLoc)));
    DBSetFieldValue(recordSet, "bootbcopyloc", TDBValue(static_cast<uint64_t>(bootBCopyLoc)));
    if (fat) {
        fat->saveToDB(recordSet);
    }
    TVolume::saveToDB(recordSet);
}

bool TFATVolume::mountEx(bool addRootItem, bool lenient, bool noBootSector) {
    // The flags are set on every way out, an exception included.
    struct FlagSetter {
        TFATVolume& volume;
        bool noBootSector;
        bool result = false;
        ~FlagSetter() {
            volume.setFlags(flag_bsondisk, !noBootSector);
            volume.setFlags(flag_mountSuccess, result);
        }
    } flags{*this, noBootSector};
    flags.result = mountSteps(addRootItem, lenient, noBootSector);
    return flags.result;
}

// What the boot sector (or the caller, without one) says of the volume's
// layout, as the mount steps derive it.
struct TFATVolume::TBootGeometry {
    int64_t bytesPerSector = 0;
    int64_t secPerClus = 0;
    int64_t clusterSize = 0;
    // In bytes and for one copy, while the boot sector counts in sectors; reservedSize is in bytes
    // as well.
    int64_t fatSize = 0;
    int64_t reservedSize = 0;
    int64_t fatCount = 1;
    // Derived by takeAreas from the number of clusters, not from a text or field in the boot
    // sector.
    TFatType type = FAT32;
};

// The steps depend on each other: takeAreas uses the sector count and root size from
// takeClusterGeometry, locateRoot the type and cluster count from takeAreas, and nameVolume the
// root's place. Without a boot sector bs is not consulted, and the caller must have set
// allocBlockSize_, VolDataOfs and the root's place beforehand. Members already written keep their
// new values when a later step refuses.
bool TFATVolume::mountSteps(bool addRootItem, bool lenient, bool noBootSector) {
    if (disk_ == nullptr) {
        Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        return false;
    }
    std::array<uint8_t, 512> bs{};
    if (!noBootSector && !readBootSector(bs.data(), lenient)) {
        return false;
    }
    TBootGeometry g;
    if (!takeClusterGeometry(bs.data(), lenient, noBootSector, g) ||
        !takeAreas(bs.data(), lenient, noBootSector, g) ||
        !locateRoot(bs.data(), lenient, noBootSector, g)) {
        return false;
    }
    nameVolume(bs.data(), noBootSector, g);
    // Both checks only report, and the mount succeeds whatever they find. They come after
    // nameVolume because the first may read the root through the new table object.
    if (!noBootSector) {
        noteWhenNotLikeAFAT(bs[21], g);
        noteWhenPastTheMediumEnd(g);
    }

    if (addRootItem && rootItem_ == nullptr) {
        // A root made before and since freed by its tree is gone already.
        (void)ownedRoot_.release();
        ownedRoot_ = std::make_unique<TFATVolumeItem>(name_, true, this);
        setRootItem(ownedRoot_.get());
    }
    if (rootItem_ != nullptr) {
        rootItem_->setName(name_);
        rootItem_->setStatus(IS_FS_ROOT, true);
        if (auto* root = dynamic_cast<TFATVolumeItem*>(rootItem_)) {
            root->dataCluster = rootDirCluster;
            root->dataOfs = rootDirOfs;
        }
    }
    return true;
}

namespace {

// A boot sector that is not a FAT one, met while automount tries each reader
// on a disk, is no fault of the medium (an NTFS boot sector carries no FAT
// sector count): the next reader may take it. Elsewhere, and where a damaged
// volume is read with defaults, it is an error.
TLogLevel refusalLevel(bool lenient) {
    return !lenient && isTryingReaders() ? TLogLevel::INFO : TLogLevel::ERROR;
}

}  // namespace

// Checks the signature and the media byte, which is 0xF0 or 0xF8 to 0xFF here. Lenient lets wrong
// values pass, but a failed read ends the mount in either case, as there is nothing to take values
// from.
bool TFATVolume::readBootSector(uint8_t* bs, bool lenient) {
    if (!read(bs, 512, bootSectorOfs_)) {
        Log(TLogLevel::ERROR, "error reading bootblock");
        return false;
    }
    Log(TLogLevel::DEBUG, "FATVolume::mount sig: %02X, %02X, media: %02X", bs[510], bs[511],
        bs[21]);
    const bool media = bs[21] == 0xF0 || bs[21] >= 0xF8;
    if (bs[510] != 0x55 || bs[511] != 0xAA || !media) {
        Log(TLogLevel::DEBUG, "$55AA bootblock signature is missing");
        if (!lenient) {
            return false;
        }
    }
    Log(TLogLevel::INFO, "BPB_BytesPSec: %d, BPB_SecPerClus: %d", GetLE16(&bs[11]), bs[13]);
    Log(TLogLevel::INFO, "BPB_RootEntCnt: %d, BPB_FATsz16: %d, BPB_FATsz32: %d", GetLE16(&bs[17]),
        GetLE16(&bs[22]), GetLE32(&bs[36]));
    Log(TLogLevel::INFO, "BPB_TotSec16: %d, BPB_TotSec32: %d, BPB_NumFATs: %d, BPB_RootClus: %d",
        GetLE16(&bs[19]), GetLE32(&bs[32]), bs[16], GetLE32(&bs[44]));
    return true;
}

// A value out of range ends a strict mount, while a lenient one puts a default in its place and
// goes on: 512 bytes per sector, 8 sectors per cluster, the disk's block count, no fixed root
// area.
bool TFATVolume::takeClusterGeometry(const uint8_t* bs, bool lenient, bool noBootSector,
                                     TBootGeometry& g) {
    // Bytes per sector.
    g.bytesPerSector = noBootSector ? disk_->getBlockSize() : GetLE16(&bs[11]);
    if (g.bytesPerSector == 0 || g.bytesPerSector % 512 != 0) {
        Log(refusalLevel(lenient), "bootb blockSize=%d => exiting", g.bytesPerSector);
        if (!lenient) {
            return false;
        }
        g.bytesPerSector = 512;
    }

    // Sectors per cluster: a power of two up to 128.
    g.secPerClus =
        noBootSector ? allocBlockSize_ / std::max<uint32_t>(1, disk_->getBlockSize()) : bs[13];
    // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 12 & 11 is 8
    // and is refused.
    if (g.secPerClus < 1 || g.secPerClus > 128 || (g.secPerClus & (g.secPerClus - 1)) != 0) {
        Log(refusalLevel(lenient), "secPerClus=%d => exiting", g.secPerClus);
        if (!lenient) {
            return false;
        }
        g.secPerClus = 8;
    }
    g.clusterSize = g.bytesPerSector * g.secPerClus;
    bytesPerSector = static_cast<uint32_t>(g.bytesPerSector);
    setAllocBlockSize(static_cast<uint32_t>(g.clusterSize));

    // Sectors of the volume; a disk count beyond 32 bits is cut to the
    // largest count the field holds.
    const uint32_t diskBlocks = static_cast<uint32_t>(
        std::min<uint64_t>(disk_->getBlockCount(), std::numeric_limits<uint32_t>::max()));
    if (noBootSector) {
        blockCount = diskBlocks;
    } else {
        // The 16-bit sector count serves small volumes; 0 there means that the count is in the
        // 32-bit field.
        blockCount = GetLE16(&bs[19]) != 0 ? GetLE16(&bs[19]) : GetLE32(&bs[32]);
    }
    if (blockCount == 0) {
        Log(refusalLevel(lenient), "fBlockCount=0 => exiting");
        if (!lenient) {
            return false;
        }
        blockCount = diskBlocks;
    }

    // The fixed root area.
    int64_t rootEntries = 0;
    if (noBootSector) {
        rootEntries = (fat && fat->fatType != FAT32) ? 64 : 0;
    } else {
        rootEntries = GetLE16(&bs[17]);
    }
    // An entry takes 32 bytes and the area fills whole sectors: 512 entries give 16384 bytes,
    // while 64 entries (2048 bytes) on sectors of 4096 are rounded up to 4096.
    int64_t rootBytes =
        (rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector * g.bytesPerSector;
    if (rootBytes >= g.bytesPerSector * static_cast<int64_t>(blockCount)) {
        Log(refusalLevel(lenient), "fRootDirSize=%d => exiting", rootBytes);
        if (!lenient) {
            return false;
        }
        rootBytes = 0;
    }
    rootDirSize = static_cast<uint32_t>(rootBytes);
    return true;
}

// The areas follow one another: reserved sectors, FAT copies, fixed root, data. With 1 reserved
// sector of 512 bytes, two copies of 32 sectors and a root of 16384 bytes, the data area begins at
// 512 + 32768 + 16384 = 49664.
bool TFATVolume::takeAreas(const uint8_t* bs, bool lenient, bool noBootSector, TBootGeometry& g) {
    // FAT area.
    const int64_t volumeSize = g.bytesPerSector * static_cast<int64_t>(blockCount);
    if (!noBootSector) {
        if (GetLE16(&bs[22]) != 0) {
            g.fatSize = static_cast<int64_t>(GetLE16(&bs[22])) * g.bytesPerSector;
        } else if (GetLE32(&bs[36]) != 0) {
            g.fatSize = static_cast<int64_t>(GetLE32(&bs[36])) * g.bytesPerSector;
        }
        g.reservedSize = static_cast<int64_t>(GetLE16(&bs[14])) * g.bytesPerSector;
        g.fatCount = bs[16];
    }
    if (g.fatSize > volumeSize) {
        Log(refusalLevel(lenient), "fatSize=%d => exiting", g.fatSize);
        if (!lenient) {
            return false;
        }
        g.fatSize = 0;
    }
    if (g.fatCount != 1 && g.fatCount != 2) {
        Log(refusalLevel(lenient), "fatCount=%d => exiting", g.fatCount);
        if (!lenient) {
            return false;
        }
        g.fatCount = 2;
    }

    // Data area and clusters.
    if (!noBootSector) {
        VolDataOfs = g.reservedSize + g.fatCount * g.fatSize + rootDirSize;
    }
    // The offset where cluster 0 would begin, so that a cluster lies its number times the cluster
    // size past it. With data at 49664 and clusters of 4096 bytes this is 41472, and cluster 2
    // falls on 49664 again.
    const int64_t firstAlloc = VolDataOfs - 2 * g.clusterSize;
    setFirstAllocBlockOffset(firstAlloc > 0 ? firstAlloc : 0);
    // Only whole clusters count: 65536 sectors less the 97 before the data, divided by 8 sectors
    // per cluster, give 8179, which makes the volume FAT16.
    int64_t countOfClusters =
        (static_cast<int64_t>(blockCount) - VolDataOfs / g.bytesPerSector) / g.secPerClus;
    if (countOfClusters <= 0) {
        Log(refusalLevel(lenient), "not a FAT volume (countOfclusters=%d)!", countOfClusters);
        if (!lenient) {
            return false;
        }
        countOfClusters = blockCount / g.secPerClus;
    }
    clusterCount = static_cast<uint32_t>(std::min<int64_t>(countOfClusters, 0xFFFFFFFF));
    g.type = FAT32;
    // The limits belong to the format, and the cluster count alone decides the type: 4084 clusters
    // are FAT12, 4085 are FAT16 and 65525 are FAT32.
    if (clusterCount < 4085) {
        g.type = FAT12;
    } else if (clusterCount < 65525) {
        g.type = FAT16;
    }
    Log(TLogLevel::INFO, "countOfClusters: %d", countOfClusters);
    return true;
}

// FAT32 keeps its root in a cluster chain like other folders, the older types in a fixed area
// behind the last FAT copy. So rootDirCluster or rootDirOfs tells the place, depending on the
// type, and the other one is set to 0.
bool TFATVolume::locateRoot(const uint8_t* bs, bool lenient, bool noBootSector,
                            const TBootGeometry& g) {
    bootBLoc = diskOffset_ / std::max<uint32_t>(1, disk_->getBlockSize());
    if (g.type == FAT32) {
        if (!noBootSector) {
            rootDirCluster = GetLE32(&bs[44]);
            bootBCopyLoc = bootBLoc + GetLE16(&bs[50]);
        }
        rootDirOfs = 0;
        // A root cluster outside the data area would have the root read
        // from the boot sector and the FAT.
        if (rootDirCluster < 2 || rootDirCluster > lastClusterNumber()) {
            Log(refusalLevel(lenient), "rootDirCluster=%d => exiting", rootDirCluster);
            if (!lenient) {
                return false;
            }
            rootDirCluster = 2;
        }
    } else {
        rootDirCluster = 0;
        if (!noBootSector) {
            rootDirOfs = g.reservedSize + g.fatCount * g.fatSize;
        }
    }
    Log(TLogLevel::INFO, "FRootDirCluster=%d, FBootBCopyLoc=%d, FRootDirOfs=%d", rootDirCluster,
        bootBCopyLoc, rootDirOfs);
    return true;
}

// The name comes from the best source that has one: the label found in the root folder, then the
// boot sector's label field (or a block number without a boot sector), then the disk offset with
// the disk's name. With a boot sector, the table object is made before the parser runs, since a
// FAT32 root is reached through it.
void TFATVolume::nameVolume(const uint8_t* bs, bool noBootSector, const TBootGeometry& g) {
    std::string label;
    if (!noBootSector) {
        fat = std::make_unique<TFAT>(this, g.type, g.reservedSize, g.fatSize,
                                     static_cast<uint32_t>(g.fatCount));
        fat->dump();
        // The FAT32 boot sector has more parameter fields, which push the label from byte 43 to
        // byte 71.
        const std::string text = ShortNameToText(&bs[g.type == FAT32 ? 71 : 43], false);
        if (!text.empty()) {
            label = FATNameFromOEM(text);
        }
    } else {
        label = Format("Block %d", VolDataOfs / g.bytesPerSector);
    }

    name_ = label;
    {
        TFATDirParser parser(this, false, false, rootDirOfs, rootDirCluster,
                             static_cast<uint32_t>(g.clusterSize));
        if (!parser.volumeLabel.empty()) {
            name_ = parser.volumeLabel;
        }
    }
    if (name_.empty()) {
        name_ = Format("%d - %s", diskOffset_, disk_->getName());
    }
    dump();
}

// One good FAT copy is enough to pass, and copies that could not be read do not count against the
// volume. The root counts as wrong only when it could be read and not one of its entries is valid.
void TFATVolume::noteWhenNotLikeAFAT(uint8_t media, const TBootGeometry& g) {
    bool tablesRead = false;
    bool tableRight = false;
    for (int64_t copy = 0; copy < g.fatCount && !tableRight && g.fatSize >= 8; ++copy) {
        std::array<uint8_t, 8> head{};
        // A copy whose sectors failed reads as zeros: it tells nothing of
        // what the table holds.
        if (read(head.data(), head.size(), g.reservedSize + copy * g.fatSize) &&
            disk_->lastReadWasClean()) {
            tablesRead = true;
            tableRight = fatHeadLooksRight(head.data(), media, g.type == FAT32);
        }
    }
    bool rootWrong = false;
    std::vector<uint8_t> root(static_cast<size_t>(g.clusterSize), 0);
    if (g.type == FAT32) {
        rootWrong =
            readFileAt(root.data(), true, rootDirCluster, 0, g.clusterSize, 0, 0) &&
            noEntryIsValid(root.data(), static_cast<uint32_t>(root.size()), clusterCount + 2);
    } else {
        const int64_t size = std::min<int64_t>(rootDirSize, g.clusterSize);
        rootWrong = size > 0 && read(root.data(), size, rootDirOfs) &&
                    noEntryIsValid(root.data(), static_cast<uint32_t>(size), clusterCount + 2);
    }
    if ((tablesRead && !tableRight) || rootWrong) {
        // Met while probing, the volume is not the one read: no fault.
        Log(isTryingReaders() ? TLogLevel::INFO : TLogLevel::WARNING,
            "the FAT's first entries or the root's entries are not a FAT's");
        addNotice(false,
                  "the FAT volume's tables do not look like a FAT: the volume may be damaged or "
                  "read at the wrong place");
    }
}

// Offsets here count from the volume's start, so the medium's size is first reduced by
// diskOffset_. A volume that begins past the medium's end gets 0, and its root is then reported.
void TFATVolume::noteWhenPastTheMediumEnd(const TBootGeometry& g) {
    const int64_t medium = std::max<int64_t>(disk_->getSize() - diskOffset_, 0);
    const int64_t root =
        g.type == FAT32 ? VolDataOfs + (int64_t{rootDirCluster} - 2) * g.clusterSize : rootDirOfs;
    if (root < medium) {
        return;
    }
    const int64_t tablesEnd = g.reservedSize + g.fatCount * g.fatSize;
    const std::string tables =
        tablesEnd > medium ? Format(", and its tables end at byte %d", tablesEnd) : std::string();
    const std::string text = Format(
        "the FAT volume's root folder lies at byte %d, past the end of the medium (%d bytes)%s: "
        "none of its files can be reached",
        root, medium, tables);
    Log(TLogLevel::ERROR, "%s", text);
    addNotice(true, text);
}

// Splits the byte range into runs of neighbouring clusters, each found by a lookup and then
// measured. The lookups go forward, so the cursor of findClusterAtOffset saves walking the chain
// from its start for each run. When the chain breaks, the runs added so far stay in the list and
// the rest is left out.
void TFATVolume::addChainRuns(TExtentList& runs, int64_t firstCluster, int64_t offset, int64_t end,
                              uint32_t dateCreated, uint32_t status) {
    const int64_t cs = allocBlockSize_;
    const int64_t last = lastClusterNumber();
    // Rounded down to a cluster's start, because runs hold whole clusters: offset 5000 with
    // clusters of 4096 bytes begins at 4096.
    int64_t position = offset - offset % cs;
    while (position < end) {
        int64_t cluster = 0;
        // Clusters 0 and 1 and those past the data area hold the boot
        // sector, the FATs or nothing: never file content.
        if (!fat->findClusterAtOffset(dateCreated, status, position, firstCluster, cluster) ||
            cluster < 2 || cluster > last) {
            Log(TLogLevel::INFO, "readFileAt error: cannot get data offset: %d", position);
            return;
        }
        // Clusters up to the end, rounded up, and not past the volume's last one: from byte 4096
        // to 13000 that is (8904 + 4095) / 4096 = 3.
        const int64_t maxCount = std::min((end - position + cs - 1) / cs, last - cluster + 1);
        int64_t run = 1;
        if (maxCount > 1) {
            fat->getContiguousRun(run, dateCreated, status, maxCount, cluster);
            // Holding the run at 1 or more makes sure that position moves on each time round.
            run = std::clamp<int64_t>(run, 1, maxCount);
        }
        if (!runs.add(position / cs, cluster, run)) {
            return;
        }
        position += run * cs;
    }
}

// The offset counts bytes within the file. Negative arguments, and an offset and count whose sum
// overflows, are refused. A count of 0 succeeds without touching the buffer, provided the first
// cluster begins on the medium. result, where given, is filled for an incomplete read as well, so
// it tells more than the return value.
bool TFATVolume::readFileAt(void* buffer, bool viaFAT, int64_t firstCluster, int64_t offset,
                            int64_t count, uint32_t dateCreated, uint32_t status,
                            TExtentReadResult* result) {
    CreateReverseLookupTable();
    int64_t end = 0;
    if (disk_ == nullptr || buffer == nullptr || count < 0 || offset < 0 || firstCluster < 0 ||
        __builtin_add_overflow(offset, count, &end)) {
        return false;
    }
    const int64_t cs = allocBlockSize_;
    const int64_t diskSize = disk_->getSize();
    if (cs <= 0 || diskSize <= 0) {
        return false;
    }
    // A first cluster that begins past the medium's end: none of the file
    // is on the medium. Where the data area begins within two clusters of
    // the disk's start, the volume's last cluster has a number times the
    // cluster size past the end and still lies on the medium.
    int64_t firstAt = 0;
    if (__builtin_mul_overflow(firstCluster, cs, &firstAt) ||
        __builtin_add_overflow(firstAt, clusterBase(), &firstAt) || firstAt >= diskSize) {
        if (result != nullptr && count > 0) {
            result->missing = count;
            result->pastMediumEnd = true;
        }
        return false;
    }
    if (count == 0) {
        return true;
    }
    TExtentList runs(cs);
    collectRuns(runs, viaFAT, firstCluster, offset, end, dateCreated, status);
    TExtentReader reader(disk_, clusterBase(), diskOffset_);
    TExtentReadResult read = reader.read(runs, buffer, count, offset);
    // Taken before read is moved into result, since a moved-from object need not keep its content.
    const bool complete = read.complete();
    if (result != nullptr) {
        *result = std::move(read);
    }
    return complete;
}

void TFATVolume::collectRuns(TExtentList& runs, bool viaFAT, int64_t firstCluster, int64_t offset,
                             int64_t end, uint32_t dateCreated, uint32_t status) {
    const int64_t cs = allocBlockSize_;
    if (!viaFAT || !fat) {
        Log(TLogLevel::DEBUG, "readFileAt warning: no FAT assigned!");
        // Without a FAT the file is taken as one piece, listed from its beginning so that the
        // offset still fits: an end at byte 10000 with clusters of 4096 needs 9999 / 4096 + 1 = 3
        // clusters.
        runs.add(0, firstCluster, (end - 1) / cs + 1);
        return;
    }
    // The table of live files applies to one read of a deleted or lost item.
    struct TableScope {
        TFAT& fat;
        ~TableScope() { fat.reverseLookupTable = nullptr; }
    } scope{*fat};
    // The table is set only for deleted or lost items with a creation time to compare; a live file
    // follows its chain and needs no skipping.
    fat->reverseLookupTable = nullptr;
    if (reverseLookupTable && enableReverseLookupTable && dateCreated != 0 &&
        (status & (DELETED | LOST)) != 0) {
        fat->reverseLookupTable = reverseLookupTable.get();
    }
    addChainRuns(runs, firstCluster, offset, end, dateCreated, status);
}

// True means that the arguments were usable and the walk was made, not that the runs reach count:
// a chain that breaks early gives a shorter list. The list must count in units of this volume's
// cluster size, as whole clusters are added to it.
bool TFATVolume::getDataRuns(TExtentList& runs, int64_t firstCluster, int64_t count,
                             uint32_t dateCreated, uint32_t status) {
    CreateReverseLookupTable();
    const int64_t cs = allocBlockSize_;
    if (disk_ == nullptr || !fat || cs <= 0 || runs.unitSize() != cs || count <= 0 ||
        firstCluster < 2 || firstCluster > lastClusterNumber()) {
        return false;
    }
    collectRuns(runs, true, firstCluster, 0, count, dateCreated, status);
    return true;
}
// A folder other than the root begins with an entry for itself and one for its parent. The cluster
// is taken for a folder's start only if the first of these names the same cluster, which other
// data would hardly do by chance. parentCluster is left alone on failure.
bool TFATVolume::isDirAtClus(uint32_t cluster, uint32_t& parentCluster) {
    const int64_t count = std::min<int64_t>(allocBlockSize_, DirBufferSize);
    // Made on the first look only: most mounts never search for a folder,
    // and a buffer per volume cost a listing of a small one as much again.
    if (count >= 2 * static_cast<int64_t>(FATDirEntrySize) && !dirBuffer) {
        dirBuffer = AllocMemLogged(DirBufferSize);
    }
    // The size test comes first, because the buffer may not exist when a cluster is too small for
    // two entries.
    if (count < 2 * static_cast<int64_t>(FATDirEntrySize) ||
        !readFileAt(dirBuffer.get(), true, cluster, 0, count, 0, 0)) {
        Log(TLogLevel::ERROR, "TFATVolume.isDirAtClus: error reading directory cluster %d",
            cluster);
        return false;
    }
    uint32_t dot = 0;
    uint32_t dotDot = 0;
    if (!getDotEntryClusters(dirBuffer.get(), dot, dotDot) || dot != cluster) {
        return false;
    }
    parentCluster = dotDot;
    return true;
}

// readFileAt calls this each time, so it leaves at once when the table exists, is switched off or
// there is no root item to start from.
void TFATVolume::CreateReverseLookupTable() {
    if (!enableReverseLookupTable || !fat || rootItem_ == nullptr || reverseLookupTable) {
        return;
    }
    if (params_ != nullptr && (params_->Options & ropt_DisableFATReverseLookupTable) != 0) {
        return;
    }
    const TFATLiveClusters* live = liveClusters();
    if (live == nullptr) {
        return;
    }
    reverseLookupTable = std::make_unique<TRangeCollection>();
    // The cursor knows its table by address, and a new table may get the address of a freed one,
    // so the old position has to be dropped here.
    fat->forgetCursor();
    for (const TFATLiveClusters::TRun& run : live->runs()) {
        // The ranges carry the owner's creation time: that is all a read
        // compares, and a time cannot outlive its item.
        reverseLookupTable->Add(reinterpret_cast<void*>(static_cast<uintptr_t>(run.created)),
                                run.start, run.stop);
    }
    Log(TLogLevel::INFO, "CreateReverseLookupTable - done. %d items in table.",
        reverseLookupTable->count());
}

TFATChainWalk TFATVolume::walkChainOf(const TFATVolumeItem& item) {
    const int64_t cs = allocBlockSize_;
    if (!fat || cs <= 0 || clusterCount == 0) {
        return {};
    }
    // A folder's entry gives it no size: its chain tells how far it goes.
    const int64_t wanted =
        item.isContainer() ? static_cast<int64_t>(clusterCount) : (item.getFSSize() + cs - 1) / cs;
    // The count wanted bounds the walk: a file of 10000 bytes with clusters of 4096 needs (10000 +
    // 4095) / 4096 = 3, and a folder cannot have more clusters than the volume.
    return WalkLiveChain(*fat, lastClusterNumber(), item.dataCluster, wanted);
}

// Walks the tree once and keeps the result. liveClusters_ is set before the walk starts, so a call
// that comes in during it returns at once instead of starting another. Deleted and lost items are
// left out, as the table no longer tells which clusters they held.
const TFATLiveClusters* TFATVolume::liveClusters() {
    if (liveClusters_ || !fat || rootItem_ == nullptr) {
        return liveClusters_.get();
    }
    Log(TLogLevel::INFO, "liveClusters: processing tree of %s", name_);
    liveClusters_ = std::make_unique<TFATLiveClusters>();
    // The FAT32 root is a live folder too, older than anything in it.
    if (auto* root = dynamic_cast<TFATVolumeItem*>(rootItem_);
        root != nullptr && rootDirCluster >= 2) {
        liveClusters_->add(*root, walkChainOf(*root));
    }
    bool anyKept = false;
    rootItem_->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& keep) {
            // Every item stays in the tree: a folder this walk opens first
            // would otherwise lose its deleted entries for good.
            keep = true;
            auto* item = dynamic_cast<TFATVolumeItem*>(child);
            if (item != nullptr && !child->hasStatus(DELETED | LOST)) {
                liveClusters_->add(*item, walkChainOf(*item), !FoundThroughOrphans(*item));
            }
        },
        false, anyKept, 0, true);
    liveClusters_->finish();
    Log(TLogLevel::INFO, "liveClusters - done. %d runs.", liveClusters_->runs().size());
    return liveClusters_.get();
}

// liveClusters_ is kept, so the next table is built from the same runs without a new walk. The
// cursor goes, as its position was found with the old table.
void TFATVolume::freeReverseLookupTable() {
    reverseLookupTable.reset();
    if (fat) {
        fat->forgetCursor();
    }
}

void TFATVolume::dump() {
    Log(TLogLevel::DEBUG, "--------TFATVolume.dump-- (%s on disk %s) ------", name_,
        disk_ != nullptr ? disk_->getName() : std::string());
    Log(TLogLevel::DEBUG, "diskOfs:        %d", diskOffset_);
    Log(TLogLevel::DEBUG, "allocBlockSize: %d", allocBlockSize_);
    Log(TLogLevel::DEBUG, "rootDirCluster: %d", rootDirCluster);
    Log(TLogLevel::DEBUG, "rootDirSize:    %d", rootDirSize);
    Log(TLogLevel::DEBUG, "rootDirOfs:     %d", rootDirOfs);
    Log(TLogLevel::DEBUG, "VolDataOfs:     %d", VolDataOfs);
    Log(TLogLevel::DEBUG, "blockCount:     %d", blockCount);
    Log(TLogLevel::DEBUG, "--------------------------------");
}

// ---- Registration ---------------------------------------------------------------------

void registerFATFileSystem() {
    // The lambda captures nothing, so it can be called after this function has returned; each call
    // makes a new volume.
    registerVolumeFactory(fsFAT, [](TDisk* disk, TGeneralParams* params) {
        return std::unique_ptr<TVolume>(std::make_unique<TFATVolume>(disk, params));
    });
    registerFATAnalyser();
}

}  // namespace kv
