// The NTFS record layer: one MFT entry ("FILE" record) becomes a TFileRecord
// holding one object per attribute; attribute bodies (resident values, run
// lists) are read through the volume, plain, sparse or LZNT1-compressed;
// folder indexes ($INDEX_ROOT with its "INDX" blocks) and loose index blocks
// found on a damaged disk become tables of index entries.
//
// Everything read here comes from a medium that may be damaged or hostile:
// every offset, length and count is checked against the buffer that holds it
// before use, a structure that fails a check is logged and dropped, and walks
// that can loop (attribute lists that name each other, index blocks that name
// themselves) remember where they have been.
//
// A record keeps its image only while its attributes are built; attributes
// that need their value or run list later get a copy through loadBodies.
// Nothing here locks: a record and its attributes serve one thread at a time.
//
// The module is split by concern: records here, attributes in
// ntfsattributes.h, folder indexes in ntfsindexes.h; the run lists and the
// reading of attribute bodies in ntfsrunlists.cpp, and the raw export of
// encrypted files in ntfsefs.cpp. The volume is seen only through
// INTFSVolume, so this layer needs nothing of the volume's module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytebuffer.h"
#include "foundation/common.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfsindexes.h"

namespace kv {

class TDisk;

// TFileRecord::state bits.
inline constexpr uint16_t rsDataFree = 0x0002;
inline constexpr uint16_t rsDataInUse = 0x0004;
inline constexpr uint16_t rsValid = 0x0008;
inline constexpr uint16_t rsBodiesLoaded = 0x0010;
// Placed in a volume by the lost-files reconstruction.
inline constexpr uint16_t rsLinked = 0x0040;
inline constexpr uint16_t rsPooled = 0x0080;
inline constexpr uint16_t rsSubstitute = 0x0100;
// The parent was supplied by the reconstruction, not found.
inline constexpr uint16_t rsParentAssumed = 0x0200;
// The record's header says it is not in use (a deleted file's record),
// set by the lost-files scan for the records it pools.
inline constexpr uint16_t rsNotInUse = 0x0400;

// ---- What the records need of their volume ----------------------------------

// The NTFS volume as the record layer sees it: its disk and place, its
// geometry, its $MFT record, the record pools of a reconstructed volume, its
// cluster bitmap. Attribute data is read through the engine's extent reader
// over the volume's disk. The NTFS volume implements it.
class INTFSVolume {
public:
    virtual ~INTFSVolume() = default;

    virtual TDisk* ntfsDisk() const = 0;
    // Byte offset of the volume on its disk.
    virtual int64_t ntfsDiskOffset() const = 0;
    // The geometry of the volume (its boot-sector parameters).
    virtual uint32_t ntfsBytesPerClus() const = 0;
    virtual uint32_t ntfsBytesPerFileRecord() const = 0;
    virtual uint32_t ntfsBytesPerIndexBlock() const = 0;
    virtual int64_t ntfsCountOfClusters() const = 0;
    virtual int64_t ntfsMetaMftStartLcn() const = 0;
    // The LCN from which records 0 to 3 are read instead of $MFT's own
    // (its mirror, $MFTMirr, when $MFT's first records are damaged); -1
    // while they are read from $MFT.
    virtual int64_t ntfsMirroredRecordsLcn() const { return -1; }
    // The first record number read only where its image is a FILE record
    // with that number (records reached through runs of a damaged record 0
    // of $MFT); -1 when every record is read as it is.
    virtual int64_t ntfsCheckedRecordsFrom() const { return -1; }
    virtual std::string ntfsVolumeName() const = 0;
    // The volume's own $MFT record; nullptr while none is open (a volume
    // rebuilt from found records).
    virtual TFileRecord* ntfsMFT() const = 0;
    // Found records keyed by their own MFT number, and found extension
    // records keyed by the MFT number of their base record; the values are
    // TFileRecord pointers owned by the volume. nullptr when there are none.
    virtual THashTable64* ntfsRecordPoolSMFTNo() const { return nullptr; }
    virtual THashTable64* ntfsRecordPoolBaseMFTNo() const { return nullptr; }
    // The cluster bitmap in memory, nullptr when not loaded.
    virtual const uint8_t* ntfsClusterBitmap() const { return nullptr; }
    virtual int64_t ntfsClusterBitmapSize() const { return 0; }
    // When the volume leaves clusters marked bad unread: copies list into
    // filtered without those clusters (they then read as zeros) and answers
    // true. False, filtered untouched, when every cluster may be read.
    virtual bool ntfsDropBadClusters(const TExtentList& list, TExtentList& filtered) {
        (void)list;
        (void)filtered;
        return false;
    }
};

// Largest file record the reader accepts: NTFS writes 1 or 4 KiB records;
// anything beyond 64 KiB comes from a damaged boot sector.
inline constexpr uint32_t kMaxFileRecordSize = 65536;
// Records 0 to 3 ($MFT, $MFTMirr, $LogFile, $Volume) have a copy in $MFTMirr.
inline constexpr int64_t kMirroredRecords = 4;

// Keeps a hash table's walk position across a nested search in it (the
// record pools are searched again while they are walked).
class TPoolCursor {
public:
    explicit TPoolCursor(THashTable64& table)
        : table_(table), cursor_(table.cursor()), start_(table.searchStart()) {}
    ~TPoolCursor() {
        table_.setCursor(cursor_);
        table_.setSearchStart(start_);
    }
    TPoolCursor(const TPoolCursor&) = delete;
    TPoolCursor& operator=(const TPoolCursor&) = delete;

private:
    THashTable64& table_;
    int64_t cursor_;
    int64_t start_;
};

// ---- Records ----------------------------------------------------------------------

// Names a record by MFT number and loads it on first use.
class TBaseFileRecordCont {
public:
    TBaseFileRecordCont(TFileRecord* record, int64_t mftNo, INTFSVolume* volume);
    ~TBaseFileRecordCont();
    TBaseFileRecordCont(const TBaseFileRecordCont&) = delete;
    TBaseFileRecordCont& operator=(const TBaseFileRecordCont&) = delete;

