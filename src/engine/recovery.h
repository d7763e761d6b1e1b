// The engine's module: the scan parameters (carved size limits, the byte
// range to scan, the burst size) that the options window writes and the scan
// reads, the interface of the lost-data analysers, the base of the worker
// threads with their event carriers, and the engine object with its scan.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "engine/scanreads.h"
#include "foundation/datablock.h"
#include "foundation/timers.h"

namespace kv {

class TDisk;
class TCachedDisk;
class TRecovery;
class TRecoveryThread;
class TScanSaver;
class TVolume;
struct TVolumeNotice;
class TVolumeItem;
class TVolumeItemList;
class TTextReaderWriter;

// How a scan treats allocation blocks that the volume marks used.
enum TScanSetting : int32_t {
    scanSettingYes = 0,   // skipped
    scanSettingNo = 1,    // scanned like every other block
    scanSettingAuto = 2,  // skipped in a deleted-files scan only
};

class TScanParams : public TGeneralParams {
public:
    static constexpr int64_t DefaultMaxLostFileSize = 2147483647;
    static constexpr int64_t DefaultScanBurstSize = 8388608;

    explicit TScanParams(TRecoveryOptions options);

    // Sets the scan range to the given percentages of the disk's size.
    void setScanRangePercent(const TDisk& disk, uint8_t startPercent, uint8_t endPercent);
    // Sets the scan range in bytes when startOfs < endOfs: the start is
    // clamped to 0 .. disk size and the end limited to the disk size. A range
    // that is empty after clamping (it lies wholly outside the disk) leaves
    // the range as it was, as does startOfs >= endOfs.
    void setScanRangeOfs(const TDisk& disk, int64_t startOfs, int64_t endOfs);

    int32_t SkipUsedAllocBlocks = scanSettingNo;
    int64_t MaxLostFileSize = DefaultMaxLostFileSize;
    int64_t MinLostFileSize = 0;
    int64_t ScanStartOfs = 0;  // first byte of the range
    int64_t ScanEndOfs = 0;    // end byte (exclusive); 0..0 means the whole disk
    int64_t ScanBurstSize = DefaultScanBurstSize;
};

// ---- Lost-data analysers ----------------------------------------------------------

class TAbstractAnalyser;

// The engine block an analyser examines: where the scan read it on the
// selected disk, and its bytes.
struct TScanBlock {
    int64_t ScanDiskOfs;    // byte offset of the block on the disk
    int64_t ScanDiskBlock;  // its disk block number
    // The scan buffer: the bytes read at ScanDiskOfs; its size is the count
    // of valid bytes (the largest analyse size any analyser asked for, less
    // at the disk's end).
    const TDataBlock& data;
};

// Called by an analyser for every object it finds (an item, a volume, a disk,
// or a reader's own record object); the engine counts them.
using TItemFoundEvent = std::function<void(TAbstractAnalyser* sender, TBaseObject* obj)>;

// A scanner that the scan feeds block by block. The file-system libraries
// and the carving library derive their analysers from it and register their
// classes with the mounter (see recoverymounter.h).
class TAbstractAnalyser : public TBaseObject {
public:
    // Sets Finished and logs "freeing <class name>".
    ~TAbstractAnalyser() override;

    // Prepares for the first block.
    virtual void ScanBegin() = 0;
    // Examines the engine block that the scan has just read.
    virtual void AnalyseBlock(const TScanBlock& block) = 0;
    // Finishes after the last block: builds or attaches what was found below
    // the engine's root item.
    virtual void ScanEnd() = 0;
    // Bytes the analyser wants to see per call.
    virtual int32_t PreferredAnalyseSize() = 0;
    // Asked per allocation block with the volume's answer whether it is in
    // use; true when the analyser does not need the block.
    virtual bool SkipBlock(bool blockUsed, int64_t allocBlock) = 0;

    TRecovery* getRecovery() const { return recovery_; }

    // The analyser wants no more blocks.
    bool Finished = false;
    // Set by the scan to the engine's onItemFound.
    TItemFoundEvent OnItemFound;

protected:
    TAbstractAnalyser(const char* className, TRecovery* recovery)
        : TBaseObject(className), recovery_(recovery) {}

    TRecovery* recovery_ = nullptr;
};

// What the engine needs of its carving analyser, beyond the analyser
// interface. The carving library's TRawAnalyser derives from it and registers
// its class with registerRawAnalyserFactory. At its creation it reads the
// engine's signature file name and option ropt_TextAnalyser.
class TRawAnalyserBase : public TAbstractAnalyser {
public:
    // Restricts carving to the MIME types of the filter text.
    virtual void setMimeFilter(const std::string& filter) = 0;

