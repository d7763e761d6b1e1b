#include "fs/exfat/exfatitems.h"

#include <algorithm>
#include <unordered_set>

#include "disks/disks.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

TExFATVolumeItem::TExFATVolumeItem(const std::string& name, bool isContainer, int64_t length,
                                   uint32_t firstCluster, TVolume* volume)
    : TVolumeItem("TExFATVolumeItem", name, volume, isContainer),
      cluster(firstCluster),
      datalen(length) {}

TExFATVolumeItem::~TExFATVolumeItem() = default;

TExFATVolume* TExFATVolumeItem::exfatVolume() const {
    return dynamic_cast<TExFATVolume*>(volume_);
}

void TExFATVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"fileofs", sftInt64},
                              {"cluster", sftInt64},
                              {"datemodified", sftUInt32},
                              {"datecreated", sftUInt32},
                              {"datelastacc", sftUInt32},
                              {"namehash", sftUInt32},
                              {"fileattr", sftUInt32},
                              {"datalen", sftInt64}});
    TVolumeItem::getDBSchema(schema);
}

void TExFATVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    fileofs = DBValueAsInt64(field("fileofs", TDBValue(fileofs)));
    cluster = static_cast<uint32_t>(
        DBValueAsInt64(field("cluster", TDBValue(static_cast<int64_t>(cluster)))));
    datemodified =
        static_cast<uint32_t>(DBValueAsUInt64(field("datemodified", TDBValue(datemodified))));
    datecreated =
        static_cast<uint32_t>(DBValueAsUInt64(field("datecreated", TDBValue(datecreated))));
    datelastacc =
        static_cast<uint32_t>(DBValueAsUInt64(field("datelastacc", TDBValue(datelastacc))));
    namehash = static_cast<uint16_t>(
        DBValueAsUInt64(field("namehash", TDBValue(static_cast<uint32_t>(namehash)))));
    fileattr = static_cast<uint16_t>(
        DBValueAsUInt64(field("fileattr", TDBValue(static_cast<uint32_t>(fileattr)))));
    datalen = DBValueAsInt64(field("datalen", TDBValue(datalen)));
    runs_.reset();
    guessed_ = false;
    ownFault_ = {};
    chainChecked_ = false;
    TVolumeItem::loadFromDB(recordSet);
}

void TExFATVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "fileofs", TDBValue(fileofs));
    DBSetFieldValue(recordSet, "cluster", TDBValue(static_cast<int64_t>(cluster)));
    DBSetFieldValue(recordSet, "datemodified", TDBValue(datemodified));
    DBSetFieldValue(recordSet, "datecreated", TDBValue(datecreated));
    DBSetFieldValue(recordSet, "datelastacc", TDBValue(datelastacc));
    DBSetFieldValue(recordSet, "namehash", TDBValue(static_cast<uint32_t>(namehash)));
    DBSetFieldValue(recordSet, "fileattr", TDBValue(static_cast<uint32_t>(fileattr)));
    DBSetFieldValue(recordSet, "datalen", TDBValue(datalen));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

int64_t TExFATVolumeItem::getFSChainStart() const {
    const TExFATVolume* v = exfatVolume();
    if (v == nullptr || hasStatus(DATA_CONTIGUOUS)) {
        return 0;
    }
    return v->getDiskOffset() + v->superBlock->fatEntryOffset(cluster);
}

int64_t TExFATVolumeItem::getFirstDataBlock() const {
    const TExFATVolume* v = exfatVolume();
    if (v == nullptr || v->getDisk() == nullptr || v->getDisk()->getBlockSize() == 0) {
        return 0;
    }
    return v->clusterDiskOffset(cluster) / v->getDisk()->getBlockSize();
}

namespace {

constexpr const char* kPlaceGuessedReason =
    "read from a guessed place: its volume's own entries do not confirm where the cluster size "
    "and heap start taken put its clusters";
constexpr const char* kSetCutReason =
    "its entry set breaks off at the end of its folder's cluster and its rest was not found: its "
    "name may be cut short";

// How many clusters of the heap the medium can hold, at most the header's
// count.
int64_t clustersOnMedium(const TExFATVolume& v) {
    const int64_t cs = v.superBlock->clustersize;
    const TDisk* disk = v.getDisk();
    if (cs <= 0 || disk == nullptr) {
        return 0;
    }
    const int64_t heapStart = v.clusterDiskOffset(2);
    const int64_t onMedium =
        disk->getSize() > heapStart && heapStart >= 0 ? (disk->getSize() - heapStart) / cs : 0;
    return std::min<int64_t>(onMedium, v.superBlock->clustercount);
}

}  // namespace