    TFileRecord* getRecord();
    void loadRecord();
    // Makes the container name a record it does not own.
    void pointAt(TFileRecord* other);

    int64_t MFTNo = 0;
    TFileRecord* record = nullptr;
    INTFSVolume* volume = nullptr;  // not owned
    bool ownsRecord = false;

private:
    std::unique_ptr<TFileRecord> owned_;
    // Set while the record loads: an extension record of the $MFT whose own
    // place on the disk is given by a run list piece it holds itself would
    // otherwise load itself again without end.
    bool loading_ = false;
};

class TFileRecord : public TBaseObject {
public:
    explicit TFileRecord(INTFSVolume* volume) : TFileRecord("TFileRecord", volume) {}
    ~TFileRecord() override;

    // Entry MFTNo of the volume's $MFT (0: the $MFT record itself, found
    // through the boot sector's LCN).
    static std::unique_ptr<TFileRecord> CreateFromMFTNo(INTFSVolume* volume, int64_t mftNo,
                                                        uint32_t mode);
    // The record at a disk byte offset; MFTNo stays 0 for the caller to set.
    static std::unique_ptr<TFileRecord> CreateFromBuffer(const uint8_t* image, size_t imageSize,
                                                         INTFSVolume* volume, int64_t diskOffset,
                                                         uint32_t mode);
    static std::unique_ptr<TFileRecord> CreateFromDiskOfs(INTFSVolume* volume, int64_t diskOffset,
                                                          uint32_t mode);

    // ---- Fields
    // The record image while the attributes are built; nullptr otherwise.
    const uint8_t* fRecMem = nullptr;
    uint16_t state = 0;
    int64_t MFTNo = 0;
    int64_t diskOffset = -1;
    // Read whole where the medium could not vouch for it ("where the set's
    // parity does not hold"); empty when it vouched for the record.
    std::string doubtWords;
    std::vector<std::unique_ptr<TAttribute>> fAttributes;
    // Named $DATA attributes by name (the attributes are owned elsewhere).
    std::vector<std::pair<std::string, TAttributeData*>> streams;
    INTFSVolume* volume = nullptr;  // not owned
    TAttributeIndexRoot* indexRoot = nullptr;
    TAttributeFilename* mainName = nullptr;
    TAttributeData* mainData = nullptr;
    std::unique_ptr<TAttributeList> attrList;
    std::unique_ptr<TBaseFileRecordCont> baseRecord;
    uint32_t AttributeError = 0;

    bool isValid() const { return (state & rsValid) != 0; }
    void setValid(bool on);
    // Header field 0x1C of the image the record was built from; 0 when none.
    uint32_t BytesAllocatedOnDisk() const { return bytesAllocatedOnDisk_; }
    // Bytes in use after position inside the image; 0 without an image or
    // for a position outside it.
    size_t remainingBytes(const uint8_t* position) const;
    // Bytes of the image that may be read: its allocated size, never more
    // than the buffer that holds it.
    size_t imageBound() const;

    void loadBodies();
    void copyBodies();
    // Frees the copies loadBodies made (resident values, run lists), also
    // those of the extension records its attribute list loaded, so a record
    // kept for a saved file holds no more than its parsed headers. Reading
    // a body afterwards loads them again. Nothing is released from a record
    // that could not load them again (no place on the disk, built with its
    // bodies, or being built), nor the index and attribute-list attributes,
    // whose parsed entries live on.
    void releaseBodies();
    void createAttributes(uint32_t mode);
    void initBaseRecord();
    // Parses the record image just read: fixups, header, attributes.
    void parseImage(uint32_t mode);