    // The signature-matcher switch, on after creation; the engine mirrors it
    // in ropt_UseSigMatcherInRawAnalyser.
    bool UseSigMatcher = true;
    // Whether the item the analyser is adding may yet be found doubtful by
    // the scan's end, which then tells it (TRecovery::doubtFoundItem). The
    // base: never.
    virtual bool mayDoubtItemLater() const { return false; }

protected:
    TRawAnalyserBase(const char* className, TRecovery* recovery)
        : TAbstractAnalyser(className, recovery) {}
};

// ---- Events -------------------------------------------------------------------------

// The one interface through which the engine talks to the user interface.
// During an operation the worker thread's carriers bring each call over to
// the main thread through the engine's dispatcher; otherwise the engine calls
// directly on the calling thread. A line logged outside an operation may come
// from any thread, so RecoveryLogMessage must be thread-safe and must never
// wait for the GUI thread.
class IRecoveryEventListener {
public:
    virtual ~IRecoveryEventListener() = default;

    // percent -1.0: no figure. False cancels the running operation.
    virtual bool RecoveryProgress(double percent) = 0;
    virtual void RecoveryLogMessage(int32_t level, const std::string& text) = 0;
    // The operation of the thread has ended; the engine frees the thread.
    virtual void RecoveryThreadFinished(TRecoveryThread* thread) = 0;
    // Name or path of the item being processed.
    virtual void RecoveryItemStatus(const std::string& text) = 0;
    virtual TOverwriteAnswer RecoveryConfirmOverwrite(const std::string& fileName) = 0;
    virtual void diskListChanged() = 0;
    // An item of the result tree that got new children (usually the root).
    virtual void RecoveryItemAdded(TVolumeItem* item) = 0;
    // Always fills text; the user interface looks engine keys up under its
    // own prefix.
    virtual void RecoveryTranslate(const std::string& key, std::string& text) = 0;
    virtual void RecoveryInfoMsg(const std::string& text, int32_t code) = 0;
    // 0 go on, 1 stop.
    virtual int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) = 0;
    virtual void RecoveryStatistics(TRecoveryStatistic* statistic) = 0;
};

// Brings calls over to the thread that runs the user interface (the main
// thread). The user interface implements it with its event loop; tests with a
// plain queue. Calls handed over run on the main thread one at a time, in the
// order they were handed over.
class IMainThreadDispatcher {
public:
    virtual ~IMainThreadDispatcher() = default;
    // True on the main thread.
    virtual bool isMainThread() const = 0;
    // Runs the call on the main thread and returns once it has run; an
    // exception it raises is raised here.
    virtual void runBlocking(const std::function<void()>& call) = 0;
    // Queues the call for the main thread and returns at once.
    virtual void post(std::function<void()> call) = 0;
    // On the main thread: runs the calls queued so far.
    virtual void processPendingEvents() = 0;
};

// An event with manual reset: once signalled it stays so until reset.
class TManualResetEvent {
public:
    void signal();
    void reset();
    // Waits until the event is signalled or stop() turns true; stop is
    // tested whenever the event's state changes and when wake() is called.
    void wait(const std::function<bool()>& stop);
    // Makes a waiter test its stop condition again.
    void wake();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

// The worker thread of one engine operation. Each operation has its own
// class (recoverythreads.h) whose body runs the engine's operation; this base
// carries every engine event from the worker to the main thread and brings
// the answers back, and implements pause and the request to terminate.
//
// Events that need an answer (progress, overwrite and disk-full questions)
// and those whose listener reads the engine's data while it runs (item added,
// disk list changed, thread finished) wait until the main thread has run
// them. Log lines, item status, info texts and statistics (as a copy) are
// handed over without waiting, so a worker never waits for the GUI to show a
// line, and any thread may log while an operation runs.
class TRecoveryThread : public TBaseObject {
public:
    // Every worker thread's stack: the folder walks on it recurse deeply.
    static constexpr size_t StackSize = 20971520;

    // Waits for the platform thread (which has ended or is just ending).
    ~TRecoveryThread() override;

    // ---- Control, from the main thread
    // Asks the operation to end: from now on every progress report answers
    // false without asking the listener, and a paused worker goes on.
    virtual void Terminate();
    bool isTerminated() const { return terminated_.load(); }
    // The worker stops at its next progress report until resume.
    void pause();
    // Lets a paused worker go on.
    virtual void resume();
    // Set as the very last step of the thread's body.
    virtual bool isFinished() const { return finished_.load(); }
    // The operation itself has ended (before the finished event is sent):
    // from here on the worker leaves the results alone.
    bool isOperationDone() const { return operationDone_.load(); }
    // Waits until the platform thread has ended; after the finished flag the
    // body may still write its last log line.
    void WaitFor();
    // The last call through syncCall ran directly (the caller was the main
    // thread, or there is no dispatcher).
    bool isCalledDirectly() const { return calledDirectly_.load(); }

    // ---- Carriers: one per listener method
    virtual bool syncRecoveryProgress(double percent);
    virtual void syncRecoveryLogMessage(int32_t level, const std::string& text);
    virtual void RecoveryThreadFinished();
    virtual void syncRecoveryItemStatus(const std::string& text);
    virtual void syncRecoveryInfoMsg(const std::string& text, int32_t code);
    virtual int32_t syncRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded);
    virtual void syncRecoveryStatistics(TRecoveryStatistic* statistic);
    virtual TOverwriteAnswer syncRecoveryConfirmOverwrite(const std::string& fileName);
    virtual void syncDiskListChanged();
    virtual void syncRecoveryItemAdded(TVolumeItem* item);