const TExtentList& TExFATVolumeItem::dataRuns(TExFATVolume& v) {
    if (runs_) {
        return *runs_;
    }
    const int64_t cs = v.superBlock->clustersize;
    runs_ = std::make_unique<TExtentList>(cs);
    // Rounded up without adding first: the length may be near its top.
    const int64_t length = std::max<int64_t>(datalen, 0);
    const int64_t units = cs > 0 ? length / cs + (length % cs != 0 ? 1 : 0) : 0;
    if (!v.clusterInHeap(cluster) || units == 0) {
        return *runs_;
    }
    if (hasStatus(DATA_CONTIGUOUS) || v.superBlock->fatcount == 0) {
        // One run, cut where the heap ends.
        const int64_t inHeap = v.superBlock->clustercount + 2 - cluster;
        runs_->add(0, cluster, std::min(units, inHeap));
        if (!hasStatus(DATA_CONTIGUOUS) && units > 1) {
            // Its entry set says its clusters follow a FAT the volume does
            // not have: in order is a guess.
            ownFault_ = {TExFATChainFault::NoTable, cluster, -1, {}};
        }
    } else if (hasStatus(DELETED)) {
        addDeletedChainRuns(v, std::min(units, clustersOnMedium(v)));
    } else if (v.hasFlags(flag_fsreconstructed)) {
        const TExFATChainWalk walk =
            WalkFoundChain(v, cluster, std::min(units, clustersOnMedium(v)));
        for (const TExFATChainWalk::TRun& run : walk.runs) {
            runs_->add(run.logical, run.start, run.stop - run.start + 1);
        }
        ownFault_ = walk.fault;
    } else {
        // Along the FAT, bounded by the size and by the clusters the heap
        // holds on the medium (a damaged size would walk a loop for hours).
        // A link that leaves the heap or loops ends the chain; a free, bad
        // or unreadable entry is taken to mean the next cluster.
        const TExFATChainWalk walk =
            WalkExFATChain(v, cluster, std::min(units, clustersOnMedium(v)), false);
        for (const TExFATChainWalk::TRun& run : walk.runs) {
            runs_->add(run.logical, run.start, run.stop - run.start + 1);
        }
        ownFault_ = walk.fault;
    }
    if (validlen >= 0) {
        runs_->setValidLength(validlen);
    }
    return *runs_;
}

void TExFATVolumeItem::addDeletedChainRuns(TExFATVolume& v, int64_t steps) {
    // A deleted file's FAT entries may have been cleared, or taken over by
    // files written since. The entry of a free cluster was last written by
    // a file that held it, so its link is followed wherever it leads: into a
    // cluster a live item holds now, that is still where the file's bytes
    // were, and the save names it as held (guessing a free cluster instead
    // would read bytes that were never the file's). The entry of a cluster
    // in use is its new owner's: followed only to a free cluster. Past the
    // old chain its clusters are guessed: the free ones after the last one
    // known, one after another, passing over those in use; the file may
    // then be incomplete.
    auto inUse = [&v](int64_t c) { return v.isAllocationBlockUsed(c - 2); };
    // Without a bitmap (a volume rebuilt from its directories) a cluster
    // whose FAT entry links or ends a chain is some file's.
    auto taken = [&v, &inUse](int64_t c) {
        return v.bitmap.empty() && v.superBlock->fatcount != 0
                   ? v.getNextFatCluster(static_cast<uint32_t>(c)) != 0
                   : inUse(c);
    };
    std::unordered_set<int64_t> seen;
    int64_t cur = cluster;
    bool following = true;
    for (int64_t i = 0; i < steps; ++i) {
        if (!v.clusterInHeap(cur) || !runs_->add(i, cur, 1)) {
            break;
        }
        seen.insert(cur);
        if (i + 1 == steps) {
            break;
        }
        if (following) {
            const uint32_t next = v.getNextFatCluster(static_cast<uint32_t>(cur));
            if (v.clusterInHeap(next) && (!inUse(next) || !inUse(cur)) && seen.count(next) == 0) {
                cur = next;
                continue;
            }
            following = false;
            guessed_ = true;
        }
        int64_t c = cur + 1;
        while (v.clusterInHeap(c) && taken(c)) {
            ++c;
        }
        cur = c;
    }
    if (inUse(cluster)) {
        // Its first cluster belongs to a live file now.
        guessed_ = true;
    }
}

