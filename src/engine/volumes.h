// The volume model: TVolume is the base of every file-system reader and
// TVolumeItem one file or folder found on a volume, live, deleted, lost or
// carved. Each item has at most one parent and owns its children; folders
// whose entries have not been read yet are enumerated lazily through
// addChildren. The readers derive their own volume and item classes and
// override the virtual operations.
//
// Threads: items and volumes carry no lock. The worker thread builds and
// walks the tree; other threads read the engine's result tree only while they
// hold a use count on the engine's root item.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/dbutil.h"
#include "engine/params.h"
#include "engine/readdoubts.h"
#include "foundation/common.h"
#include "foundation/gcommon.h"
#include "foundation/unicodestream.h"

namespace kv {

class TDisk;
class TItemReadAccount;
class TRangeCollection;
struct TExtentReadResult;
class TVolume;
class TVolumeItem;
struct TWrittenPiece;

// ---- Item status ----------------------------------------------------------------

using TVolumeItemStatus = uint64_t;

constexpr TVolumeItemStatus DELETED = 0x1;
constexpr TVolumeItemStatus LOST = 0x2;
constexpr TVolumeItemStatus KEEPENCRYPTED = 0x4;
constexpr TVolumeItemStatus ISENCRYPTED = 0x8;
constexpr TVolumeItemStatus CONTAINER = 0x10;
constexpr TVolumeItemStatus ADDEDTOGUI = 0x20;
constexpr TVolumeItemStatus PROCESSED = 0x40;
constexpr TVolumeItemStatus NOADDCHILDREN = 0x80;
constexpr TVolumeItemStatus SKIPFOREACH = 0x100;
constexpr TVolumeItemStatus WIPED = 0x200;
constexpr TVolumeItemStatus IS_FS_ROOT = 0x400;
constexpr TVolumeItemStatus CHECKED = 0x800;
constexpr TVolumeItemStatus CHECKEDMIXED = 0x1000;
constexpr TVolumeItemStatus FAT_HIGHCLUSRECONSTRUCTED = 0x2000;
constexpr TVolumeItemStatus DATA_CONTIGUOUS = 0x4000;
// The size the file system gives was more than the item's clusters, runs or
// extents (or its volume) can hold: it was cut to what they hold.
constexpr TVolumeItemStatus SIZE_CUT = 0x8000;
// The reader found the item's name but not its entry (an inode or record
// that cannot be read or is not in use): nothing of it can be saved, and a
// save counts it as an error instead of writing an empty file.
constexpr TVolumeItemStatus UNREADABLE = 0x10000;

inline constexpr int VolumeItemStatusCount = 17;
// The names of the status bits, in bit order.
extern const char* const VolumeItemStatusNames[VolumeItemStatusCount];

// Items destroyed in this process; the line logged when a volume's root item
// is destroyed shows it.
extern std::atomic<uint64_t> volumeItemFrees;

// The visitor of forEachItem: given a child, it may set stop (no further
// callbacks) and keep (a child that the walk loaded stays in the tree).
using TForEachItemEvent = std::function<void(TVolumeItem* child, bool& stop, bool& keep)>;

// The ordering of children: -1, 0 or 1. Folders first, then the volume's sort
// key (of a's volume), then the name without regard to ASCII case; the date,
// id and size, when asked for, follow by weight (size, id, date).
int compareVolumeItems(const TVolumeItem* a, const TVolumeItem* b, bool useDate, bool useId,
                       bool useSize);

// ---- Items ------------------------------------------------------------------------

class TVolumeItem : public TBaseObject {
public:
    // Walks go no deeper than this below their starting folder.
    static constexpr int32_t MaxForEachDepth = 32;
    static constexpr uint32_t InitialChildCapacity = 8;

    ~TVolumeItem() override;

