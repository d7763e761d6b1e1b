// TStreamAnalyser: the base of every file-type analyser of the carving scan.
// An analyser registers its magic bytes with the signature matcher, says
// whether a file of one of its types starts at a stream position (and, when
// it can, how long it is) and completes a detection once the start of the next
// file is known. TMimeEntry lists the file types an analyser produces;
// TAnalyseResult carries one detection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TComfortDataStream;
class TRecovery;
class TSigMatcher;
class TStreamAnalyser;

// One file type as an analyser's registration row lists it.
struct TMimeEntryRow {
    const char* mimeType;     // "image/jpeg"
    const char* extension;    // without the dot: "jpg"
    const char* icon;         // "ico_photoicon"
    const char* description;  // "JPEG image"
};

// Makes an analyser; gets the engine and the signature file's path.
using TStreamAnalyserFactory = std::function<std::unique_ptr<TStreamAnalyser>(
    TRecovery* engine, const std::string& signatureFile)>;

// What an analyser's file exports for the carving analyser's table: the
// class, the file types it produces, how to make it, and whether it is made
// only when the engine has ropt_TextAnalyser at the carving analyser's
// creation.
struct TStreamAnalyserRow {
    const char* className;
    std::vector<TMimeEntryRow> mimeEntries;
    TStreamAnalyserFactory make;
    bool needsTextOption = false;
};

// One file type an analyser produces.
class TMimeEntry : public TBaseObject {
public:
    TMimeEntry(std::string mimeType, std::string extension, std::string icon,
               std::string description);

    std::string MimeType;     // "image/jpeg"
    std::string Extension;    // without the dot: "jpg"
    std::string Icon;         // "ico_photoicon"
    std::string Description;  // "JPEG image"
};

// One detection: the byte range [start, stop] of the scanned disk, stop
// inclusive; a stop of 0 means the end is not known yet.
class TAnalyseResult : public TBaseObject {
public:
    TAnalyseResult();

    // stop − start + 1; meaningless while the stop is 0.
    int64_t getSize() const { return stop - start + 1; }
    void setSize(int64_t size) { stop = start + size - 1; }
    // Back to the state of a new result.
    void clear();
    // The same detection as other.
    void copyFrom(const TAnalyseResult& other);

    std::string MimeType;
    int64_t start = 0;
    int64_t stop = 0;
    // The stop is only a lower bound: the file runs on to the next detection.
    bool IsMinimumStop = false;
    TStreamAnalyser* analyser = nullptr;  // not owned
    // Why the file breaks off before its format's own end (its end marker or
    // index missing, cut by the disk's end or the size limit), in words;
    // empty when nothing is known against it. The carved file is then named
    // incomplete when saved.
    std::string Broken;
    // Set by the carving analyser while the file waits for its end: how
    // many later detections of its own analyser lie inside it, and where
    // the first of them starts (-1: none).
    int32_t OwnStartsInside = 0;
    int64_t FirstOwnStart = -1;
    // How often its completion was put off to wait for files that its
    // pieces lie around.
    int32_t Postponed = 0;
    // Set by the carving analyser: its analyser walked the bytes the file
    // holds on an ext2/3 volume, its block map followed.
    bool WalkedThroughMap = false;
};

// A carved file's bytes in file order, however its pieces lie on the disk.
class TFileBytes {
public:
    virtual ~TFileBytes() = default;
    virtual int64_t size() const = 0;
    // count bytes at offset of the file into out; false when they are not
    // all in the file or cannot be read.
    virtual bool read(int64_t offset, void* out, int64_t count) = 0;
};

// How a file whose pieces lie around other files is put together.
enum class TPieces {
    None,          // never: the analyser cannot check a joined reading
    StatedLength,  // its header states its length: the pieces hold that many bytes
    FoundEnd,      // its end was found on the disk: the pieces end there
};

class TStreamAnalyser : public TBaseObject {
public:
    static constexpr int64_t DefaultMaxStreamSize = 2147483647;

    ~TStreamAnalyser() override;

