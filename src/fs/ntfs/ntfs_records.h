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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TDisk;
class THashTable64;
class TNTFSParams;
class TFileRecord;
class TAttribute;
class TAttributeData;
class TAttributeFilename;
class TAttributeIndexRoot;
class TAttributeIndexAllocation;
class TAttributeList;

// ---- Constants ----------------------------------------------------------------

// Attribute type codes.
inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrObjectId = 0x40;
inline constexpr uint32_t kAttrSecurityDescriptor = 0x50;
inline constexpr uint32_t kAttrVolumeName = 0x60;
inline constexpr uint32_t kAttrVolumeInformation = 0x70;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrBitmap = 0xB0;
inline constexpr uint32_t kAttrLoggedUtilityStream = 0x100;
// Type codes from here on are not attributes: they end a record's walk.
inline constexpr uint32_t kAttrTypeLimit = 0x200;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// TFileRecord::state bits.
inline constexpr uint16_t rsDataFree = 0x0002;
inline constexpr uint16_t rsDataInUse = 0x0004;
inline constexpr uint16_t rsValid = 0x0008;
inline constexpr uint16_t rsBodiesLoaded = 0x0010;
inline constexpr uint16_t rsPooled = 0x0080;
inline constexpr uint16_t rsSubstitute = 0x0100;

// TAttribute::flags: the header's flag word (AND 0xFFFFFF01) plus object bits.
inline constexpr uint32_t afCompressed = 0x0001;
inline constexpr uint32_t afResident = 0x0002;
inline constexpr uint32_t afValid = 0x0004;
inline constexpr uint32_t afOwnsCopies = 0x0008;
inline constexpr uint32_t afAllocationParsed = 0x0010;
inline constexpr uint32_t afEntriesParsed = 0x0020;
inline constexpr uint32_t afIndexError = 0x0080;
inline constexpr uint32_t afEncrypted = 0x4000;
inline constexpr uint32_t afSparse = 0x8000;

// $FILE_NAME flags the reader looks at.
inline constexpr uint32_t kFileFlagEncrypted = 0x4000;
inline constexpr uint32_t kFileFlagDirectory = 0x10000000;

// File name namespaces.
inline constexpr uint8_t kNameSpacePOSIX = 0;
inline constexpr uint8_t kNameSpaceWin32 = 1;
inline constexpr uint8_t kNameSpaceDOS = 2;
inline constexpr uint8_t kNameSpaceWin32AndDOS = 3;

// Record build modes (TFileRecord::createAttributes). 0x01 parse index
// entries, 0x02 also read the index blocks, 0x08 build attributes, 0x10 build
// them with copies of their bodies, 0x20 sampling index parse.
inline constexpr uint32_t kBuildParseIndex = 0x01;
inline constexpr uint32_t kBuildReadIndexBlocks = 0x02;
inline constexpr uint32_t kBuildAttributes = 0x08;
inline constexpr uint32_t kBuildCopyBodies = 0x10;
inline constexpr uint32_t kBuildSampleIndex = 0x20;
// Set on records loaded for another record's attribute list: only base
// records have attribute lists, so such a record does not follow one of its
// own. This is what ends attribute lists that name each other.
inline constexpr uint32_t kBuildAsExtension = 0x100;

// True when the namespace 'newer' should replace 'older' as a file's name:
// a Win32 name wins over a POSIX or DOS name.
bool NameSpaceWins(uint8_t newer, uint8_t older);

// ---- What the records need of their volume ----------------------------------

// The NTFS volume as the record layer sees it: its disk and place, its
// geometry, its $MFT record, the record pools of a reconstructed volume, its
// cluster bitmap and its cluster reader. The NTFS volume implements it.
class INTFSVolume {
public:
    virtual ~INTFSVolume() = default;

    virtual TDisk* ntfsDisk() const = 0;
    // Byte offset of the volume on its disk.
    virtual int64_t ntfsDiskOffset() const = 0;
    virtual const TNTFSParams* ntfsParams() const = 0;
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
    // Reads count clusters from lcn on into a buffer of bufferSize bytes;
    // true when all were read.
    virtual bool readClusters(int64_t count, void* buffer, int64_t lcn, size_t bufferSize) = 0;
};

// ---- Index entries ------------------------------------------------------------

// One entry of a file-name index with the $FILE_NAME key copied from it.
class TIdxDirEntry : public TBaseObject {
public:
    // An empty, invalid entry.
    TIdxDirEntry();
    // Decodes the entry at entry, of which available bytes may be read (the
    // rest of its block or index root); an entry too short for its key stays
    // invalid.
    TIdxDirEntry(const uint8_t* entry, size_t available);