    std::string getName() const;
    uint32_t getFileAttributes() const;
    uint32_t getCreatedTime() const;
    uint32_t getModifiedTime() const;
    uint32_t getAccessedTime() const;
    bool isDirectory() const;
    int64_t getParentMFTNo() const;
    // The names under which the folder parent lists this file, one item
    // each (FoldName): of the record's $FILE_NAME attributes naming parent,
    // every one but a DOS name beside its Win32 name; Win32 names first,
    // then POSIX ones, then a DOS name left alone.
    std::vector<const TAttributeFilename*> namesIn(int64_t parent);
    // The first of namesIn; nullptr when no name names parent.
    const TAttributeFilename* nameIn(int64_t parent);
    // The named stream of that name; nullptr when none.
    TAttributeData* findStream(const std::string& name) const;

    TAttribute* FindAttribute(uint32_t type, int occurrence, int64_t vcn, const std::string& name,
                              bool anyName, int depth);
    void resolveAttributeList();
    void ReInitAllNonResidentAttr(bool parseAll);

    // account, when given, receives the places the medium handed back in
    // doubt and whether it ended first (TAttribute::readAccount).
    bool readData(int64_t& position, int64_t count, uint8_t* buffer, size_t bufferSize,
                  int64_t& bytesRead, bool decompress, TExtentReadResult* account = nullptr);
    void checkDataClusters();

    // For a valid record whose main name carries the encrypted flag: writes
    // destinationPath + ".$efs" in the raw backup layout of encrypted files
    // (the $EFS metadata stream, then the still encrypted clusters of the
    // unnamed data stream), which a system holding the key can restore.
    // Failures are logged; a partly written file stays, but one whose close
    // failed is removed (the destination may not hold it). True when the
    // export was written whole and closed.
    // why (when given) gets the reason in words when no export is written;
    // closeError (when given) the errno of a close that failed, else 0.
    // The export is the program's own file: a name in its way (anything in
    // the destination, or a name taken says is the user's) makes it take
    // the first numbered name free ("NAME0.$efs"); path (when given) gets
    // the path written.
    bool SaveEncryptedTo(const std::string& destinationPath, std::string* why = nullptr,
                         int* closeError = nullptr,
                         const std::function<bool(const std::string&)>& taken = nullptr,
                         std::string* path = nullptr);

    static constexpr int kMaxAttrListDepth = 10;
    // The largest $EFS metadata body exported: key rings of a few users take
    // some kilobytes; more than this is damage.
    static constexpr int64_t kMaxEfsBodySize = 0x400000;

protected:
    TFileRecord(const char* className, INTFSVolume* volume);

    // The three ways a record is made; subclasses call them from their own
    // factories.
    void initFromMFTNo(int64_t mftNo, uint32_t mode);
    void initFromDiskOfs(int64_t offset, uint32_t mode);
    void initFromBuffer(const uint8_t* image, size_t imageSize, int64_t offset, uint32_t mode);

private:
    // Reads BytesPerFileRecord bytes at a disk byte offset into the record's
    // own image buffer.
    bool readImage(int64_t offset);
    // Reads record mftNo (1 to 3) from the copy in $MFTMirr at mirrorLcn.
    void initFromMirror(int64_t mirrorLcn, int64_t mftNo, uint32_t mode);
    // Byte offset on the disk of the record at mftOffset of the $MFT data;
    // -1 when its cluster is not mapped.
    int64_t mftRecordDiskOffset(TAttribute& mftData, int64_t mftOffset);
    // Reads the record at mftOffset of the $MFT data into the image.
    bool readMFTImage(TAttribute& mftData, int64_t mftOffset);
    // kBuildDataRuns: the copies it keeps, taken while the image is here.
    void keepDataBodies();
    // Clusters up to this size are read whole for a record of $MFT.
    static constexpr int64_t kWholeClusterRecordRead = 65536;
    // Signature "FILE" and the allocated size the volume says.
    bool imageLooksValid() const;
    void useImage(const uint8_t* image, size_t size);
    // Frees the image; attributes forget their pointers into it.
    void freeImage();
    uint32_t recordSize() const;
    // Reads the attribute list when it has no entries yet (and has not failed
    // too often) and resolves the record's attributes through it.
    void reinitAttrList();
    // The bodies of the extension records the attribute list loaded.
    void loadExtensionBodies();

    TByteBuffer ownImage_;
    size_t imageSize_ = 0;
    uint32_t bytesAllocatedOnDisk_ = 0;
    // Set while the record follows its attribute list or loads bodies, so a
    // list that leads back here ends instead of recursing.
    bool listBusy_ = false;
    bool reiniting_ = false;
    bool loadingBodies_ = false;
    // Built with its bodies (the volume's own system records): they stay.
    bool keepBodies_ = false;
};
}  // namespace kv
