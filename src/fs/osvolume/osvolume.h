// The volume as the operating system itself shows it: instead of parsing
// on-disk structures, TOSVolume browses the folder where the disk is mounted,
// reads files through ordinary descriptors and wipes files and folders with
// ordinary file operations. TOSVolumeItem also serves the base item wipe,
// which wraps a live item of any mounted volume in one.
//
// The tree is walked without ever following a symbolic link (a link is a
// leaf; wiping it removes the link only) and without leaving the device of
// the mount point. A file wipe overwrites the file's present size, syncs the
// data before the file is cut, renamed (never onto an existing name) and
// removed; a failed sync is a failed wipe. On copy-on-write file systems and
// on flash media that remap blocks an overwrite cannot reach the old blocks:
// the wipe report says so (OSWipeLimitsKey).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"

namespace kv {

// The engine text key (TRecovery::translate) of the wipe report's note on
// what overwriting cannot reach.
inline constexpr const char* OSWipeLimitsKey = "wipe_oslimits";

// Result codes of TOSVolumeItem::wipe.
enum TOSWipeResult : int32_t {
    oswWiped = 0,
    oswNotOverwritten = 3,
    oswNotDeleted = 5,
    oswFolderNotRemoved = 7,
    oswNotWiped = 20,
    oswCancelledBefore = 21,
    oswRootItem = 22,
    oswOpenFailed = 23,
    oswChildrenLeft = 24,
};

// Eight random capital letters, a point and three more ("QWERTZUI.OPA").
std::string RandomWipeName();

class TOSVolumeItem;

class TOSVolume : public TVolume {
public:
    // Named after the disk, or after its mount point without the closing "/".
    TOSVolume(TDisk* disk, TGeneralParams* params);
    ~TOSVolume() override;

    // Never: a scan never skips a block for an OS volume.
    bool isAllocationBlockUsed(int64_t block) override;
    // True when the disk's mount point is a folder; with addRootItem the root
    // item stands for the mount point (also when it is no folder).
    bool mount(bool addRootItem) override;

private:
    std::unique_ptr<TOSVolumeItem> ownedRoot_;
};

class TOSVolumeItem : public TVolumeItem {
public:
    // path is the folder that holds the item (for a root, the mount point);
    // a closing "/" is added when missing.
    TOSVolumeItem(const std::string& name, const std::string& path, TVolume* volume,
                  bool isContainer, int64_t size);
    ~TOSVolumeItem() override;

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return 0; }
    uint32_t getDateModified() const override { return change_date; }
    int64_t getFSSize() const override { return size; }
    // 0 for a folder. The descriptor opened for a read is closed once the
    // read reaches the file's end, so reading a whole tree keeps one open.
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    // Lists the folder's entries sorted by name, hidden ones and links
    // included ("." and ".." are not); a link is a leaf, and a folder of
    // another device is not entered. Entries whose names clash once made
    // valid for saving are numbered (makeLoadedChildNamesUnique).
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Overwrites, syncs, cuts, renames and removes the file, or wipes the
    // folder's content and removes it; see TOSWipeResult.
    int32_t wipe(TWipeParams& params) override;
    // A symbolic link is saved as a link to the same target in place of the
    // empty file the save made (false: no data to copy); one that cannot be
    // read or made raises, so the save counts it as an error.
    bool PreSave(const std::string& fileName) override;

    // file_path followed by the name the file has there (a name numbered
    // to keep saved names apart is shown and saved, not opened).
    std::string getOSPath() const;
    // Opens the handle in mode 0 (read) or 1 (write) unless it is open so.
    void AutoOpenHandle(int32_t mode);
    void CloseHandle();
    int getFileHandle() const { return FileHandle; }
    int32_t getHandleMode() const { return HandleMode; }
    const std::string& getFilePath() const { return file_path; }

    // The device the tree stays on; 0 when not known (nothing is checked).
    void setRootDevice(dev_t device) { rootDevice_ = device; }
    dev_t getRootDevice() const { return rootDevice_; }
    // The item is a symbolic link (never followed).
    bool isLink() const { return link_; }
    void setLink(bool on) { link_ = on; }

    uint32_t change_date = 0;
    int64_t size = 0;

private:
    // The folder to list: the mount point for a root, else the OS path + "/".
    std::string folderPath() const;
    bool isVolumeRoot() const;
    int32_t wipeFolder(TWipeParams& params);
    int32_t wipeFile(TWipeParams& params);
    // Renames to a random name in the same folder, then removes.
    bool renameAndRemove(bool folder);
    int32_t endWipe(TWipeParams& params, int32_t code);

    std::string file_path;
    int FileHandle = -1;
    int32_t HandleMode = 0;
    dev_t rootDevice_ = 0;
    bool link_ = false;
};

// Makes TOSVolume the class of fsOS and routes the base item wipe through
// TOSVolumeItem.
void registerOSFileSystem();

}  // namespace kv
