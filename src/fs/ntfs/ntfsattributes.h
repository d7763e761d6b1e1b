// NTFS attributes: every attribute of a FILE record becomes an object of the
// TAttribute family, which keeps the header's values and a descriptor of its
// body (where the resident value or the run list lies). The subclasses decode
// the values the reader needs: $FILE_NAME, $VOLUME_INFORMATION,
// $VOLUME_NAME, $ATTRIBUTE_LIST and $DATA; the index attributes are in
// ntfsindexes.h. The on-disk constants every part of the record layer shares
// are here as well.
//
// Reading a non-resident body (run lists, VCN to LCN mapping, plain, sparse
// and compressed clusters) is ntfsrunlists.cpp's part of TAttribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/extents.h"
#include "foundation/common.h"

namespace kv {

class TFileRecord;
class INTFSVolume;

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
// Keeps copies, from the image read for the record, of the bodies a file's
// size, its data and the clusters it holds need: the unnamed $DATA
// attribute's run list or resident value, and the run list of every other
// non-resident attribute. loadBodies would read the image again for them;
// for a record read to learn the size, or to read the data once, and then
// dropped.
inline constexpr uint32_t kBuildDataRuns = 0x200;

// True when the namespace 'newer' should replace 'older' as a file's name:
// a Win32 name wins over a POSIX or DOS name.
bool NameSpaceWins(uint8_t newer, uint8_t older);

// A file's names in one folder as the folder lists them. Each name is an
// item of its own (hard links are), except a DOS (8.3) name and the Win32
// name it shadows: those are one item, under the Win32 name.
struct THeldName {
    uint8_t nameSpace = 0;
    std::string_view name;
};
// What becomes of one more name of a file, given the names of it held so
// far in the same folder.
struct TNameFold {
    enum TKind {
        kOwn,      // an item of its own
        kDropped,  // the DOS name of a held Win32 name, or a name held already
        kReplaces  // a Win32 name that takes the place of the held DOS name `at`
    };
    TKind kind = kOwn;
    size_t at = 0;
};
TNameFold FoldName(uint8_t nameSpace, std::string_view name, const std::vector<THeldName>& held);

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
    // Bytes of the data that were written (header 0x38, the valid data
    // length); the data from here to realSize reads as zeros.
    int64_t initializedSize = 0;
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
    // Drops the owned copy of the value or run list (and what was decoded
    // from it); the record's loadBodies brings it back when it is needed.
    void releaseCopies();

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
    // The runs of all pieces of the attribute as one list, built on first
    // use; pieces that overlap what is already listed are left out.
    const TExtentList& extents();

    // ---- Reading bodies
    // count clusters from vcn into the buffer; the bytes placed (whole
    // clusters). Clusters that cannot be mapped or read (past the medium's
    // end, bad, no run) are zeros; leading, when given, receives the bytes
    // from the buffer's start that were read before the first such byte
    // (the bytes placed when all were read).
    int64_t readClusters(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                         bool decompress, int64_t* leading = nullptr);
    // While set, reads of the clusters add to it the places the medium
    // handed back in doubt (offsets in the attribute's data; a compressed
    // unit is in doubt whole) and whether the medium ended first.
    TExtentReadResult* readAccount = nullptr;
    // The same for compressed data, compression unit by compression unit;
    // a unit with a cluster not read counts as not read from its start.
    int64_t readCompressed(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                           int64_t* leading = nullptr);
    // count bytes of the body from offset on (up to the allocated size when
    // toAllocated); the bytes read before the first byte that could not be
    // read. The buffer holds every byte asked for: what was not read is zeros.
    int64_t ReadNonResidentBody(uint8_t* buffer, size_t bufferSize, int64_t offset, int64_t count,
                                bool toAllocated, bool decompress);
    // The piece of this attribute (this one, or one found through the
    // attribute list in another record) that maps vcn, with its run list in
    // memory; nullptr when none.
    TAttribute* findPiece(int64_t vcn, bool logFailure);
    // The bytes of the data that hold what was written: the initialized
    // size of a non-resident attribute, never more than its data size.
    int64_t validDataSize() const;
    // The data size, never more than the clusters of all the attribute's
    // runs (sparse ones included) hold: a damaged size beyond them is cut to
    // them (logged once). Resident values are their own length.
    int64_t boundedDataSize();
    // Whether boundedDataSize had to cut the size.
    bool isDataSizeCut() const { return sizeCut_; }
    // Why runs of the data are missing from extents(): the attribute list
    // that names the attribute's pieces, or the extension record that holds
    // one, could not be read. The data then reads only up to the first
    // cluster such a piece maps (its size is not cut to the runs found, the
    // read comes back short). Empty when every piece named was found.
    std::string unreadPiecesReason();

protected:
    TAttribute(const char* className, const uint8_t* header, TFileRecord* record, int mode);