    // ---- Virtual operations, in the order the readers know them
    // Sets the parent and copies its database id. A nil parent for an item
    // that is not its volume's root is logged as an error.
    virtual void setParent(TVolumeItem* parent);
    virtual void getDBSchema(TSchemaType& schema);
    virtual void loadFromDB(TDBRecordSet& recordSet);
    virtual void saveToDB(TDBRecordSet& recordSet, bool newRecord);
    // The item's number in its file system (an NTFS record number, an inode).
    virtual int64_t getID() const { return 0; }
    virtual int64_t getParentID() const;
    virtual int64_t getFSEntryOffset() const { return 0; }
    virtual int64_t getFSChainStart() const { return 0; }
    virtual int64_t getFirstDataBlock() const { return 0; }
    virtual int64_t getFirstDataCluster() const { return 0; }
    // Unix seconds; 0 = not available.
    virtual uint32_t getDateModified() const { return 0; }
    virtual uint32_t getDateCreated() const { return 0; }
    virtual uint32_t getDateLastWrite() const { return 0; }
    virtual uint32_t getDateLastAccess() const { return 0; }
    // The names of the set status flags joined by ", ".
    virtual std::string getStatusText() const;
    virtual std::string getForksText() const { return std::string(); }
    virtual std::string getAttributesText() const { return std::string(); }
    // The user size when it is set (0 or more), else getFSSize.
    virtual int64_t getSize() const;
    // The size the file system gives.
    virtual int64_t getFSSize() const = 0;
    // Reads up to count bytes of the content at offset into buffer; the
    // result is the count read, 0 or less when nothing more can be read.
    virtual int64_t readFileAt(void* buffer, int64_t count, int64_t offset) = 0;
    // Up to count bytes of the content at offset, lent from memory the item
    // already holds them in (valid until its next read): a save writes them
    // from there without copying them first. got gets their count. nullptr
    // (the base) where the item holds no such memory: the save reads them.
    virtual const uint8_t* lendFileBytes(int64_t count, int64_t offset, int64_t& got);
    // The holes of the content: ranges the medium holds no data for, which
    // read as zeros and which a save keeps as holes where the destination
    // can. The first offset in [offset, limit) that lies in no hole the
    // reader knows of (limit when the whole range is a hole), and the first
    // that lies in one (limit when none does). Only what the reader's map of
    // the file says is a hole, never zeros it read. The base knows no hole.
    virtual int64_t nextDataOffset(int64_t offset, int64_t limit);
    virtual int64_t nextHoleOffset(int64_t offset, int64_t limit);
    // The room the content needs when its holes are kept: the size less the
    // holes, never less than that (a reader may count what it cannot tell
    // from data). The base: getSize().
    virtual int64_t getDataSize();
    // Enumerates the folder's entries. The readers add them with addChild,
    // go on down while level < maxLevel, then call this base, which removes
    // empty folders first when the volume's options ask for it.
    virtual bool addChildren(int32_t level, int32_t maxLevel);
    // Called before a save writes the target file: true lets the main data
    // be written. The base allows it. The save has made the target, empty,
    // by then; it goes again after false unless the reader wrote into it.
    virtual bool PreSave(const std::string& fileName);
    // Asked after a PreSave that wrote the item in another form in place of
    // its data (it answered false): the errno the destination reported when
    // that file was closed (it may not hold its bytes, and the reader removed
    // it), with the file's path in path; 0 when it was closed cleanly. The
    // base writes no such file.
    virtual int presaveCloseError(std::string& /*path*/) const { return 0; }
    // Asked after such a PreSave too: true when that file took a numbered
    // name, its own being in the way (a file of the user there, or one the
    // save gives a file of the volume): what it is ("the encrypted export
    // of "), told before the item's name, and the path it got.
    virtual bool presaveRenamed(std::string& /*what*/, std::string& /*path*/) const {
        return false;
    }
    // Called after the target file's data was written completely. The base
    // does nothing; readers restore times, attributes and forks here.
    virtual void PostSave(const std::string& fileName);
    // Called in PostSave's place by a save that wrote the data into a
    // handle, with that handle still open after the last byte: a reader
    // that restores times and permissions through the handle spares the
    // system a walk of the file's path for each. madeMode is the mode the
    // file was made with where known (0 otherwise): a reader leaves a mode
    // that is already right. False (the base) lets PostSave run as usual
    // once the file is closed.
    virtual bool PostSaveOnHandle(THandle handle, uint32_t madeMode);
    // The rights the saved file is made with (less the umask): a reader
    // that restores a mode asks for it here, which spares a change of the
    // mode after. The base asks for 0666.
    virtual uint32_t savedFileRights() const { return 0666; }
    // Called after PostSave: writes the files that go beside the saved one
    // (a fork the destination has no place for), counts those it leaves in
    // the parameters' SideFiles and answers why what it wrote is not the
    // whole of the item (in words; empty when it is), which makes the saved
    // file an incomplete one. The base writes none.
    virtual std::string saveSideFiles(const std::string& fileName, TSaveParams& params);
    // Whether saveSideFiles writes a file beside this one: such a file gets
    // its name at once, so that its side files are named after it. The base
    // writes none.
    virtual bool hasSideFiles() { return false; }
    // Asked once a file's data is written: why the bytes written may not all
    // be the file's own (a size cut, clusters another item holds now, ...),
    // in words; empty when nothing speaks against them. Such a file is
    // listed as incomplete, not counted as saved. The base tells of a size
    // cut.
    virtual std::string savedDataDoubt();
    // Told the path a file written whole got and whether it was counted a
    // clean save (no doubt against it), once it has its name: for a save
    // that may still learn of a doubt later. The base is told nothing.
    virtual std::function<void(const std::string& path, bool clean)> onNamed() { return {}; }
    // Asked when the content could not be read whole: why, in words, when
    // the reader knows better than the save (an export that takes the place
    // of the data was not written); empty leaves the save's own words. The
    // base knows nothing more.
    virtual std::string readFailureReason() { return std::string(); }
    // Readers hand here the account of a read of the content: the bytes the
    // medium did not vouch for (in the file's offsets) and whether the
    // medium ended before the bytes asked for. A save of the item (through
    // a TItemReadAccount) names the file with them; other reads drop them.
    void noteRead(const TExtentReadResult& result);
    void noteReadDoubts(const TByteDoubts& doubts);
    // Asked of a folder once its entries were listed: why some or all of
    // them could not be read from the medium, in words with the place
    // ("its folder entries could not be read (cluster 7)"); empty when every
    // entry was read. A save names such a folder among the items not saved,
    // so a folder that lists nothing is never taken for an empty one. The
    // base lists nothing itself.
    virtual std::string unreadEntriesReason() const { return std::string(); }
    // Asked likewise: why the entries, read whole, may not be the folder's
    // own ("its entries lie where the set's parity does not hold (cluster
    // 7)"); empty when the medium vouched for every byte. The save names
    // such a folder and the files found through it.
    virtual std::string doubtedEntriesReason() const { return std::string(); }
    // Frees what the reader loaded to answer for this item (its record and
    // the like; a folder's children stay), which it loads again when next
    // asked. The count and the save call it after each item, so a walk over
    // a volume of millions of files holds no more than the item tree. The
    // base holds nothing.
    virtual void releaseLoadedData() {}
    // Wipes the item and returns the result code (0 = wiped), also stored in
    // the parameters' ItemWiped. The base wipes a live item through the
    // operating system's mount (registerOSItemWipe); it refuses (20, touching
    // nothing) items of reconstructed volumes, deleted and lost items, the
    // volume's root and items of a volume that is not mounted here.
    virtual int32_t wipe(TWipeParams& params);

