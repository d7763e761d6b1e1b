/*
 * Turns FAT directory entries into tree items that can be stored, listed, read, judged and wiped.
 * A folder's listing runs the directory parser, hands each child its volume and parent cluster,
 * repairs its first cluster and only then descends into it. Reads of live files stop at the first
 * fault of their cluster chain, which is found once and kept; deleted and lost items are read with
 * the volume's reverse lookup table switched on for the length of the call. Wiping checks the
 * entry on disk, overwrites the data and patches the entry last.
 */
#include "fs/fat/fatitems.h"

#include <algorithm>
#include <cstring>

#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/itemdatawipe.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatentries.h"

namespace kv {

// ---- Items ----------------------------------------------------------------------------

TFATVolumeItem::TFATVolumeItem(const char* className, const std::string& name, bool isContainer,
                               TVolume* volume)
    : TVolumeItem(className, name, volume, isContainer) {}

TFATVolumeItem::~TFATVolumeItem() = default;

// Null when the item has no volume or one of another class; the methods below test for it before
// they use the result.
TFATVolume* TFATVolumeItem::fatVolume() const {
    return dynamic_cast<TFATVolume*>(volume_);
}

// The column names and types here must agree with loadFromDB and saveToDB. The 32-bit cluster
// number is kept in a 64-bit column, so both of them convert it.
void TFATVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"data_cluster", sftInt64},
                              {"data_ofs", sftInt64},
                              {"size", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastacc", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void TFATVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    // The value is taken by copy and starts as the member's present value, so the lookup has a
    // default of the right type to work on.
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    dataCluster = static_cast<uint32_t>(
        DBValueAsInt64(field("data_cluster", TDBValue(static_cast<int64_t>(dataCluster)))));
    dataOfs = DBValueAsInt64(field("data_ofs", TDBValue(dataOfs)));
    size = DBValueAsInt64(field("size", TDBValue(size)));
    date_modified =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_modified", TDBValue(date_modified))));
    date_created =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_created", TDBValue(date_created))));
    date_lastacc =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc", TDBValue(date_lastacc))));
    TVolumeItem::loadFromDB(recordSet);
}

void TFATVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "data_cluster", TDBValue(static_cast<int64_t>(dataCluster)));
    DBSetFieldValue(recordSet, "data_ofs", TDBValue(dataOfs));
    DBSetFieldValue(recordSet, "size", TDBValue(size));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

// Byte position on the disk of the item's directory entry, or 0 when it can't be told; wipeDeleted
// takes 0 as a reason to leave the entry alone.
int64_t TFATVolumeItem::getFSEntryOffset() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr) {
        return 0;
    }
    const int64_t cs = fv->getAllocBlockSize();
    const int64_t base = fv->getDiskOffset();
    // Data clusters are numbered from 2, hence the subtraction. With VolDataOfs 16384, clusters of
    // 4096 bytes, entryCluster 5 and entryOffset 64, the entry lies 16384 + 3 x 4096 + 64 = 28736
    // bytes into the volume.
    if (entryCluster >= 2) {
        return base + fv->VolDataOfs + (static_cast<int64_t>(entryCluster) - 2) * cs + entryOffset;
    }
    // Without a cluster of its own, the entry's offset is counted from the first cluster of the
    // folder that holds it.
    if (parentCluster >= 2) {
        return base + fv->VolDataOfs + (static_cast<int64_t>(parentCluster) - 2) * cs + entryOffset;
    }
    // A folder that lies in a fixed area, as the root of FAT12 and FAT16 does, has no cluster; its
    // byte offset serves instead.
    if (const auto* parent = dynamic_cast<const TFATVolumeItem*>(parent_)) {
        return base + parent->dataOfs + entryOffset;
    }
    return 0;
}

