/*
 * Mounts an ISO 9660 volume, lists its folders and reads its files. Mounting walks the volume
 * descriptors from FirstDescriptorBlock on; a supplementary descriptor replaces the primary one's
 * root and ends the walk. Folders are then filled on demand: addChildren has
 * TISOAnalyser::parseDir read the records, ties each item to the volume and may descend further.
 * File reads go through the item's extents, and through a zisofs decoder where the file is marked
 * compressed. For a tree that is not the primary one, the volume looks up those marks in a map it
 * builds once from the primary tree.
 */
#include "fs/iso9660/isovolume.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/ranges.h"
#include "foundation/unicodestream.h"
#include "fs/iso9660/isoanalyser.h"

namespace kv {

namespace {

constexpr uint8_t kPrimary = 1;
constexpr uint8_t kSupplementary = 2;
constexpr uint8_t kTerminator = 255;
// The root directory record lies inside the descriptor. Its extent is read at +2 (byte 158) and
// its length at +10 (byte 166), as in any directory record.
constexpr size_t kRootRecordOfs = 156;
// The primary tree's folders walked at most for its compressed files.
constexpr size_t kMaxPrimaryFolders = 1 << 20;

void hexDump(const TBaseObject& owner, const char* title, const uint8_t* bytes, size_t count) {
    // The text is built only when it will be logged, so a mount without debug logging doesn't pay
    // for it.
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    // Two upper-case digits and a blank per byte, written directly: a
    // format step per byte cost more than the mount's own reading.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(count * 3, ' ');
    // Each byte fills three places: 0x4A becomes "4A" and the blank already there.
    for (size_t i = 0; i < count; ++i) {
        text[3 * i] = kDigits[bytes[i] >> 4];
        text[3 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    owner.Log(TLogLevel::DEBUG, "%s: %s", std::string(title), text);
}

// The primary volume identifier without trailing blanks and control bytes.
std::string primaryName(const uint8_t* id) {
    // Cuts from the end everything below 0x21, which takes blanks and zeros alike. A field of
    // nothing but blanks gives an empty name, and blanks inside the name stay.
    size_t length = 32;
    while (length > 0 && id[length - 1] < 0x21) {
        --length;
    }
    std::string name(reinterpret_cast<const char*>(id), length);
    // A label from the medium is shown and logged, never a path part.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; }, '_');
    return name;
}

// Tells the Joliet level from the first three escape bytes: "%/@" is 1, "%/C" is 2 and "%/E" is 3.
// 0 means the descriptor is not Joliet, so its names are not declared to be UTF-16.
int jolietLevel(const uint8_t* escapes) {
    if (escapes[0] != '%' || escapes[1] != '/') {
        return 0;
    }
    switch (escapes[2]) {
        case '@':
            return 1;
        case 'C':
            return 2;
        case 'E':
            return 3;
        default:
            return 0;
    }
}

}  // namespace

// ---- Volume ---------------------------------------------------------------------------

TISOVolume::TISOVolume(TDisk* disk, TGeneralParams* params) : TVolume("TISOVolume", disk, params) {}

TISOVolume::~TISOVolume() {
    if (ownedRoot_) {
        // The pointer is released first, or the member's own destructor would delete a root that
        // now belongs to a tree. The comparison with rootItem_ must stay ahead of getParent(),
        // since a root already freed may not be dereferenced.
        TISOVolumeItem* root = ownedRoot_.release();
        // A root that a tree took (it has a parent) stays with that tree; one
        // the tree already freed is no longer the volume's root.
        if (rootItem_ == root && root->getParent() == nullptr) {
            std::unique_ptr<TISOVolumeItem> drop(root);
        }
    }
}

bool TISOVolume::isAllocationBlockUsed(int64_t /*block*/) {
    // No allocation map is consulted; whatever block is asked for counts as used.
    return true;
}

void TISOVolume::logDescriptor() const {
    const uint8_t* d = descriptor_.data();
    Log(TLogLevel::DEBUG,
        "-------------prim/suppl descriptor data-----------------------------------");
    hexDump(*this, "system id", d + 8, 32);
    hexDump(*this, "volume id", d + 40, 32);
    Log(TLogLevel::DEBUG, "volume space size (blocks): %d", GetLE32(d + 80));
    Log(TLogLevel::DEBUG, "volume set size (count): %d", GetLE16(d + 120));
    Log(TLogLevel::DEBUG, "volume sequence number (index): %d", GetLE16(d + 124));
    Log(TLogLevel::DEBUG, "logical block size (bytes): %d", GetLE16(d + 128));
    Log(TLogLevel::DEBUG, "path table size (bytes): %d", GetLE32(d + 132));
    Log(TLogLevel::DEBUG, "location of occurrence of type L path table (block): %d",
        GetLE32(d + 140));
    Log(TLogLevel::DEBUG, "location of optional occurrence of type L path table (block): %d",
        GetLE32(d + 144));
    Log(TLogLevel::DEBUG, "location of occurrence of type M path table (block): %d",
        GetBE32(d + 148));
    Log(TLogLevel::DEBUG, "location of optional occurrence of type M path table (block): %d",
        GetBE32(d + 152));
    hexDump(*this, "root directory record", d + kRootRecordOfs, 34);
    Log(TLogLevel::DEBUG, "file structure version: %d", d[881]);
}

void TISOVolume::takePrimary(int64_t offset) {
    primaryOffset_ = offset;
    // The primary root is kept apart because a supplementary descriptor read later overwrites
    // rootBlock_ and rootSize_. The search for compressed files still needs the primary tree.
    primaryRootBlock_ = rootBlock_;
    primaryRootSize_ = rootSize_;
    Log(TLogLevel::DEBUG, "this is a primary volume desriptor");
    name_ = primaryName(descriptor_.data() + 40);
}

void TISOVolume::takeSupplementary(int64_t offset) {
    const uint8_t* d = descriptor_.data();
    supplementaryOffset_ = offset;
    Log(TLogLevel::DEBUG, "this is a supplementary volume desriptor");
    hexDump(*this, "escape sequences", d + 88, 32);
    // Only a Joliet descriptor renames the volume and sets joliet_. With any other supplementary
    // descriptor the name stays as it was, though the root block and size have already been taken
    // from it.
    if (const int level = jolietLevel(d + 88); level != 0) {
        Log(TLogLevel::DEBUG, "UCS-2, Level: %d", level);
        // The 32-byte identifier holds 16 big-endian UTF-16 units.
        name_ = UTF16ToUTF8(d + 40, 16, 32, true);
        // The identifier is padded with blanks, as the primary one is.
        while (!name_.empty() && name_.back() == ' ') {
            name_.pop_back();
        }
        joliet_ = true;
    }
}

// Reads one descriptor block and tells mount how to go on: next tries the following block, stop
// ends the search with what was found, and fail means this is no ISO volume. mount still checks
// after a stop whether a usable descriptor turned up.
TISOVolume::Step TISOVolume::readDescriptor(int64_t block, bool& primaryFound) {
    // This offset leaves out the volume's place on the disk, so getDiskOffset() is added wherever
    // it is compared with the disk's size or turned into a disk block.
    const int64_t offset = disk_->getBaseOffset() + block * ISOBlockSize;
    // The disk's end ends the search: the blocks after it are not tried one
    // by one, each with its own line. A volume cut short after its primary
    // descriptor still tells of the descriptor it lacks, as one whose sector
    // fails does; with no descriptor on the disk there is no volume.
    if (getDiskOffset() + offset + ISOBlockSize > disk_->getSize()) {
        if (block == FirstDescriptorBlock) {
            Log(TLogLevel::DEBUG, "block %d: past the disk's end, not an ISO volume", block);
            return Step::fail;
        }
        Log(TLogLevel::WARNING, "ISO volume descriptors from block %d lie past the disk's end",
            block);
        // Only the first unread block is kept, as the notice names a single sector.
        if (unreadDescriptor_ < 0) {
            unreadDescriptor_ = block;
        }
        return Step::stop;
    }
    // A descriptor whose sectors fail is passed over: the primary and the
    // Joliet descriptor each lead to every file, under their own names.
    if (!read(descriptor_.data(), ISOBlockSize, offset) || !disk_->lastReadWasClean()) {
        Log(TLogLevel::WARNING, "ISO volume descriptor at block %d cannot be read", block);
        if (unreadDescriptor_ < 0) {
            unreadDescriptor_ = block;
        }
        return Step::next;
    }
    const uint8_t* d = descriptor_.data();
    // A readable block without the standard identifier fails the whole mount, whatever the blocks
    // before it gave.
    if (std::memcmp(d + 1, "CD001", 5) != 0) {
        hexDump(*this, "standard id", d + 1, 5);
        Log(TLogLevel::DEBUG, "block %d: not an ISO volume!", block);
        return Step::fail;
    }
    Log(TLogLevel::DEBUG, "ISO volume descriptor at block %d - type=%d, version=%d", block, d[0],
        d[6]);
    if (d[0] == kTerminator) {
        return Step::stop;
    }
    // Other descriptor types, such as a boot record (type 0), are passed over without touching the
    // root or the name.
    if (d[0] != kPrimary && d[0] != kSupplementary) {
        return Step::next;
    }
    logDescriptor();
    // These are set before takePrimary runs, because it copies rootBlock_ and rootSize_ into the
    // primary's own fields.
    volumeSpaceSize_ = GetLE32(d + 80);
    rootBlock_ = GetLE32(d + kRootRecordOfs + 2);
    rootSize_ = GetLE32(d + kRootRecordOfs + 10);
    Log(TLogLevel::DEBUG, "root block: %d", rootBlock_);
    Log(TLogLevel::DEBUG, "root size:  %d", rootSize_);
    if (d[0] == kPrimary) {
        takePrimary(offset);
        primaryFound = true;
        Log(TLogLevel::DEBUG,
            "----------------------------------------------------------------------------");
        return Step::next;
    }
    // The search stops here, so the supplementary descriptor's root is the one mounted even when a
    // primary came first.
    takeSupplementary(offset);
    return Step::stop;
}

// Must run after the descriptor search, since the wording depends on which descriptor was taken in
// the end. Without an unread block there is no notice.
void TISOVolume::tellUnreadDescriptor() {
    if (unreadDescriptor_ < 0) {
        return;
    }
    // What the unread block held cannot be known: it is named by its place.
    const std::string text =
        Format("a volume descriptor (sector %d) could not be read; names are read from the %s",
               unreadDescriptor_,
               std::string(supplementaryOffset_ >= 0
                               ? (joliet_ ? "Joliet descriptor" : "supplementary descriptor")
                               : "primary descriptor"));
    addNotice(false, text);
}

bool TISOVolume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    Log(TLogLevel::DEBUG, "mount");
    bool result = false;
    bool primaryFound = false;
    Step step = Step::next;
    if (disk_ != nullptr) {
        // The loop also ends, with step still at next, when LastDescriptorBlock has been passed
        // without a terminator. That counts as a finished search, not as a failure.
        for (int64_t block = FirstDescriptorBlock;
             block <= LastDescriptorBlock && step == Step::next; ++block) {
            step = readDescriptor(block, primaryFound);
        }
    }
    if (step != Step::fail && disk_ != nullptr) {
        // Without a primary descriptor the supplementary one serves only
        // where a descriptor could not be read: one met alone is no volume's
        // start (the lost-volume scan meets it one block after the primary).
        if (!primaryFound && (supplementaryOffset_ < 0 || unreadDescriptor_ < 0)) {
            Log(TLogLevel::ERROR, "no primary descriptor found");
        } else {
            tellUnreadDescriptor();
            Log(TLogLevel::DEBUG, "volume name: %s", name_);
            setAllocBlockSize(ISOBlockSize);
            // ownedRoot_ keeps the new root until a tree takes it, which the destructor checks
            // through its parent. The root is made this late because CreateRoot takes the volume's
            // name and the root block from the descriptors. A root that is already set is left
            // alone.
            if (addRootItem && rootItem_ == nullptr) {
                ownedRoot_ = TISOVolumeItem::CreateRoot(this, rootBlock_, rootSize_);
                setRootItem(ownedRoot_.get());
            }
            result = true;
        }
    }
    setFlags(flag_mountSuccess, result);
    return result;
}

// Finds the compression entry the primary tree has for the same data, matched by start block and
// stored size together. Null means there is no such entry or no second tree to serve. The result
// points into the volume's own map, so callers copy it, as setZisofs does.
const TZisofsInfo* TISOVolume::primaryZisofs(int64_t extent, int64_t storedSize) {
    // Only a tree other than the primary one needs the primary's entries.
    if (supplementaryOffset_ < 0 || primaryOffset_ < 0) {
        return nullptr;
    }
    // The primary tree is walked at the first question only. The flag is set before the walk, so a
    // walk that finds nothing is not repeated for every file.
    if (!zisofsMapped_) {
        zisofsMapped_ = true;
        mapPrimaryZisofs();
    }
    const auto it = primaryZisofs_.find({extent, storedSize});
    return it == primaryZisofs_.end() ? nullptr : &it->second;
}

// Cheap test that spares the walk of the whole primary tree when its root shows no Rock Ridge. A
// root block that cannot be read counts as having none.
bool TISOVolume::primaryHasRockRidge() {
    // Rock Ridge announces itself with an "SP" entry in the root's "."
    // record, right after its one-byte identifier.
    std::vector<uint8_t> first(ISOBlockSize);
    const int64_t at = diskOffset_ + primaryRootBlock_ * ISOBlockSize;
    if (!disk_->read(first.size(), first.data(), static_cast<uint64_t>(at))) {
        return false;
    }
    // The system use area starts at 34: 33 fixed bytes and the one-byte identifier. An "SP" entry
    // is 7 bytes long, so the record must have at least 41, and the check bytes 0xBE 0xEF stand at
    // 38 and 39.
    constexpr size_t kArea = 34;
    return first[0] >= kArea + 7 && first[32] == 1 && first[kArea] == 'S' &&
           first[kArea + 1] == 'P' && first[kArea + 4] == 0xBE && first[kArea + 5] == 0xEF;
}

// Walks the primary tree with a stack of folders still to read instead of recursion, so deep
// nesting costs no call stack. Files with a compression entry go into the map; the rest are
// dropped with the list.
void TISOVolume::mapPrimaryZisofs() {
    if (primaryRootBlock_ <= 0 || primaryRootSize_ <= 0 || !primaryHasRockRidge()) {
        return;
    }
    std::vector<std::pair<int64_t, int64_t>> pending{{primaryRootBlock_, primaryRootSize_}};
    std::set<int64_t> seen{primaryRootBlock_};
    for (size_t folders = 0; !pending.empty() && folders < kMaxPrimaryFolders; ++folders) {
        const auto [block, size] = pending.back();
        pending.pop_back();
        TISOItemList list;
        // The result is not checked: a folder that cannot be read adds nothing and the walk goes
        // on with the others. The last argument is the disk place of the volume's block 0, without
        // which parseDir could not follow continuation areas.
        TISOAnalyser::parseDir(disk_, list, size, diskOffset_ + block * ISOBlockSize, false,
                               nullptr, diskOffset_);
        for (const std::unique_ptr<TISOVolumeItem>& item : list) {
            if (item->isContainer()) {
                // A folder is queued only when its block is new, so folders that point back at
                // each other cannot keep the walk going.
                if (seen.insert(item->getBlock()).second) {
                    pending.emplace_back(item->getBlock(), item->getFSSize());
                }
            } else if (item->zisofs().present()) {
                // When two records name the same data, emplace keeps the entry met first.
                primaryZisofs_.emplace(std::make_pair(item->getBlock(), item->getStoredSize()),
                                       item->zisofs());
            }
        }
    }
    Log(TLogLevel::DEBUG, "primary tree: %d zisofs-compressed files",
        static_cast<int64_t>(primaryZisofs_.size()));
}

bool TISOVolume::addMetadataRanges(TRangeCollection& ranges) {
    if (disk_ == nullptr || disk_->getBlockSize() == 0) {
        return false;
    }
    const int64_t bs = disk_->getBlockSize();
    // ISO blocks as inclusive ranges of disk blocks.
    auto addIso = [&](int64_t first, int64_t bytes) {
        // With 512-byte disk blocks and the volume at disk offset 0, 2048 bytes at ISO block 16
        // start at 32768 and cover disk blocks 64 to 67. A length of 0 is raised to 1, so the
        // range never ends before it starts.
        const int64_t start = diskOffset_ + first * ISOBlockSize;
        ranges.Add(this, start / bs, (start + std::max<int64_t>(bytes, 1) - 1) / bs);
    };
    if (primaryOffset_ >= 0) {
        ranges.Add(this, (diskOffset_ + primaryOffset_) / bs,
                   (diskOffset_ + primaryOffset_ + ISOBlockSize - 1) / bs);
    }
    const uint8_t* d = descriptor_.data();
    const int64_t tableSize = GetLE32(d + 132);
    // The first two locations are little-endian and the last two big-endian, and all four tables
    // share one size. A location of 0 stands for a table that isn't there.
    for (int64_t location : {int64_t(GetLE32(d + 140)), int64_t(GetLE32(d + 144)),
                             int64_t(GetBE32(d + 148)), int64_t(GetBE32(d + 152))}) {
        if (location != 0) {
            addIso(location, tableSize);
        }
    }
    if (const int64_t root = GetLE32(d + kRootRecordOfs + 2); root != 0) {
        addIso(root, GetLE32(d + kRootRecordOfs + 10));
    }
    if (supplementaryOffset_ >= 0) {
        ranges.Add(this, (diskOffset_ + supplementaryOffset_) / bs,
                   (diskOffset_ + supplementaryOffset_ + ISOBlockSize - 1) / bs);
    }
    return false;
}

// ---- Items ----------------------------------------------------------------------------

TISOVolumeItem::TISOVolumeItem(const std::string& name, bool isContainer, TVolume* volume,
                               int64_t block, int64_t size)
    : TVolumeItem("TISOVolumeItem", name, volume, isContainer), block_(block), size_(size) {
    // Extents count in whole ISO blocks, rounded up: 5000 bytes take 3. An empty file gets no run
    // at all, whatever block its record names.
    if (size > 0) {
        extents_.add(0, block, (size + ISOBlockSize - 1) / ISOBlockSize);
    }
}

std::unique_ptr<TISOVolumeItem> TISOVolumeItem::CreateRoot(TVolume* volume, int64_t block,
                                                           int64_t size) {
    return std::make_unique<TISOVolumeItem>(volume->getName(), true, volume, block, size);
}

// Appends the next section of a file stored in several pieces. On false the size is unchanged, and
// parseDir then lists the record as an item of its own.
bool TISOVolumeItem::addSection(int64_t block, int64_t size) {
    // The new section begins at file block size_ / ISOBlockSize, so what came before must fill its
    // blocks. After 4096 bytes, a section of 3000 goes in at file block 2 with 2 blocks and the
    // size becomes 7096; no further section can follow that.
    if (size_ % ISOBlockSize != 0 || size <= 0) {
        return false;
    }
    if (!extents_.add(size_ / ISOBlockSize, block, (size + ISOBlockSize - 1) / ISOBlockSize)) {
        return false;
    }
    size_ += size;
    return true;
}

// Needs the volume and its disk, so it has no effect before setVolume.
void TISOVolumeItem::boundToDisk() {
    if (isContainer() || size_ <= 0 || volume_ == nullptr || volume_->getDisk() == nullptr) {
        return;
    }
    // The one section a file mostly has: what lies past the disk's end is
    // nobody's data.
    const int64_t start = volume_->getDiskOffset() + block_ * ISOBlockSize;
    // A file at block 100 of a volume at disk offset 0 starts at byte 204800. On a disk of 210000
    // bytes at most 5200 are left, so a recorded size of 9000 is cut to 5200. A start past the
    // disk's end leaves 0.
    const int64_t most = std::max<int64_t>(volume_->getDisk()->getSize() - start, 0);
    // A file of several sections keeps its size, because the room after its first block says
    // nothing about where the others lie.
    if (extents_.runs().size() != 1 || size_ <= most) {
        return;
    }
    Log(TLogLevel::WARNING, "%s: size %d at block %d goes past the disk's end; cut to %d bytes",
        name_, size_, block_, most);
    // The extent run keeps its old length; readStored limits reads by size_, so the part cut off
    // is not reached.
    size_ = most;
    setStatus(SIZE_CUT, true);
}

void TISOVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema,
                     {{"block", sftInt64}, {"size", sftInt64}, {"date_modified", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void TISOVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    // Every call refers to the same value, so a result must be used before the next call.
    // Resetting it first keeps a field that isn't found from showing the one read before.
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    block_ = DBValueAsInt64(field("block"));
    size_ = DBValueAsInt64(field("size"));
    date_modified = static_cast<uint32_t>(DBValueAsUInt64(field("date_modified")));
    TVolumeItem::loadFromDB(recordSet);
}

void TISOVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    // The field names must match those in getDBSchema and loadFromDB.
    DBSetFieldValue(recordSet, "block", TDBValue(block_));
    DBSetFieldValue(recordSet, "size", TDBValue(size_));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

void TISOVolumeItem::setZisofs(const TZisofsInfo& info) {
    zisofs_ = info;
    // A decoder made earlier holds the old entry, so it is dropped and the next read builds one
    // from the new.
    decoder_.reset();
}

// Reads the bytes as they lie on the disk, still compressed where the file is. The buffer must
// have room for count bytes: a request outside the file is filled with zeros and reported as
// missing in full.
TExtentReadResult TISOVolumeItem::readStored(uint8_t* buffer, int64_t count, int64_t offset) {
    if (offset < 0 || offset >= size_ || count <= 0) {
        TExtentReadResult none;
        none.missing = std::max<int64_t>(count, 0);
        std::fill(buffer, buffer + none.missing, 0);
        return none;
    }
    count = std::min(count, size_ - offset);
    TExtentReader reader(volume_->getDisk(), volume_->getDiskOffset(), volume_->getDiskOffset());
    return reader.read(extents_, buffer, count, offset);
}

// Reads file content, decoded where needed. An offset at or past the end, or a missing disk, gives
// 0, and a request running over the end is shortened.
int64_t TISOVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (volume_ == nullptr || volume_->getDisk() == nullptr || buffer == nullptr || count <= 0 ||
        offset < 0 || offset >= getFSSize()) {
        return 0;
    }
    count = std::min(count, getFSSize() - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    if (zisofs_.present()) {
        // The decoder is built at the first read and kept for later ones. It calls back into this
        // item for stored bytes, bounded by size_, while the request itself is bounded by
        // getFSSize().
        if (!decoder_) {
            decoder_ = std::make_unique<TZisofsDecoder>(
                zisofs_, size_,
                [this](uint8_t* to, int64_t n, int64_t at) { return readStored(to, n, at); });
        }
        const TExtentReadResult result = decoder_->read(out, count, offset);
        // Once a block or header has failed to decode, undecoded_ stays set, and readFailureReason
        // gives that as the cause.
        for (const TByteDoubt& doubt : result.doubts.ranges()) {
            undecoded_ = undecoded_ || doubt.reason == TZisofsDecoder::BadBlock ||
                         doubt.reason == TZisofsDecoder::BadHeader;
        }
        noteRead(result);
        // The full count is returned even when parts are in doubt; the doubts themselves go to
        // noteRead. The uncompressed path below returns only the leading bytes when its read is
        // incomplete.
        return count;
    }
    const TExtentReadResult result = readStored(out, count, offset);
    // The magic is tested only on a read from the start of the file, and only when its bytes
    // really came from the disk. Zeros put in for missing data are thus not judged.
    if (offset == 0 && result.leading >= int64_t{sizeof(ZisofsMagic)} &&
        BeginsLikeZisofs(out, sizeof(ZisofsMagic))) {
        storedMagic_ = true;
    }
    noteRead(result);
    return result.complete() ? count : result.leading;
}

std::string TISOVolumeItem::savedDataDoubt() {
    std::string doubt = TVolumeItem::savedDataDoubt();
    // A doubt from the base class goes first. The zisofs one can appear only after readFileAt has
    // read the start of the file.
    if (doubt.empty() && storedMagic_) {
        doubt =
            "its data begins with the zisofs magic and no Rock Ridge entry read marks it "
            "compressed: saved as stored (xorriso -osirrox on -extract gives it uncompressed "
            "where the disc's Rock Ridge tree marks it so)";
    }
    return doubt;
}

std::string TISOVolumeItem::readFailureReason() {
    return undecoded_ ? std::string("its zisofs-compressed data does not decode") : std::string();
}

// Tells whether a folder at this block would be its own ancestor, this item included. Without the
// test, such a folder would make addChildren descend in circles until maxLevel.
bool TISOVolumeItem::isAncestorExtent(int64_t block) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        const auto* iso = dynamic_cast<const TISOVolumeItem*>(item);
        // The volume is compared too, since the same block number in another volume is another
        // place.
        if (iso != nullptr && iso->block_ == block && iso->getVolume() == volume_) {
            return true;
        }
        // Above the file system's root, block numbers no longer belong to this tree.
        if (item->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return false;
}

std::string TISOVolumeItem::unreadEntriesReason() const {
    return unreadBlock_ < 0 ? std::string()
                            : "its folder entries could not be read (block " +
                                  std::to_string(unreadBlock_) + ")";
}

// Lists this folder's records and, while level is below maxLevel, those of its subfolders. With
// level equal to maxLevel only the direct children are added.
bool TISOVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (volume_ == nullptr || volume_->getDisk() == nullptr) {
        return false;
    }
    TISOItemList list;
    auto* iso = dynamic_cast<TISOVolume*>(volume_);
    int64_t unreadOffset = -1;
    const bool read = TISOAnalyser::parseDir(
        volume_->getDisk(), list, size_, volume_->getDiskOffset() + block_ * ISOBlockSize,
        iso != nullptr && iso->isJoliet(), &unreadOffset, volume_->getDiskOffset());
    // Set before the early return, so unreadEntriesReason can name the block in either case. When
    // only a later block fails, parseDir still returns true and the entries read up to there are
    // added.
    unreadBlock_ = unreadOffset < 0 ? -1 : (unreadOffset - volume_->getDiskOffset()) / ISOBlockSize;
    if (!read) {
        return false;
    }
    for (std::unique_ptr<TISOVolumeItem>& owned : list) {
        // parseDir has already left out "." and "..", so a folder caught here is an ordinary entry
        // whose block is this folder's or one above it.
        if (owned->isContainer() && isAncestorExtent(owned->block_)) {
            Log(TLogLevel::DEBUG, "folder %s points back at its own tree; left out",
                owned->getName());
            continue;
        }
        // The items come from parseDir without a volume, and boundToDisk returns at once for such
        // an item, so the volume is set first.
        owned->setVolume(volume_);
        owned->boundToDisk();
        // Joliet records carry no Rock Ridge entries: the primary record of
        // the same data tells whether it is compressed.
        if (!owned->isContainer() && !owned->zisofs().present() && iso != nullptr) {
            if (const TZisofsInfo* zisofs =
                    iso->primaryZisofs(owned->getBlock(), owned->getStoredSize())) {
                owned->setZisofs(*zisofs);
            }
        }
        TISOVolumeItem* item = addNewChild(std::move(owned));
        // addNewChild has taken over the item, and the plain pointer it returns is tested before
        // use. owned is empty from here on.
        if (item != nullptr && level < maxLevel) {
            item->addChildren(level + 1, maxLevel);
        }
    }
    // Runs after the whole list is in, because stripped version suffixes and replaced characters
    // can leave two records with the same name.
    makeLoadedChildNamesUnique();
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

void TISOVolumeItem::PostSave(const std::string& fileName) {
    restoreTimes(TSavedFile::atPath(fileName));
}

bool TISOVolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimes(TSavedFile::onHandle(handle, madeMode));
    return true;
}

void TISOVolumeItem::restoreTimes(const TSavedFile& file) const {
    // ISO records hold one date; it stands for both times of the saved file.
    if (date_modified != 0) {
        file.setDates(date_modified, 0, date_modified);
    }
}

}  // namespace kv