    // ---- Counting and saving a selection
    // Adds this file, or this folder's sub-tree, to the totals (FileCount,
    // FolderCount, TotalBytes, TotalDataBytes), loading folders on demand.
    void calcOverallSize(TCalcOverAllSizeParams& params);
    // Writes this item below the parameters' CurrentFolder under its name
    // passed through MakeValidFileName, so it never lands outside that
    // folder. A folder is created and its children are saved into it. False
    // when a folder could not be created, a child raised an exception, the
    // depth limit was hit, the operation was cancelled, or a file could not be
    // written whole; a file skipped at the user's answer counts as true. Only
    // files written whole count in ProcessedFiles.
    bool saveItem(TSaveParams& params);
    // After a failed write: 1 when the destination has room for itemSize
    // bytes after all; otherwise the answer of OnCheckDiskSpace (without one:
    // stop) as 2 (go on) or 0 (stop).
    int32_t checkFreeSpace(TSaveParams& params, int64_t itemSize);

    // ---- Identity and fields
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    TVolume* getVolume() const { return volume_; }
    // Sets the volume and copies its database id (0 for nil).
    void setVolume(TVolume* volume);
    TVolumeItem* getParent() const { return parent_; }
    int64_t getUserSize() const { return rareOrDefault().userSize; }
    void setUserSize(int64_t size) { setRare(&TRare::userSize, size); }
    const std::string& getMimeType() const;
    void setMimeType(const std::string& mimeType);
    // The position the item got when it was added; -1 before. Sorting and
    // removal do not update it, so it is not a row number.
    int32_t getIndexInParent() const { return indexInParent_; }
    int64_t getDBId() const { return rareOrDefault().dbId; }
    void setDBId(int64_t id) { setRare(&TRare::dbId, id); }
    int64_t getParentDBId() const { return rareOrDefault().parentDbId; }
    int64_t getVolumeDBId() const { return rareOrDefault().volumeDbId; }
    int32_t getSortedByType() const { return rareOrDefault().sortedByType; }
    int32_t getSortedByDirection() const { return rareOrDefault().sortedByDirection; }

