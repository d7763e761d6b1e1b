// The files and folders of an exFAT volume (TExFATVolumeItem), live or
// deleted, and the directory visitors that make them and that collect the
// root directory's facts for the mount.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/extents.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatentries.h"
#include "fs/exfat/exfatlive.h"

namespace kv {

class TExFATVolume;

class TExFATVolumeItem : public TVolumeItem {
public:
    TExFATVolumeItem(const std::string& name, bool isContainer, int64_t datalen, uint32_t cluster,
                     TVolume* volume);
    ~TExFATVolumeItem() override;

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return cluster; }
    int64_t getFSEntryOffset() const override { return fileofs; }
    int64_t getFSChainStart() const override;
    int64_t getFirstDataBlock() const override;
    int64_t getFirstDataCluster() const override { return cluster; }
    uint32_t getDateModified() const override { return datemodified; }
    uint32_t getDateCreated() const override { return datecreated; }
    uint32_t getDateLastAccess() const override { return datelastacc; }
    int64_t getFSSize() const override { return datalen; }
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Gives the saved file the item's modification and access times.
    void PostSave(const std::string& fileName) override;
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;
    // A deleted or lost file (or one listed in a deleted or lost folder)
    // whose clusters are partly a guess, or lie where the allocation bitmap
    // marks them in use now; a live file whose clusters the bitmap marks
    // free.
    std::string savedDataDoubt() override;
    // Why a read of a live file stops before its size: where its chain
    // stops being its own.
    std::string readFailureReason() override;
    // The first fault of a live file's chain, its own (a loop, a break) or
    // shared with another live item; found once. None for a folder and for
    // deleted and lost items.
    const TExFATChainFault& chainFault();
    std::string unreadEntriesReason() const override;
    // A folder whose entry set's checksum does not match, or whose listing
    // reached a cluster by a guessed link: the entries found may not all be
    // its own (the save names the files found through it).
    std::string doubtedEntriesReason() const override;

    // Cuts a file's size to what its clusters can hold (its chain, or the
    // heap from its first cluster on). A cut is logged and marks the item
    // SIZE_CUT.
    void boundSize();
    // Whether the clusters read are partly a guess (a deleted file whose
    // FAT chain is gone or leads into clusters in use).
    bool possiblyIncomplete() {
        if (auto* v = exfatVolume(); v != nullptr) {
            dataRuns(*v);
        }
        return guessed_;
    }
    // The runs of its clusters as a read takes them (none without an
    // exFAT volume), and whether some of them are a guess.
    const TExtentList* clusterRuns() {
        TExFATVolume* v = exfatVolume();
        return v != nullptr ? &dataRuns(*v) : nullptr;
    }
    bool clustersGuessed() const { return guessed_ || ownFault_.kind != TExFATChainFault::None; }
    // Lists the entry sets of a run found by the lost-volume scan as
    // children, with the status bits added.
    void addChildrenFromSequence(const TDirEntriesSeq& sequence, TVolumeItemStatus status);
    // Lists the folder's entry sets along its own clusters (the FAT chain,
    // or one after another when it has none), a set that crosses from one
    // into the next included; answers the clusters read.
    std::set<uint32_t> addChildrenAlongClusters();

    int64_t fileofs = 0;
    uint32_t cluster = 0;
    uint32_t datemodified = 0;
    uint32_t datecreated = 0;
    uint32_t datelastacc = 0;
    uint16_t namehash = 0;
    uint16_t fileattr = 0;
    int64_t datalen = 0;
    // Bytes at and past it were never written: they read as zeros.
    int64_t validlen = -1;
    // The entry set's checksum does not match its entries: its name, size
    // or first cluster may have changed on the medium.
    bool checksumMismatch = false;
    // Its entry set broke off at the end of its folder's cluster and the
    // rest was not found.
    bool setCut = false;
    // Its volume's geometry is not confirmed for the run of entries it was
    // found in: its clusters are read from a guessed place.
    bool placeGuessed = false;

private:
    TExFATVolume* exfatVolume() const;
    // PostSave's work, by the saved file's path or through its handle.
    void restoreTimes(const TSavedFile& file) const;
    // Why the bytes read may not be the file's, its entry set aside.
    std::string dataDoubt();
    // Whether a folder above it (the volume's root aside) is deleted or
    // lost: then it is not one of the live volume's files either.
    bool foundThroughGoneFolder() const;
    std::string liveDataDoubt(TExFATVolume& volume);
    // The same for a deleted or lost file, another deleted file's clusters
    // aside.
    std::string goneDataDoubt(TExFATVolume& volume);
    // How many of its clusters a live item holds now; empty for none (and
    // without a bitmap, which alone tells).
    std::string heldClustersDoubt(TExFATVolume& volume);
    // The runs of the item's clusters, worked out once.
    const TExtentList& dataRuns(TExFATVolume& volume);
    bool repeatsAncestor() const;
    // The directory cluster the last listing of this folder could not read;
    // 0 when it read every one.
    uint32_t unreadCluster_ = 0;
    // The guessed link the last listing of this folder went past (None
    // when it followed the FAT all the way).
    TExFATChainFault listingGuess_;
    // The runs of a deleted file over at most steps clusters: its old chain
    // while it leads to free clusters, then the free clusters that follow.
    void addDeletedChainRuns(TExFATVolume& volume, int64_t steps);

    std::unique_ptr<TExtentList> runs_;
    // The fault its own chain walk met (found with the runs).
    TExFATChainFault ownFault_;
    TExFATChainFault chainFault_;
    bool chainChecked_ = false;
    // The clusters read are partly a guess: the file may be incomplete.
    bool guessed_ = false;
    // How far from its start only zeros were read, and whether any byte
    // read was not zero.
    int64_t zerosReadTo_ = 0;
    bool dataSeen_ = false;
    void noteBytesRead(const void* buffer, int64_t count, int64_t offset);
    // Nothing but zeros came from where its entries place its data, though
    // they say it was written; only for files whose place is not sure.
    bool onlyZerosRead();
};

// Makes an item of every entry set and adds it to the parent item.
class TExFATVolumeItemVisitor : public TExFATDirectoryVisitor {
public:
    TExFATVolumeItemVisitor(TVolumeItem* parent, TExFATDirectoryParser* p)
        : TExFATDirectoryVisitor(p), parentItem(parent) {}

    void visitVolumeLabel(const std::string&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable() override {}
    void visitEntrySet() override;

    TVolumeItem* parentItem = nullptr;
    TVolumeItemStatus extraStatus = 0;
    // The items are read from a guessed place.
    bool placeGuessed = false;
};

// Fills the volume's label, bitmap and up-case facts from the root.
class TExFATGetRootInfoVisitor : public TExFATDirectoryVisitor {
public:
    TExFATGetRootInfoVisitor(TExFATVolume* v, TExFATDirectoryParser* p)
        : TExFATDirectoryVisitor(p), volume(v) {}

    void visitVolumeLabel(const std::string& label) override;
    void visitBitmap() override;
    void visitUpcaseTable() override;
    void visitEntrySet() override {}

    TExFATVolume* volume = nullptr;
};

}  // namespace kv
