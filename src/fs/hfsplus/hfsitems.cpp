/*
 * Models one folder or file of the volume from its catalog record to its saved copy. A folder
 * searches the catalog tree for records that carry its ID as parent and adds an item for each
 * usable one; a file keeps two fork descriptions and reads through the volume, which maps fork
 * offsets to disk. Dates stay in raw HFS+ form in the fields and the database and are converted
 * when asked for. Saving a file's resource fork goes through a new target that gets its final name
 * after the content is written, and the file's times are set by the post-save calls.
 */
#include "fs/hfsplus/hfsitems.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/extents.h"
#include "engine/params.h"
#include "engine/savesteps.h"
#include "engine/savetarget.h"
#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"
#include "fs/hfsplus/hfscatalog.h"
#include "fs/hfsplus/hfsvolume.h"

namespace kv {

namespace {

// The pieces in which a resource fork is copied.
constexpr int64_t kResourceCopyPiece = 2048;

// AppleDouble (RFC 1740) as macOS writes it beside files on foreign volumes.
constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kAppleDoubleResourceForkID = 2;
constexpr size_t kAppleDoubleHeaderSize = 26 + 12;  // header and one entry

}  // namespace

// ---- THFSVolumeItem -----------------------------------------------------------------

THFSVolumeItem::THFSVolumeItem(const std::string& name, int64_t fileID, bool isContainer,
                               TVolume* volume)
    : TVolumeItem("THFSVolumeItem", name, volume, isContainer), file_id(fileID) {}

THFSVolumeItem::THFSVolumeItem(const std::string& name, TVolume* volume)
    : THFSVolumeItem(name, kHFSRootFolderID, true, volume) {}

THFSVolumeItem::~THFSVolumeItem() = default;

// The forks are not among these fields, so loading a row here restores the ID, dates and flags but
// no fork, and the reading methods must cope with a null one.
void THFSVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"file_id", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastwrite", sftUInt32},
                              {"date_lastacc", sftUInt32},
                              {"file_flags", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void THFSVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (DBHasRecord(recordSet, getDBId())) {
        TDBValue value;
        // One value is shared by all the lookups and cleared before each, so a field that cannot
        // be fetched does not inherit the previous field's value. The returned reference holds
        // good only until the next call.
        auto field = [&](const char* name) -> const TDBValue& {
            value = TDBValue();
            DBGetFieldValue(recordSet, name, value);
            return value;
        };
        file_id = DBValueAsInt64(field("file_id"));
        date_modified = static_cast<uint32_t>(DBValueAsUInt64(field("date_modified")));
        date_created = static_cast<uint32_t>(DBValueAsUInt64(field("date_created")));
        date_lastwrite = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastwrite")));
        date_lastacc = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc")));
        file_flags = static_cast<uint16_t>(DBValueAsUInt64(field("file_flags")));
    }
    TVolumeItem::loadFromDB(recordSet);
}

void THFSVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        // The row has to exist before the values below are set in it.
        setDBId(DBAppendRecord(recordSet));
    }
    DBSetFieldValue(recordSet, "file_id", TDBValue(file_id));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastwrite", TDBValue(date_lastwrite));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    // Widened to match the sftUInt32 column; loadFromDB narrows it back to 16 bits.
    DBSetFieldValue(recordSet, "file_flags", TDBValue(uint32_t{file_flags}));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

uint32_t THFSVolumeItem::getDateModified() const {
    // HFS+ counts seconds from 1904 and Unix from 1970, so the raw field must not be handed out as
    // it is.
    return HFSTimeToUnix(date_modified);
}

uint32_t THFSVolumeItem::getDateCreated() const {
    return HFSTimeToUnix(date_created);
}

uint32_t THFSVolumeItem::getDateLastWrite() const {
    return HFSTimeToUnix(date_lastwrite);
}

uint32_t THFSVolumeItem::getDateLastAccess() const {
    return HFSTimeToUnix(date_lastacc);
}