    // ---- Status
    TVolumeItemStatus getStatus() const { return status_; }
    bool hasStatus(TVolumeItemStatus mask) const { return (status_ & mask) != 0; }
    // Sets (on) or clears the mask's bits; the others stay.
    void setStatus(TVolumeItemStatus mask, bool on);
    bool isContainer() const { return hasStatus(CONTAINER); }
    // Also forgets the folder count.
    void setContainer(bool on);
    bool isChecked() const { return hasStatus(CHECKED); }
    void setChecked(bool on) { setStatus(CHECKED, on); }
    bool isCheckedMixed() const { return hasStatus(CHECKEDMIXED); }
    void setCheckedMixed(bool on) { setStatus(CHECKEDMIXED, on); }
    bool isDeleted() const { return hasStatus(DELETED); }
    bool isLost() const { return hasStatus(LOST); }

    // ---- Paths
    // The path from the nearest ancestor flagged IS_FS_ROOT down to this item,
    // of the names the items have on the medium (getSourceName); a volume's
    // root item stands for its disk's mount point. Items of a volume that is
    // not mounted have no path on this machine: the result is empty, so
    // nothing can take item names for the host's own folders.
    std::string getFullPath() const;
    // The item's name on its medium: its name before the listing numbered
    // it to keep saved names apart. A name the reader made valid is not the
    // medium's own: the numbered name stays, which names no file there.
    const std::string& getSourceName() const {
        return rare_ && !rare_->sourceName.empty() ? rare_->sourceName : name_;
    }
    // The name before the listing numbered it to keep saved names apart
    // (the reader's name, made valid by the reader where it had to be).
    const std::string& getUnnumberedName() const {
        return rare_ && !rare_->unnumberedName.empty() ? rare_->unnumberedName : name_;
    }

    // ---- Children
    // With all, the child at index; otherwise the index-th child folder.
    // nil when there is no such child.
    TVolumeItem* getChild(uint32_t index, bool all) const;
    // With all, the number of children; otherwise the number of child folders.
    uint32_t getChildCount(bool all);
    // Makes item the last child. Refuses nil and this item or one of its
    // ancestors (logged, false); then the caller keeps the item. On success
    // the child list takes it over.
    bool addChild(TVolumeItem* item);
    // Convenience over addChild for a newly made item: returns it when added,
    // else nil (and the item is freed).
    template <typename T>
    T* addNewChild(std::unique_ptr<T> item) {
        T* raw = item.get();
        if (!addChild(raw)) {
            return nullptr;
        }
        item.release();
        return raw;
    }
    // The first child named exactly so, or a new folder of that name.
    TVolumeItem* getOrAddChildFolder(const std::string& name);
    // Removes item from the children (freeing it when the list owns its
    // items); false when it is no child.
    bool removeChild(TVolumeItem* item);
    void clearChildren();
    // Whether the child list frees its items (the search results list only
    // refers to items owned elsewhere).
    void setOwnsChildren(bool owns);
    // True when item is this item or one of its ancestors.
    bool isInParentChain(const TVolumeItem* item) const;

