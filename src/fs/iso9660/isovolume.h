// The ISO 9660 reader (CD, DVD and disk images), with Joliet names where a
// Joliet supplementary descriptor is present.
//
// All ISO addresses count logical blocks of 2048 bytes, whatever the block
// size of the device that holds the image: an image on a 512-byte loop device
// or USB stick reads the same as on an optical drive. The disk's base offset
// (the start of a multi-session disc's last session) is added where the
// descriptors are read; extents are addresses on the whole disc.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/extents.h"
#include "engine/volumes.h"
#include "fs/iso9660/zisofs.h"

namespace kv {

class TISOVolumeItem;

// The logical block of every ISO address.
inline constexpr uint32_t ISOBlockSize = 2048;
using TISOVolumeDescriptor = std::array<uint8_t, ISOBlockSize>;

class TISOVolume : public TVolume {
public:
    // The descriptor search reads blocks 16 to 99.
    static constexpr int64_t FirstDescriptorBlock = 16;
    static constexpr int64_t LastDescriptorBlock = 99;

    TISOVolume(TDisk* disk, TGeneralParams* params);
    ~TISOVolume() override;

    // Every block counts as used: an ISO volume has no free space to scan.
    bool isAllocationBlockUsed(int64_t block) override;
    // Searches the descriptors and, when asked, makes the root item of the
    // last primary or supplementary descriptor read (the Joliet tree when a
    // Joliet descriptor follows the primary one).
    bool mount(bool addRootItem) override;
    // The disk blocks of the descriptors, the path tables and the root
    // directory. Answers false, as no ranges of used data are listed.
    bool addMetadataRanges(TRangeCollection& ranges) override;

    // The last descriptor the mount read.
    const TISOVolumeDescriptor& getDescriptor() const { return descriptor_; }
    int64_t getVolumeSpaceSize() const { return volumeSpaceSize_; }
    int64_t getPrimaryDescriptorOffset() const { return primaryOffset_; }
    int64_t getSupplementaryDescriptorOffset() const { return supplementaryOffset_; }
    bool isJoliet() const { return joliet_; }
    int64_t getRootBlock() const { return rootBlock_; }
    int64_t getRootSize() const { return rootSize_; }

    // The zisofs entry the primary tree's Rock Ridge records give the file
    // of an extent and a stored size, where the tree shown is another one
    // (Joliet records carry no Rock Ridge entries); nullptr when none does.
    // The size tells files apart that share an extent: an empty file is
    // given the extent of the file after it. The primary tree is walked
    // once, at the first question.
    const TZisofsInfo* primaryZisofs(int64_t extent, int64_t storedSize);

private:
    enum class Step { next, stop, fail };
    Step readDescriptor(int64_t block, bool& primaryFound);
    void logDescriptor() const;
    void takePrimary(int64_t offset);
    void takeSupplementary(int64_t offset);

    TISOVolumeDescriptor descriptor_{};
    int64_t volumeSpaceSize_ = 0;
    // Tells of the first descriptor that could not be read and was passed
    // over, and which one the names come from.
    void tellUnreadDescriptor();
    // The first descriptor block that could not be read; -1: none.
    int64_t unreadDescriptor_ = -1;
    int64_t primaryOffset_ = -1;
    int64_t supplementaryOffset_ = -1;
    bool joliet_ = false;
    int64_t rootBlock_ = 0;
    int64_t rootSize_ = 0;
    int64_t primaryRootBlock_ = 0;
    int64_t primaryRootSize_ = 0;
    // The primary tree's compressed files by extent and stored size, once
    // walked.
    void mapPrimaryZisofs();
    bool primaryHasRockRidge();
    bool zisofsMapped_ = false;
    std::map<std::pair<int64_t, int64_t>, TZisofsInfo> primaryZisofs_;
    // The root the mount made, while no result tree has taken it.
    std::unique_ptr<TISOVolumeItem> ownedRoot_;
};

class TISOVolumeItem : public TVolumeItem {
public:
    // An item of a directory record: its extent's first block and its data
    // length. The volume may be set later.
    TISOVolumeItem(const std::string& name, bool isContainer, TVolume* volume, int64_t block,
                   int64_t size);
    // The root folder, named after the volume.
    static std::unique_ptr<TISOVolumeItem> CreateRoot(TVolume* volume, int64_t block, int64_t size);

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return block_; }
    uint32_t getDateModified() const override { return date_modified; }
    // The content's size: a zisofs-compressed file's uncompressed one.
    int64_t getFSSize() const override { return zisofs_.present() ? zisofs_.size : size_; }
    // Reads through the item's extents; bytes beyond the medium are zeros
    // and end the count of bytes read. A zisofs-compressed file is read
    // decoded; blocks that do not decode are zeros and named.
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    // A file whose stored data begins with the zisofs magic, read as stored
    // for want of a Rock Ridge entry that says it is compressed, is named.
    std::string savedDataDoubt() override;
    std::string readFailureReason() override;
    void releaseLoadedData() override { decoder_.reset(); }
    // Lists the directory's records. A folder record that points at this
    // folder or at one of its ancestors is left out, so a looping directory
    // tree ends.
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Names the directory block that could not be read while the folder was
    // listed; empty when its listing was read whole.
    std::string unreadEntriesReason() const override;
    // Gives the saved file the recording date of its record.
    void PostSave(const std::string& fileName) override;
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;

    // Appends the next section of a file recorded in several extents; false
    // (nothing changed) when the sections before it do not fill whole blocks.
    bool addSection(int64_t block, int64_t size);
    // A file whose one section reaches past its disk's end keeps the part on
    // the disk (logged, marked SIZE_CUT).
    void boundToDisk();
    int64_t getBlock() const { return block_; }
    // The size of the data as the medium stores it.
    int64_t getStoredSize() const { return size_; }
    const TExtentList& getExtents() const { return extents_; }
    // The Rock Ridge "ZF" entry of the file: its data is zisofs-compressed.
    void setZisofs(const TZisofsInfo& info);
    const TZisofsInfo& zisofs() const { return zisofs_; }

    uint32_t date_modified = 0;

private:
    // PostSave's work, by the saved file's path or through its handle.
    void restoreTimes(const TSavedFile& file) const;
    bool isAncestorExtent(int64_t block) const;

    // Reads the data as the medium stores it.
    TExtentReadResult readStored(uint8_t* buffer, int64_t count, int64_t offset);

    int64_t block_;
    int64_t size_;  // of the data as stored
    TExtentList extents_{ISOBlockSize};
    TZisofsInfo zisofs_;
    std::unique_ptr<TZisofsDecoder> decoder_;
    // The stored data begins with the zisofs magic and no entry said so.
    bool storedMagic_ = false;
    // A read of the compressed data met blocks that do not decode.
    bool undecoded_ = false;
    // The volume's block of the directory that could not be read, or -1.
    int64_t unreadBlock_ = -1;
};

}  // namespace kv