// Empty forks are left out. A data fork of 100 bytes and a resource fork of 20 give "Data fork
// (100 bytes), Resource fork (20 bytes)"; with the resource fork alone there is no leading comma.
std::string THFSVolumeItem::getForksText() const {
    std::string text;
    if (dataFork && dataFork->logicalSize > 0) {
        text = Format("Data fork (%d bytes)", dataFork->logicalSize);
    }
    if (resourceFork && resourceFork->logicalSize > 0) {
        if (!text.empty()) {
            text += ", ";
        }
        text += Format("Resource fork (%d bytes)", resourceFork->logicalSize);
    }
    return text;
}

std::string THFSVolumeItem::getAttributesText() const {
    static const struct {
        uint16_t bit;
        const char* text;
    } kFlagTexts[] = {
        {0x0001, "file is locked and cannot be written to"},
        {0x0002, "a file thread record exists"},
        {0x0004, "object has extended attributes"},
        {0x0008, "object has security data (ACLs)"},
    };
    std::string text;
    // Flags 0x0006 match the second and third entries and give their two texts joined by a comma;
    // bits outside the table add nothing.
    for (const auto& f : kFlagTexts) {
        if (file_flags & f.bit) {
            if (!text.empty()) {
                text += ", ";
            }
            text += f.text;
        }
    }
    return text;
}

int64_t THFSVolumeItem::getFSSize() const {
    if (isContainer() || !dataFork) {
        return 0;
    }
    return dataFork->logicalSize;
}

int64_t THFSVolumeItem::getResourceForkSize() const {
    if (isContainer() || !resourceFork) {
        return 0;
    }
    return resourceFork->logicalSize;
}

// Returns count when the whole range was read, otherwise the length of the readable start: if 8192
// bytes are asked for and the first 4096 could be read before an error, the result is 4096. A
// missing fork or volume gives 0.
int64_t THFSVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (!dataFork) {
        Log(TLogLevel::WARNING, "hfs read error: no dataFork!");
        return 0;
    }
    if (dataFork->volume == nullptr) {
        Log(TLogLevel::WARNING, "hfs read error: no dataFork.vol!");
        return 0;
    }
    TExtentReadResult result;
    const bool ok = dataFork->volume->readFileAt(kHFSDataForkType, buffer, dataFork.get(), count,
                                                 offset, file_id, &result);
    // Noted before the outcome is tested, so a failed read is accounted for as well.
    noteRead(result);
    if (ok) {
        return count;
    }
    Log(TLogLevel::ERROR,
        "readfileAt error, FileID=%x, ofs=%d, count=%d, DataFork.TotalBlocks=%d, "
        "DataFork.LogicalSize=%d",
        file_id, offset, count, dataFork->totalBlocks, dataFork->logicalSize);
    // The bytes before the first that could not be read are the file's.
    return std::clamp<int64_t>(result.leading, 0, count);
}

// Unlike readFileAt, this gives all or nothing: a read that fails part way returns 0, although the
// buffer may already hold some bytes.
int64_t THFSVolumeItem::readResourceForkAt(void* buffer, int64_t count, int64_t offset) {
    if (!resourceFork || resourceFork->volume == nullptr) {
        return 0;
    }
    if (resourceFork->volume->readFileAt(kHFSResourceForkType, buffer, resourceFork.get(), count,
                                         offset, file_id)) {
        return count;
    }
    return 0;
}

// The caller must have checked the record's length, as MakeCatalogItem does: 88 bytes for a
// folder, 248 for a file. Each fork description takes 80 bytes, so the data fork lies at 88 to 167
// and the resource fork at 168 to 247. For a folder both forks stay null.
void THFSVolumeItem::setFromCatalogRecord(const uint8_t* data, bool isFile) {
    file_flags = GetBE16(data + 2);
    file_id = GetBE32(data + 8);
    date_created = GetBE32(data + 12);
    date_lastwrite = GetBE32(data + 16);
    date_modified = GetBE32(data + 20);
    date_lastacc = GetBE32(data + 24);
    if (isFile) {
        // Null when the item has no HFS+ volume yet; the forks are still parsed, and the read
        // methods test their volume before using it.
        auto* hfsVolume = dynamic_cast<THFSVolume*>(volume_);
        dataFork = std::make_unique<THFSForkData>(hfsVolume, data + kDataForkOffset);
        resourceFork = std::make_unique<THFSForkData>(hfsVolume, data + kResourceForkOffset);
        // Both calls are made before the results are combined: written directly into the
        // condition, a cut data fork would short-circuit the test and leave the resource fork's
        // size unbounded.
        const bool dataCut = dataFork->boundSize(file_id);
        const bool resourceCut = resourceFork->boundSize(file_id);
        if (dataCut || resourceCut) {
            setStatus(SIZE_CUT, true);
        }
    }
}