    // Sorts the children by the volume's sort type and direction, unless they
    // are in that order already.
    void sortChildren();
    // Calls the callback for every child (and, with recursive, descendants),
    // loading folders on demand and freeing what it loaded unless the
    // callback kept it. anyKept tells whether something was kept. Returns
    // false when the walk was stopped or went too deep.
    bool forEachItem(const TForEachItemEvent& callback, bool skipMarked, bool& anyKept,
                     int32_t depth, bool recursive);
    // Removes the direct child folders that are (or, after loading, turn out
    // to be) empty.
    void removeEmptyFolders(bool loadChildren);
    // Numbers children whose names are equal once made valid for saving
    // ("a_0001.jpg"), after sorting them by name: see
    // makeLoadedChildNamesUnique.
    void makeChildNamesUnique(bool recursive, bool loadChildren);
    // The same for the children loaded, in their order: of children of one
    // kind whose valid names are equal without regard to ASCII letter case,
    // those whose own names had to be changed to be valid are numbered
    // first; of the rest, all but the last in list order. A file whose valid
    // name is its own name so keeps it. True when the cancel check stopped
    // it.
    bool makeLoadedChildNamesUnique();
    // The reader changed the name found on the medium to make it valid for
    // saving (its own name had a character no file name may hold).
    void setNameMadeValid(bool on) { nameMadeValid_ = on; }
    bool nameMadeValid() const { return nameMadeValid_; }

protected:
    TVolumeItem(const char* className, const std::string& name, TVolume* volume, bool isFolder);

    // The frame of a reader's own wipe of a found item: marks the item not
    // wiped, names it and reports its start, runs the body, and ends with the
    // item-end steps (cancel check, progress, item done) on every way out, an
    // exception included. Returns the result code the body left in ItemWiped.
    int32_t wipeFoundItem(TWipeParams& params, const std::function<void()>& body);
    // Wipes the loaded children in turn, dropping each one wiped, with a
    // cancel check after each. True (and ItemWiped 0) when every child went
    // and nothing was cancelled: the folder's own traces may go then.
    bool wipeChildItems(TWipeParams& params);

    // The child list, made on first use.
    TManagedVector<TVolumeItem>& children();
    // The cancel check of the volume's parameter object; false without one.
    bool checkCancel();

    // Forgets the count of child folders (the children changed).
    void forgetFolderCount() { setRare(&TRare::folderCountCache, -1); }

    // A volume of a million files holds a million items: the fields are
    // ordered so that none leaves a gap, and what most items never set (a
    // database record, a folder's sort and count, names the listing
    // changed) lives apart, made for the items that set it.
    TVolume* volume_ = nullptr;
    std::string name_;
    std::unique_ptr<TManagedVector<TVolumeItem>> children_;
    TVolumeItem* parent_ = nullptr;

private:
    struct TRare {
        // Only a type the program's table of types has no room for.
        std::string mimeType;
        std::string sourceName;      // empty: the name is the medium's own
        std::string unnumberedName;  // empty: the name was not numbered
        int64_t dbId = 0;
        int64_t parentDbId = 0;
        int64_t volumeDbId = 0;
        int64_t userSize = -1;
        int32_t folderCountCache = -1;
        int32_t sortedByType = 0;
        int32_t sortedByDirection = 0;
    };
    // The values of an item that set none of them.
    static const TRare& rareDefaults();
    const TRare& rareOrDefault() const { return rare_ ? *rare_ : rareDefaults(); }
    TRare& rare();
    // Sets a field, made only for a value other than the default.
    template <typename T>
    void setRare(T TRare::*field, const std::type_identity_t<T>& value) {
        if (rare_ || !(value == rareDefaults().*field)) {
            rare().*field = value;
        }
    }
    std::unique_ptr<TRare> rare_;

protected:
    // Every defined flag lies in the low 17 bits.
    uint32_t status_ = 0;
    int32_t indexInParent_ = -1;
    bool ownsChildren_ = true;
    bool nameMadeValid_ = false;

private:
    // The item's MIME type as its number in the program's table of the
    // types items have (0: none, or one kept with the rare fields): a
    // carving scan finds tens of thousands of files of a few hundred types
    // and keeps them all, and the number fits in room the item has anyway.
    uint16_t mimeType_ = 0;