    // True when a file of one of the analyser's types starts at the stream's
    // position; then the result's MIME type, start, stop (0 when unknown),
    // minimum flag and analyser are set. False leaves the result alone.
    virtual bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) = 0;
    // Called once per accepted detection when the next one (or the scan's
    // end) is known; the result's stop has been set by then and may be moved.
    // The stream's position on entry is arbitrary. The base changes nothing.
    virtual bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result);
    // Registers the analyser's magic bytes under its index. The base
    // registers none.
    virtual void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex);
    // True when a detection of this analyser at a block inside a file it
    // carved itself (of type outerMime; window: the bytes at the block) would
    // only continue that file: a frame, packet or page of the same stream, a
    // member header of the same archive. The scan does not try the analyser
    // there, which keeps its work linear. The base answers false: a file of
    // its type inside one of its own is a file of its own.
    virtual bool ContinuesOwnFile(const std::string& outerMime, const uint8_t* window,
                                  int64_t offset) const;
    // True when the block at offset still belongs to open, a file of this
    // analyser whose end is not known (or lies past its minimum end) and
    // which a detection there would end: the analyser has read or decoded
    // the file that far, or found no end mark of it before offset. The base
    // answers false: any detection ends such a file.
    virtual bool StillInside(TComfortDataStream& stream, const TAnalyseResult& open,
                             int64_t offset);
    // Called by the carving analyser at every scan's begin: an analyser
    // that remembers what it read of a disk forgets it. The base does
    // nothing.
    virtual void ScanBegin() {}
    // True for a detection that alone does not make a file where it lies
    // inside a file saved whole with the end its format states: a type
    // without a known end, or a short signature common in other files'
    // data. The base answers false: the detection is tried as any other.
    virtual bool WeakDetection(const TAnalyseResult& /*result*/) const { return false; }
    // True for an analyser whose detections are weak (text, which has no
    // magic bytes): a block of a file of another type that is still being
    // read is that file's content, not a file of its own. The base answers
    // false.
    virtual bool YieldsToOtherFiles() const { return false; }
    // True for an analyser whose files never begin with a block of zeros
    // (text): the scan does not try it at such a block. The base answers
    // false.
    virtual bool NeverBeginsWithZeros() const { return false; }
    // How many later files of its own analyser found inside a file it
    // carved with a stated length make that length doubtful; 0 (the base):
    // never. A file of such a type does not hold copies of its own kind
    // (a WAV's samples, a bitmap's pixels), so a claim over many of them
    // is a damaged or forged length: the file then ends before the first.
    virtual int32_t OwnStartsDoubtingLength() const;
    // True for an analyser that measures a file by walking its structure
    // (members, entries, a directory) through its bytes: where an ext2/3
    // file's block-map blocks lie among its data, the carving analyser has
    // it walk the bytes the file holds without them, and a stated stop is
    // then the file's length in those bytes. The base answers false.
    virtual bool WalksItsBytes() const { return false; }
    // True for an analyser whose stop is where the disk's bytes, read in
    // their order, stop being of its kind (a text: no length or end mark of
    // its own). On ext2/3 such a stop inside the file's own block map is
    // the map's end, not the file's. The base answers false.
    virtual bool EndsWhereItsKindEnds() const { return false; }
    // Whether a file of the analyser may be read in pieces around files the
    // scan found whole inside it, and how; the base: never.
    virtual TPieces JoinsPieces() const { return TPieces::None; }
    // The same for one of its files, for an analyser whose types differ in
    // it; the base: JoinsPieces().
    virtual TPieces JoinsPiecesOf(const TAnalyseResult& /*result*/) const { return JoinsPieces(); }
    // Whether the format's own structure holds in bytes, the file as read
    // (its chunk chain reaches its end, its directory points at its
    // entries). Asked only of an analyser that joins pieces; the base
    // answers false.
    virtual bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result);
    // Whether StructureHolds checks where the file's data lies in a joined
    // reading (a movie's samples against its media data, an archive's
    // directory against its entries), so that a reading that continues
    // after a file found whole running past the stated end can be trusted.
    // The base answers false: such a file is named as likely in pieces.
    virtual bool ChecksJoinedData(const TAnalyseResult& /*result*/) const { return false; }
    // True for a type whose data never holds whole files of other types (a
    // WAV's samples): files found inside one are not its content, even when
    // its structure holds as it lies. The base answers false.
    virtual bool HoldsNoFiles(const std::string& /*mimeType*/) const { return false; }
    // Whether the files found whole at these offsets of a file whose
    // structure holds as it lies are its content. The base: unless its type
    // holds none.
    virtual bool HoldsFilesAt(TFileBytes& bytes, const TAnalyseResult& result,
                              const std::vector<int64_t>& offsets);
    // Why the file's data ends before the file does, as its format places
    // its data (zeros where its samples should be), read through bytes, the
    // file as it is saved; empty when nothing is known against it. The base
    // knows nothing.
    virtual std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result);
    // Whether the format holds checks of its own data (a checksum per
    // member) that CheckBytes reads. The base answers false.
    virtual bool ChecksItsBytes() const { return false; }
    // What the format's checks of the data in [from, to) of bytes, the file
    // as it is saved, tell: why it is not all its own (a member whose
    // checksum fails), or how many checks over it held (none where none
    // can be made). Asked where a file's block map leads into blocks that
    // may be another file's. The base knows nothing.
    struct TBytesCheck {
        std::string failed;
        int32_t held = 0;
    };
    virtual TBytesCheck CheckBytes(TFileBytes& bytes, const TAnalyseResult& result, int64_t from,
                                   int64_t to);

    void AddMimeEntry(const std::string& mimeType, const std::string& extension,
                      const std::string& icon, const std::string& description);
    // Adds the entries of the analyser's registration row.
    void AddMimeEntries(const std::vector<TMimeEntryRow>& entries);
    size_t getMimeEntryCount() const { return mimeEntries_.size(); }
    const TMimeEntry& getMimeEntry(size_t index) const { return *mimeEntries_.at(index); }

    // Logs the analyser and its entries at INFO.
    void dump() const;
    // "<class> [ type1 type2 ]".
    const std::string& getMimeTypesText() const { return mimeTypesText_; }

    // Upper bound of the analyser's own forward searches; set per scan to
    // the scan's maximum lost-file size.
    int64_t MaxStreamSize = DefaultMaxStreamSize;
    // The scan's option bits, set at every scan begin; 0 before the first.
    int64_t Options = 0;
    // Set by the carving analyser for an analyser that yields to other
    // files: whether another analyser takes the stream's block at offset as
    // a file's start. It moves the stream's position.
    std::function<bool(int64_t offset)> OtherFileStartsAt;

protected:
    explicit TStreamAnalyser(const char* className);

private:
    std::vector<std::unique_ptr<TMimeEntry>> mimeEntries_;
    // Kept as the entries are added: every scan begin logs it for each
    // analyser.
    std::string mimeTypesText_;
};

}  // namespace kv