    TRecovery* getRecovery() const { return recovery_; }

    // The result of a disk tool (image creation and restore, copy, refresh,
    // clean-up, disk wipe): false until the operation returns, and false
    // after a cancel, so a stopped tool never reads as done.
    bool success() const { return success_.load(); }

protected:
    void setSuccess(bool value) { success_.store(value); }

    // Logs, starts the keep-awake activity and prepares the pause event. The
    // platform thread is started by Start, once the object is complete.
    TRecoveryThread(const char* className, TRecovery* recovery);

    // Starts the platform thread running Execute with the 20 MiB stack. When
    // no thread can be made the object counts as finished at once.
    void Start();
    // The thread body.
    virtual void Execute() {}
    // What every body does: runs the operation in a guard (an escaping
    // exception is counted as a fatal error and logged at ERROR with
    // exceptionFormat, whose one "%s" gets the message), fires the finished
    // event and sets the finished flag.
    void runOperation(const std::function<void()>& operation, std::string_view exceptionFormat);
    // Runs the call on the main thread and waits for it; at once when the
    // caller is the main thread or the engine has no dispatcher.
    void syncCall(const std::function<void()>& call);
    // Hands the call to the main thread without waiting; at once when the
    // caller is the main thread or the engine has no dispatcher.
    void postCall(std::function<void()> call);

    TRecovery* recovery_ = nullptr;

private:
    static void* threadEntry(void* self);

    TManualResetEvent pauseEvent_;
    std::atomic<bool> calledDirectly_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> operationDone_{false};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> success_{false};
    // The finished event has stopped the keep-awake activity.
    std::atomic<bool> activityStopped_{false};
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
};

// ---- The engine -----------------------------------------------------------------------

// A set of scan types: type v is the bit 1 << v.
using TScanTypeSet = uint32_t;
constexpr TScanTypeSet scanTypeBit(TScanType type) {
    return TScanTypeSet(1) << static_cast<uint32_t>(type);
}

// Read-cache sizes for one kind of disk, in bytes.
struct TCacheSetting {
    int32_t cacheSize = 0;
    int32_t readAheadSize = 0;
};
inline constexpr int DiskTypeCount = 4;

// The recovery engine. The main window creates one, attaches itself as the
// listener and frees it at shut-down. The engine owns the selected disk's
// read cache, the volume opened on it, the result tree, the parameter
// objects, the carving analyser and the worker thread of the running
// operation.
class TRecovery : public TBaseObject {
public:
    static constexpr int32_t FWorkingBufSize = 4194304;
    // Progress events come at most this often unless forced.
    static constexpr int64_t ProgressIntervalMs = 2000;

    // The clock drives the stop watches that throttle progress and
    // statistics; tests inject their own. Raises EFatalError when the
    // working buffer cannot be allocated.
    explicit TRecovery(TMicrosecondClock clock = {});
    ~TRecovery() override;

    // ---- Worker thread and errors
    TRecoveryThread* getActiveRecoveryThread();
    // Asks the active thread to end, wakes it if it is paused, waits until
    // its body has finished (letting the dispatcher run the calls the worker
    // hands to the main thread meanwhile) and frees it.
    void waitForActiveRecoveryThread();
    // The bridge to the user interface's thread; nil (the default) runs every
    // listener call on the thread that raises it. Set it before the first
    // operation; it must outlive the engine's operations.
    void setDispatcher(IMainThreadDispatcher* dispatcher) { FDispatcher.store(dispatcher); }
    IMainThreadDispatcher* getDispatcher() const { return FDispatcher.load(); }
    // The start pattern of every operation: ends and frees the previous
    // thread, then makes the new one with create while holding the thread
    // lock, so events it fires at once already go through it.
    TRecoveryThread* startRecoveryThread(
        const std::function<std::unique_ptr<TRecoveryThread>()>& create);
    void incFatalErrorCounter() { ++FFatalErrorCounter; }
    void resetFatalErrorCounter();
    int64_t getFatalErrorCounter() const { return FFatalErrorCounter.load(); }

