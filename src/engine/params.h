// The engine's option bits, the small types that describe what a scan covers,
// and the parameter objects that every long engine operation carries: its
// settings, its running counters and the callbacks through which it reports
// progress and asks for cancellation. The engine creates one object of each
// kind and keeps it for its whole life; `reset` clears the running state
// before each operation and keeps the settings the user interface wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TStream;
class TTextReaderWriter;
class TUsedRangeCheck;
class TVolumeItem;
class TGeneralParams;

// ---- Option bits --------------------------------------------------------------

using TRecoveryOptions = uint64_t;

constexpr TRecoveryOptions ropt_QuickScan = 0x1;
constexpr TRecoveryOptions ropt_DetDelInLostFileScan = 0x2;
constexpr TRecoveryOptions ropt_AutoRemoveEmptyFolders = 0x4;
constexpr TRecoveryOptions ropt_AutoRename = 0x8;
constexpr TRecoveryOptions ropt_CheckDiskFullOnSave = 0x10;
constexpr TRecoveryOptions ropt_IgnoreAllErrors = 0x20;
constexpr TRecoveryOptions ropt_AutoOverwrite = 0x40;
constexpr TRecoveryOptions ropt_AutoBlockOffsetDetection = 0x80;
constexpr TRecoveryOptions ropt_UseOverallSize = 0x100;
constexpr TRecoveryOptions ropt_LimitMaxLostFileSize = 0x200;
constexpr TRecoveryOptions ropt_LimitMinLostFileSize = 0x400;
constexpr TRecoveryOptions ropt_FastSkipBadBlocks = 0x800;
constexpr TRecoveryOptions ropt_AutoAddBadBlocks = 0x1000;
constexpr TRecoveryOptions ropt_AutoSkipBadBlocks = 0x2000;
constexpr TRecoveryOptions ropt_CheckDiskFreeImageCreation = 0x4000;
constexpr TRecoveryOptions ropt_CheckDiskFreeImageRestore = 0x8000;
constexpr TRecoveryOptions ropt_TextAnalyser = 0x10000;
constexpr TRecoveryOptions ropt_TextKeywordFilter = 0x20000;
constexpr TRecoveryOptions ropt_FuzzySearch = 0x40000;
constexpr TRecoveryOptions ropt_AutoConcatBrokenVideoStreams = 0x80000;
constexpr TRecoveryOptions ropt_OnlyRootItemsLostFileScan = 0x100000;
constexpr TRecoveryOptions ropt_DisableFATReverseLookupTable = 0x400000;
constexpr TRecoveryOptions ropt_UseSigMatcherInRawAnalyser = 0x800000;

// ---- What a scan covers -------------------------------------------------------

// A set of file-system types: type v is the bit 1 << v. Bit 0x40 (Raw)
// switches signature carving on.
using TFileSystemSet = uint32_t;

enum TScanType : int32_t {
    scanBrowse = 0,
    scanDeletedFiles = 1,
    scanLostFiles = 2,
    scanLostVolumes = 3,
    scanWipe = 4,
    scanDiskDiags = 5,
    scanDiskTools = 6,
};
inline constexpr int ScanTypeCount = 7;
extern const char* const ScanTypeNames[ScanTypeCount];
// The name of a scan type; "" for a value outside the enumeration.
const char* ScanTypeName(TScanType type);

// An inclusive range of disk blocks, in blocks of the disk it was computed on.
struct TScanRange {
    int64_t first = 0;
    int64_t last = 0;
};

// ---- Callbacks ----------------------------------------------------------------

// The answer to an overwrite question: 0 no answer yet, 1 yes, 2 no,
// 3 cancel, 4 yes to all, 5 no to all.
enum TOverwriteAnswer : int32_t {
    oaNone = 0,
    oaYes = 1,
    oaNo = 2,
    oaCancel = 3,
    oaYesToAll = 4,
    oaNoToAll = 5,
};

