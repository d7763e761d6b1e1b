/*
 * Holds the state and figures that a run shares with its callbacks: the derived classes reset
 * their own counters on top of TGeneralParams::reset, and finishItem reports to the callbacks
 * after an item. The save class also collects lists of files that were renamed, incomplete, not
 * saved, not tried or removed, and both kinds of destination error pass through
 * noteDestinationError. The wipe class fills the pattern buffer, which TItemDataWipe writes out
 * without changing it, so preparePattern has to come before those writes.
 */
#include "engine/params.h"

#include <cstring>
#include <random>

#include "engine/savepublisher.h"

namespace kv {

// Indexed by the value of TScanType, so the order here has to follow the enum's.
const char* const ScanTypeNames[ScanTypeCount] = {
    "scanBrowse", "scanDeletedFiles", "scanLostFiles", "scanLostVolumes",
    "scanWipe",   "scanDiskDiags",    "scanDiskTools"};

// A value outside the table gives an empty string rather than a null pointer.
const char* ScanTypeName(TScanType type) {
    const int i = static_cast<int>(type);
    return i >= 0 && i < ScanTypeCount ? ScanTypeNames[i] : "";
}

// ---- TGeneralParams ------------------------------------------------------------

TGeneralParams::TGeneralParams(const char* className, TRecoveryOptions options)
    : TBaseObject(className), Options(options) {}

// Clears the figures of a run but leaves Options and the callbacks as they were set.
void TGeneralParams::reset() {
    Cancelled = false;
    Progress = -1.0;
    CurrentItem = nullptr;
    CurrentName.clear();
    ProcessedBytes = 0;
    ProcessedFiles = 0;
    RecursionDepth = 0;
    Unwinding = false;
}

// Asks about a cancel first, then reports progress and the finished item. With stopAtCancel a
// cancel returns before both reports; without it they are still made, and the true result tells
// the caller of the cancel. Without OnCheckCancel the result is false, whatever Cancelled already
// holds.
bool TGeneralParams::finishItem(TBaseObject* sender, bool stopAtCancel) {
    bool stop = false;
    if (OnCheckCancel) {
        Cancelled = OnCheckCancel(sender, this);
        stop = Cancelled;
    }
    if (stop && stopAtCancel) {
        return true;
    }
    if (OnProgress) {
        OnProgress(sender, this);
    }
    if (OnItemDone) {
        OnItemDone(sender, this);
    }
    return stop;
}

void TCalcOverAllSizeParams::reset() {
    TGeneralParams::reset();
    TotalBytes = 0;
    TotalDataBytes = 0;
    FileCount = 0;
    FolderCount = 0;
}

// ---- TSaveParams ---------------------------------------------------------------

TSaveParams::TSaveParams(uint8_t* buffer, int64_t bufferSize, TRecoveryOptions options)
    : TGeneralParams("TSaveParams", options),
      Publisher(std::make_shared<TSavePublisher>()),
      Buffer(buffer),
      BufferSize(bufferSize) {}

void TSaveParams::reset() {
    // Pieces of a run that ended without naming them are named before its
    // figures go.
    Publisher->publish();
    TGeneralParams::reset();
    CurrentFolder.clear();
    CurrentFolderHandle.reset();
    SourceFolder.clear();
    WaitingFolderPaths.reset();
    RenamedItems.clear();
    NamesMadeValid = 0;
    MadeValidItems.clear();
    ErrorCount = 0;
    ReadErrorCount = 0;
    StructureErrorCount = 0;
    IncompleteFiles.clear();
    NotSavedFiles.clear();
    NotTriedFiles.clear();
    RemovedFiles.clear();
    LeftoverFiles.clear();
    LeftoverFoldersSeen.clear();
    DestinationKeepsHoles = -1;
    SideFiles = 0;
    DoubtfulFiles = 0;
    SkippedFiles = 0;
    WriteErrorCount = 0;
    FirstWriteErrorPath.clear();
    FirstWriteErrorText.clear();
    UnreadFilesInRow = 0;
    UnreadRowFirstBlock = -1;
    MediumStopped = false;
    MediumStoppedAt = -1;
}

void TSaveParams::noteWriteError(const std::string& path, int error, bool folder) {
    noteDestinationError(path, error, "the destination refused it", folder);
}

void TSaveParams::noteCloseError(const std::string& path, int error) {
    noteDestinationError(path, error, "the destination reported an error when it was closed",
                         false);
}

// Raises both ErrorCount and WriteErrorCount and lists the path as not saved. An error of 0 has no
// system text, so the reason is then "what" alone; with ENOSPC a refused write reads "the
// destination refused it: No space left on device".
void TSaveParams::noteDestinationError(const std::string& path, int error, const char* what,
                                       bool folder) {
    ++ErrorCount;
    const std::string text = error != 0 ? std::strerror(error) : "";
    // Tests the count before raising it, so only the first error's path and text are kept.
    if (WriteErrorCount++ == 0) {
        FirstWriteErrorPath = path;
        FirstWriteErrorText = text;
    }
    noteNotSaved(path, text.empty() ? std::string(what) : std::string(what) + ": " + text, folder);
}

void TSaveParams::noteRenamed(const std::string& sourceName, const std::string& savedPath,
                              bool folder) {
    RenamedItems.push_back({sourceName, savedPath, folder});
}

void TSaveParams::noteIncomplete(const std::string& path, std::string reason) {
    IncompleteFiles.push_back({path, std::move(reason)});
}

// The folder flag goes into the fourth field; the third, false here, is the one noteNotTried fills
// from wholeFolder.
void TSaveParams::noteNotSaved(const std::string& path, std::string reason, bool folder) {
    NotSavedFiles.push_back({path, std::move(reason), false, folder});
}

void TSaveParams::noteNotTried(const std::string& path, bool wholeFolder) {
    NotTriedFiles.push_back({path, std::string(), wholeFolder});
}

void TSaveParams::noteRemoved(const std::string& path) {
    RemovedFiles.push_back({path, std::string()});
}

// ---- TWipeParams ---------------------------------------------------------------

TWipeParams::TWipeParams(uint8_t* patternBuffer, int64_t patternBufferSize,
                         TRecoveryOptions options)
    : TGeneralParams("TWipeParams", options),
      PatternBuffer(patternBuffer),
      PatternBufferSize(patternBufferSize),
      SecondBuffer(AllocMemLogged(SecondBufferSize)) {}

void TWipeParams::reset() {
    TGeneralParams::reset();
    ReportDate.clear();
    FoldersWiped = {0, 0};
    FilesWiped = {0, 0};
    startItemFigures();
    BytesOverwritten = 0;
    BlocksKept = 0;
    ItemsFoundWiped = 0;
}

// Does nothing without a buffer. A WipeMethod other than 0, 1 or 2 leaves the bytes as they were.
void TWipeParams::preparePattern() {
    if (PatternBuffer == nullptr || PatternBufferSize <= 0) {
        return;
    }
    const size_t size = static_cast<size_t>(PatternBufferSize);
    switch (WipeMethod) {
        case 0:
            std::memset(PatternBuffer, 0, size);
            break;
        case 1: {
            // Any good source of random bytes serves; a generator seeded once
            // from the system's entropy is fast enough for multi-megabyte
            // buffers.
            std::random_device entropy;
            // One call of the entropy source gives 32 bits, so two are joined into a 64-bit seed.
            std::mt19937_64 generator((static_cast<uint64_t>(entropy()) << 32) ^ entropy());
            size_t i = 0;
            for (; i + 8 <= size; i += 8) {
                const uint64_t v = generator();
                std::memcpy(PatternBuffer + i, &v, 8);
            }
            // A tail shorter than 8 bytes takes part of one more value: a 20-byte buffer gets two
            // whole values and 4 bytes of a third.
            if (i < size) {
                const uint64_t v = generator();
                std::memcpy(PatternBuffer + i, &v, size - i);
            }
            break;
        }
        case 2:
            std::memset(PatternBuffer, 0xAA, size);
            break;
        default:
            break;
    }
}

}  // namespace kv