    // ---- Disks and volumes
    // Selects the disk (nil: none). The engine reads it through a read cache
    // of its own; the disk stays its owner's. When the disk cannot be opened
    // the engine keeps no disk, logs why at ERROR, keeps the reason in
    // getDiskError and answers false.
    bool setDisk(TDisk* disk);
    // Why the last disk selection failed ("" when it did not): a line the
    // user interface can show as it stands.
    const std::string& getDiskError() const { return FDiskError; }
    // A disk is selected and open: every operation needs it.
    bool isDiskOpen() const;
    bool setDestDisk(TDisk* disk);
    // The read cache over the selected disk, or nil.
    TCachedDisk* getDisk() const { return FDisk.get(); }
    TDisk* getDestDisk() const { return FDestDisk; }
    // Mount the selected disk and make the volume's root item the result
    // tree's root. The tree owns that root from then on and is always freed
    // before the volume (deleteRootItem comes first wherever the volume goes).
    void openDiskAsVolume(bool addRootItem);
    void openDiskAsOSVolume(bool addRootItem);
    // Adds a found volume below the result tree's root and takes it over;
    // without a volume one of the type is made. nil (and the volume freed)
    // when there is no root yet.
    TVolume* addVolume(TFileSystemType fsType, std::unique_ptr<TVolume> volume);
    TVolume* getAnalyseVolume() const { return AnalyseVolume.get(); }
    TFileSystemType getAnalyseVolumeFSType() const { return AnalyseVolumeFSType; }
    // Of the last scan that saved while scanning: the seconds its writer
    // spent writing (not waiting for the scan); 0 for other scans.
    double getScanSaveSeconds() const { return FScanSaveSeconds; }
    size_t getVolumeCount() const { return FVolumes.size(); }
    TVolume* getVolume(size_t index) const;
    // What the readers of the mounted and found volumes told of their
    // structures (TVolume::notices), each once.
    std::vector<TVolumeNotice> volumeNotices() const;
    TRecoveryMounter* getMounter() const { return FMounter.get(); }

    // ---- Result tree
    // Readers of the result tree on other threads bracket their use with
    // true and false.
    void useRootItem(bool inUse);
    int32_t getRootItemUsers();
    // Replaces the root once no user is left and hands back the one it
    // replaced. Must not be called by a thread that holds a use count.
    std::unique_ptr<TVolumeItem> setRootItem(std::unique_ptr<TVolumeItem> item);
    TVolumeItem* getRootItem();
    // Held while a thread loads folders of the result tree or walks it
    // alongside the user interface (the properties window's count, which
    // lets it go between two items; the models when they load a folder), so
    // two threads never load or walk the same folders at once.
    std::recursive_mutex& itemTreeLock() { return FItemTreeLock; }
    // Frees the result tree and every found volume.
    void deleteRootItem();

    // ---- Options
    void setOption(bool on, TRecoveryOptions bits);
    // True when at least one of the bits is set.
    bool hasOption(TRecoveryOptions bits) const { return (FOptions & bits) != 0; }
    TRecoveryOptions getOptions() const { return FOptions; }