std::string TExFATVolumeItem::savedDataDoubt() {
    std::string doubt = dataDoubt();
    if (!isContainer() && onlyZerosRead()) {
        const std::string zeros =
            "nothing but zeros was read where its entries place its data: its clusters may lie "
            "elsewhere";
        doubt = doubt.empty() ? zeros : zeros + "; " + doubt;
    }
    if (placeGuessed && !isContainer()) {
        doubt =
            doubt.empty() ? kPlaceGuessedReason : std::string(kPlaceGuessedReason) + "; " + doubt;
    }
    if (setCut && !isContainer()) {
        const std::string cut = kSetCutReason;
        return doubt.empty() ? cut : cut + "; " + doubt;
    }
    if (checksumMismatch && !isContainer()) {
        const std::string mismatch =
            "its entry set's checksum does not match: its name or size may be wrong";
        return doubt.empty() ? mismatch : mismatch + "; " + doubt;
    }
    return doubt;
}

const TExFATChainFault& TExFATVolumeItem::chainFault() {
    static const TExFATChainFault none;
    TExFATVolume* v = exfatVolume();
    if (v == nullptr || isContainer() || hasStatus(DELETED | LOST)) {
        return none;
    }
    if (chainChecked_) {
        return chainFault_;
    }
    dataRuns(*v);
    TExFATChainFault fault = ownFault_;
    if (const TExFATLiveClusters* live = v->liveClusters()) {
        if (TExFATChainFault shared = live->faultOf(*this); shared.before(fault)) {
            fault = std::move(shared);
        }
    }
    chainChecked_ = true;
    chainFault_ = std::move(fault);
    if (chainFault_.kind != TExFATChainFault::None) {
        Log(TLogLevel::WARNING, "%s: %s", name_, chainFault_.reason());
    }
    return chainFault_;
}

std::string TExFATVolumeItem::readFailureReason() {
    const TExFATChainFault& fault = chainFault();
    return fault.readable >= 0 ? fault.reason() : std::string();
}

std::string TExFATVolumeItem::liveDataDoubt(TExFATVolume& v) {
    if (const TExFATChainFault& fault = chainFault(); fault.kind != TExFATChainFault::None) {
        return fault.reason();
    }
    // Clusters of its chain the bitmap marks free: the chain or the bitmap
    // is damaged. The file is read whole all the same.
    int64_t free = 0;
    int64_t total = 0;
    for (const TExtent& run : dataRuns(v).runs()) {
        for (int64_t c = run.physical; !run.isSparse() && c < run.physical + run.length; ++c) {
            ++total;
            free += v.bitmapKnows(c) && !v.isAllocationBlockUsed(c - 2) ? 1 : 0;
        }
    }
    if (free > 0) {
        return std::to_string(free) + " of its " + std::to_string(total) +
               " clusters are marked free in the allocation bitmap";
    }
    return std::string();
}

bool TExFATVolumeItem::foundThroughGoneFolder() const {
    // The root of a rebuilt volume is marked lost, yet what its own clusters
    // list is the volume's.
    for (const TVolumeItem* p = parent_; p != nullptr && !p->hasStatus(IS_FS_ROOT);
         p = p->getParent()) {
        if (p->hasStatus(DELETED | LOST)) {
            return true;
        }
    }
    return false;
}

std::string TExFATVolumeItem::dataDoubt() {
    std::string doubt = TVolumeItem::savedDataDoubt();
    TExFATVolume* v = exfatVolume();
    // A file listed in a deleted or lost folder is none of the live volume's
    // files, whatever its own entry says (after a quick format the old
    // folders' entries are all in use): the bitmap marking its clusters free
    // is no doubt, marking them used is one.
    const bool gone = hasStatus(DELETED | LOST) || foundThroughGoneFolder();
    if (doubt.empty() && v != nullptr && !isContainer() && datalen > 0 && !gone) {
        return liveDataDoubt(*v);
    }
    if (!doubt.empty() || !gone || isContainer() || datalen <= 0 || v == nullptr) {
        return doubt;
    }
    doubt = goneDataDoubt(*v);
    if (const TExFATDeletedClusters* deleted = v->deletedClusters(); deleted != nullptr) {
        if (const TExFATChainFault shared = deleted->faultOf(*this);
            shared.kind != TExFATChainFault::None) {
            doubt = shared.reason() + (doubt.empty() ? "" : "; " + doubt);
        }
    }
    return doubt;
}