    // Bytes that may be read from the resident value on: the copy's size, or
    // the record's bytes in use from the value on while it lies in the image.
    size_t valueBytesAvailable() const;
    // The volume's cluster size; 0 without a volume.
    uint32_t bytesPerCluster() const;
    INTFSVolume* volume() const;
    // The clusters lie apart from where reading goes on (a folder's index
    // among its files' data): they are read without taking a cache line
    // (TExtentReader::readAside).
    void readAside() { readAside_ = true; }

private:
    // The parts of ReadNonResidentBody: a resident value, and want bytes of
    // the clusters from offset on (size: the data size the read is cut at).
    int64_t readResidentRange(uint8_t* buffer, int64_t offset, int64_t count);
    int64_t readNonResidentRange(uint8_t* buffer, size_t bufferSize, int64_t offset, int64_t want,
                                 bool decompress, int64_t size);
    // count bytes of cluster vcn from byte from on into out (the rest of a
    // compressed cluster's unit read through cluster); the bytes read before
    // the first that could not be, the others are zeros.
    int64_t readClusterPart(int64_t vcn, int64_t from, int64_t count, uint8_t* out,
                            std::vector<uint8_t>& cluster, bool decompress);
    // count bytes of the stored data from byte offset on, bad clusters
    // dropped, the read accounted; leading as in readClusters.
    void readStoredBytes(int64_t offset, int64_t count, uint8_t* buffer, int64_t* leading);

    const std::vector<TRunInfo>& runs() const;
    // The reader of this attribute's volume: cluster 0 at the volume's
    // start, nothing read outside the volume.
    TExtentReader extentReader() const;
    // Adds a read's account to readAccount; with unitBytes, its doubts
    // stand for the whole compression unit at unitOffset.
    void account(const TExtentReadResult& result, int64_t unitOffset = 0, int64_t unitBytes = 0);
    // The record whose attribute list names this attribute's pieces.
    TFileRecord* listHolder() const;
    // The lowest starting VCN above vcn of a piece the attribute list names;
    // -1 when none.
    int64_t nextPieceStart(int64_t vcn);
    // extents() found no piece for vcn: notes whether the attribute list, or
    // the record it names for the piece, could not be read.
    void noteUnreadPiece(int64_t vcn);

    int64_t lcnBase_ = 0;  // getNextRun's base between calls
    bool readAside_ = false;
    mutable std::vector<TRunInfo> runs_;
    mutable bool runsDecoded_ = false;
    std::unique_ptr<TExtentList> extents_;
    bool sizeCut_ = false;
    bool sizeCutLogged_ = false;
    // Set with extents_: the MFT number of the first record holding a piece
    // that could not be read (-1: none), and whether the list itself could
    // not be read.
    int64_t unreadPieceRecord_ = -1;
    bool unreadList_ = false;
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
    // The last read of the body met bytes the medium could not hand back.
    bool bodyUnread = false;

    static constexpr int64_t kMaxListSize = 0x400000;
    static constexpr uint32_t kMaxErrors = 32;

private:
    // Entries of earlier reads: records found through them may still be
    // named by the record's main name, data or streams.
    std::vector<std::unique_ptr<TAttributeListEntry>> retired_;
};

// $INDEX_ALLOCATION: the blocks of a large index, read whole into memory

}  // namespace kv