// The walk starts at this item, so a folder that lists itself is caught too. It stops at a parent
// of another class or volume, because catalog IDs mean something only within one volume.
bool THFSVolumeItem::isIDInParentChain(int64_t id) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        const auto* hfsItem = dynamic_cast<const THFSVolumeItem*>(item);
        if (hfsItem == nullptr || hfsItem->volume_ != volume_) {
            break;
        }
        if (hfsItem->file_id == id) {
            return true;
        }
    }
    return false;
}

std::string THFSVolumeItem::unreadEntriesReason() const {
    return unreadNode_ < 0 ? std::string()
                           : "its folder entries could not be read (catalog node " +
                                 std::to_string(unreadNode_) + ")";
}

// Lists the folder by repeated searches for its ID as the parent part of the key. Returns false
// for a file or when there is no volume or catalog tree; true does not promise a whole listing,
// which unreadEntriesReason tells.
bool THFSVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer()) {
        return false;
    }
    // Already listed: a second search would add the same children again.
    if (getChildCount(true) > 0) {
        return true;
    }
    Log(TLogLevel::DEBUG,
        "================== addChildren: %s (fileID=%d) =========================", name_, file_id);
    if (volume_ == nullptr) {
        return false;
    }
    auto* hfsVolume = dynamic_cast<THFSVolume*>(volume_);
    if (hfsVolume == nullptr) {
        RaiseError(EInvalidOperation("Invalid class typecast"));
    }
    if (!hfsVolume->catalogTree) {
        return false;
    }
    THFSBTree* tree = hfsVolume->catalogTree.get();
    // The cursor belongs to this call, so listing a child further down does not disturb the
    // position reached here.
    THFSBTreeNode cursor(tree, tree->header.rootNode);
    TCatalogFileComparator comparator;
    comparator.setParentID(file_id);
    comparator.returnHighest = false;

    TKeyedRecord* record = nullptr;
    std::string name;
    while (cursor.findLeafRecord(comparator, record)) {
        name = CatalogKeyName(*record);
        // The parent's own thread record has no name.
        if (name.empty()) {
            continue;
        }
        const uint16_t recordType = CatalogRecordType(*record);
        // Null for thread records, unknown types and records cut off by their node. The branches
        // below only log; the null itself is handled after them.
        std::unique_ptr<THFSVolumeItem> item = MakeCatalogItem(*record, name, hfsVolume);
        if (item && !item->isContainer()) {
            // A file item always has its data fork here, since setFromCatalogRecord creates it for
            // file records.
            item->dataFork->dump();
        } else if (recordType == kHFSPlusFolderThreadRecord) {
            Log(TLogLevel::DEBUG, "folder thread");
        } else if (recordType == kHFSPlusFileThreadRecord) {
            Log(TLogLevel::DEBUG, "file thread");
        } else if (recordType != kHFSPlusFolderRecord && recordType != kHFSPlusFileRecord) {
            Log(TLogLevel::DEBUG, "unknown (%d)", recordType);
        }
        if (!item) {
            continue;
        }
        // A damaged catalog can name a folder as its own descendant; such a
        // child would make the tree endless.
        if (item->isContainer() && isIDInParentChain(item->file_id)) {
            Log(TLogLevel::DEBUG, "skipping folder %s: id %d is on its own parent chain", name,
                item->file_id);
            continue;
        }
        Log(TLogLevel::DEBUG, "adding child...%s , id=%d ", name, item->file_id);
        THFSVolumeItem* child = addNewChild(std::move(item));
        // The child gets a maxLevel of 0, so the descent ends with it: called with level 0 and
        // maxLevel 3, this folder's children are listed with (1, 0), and as 1 < 0 is false, their
        // subfolders are added but not opened.
        if (child != nullptr && level < maxLevel) {
            child->addChildren(level + 1, 0);
        }
    }
    // Taken over once the search has ended, as a failed node read ends the loop just as the last
    // record does.
    unreadNode_ = cursor.unreadNode();
    // Needs the complete set of siblings, so it runs after the loop.
    makeLoadedChildNamesUnique();
    Log(TLogLevel::DEBUG,
        "================== THFSVolumeItem.addChildren done =========================");
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