    friend class TVolume;
    // Whether compareVolumeItems orders the children by kind and name alone
    // (each child there, of a volume sorted by name or of none).
    bool childrenSortByNameOnly() const;
    // Save the item under name (made valid) inside the parameters' current
    // folder handle.
    bool saveFolder(TSaveParams& params, std::string name);
    bool saveFile(TSaveParams& params, std::string name);
    // The bytes a save writes of a file whose size is size: a deleted or
    // lost file, or one of a rebuilt volume, never more than its volume's
    // disk holds from the volume's start (a damaged size would otherwise
    // fill the destination with zeros). The cut is logged and marked.
    int64_t boundSaveSize(int64_t size);
    // The room a file of this size takes in the destination: its data alone
    // where the destination keeps holes.
    int64_t roomNeeded(TSaveParams& params, int64_t size);
    // A file with holes, for a destination that keeps none: true when it
    // fits written out whole; else false, counted and listed as not saved
    // with the reason.
    bool holesFit(TSaveParams& params, const std::string& target, int64_t size);
    // The disk a read of the item reaches in the end (a partition's parent).
    TDisk* sourceDisk() const;
    // Hands the whole piece over to wait for its batch; counting it, the
    // rename note and the log lines come once it has its name.
    void waitForName(TSaveParams& params, TWrittenPiece piece, const std::string& target,
                     int64_t counted, const std::string& doubt);
    // Why a file written whole may not be the item's (savedDataDoubt, the
    // side files' answer, a folder above it in doubt, the read's doubts);
    // empty when nothing speaks against it.
    std::string wholeFileDoubt(const std::string& sideDoubt, const TByteDoubts& readDoubts);
    // A file written whole: counted as saved, or listed as incomplete when
    // savedDataDoubt or the side files' answer has a word against it.
    void countWholeFile(TSaveParams& params, const std::string& target,
                        const std::string& sideDoubt, const TByteDoubts& readDoubts);
    // A file the source did not give whole: counted; removed when nothing
    // of it could be read, else kept and listed as incomplete.
    void noteReadError(TSaveParams& params, const std::string& target, int64_t done, int64_t size,
                       int64_t diskErrorsBefore, const TItemReadAccount& account);
    void renameForUniqueness(uint32_t counter);
    bool makeOwnChildNamesUniqueCancelled(bool loadChildren);
};

// While it lives, what the readers note of reads of one item on this thread
// (TVolumeItem::noteRead): the save's account of the file it copies.
class TItemReadAccount {
public:
    explicit TItemReadAccount(const TVolumeItem* item);
    ~TItemReadAccount();
    TItemReadAccount(const TItemReadAccount&) = delete;
    TItemReadAccount& operator=(const TItemReadAccount&) = delete;

    TByteDoubts doubts;
    // The medium ended before bytes asked for.
    bool mediumEnded = false;

private:
    friend class TVolumeItem;
    const TVolumeItem* item_;
    TItemReadAccount* outer_;
};

// A folder or file with no file-system data behind it: volume roots, the
// folders for deleted, lost and carved items, search results.
class TDummyVolumeItem : public TVolumeItem {
public:
    TDummyVolumeItem(const std::string& name, TVolume* volume, bool isFolder)
        : TVolumeItem("TDummyVolumeItem", name, volume, isFolder) {}

    int64_t getID() const override { return 0; }
    uint32_t getDateModified() const override { return 0; }
    int64_t getFSSize() const override { return 0; }
    int64_t readFileAt(void*, int64_t, int64_t) override { return 0; }
    bool addChildren(int32_t, int32_t) override { return false; }
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;

protected:
    TDummyVolumeItem(const char* className, const std::string& name, TVolume* volume, bool isFolder)
        : TVolumeItem(className, name, volume, isFolder) {}
};

// A selection of items handed to the save, wipe, size and report operations.
// It refers to the items and owns none.
class TVolumeItemList : public TVector<TVolumeItem*> {
public:
    explicit TVolumeItemList(uint32_t capacity = 16) : TVector<TVolumeItem*>(capacity) {}
    // From the first item up: the first item flagged IS_FS_ROOT, else the
    // topmost ancestor; nil when the first entry is nil.
    TVolumeItem* getFSRootItem() const;