    bool valid = false;  // the entry has a non-empty name
    int64_t MFTNo = 0;
    uint32_t entryFlags = 0;
    std::string name;
    int64_t parentMFTNo = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t mftChangeTime = 0;
    uint32_t accessTime = 0;
    int64_t size = 0;
    uint32_t fileFlags = 0;
    uint8_t nameSpace = 0;

    // Index entry layout.
    static constexpr size_t kKeyOffset = 0x10;
    static constexpr size_t kNameOffset = 0x52;  // fixed part of entry and key
    static constexpr uint32_t kFlagSubNode = 0x01;
    static constexpr uint32_t kFlagLast = 0x02;
};

// Index entries by the MFT number of the file they name, one per number. The
// table owns the entries; `table` is the hash table itself, whose values are
// TIdxDirEntry pointers, for walks with First/Next.
class TIdxDirEntryTable {
public:
    explicit TIdxDirEntryTable(uint32_t capacity);
    ~TIdxDirEntryTable();
    TIdxDirEntryTable(const TIdxDirEntryTable&) = delete;
    TIdxDirEntryTable& operator=(const TIdxDirEntryTable&) = delete;

    TIdxDirEntry* find(int64_t mftNo);
    // Stores the entry under its MFT number (the caller has made sure none is
    // held for it).
    void add(std::unique_ptr<TIdxDirEntry> entry);
    // Takes the entry of that number out of the table; nullptr when none.
    std::unique_ptr<TIdxDirEntry> remove(int64_t mftNo);
    int64_t count() const;
    // Every entry, in table order.
    std::vector<TIdxDirEntry*> list();
    THashTable64& table() { return *table_; }

private:
    std::unique_ptr<THashTable64> table_;
};

// ---- Attributes -----------------------------------------------------------------

// One decoded run of a run list.
struct TRunInfo {
    int64_t vcn = 0;            // first VCN of the run
    int64_t length = 0;         // clusters
    int64_t lcn = -1;           // first LCN, -1 for a sparse run
    int64_t baseLcn = 0;        // the LCN base after this run
    uint32_t nextPosition = 0;  // byte position after the run in the run list
};

// Resident or non-resident body of an attribute. Pointers lead into the
// record image while the record is built, or into `copy` once the attribute
// owns a copy (afOwnsCopies); otherwise they are nullptr.
struct TAttributeBody {
    // Resident.
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    uint16_t valueOffset = 0;
    // Non-resident.
    const uint8_t* runList = nullptr;
    uint32_t runListLength = 0;   // bytes of the copied run list, 0 until copied
    size_t runListAvailable = 0;  // bytes that may be read from runList on
    int64_t lowVCN = 0;
    int64_t highVCN = 0;
    int64_t allocatedSize = 0;
    int64_t realSize = 0;
    uint8_t compressionUnit = 0;
    uint16_t runListOffset = 0;
    // The owned copy of the value or run list.
    std::vector<uint8_t> copy;
};

class TAttribute : public TBaseObject {
public:
    // Reads the attribute whose header lies at header in the record's image.
    // Mode 1 keeps pointers into the image; mode 2 also copies the value or
    // run list.
    TAttribute(const uint8_t* header, TFileRecord* record, int mode)
        : TAttribute("TAttribute", header, record, mode) {}
    ~TAttribute() override;

    uint32_t flags = 0;
    TFileRecord* record = nullptr;  // not owned
    std::unique_ptr<TAttributeBody> body;
    uint32_t attrType = 0;
    std::string name;
    // The attribute's number within its record (header 0x0E), by which an
    // attribute-list entry names it.
    uint16_t instance = 0;

    int64_t getDataSize() const;
    int64_t getAllocatedSize() const;
    int64_t getLowVCN() const;
    int64_t getHighVCN() const;
    const uint8_t* getValue() const;
    uint16_t getValueOffset() const;
    const uint8_t* getRunList() const;
    uint16_t getRunListOffset() const;
    bool isResident() const { return (flags & afResident) != 0; }
    bool isValid() const { return (flags & afValid) != 0; }
    bool isCompressed() const { return (flags & afCompressed) != 0; }

    void setValue(const uint8_t* value);
    void setRunList(const uint8_t* runList);
    void setResident(bool on);
    void setValid(bool on);

    // Copies the resident value (an empty value needs no copy) or the run
    // list into the attribute; an uncopyable body makes it invalid.
    void copyValue();
    void copyRunList();
    // The record's image is going away: pointers into it are cleared.
    void dropImagePointers();