    // ---- Events
    void setListener(IRecoveryEventListener* listener) { FListener.store(listener); }
    IRecoveryEventListener* getListener() const { return FListener.load(); }
    bool fireProgressEvent(bool force, double percent);
    bool fireProgress(double percent) { return fireProgressEvent(false, percent); }
    void fireRecoveryLogMessage(int32_t level, const std::string& text);
    void fireRecoveryItemAdded(TVolumeItem* item);
    // The carving analyser, at the scan's end: an item it found has a doubt
    // against its bytes since (its savedDataDoubt tells it). A file saved
    // while scanning is listed as incomplete with it.
    void doubtFoundItem(TVolumeItem& item);
    TOverwriteAnswer fireRecoveryConfirmOverwrite(const std::string& fileName);
    void fireRecoveryItemStatus(const std::string& text);
    void fireDiskListChanged();
    void fireRecoveryThreadFinishedEvent(TRecoveryThread* thread);
    void fireRecoveryInfoMsg(const std::string& text, int32_t code);
    // 0 go on, 1 stop; without a listener 1, so nothing is written blindly
    // onto a full disk.
    int32_t fireRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded);
    void fireRecoveryStatistics(TRecoveryStatistic* statistic);
    // The listener's text for an engine key; the key itself without one.
    std::string translate(const std::string& key);

    // ---- The scan
    // Starts the scan (FScanType, FFileSystems, the options and the scan
    // parameters set before) on a new worker thread and returns it at once.
    // Nil (and an ERROR line with the reason) while no disk is open.
    TRecoveryThread* startScan();
    // Reads the selected disk engine block by engine block and hands each
    // block to the analysers; runs on the worker thread. Does nothing but
    // log the reason while no disk is open.
    void doScan();
    // Counts what an analyser found in the statistic.
    void onItemFound(TAbstractAnalyser* sender, TBaseObject* obj);
    // Moves the scan forward to the disk byte ofs (a carved file's end).
    // An offset at or before the current position is ignored, so a size read
    // from a damaged medium cannot turn the scan back; one past the disk ends
    // the scan.
    void skipScanToOfs(int64_t ofs);
    // The allocation block of the volume that holds the first byte of the
    // engine block, counted from the volume's first allocation block; -1 for
    // an engine block that lies before it. The engine block itself when the
    // volume is nil or has no allocation block size.
    int64_t engineBlockToAllocBlock(TVolume* volume, int64_t engineBlock);

    // ---- The save
    // Saves the items (folders with everything below them) into FSaveFolder
    // on a new worker thread and returns it at once. The thread keeps its own
    // copy of the list; the items must stay in the result tree until it ends.
    // Nil (and an ERROR line with the reason) while the disk selected last
    // could not be opened.
    TRecoveryThread* startSave(const TVolumeItemList& items);
    // Counts the selection when ropt_UseOverallSize asks for it (and checks
    // the free space when ropt_CheckDiskFullOnSave does), then writes the
    // items below FSaveFolder; runs on the worker thread. The outcome is in
    // the log, ProcessedBytes, ProcessedFiles and the save parameters.
    void doSave(TVolumeItemList& items);
    // Names, among the items not saved, the folders the selection was made
    // in whose entries could not all be read.
    void noteUnreadFolders(TVolumeItemList& items);

    // ---- The wipe
    // Wipes the items (folders with everything below them) of the volume
    // the engine has open on a new worker thread and returns it at once. The
    // thread keeps its own copy of the list.
    TRecoveryThread* startWipe(const TVolumeItemList& items);
    // Overwrites and removes the items through their own wipe with the
    // pattern of the wipe parameters' method, after counting them, and
    // writes the wipe report when the parameters ask for one; runs on the
    // worker thread. Does nothing unless a volume is open. A cancel during
    // the count wipes nothing.
    void doWipe(TVolumeItemList& items);

    // Starts doWipeDisk for the disk on a new worker thread.
    TRecoveryThread* startWipeDisk(TDisk* disk);
    // Overwrites every block of the disk with zeros, ChunkSize bytes of the
    // wipe parameters per write; runs on the worker thread. False when the
    // disk is refused (system, mounted), cannot be opened for writing, the
    // chunk is smaller than a block, or a write failed; a cancel keeps true
    // when every write so far succeeded and sets isCancelled.
    bool doWipeDisk(TDisk* disk);
    // The first block of the write that ended the last disk wipe; -1 when
    // no write failed.
    int64_t diskWipeFailedBlock() const { return FDiskWipeFailedBlock; }
    // The blocks the last disk wipe left as they were: from the failed write
    // to the disk's end; 0 when no write failed.
    int64_t diskWipeUnwipedBlocks() const { return FDiskWipeUnwipedBlocks; }

    // ---- Disk images
    TRecoveryThread* startCreateImageFile(TDisk* disk, const std::string& imageFileName);
    // Reads every block of the disk into a new image file, computes the MD5
    // digest of what it wrote and leaves the "_info.txt" side file next to
    // it; runs on the worker thread. True when the whole disk was written.
    // Refuses an image file that would be stored on the disk itself.
    bool doCreateImageFile(TDisk* disk, const std::string& imageFileName);
    // The MD5 digest (hex) of the last image created; "" when none was
    // written.
    const std::string& imageDigest() const { return FImageDigest; }
    // The sectors of the disk the last image holds as zeros because they
    // could not be read (its side file lists them); 0 when none.
    int64_t imageUnreadableSectors() const { return FImageUnreadableSectors; }
    // The pieces of earlier images of the same name whose run was killed
    // (a crash, a power cut), found beside the last image made: their paths,
    // and whether the run recorded one whole (cut, wholeByRecord, unknown).
    const std::vector<TSaveLeftover>& imageLeftovers() const { return FImageLeftovers; }
    TRecoveryThread* startRestoreImageFile(TDisk* disk, const std::string& imageFileName);
    // Writes the image file onto the disk block by block, going to single
    // blocks around write errors; runs on the worker thread. True unless an
    // error or a refusal (system or mounted disk, the image stored on the
    // disk or being the disk, ropt_CheckDiskFreeImageRestore and a disk
    // smaller than the image) stopped it; a cancel keeps true and sets
    // isCancelled.
    bool doRestoreImageFile(TDisk* disk, const std::string& imageFileName);

    // ---- Disk copy, refresh and free-space clean-up
    TRecoveryThread* startCopyDisk(TDisk* source, TDisk* destination);
    // Copies every block of the source onto the destination (of at least
    // the same size); runs on the worker thread. True when neither disk
    // counted an error. Refuses a destination that is the source or shares
    // its medium, and a system or mounted destination.
    bool doCopyDisk(TDisk* source, TDisk* destination);
    TRecoveryThread* startRefreshDisk(TDisk* disk);
    // Reads every block of the disk and writes it back in place; runs on
    // the worker thread. Blocks that cannot be read are never written.
    // True when no chunk failed.
    bool doRefreshDisk(TDisk* disk);
    TRecoveryThread* startCleanupDisk(TDisk* disk);
    // Overwrites the free space of the mounted volume by filling it with
    // files in "cufiles" below its mount point and deleting them again;
    // runs on the worker thread. True when no error occurred and the user
    // did not cancel.
    bool doCleanupDisk(TDisk* disk);

    // ---- The folder report
    // Starts doCreateFolderReport on a new worker thread. The thread keeps
    // its own copy of the list; the writer must stay alive until it ends.
    TRecoveryThread* startCreateFolderReport(const TVolumeItemList& items,
                                             TTextReaderWriter& writer, const std::string& title,
                                             const std::string& footer, bool html);
    // Writes the content of the listed items (folders recursively) to the
    // writer as an HTML page with a table or as plain text with fixed-width
    // columns, between the title and the footer; runs on the worker thread.
    // A cancel writes what was collected so far and the tail.
    void doCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter& writer,
                              const std::string& title, const std::string& footer, bool html);
    // Appends the item's piece of the report to text: a file's row, or a
    // folder's heading, columns, file rows, separator and the pieces of its
    // sub-folders. False when the user cancelled or an exception occurred.
    bool reportItem(TVolumeItem* item, std::string& text, bool html);
    // Children of the first listed folder with more than one child (0 until
    // one is met); the report's progress counts them in ProcessedFiles.
    int64_t ReportTopCount = 0;

    // ---- The item search
    // Starts doSearchItems for the text on a new worker thread.
    TRecoveryThread* startSearchItems(const std::string& searchText);
    // Collects every item of the result tree whose name matches the text
    // (contains it, or with ropt_FuzzySearch something close to it) in the
    // results folder below the root, which is emptied first.
    void doSearchItems(const std::string& searchText);
    // The step of the search's walk for one item.
    void matchSearchItem(TVolumeItem* item, bool& stop, bool& keep);
    // The last search text.
    std::string SearchText;

    // ---- Handlers of the parameter objects' events; each gets the object
    // being processed and the parameter object that fired the event
    // Progress of the count, save, wipe and scan: a percentage for the save
    // and the wipe (of the counted bytes, else files), -1.0 otherwise; the
    // listener's answer decides FCancelled and the parameters' Cancelled.
    void onProgress(TBaseObject* sender, TGeneralParams* params);
    // True when the operation must stop: the state the last progress call
    // left, or, for parameters without a progress handler, the answer to a
    // forced progress event.
    bool onCheckCancel(TBaseObject* sender, TGeneralParams* params);
    // Show the name being processed as the item status.
    void onItemStart(TBaseObject* sender, TGeneralParams* params);
    void onItemDone(TBaseObject* sender, TGeneralParams* params);
    // The user's answer for an existing target file (save parameters only;
    // oaNone for others).
    TOverwriteAnswer onConfirmOverwrite(TBaseObject* sender, TGeneralParams* params);
    // Asks the listener about a full destination (save parameters only; 0
    // for others); the listener may have chosen another save folder, which
    // the save goes on with. 0 go on, 1 stop.
    int32_t onCheckDiskSpace(TBaseObject* sender, TGeneralParams* params);

    // ---- Scan preparations
    // Finds the byte offset inside a disk block at which the file systems'
    // blocks begin and makes it the disk's physical block offset (and that of
    // the disk it wraps); keeps the old offset when nothing decides.
    void blockOffsetDetection(TDisk* disk);
    // The areas of the disk that no partition covers, in disk blocks.
    void createQuickScanList(TDisk* disk, std::vector<TScanRange>& list);

    // ---- Parameter objects and the rest that the operations share
    TScanParams* getScanParams() const { return FScanParams.get(); }
    TSaveParams* getSaveParams() const { return FSaveParams.get(); }
    TWipeParams* getWipeParams() const { return FWipeParams.get(); }
    TCalcOverAllSizeParams* getCalcParams() const { return FCalcParams.get(); }
    TRecoveryStatistic* getStatistic() const { return FStatistic.get(); }
    // An ext2/3 volume the running scan found: its first byte on the scanned
    // disk, its block size, its length in bytes and its blocks per group
    // (0: not known). Its files keep their block maps among their data,
    // which the carving follows.
    struct TBlockMapVolume {
        int64_t offset = 0;
        int64_t blockSize = 0;
        int64_t bytes = 0;
        int64_t blocksPerGroup = 0;
    };
    void noteBlockMapVolume(const TBlockMapVolume& volume) { FBlockMapVolumes.push_back(volume); }
    const std::vector<TBlockMapVolume>& getBlockMapVolumes() const { return FBlockMapVolumes; }
    TRawAnalyserBase* getRawAnalyser() const { return FRawAnalyser.get(); }
    uint8_t* getWorkingBuf() const { return workingBuf.get(); }
    TStopWatch& getScanStopWatch() { return FScanStopWatch; }

    // ---- Settings the user interface writes before an operation
    TScanType FScanType = scanBrowse;
    TFileSystemSet FFileSystems = 0;
    TScanTypeSet AllowedScanTypes = 0;
    // Indexed by TDiskType.
    std::array<TCacheSetting, DiskTypeCount> FCacheSettings{};
    // The read cache a carving scan runs with, at least (the disk's own
    // setting where that is larger). The file-type analysers read a file
    // they know the structure of to its end (a Java archive's entries, tens
    // of MiB) and past the scan position to find where a file ends; the scan
    // jumps over the first and reaches the second, and the save of each file
    // found reads it again: a cache that holds what they looked at, and what
    // lies behind the scan until its files are saved, has each byte come
    // from the disk once, where one of a few MiB read a card's data several
    // times over (half this size read a card's 2 GiB 1.15 times, a raw
    // image's 1.4 times). What the scan does at the cache's reach shows on a
    // disk a few times its size: a smaller one shows it on a smaller disk.
    uint64_t FCarvingScanCacheSize = uint64_t{64} << 20;
    std::string FMimeFilter;
    std::string FSaveFolder;
    // A lost-files scan that carves writes each carved file below
    // FSaveFolder as soon as it is found (on a writer thread beside the
    // scan) instead of leaving it to a save after the scan; the outcome is
    // in ProcessedFiles, ProcessedBytes and the save parameters, as after a
    // save. Other scans ignore it.
    bool FSaveWhileScanning = false;
    // The end of a scan tells the files and folders of its result as a save
    // of them all counts them: the result is listed whole once the scan has
    // put it together. A deleted-files scan lists it anyway (to find folders
    // it cannot read); a lost-files scan lists it only when this is set, as
    // the window does, since listing reads the folders of the volumes found.
    bool FCountResultAtScanEnd = false;
    std::string FTempFolder;
    TOverwriteAnswer FOverwriteAnswer = oaNone;
    // The keywords of the text filter (ropt_TextKeywordFilter): a carved
    // text is kept only when it holds one of them. Empty unless set.
    std::vector<std::string> TextKeywords;

    // The signature file the carving analyser reads (set at creation).
    const std::string& getSignatureFile() const { return FSignatureFile; }
    // The user cancelled the last operation.
    bool isCancelled() const { return FCancelled; }

    // ---- Results of the last save or wipe, for the completion message (of
    // an image restore or a disk copy: the bytes the disk took)
    int64_t ProcessedBytes = 0;
    int64_t ProcessedFiles = 0;
    // The folder below the result tree's root that holds the hits of the
    // item search; nil until a search made it, and again whenever the root
    // is replaced.
    TVolumeItem* SearchResultsFolder = nullptr;

    // ---- The scan's position, valid during a scan (and its end after it)
    int64_t getScanDiskOfs() const { return ScanDiskOfs; }
    int64_t getScanDiskBlock() const { return ScanDiskBlock; }
    int32_t getScanEngineBlockSize() const { return scanEngineBlockSize; }
    int64_t getBytesScanned() const { return FBytesScanned; }
    // What the last scan could not read of its range, and where the medium
    // stopped answering when it did (the scan stopped there).
    const TScanUnread& scanUnread() const { return FScanUnread; }
    // The folders of the last deleted-files scan's result whose entries
    // could not be read: each as "path: reason", path from the result's
    // root.
    const std::vector<std::string>& scanUnreadFolders() const { return FScanUnreadFolders; }