void THFSVolumeItem::PostSave(const std::string& fileName) {
    restoreTimes(TSavedFile::atPath(fileName), fileName);
}

// No path is known here, so the item's own name stands in the log. A failure to set the times is
// logged but still returns true.
bool THFSVolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimes(TSavedFile::onHandle(handle, madeMode), getName());
    return true;
}

void THFSVolumeItem::restoreTimes(const TSavedFile& file, const std::string& fileName) const {
    // The file's times as the volume records them: its content's
    // modification and its last access (unset on many volumes, then the
    // modification time stands in for it).
    const uint32_t modified = HFSTimeToUnix(date_lastwrite);
    // Zero is looked for in the raw field, because only there does it mean unset.
    const uint32_t accessed = date_lastacc != 0 ? HFSTimeToUnix(date_lastacc) : modified;
    if (!file.setDates(modified, HFSTimeToUnix(date_created), accessed)) {
        Log(TLogLevel::ERROR, "error setting the times of %s", fileName);
    }
}

// Returns an empty text when there is no resource fork or it was saved whole, else the reason for
// the report. A destination that refuses a write leaves no side file, while a fork that can be
// read only in part leaves a shorter one.
std::string THFSVolumeItem::saveSideFiles(const std::string& fileName, TSaveParams& params) {
    const int64_t size = getResourceForkSize();
    if (size <= 0) {
        return std::string();
    }
    Log(TLogLevel::DEBUG, "resource fork size: %d", size);
    const std::filesystem::path saved(fileName);
    // For /out/Photo.jpg the wanted name is ._Photo.jpg and the folder /out/. A file directly
    // under the root has the parent "/", which already ends in a slash and gets no second one.
    const std::string wanted = "._" + saved.filename().string();
    std::string folderPath = saved.parent_path().string();
    if (!folderPath.empty() && folderPath.back() != '/') {
        folderPath += '/';
    }
    const std::string sidePath = folderPath + wanted;
    // AppleDouble entry lengths are 32-bit.
    if (saved.filename().empty() || size > int64_t{0xFFFFFFFF}) {
        Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        return "its resource fork (" + std::to_string(size) +
               " bytes) does not fit an AppleDouble file";
    }
    // Written as every saved file is: into a piece beside it, which takes
    // its name only once whole; a name in the way (a file of that name the
    // volume held, a link) gets a number, as every saved file's does.
    const TSaveFolderRef folder =
        FolderOfSavedFile(fileName, params.CurrentFolderHandle, params.CurrentFolder);
    // The side file is the program's own: a file of the volume under its
    // name keeps that name, whether saved before it (its name may still wait
    // for its batch) or after it.
    const auto taken = [&](const std::string& candidate) {
        return params.Publisher->waits(*folder, candidate) || siblingSavedAs(candidate);
    };
    // Stays empty when the folder could not be had; the test of side below then reports the
    // failure instead of using it.
    std::optional<TNewTarget> side;
    if (folder) {
        side.emplace(folder, wanted);
    }
    std::string name = wanted;
    // A name can be taken without being on disk yet, so both the disk and the names still to come
    // are asked.
    const bool inTheWay = side && (side->exists() || taken(wanted));
    // The order matters: side is tested before it is used, and name changes only if the wanted one
    // is in the way.
    if (!side || !side->made() || (inTheWay && !side->chooseNumbered(name, taken))) {
        Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        return "its resource fork could not be written beside it as " + sidePath;
    }
    const THandle fd = side->take();
    TFileCloser closer(fd);
    int error = 0;
    const int64_t copied = writeAppleDouble(fd, size, error);
    bool closeFailed = false;
    // Only a negative result is a refused write. A short copy is finished like a whole one, so
    // that the bytes that could be read are kept.
    if (copied < 0 || !FinishNewTarget(*side, closer, fd, name, false, error, closeFailed)) {
        // Built from the name in use, which may be numbered, whereas sidePath keeps the wanted
        // one.
        const std::string target = folderPath + name;
        Log(TLogLevel::ERROR, "error writing resource file %s: %s", target,
            std::string(std::strerror(error)));
        // A piece of the side file, or one the destination may not hold,
        // would pass for the whole fork: it is gone.
        side->discard();
        if (closeFailed) {
            params.noteCloseError(target, error);
        } else {
            params.noteWriteError(target, error);
        }
        return "its resource fork could not be saved beside it as " + target;
    }
    const std::string target = folderPath + name;
    if (name != wanted) {
        Log(TLogLevel::WARNING, "%s is in the way: the resource fork of %s is saved as %s",
            sidePath, fileName, target);
        // Told as a file saved under another name is: a side file whose name
        // is not the one macOS pairs with the file is found by this line.
        params.noteRenamed("the resource fork of " + SavedNameFacts(params, *this).source, target,
                           false);
    }
    ++params.SideFiles;
    // With a fork of 5000 bytes whose third piece cannot be read, copied is 4096: the file stays
    // and is counted, and the reason says 4096 of 5000 bytes.
    if (copied < size) {
        Log(TLogLevel::ERROR, "resource fork of %s copied short (%d of %d bytes)", fileName, copied,
            size);
        return "read error in its resource fork: " + std::to_string(copied) + " of " +
               std::to_string(size) + " bytes could be read into " + target;
    }
    return std::string();
}

