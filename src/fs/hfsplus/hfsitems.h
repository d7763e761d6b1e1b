// Files and folders of an HFS+ volume: folders list their children from the
// catalog on demand, files read their data fork through the volume and save
// their resource fork beside the saved file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/hfsplus/hfsbtree.h"

namespace kv {

class THFSVolumeItem : public TVolumeItem {
public:
    THFSVolumeItem(const std::string& name, int64_t fileID, bool isContainer, TVolume* volume);
    // The root folder (catalog node ID 2).
    THFSVolumeItem(const std::string& name, TVolume* volume);
    ~THFSVolumeItem() override;

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return file_id; }
    uint32_t getDateModified() const override;
    uint32_t getDateCreated() const override;
    uint32_t getDateLastWrite() const override;
    uint32_t getDateLastAccess() const override;
    std::string getForksText() const override;
    std::string getAttributesText() const override;
    int64_t getFSSize() const override;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Names the catalog node that could not be read while the folder was
    // listed; empty when its listing was read whole.
    std::string unreadEntriesReason() const override;
    // Gives the saved file its modification and access times from the
    // catalog record.
    void PostSave(const std::string& fileName) override;
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;
    // Writes the resource fork beside the saved file as an AppleDouble file
    // "._<name>", the form macOS gives forks on volumes without them.
    std::string saveSideFiles(const std::string& fileName, TSaveParams& params) override;
    bool hasSideFiles() override { return getResourceForkSize() > 0; }

    int64_t getResourceForkSize() const;
    int64_t readResourceForkAt(void* buffer, int64_t count, int64_t offset);

    // Fills the fields from an on-disk catalog folder or file record.
    void setFromCatalogRecord(const uint8_t* data, bool isFile);

    int64_t file_id = 0;
    uint16_t file_flags = 0;
    uint32_t date_modified = 0;   // attributeModDate, HFS+ time
    uint32_t date_created = 0;    // createDate
    uint32_t date_lastwrite = 0;  // contentModDate
    uint32_t date_lastacc = 0;    // accessDate
    std::unique_ptr<THFSForkData> dataFork;
    std::unique_ptr<THFSForkData> resourceFork;

private:
    // PostSave's work, by the saved file's path or through its handle;
    // fileName names it in the log.
    void restoreTimes(const TSavedFile& file, const std::string& fileName) const;
    // True when id is this item's own or one of its HFS ancestors'.
    bool isIDInParentChain(int64_t id) const;
    // Whether another item of this item's folder is saved under name (a
    // plain "._" file of the volume where a side file would go).
    bool siblingSavedAs(const std::string& name) const;
    // Writes the AppleDouble header and size bytes of the resource fork to
    // fd: the bytes of the fork copied (the header's length says so), -1
    // when the destination refused a write (errno in error).
    int64_t writeAppleDouble(int fd, int64_t size, int& error);

    // The catalog node whose failed read cut the folder's listing, or -1.
    int64_t unreadNode_ = -1;
};

}  // namespace kv