// Byte position on the disk of the FAT entry where the item's chain starts, or 0 without a FAT in
// use or a first cluster.
int64_t TFATVolumeItem::getFSChainStart() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr || !fv->fat || fv->fat->useFat == 0 || dataCluster == 0) {
        return 0;
    }
    const TFAT& f = *fv->fat;
    // useFat counts from 1: for copy 2, one whole fatSize is skipped after fatOfs, for copy 1
    // none.
    return fv->getDiskOffset() + f.fatOfs + static_cast<int64_t>(f.useFat - 1) * f.fatSize +
           f.entryByteOffset(dataCluster);
}

// The block is counted from the start of the volume, since the volume's disk offset is not added
// here as it is in getFSEntryOffset.
int64_t TFATVolumeItem::getFirstDataBlock() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr || fv->getDisk() == nullptr || fv->getDisk()->getBlockSize() == 0) {
        return 0;
    }
    const int64_t bs = fv->getDisk()->getBlockSize();
    if (dataCluster >= 2) {
        return (fv->VolDataOfs +
                (static_cast<int64_t>(dataCluster) - 2) * fv->getAllocBlockSize()) /
               bs;
    }
    return dataOfs / bs;
}

std::string TFATVolumeItem::getAttributesText() const {
    std::string text = "(" + std::to_string(attributes) + ") ";
    // The long-name mark 0x0F is the read-only, hidden, system and volume bits together, so it
    // must be tested before the single bits, which would otherwise list all four.
    if ((attributes & 0x0F) == faFATLongName) {
        return text + ", Long filename";
    }
    static constexpr std::pair<uint8_t, const char*> kNames[] = {
        {faFATReadOnly, "Read only"}, {faFATHidden, "Hidden"},    {faFATSystem, "System"},
        {faFATVolume, "Volume"},      {faFATDirectory, "SubDir"}, {faFATArchive, "Archive"}};
    // Each name brings its own comma, the first one too: attributes 0x21 give "(33) , Read only,
    // Archive".
    for (const auto& [bit, name] : kNames) {
        if (attributes & bit) {
            text += ", ";
            text += name;
        }
    }
    return text;
}

// Returns the number of bytes that belong to the file, which may be fewer than asked for; 0 at or
// past the readable end, for a negative count or without a FAT volume.
int64_t TFATVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    TFATVolume* fv = fatVolume();
    if (fv == nullptr || count < 0) {
        return 0;
    }
    // The switch is state of the volume, shared by its items. The destructor turns it off on every
    // way out, so that a later read of a live file doesn't use the lookup table.
    struct TableSwitch {
        TFATVolume& volume;
        ~TableSwitch() { volume.enableReverseLookupTable = false; }
    } tableSwitch{*fv};
    fv->enableReverseLookupTable = hasStatus(DELETED | LOST);
    // Past a loop, a link out of the data area or a cluster another live
    // file holds, the chain leads to bytes that are not this file's.
    const TFATChainFault& fault = chainFault();
    // readable counts whole clusters, and a negative value sets no limit. With 3 readable clusters
    // of 4096 bytes the end is 12288, so a read of 8192 bytes at offset 8192 is cut to 4096.
    if (fault.readable >= 0) {
        const int64_t end = fault.readable * fv->getAllocBlockSize();
        if (offset >= end) {
            return 0;
        }
        count = std::min(count, end - offset);
    }
    TExtentReadResult result;
    const bool ok = fv->readFileAt(buffer, true, dataCluster, offset, count, getDateCreated(),
                                   static_cast<uint32_t>(status_), &result);
    noteRead(result);
    // The bytes before the first that could not be read are the file's.
    return ok ? count : std::min(result.leading, count);
}