// Compares names as they would be saved, not as the volume holds them, since making a name valid
// may change it. A candidate without the "._" start or an item without a parent needs no search.
bool THFSVolumeItem::siblingSavedAs(const std::string& name) const {
    TVolumeItem* parent = getParent();
    if (parent == nullptr || name.rfind("._", 0) != 0) {
        return false;
    }
    for (uint32_t i = 0; i < parent->getChildCount(true); ++i) {
        const TVolumeItem* sibling = parent->getChild(i, true);
        // Names made valid keep their start, so most are passed over by it.
        if (sibling != nullptr && sibling != this && sibling->getName().rfind("._", 0) == 0 &&
            MakeValidFileName(sibling->getName()) == name) {
            return true;
        }
    }
    return false;
}

int64_t THFSVolumeItem::writeAppleDouble(int fd, int64_t size, int& error) {
    // Zeroed first, so the 16 filler bytes from 8 to 23 need no writing.
    uint8_t header[kAppleDoubleHeaderSize] = {};
    PutBE32(header + 0, kAppleDoubleMagic);
    PutBE32(header + 4, kAppleDoubleVersion);
    // One entry follows: its ID at 26, the offset of its data at 30 and the length at 34. The data
    // starts right behind the header, at byte 38.
    PutBE16(header + 24, 1);
    PutBE32(header + 26, kAppleDoubleResourceForkID);
    PutBE32(header + 30, static_cast<uint32_t>(kAppleDoubleHeaderSize));
    // The cast loses nothing, as saveSideFiles turns away sizes above 0xFFFFFFFF.
    PutBE32(header + 34, static_cast<uint32_t>(size));
    if (WriteAllToTarget(fd, header, sizeof(header), error) <
        static_cast<int64_t>(sizeof(header))) {
        return -1;
    }
    std::vector<uint8_t> piece(kResourceCopyPiece);
    int64_t copied = 0;
    while (copied < size) {
        // A fork of 5000 bytes is copied in pieces of 2048, 2048 and 904.
        const int64_t want = std::min(kResourceCopyPiece, size - copied);
        const int64_t got = readResourceForkAt(piece.data(), want, copied);
        // A failed read ends the copy without -1, which is kept for the destination's errors; the
        // caller sees the short count.
        if (got <= 0) {
            break;
        }
        if (WriteAllToTarget(fd, piece.data(), got, error) < got) {
            return -1;
        }
        copied += got;
    }
    if (copied < size) {
        // The entry must say what the file holds, or readers take the file
        // for damaged.
        uint8_t length[4];
        PutBE32(length, static_cast<uint32_t>(copied));
        // Offset 34 is the entry's length field in the header already written; pwrite reaches it
        // without moving the file position.
        if (::pwrite(fd, length, sizeof(length), 34) != sizeof(length)) {
            error = errno;
            return -1;
        }
    }
    return copied;
}

}  // namespace kv