// The events of a parameter object get the object being processed (usually a
// volume item) and the parameter object itself.
using TRecoveryEngineEvent = std::function<void(TBaseObject* sender, TGeneralParams* params)>;
// True stops the operation.
using TRecoveryEngineCheckEvent = std::function<bool(TBaseObject* sender, TGeneralParams* params)>;
// 0 go on, 1 stop.
using TRecoveryEngineDiskSpaceEvent =
    std::function<int32_t(TBaseObject* sender, TGeneralParams* params)>;
using TRecoveryEngineOverwriteEvent =
    std::function<TOverwriteAnswer(TBaseObject* sender, TGeneralParams* params)>;

// ---- Parameter objects --------------------------------------------------------

class TGeneralParams : public TBaseObject {
public:
    explicit TGeneralParams(TRecoveryOptions options) : TGeneralParams("TGeneralParams", options) {}

    // Clears the running state of an operation; the events, Options, Recursive
    // and the settings stay.
    virtual void reset();

    // The end of the work on one item: asks OnCheckCancel (when set) whether
    // to stop and keeps the answer in Cancelled, then fires OnProgress and
    // OnItemDone (when set), also after a stop answer unless stopAtCancel.
    // True when the check answered to stop.
    bool finishItem(TBaseObject* sender, bool stopAtCancel = false);

    bool Cancelled = false;
    double Progress = -1.0;  // -1.0: no figure
    TRecoveryEngineEvent OnProgress;
    TRecoveryEngineCheckEvent OnCheckCancel;
    TRecoveryEngineEvent OnItemStart;
    TRecoveryEngineEvent OnItemDone;
    TRecoveryOptions Options = 0;
    TVolumeItem* CurrentItem = nullptr;
    std::string CurrentName;
    int64_t ProcessedBytes = 0;
    int64_t ProcessedFiles = 0;
    bool Recursive = true;
    int32_t RecursionDepth = 0;
    bool Unwinding = false;

protected:
    TGeneralParams(const char* className, TRecoveryOptions options);
};

class TCalcOverAllSizeParams : public TGeneralParams {
public:
    explicit TCalcOverAllSizeParams(TRecoveryOptions options)
        : TGeneralParams("TCalcOverAllSizeParams", options) {}

    void reset() override;

    int64_t TotalBytes = 0;
    // Of TotalBytes, those that are not holes: the room a destination that
    // keeps holes needs.
    int64_t TotalDataBytes = 0;
    int64_t FileCount = 0;
    int64_t FolderCount = 0;
};

// A file the save tells the user of by name: its target path and the reason
// in words.
struct TSaveFileNote {
    std::string Path;
    std::string Reason;
    // A folder the save did not open: the note stands for it and everything
    // in it.
    bool WholeFolder = false;
    // The note is of a folder (one that could not be made, or not read
    // whole), not of a file.
    bool Folder = false;
};

// An item the save wrote under another name than its own, other than by
// the replacement of characters a file name may not hold: numbered for a
// clash (with another item, or with what the destination holds) or cut to a
// file name's length.
struct TSaveRename {
    // The item's name on the medium, with the folders above it in the save
    // ("docs/report.txt").
    std::string SourceName;
    // Where it was saved.
    std::string SavedPath;
    bool Folder = false;
};

class TSaveFolder;
class TSavePublisher;
struct TSavedFolderPaths;

// A piece of a file that an earlier save, stopped before it ended (killed, a
// power cut), left in a folder this one writes into
// (".<name>.kvpart-XXXXXX"), and what it holds as far as can be told.
struct TSaveLeftover {
    enum class TKind {
        // Not known whole: its save stopped while writing it, or before its
        // bytes were on the destination.
        cut,
        // Its save's record lists it whole; a kill or power cut lost the name
        // it was then given.
        wholeByRecord,
        // Its bytes are those of the file under the name it was written for
        // (saved again by this save, or by another).
        sameAsSaved,
        // The record itself (".kestralvinox.kvrecord-XXXXXX"), which tells
        // the next save what was whole.
        record,
    };
    // Its path, and its name in its folder.
    std::string Path;
    std::string Piece;
    // The name it was written for (cut when that was long).
    std::string Wanted;
    TKind Kind = TKind::cut;
    // The size its save's record lists it whole with; -1 when none does.
    int64_t RecordedSize = -1;
    // Its folder, held until the end of the save compares it with the file
    // saved under Wanted.
    std::shared_ptr<TSaveFolder> Folder;
};

