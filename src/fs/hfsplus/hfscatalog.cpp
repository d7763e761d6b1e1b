/*
 * Turns a raw catalog leaf record into a folder or file item: the type word picks the kind, the
 * length is checked for that kind, and then the item parses the fields itself.
 */
#include "fs/hfsplus/hfscatalog.h"

#include "foundation/byteorder.h"
#include "fs/hfsplus/hfsbtree.h"
#include "fs/hfsplus/hfsitems.h"
#include "fs/hfsplus/hfsvolume.h"

namespace kv {

uint16_t CatalogRecordType(const TKeyedRecord& record) {
    return record.dataSize() >= 2 ? GetBE16(record.data) : 0;
}

int64_t CatalogKeyParentID(const TKeyedRecord& record) {
    return record.keyBE32(2);
}

std::unique_ptr<THFSVolumeItem> MakeCatalogItem(const TKeyedRecord& record, const std::string& name,
                                                THFSVolume* volume) {
    const uint16_t recordType = CatalogRecordType(record);
    if (recordType != kHFSPlusFolderRecord && recordType != kHFSPlusFileRecord) {
        return nullptr;
    }
    const bool isFile = recordType == kHFSPlusFileRecord;
    // The item parses at fixed offsets without a length check, so this test must come first: 100
    // bytes are enough for a folder (88) but not for a file (248).
    if (record.dataSize() < (isFile ? kHFSPlusCatalogFileSize : kHFSPlusCatalogFolderSize)) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "catalog record of %s runs past its node", name);
        return nullptr;
    }
    auto item = std::make_unique<THFSVolumeItem>(name, 0, !isFile, volume);
    item->setFromCatalogRecord(record.data, isFile);
    return item;
}

}  // namespace kv