std::string TExFATVolumeItem::goneDataDoubt(TExFATVolume& volume) {
    TExFATVolume* v = &volume;
    dataRuns(*v);
    if (ownFault_.kind != TExFATChainFault::None) {
        // A chain its volume's FAT does not hold, read on as contiguous.
        return ownFault_.reason();
    }
    // Every cluster a live item holds now is told, whichever of the file's
    // clusters it is, beside a guess for those past its old chain.
    std::string doubt = heldClustersDoubt(*v);
    if (possiblyIncomplete()) {
        doubt += std::string(doubt.empty() ? "" : "; ") +
                 "its clusters after the first ones are a guess (its cluster chain is gone or "
                 "leads into clusters in use)";
    }
    return doubt;
}

std::string TExFATVolumeItem::heldClustersDoubt(TExFATVolume& v) {
    if (v.bitmap.empty()) {
        return std::string();
    }
    int64_t held = 0;
    int64_t heldByChains = 0;
    int64_t total = 0;
    for (const TExtent& run : dataRuns(v).runs()) {
        for (int64_t c = run.physical; !run.isSparse() && c < run.physical + run.length; ++c) {
            ++total;
            if (v.isAllocationBlockUsed(c - 2)) {
                ++held;
                heldByChains += v.bitmapKnows(c) ? 0 : 1;
            }
        }
    }
    if (held == 0) {
        return std::string();
    }
    return std::to_string(held) + " of its " + std::to_string(total) +
           " clusters are held by a live item now " +
           (heldByChains == 0 ? "(the allocation bitmap marks them)"
                              : "(the live items' chains hold them: the allocation bitmap could "
                                "not be read)");
}

void TExFATVolumeItem::boundSize() {
    TExFATVolume* v = exfatVolume();
    if (v == nullptr || isContainer() || datalen <= 0 || v->superBlock->clustersize == 0) {
        return;
    }
    // A length the whole heap cannot hold is cut to the heap first: nothing
    // may be computed from a length near the top of its 64 bits.
    const int64_t cs = v->superBlock->clustersize;
    const int64_t count = std::max<int64_t>(v->superBlock->clustercount, 0);
    const int64_t heap = count > INT64_MAX / cs ? INT64_MAX : count * cs;
    if (datalen > heap) {
        Log(TLogLevel::WARNING,
            "size of %s (%d bytes) is more than its volume's clusters hold (%d bytes): cut to that",
            name_, datalen, heap);
        datalen = heap;
        validlen = std::min(validlen, heap);
        setStatus(SIZE_CUT, true);
    }
    const int64_t most = dataRuns(*v).logicalEnd() * cs;
    // A chain cut at a fault is not cut here: the read stops there and the
    // save names the fault.
    if (datalen > most && ownFault_.readable < 0) {
        Log(TLogLevel::WARNING,
            "size of %s (%d bytes) is more than its clusters hold (%d bytes): cut to that", name_,
            datalen, most);
        datalen = most;
        validlen = std::min(validlen, most);
        setStatus(SIZE_CUT, true);
    }
}

int64_t TExFATVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    TExFATVolume* v = exfatVolume();
    if (v == nullptr || count <= 0 || offset < 0 || buffer == nullptr ||
        v->superBlock->clustersize == 0) {
        return 0;
    }
    if (!v->geometryConfirmed) {
        Log(TLogLevel::ERROR, "%s not read: the place of its volume's clusters is not known",
            name_);
        return 0;
    }
    const TExtentList& runs = dataRuns(*v);
    const int64_t cs = v->superBlock->clustersize;
    // Past a loop, a link out of the heap or a cluster another live item
    // holds, the chain leads to bytes that are not this file's.
    if (const TExFATChainFault& fault = chainFault(); fault.readable >= 0) {
        const int64_t end = fault.readable * cs;
        if (offset >= end) {
            return 0;
        }
        count = std::min(count, end - offset);
    }
    if (guessed_ && offset == 0) {
        Log(TLogLevel::WARNING,
            "deleted file %s: its clusters after the first ones are guessed (its FAT chain is "
            "gone or leads into clusters in use): possibly incomplete",
            name_);
    }
    const int64_t volumeEnd =
        v->superBlock->blockcount > 0
            ? v->getDiskOffset() + ShiftLeft64(v->superBlock->blockcount, v->superBlock->blockbits)
            : std::numeric_limits<int64_t>::max();
    TExtentReader reader(v->getDisk(), v->clusterDiskOffset(2) - 2 * cs, v->getDiskOffset(),
                         volumeEnd);
    const TExtentReadResult r = reader.read(runs, buffer, count, offset);
    noteRead(r);
    noteBytesRead(buffer, r.complete() ? count : r.leading, offset);
    if (!r.complete()) {
        Log(TLogLevel::ERROR,
            "usingAFAT=%d, result=%d, vol.DiskOffset=%d, clusToAdvance=%d, clusOfs=%d, readOfs=%d, "
            "ofs=%d, count=%d, vol.superBlock.blocksperclusterbits=%d, "
            "vol.superBlock.ClusterSize=%d",
            hasStatus(DATA_CONTIGUOUS) ? 0 : 1, r.leading, v->getDiskOffset(), offset / cs,
            offset % cs, v->clusterDiskOffset(cluster), offset, count,
            v->superBlock->blocksperclusterbits, cs);
        return r.leading;
    }
    return count;
}