class TSaveParams : public TGeneralParams {
public:
    // The buffer stays the caller's.
    TSaveParams(uint8_t* buffer, int64_t bufferSize, TRecoveryOptions options);

    void reset() override;

    std::string CurrentFolder;
    std::string DestinationFolder;
    // The open folder CurrentFolder names: files and folders are made inside
    // it, never through a link (savefolders.h). Unset: opened from
    // CurrentFolder when an item is saved.
    std::shared_ptr<TSaveFolder> CurrentFolderHandle;
    // Gives the pieces the save writes their names (savepublisher.h): within
    // a save run they wait for a batch and one sync of the destination.
    std::shared_ptr<TSavePublisher> Publisher;
    // CurrentFolder as the medium names it, from the top of the save: the
    // items' own names, ending in "/" unless empty.
    std::string SourceFolder;
    // CurrentFolder and SourceFolder as the last file that waits for its
    // name kept them, shared with the files after it (savesteps.h).
    std::shared_ptr<const TSavedFolderPaths> WaitingFolderPaths;
    std::vector<TSaveRename> RenamedItems;
    // Names saved with characters replaced that a file name may not hold
    // (each is logged).
    int32_t NamesMadeValid = 0;
    // The first of them that the save itself replaced, by their old and new
    // names, for the end to name (a reader's own replacements show in the
    // listing already).
    std::vector<TSaveRename> MadeValidItems;
    static constexpr size_t kMadeValidNamed = 10;
    void noteRenamed(const std::string& sourceName, const std::string& savedPath, bool folder);
    uint8_t* Buffer = nullptr;  // not owned
    int64_t BufferSize = 0;
    int32_t ErrorCount = 0;
    // Files the source could not give whole (a read that came back short or
    // failed); each is also in ErrorCount.
    int32_t ReadErrorCount = 0;
    // Files whose reader stopped at a fault of its volume's own structures
    // (a cluster chain that loops, breaks or runs into another file's) while
    // the source gave every byte asked: each is also in ErrorCount, and named
    // with the reader's reason.
    int32_t StructureErrorCount = 0;
    using TSaveFileNote = kv::TSaveFileNote;
    // Kept, but their bytes may differ from the original (a read that came
    // back short, a size cut, clusters another item holds now).
    std::vector<TSaveFileNote> IncompleteFiles;
    // Nothing of them kept (an entry that cannot be read, nothing read, the
    // destination refused them); a folder that could not be made is here too.
    std::vector<TSaveFileNote> NotSavedFiles;
    // The rest of the selection when the save stopped (cancelled, or the
    // answer to a full destination): each file not tried and each folder not
    // opened, by target path.
    std::vector<TSaveFileNote> NotTriedFiles;
    // The file being written when the save was cancelled, removed unfinished
    // (a piece of it would pass for the whole file).
    std::vector<TSaveFileNote> RemovedFiles;
    void noteIncomplete(const std::string& path, std::string reason);
    void noteNotSaved(const std::string& path, std::string reason, bool folder = false);
    void noteNotTried(const std::string& path, bool wholeFolder);
    void noteRemoved(const std::string& path);
    // Pieces of files that an earlier save, stopped before it ended, left in
    // the folders this one writes into, judged once the save ended. They
    // are not saved files; the save leaves them to the user.
    std::vector<TSaveLeftover> LeftoverFiles;
    // The folders already looked at for them, by device and inode.
    std::set<std::pair<uint64_t, uint64_t>> LeftoverFoldersSeen;
    // Of IncompleteFiles, those written whole whose bytes may still not be
    // the file's: neither saved cleanly nor in ErrorCount.
    int32_t DoubtfulFiles = 0;
    // Files written beside a saved file for what the destination has no
    // place for (an AppleDouble file with a resource fork), written whole.
    int32_t SideFiles = 0;
    // Files kept at the user's answer to an overwrite question.
    int32_t SkippedFiles = 0;
    // Failures of the destination (a file or folder that could not be made
    // or written); each is also in ErrorCount. The first one's path and the
    // system's words for it.
    int32_t WriteErrorCount = 0;
    std::string FirstWriteErrorPath;
    std::string FirstWriteErrorText;
    void noteWriteError(const std::string& path, int error, bool folder = false);
    // A file whose every write was taken but whose close failed: the
    // destination may not hold its bytes (a share that reports errors only
    // at close). Counted as a failure of the destination.
    void noteCloseError(const std::string& path, int error);
    // Whether DestinationFolder keeps holes: -1 until the first file with
    // holes asks (SaveFolderKeepsHoles), then 0 or 1; a caller that knows
    // may set it. Asked again when the save moves to another folder.
    int32_t DestinationKeepsHoles = -1;
    // The medium's answers to the save: files in a row of which nothing
    // could be read from it, the block of the source disk the row began at
    // (-1 unknown), and whether it stopped answering, from which block (-1
    // unknown). A save stopped there is cancelled and names the rest of the
    // selection as not tried.
    int32_t UnreadFilesInRow = 0;
    int64_t UnreadRowFirstBlock = -1;
    bool MediumStopped = false;
    int64_t MediumStoppedAt = -1;
    TRecoveryEngineDiskSpaceEvent OnCheckDiskSpace;
    TRecoveryEngineOverwriteEvent OnConfirmOverwrite;

private:
    void noteDestinationError(const std::string& path, int error, const char* what, bool folder);
};

