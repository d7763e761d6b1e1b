// An NTFS item's data and its save: the read of its data (through its
// record, or where the count's read of it found it), the encrypted export
// in its place, the doubts and the reasons a read stopped, and the times
// and attributes given to the saved file.
#include <algorithm>
#include <limits>
#include <string>

#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

int64_t TNTFSVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (isContainer() || buffer == nullptr || count <= 0 || offset < 0 || encryptedUnsaved_) {
        return 0;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    if (record_ == nullptr && !plan_.empty()) {
        return readPlanned(*volume, static_cast<uint8_t*>(buffer), count, offset);
    }
    // A record read here by the entry's number is dropped once the file is
    // saved: the bodies its data needs are kept from the bytes read for it
    // rather than read again.
    loadFileRecordLocked(volume, kModeItemRecord | (dirEntry_ ? kBuildDataRuns : 0));
    TFileRecord* record = record_;
    if (record == nullptr || !record->isValid()) {
        return 0;
    }
    // Past a cluster another owner holds too, the bytes may be its.
    const int64_t end = ownEnd(record->mainData);
    if (offset >= end) {
        return 0;
    }
    count = std::min(count, end - offset);
    int64_t position = offset;
    int64_t bytesRead = 0;
    TExtentReadResult account;
    record->readData(position, count, static_cast<uint8_t*>(buffer), static_cast<size_t>(count),
                     bytesRead, true, &account);
    noteRead(account);
    return bytesRead;
}

int64_t TNTFSVolumeItem::readPlanned(TNTFSVolume& volume, uint8_t* buffer, int64_t count,
                                     int64_t offset) {
    // Past a cluster another owner holds too, the bytes may be its.
    const int64_t end = std::min(ownEnd(nullptr), fsSize_.load());
    if (offset >= end) {
        return 0;
    }
    TExtentReadResult account;
    const int64_t bytesRead =
        plan_.read(volume, buffer, std::min(count, end - offset), offset, fsSize_, account);
    noteRead(account);
    return bytesRead;
}

bool TNTFSVolumeItem::saveEncrypted(const std::string& fileName) {
    encryptedUnsaved_ = false;
    exportCloseError_ = 0;
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || !record->isValid()) {
        return false;
    }
    std::string why;
    int closeError = 0;
    std::string exportPath;
    // A file of the volume's folder that the save gives the export's name
    // keeps it: the export gives way.
    const auto taken = [this](const std::string& name) { return siblingSavedAs(name); };
    const bool wrote = record->SaveEncryptedTo(fileName, &why, &closeError, taken, &exportPath);
    const bool renamed = !exportPath.empty() && exportPath != fileName + ".$efs";
    if (notes_ || renamed) {
        notes().exportRenamed = renamed ? exportPath : std::string();
    }
    if (wrote) {
        return false;
    }
    if (closeError != 0) {
        // The export took the place of the data, but the destination may not
        // hold it: the save names it as a file whose close failed.
        notes().exportPath = exportPath;
        exportCloseError_ = closeError;
        return false;
    }
    // No export: the flag on the name alone does not make the data
    // encrypted. Data whose own attribute is not encrypted is the file's
    // content and is saved as it is.
    const TAttributeData* data = record->mainData;
    if (data != nullptr && (data->flags & afEncrypted) == 0) {
        Log(TLogLevel::INFO,
            "%s: no encrypted export written, but its data is not encrypted: saved as it is",
            fileName);
        return true;
    }
    // Encrypted data without its export: the save tells of it as a file not
    // saved (no byte of it is handed on as the file's).
    Log(TLogLevel::ERROR,
        "%s not saved: it is encrypted and its encrypted export could not be written: %s", fileName,
        why);
    notes().encryptedWhy = "it is encrypted and its encrypted export could not be written: " + why;
    encryptedUnsaved_ = true;
    return true;
}

bool TNTFSVolumeItem::siblingSavedAs(const std::string& name) const {
    TVolumeItem* parent = getParent();
    if (parent == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < parent->getChildCount(true); ++i) {
        const TVolumeItem* sibling = parent->getChild(i, true);
        // Names made valid keep their letters: most are passed over by it.
        if (sibling != nullptr && sibling != this &&
            sibling->getName().find("efs") != std::string::npos &&
            MakeValidFileName(sibling->getName()) == name) {
            return true;
        }
    }
    return false;
}