void TExFATVolumeItem::noteBytesRead(const void* buffer, int64_t count, int64_t offset) {
    if (dataSeen_ || count <= 0) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (std::any_of(bytes, bytes + count, [](uint8_t b) { return b != 0; })) {
        dataSeen_ = true;
    } else if (offset <= zerosReadTo_) {
        zerosReadTo_ = std::max(zerosReadTo_, offset + count);
    }
}

bool TExFATVolumeItem::onlyZerosRead() {
    TExFATVolume* v = exfatVolume();
    const int64_t promised = validlen >= 0 ? std::min(validlen, datalen) : datalen;
    const bool placeUnsure =
        v != nullptr && (v->hasFlags(flag_fsreconstructed) || hasStatus(DELETED | LOST) ||
                         foundThroughGoneFolder());
    return placeUnsure && !dataSeen_ && promised > 0 && zerosReadTo_ >= promised;
}

bool TExFATVolumeItem::repeatsAncestor() const {
    for (const TVolumeItem* p = parent_; p != nullptr; p = p->getParent()) {
        const auto* e = dynamic_cast<const TExFATVolumeItem*>(p);
        if (e != nullptr && e->volume_ == volume_ && e->cluster == cluster) {
            return true;
        }
    }
    return false;
}

std::string TExFATVolumeItem::unreadEntriesReason() const {
    return unreadCluster_ == 0 ? std::string()
                               : "its folder entries could not be read (cluster " +
                                     std::to_string(unreadCluster_) + ")";
}

std::string TExFATVolumeItem::doubtedEntriesReason() const {
    std::string reason;
    if (placeGuessed) {
        reason = kPlaceGuessedReason;
    } else if (setCut) {
        reason = kSetCutReason;
    } else if (checksumMismatch) {
        reason =
            "its entry set's checksum does not match: its name, size or first cluster may be "
            "wrong";
    }
    if (listingGuess_.kind != TExFATChainFault::None) {
        reason += (reason.empty() ? "" : "; ") + listingGuess_.reason();
    }
    return reason;
}

bool TExFATVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    TExFATVolume* v = exfatVolume();
    if (isContainer() && getChildCount(true) == 0 && v != nullptr) {
        Log(TLogLevel::DEBUG, "Adding children in \"%s\", cluster=%d, level=%d", name_, cluster,
            level);
        if (repeatsAncestor()) {
            // A folder entry pointing at a folder above it would repeat the
            // tree without end.
            Log(TLogLevel::WARNING, "addChildren: %s repeats a folder above it (cluster %d)", name_,
                cluster);
        } else if (cluster != 0) {
            addChildrenAlongClusters();
            makeLoadedChildNamesUnique();
        }
        if (level < maxLevel) {
            for (uint32_t i = 0; i < getChildCount(true); ++i) {
                getChild(i, true)->addChildren(level + 1, maxLevel);
            }
        }
    }
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

std::set<uint32_t> TExFATVolumeItem::addChildrenAlongClusters() {
    TExFATVolume* v = exfatVolume();
    if (v == nullptr || cluster == 0) {
        return {};
    }
    // The root has no length of its own: the format's maximum holds.
    const int64_t limit = hasStatus(IS_FS_ROOT) || datalen <= 0 ? ExFATMaxDirectorySize : datalen;
    auto parser =
        TExFATDirectoryParser::CreateForCluster(v, cluster, hasStatus(DATA_CONTIGUOUS), limit);
    TExFATVolumeItemVisitor visitor(this, parser.get());
    parser->parse(&visitor, true);
    unreadCluster_ = parser->unreadCluster;
    listingGuess_ = {};
    if (parser->guessedLink != 0) {
        listingGuess_.kind =
            parser->guessedLinkUnread ? TExFATChainFault::Unread : TExFATChainFault::BreaksGuessed;
        listingGuess_.cluster = parser->guessedLink;
        Log(TLogLevel::WARNING, "listing %s: %s", name_, listingGuess_.reason());
    }
    return parser->clustersRead();
}