// Finds the first fault in a live file's chain and keeps it, so the FAT is walked once per item.
// The reference returned is to the item's own fault or to a shared empty one; callers need no null
// test.
const TFATChainFault& TFATVolumeItem::chainFault() {
    static const TFATChainFault none;
    if (chainChecked_) {
        return chainFault_ ? *chainFault_ : none;
    }
    TFATVolume* fv = fatVolume();
    if (fv == nullptr || isContainer() || hasStatus(DELETED | LOST) || !fv->fat ||
        fv->fat->useFat == 0) {
        return none;
    }
    // Set only after the tests above: a call made while no FAT is loaded, or while the item is
    // marked deleted, settles nothing, and a later call can still do the walk.
    chainChecked_ = true;
    TFATChainFault fault = fv->walkChainOf(*this).fault;
    if (fault.kind == TFATChainFault::BreaksGuessed && fault.cluster == dataCluster &&
        FoundThroughOrphans(*this)) {
        // No chain of its own in this FAT (an orphan of a volume formatted
        // over keeps its entry, not its chain): it is read as a deleted file
        // is, and judged by what the files in the tree hold.
        fault = {};
    }
    // A cluster shared with another live file is a second kind of fault. Whichever of the two
    // comes earlier is kept, because reading has to stop there.
    if (const TFATLiveClusters* live = fv->liveClusters()) {
        TFATChainFault shared = live->sharedFault(*this);
        if (shared.before(fault)) {
            fault = std::move(shared);
        }
    }
    if (fault.kind == TFATChainFault::None) {
        return none;
    }
    Log(TLogLevel::WARNING, "%s: %s", name_, fault.reason());
    chainFault_ = std::make_unique<TFATChainFault>(std::move(fault));
    return *chainFault_;
}

// Empty when nothing is known to stop a read. A file with a byte offset in dataOfs is exempt from
// the first test, as its data is placed without a cluster.
std::string TFATVolumeItem::readFailureReason() {
    // Clusters 0 and 1 stand for the FAT's own first entries, never for data.
    if (!isContainer() && dataCluster < 2 && dataOfs == 0 && getSize() > 0) {
        return "its first cluster (" + std::to_string(dataCluster) + ") is not a data cluster";
    }
    const TFATChainFault& fault = chainFault();
    return fault.readable >= 0 ? fault.reason() : std::string();
}

std::string TFATVolumeItem::unreadEntriesReason() const {
    return unreadPlace_.empty() ? std::string()
                                : "its folder entries could not be read (" + unreadPlace_ + ")";
}

std::string TFATVolumeItem::doubtedEntriesReason() const {
    // Both doubts come from the last listing in addChildren and may hold at once; they are then
    // joined by "; ".
    std::string reason = doubtPlace_.empty() ? std::string() : "its entries lie " + doubtPlace_;
    if (!guessedLink_.empty()) {
        reason += (reason.empty() ? "" : "; ") + guessedLink_;
    }
    return reason;
}

