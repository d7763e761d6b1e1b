// Which records of an NTFS volume name which folder as their parent, read
// from the whole $MFT in one pass. A folder's index is the way to its
// files; when a block of it cannot be read, the records still name the
// folder in their $FILE_NAME, and this map finds them. The deleted-files
// scan uses it to find records in use that no folder's index lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

class TFileRecord;

class TNTFSRecordMap {
public:
    // Reads the records 0 .. entries - 1 of recordSize bytes from the $MFT
    // record's unnamed data. inUse, when given, is the $MFT bitmap
    // (inUseBytes bytes): a record that cannot be read counts as unread only
    // when its bit is set (without a bitmap, every one counts). Records from
    // checkedFrom on (when it is not -1) are taken only where each is a FILE
    // record with its own number; the others count as not read.
    void build(TFileRecord& mft, uint32_t recordSize, int64_t entries, const uint8_t* inUse,
               size_t inUseBytes, int64_t checkedFrom = -1);

    // The records in use (base records, from number 12 on) whose $FILE_NAME
    // names parent, in increasing number; empty for none.
    const std::vector<int64_t>& childrenOf(int64_t parent) const;
    // How many items the folder parent lists record mftNo as: its names
    // there, a DOS name beside its Win32 name aside (hard links in one
    // folder are an item each). 1 for a record with one name there; the
    // largest int for one whose names go on in extension records.
    int namesIn(int64_t parent, int64_t mftNo) const;
    // Every parent with its children.
    const std::unordered_map<int64_t, std::vector<int64_t>>& parents() const { return children_; }
    // Records in use that could not be read from the medium.
    int64_t unreadRecords() const { return unread_; }

    // Takes one record image (its own copy: the fixups are applied in
    // place) of number mftNo into the map.
    void addRecord(int64_t mftNo, uint8_t* image, size_t size);

    // Records below this number are the file system's own.
    static constexpr int64_t kFirstChild = 12;

private:
    std::unordered_map<int64_t, std::vector<int64_t>> children_;
    // (parent, record) -> names, only for records with several in a folder.
    std::map<std::pair<int64_t, int64_t>, int> names_;
    int64_t unread_ = 0;
};

}  // namespace kv