    // ---- Run lists (non-resident attributes)
    // Decodes the run at position (0 = first run, which also resets the LCN
    // base). False at the end marker and for a run that cannot be right: a
    // length or offset field of more than 8 bytes, a length of 0 or one that
    // does not fit, or an LCN that would be negative or overflow.
    bool getNextRun(int64_t& lcn, int64_t& length, uint32_t& position);
    bool getFirstRun(int64_t& lcn, int64_t& length, uint32_t& position);
    // Maps a VCN of this attribute piece: the LCN (-1 in a sparse run), the
    // clusters left in its run from vcn on, the run-list position after the
    // run and the run's LCN base.
    bool VcnToLcn(int64_t vcn, int64_t& lcn, int64_t& runRemaining, uint32_t& nextPosition,
                  int64_t& runStartLcn) const;
    // LCN of the first run that is not sparse; -1 when none.
    int64_t getFirstLcn() const;

    // ---- Reading bodies
    // count clusters from vcn into the buffer; the bytes placed (whole
    // clusters). Clusters that cannot be mapped or read are zeros.
    int64_t readClusters(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                         bool decompress);
    // The same for compressed data, compression unit by compression unit.
    int64_t readCompressed(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize);
    // count bytes of the body from offset on (up to the allocated size when
    // toAllocated); the bytes read.
    int64_t ReadNonResidentBody(uint8_t* buffer, size_t bufferSize, int64_t offset, int64_t count,
                                bool toAllocated, bool decompress);
    // The piece of this attribute (this one, or one found through the
    // attribute list in another record) that maps vcn, with its run list in
    // memory; nullptr when none.
    TAttribute* findPiece(int64_t vcn, bool logFailure);

protected:
    TAttribute(const char* className, const uint8_t* header, TFileRecord* record, int mode);

    // Bytes that may be read from the resident value on: the copy's size, or
    // the record's bytes in use from the value on while it lies in the image.
    size_t valueBytesAvailable() const;
    // The volume's cluster size; 0 without a volume.
    uint32_t bytesPerCluster() const;
    INTFSVolume* volume() const;

private:
    const std::vector<TRunInfo>& runs() const;

    int64_t lcnBase_ = 0;  // getNextRun's base between calls
    mutable std::vector<TRunInfo> runs_;
    mutable bool runsDecoded_ = false;
};

class TAttributeData : public TAttribute {
public:
    TAttributeData(const uint8_t* header, TFileRecord* record, int mode)
        : TAttribute("TAttributeData", header, record, mode) {}
};

class TAttributeFilename : public TAttribute {
public:
    TAttributeFilename(const uint8_t* header, TFileRecord* record, int mode);

    uint64_t parentReference = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t mftChangeTime = 0;
    uint32_t accessTime = 0;
    int64_t allocatedFileSize = 0;
    int64_t realFileSize = 0;
    uint32_t fileFlags = 0;
    uint8_t nameSpace = 0;
    std::string fileName;
};

class TAttributeVOLUMEINFORMATION : public TAttribute {
public:
    TAttributeVOLUMEINFORMATION(const uint8_t* header, TFileRecord* record, int mode);

    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t volumeFlags = 0;
};

class TAttributeVolumeName : public TAttribute {
public:
    TAttributeVolumeName(const uint8_t* header, TFileRecord* record, int mode);

    std::string volumeName;
};

// One entry of an $ATTRIBUTE_LIST: an attribute held in another record.
class TAttributeListEntry : public TBaseObject {
public:
    // Decodes the entry at entry, of which available bytes may be read.
    TAttributeListEntry(const uint8_t* entry, size_t available);

    // The record that holds the attribute once loaded. A record loaded for
    // the entry is owned by it; a pooled record belongs to its volume.
    TFileRecord* record = nullptr;
    std::unique_ptr<TFileRecord> ownedRecord;
    bool valid = false;
    uint32_t attributeType = 0;
    std::string name;
    int64_t lowVCN = 0;
    uint64_t fileRef = 0;
    uint16_t instance = 0;  // entry field 0x18: the attribute's instance
};

class TAttributeList : public TAttribute {
public:
    TAttributeList(const uint8_t* header, TFileRecord* record, int mode);
    ~TAttributeList() override;

    // Reads the whole list body (at most 4 MiB) and makes an entry for every
    // attribute held in another record.
    void ReInitAttrListStruc();

    std::vector<std::unique_ptr<TAttributeListEntry>> entries;
    uint32_t errorCount = 0;

    static constexpr int64_t kMaxListSize = 0x400000;
    static constexpr uint32_t kMaxErrors = 32;

private:
    // Entries of earlier reads: records found through them may still be
    // named by the record's main name, data or streams.
    std::vector<std::unique_ptr<TAttributeListEntry>> retired_;
};

// $INDEX_ALLOCATION: the blocks of a large index, read whole into memory
// while the index is parsed.
class TAttributeIndexAllocation : public TAttribute {
public:
    TAttributeIndexAllocation(const uint8_t* header, TFileRecord* record, int mode);

    bool loadBlocks();
    void freeBlocks();
    bool hasBlocks() const { return !blockData.empty(); }

    std::vector<uint8_t> blockData;
    int64_t firstLcn = -1;

