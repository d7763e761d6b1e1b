// Catalog leaf records of HFS+: the folder and file records that become items,
// read the same way by the catalog walk of a mounted volume and by the scan
// that finds leaf nodes on a raw disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class TKeyedRecord;
class THFSVolume;
class THFSVolumeItem;

// Catalog record types.
constexpr uint16_t kHFSPlusFolderRecord = 1;
constexpr uint16_t kHFSPlusFileRecord = 2;
constexpr uint16_t kHFSPlusFolderThreadRecord = 3;
constexpr uint16_t kHFSPlusFileThreadRecord = 4;

// The bytes of a folder and a file record that the reader relies on, and
// where a file record keeps its forks.
constexpr size_t kHFSPlusCatalogFolderSize = 88;
constexpr size_t kHFSPlusCatalogFileSize = 248;
constexpr size_t kDataForkOffset = 88;
constexpr size_t kResourceForkOffset = 168;

// Catalog node IDs up to this one are reserved (root parent, root folder,
// the special files): no record of them is an item. 16 is the first ID a
// file or folder gets, and formatters do give it.
constexpr int64_t kHFSLastReservedID = 15;

// The record type at the start of a leaf record's data; 0 when the node
// holds no two bytes there.
uint16_t CatalogRecordType(const TKeyedRecord& record);

// The parent ID of a leaf record's catalog key.
int64_t CatalogKeyParentID(const TKeyedRecord& record);

// A folder or file item made from a catalog leaf record, named name, on the
// volume (which may be nil until the scan knows the volume): its catalog node
// ID, flags, dates and, for a file, its two forks. Nil for any other record
// type and for a record that runs past its node (logged at DEBUG).
std::unique_ptr<THFSVolumeItem> MakeCatalogItem(const TKeyedRecord& record, const std::string& name,
                                                THFSVolume* volume);

}  // namespace kv