    // Count or save the listed items in list order, stopping before an item
    // once the parameters are cancelled. An exception for one item is
    // dropped and the next item follows.
    void calcOverallSize(TCalcOverAllSizeParams& params);
    void saveItems(TSaveParams& params);
    // Wipes the listed items in list order with their own wipe; each reports
    // its result through ItemWiped and the item-done event.
    void wipeItems(TWipeParams& params);
};

// The deepest folder nesting that counting and saving walk into; deeper
// folders are logged and skipped.
inline constexpr int32_t MaxSaveRecursionDepth = 4096;

// The total and available bytes of the file system that holds the folder or,
// when the folder does not exist yet, of the one that will hold it: that of
// its nearest existing ancestor. 0 and 0 when none can be examined.
void GetSaveFolderDiskSpace(const std::string& folder, int64_t& total, int64_t& free);
// Whether the file system that holds the folder (or will hold it, as above)
// keeps holes: a file written there with a gap takes no room for the gap. A
// probe file, removed at once, is written with a gap and its blocks counted;
// false when it cannot be made.
bool SaveFolderKeepsHoles(const std::string& folder);
// Makes or opens the sub-folders ("image/jpeg/") below the parameters'
// destination the way a save makes its folders: part by part inside the
// parent's handle, never through a link, numbered (and noted as renamed)
// where something else is in the way. folder gets the path reached, ending
// in "/". nullptr with errno when a folder could not be made.
// One folder of that walk: name inside parent, whose path is folder (ending
// in "/", extended by the name the folder got).
std::shared_ptr<TSaveFolder> EnterSaveSubFolder(TSaveParams& params, const TSaveFolder& parent,
                                                std::string& folder, const std::string& name);
std::shared_ptr<TSaveFolder> MakeSaveSubFolders(TSaveParams& params, const std::string& subFolders,
                                                std::string& folder);

// ---- Volumes ----------------------------------------------------------------------

using TVolumeFlags = uint64_t;

constexpr TVolumeFlags flag_bsrebuilt = 0x1;
constexpr TVolumeFlags flag_mountSuccess = 0x2;
constexpr TVolumeFlags flag_bsondisk = 0x4;
constexpr TVolumeFlags flag_notyetmounted = 0x8;
constexpr TVolumeFlags flag_rootEmpty = 0x10;
constexpr TVolumeFlags flag_fsoriginal = 0x20;
constexpr TVolumeFlags flag_addToGUI = 0x40;
constexpr TVolumeFlags flag_addedToGUI = 0x80;
constexpr TVolumeFlags flag_fsreconstructed = 0x100;
constexpr TVolumeFlags flag_bsvalid = 0x200;
constexpr TVolumeFlags flag_bsInvalid = 0x400;

inline constexpr int VolumeFlagCount = 11;
// The names of the low flag bits, in bit order; each is also a translation key.
extern const char* const VolumeFlagNames[VolumeFlagCount];

// Sort types and directions of a volume's item lists.
constexpr int32_t SortByName = 1;
constexpr int32_t SortBySize = 2;
constexpr int32_t SortByDate = 3;
constexpr int32_t SortById = 4;
constexpr int32_t SortAscending = 0;
constexpr int32_t SortDescending = 1;

// What a reader met on its volume that the user must hear of beside the
// files: a structure it had to read another way than its own (a warning,
// the files may still be all there) or could not read at all (an error,
// the volume's files are out of reach).
struct TVolumeNotice {
    bool error = false;
    std::string text;
    bool operator==(const TVolumeNotice& other) const {
        return error == other.error && text == other.text;
    }
};

class TVolume : public TBaseObject {
public:
    ~TVolume() override;

    // ---- Virtual operations, in the order the readers know them
    virtual void setAllocBlockSize(uint32_t size);
    virtual uint32_t getAllocBlockSize() const { return allocBlockSize_; }
    // Reads count bytes at an offset inside the volume through the disk;
    // false without a disk and for any byte outside the disk.
    virtual bool read(void* buffer, int64_t count, int64_t offset);
    // As read, for whole disk blocks apart from where reading goes on (a
    // file's block map among its data; TDisk::readBlocksAside).
    bool readAside(void* buffer, int64_t count, int64_t offset);
    // Whether the file system uses an allocation block; the scan skips used
    // blocks with it.
    virtual bool isAllocationBlockUsed(int64_t block) = 0;
    virtual bool reservedQuery() { return false; }
    // The readers parse their file system here and, when asked, create the
    // root item. The base mounts nothing.
    virtual bool mount(bool addRootItem);
    // "(flags), " followed by the translated names of the set flags.
    virtual std::string getFlagsText() const;
    virtual int64_t getAllocBlockCount() { return 0; }
    // Adds the block ranges of the file system's own structures; false when
    // the reader lists none.
    virtual bool addMetadataRanges(TRangeCollection& ranges);
    // Why the file system's own structures, as the volume states them,
    // cannot lie on its medium (a FAT that runs past the medium's end), so
    // that no block of the medium can be told used or free by them; empty
    // when they can.
    virtual std::string structuresPastMediumEnd() const { return {}; }
    // A save's count of its selection begins, and the save of it follows: a
    // reader may keep, from what the count reads anyway, what the save
    // would read again (bounded: a few bytes a file). saveEnded drops what
    // the save did not take.
    virtual void saveCountStarts() {}
    virtual void saveEnded() {}
    virtual void getDBSchema(TSchemaType& schema);
    virtual void loadFromDB(TDBRecordSet& recordSet);
    virtual void saveToDB(TDBRecordSet& recordSet);