void TExFATVolumeItem::addChildrenFromSequence(const TDirEntriesSeq& sequence,
                                               TVolumeItemStatus status) {
    TExFATVolume* v = exfatVolume();
    if (v == nullptr) {
        return;
    }
    auto parser =
        TExFATDirectoryParser::CreateForOffset(v, sequence.startOfs, hasStatus(DATA_CONTIGUOUS));
    parser->entryLimit = static_cast<int32_t>(sequence.entryCount);
    parser->joinSplitSets = true;
    TExFATVolumeItemVisitor visitor(this, parser.get());
    visitor.placeGuessed = (sequence.flags & TDirEntriesSeq::FlagPlaceDoubted) != 0;
    visitor.extraStatus = status;
    parser->parse(&visitor, true);
}

void TExFATVolumeItem::PostSave(const std::string& fileName) {
    restoreTimes(TSavedFile::atPath(fileName));
}

bool TExFATVolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimes(TSavedFile::onHandle(handle, madeMode));
    return true;
}

void TExFATVolumeItem::restoreTimes(const TSavedFile& file) const {
    // The times go to the saved file as the other readers restore them; an
    // entry without a date leaves the time of the save.
    if (datemodified == 0) {
        return;
    }
    file.setDates(datemodified, datecreated, datelastacc != 0 ? datelastacc : datemodified);
}

// ---- Visitors ---------------------------------------------------------------------------

void TExFATVolumeItemVisitor::visitEntrySet() {
    if (parentItem == nullptr || parser == nullptr) {
        return;
    }
    const TExFATDirectoryParser& p = *parser;
    // The name as the volume holds it: the save's one sanitiser makes it
    // valid, so its lines and the listing name the file as it is found.
    auto item =
        std::make_unique<TExFATVolumeItem>(p.name, (p.fileAttributes & 0x10) != 0, p.dataLength,
                                           p.firstCluster, parentItem->getVolume());
    item->datecreated = p.dateCreated;
    item->datemodified = p.dateModified;
    item->datelastacc = p.dateLastAccess;
    item->fileattr = p.fileAttributes;
    item->namehash = p.nameHash;
    item->fileofs = p.entryOfs;
    item->validlen = p.validDataLength;
    if (p.secondaryFlags & 0x02) {
        item->setStatus(DATA_CONTIGUOUS, true);
    }
    if (p.deleted) {
        item->setStatus(DELETED, true);
    }
    if (extraStatus != 0) {
        item->setStatus(extraStatus, true);
    }
    item->placeGuessed = placeGuessed;
    if (p.setCut) {
        item->setCut = true;
        item->Log(TLogLevel::WARNING,
                  "entry set of %s at disk offset %d breaks off at the end of its folder's "
                  "cluster; its rest was not found",
                  item->getName(), p.entryOfs);
    } else if (!p.checksumMatches) {
        item->checksumMismatch = true;
        item->Log(TLogLevel::WARNING,
                  "entry set of %s at disk offset %d: its checksum does not match its entries",
                  item->getName(), p.entryOfs);
    }
    item->boundSize();
    parentItem->addNewChild(std::move(item));
}

void TExFATGetRootInfoVisitor::visitVolumeLabel(const std::string& label) {
    volume->setName(label);
    volume->labelOfs = volume->superBlock->heapOffset(parser->currentCluster);
}

void TExFATGetRootInfoVisitor::visitBitmap() {
    if (!volume->bitmap.empty() && !volume->superBlock->secondFatActive()) {
        volume->Log(TLogLevel::ERROR,
                    "Second bitmap found, but volumeStateFlag_ScndFATactive is not set => using "
                    "still first bitmap!");
        return;
    }
    volume->bitmapClus = parser->firstCluster;
    volume->bitmapOfs = volume->superBlock->heapOffset(parser->firstCluster);
    volume->bitmapSize = parser->dataLength;
    volume->readBitmap();
}

void TExFATGetRootInfoVisitor::visitUpcaseTable() {
    volume->upcaseClus = parser->firstCluster;
    volume->upcaseOfs = volume->superBlock->heapOffset(parser->firstCluster);
    volume->upcaseSize = parser->dataLength;
}

}  // namespace kv