    static constexpr int64_t kMaxAllocationSize = 0x4000000;
};

// $INDEX_ROOT of a file-name index with the entries found in it and in its
// blocks.
class TAttributeIndexRoot : public TAttribute {
public:
    TAttributeIndexRoot(const uint8_t* header, TFileRecord* record, int mode);
    ~TAttributeIndexRoot() override;

    // Mode bits: 0x01 parse, 0x02 also walk the $INDEX_ALLOCATION blocks,
    // 0x20 sampling (at most 4 entries from blocks).
    void parseEntries(uint32_t mode);
    // Takes an index entry (available bytes readable at entry) into the
    // table; false when it names another folder than the record.
    bool addDirEntry(const uint8_t* entry, size_t available);
    bool isLargeIndex() const { return (headerFlags & 0x01) != 0; }
    bool isComplete() const;
    bool isUsable() const;

    uint32_t parseMode = 0;
    uint32_t sampleCount = 0;
    std::unique_ptr<TIdxDirEntryTable> entries;
    std::vector<int64_t> subNodeVCNs;
    TAttributeIndexAllocation* allocation = nullptr;  // not owned
    uint32_t indexedType = 0;
    uint32_t collationRule = 0;
    uint32_t bytesPerIndexBlock = 0;
    uint32_t clustersPerIndexBlock = 0;
    uint32_t headerFlags = 0;

    static constexpr int kMaxBTreeDepth = 16;
    static constexpr uint32_t kMaxSampleEntries = 4;

private:
    bool parseBlock(int level, int64_t vcn);
    // The folder's record: the base record when the root lies in one of its
    // extension records (its allocation is found through the base's list).
    TFileRecord* owner() const;

    // VCNs of the blocks walked by the running parse.
    std::set<int64_t> visited_;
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
    void createAttributes(uint32_t mode);
    void initBaseRecord();

    std::string getName() const;
    uint32_t getFileAttributes() const;
    uint32_t getCreatedTime() const;
    uint32_t getModifiedTime() const;
    uint32_t getAccessedTime() const;
    bool isDirectory() const;
    int64_t getParentMFTNo() const;
    // The named stream of that name; nullptr when none.
    TAttributeData* findStream(const std::string& name) const;

    TAttribute* FindAttribute(uint32_t type, int occurrence, int64_t vcn, const std::string& name,
                              bool anyName, int depth);
    void resolveAttributeList();
    void ReInitAllNonResidentAttr(bool parseAll);

    bool readData(int64_t& position, int64_t count, uint8_t* buffer, size_t bufferSize,
                  int64_t& bytesRead, bool decompress);
    void checkDataClusters();

    // For a valid record whose main name carries the encrypted flag: writes
    // destinationPath + ".$efs" in the raw backup layout of encrypted files
    // (the $EFS metadata stream, then the still encrypted clusters of the
    // unnamed data stream), which a system holding the key can restore.
    // Failures are logged; a partly written file stays.
    void SaveEncryptedTo(const std::string& destinationPath);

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
    // Signature "FILE" and the allocated size the volume says.
    bool imageLooksValid() const;
    void useImage(const uint8_t* image, size_t size);
    // Frees the image; attributes forget their pointers into it.
    void freeImage();
    uint32_t recordSize() const;
    // Reads the attribute list when it has no entries yet (and has not failed
    // too often) and resolves the record's attributes through it.
    void reinitAttrList();

    std::vector<uint8_t> ownImage_;
    size_t imageSize_ = 0;
    uint32_t bytesAllocatedOnDisk_ = 0;
    // Set while the record follows its attribute list or loads bodies, so a
    // list that leads back here ends instead of recursing.
    bool listBusy_ = false;
    bool reiniting_ = false;
    bool loadingBodies_ = false;
};

// ---- Loose index blocks ----------------------------------------------------------

// An "INDX" block found on a damaged disk, with up to 4 of its entries.
class TRcvdIndxBlk {
public:
    TRcvdIndxBlk();
    ~TRcvdIndxBlk();
    TRcvdIndxBlk(const TRcvdIndxBlk&) = delete;
    TRcvdIndxBlk& operator=(const TRcvdIndxBlk&) = delete;

    // Reads the block's entries; the block (blockSize bytes, fixups already
    // applied by the caller) is not changed or kept.
    static std::unique_ptr<TRcvdIndxBlk> CreateFromBlock(const uint8_t* block, int64_t diskOffset,
                                                         size_t blockSize);
    bool AddDirEntry(const uint8_t* entry, size_t available);

    int64_t parentMFTNo = 0;
    int64_t diskOffset = -1;
    int64_t blockVCN = 0;
    TIdxDirEntryTable entries{4};
    bool valid = false;

    static constexpr size_t kMaxEntries = 4;
};

}  // namespace kv