    // ---- Place on the disk
    TDisk* getDisk() const { return disk_; }
    int64_t getDiskOffset() const { return diskOffset_; }
    // Refuses (logged) an offset below 0 or at or beyond the disk's end.
    void setDiskOffset(int64_t offset);
    int64_t getFirstAllocBlockOffset() const { return firstAllocBlockOffset_; }
    void setFirstAllocBlockOffset(int64_t offset) { firstAllocBlockOffset_ = offset; }

    // ---- Flags
    TVolumeFlags getFlags() const { return flags_; }
    bool hasFlags(TVolumeFlags mask) const { return (flags_ & mask) != 0; }
    // Sets (on) or clears the mask's bits; the others stay.
    void setFlags(TVolumeFlags mask, bool on);

    // ---- The item tree
    TVolumeItem* getRootItem() const { return rootItem_; }
    // Makes item the root (flagged IS_FS_ROOT) unless a root is set already
    // (logged, nothing changes). The item stays its owner's.
    void setRootItem(TVolumeItem* item);
    // Makes a new folder the root. The volume holds it until the result tree
    // takes it: as a child of another item, or through releaseRootItem.
    TVolumeItem* createRootItem(const std::string& name);
    // Hands the root made by createRootItem to a new owner (the engine's
    // result tree); nil when the volume does not hold it.
    std::unique_ptr<TVolumeItem> releaseRootItem();
    int64_t getRootItemDBId() const { return rootItemDbId_; }

    // ---- Descriptive fields
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    int32_t getSortType() const { return sortType_; }
    void setSortType(int32_t type) { sortType_ = type; }
    int32_t getSortDirection() const { return sortDirection_; }
    void setSortDirection(int32_t direction) { sortDirection_ = direction; }
    int64_t getDBId() const { return dbId_; }
    void setDBId(int64_t id) { dbId_ = id; }
    const std::string& getDiskId() const { return diskId_; }
    void setDiskId(const std::string& id) { diskId_ = id; }
    // The engine's parameter object whose options and events the tree
    // operations consult; may be nil.
    TGeneralParams* getParams() const { return params_; }

    // ---- Notices for the user, each told once; readers add them on any
    // thread that reads the volume, the window and kvrecover read them when
    // an operation has ended.
    void addNotice(bool error, const std::string& text);
    std::vector<TVolumeNotice> notices() const;

protected:
    // The disk must be given; it and the parameters stay their owners'.
    TVolume(const char* className, TDisk* disk, TGeneralParams* params);

    int64_t dbId_ = 0;
    TVolumeItem* rootItem_ = nullptr;
    int64_t rootItemDbId_ = 0;
    int32_t sortType_ = SortByName;
    int32_t sortDirection_ = SortAscending;
    int64_t diskOffset_ = 0;
    TDisk* disk_ = nullptr;
    std::string diskId_;
    std::string name_ = "Unknown";
    int64_t firstAllocBlockOffset_ = 0;
    uint32_t allocBlockSize_ = 0;
    TVolumeFlags flags_ = flag_notyetmounted;
    TGeneralParams* params_ = nullptr;

private:
    friend class TVolumeItem;
    friend class TRecoveryMounter;
    // The root made by createRootItem while no tree owns it.
    std::unique_ptr<TVolumeItem> ownedRootItem_;
    // The mounter opened the disk once for this volume; the volume gives that
    // open back when it goes, so mounting and freeing volumes never leaves a
    // device open.
    bool holdsDiskOpen_ = false;
    mutable std::mutex noticesLock_;
    std::vector<TVolumeNotice> notices_;
};

}  // namespace kv
