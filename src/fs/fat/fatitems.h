// The files and folders of a FAT volume (TFATVolumeItem), live or deleted:
// listing, reading, times and attributes after a save, and the wipe of
// deleted entries. Names pass the file-name sanitiser before they become item
// names, so no name from the medium can lead a saved file out of its
// destination folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/fat/fatvolume.h"

namespace kv {

class TExtentList;

// ---- Items --------------------------------------------------------------------------

class TFATVolumeItem : public TVolumeItem {
public:
    TFATVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
        : TFATVolumeItem("TFATVolumeItem", name, isContainer, volume) {}
    ~TFATVolumeItem() override;

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return dataCluster; }
    int64_t getParentID() const override { return parentCluster; }
    int64_t getFSEntryOffset() const override;
    int64_t getFSChainStart() const override;
    int64_t getFirstDataBlock() const override;
    int64_t getFirstDataCluster() const override { return dataCluster; }
    uint32_t getDateModified() const override { return date_modified; }
    uint32_t getDateCreated() const override { return date_created; }
    uint32_t getDateLastAccess() const override { return date_lastacc; }
    std::string getAttributesText() const override;
    int64_t getFSSize() const override { return size; }
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t curDepth, int32_t maxDepth) override;
    void PostSave(const std::string& fileName) override;
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;
    // A deleted or lost file read from clusters whose FAT entries are not
    // free, or a file found through orphaned folders read from clusters a
    // file in the volume's tree holds: a live item holds them now, and they
    // hold its bytes.
    std::string savedDataDoubt() override;
    std::string readFailureReason() override;
    std::string unreadEntriesReason() const override;
    std::string doubtedEntriesReason() const override;
    int32_t wipe(TWipeParams& params) override;

    void setFirstDataCluster(uint32_t value) { dataCluster = value; }
    // Guesses the high half of the first cluster of a deleted FAT32 item.
    void reconstructHighCluster();
    // Cuts a file's size to what its clusters can hold: its chain up to its
    // end mark, or the clusters from its first to the volume's end. A cut
    // is logged and marks the item SIZE_CUT.
    void boundSize();

    uint32_t dataCluster = 0;
    int64_t dataOfs = 0;
    uint32_t dirCluster = 0;
    uint32_t date_modified = 0;
    uint32_t date_created = 0;
    uint32_t date_lastacc = 0;
    int64_t size = 0;
    uint32_t parentCluster = 0;
    uint8_t attributes = 0;
    // Offset of the entry inside the directory cluster that held it
    // (entryCluster), or from the start of a directory area that is not
    // made of clusters (entryCluster 0).
    uint32_t entryOffset = 0;
    uint32_t entryCluster = 0;
    // The name its entries give, before a clash with a sibling's numbered
    // it; empty when the item has no entry of its own.
    std::string entryName;

protected:
    TFATVolumeItem(const char* className, const std::string& name, bool isContainer,
                   TVolume* volume);

private:
    // PostSave's work, by the saved file's path or through its handle.
    void restoreTimesAndAttributes(const TSavedFile& file) const;
    TFATVolume* fatVolume() const;
    // The wipe of a deleted or lost item: its children, then its own entry.
    void wipeDeleted(TWipeParams& params);
    // Overwrites the free clusters of a deleted or lost file's data. False
    // when a write failed (ItemWiped 3) or the wipe was cancelled.
    bool wipeData(TWipeParams& params, TFATVolume& fv);
    // The clusters a read of the file takes (for a deleted or lost file
    // with the table of live files, as its own reads).
    void dataRuns(TFATVolume& fv, TExtentList& runs);
    // Why a file found through orphaned folders may read another's bytes:
    // the clusters of its read that a file in the volume's tree holds.
    std::string orphanDoubt();
    // The same for a file of a volume rebuilt over a mounted one without a
    // FAT of its own: the clusters of its read the mounted FAT holds.
    std::string mountedTableDoubt();
    // Whether this folder's content is also the content of one of its
    // ancestors, so listing it would repeat the tree without end.
    bool repeatsAncestor() const;

    // The first fault of a live file's chain, its own (a loop, a break) or
    // shared with another live chain; found once. None for a folder and for
    // deleted and lost items, whose chains are gone.
    const TFATChainFault& chainFault();

    std::unique_ptr<TFATChainFault> chainFault_;
    bool chainChecked_ = false;
    // Where the last listing of this folder met a piece it could not read;
    // empty when it read every piece.
    std::string unreadPlace_;
    std::string doubtPlace_;
    std::string guessedLink_;
};

// Clears the deleted short entry at position and the deleted long-name
// entries before it, all but their first byte, when they name the item.
// The number of entries cleared; 0 leaves the buffer unchanged.
uint32_t wipeDirEntries(const TFATVolumeItem& item, uint8_t* buffer, size_t bufferSize,
                        size_t position);

}  // namespace kv