// Cluster and byte offset must both match, since folders placed by offset all have cluster 0. If a
// folder at cluster 7 holds an entry that points at cluster 7 again, that child matches its parent
// and is not listed.
bool TFATVolumeItem::repeatsAncestor() const {
    for (const TVolumeItem* p = parent_; p != nullptr; p = p->getParent()) {
        const auto* f = dynamic_cast<const TFATVolumeItem*>(p);
        if (f != nullptr && f->volume_ == volume_ && f->dataCluster == dataCluster &&
            f->dataOfs == dataOfs) {
            return true;
        }
        // The root itself has been compared by now; items above it belong to no folder of this
        // file system.
        if (p->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return false;
}

// Lists one level and descends while curDepth is below maxDepth, so addChildren(0, 0) loads the
// direct children only. True means that the call was accepted, not that anything was found.
bool TFATVolumeItem::addChildren(int32_t curDepth, int32_t maxDepth) {
    if (!isContainer() || curDepth < 0 || curDepth > maxDepth) {
        return false;
    }
    Log(TLogLevel::DEBUG,
        "================== TFATVolumeItem.addChildren: %s (dataCluster=%d, dataOfs=%d) "
        "=========================",
        name_, dataCluster, dataOfs);
    TFATVolume* fv = fatVolume();
    if (fv == nullptr) {
        return false;
    }
    if (repeatsAncestor()) {
        // A damaged folder entry that points at the folder itself or one of
        // its ancestors: listing it would repeat the tree without end.
        Log(TLogLevel::WARNING, "addChildren: %s repeats a folder above it (cluster %d)", name_,
            dataCluster);
    } else if (dataCluster == 0 && dataOfs == 0) {
        // No cluster and no area: offset 0 of a volume is its boot sector.
        Log(TLogLevel::DEBUG, "addChildren: %s has no content", name_);
    } else {
        TFATDirParser parser(fv, true, fv->parseDeleted, dataOfs, dataCluster,
                             fv->getAllocBlockSize());
        // The parser has done its work in its constructor. Its remarks are copied because it is
        // gone at the end of this block, while the reason methods are asked later.
        unreadPlace_ = parser.unreadPlace;
        doubtPlace_ = parser.doubtPlace;
        guessedLink_ = parser.guessedLink;
        for (const auto& record : parser.records) {
            std::unique_ptr<TFATVolumeItem> child = std::move(record->item);
            if (!child) {
                continue;
            }
            // The volume must be set before reconstructHighCluster, which gives up without one,
            // and the cluster must be repaired before the child lists its own content from it.
            child->setVolume(volume_);
            child->parentCluster = dataCluster;
            child->reconstructHighCluster();
            Log(TLogLevel::DEBUG, "adding child...%s , cluster=%d", child->getName(),
                child->dataCluster);
            TFATVolumeItem* added = addNewChild(std::move(child));
            // addNewChild has taken ownership, so only the pointer it returns may be used from
            // here on, and that may be null.
            if (added != nullptr && curDepth < maxDepth) {
                added->addChildren(curDepth + 1, maxDepth);
            }
        }
        makeLoadedChildNamesUnique();
    }
    Log(TLogLevel::DEBUG,
        "================== TFATVolumeItem.addChildren done =========================");
    TVolumeItem::addChildren(curDepth, maxDepth);
    return true;
}

// Cuts a size that the clusters can't hold, as a damaged entry may claim gigabytes on a small
// volume. Folders, empty files and files without a valid first cluster stay as they are.
void TFATVolumeItem::boundSize() {
    TFATVolume* v = fatVolume();
    if (v == nullptr || isContainer() || size <= 0) {
        return;
    }
    const int64_t cs = v->getAllocBlockSize();
    const int64_t last = v->lastClusterNumber();
    if (cs <= 0 || v->clusterCount == 0 || dataCluster < 2 || dataCluster > last) {
        return;
    }
    // Read without the FAT: clusters one after another to the volume's end.
    int64_t most = (last - dataCluster + 1) * cs;
    if (v->fat && !hasStatus(DELETED | LOST)) {
        // Along the chain, which may run anywhere in the volume; where it
        // breaks (free, bad or outside), the reader goes on with the
        // clusters that follow, to the volume's end.
        most = static_cast<int64_t>(v->clusterCount) * cs;
        // Rounded up: 10000 bytes in clusters of 4096 need 3. The cap at clusterCount also ends
        // the walk when the chain runs in a loop.
        const int64_t needed = std::min<int64_t>((size + cs - 1) / cs, v->clusterCount);
        int64_t cluster = dataCluster;
        for (int64_t held = 1; held < needed; ++held) {
            const int64_t next = v->fat->getEntry(cluster);
            const TFATEntryClass c = getFATEntryClass(v->fat->fatType, next);
            // held counts the clusters up to and including the current one. If the second of 3
            // needed clusters carries the end mark, most becomes 2 x 4096 = 8192.
            if (c == fecEof) {
                most = held * cs;
                break;
            }
            // The clusters held so far plus those after the current one to the volume's end: with
            // held 2, cluster 90 and last 100 that makes 12.
            if (c != fecUsed || next < 2 || next > last) {
                most = (held + last - cluster) * cs;
                break;
            }
            cluster = next;
        }
    }
    if (size > most) {
        Log(TLogLevel::WARNING,
            "size of %s (%d bytes) is more than its clusters hold (%d bytes): cut to that", name_,
            size, most);
        size = most;
        setStatus(SIZE_CUT, true);
    }
}

// Restores the upper 16 bits of a deleted FAT32 item's first cluster, which deletion can leave as
// 0. It does nothing when the upper half is present or when the volume is too small to need one.
void TFATVolumeItem::reconstructHighCluster() {
    if (hasStatus(FAT_HIGHCLUSRECONSTRUCTED)) {
        return;
    }
    TFATVolume* fv = fatVolume();
    if (fv == nullptr || !fv->fat || fv->fat->fatType != FAT32 || !hasStatus(DELETED) ||
        dataCluster > 0xFFFF || fv->clusterCount <= 0xFFFF) {
        return;
    }
    bool found = false;
    if (isContainer()) {
        const uint32_t low = dataCluster & 0xFFFF;
        // A folder can be recognised by its content, so each upper half is tried in turn: for a
        // low word of 5 the candidates are 5, 65541, 131077 and so on, and the first that holds a
        // directory wins.
        for (uint32_t high = 0; high <= 0xFFFF; ++high) {
            const uint32_t candidate = (high << 16) + low;
            uint32_t parent = 0;
            if (fv->isDirAtClus(candidate, parent)) {
                dataCluster = candidate;
                found = true;
                break;
            }
            if (candidate > fv->clusterCount) {
                break;
            }
        }
    }
    // A file's content proves nothing, so its directory's band is assumed: low word 0x0005 with
    // dirCluster 0x00023456 gives 0x00020005.
    if (!found) {
        // Taken to lie in the same band of 65536 clusters as its directory.
        dataCluster = (dataCluster & 0xFFFF) + (dirCluster & 0xFFFF0000);
    }
    // Marks the number as settled even when it was only assumed, so a second call won't search
    // again.
    setStatus(FAT_HIGHCLUSRECONSTRUCTED, true);
}

void TFATVolumeItem::PostSave(const std::string& fileName) {
    restoreTimesAndAttributes(TSavedFile::atPath(fileName));
}

bool TFATVolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimesAndAttributes(TSavedFile::onHandle(handle, madeMode));
    return true;
}

void TFATVolumeItem::restoreTimesAndAttributes(const TSavedFile& file) const {
    globalLogger().Log(TLogLevel::DEBUG, "TFATVolumeItem.PostSave");
    file.setDates(date_modified, date_created, date_lastacc);
    file.setDosAttributes(attributes);
    globalLogger().Log(TLogLevel::DEBUG, "TFATVolumeItem.PostSave: done");
}

// Clears a deleted short entry and the long-name entries before it in the buffer, provided they
// still name the item. Returns the number of entries cleared; 0 means that the buffer is
// unchanged.
uint32_t wipeDirEntries(const TFATVolumeItem& item, uint8_t* buffer, size_t bufferSize,
                        size_t position) {
    if (buffer == nullptr || position + FATDirEntrySize > bufferSize) {
        return 0;
    }
    uint8_t* entry = buffer + position;
    uint32_t blanks = 0;
    // A live entry at this place means that the slot has been used again, so it must not be
    // touched.
    if (!hasNoReservedAttributes(entry) || isLFNEntry(entry) || !isValidShortName(entry, blanks) ||
        !isDeletedEntry(entry)) {
        return 0;
    }
    const std::string shortText = ShortNameToText(entry, (entry[11] & faFATVolume) == 0);
    // The dot entries describe the folder that holds them and are never an item's own.
    if (shortText == "." || shortText == "..") {
        return 0;
    }
    const std::string shortName = FATShortEntryName(entry);
    std::string longName;
    uint32_t count = 0;
    size_t pos = position;
    // The search ends at the buffer's start, so the caller has to load enough bytes before the
    // entry.
    while (pos >= FATDirEntrySize) {
        const uint8_t* previous = buffer + pos - FATDirEntrySize;
        if (!isLFNEntry(previous) || !isDeletedEntry(previous)) {
            break;
        }
        // Going backwards meets the parts of the name in their own order
        // (the last part lies first on the disk), so each part goes after
        // the ones gathered so far.
        longName += LFNEntryToText(previous);
        ++count;
        pos -= FATDirEntrySize;
    }
    // A long name that ends before its first character leaves the short one,
    // as the parser names the item.
    const std::string longText = count == 0 ? std::string() : FATLongName(longName);
    const std::string& name = item.entryName.empty() ? item.getName() : item.entryName;
    const bool matches = (longText.empty() ? shortName : longText) == name;
    if (!matches) {
        return 0;
    }
    // The first byte keeps the deletion mark, so the entries after these
    // are still read as entries of the directory.
    for (uint32_t i = 0; i <= count; ++i) {
        // Entry 0 is the short one, the others lie before it. With position 96 and count 2, bytes
        // 97-127, 65-95 and 33-63 become 0.
        std::memset(buffer + position - static_cast<size_t>(i) * FATDirEntrySize + 1, 0,
                    FATDirEntrySize - 1);
    }
    return count + 1;
}

// Live items take the general way; deleted and lost ones have their clusters and entry overwritten
// by wipeDeleted.
int32_t TFATVolumeItem::wipe(TWipeParams& params) {
    if (params.Cancelled) {
        // Nothing was done; the callers take 0 for a wiped item.
        params.ItemWiped = TWipeParams::ItemNotWiped;
        return params.ItemWiped;
    }
    if (!hasStatus(DELETED | LOST)) {
        return TVolumeItem::wipe(params);
    }
    return wipeFoundItem(params, [this, &params] { wipeDeleted(params); });
}

// Collects the clusters that a read of the item would take, with the lookup table switched as in
// readFileAt, so that doubts and wiping deal with the same clusters as reading.
void TFATVolumeItem::dataRuns(TFATVolume& fv, TExtentList& runs) {
    struct TableSwitch {
        TFATVolume& volume;
        ~TableSwitch() { volume.enableReverseLookupTable = false; }
    } tableSwitch{fv};
    fv.enableReverseLookupTable = hasStatus(DELETED | LOST);
    fv.getDataRuns(runs, dataCluster, size, getDateCreated(), static_cast<uint32_t>(status_));
}

// Serves volumes read without a FAT of their own while a live table is at hand. A missing volume
// gives cluster size 0, and that test must stay ahead of the use of fv.
std::string TFATVolumeItem::mountedTableDoubt() {
    TFATVolume* fv = fatVolume();
    const int64_t cs = fv != nullptr ? fv->getAllocBlockSize() : 0;
    if (isContainer() || size <= 0 || cs <= 0 || fv->fat || !fv->liveTable || dataCluster < 2) {
        return std::string();
    }
    // Without a FAT the file is read from its first cluster on.
    const int64_t needed = (size - 1) / cs + 1;
    // 10000 bytes from cluster 50 in clusters of 4096 need 3, so 50 to 52 are checked; if only 51
    // is in use, the text says 1 of its 3.
    const int64_t last = std::min<int64_t>(dataCluster + needed - 1, fv->lastClusterNumber());
    int64_t held = 0;
    for (int64_t c = dataCluster; c <= last; ++c) {
        held +=
            getFATEntryClass(fv->liveTable->fatType, fv->liveTable->getEntry(c)) != fecFree ? 1 : 0;
    }
    return held == 0 ? std::string()
                     : std::to_string(held) + " of its " + std::to_string(needed) +
                           " clusters are held by a live item now (their FAT entries are not free)";
}

// An orphan counts as live, so savedDataDoubt's test of FAT entries for deleted items passes it
// by; here its clusters are compared with those that files in the tree hold.
std::string TFATVolumeItem::orphanDoubt() {
    TFATVolume* fv = fatVolume();
    if (isContainer() || size <= 0 || hasStatus(DELETED | LOST) || fv == nullptr || !fv->fat ||
        fv->getAllocBlockSize() <= 0 || !FoundThroughOrphans(*this)) {
        return std::string();
    }
    const TFATLiveClusters* live = fv->liveClusters();
    if (live == nullptr) {
        return std::string();
    }
    TExtentList runs(fv->getAllocBlockSize());
    dataRuns(*fv, runs);
    int64_t held = 0;
    for (const TExtent& run : runs.runs()) {
        // Both ends are included: a run of 4 clusters from 10 asks about 10 to 13.
        held += live->heldInTree(run.physical, run.physical + run.length - 1);
    }
    if (held == 0) {
        return std::string();
    }
    const int64_t needed = (size - 1) / fv->getAllocBlockSize() + 1;
    return std::to_string(held) + " of its " + std::to_string(needed) +
           " clusters are held by a live item now (a live file's chain holds them)";
}

// Gives the first doubt found, from the general one through orphan, live table and chain fault to
// the count of used clusters. An empty text means that none of these tests objected.
std::string TFATVolumeItem::savedDataDoubt() {
    std::string doubt = TVolumeItem::savedDataDoubt();
    if (doubt.empty()) {
        doubt = orphanDoubt();
    }
    if (doubt.empty()) {
        doubt = mountedTableDoubt();
    }
    if (const TFATChainFault& fault = chainFault();
        doubt.empty() && fault.kind != TFATChainFault::None) {
        return fault.reason();
    }
    TFATVolume* fv = fatVolume();
    if (!doubt.empty() || !hasStatus(DELETED | LOST) || isContainer() || size <= 0 ||
        fv == nullptr || !fv->fat || fv->getAllocBlockSize() <= 0) {
        return doubt;
    }
    TExtentList runs(fv->getAllocBlockSize());
    dataRuns(*fv, runs);
    const int64_t needed = (size - 1) / fv->getAllocBlockSize() + 1;
    int64_t held = 0;
    for (const TExtent& run : runs.runs()) {
        for (int64_t c = run.physical; c < run.physical + run.length; ++c) {
            // Any entry that isn't free counts, end marks and bad clusters included, since a
            // deleted file's own clusters were freed.
            held += getFATEntryClass(fv->fat->fatType, fv->fat->getEntry(c)) != fecFree ? 1 : 0;
        }
    }
    if (held > 0) {
        return std::to_string(held) + " of its " + std::to_string(needed) +
               " clusters are held by a live item now (their FAT entries are not free)";
    }
    return std::string();
}

// True lets the caller go on to the entry, and that includes an item without data to overwrite.
bool TFATVolumeItem::wipeData(TWipeParams& params, TFATVolume& fv) {
    const int64_t cs = fv.getAllocBlockSize();
    if (size <= 0 || cs <= 0) {
        return true;
    }
    // The clusters a read of the item takes: with the table of live files,
    // as for the item's own reads.
    TExtentList runs(cs);
    dataRuns(fv, runs);
    TItemDataWipe data(params, fv, fv.fat != nullptr);
    data.addRuns(runs, fv.clusterBase());
    if (!data.run()) {
        // Only a failed write is reported as 3; a run that stops for another reason leaves
        // ItemWiped as it stands.
        if (data.writeFailed()) {
            params.ItemWiped = 3;
        }
        return false;
    }
    return true;
}

// For a folder the children go first, and its own entry is cleared only if wipeChildItems reports
// success; the children are found through the folder, so it must outlast them.
void TFATVolumeItem::wipeDeleted(TWipeParams& params) {
    bool mayWipe = !isContainer();
    if (isContainer()) {
        Log(TLogLevel::INFO, "wiping deleted or lost FAT folder: %s", getFullPath());
        if (getChildCount(true) == 0) {
            addChildren(0, 0);
        }
        if (getChildCount(true) > 0) {
            mayWipe = wipeChildItems(params);
        }
    }

    TFATVolume* fv = fatVolume();
    TDisk* disk = fv != nullptr ? fv->getDisk() : nullptr;
    const int64_t entryOfs = getFSEntryOffset();
    if (!mayWipe || disk == nullptr || entryOfs <= 0) {
        return;
    }
    const int64_t bs = disk->getBlockSize();
    if (bs <= 0 || 4 * bs > params.PatternBufferSize) {
        return;
    }
    int64_t block = entryOfs / bs;
    int64_t position = entryOfs % bs;
    // With blocks of 512 bytes and entryOfs 10272, block 20 and position 32 become block 19 and
    // position 544. The three blocks read are then the one before the entry, its own and the next.
    if (block > 0) {
        // One block before the entry, so long-name entries just before it
        // are in the buffer too.
        --block;
        position += bs;
    }
    // The directory blocks go to a buffer of their own: the pattern buffer
    // is shared by every item of the wipe and must keep its pattern.
    std::vector<uint8_t> blocks(static_cast<size_t>(3 * bs));
    const auto readBlocks = [&](std::vector<uint8_t>& into) {
        // A read can succeed with parts of it unreadable, so both answers are needed.
        if (disk->readBlocks(3, into.data(), static_cast<uint64_t>(block)) &&
            disk->lastReadWasClean()) {
            return true;
        }
        // Blocks that were not read must not be matched or written back.
        Log(TLogLevel::ERROR, "Wipe error: Could not read FAT entries from disk");
        params.ItemWiped = 3;
        return false;
    };
    if (!readBlocks(blocks)) {
        return;
    }
    // Nothing is overwritten unless the entries still name the item.
    std::vector<uint8_t> check = blocks;
    // This trial works on a copy, because blocks must stay as read for the comparison after the
    // data is wiped.
    if (wipeDirEntries(*this, check.data(), check.size(), static_cast<size_t>(position)) == 0) {
        Log(TLogLevel::INFO, "Wipe: no entry at blk=%d names %s any more: wiped already", block,
            getName());
        ++params.ItemsFoundWiped;
        return;
    }
    // The data before the entry: the entry is what finds it again, should
    // overwriting it fail.
    bool entryOverwritten = false;
    if (!isContainer()) {
        if (!wipeData(params, *fv)) {
            return;
        }
        // The data's clusters may hold the entry itself (a deleted folder's
        // cluster): the blocks as they are now are the ones to patch.
        std::vector<uint8_t> now(blocks.size());
        if (!readBlocks(now)) {
            return;
        }
        // Any change in the three blocks shows that the data wipe ran over this part of the
        // directory. A count of 0 below then means that the entry went with the data, not that the
        // wipe failed.
        entryOverwritten = now != blocks;
        blocks.swap(now);
    }
    const uint32_t count =
        wipeDirEntries(*this, blocks.data(), blocks.size(), static_cast<size_t>(position));
    if (count == 0 && !entryOverwritten) {
        return;
    }
    Log(TLogLevel::INFO, "FAT entry wipe: blk=%d, blkOfs=%d, FAT entriesWiped=%d", block, position,
        count);
    // With count 0 there is nothing left to patch, so the write is skipped and the item still
    // counts as wiped.
    if (count == 0 || disk->writeBlocks(3, blocks.data(), static_cast<uint64_t>(block))) {
        Log(TLogLevel::INFO, "Wipe success: entries written to disk.");
        params.ItemWiped = 0;
        setStatus(WIPED, true);
        params.ProcessedBytes += getSize();
        params.ProcessedFiles += 1;
    } else {
        Log(TLogLevel::ERROR, "Wipe error: Could not write FAT entries to disk");
        params.ItemWiped = 3;
    }
}

}  // namespace kv