class TWipeParams : public TGeneralParams {
public:
    static constexpr int64_t SecondBufferSize = 262140;
    static constexpr int64_t DefaultChunkSize = 1048576;
    // The value of ItemWiped before an item wipe has run.
    static constexpr int32_t ItemNotWiped = 20;

    // The pattern buffer stays the caller's; the second buffer is allocated
    // here and freed with the object.
    TWipeParams(uint8_t* patternBuffer, int64_t patternBufferSize, TRecoveryOptions options);

    void reset() override;

    // Fills the pattern buffer for the wipe method: 0 zeros, 1 random bytes,
    // 2 the toggle byte 0xAA; other methods leave it as it is.
    void preparePattern();

    bool CreateReport = false;
    TStream* ReportStream = nullptr;  // not owned
    std::string ReportDate;
    std::string ReportHeader;
    std::string ReportFooter;
    TTextReaderWriter* ReportWriter = nullptr;  // not owned
    int32_t WipeMethod = 2;
    std::array<int64_t, 2> FoldersWiped{};  // [0] failed, [1] wiped
    std::array<int64_t, 2> FilesWiped{};    // [0] failed, [1] wiped
    uint8_t* PatternBuffer = nullptr;       // not owned
    int64_t PatternBufferSize = 0;
    int32_t ItemWiped = ItemNotWiped;
    std::unique_ptr<uint8_t[]> SecondBuffer;  // SecondBufferSize bytes, owned
    int64_t ChunkSize = DefaultChunkSize;
    // Set by the engine for one wipe run, so that the carved files of the
    // run share the partitions' mounts; nil asks afresh each time.
    TUsedRangeCheck* UsedRanges = nullptr;  // not owned
    // What the overwriting of found items' data did: bytes of the disk
    // overwritten with the pattern, and disk blocks of the items' data left
    // as they were because live data holds them (or no allocation map could
    // tell that they were free). Item* hold the figures of the item wiped
    // last (cleared when an item's wipe starts), the others the whole run.
    int64_t ItemBytesOverwritten = 0;
    int64_t ItemBlocksKept = 0;
    int64_t BytesOverwritten = 0;
    int64_t BlocksKept = 0;
    // Items the wipe read on the disk and found holding nothing of them any
    // more (no entry names them): wiped before, nothing written now.
    int64_t ItemsFoundWiped = 0;
    // Clears the figures of the item whose wipe starts now.
    void startItemFigures() {
        ItemBytesOverwritten = 0;
        ItemBlocksKept = 0;
    }
};

}  // namespace kv