private:
    struct TScanRun;

    // True when a disk is open; else logs at ERROR that the operation cannot
    // start, with the reason.
    bool checkDiskOpen(const char* operation);
    // The steps of doScan.
    void prepareScanGeometry(TScanRun& run);
    void logAnalyseVolume(const TScanRun& run);
    void createScanRoot(const TScanRun& run);
    void prepareScanRange(TScanRun& run);
    void logScanSetup(const TScanRun& run);
    void prepareAnalysers(TScanRun& run);
    void scanBlocks(TScanRun& run);
    // One engine block: asks the volume, reads and analyses the block when an
    // analyser wants it, reports progress; false when the user cancelled.
    bool scanBlock(TScanRun& run);
    bool isScanAllocBlockUsed(TScanRun& run, int64_t firstAlloc, int64_t index);
    void readScanBlock(TScanRun& run);
    void analyseScanBlock(TScanRun& run);
    bool reportScanProgress(TScanRun& run);
    // The next engine block (or the next range of the quick-scan list).
    void advanceScan(TScanRun& run);
    void endScanAnalysers(TScanRun& run);
    // After the read of the current engine block: notes what it could not
    // read; false when the medium stopped answering and the scan stops.
    bool watchScanRead(TScanRun& run);
    // Whether any block after a long unreadable run still reads: one block
    // at growing distances up to the range's last, which tells a bad area
    // from a medium that stopped answering.
    bool readsFurtherOn(TScanRun& run);
    // The disk block after the last of the scan's range.
    int64_t scanRangeEnd(const TScanRun& run) const;
    // Lists every folder of the result (as the tree and the save list them)
    // and counts its files and folders into the statistic, in place of what
    // the analysers counted as they met them; with noteUnread, the folders
    // whose entries could not be read are kept for the scan's end.
    void walkScanResult(bool noteUnread);
    // Saving while scanning (FSaveWhileScanning): starts the writer when the
    // scan carves, hands it each carved file, and waits for it at the end.
    void beginSaveWhileScanning(bool carving);
    void saveWhileScanning(TVolumeItem& item, bool mayDoubtLater);
    void endSaveWhileScanning();

    // The active thread when one exists (read under the thread lock).
    TRecoveryThread* activeThread() { return getActiveRecoveryThread(); }
    void logDiskDescription(TDisk* disk);
    // ScanDiskBlock and ScanDiskOfs from ScanEngineBlock.
    void updateScanPosition();
    // The analysers of a scan, in their fixed order.
    void createScanAnalysers(bool carving, std::vector<TAbstractAnalyser*>& analysers,
                             std::vector<std::unique_ptr<TAbstractAnalyser>>& owned);
    // The result tree after a scan through the tree model, at DEBUG.
    void dumpResultTree();
    static constexpr int ResultTreeDumpDepth = 2;
    // Sets the events of a parameter object to the engine's handlers.
    void wireProgressEvents(TGeneralParams& params);
    void wireSaveEvents(TSaveParams& params);
    // The wipe report: the lines before the items, the line of the item just
    // finished (counting it), and the lines after the items.
    void writeWipeReportHead(TWipeParams& params, TVolume& volume);
    void writeWipeReportLine(TWipeParams& params);
    void writeWipeReportTail(TWipeParams& params);
    // The steps of the disk tools.
    struct TImageRun;
    struct TCleanupRun;
    struct TDiskCopyCounts {
        int64_t readFailures = 0;
        int64_t writeFailures = 0;
    };
    // The written disk's blocks may be in the engine's read cache.
    void invalidateCacheOf(TDisk* disk);
    // The chunk loop of the image creation; false when an error ended it.
    bool copyDiskToImage(TImageRun& run);
    // Writes the image's side file whole; false (with the reason logged,
    // and no file left) when it could not be.
    bool writeImageInfoFile(TImageRun& run);
    bool restoreImageBlocks(TDisk& disk, TCachedDisk& wrapper, int handle, int64_t imageSize);
    void copyDiskBlocks(TDisk& source, TDisk& destination, TDiskCopyCounts& counts);
    void refreshDiskBlocks(TDisk& disk, TDiskCopyCounts& counts);
    bool cleanupVolume(TDisk& disk, TCleanupRun& run);
    // False (and the user's cancel noted) when the user cancelled.
    bool cleanupProgress(TCleanupRun& run, const char* cancelText);
    // False when the first fill file could not be created.
    bool cleanupFillBigFiles(TCleanupRun& run);
    void cleanupFillSmallFiles(TCleanupRun& run);
    void cleanupDeleteFiles(TCleanupRun& run);
    // The translated text of the key formatted with the arguments.
    template <typename... A>
    std::string reportText(const std::string& key, const A&... args);

    std::mutex FDataLock;
    std::condition_variable FRootItemReleased;
    int32_t FRootItemUsers = 0;
    std::atomic<int64_t> FFatalErrorCounter{0};
    // Recursive: a thread being created under it may log, and the log line
    // asks for the active thread on the same thread.
    std::recursive_mutex FThreadLock;
    std::recursive_mutex FItemTreeLock;
    std::unique_ptr<TRecoveryThread> FActiveRecoveryThread;
    std::unique_ptr<TRecoveryStatistic> FStatistic;
    // Found by the running scan; emptied at its start.
    std::vector<TBlockMapVolume> FBlockMapVolumes;
    std::unique_ptr<TRecoveryMounter> FMounter;
    TStopWatch FScanStopWatch;
    TStopWatch FProgressStopWatch;
    std::atomic<IRecoveryEventListener*> FListener{nullptr};
    std::atomic<IMainThreadDispatcher*> FDispatcher{nullptr};
    TMicrosecondClock FClock;
    int64_t FDiskWipeFailedBlock = -1;
    int64_t FDiskWipeUnwipedBlocks = 0;
    std::string FImageDigest;
    int64_t FImageUnreadableSectors = 0;
    std::vector<TSaveLeftover> FImageLeftovers;
    TScanUnread FScanUnread;
    std::vector<std::string> FScanUnreadFolders;
    std::unique_ptr<TCachedDisk> FDisk;
    std::string FDiskError;
    std::string FSignatureFile;
    bool FCancelled = false;
    TDisk* FDestDisk = nullptr;
    std::unique_ptr<TVolumeItem> FRootItem;
    std::vector<std::unique_ptr<TVolume>> FVolumes;
    TDataBlock FDataBlock;
    std::unique_ptr<TVolume> AnalyseVolume;
    TFileSystemType AnalyseVolumeFSType = fsNone;
    TRecoveryOptions FOptions = 0;
    std::unique_ptr<TRawAnalyserBase> FRawAnalyser;
    std::unique_ptr<uint8_t[]> workingBuf;
    std::unique_ptr<TWipeParams> FWipeParams;
    std::unique_ptr<TCalcOverAllSizeParams> FCalcParams;
    std::unique_ptr<TSaveParams> FSaveParams;
    std::unique_ptr<TScanParams> FScanParams;
    std::unique_ptr<TScanSaver> FScanSaver;
    double FScanSaveSeconds = 0.0;

    // ---- Scan state
    int64_t ScanDiskOfs = 0;
    int64_t FBytesScanned = 0;
    int64_t ScanDiskBlock = 0;
    int32_t diskBlocksPerScanEngineBlock = 0;
    bool FBlockUsed = false;
    int32_t scanEngineBlockSize = 0;
    int64_t FScanEngineBlockCount = 0;
    int64_t ScanEngineBlock = 0;
    int64_t ScanEngineFirstDiskBlock = 0;
};

}  // namespace kv