bool TNTFSVolumeItem::PreSave(const std::string& fileName) {
    Log(TLogLevel::DEBUG, "PreSave");
    bool result = true;
    try {
        if ((getFileAttributes() & kFileFlagEncrypted) != 0) {
            // The content cannot be decrypted here: the raw export takes the
            // place of the file's data, which is not written a second time.
            result = saveEncrypted(fileName);
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "PreSave: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "PreSave: done");
    return result;
}

bool TNTFSVolumeItem::presaveRenamed(std::string& what, std::string& path) const {
    if (!notes_ || notes_->exportRenamed.empty() || exportCloseError_ != 0) {
        return false;
    }
    what = "the encrypted export of ";
    path = notes_->exportRenamed;
    return true;
}

int TNTFSVolumeItem::presaveCloseError(std::string& path) const {
    if (exportCloseError_ != 0 && notes_) {
        path = notes_->exportPath;
    }
    return exportCloseError_;
}

std::string TNTFSVolumeItem::readFailureReason() {
    if (encryptedUnsaved_) {
        return notes_ ? notes_->encryptedWhy : std::string();
    }
    // A record whose sectors failed comes back as no record at all: the
    // data it maps cannot be found.
    TNTFSVolume* volume = ntfsVolume();
    if (volume != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        const TFileRecord* record = loadedRecord();
        if (record != nullptr && !record->isValid()) {
            return Format(volume->isPastMirroredMft(getID())
                              ? "its record %d lies past the end of $MFT as its mirror gives it"
                          : volume->isThroughDamagedMftRecord(getID())
                              ? kUncheckedThroughDamagedMftRecord
                              : "its record %d of $MFT could not be read",
                          getID());
        }
        // The record was read, but a piece of its data's runs lies in an
        // extension record (or behind an attribute list) that was not.
        if (record != nullptr && record->mainData != nullptr) {
            if (std::string why = record->mainData->unreadPiecesReason(); !why.empty()) {
                return why;
            }
        }
    }
    const TNTFSClusterOwners::TShared* shared = sharedCluster();
    return shared != nullptr && shared->vcn >= 0 ? shared->reason() : std::string();
}

const TNTFSClusterOwners::TShared* TNTFSVolumeItem::sharedCluster() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr || isContainer() || hasStatus(DELETED | LOST)) {
        return nullptr;
    }
    const TNTFSClusterOwners* owners = volume->clusterOwners();
    return owners != nullptr ? owners->sharedOf(getID()) : nullptr;
}

int64_t TNTFSVolumeItem::ownEnd(const TAttributeData* data) const {
    const TNTFSClusterOwners::TShared* shared = sharedCluster();
    const TNTFSVolume* volume = ntfsVolume();
    if (shared == nullptr || shared->vcn < 0 || volume == nullptr) {
        return std::numeric_limits<int64_t>::max();
    }
    int64_t vcn = shared->vcn;
    // Compressed data is read unit by unit: a unit with a cluster not its
    // own is not its own.
    if (data != nullptr && data->isCompressed() && data->body && data->body->compressionUnit > 0 &&
        data->body->compressionUnit < 16) {
        const int64_t unit = int64_t{1} << data->body->compressionUnit;
        vcn -= vcn % unit;
    }
    return vcn * volume->ntfsBytesPerClus();
}

std::string TNTFSVolumeItem::savedDataDoubt() {
    std::string doubt = recordDataDoubt();
    TNTFSVolume* volume = ntfsVolume();
    if (doubt.empty() && volume != nullptr && volume->isThroughDamagedMftRecord(getID())) {
        // The record said it is this number, but nothing else vouches for
        // where $MFT put it.
        return Format(kThroughDamagedMftRecord, getID());
    }
    return doubt;
}

std::string TNTFSVolumeItem::recordDataDoubt() {
    std::string doubt = TVolumeItem::savedDataDoubt();
    if (doubt.empty() && foundThroughRecord_) {
        // Its folder no longer vouches for it: the name and the place are
        // the record's own, which may be out of date.
        return "found through its record: its folder's index could not be read";
    }
    TNTFSVolume* volume = ntfsVolume();
    if (doubt.empty() && volume != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        // A plan is made only of a record read without doubt.
        if (record_ == nullptr && !plan_.empty()) {
            return doubt;
        }
        const TFileRecord* record = loadedRecord();
        if (record != nullptr && !record->doubtWords.empty()) {
            return Format("its record lies %s (record %d)", record->doubtWords, getID());
        }
    }
    if (!doubt.empty() || !hasStatus(DELETED | LOST) || inUseRecord_ || isContainer() ||
        volume == nullptr || volume->ntfsClusterBitmap() == nullptr) {
        return doubt;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || !record->isValid() || record->mainData == nullptr ||
        record->mainData->isResident() || record->mainData->getDataSize() <= 0) {
        return doubt;
    }
    // The mark is made afresh: a record loaded again since the scan has
    // lost it, and files written since may have taken the clusters.
    try {
        record->checkDataClusters();
    } catch (const std::exception& e) {
        LogCaught(e);
        return "its data runs could not be checked against the volume's cluster bitmap";
    }
    if ((record->state & rsDataInUse) != 0) {
        return "its data runs lie in clusters that $Bitmap marks in use by a live item now";
    }
    return doubt;
}

void TNTFSVolumeItem::PostSave(const std::string& fileName) {
    restoreTimesAndAttributes(TSavedFile::atPath(fileName), fileName);
}

bool TNTFSVolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimesAndAttributes(TSavedFile::onHandle(handle, madeMode), getName());
    return true;
}

void TNTFSVolumeItem::restoreTimesAndAttributes(const TSavedFile& file,
                                                const std::string& fileName) {
    Log(TLogLevel::DEBUG, "PostSave");
    try {
        // Nothing is loaded for this: the index entry has what is needed,
        // so a file of 0 bytes, whose record no read attached, gets its times
        // too.
        TNTFSVolume* volume = ntfsVolume();
        if (volume != nullptr && (record_ != nullptr || dirEntry_)) {
            std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
            const uint32_t attributes = getFileAttributes();
            if ((attributes & kFileFlagEncrypted) == 0) {
                // The times and attributes the item shows: those of its index
                // entry, which NTFS keeps current, before the copy in the
                // record's own $FILE_NAME, which it leaves at creation.
                file.setDates(getDateModified(), getDateCreated(), getDateLastAccess());
                file.setDosAttributes(attributes);
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "PostSave: EXCEPTION in setting fileattributes/timestamp for %s: %s at address: %p",
            fileName, e.what(), static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "PostSave: done");
}

}  // namespace kv
