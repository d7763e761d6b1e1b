#include "engine/recovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "disks/disks.h"
#include "engine/recoverythreads.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/powermng.h"
#include "foundation/speedometer.h"

namespace kv {

TScanParams::TScanParams(TRecoveryOptions options) : TGeneralParams("TScanParams", options) {}

void TScanParams::setScanRangePercent(const TDisk& disk, uint8_t startPercent, uint8_t endPercent) {
    Log(TLogLevel::DEBUG, "setScanRangePercent %d-%d%%", startPercent, endPercent);
    const int64_t size = disk.getSize();
    // size * percent div 100 without the product overflowing on huge disks.
    auto share = [size](int64_t percent) {
        return (size / 100) * percent + (size % 100) * percent / 100;
    };
    setScanRangeOfs(disk, share(startPercent), share(endPercent));
}

void TScanParams::setScanRangeOfs(const TDisk& disk, int64_t startOfs, int64_t endOfs) {
    Log(TLogLevel::DEBUG, "setScanRangeOfs %d-%d%%", startOfs, endOfs);
    if (startOfs >= endOfs) {
        return;
    }
    const int64_t size = disk.getSize();
    const int64_t start = std::clamp<int64_t>(startOfs, 0, size);
    const int64_t end = std::min(endOfs, size);
    // A range wholly outside the disk would come out empty, which the scan
    // takes for "the whole disk".
    if (start >= end) {
        return;
    }
    ScanStartOfs = start;
    ScanEndOfs = end;
}

TAbstractAnalyser::~TAbstractAnalyser() {
    Finished = true;
    Log(TLogLevel::INFO, "freeing %s", ClassName());
}

// ---- Worker threads ----------------------------------------------------------------

void TManualResetEvent::signal() {
    {
        std::lock_guard guard(lock_);
        signalled_ = true;
    }
    changed_.notify_all();
}

void TManualResetEvent::reset() {
    std::lock_guard guard(lock_);
    signalled_ = false;
}

void TManualResetEvent::wait(const std::function<bool()>& stop) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return signalled_ || stop(); });
}

void TManualResetEvent::wake() {
    // Taking the lock orders the waker's change of the stop condition before
    // the waiter's next test of it.
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
}

TRecoveryThread::TRecoveryThread(const char* className, TRecovery* recovery)
    : TBaseObject(className), recovery_(recovery) {
    Log(TLogLevel::INFO, "TRecoveryThread.Create");
    powerManagement.StartActivity();
    stopOSUpdater();
    Log(TLogLevel::INFO, "powerManagement.StartActivity / stopOSUpdater: done");
}

TRecoveryThread::~TRecoveryThread() {
    WaitFor();
}

void TRecoveryThread::Start() {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, StackSize);
        if (rc == 0) {
            rc = pthread_create(&thread_, &attr, &TRecoveryThread::threadEntry, this);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        Log(TLogLevel::ERROR, "cannot start the worker thread (error %d)", rc);
        // Nothing runs: the activity ends and the engine need not wait.
        powerManagement.StopActivity();
        finished_ = true;
        return;
    }
    started_ = true;
}

void* TRecoveryThread::threadEntry(void* self) {
    auto* thread = static_cast<TRecoveryThread*>(self);
    try {
        thread->Execute();
    } catch (...) {
        // Only a listener that raises from the finished event gets here; the
        // engine must still see the end.
        thread->finished_ = true;
    }
    return nullptr;
}

void TRecoveryThread::WaitFor() {
    if (started_ && !joined_) {
        pthread_join(thread_, nullptr);
        joined_ = true;
    }
}

void TRecoveryThread::Terminate() {
    terminated_ = true;
    pauseEvent_.wake();
}

void TRecoveryThread::pause() {
    // A resume without a pause must not leave the event signalled, or this
    // pause would pass unnoticed.
    pauseEvent_.reset();
    pauseRequested_ = true;
}

void TRecoveryThread::resume() {
    pauseEvent_.signal();
}

void TRecoveryThread::runOperation(const std::function<void()>& operation,
                                   std::string_view exceptionFormat) {
    try {
        operation();
    } catch (const std::exception& e) {
        recovery_->incFatalErrorCounter();
        Log(TLogLevel::ERROR, exceptionFormat, std::string(e.what()));
    } catch (...) {
        recovery_->incFatalErrorCounter();
        Log(TLogLevel::ERROR, exceptionFormat, std::string("unknown exception"));
    }
    operationDone_ = true;
    recovery_->fireRecoveryThreadFinishedEvent(this);
    // Without a listener nobody delivered the finished event; the machine may
    // sleep again all the same.
    if (!activityStopped_) {
        powerManagement.StopActivity();
        activityStopped_ = true;
    }
    finished_ = true;
}

void TRecoveryThread::syncCall(const std::function<void()>& call) {
    IMainThreadDispatcher* dispatcher = recovery_->getDispatcher();
    if (dispatcher == nullptr || dispatcher->isMainThread()) {
        calledDirectly_ = true;
        call();
        return;
    }
    calledDirectly_ = false;
    dispatcher->runBlocking(call);
}

void TRecoveryThread::postCall(std::function<void()> call) {
    IMainThreadDispatcher* dispatcher = recovery_->getDispatcher();
    if (dispatcher == nullptr || dispatcher->isMainThread()) {
        call();
        return;
    }
    dispatcher->post(std::move(call));
}

bool TRecoveryThread::syncRecoveryProgress(double percent) {
    if (pauseRequested_) {
        pauseEvent_.wait([this] { return terminated_.load(); });
        pauseEvent_.reset();
        pauseRequested_ = false;
    }
    bool answer = true;
    if (terminated_) {
        answer = false;
    } else {
        syncCall([&] {
            if (IRecoveryEventListener* listener = recovery_->getListener()) {
                answer = listener->RecoveryProgress(percent);
            }
        });
    }
    powerManagement.UpdateActivity();
    return answer;
}

void TRecoveryThread::syncRecoveryLogMessage(int32_t level, const std::string& text) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, level, text] { listener->RecoveryLogMessage(level, text); });
    }
}

void TRecoveryThread::RecoveryThreadFinished() {
    Log(TLogLevel::INFO, "TRecoveryThread.RecoveryThreadFinished: powerManagement.StopActivity...");
    powerManagement.StopActivity();
    activityStopped_ = true;
    Log(TLogLevel::INFO, "done");
    syncCall([this] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->RecoveryThreadFinished(this);
        }
    });
}

void TRecoveryThread::syncRecoveryItemStatus(const std::string& text) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, text] { listener->RecoveryItemStatus(text); });
    }
}

void TRecoveryThread::syncRecoveryInfoMsg(const std::string& text, int32_t code) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, text, code] { listener->RecoveryInfoMsg(text, code); });
    }
}

int32_t TRecoveryThread::syncRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    int32_t answer = 1;
    syncCall([&] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            answer = listener->RecoveryDiskFull(fileName, bytesNeeded);
        }
    });
    return answer;
}

void TRecoveryThread::syncRecoveryStatistics(TRecoveryStatistic* statistic) {
    IRecoveryEventListener* listener = recovery_->getListener();
    if (listener == nullptr || statistic == nullptr) {
        return;
    }
    // The worker goes on counting: the main thread gets the figures of now.
    auto copy = std::make_shared<TRecoveryStatistic>();
    copy->TotalFilesFound = statistic->TotalFilesFound;
    copy->TotalFoldersFound = statistic->TotalFoldersFound;
    copy->TotalVolumesFound = statistic->TotalVolumesFound;
    copy->TotalDisksFound = statistic->TotalDisksFound;
    copy->TotalBytesFound = statistic->TotalBytesFound;
    postCall([listener, copy] { listener->RecoveryStatistics(copy.get()); });
}

TOverwriteAnswer TRecoveryThread::syncRecoveryConfirmOverwrite(const std::string& fileName) {
    TOverwriteAnswer answer = oaYes;
    syncCall([&] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            answer = listener->RecoveryConfirmOverwrite(fileName);
        }
    });
    return answer;
}

void TRecoveryThread::syncDiskListChanged() {
    syncCall([this] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->diskListChanged();
        }
    });
}

void TRecoveryThread::syncRecoveryItemAdded(TVolumeItem* item) {
    syncCall([this, item] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->RecoveryItemAdded(item);
        }
    });
}

// ---- The engine -------------------------------------------------------------------

namespace {

std::string addressText(const void* p) {
    return Format("%p", p);
}

constexpr int32_t kCacheRounding = 4096;

// The result tree takes over the root item of the volume it shows: a root
// made with createRootItem is handed over by the volume; a reader's own root
// class is adopted, on the readers' rule that a root which a tree holds is
// freed by that tree, and the engine always frees its tree before the volume.
std::unique_ptr<TVolumeItem> takeVolumeRoot(TVolume* volume) {
    if (volume == nullptr) {
        return nullptr;
    }
    if (std::unique_ptr<TVolumeItem> root = volume->releaseRootItem()) {
        return root;
    }
    TVolumeItem* root = volume->getRootItem();
    if (root == nullptr || root->getParent() != nullptr) {
        return nullptr;
    }
    return std::unique_ptr<TVolumeItem>(root);
}

// File systems to scan for by default.
constexpr TFileSystemSet kOpticalFileSystems = fileSystemBit(fsISO) | fileSystemBit(fsRaw);
constexpr TFileSystemSet kDefaultFileSystems = fileSystemBit(fsFAT) | fileSystemBit(fsHFS) |
                                               fileSystemBit(fsNTFS) | fileSystemBit(fsEXT2) |
                                               fileSystemBit(fsRaw) | fileSystemBit(fsExFAT);
constexpr TScanTypeSet kAlwaysAllowedScans =
    scanTypeBit(scanDeletedFiles) | scanTypeBit(scanLostFiles) | scanTypeBit(scanDiskDiags) |
    scanTypeBit(scanDiskTools);

}  // namespace

TRecovery::TRecovery(TMicrosecondClock clock)
    : TBaseObject("TRecovery"), FScanStopWatch(clock), FProgressStopWatch(clock), FClock(clock) {
    FSignatureFile = GetResourceFilePath("kvsig", "dat", "");
    if (FSignatureFile.empty()) {
        FSignatureFile = "kvsig.dat";
    }

    setOption(false, ropt_CheckDiskFullOnSave);
    setOption(true, ropt_AutoAddBadBlocks);
    setOption(true, ropt_AutoSkipBadBlocks);
    setOption(false, ropt_FastSkipBadBlocks);
    setOption(true, ropt_AutoRename);
    FOverwriteAnswer = oaNone;
    setOption(true, ropt_DetDelInLostFileScan);

    FVolumes.reserve(16);
    setOption(false, ropt_FuzzySearch);

    setOption(false, ropt_TextAnalyser | ropt_TextKeywordFilter);
    setOption(true, ropt_LimitMaxLostFileSize | ropt_LimitMinLostFileSize);
    setOption(false, ropt_AutoConcatBrokenVideoStreams | ropt_OnlyRootItemsLostFileScan);
    setOption(true, ropt_IgnoreAllErrors | ropt_UseOverallSize);
    setOption(false, ropt_AutoOverwrite);

    FCacheSettings[static_cast<int>(TDiskType::Unknown)] = {4194304, 262144};
    FCacheSettings[static_cast<int>(TDiskType::Removable)] = {4194304, 262144};
    FCacheSettings[static_cast<int>(TDiskType::CD_DVD)] = {4194304, 262144};
    FCacheSettings[static_cast<int>(TDiskType::Fixed)] = {8388608, 524288};
    FRawAnalyser = createRawAnalyserInstance(this);
    // Without a carving library the switch keeps the value a new carving
    // analyser would have.
    setOption(FRawAnalyser ? FRawAnalyser->UseSigMatcher : true, ropt_UseSigMatcherInRawAnalyser);

    FScanStopWatch.Start();

    workingBuf.reset(new (std::nothrow) uint8_t[FWorkingBufSize]);
    if (!workingBuf) {
        RaiseError(
            EFatalError(Format("Error allocating %d bytes for workingBuf", FWorkingBufSize)));
    }

    FTempFolder = GetAllowedDataWritePath(TDataWritePathType::dwptTempData);
    FSaveFolder = GetAllowedDataWritePath(TDataWritePathType::dwptSave);

    setOption(false, ropt_AutoBlockOffsetDetection);

    FWipeParams = std::make_unique<TWipeParams>(workingBuf.get(), FWorkingBufSize, FOptions);
    FWipeParams->reset();
    wireProgressEvents(*FWipeParams);
    FWipeParams->OnItemStart = [this](TBaseObject* s, TGeneralParams* p) { onItemStart(s, p); };
    FCalcParams = std::make_unique<TCalcOverAllSizeParams>(FOptions);
    FCalcParams->reset();
    wireProgressEvents(*FCalcParams);
    FSaveParams = std::make_unique<TSaveParams>(workingBuf.get(), FWorkingBufSize, FOptions);
    FSaveParams->reset();
    wireProgressEvents(*FSaveParams);
    FSaveParams->OnConfirmOverwrite = [this](TBaseObject* s, TGeneralParams* p) {
        return onConfirmOverwrite(s, p);
    };
    FSaveParams->OnCheckDiskSpace = [this](TBaseObject* s, TGeneralParams* p) {
        return onCheckDiskSpace(s, p);
    };
    FScanParams = std::make_unique<TScanParams>(FOptions);
    FScanParams->reset();
    wireProgressEvents(*FScanParams);
    FScanParams->OnItemDone = [this](TBaseObject* s, TGeneralParams* p) { onItemDone(s, p); };

    FStatistic = std::make_unique<TRecoveryStatistic>();
    FMounter = std::make_unique<TRecoveryMounter>(FScanParams.get());
}

TRecovery::~TRecovery() {
    Log(TLogLevel::INFO, "destroy");
    waitForActiveRecoveryThread();
    setDisk(nullptr);
    // Whatever setDisk did not have to free (no disk was ever selected).
    deleteRootItem();
    AnalyseVolume.reset();
    FWipeParams.reset();
    FCalcParams.reset();
    FSaveParams.reset();
    FScanParams.reset();
    workingBuf.reset();
    FRawAnalyser.reset();
    FDataBlock.release();
    FVolumes.clear();
    FStatistic.reset();
    FMounter.reset();
}

// ---- Worker thread and errors

TRecoveryThread* TRecovery::getActiveRecoveryThread() {
    std::lock_guard guard(FThreadLock);
    return FActiveRecoveryThread.get();
}

void TRecovery::waitForActiveRecoveryThread() {
    Log(TLogLevel::INFO, "waitForActiveRecoveryThread");
    TRecoveryThread* thread = getActiveRecoveryThread();
    if (thread == nullptr) {
        return;
    }
    Log(TLogLevel::INFO, "Waiting for active recovery thread to finish");
    thread->Terminate();
    thread->resume();
    while (!thread->isFinished()) {
        if (IMainThreadDispatcher* dispatcher = getDispatcher()) {
            dispatcher->processPendingEvents();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The body may still be writing its last log line.
    thread->WaitFor();
    Log(TLogLevel::INFO, "active recovery thread finished");
    std::unique_ptr<TRecoveryThread> finished;
    {
        std::lock_guard guard(FThreadLock);
        finished = std::move(FActiveRecoveryThread);
    }
    // Freed outside the lock: the thread may still log its last lines, and
    // each line asks for the active thread.
    finished.reset();
}

TRecoveryThread* TRecovery::startRecoveryThread(
    const std::function<std::unique_ptr<TRecoveryThread>()>& create) {
    waitForActiveRecoveryThread();
    {
        std::lock_guard guard(FThreadLock);
        FActiveRecoveryThread = create();
    }
    return getActiveRecoveryThread();
}

void TRecovery::resetFatalErrorCounter() {
    Log(TLogLevel::INFO, "resetFatalErrorCounter");
    FFatalErrorCounter = 0;
}

// ---- Disks and volumes

void TRecovery::logDiskDescription(TDisk* disk) {
    Log(TLogLevel::INFO, "%s (%s), disktype=%d, devicePath=%s, mountpoint=%s", disk->getName(),
        getDiskClassName(disk), static_cast<int32_t>(disk->getDiskType()), disk->getDevicePath(),
        disk->getMountPoint());
}

bool TRecovery::setDisk(TDisk* disk) {
    if (disk == nullptr && !FDisk) {
        return true;
    }
    bool result = true;
    Log(TLogLevel::INFO, "setDisk=%s", addressText(disk));
    if (disk != nullptr) {
        logDiskDescription(disk);
    }
    deleteRootItem();
    AnalyseVolume.reset();
    AnalyseVolumeFSType = fsNone;

    if (FDisk) {
        Log(TLogLevel::INFO, "closing disk (%s)", FDisk->getName());
        FDisk->close();
        // The wrapped disk is the disk manager's; only the cache goes.
        FDisk.reset();
    }

    std::unique_ptr<TCachedDisk> cached;
    if (disk != nullptr) {
        disk->setAutoAddBadBlocks(hasOption(ropt_AutoAddBadBlocks));
        disk->setAutoSkipBadBlocks(hasOption(ropt_AutoSkipBadBlocks));
        disk->setFastSkipBadBlocks(hasOption(ropt_FastSkipBadBlocks));
        int typeIndex = static_cast<int>(disk->getDiskType());
        if (typeIndex < 0 || typeIndex >= DiskTypeCount) {
            typeIndex = static_cast<int>(TDiskType::Unknown);
        }
        const TCacheSetting& setting = FCacheSettings[typeIndex];
        const int32_t cacheSize = setting.cacheSize / kCacheRounding * kCacheRounding;
        const int32_t readAheadSize = setting.readAheadSize / kCacheRounding * kCacheRounding;
        Log(TLogLevel::INFO, "setDisk: %s, cacheSize=%d, ReadAheadSize=%d", disk->getName(),
            cacheSize, readAheadSize);
        cached = std::make_unique<TCachedDisk>(disk, static_cast<uint32_t>(std::max(cacheSize, 0)),
                                               static_cast<uint32_t>(std::max(readAheadSize, 0)));
        if (!cached->open(false)) {
            Log(TLogLevel::ERROR, "Error opening cached disk for %s.", disk->getName());
            result = false;
        }
    }

    FDisk = std::move(cached);
    if (FDisk) {
        FScanParams->setScanRangePercent(*FDisk, 0, 100);
        FFileSystems =
            FDisk->getDiskType() == TDiskType::CD_DVD ? kOpticalFileSystems : kDefaultFileSystems;
        TScanTypeSet allowed = kAlwaysAllowedScans;
        const bool whole = FDisk->isWholePhysicalDisk();
        const TDiskType type = FDisk->getDiskType();
        if (!whole || type == TDiskType::CD_DVD || type == TDiskType::Unknown) {
            allowed |= scanTypeBit(scanBrowse);
            if (!FDisk->getMountPoint().empty()) {
                allowed |= scanTypeBit(scanWipe);
            }
        }
        if (whole) {
            allowed |= scanTypeBit(scanLostVolumes);
        }
        AllowedScanTypes = allowed;
    }
    return result;
}

bool TRecovery::setDestDisk(TDisk* disk) {
    if (disk != FDestDisk) {
        FDestDisk = disk;
        Log(TLogLevel::INFO, "setDestDisk=%s", addressText(disk));
        if (disk != nullptr) {
            logDiskDescription(disk);
        }
    }
    return true;
}

void TRecovery::openDiskAsVolume(bool addRootItem) {
    Log(TLogLevel::DEBUG, "openDiskAsVolume");
    if (!FDisk) {
        Log(TLogLevel::ERROR, "error: no disk selected");
        return;
    }
    FDisk->invalidate();
    deleteRootItem();
    AnalyseVolume.reset();
    AnalyseVolumeFSType = fsNone;
    TFileSystemType type = fsNone;
    std::unique_ptr<TVolume> volume;
    const bool mounted = FMounter->automount(FDisk.get(), addRootItem, type, volume);
    AnalyseVolume = std::move(volume);
    AnalyseVolumeFSType = type;
    if (!mounted) {
        // The scan still needs a volume to ask about allocation blocks; an
        // unmounted one of the last type tried answers for none.
        AnalyseVolume = createVolumeInstance(AutomountOrder[AutomountOrderCount - 1], FDisk.get(),
                                             FScanParams.get());
    }
    setRootItem(takeVolumeRoot(AnalyseVolume.get()));
    Log(TLogLevel::INFO, "openDiskAsVolume: automount result=%d", mounted ? 1 : 0);
}

void TRecovery::openDiskAsOSVolume(bool /*addRootItem*/) {
    Log(TLogLevel::DEBUG, "openDiskAsOSVolume");
    if (!FDisk) {
        Log(TLogLevel::ERROR, "error: no disk selected");
        return;
    }
    deleteRootItem();
    FDisk->invalidate();
    AnalyseVolume.reset();
    AnalyseVolumeFSType = fsNone;
    // The operating system's view of a volume is only useful with its tree.
    std::unique_ptr<TVolume> volume;
    const bool mounted = FMounter->mountAs(FDisk.get(), true, fsOS, volume);
    AnalyseVolume = std::move(volume);
    if (mounted) {
        AnalyseVolumeFSType = fsOS;
        setRootItem(takeVolumeRoot(AnalyseVolume.get()));
    }
    Log(TLogLevel::INFO, "openDiskAsOSVolume: mount result=%d", mounted ? 1 : 0);
}

TVolume* TRecovery::addVolume(TFileSystemType fsType, std::unique_ptr<TVolume> volume) {
    TVolumeItem* root = getRootItem();
    if (root == nullptr) {
        Log(TLogLevel::ERROR, "engine error: FRootItem=nil");
        return nullptr;
    }
    const std::string name = "Volume " + std::to_string(FVolumes.size() + 1);
    if (!volume) {
        volume = createVolumeInstance(fsType, FDisk.get(), FScanParams.get());
        if (!volume) {
            return nullptr;
        }
    }
    TVolume* added = volume.get();
    FVolumes.push_back(std::move(volume));
    if (added->getRootItem() == nullptr) {
        added->createRootItem(name);
    }
    root->addChild(added->getRootItem());
    Log(TLogLevel::INFO, "addVolume (#%d): %s (%s)", static_cast<int64_t>(FVolumes.size()),
        added->getName(), addressText(added));
    return added;
}

TVolume* TRecovery::getVolume(size_t index) const {
    return index < FVolumes.size() ? FVolumes[index].get() : nullptr;
}

// ---- Result tree

void TRecovery::useRootItem(bool inUse) {
    std::lock_guard guard(FDataLock);
    if (inUse) {
        ++FRootItemUsers;
    } else if (FRootItemUsers > 0) {
        --FRootItemUsers;
    }
    if (FRootItemUsers == 0) {
        FRootItemReleased.notify_all();
    }
}

int32_t TRecovery::getRootItemUsers() {
    std::lock_guard guard(FDataLock);
    return FRootItemUsers;
}

std::unique_ptr<TVolumeItem> TRecovery::setRootItem(std::unique_ptr<TVolumeItem> item) {
    Log(TLogLevel::INFO, "setRootItem (%s)", addressText(item.get()));
    std::unique_lock guard(FDataLock);
    FRootItemReleased.wait(guard, [this] { return FRootItemUsers == 0; });
    std::swap(FRootItem, item);
    // The search folder belonged to the tree that goes.
    SearchResultsFolder = nullptr;
    return item;
}

TVolumeItem* TRecovery::getRootItem() {
    std::lock_guard guard(FDataLock);
    return FRootItem.get();
}

void TRecovery::deleteRootItem() {
    TVolumeItem* root = getRootItem();
    Log(TLogLevel::INFO, "deleteRootItem (%s)", addressText(root));
    if (root != nullptr) {
        Log(TLogLevel::INFO, "freeing %s (%s, %s)", root->getName(), root->ClassName(),
            addressText(root));
        std::unique_ptr<TVolumeItem> old = setRootItem(nullptr);
        old.reset();
    }
    while (!FVolumes.empty()) {
        std::unique_ptr<TVolume> volume = std::move(FVolumes.back());
        FVolumes.pop_back();
        Log(TLogLevel::INFO, "-------------freeing volume %s (%s, %s)---------------",
            volume->getName(), volume->ClassName(), addressText(volume.get()));
        volume.reset();
    }
}

// ---- Options

void TRecovery::setOption(bool on, TRecoveryOptions bits) {
    FOptions = on ? (FOptions | bits) : (FOptions & ~bits);
}

// ---- Events

bool TRecovery::fireProgressEvent(bool force, double percent) {
    FProgressStopWatch.Stop();
    if (!force && FProgressStopWatch.ElapsedMilliSeconds() < ProgressIntervalMs) {
        return true;
    }
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return true;
    }
    bool result = true;
    if (TRecoveryThread* thread = activeThread()) {
        result = thread->syncRecoveryProgress(percent);
    } else {
        result = listener->RecoveryProgress(percent);
    }
    FProgressStopWatch.Start();
    return result;
}

void TRecovery::fireRecoveryLogMessage(int32_t level, const std::string& text) {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    {
        // Any thread logs: the lock keeps the thread object alive while the
        // line is handed to it (handing over never waits).
        std::lock_guard guard(FThreadLock);
        if (TRecoveryThread* thread = FActiveRecoveryThread.get()) {
            thread->syncRecoveryLogMessage(level, text);
            return;
        }
    }
    listener->RecoveryLogMessage(level, text);
}

void TRecovery::fireRecoveryItemAdded(TVolumeItem* item) {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    if (TRecoveryThread* thread = activeThread()) {
        thread->syncRecoveryItemAdded(item);
    } else {
        listener->RecoveryItemAdded(item);
    }
}

TOverwriteAnswer TRecovery::fireRecoveryConfirmOverwrite(const std::string& fileName) {
    if (hasOption(ropt_AutoOverwrite)) {
        return oaYes;
    }
    if (FOverwriteAnswer == oaYesToAll) {
        return oaYes;
    }
    if (FOverwriteAnswer == oaNoToAll) {
        return oaNo;
    }
    TOverwriteAnswer answer = oaYes;
    if (IRecoveryEventListener* listener = getListener()) {
        if (TRecoveryThread* thread = activeThread()) {
            answer = thread->syncRecoveryConfirmOverwrite(fileName);
        } else {
            answer = listener->RecoveryConfirmOverwrite(fileName);
        }
    }
    FOverwriteAnswer = answer;
    return answer;
}

void TRecovery::fireRecoveryItemStatus(const std::string& text) {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    if (TRecoveryThread* thread = activeThread()) {
        thread->syncRecoveryItemStatus(text);
    } else {
        listener->RecoveryItemStatus(text);
    }
}

void TRecovery::fireDiskListChanged() {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    if (TRecoveryThread* thread = activeThread()) {
        thread->syncDiskListChanged();
    } else {
        listener->diskListChanged();
    }
}

void TRecovery::fireRecoveryThreadFinishedEvent(TRecoveryThread* /*thread*/) {
    Log(TLogLevel::INFO, "fireRecoveryThreadFinishedEvent");
    if (getListener() == nullptr) {
        return;
    }
    if (TRecoveryThread* active = activeThread()) {
        active->RecoveryThreadFinished();
    }
}

void TRecovery::fireRecoveryInfoMsg(const std::string& text, int32_t code) {
    Log(TLogLevel::INFO, "fireRecoveryInfoMsg");
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    if (TRecoveryThread* thread = activeThread()) {
        thread->syncRecoveryInfoMsg(text, code);
    } else {
        listener->RecoveryInfoMsg(text, code);
    }
}

int32_t TRecovery::fireRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    Log(TLogLevel::INFO, "fireRecoveryDiskFull");
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return 1;
    }
    if (TRecoveryThread* thread = activeThread()) {
        return thread->syncRecoveryDiskFull(fileName, bytesNeeded);
    }
    return listener->RecoveryDiskFull(fileName, bytesNeeded);
}

void TRecovery::fireRecoveryStatistics(TRecoveryStatistic* statistic) {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return;
    }
    if (TRecoveryThread* thread = activeThread()) {
        thread->syncRecoveryStatistics(statistic);
    } else {
        listener->RecoveryStatistics(statistic);
    }
}

std::string TRecovery::translate(const std::string& key) {
    IRecoveryEventListener* listener = getListener();
    if (listener == nullptr) {
        return key;
    }
    std::string text;
    listener->RecoveryTranslate(key, text);
    return text;
}

// ---- The save ----------------------------------------------------------------------------

void TRecovery::wireProgressEvents(TGeneralParams& params) {
    params.OnProgress = [this](TBaseObject* s, TGeneralParams* p) { onProgress(s, p); };
    params.OnCheckCancel = [this](TBaseObject* s, TGeneralParams* p) {
        return onCheckCancel(s, p);
    };
}

void TRecovery::wireSaveEvents(TSaveParams& params) {
    wireProgressEvents(params);
    params.OnItemStart = [this](TBaseObject* s, TGeneralParams* p) { onItemStart(s, p); };
    params.OnItemDone = [this](TBaseObject* s, TGeneralParams* p) { onItemDone(s, p); };
    params.OnConfirmOverwrite = [this](TBaseObject* s, TGeneralParams* p) {
        return onConfirmOverwrite(s, p);
    };
    params.OnCheckDiskSpace = [this](TBaseObject* s, TGeneralParams* p) {
        return onCheckDiskSpace(s, p);
    };
}

void TRecovery::onProgress(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params == nullptr) {
        return;
    }
    double percent = -1.0;
    if (dynamic_cast<TSaveParams*>(params) != nullptr ||
        dynamic_cast<TWipeParams*>(params) != nullptr) {
        if (FCalcParams->TotalBytes > 0) {
            percent = static_cast<double>(static_cast<uint64_t>(params->ProcessedBytes) * 100) /
                      static_cast<double>(static_cast<uint64_t>(FCalcParams->TotalBytes));
        } else if (FCalcParams->FileCount > 0) {
            percent = static_cast<double>(static_cast<uint64_t>(params->ProcessedFiles) * 100) /
                      static_cast<double>(static_cast<uint64_t>(FCalcParams->FileCount));
        }
    }
    const bool goOn = fireProgress(percent);
    FCancelled = !goOn;
    params->Cancelled = FCancelled;
}

bool TRecovery::onCheckCancel(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params == nullptr) {
        return false;
    }
    bool cancelled = false;
    if (params->OnProgress) {
        cancelled = params->Cancelled;
    } else {
        cancelled = !fireProgressEvent(true, -1.0);
        FCancelled = cancelled;
        params->Cancelled = cancelled;
    }
    if (cancelled) {
        Log(TLogLevel::INFO, "----!!!! User canceled operation !!!!!----");
    }
    return cancelled;
}

void TRecovery::onItemStart(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params != nullptr) {
        fireRecoveryItemStatus(params->CurrentName);
    }
}

void TRecovery::onItemDone(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params != nullptr) {
        fireRecoveryItemStatus(params->CurrentName);
    }
}

TOverwriteAnswer TRecovery::onConfirmOverwrite(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (dynamic_cast<TSaveParams*>(params) == nullptr) {
        return oaNone;
    }
    return fireRecoveryConfirmOverwrite(params->CurrentName);
}

int32_t TRecovery::onCheckDiskSpace(TBaseObject* /*sender*/, TGeneralParams* params) {
    auto* save = dynamic_cast<TSaveParams*>(params);
    if (save == nullptr) {
        return 0;
    }
    const int64_t needed = save->CurrentItem != nullptr ? save->CurrentItem->getSize() : 0;
    const int32_t answer = fireRecoveryDiskFull(save->CurrentName, needed);
    // The listener may have chosen another folder for the rest of the save.
    save->DestinationFolder = FSaveFolder;
    return answer;
}

TRecoveryThread* TRecovery::startSave(const TVolumeItemList& items) {
    return startRecoveryThread([this, &items] { return TSaveRecoveryThread::create(this, items); });
}

void TRecovery::doSave(TVolumeItemList& items) {
    Log(TLogLevel::INFO, "doSave %d selected item(s) to %s", items.count(), FSaveFolder);
    FOverwriteAnswer = oaNone;
    fireProgress(-1.0);

    if (hasOption(ropt_UseOverallSize)) {
        FCancelled = false;
        FCalcParams->reset();
        items.calcOverallSize(*FCalcParams);
        if (FCalcParams->Cancelled) {
            return;
        }
        // A save folder that does not exist yet is measured on the file
        // system that will hold it.
        int64_t total = 0;
        int64_t free = 0;
        GetSaveFolderDiskSpace(FSaveFolder, total, free);
        Log(TLogLevel::INFO,
            "overallSize = %d MB; overAllCount=%d files; freeSpace=%d MB; totalSpace=%d MB; "
            "CheckDiskFullOnSave=%d",
            FCalcParams->TotalBytes >> 20, FCalcParams->FileCount, free / 1048576, total / 1048576,
            hasOption(ropt_CheckDiskFullOnSave) ? 1 : 0);
        if (hasOption(ropt_CheckDiskFullOnSave)) {
            GetSaveFolderDiskSpace(FSaveFolder, total, free);
            if (FCalcParams->TotalBytes > free) {
                Log(TLogLevel::ERROR,
                    "no enough disk space for saving files (freespace=%d, overAllSize=%d)!", free,
                    FCalcParams->TotalBytes);
                return;
            }
        }
    } else {
        // No count: totals left by an earlier save or wipe would turn the
        // progress figures of this save into nonsense.
        FCalcParams->reset();
    }

    FSaveParams->reset();
    FSaveParams->DestinationFolder = FSaveFolder;
    FSaveParams->Options = FOptions;
    wireSaveEvents(*FSaveParams);

    FCancelled = false;
    FScanStopWatch.Start();
    items.saveItems(*FSaveParams);
    ProcessedFiles = FSaveParams->ProcessedFiles;
    ProcessedBytes = FSaveParams->ProcessedBytes;
    Log(TLogLevel::INFO, "saving done: cancelOperation=%d", FSaveParams->Cancelled ? 1 : 0);
}

// ---- Block-offset detection ------------------------------------------------------------

namespace {

constexpr uint32_t kDetectBufferBytes = 2097152;
constexpr int64_t kMinDetectBlocks = 100000;
// The ext2/3 superblock and the HFS+ volume header lie this far into their
// volume.
constexpr uint32_t kSuperblockOffset = 1024;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A window of the read buffer: every test asks for the bytes it reads, and a
// test whose bytes lie beyond the buffer does not match.
struct TProbe {
    const uint8_t* data;
    size_t size;
    size_t p;
    bool has(size_t offset, size_t count) const { return p + offset + count <= size; }
    const uint8_t* at(size_t offset) const { return data + p + offset; }
    bool bytesAre(size_t offset, const char* text, size_t count) const {
        return has(offset, count) && std::memcmp(at(offset), text, count) == 0;
    }
};

enum class TSignatureHit { none, itemStart, ntfsBoot, fatBoot, hfsHeader, ext2Superblock };

TSignatureHit testSignatures(const TProbe& probe, TFileSystemSet fileSystems) {
    // Most positions hold none of the first bytes and no ext2 magic: they are
    // passed over after two byte compares.
    const uint8_t first = probe.data[probe.p];
    const bool ext2Candidate = probe.has(0x4C, 4) && probe.at(0x38)[0] == 0x53;
    if (first != 'I' && first != 'F' && first != 0xEB && first != 'H' && first != 0xFF &&
        !ext2Candidate) {
        return TSignatureHit::none;
    }
    const bool ntfs = (fileSystems & fileSystemBit(fsNTFS)) != 0;
    if (ntfs && (probe.bytesAre(0, "INDX", 4) || probe.bytesAre(0, "FILE", 4))) {
        return TSignatureHit::itemStart;
    }
    if (first == 0xEB && probe.has(0x1FE, 2) && probe.at(0x1FE)[0] == 0x55 &&
        probe.at(0x1FE)[1] == 0xAA) {
        const uint8_t second = probe.at(1)[0];
        if (ntfs && second == 0x52 && probe.bytesAre(3, "NTFS", 4)) {
            return TSignatureHit::ntfsBoot;
        }
        if ((fileSystems & fileSystemBit(fsFAT)) != 0 && second == 0x58 &&
            (probe.bytesAre(3, "MSDOS", 5) || probe.bytesAre(3, "MSWIN", 5))) {
            return TSignatureHit::fatBoot;
        }
    }
    if (first == 'H' && (fileSystems & fileSystemBit(fsHFS)) != 0 && probe.has(0x28, 4)) {
        const uint8_t second = probe.at(1)[0];
        const uint32_t blockSize = be32(probe.at(0x28));
        // A block size of 0 is no volume header; "H+" followed by zeros is
        // common in any text.
        if ((second == '+' || second == 'X') && blockSize != 0 && blockSize % 512 == 0) {
            return TSignatureHit::hfsHeader;
        }
    }
    if (ext2Candidate && (fileSystems & fileSystemBit(fsEXT2)) != 0 &&
        le16(probe.at(0x38)) == 0xEF53 && le32(probe.at(0x4C)) == 1) {
        return TSignatureHit::ext2Superblock;
    }
    if (first == 0xFF && probe.has(0, 3) && probe.at(1)[0] == 0xD8 && probe.at(2)[0] == 0xFF) {
        return TSignatureHit::itemStart;
    }
    return TSignatureHit::none;
}

// Cached data read before an offset change shows the old geometry.
void invalidateIfCached(TDisk* disk) {
    if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) {
        cached->invalidate();
    }
}

}  // namespace

void TRecovery::blockOffsetDetection(TDisk* disk) {
    if (disk == nullptr) {
        return;
    }
    TDisk* wrapped = disk->filteredDisk();
    auto setOffset = [&](uint32_t offset) {
        disk->setPhysicalBlockOfs(offset);
        if (wrapped != nullptr) {
            wrapped->setPhysicalBlockOfs(offset);
        }
        invalidateIfCached(disk);
        invalidateIfCached(wrapped);
        if (FDisk && FDisk.get() != disk && FDisk->filteredDisk() == disk) {
            FDisk->invalidate();
        }
    };

    Log(TLogLevel::INFO, "aDisk.physicalBlockOfs=%d", disk->physicalBlockOfs());
    const uint32_t oldOfs = disk->physicalBlockOfs();
    setOffset(0);

    const uint32_t blockSize = disk->getBlockSize();
    const auto blockCount = static_cast<int64_t>(disk->getBlockCount());
    const int64_t detectBlkCnt =
        std::min(std::max(blockCount / 1000, kMinDetectBlocks), blockCount);
    Log(TLogLevel::INFO, "ofs detection: detectBlkCnt=%d.", detectBlkCnt);
    // Each examined block needs the next one in the buffer (a boot sector's
    // signature lies 510 bytes after its start), so a buffer holds at least
    // two blocks.
    uint32_t blocksPerBuf = blockSize ? kDetectBufferBytes / blockSize : 0;
    blocksPerBuf = std::max<uint32_t>(blocksPerBuf, 2);
    const size_t bufSize = static_cast<size_t>(blocksPerBuf) * blockSize;
    Log(TLogLevel::INFO, "ofs detection: blkSize=%d, BufSize=%d", blockSize,
        static_cast<int64_t>(bufSize));
    std::vector<uint8_t> buffer(bufSize);
    std::vector<uint32_t> hits(blockSize, 0);

    int64_t pos = 0;
    int64_t blocksLeft = 0;
    int64_t index = 0;
    int64_t bestOfs = -1;
    size_t valid = 0;
    while (pos < detectBlkCnt - 1 && bestOfs == -1) {
        if (blocksLeft <= 1) {
            // The block not examined yet (the last of the previous buffer)
            // starts the next one; no block is examined twice.
            const auto n =
                static_cast<uint32_t>(std::min<int64_t>(blocksPerBuf, detectBlkCnt - pos));
            // Unreadable blocks come back as zeros, which match nothing.
            disk->readBlocks(n, buffer.data(), static_cast<uint64_t>(pos));
            blocksLeft = n;
            index = 0;
            valid = static_cast<size_t>(n) * blockSize;
            if (blocksLeft == 0) {
                break;
            }
        }
        for (uint32_t ofs = 0; ofs < blockSize && bestOfs == -1; ++ofs) {
            const TProbe probe{buffer.data(), valid, static_cast<size_t>(index) * blockSize + ofs};
            const TSignatureHit hit = testSignatures(probe, FFileSystems);
            switch (hit) {
                case TSignatureHit::none:
                    break;
                case TSignatureHit::ntfsBoot:
                    Log(TLogLevel::INFO,
                        "NTFS bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", pos,
                        ofs);
                    bestOfs = ofs;
                    break;
                case TSignatureHit::fatBoot:
                    Log(TLogLevel::INFO,
                        "FAT bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", pos,
                        ofs);
                    bestOfs = ofs;
                    break;
                case TSignatureHit::hfsHeader:
                case TSignatureHit::ext2Superblock:
                    if (hit == TSignatureHit::hfsHeader) {
                        Log(TLogLevel::INFO,
                            "HFS Volume header at scanBlk=%d, ofs=%d found. Stopping detection.",
                            pos, ofs);
                    } else {
                        Log(TLogLevel::INFO,
                            "EXT2/3 superblock found at scanBlk=%d, ofs=%d found. Stopping "
                            "detection.",
                            pos, ofs);
                    }
                    // The structure lies 1024 bytes into its volume: on disks
                    // with blocks above 1024 bytes the volume starts that far
                    // before it.
                    bestOfs = (ofs + blockSize - kSuperblockOffset % blockSize) % blockSize;
                    break;
                case TSignatureHit::itemStart: {
                    Log(TLogLevel::DEBUG, "item found at scanBlk=%d. ofs=%d", pos, ofs);
                    ++hits[ofs];
                    if (pos > detectBlkCnt / 3) {
                        int64_t sum = 0;
                        int64_t number = 0;
                        for (uint32_t other = 0; other < blockSize; ++other) {
                            if (other != ofs && hits[other] > 0) {
                                sum += hits[other];
                                ++number;
                            }
                        }
                        const int64_t average = sum / std::max<int64_t>(number, 1);
                        if (static_cast<int64_t>(hits[ofs]) >= 2 * average) {
                            bestOfs = ofs;
                            Log(TLogLevel::INFO,
                                "Bestofs=%d. HitsAtBlockOfs[Bestofs]=%d, AverageHits=%d. Breaking.",
                                bestOfs, hits[ofs], average);
                        }
                    }
                    break;
                }
            }
        }
        if (bestOfs == -1) {
            if (!fireProgressEvent(false, -1.0)) {
                FCancelled = true;
                break;
            }
            ++pos;
            ++index;
            --blocksLeft;
        }
    }
    buffer.clear();
    buffer.shrink_to_fit();
    Log(TLogLevel::REPORT,
        "Block offset detection result: stopped at scanBlk=%d. Bestofs=%d will be used for the "
        "main scan.",
        pos, bestOfs);
    if (bestOfs >= 0) {
        setOffset(static_cast<uint32_t>(bestOfs));
    } else {
        Log(TLogLevel::INFO, "using old physicalofs=%d for the main scan.", oldOfs);
        setOffset(oldOfs);
    }
    Log(TLogLevel::INFO, "ofs hits statistics:");
    for (uint32_t ofs = 0; ofs < blockSize; ++ofs) {
        if (hits[ofs] > 0) {
            Log(TLogLevel::INFO, "Offset=%d, hits=%d", ofs, hits[ofs]);
        }
    }
}

// ---- Quick-scan list -------------------------------------------------------------------

void TRecovery::createQuickScanList(TDisk* disk, std::vector<TScanRange>& list) {
    list.clear();
    if (disk == nullptr) {
        return;
    }
    Log(TLogLevel::INFO, "creating quickscan list");
    // A sorted copy: the disk's own list may be walked by the main thread
    // while the scan runs.
    std::vector<TDisk*> entries;
    const int count = disk->getPartitionCount();
    for (int i = 0; i < count; ++i) {
        entries.push_back(disk->getPartition(i));
    }
    auto firstBlockOf = [](const TDisk* d) {
        const auto* p = dynamic_cast<const TPartition*>(d);
        return p ? p->firstBlock : std::numeric_limits<int64_t>::min();
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const TDisk* a, const TDisk* b) {
        return firstBlockOf(a) < firstBlockOf(b);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (const auto* p = dynamic_cast<const TPartition*>(entries[i])) {
            Log(TLogLevel::INFO, "partition no %2d- block %12d to %12d", static_cast<int64_t>(i),
                p->firstBlock, p->lastBlock);
        } else {
            Log(TLogLevel::INFO, "partition no %2d- is not of TPartition type!",
                static_cast<int64_t>(i));
        }
    }

    const int64_t chunk = kDetectBufferBytes / std::max<uint32_t>(disk->getBlockSize(), 1);
    int64_t prevLast = -1;
    auto addRange = [&](int64_t first, int64_t last) {
        list.push_back({first, last});
        Log(TLogLevel::INFO, "=> scanning block %d to %d", first, last);
    };
    for (size_t i = 0; i <= entries.size(); ++i) {
        int64_t start = 0;
        int64_t last = 0;
        if (i < entries.size()) {
            const auto* p = dynamic_cast<const TPartition*>(entries[i]);
            if (p == nullptr) {
                continue;
            }
            start = p->firstBlock;
            last = p->lastBlock;
        } else {
            start = static_cast<int64_t>(disk->getBlockCount());
            last = start + 50;
        }
        if (start < last && start > prevLast) {
            const int64_t gap = start - prevLast - 1;
            if (gap > 0) {
                if (gap <= 2 * chunk) {
                    Log(TLogLevel::INFO, "Small empty area exists from block %d to %d",
                        prevLast + 1, start - 1);
                    addRange(prevLast + 1, prevLast + gap);
                } else {
                    Log(TLogLevel::INFO, "Wide empty area exists from block %d to %d", prevLast + 1,
                        start - 1);
                    addRange(prevLast + 1, prevLast + chunk);
                    addRange(start - chunk, start - 1);
                }
            }
        }
        prevLast = last;
    }
    Log(TLogLevel::INFO, "creating quickscan list- done");
}

}  // namespace kv

namespace kv {

// ---- The scan ---------------------------------------------------------------------------

namespace {

// The file-system analysers of a scan, in the order they see each block.
constexpr TFileSystemType kDeletedFilesAnalysers[] = {fsNTFS, fsEXT2, fsFAT, fsExFAT, fsFoo};
constexpr TFileSystemType kOtherScanAnalysers[] = {fsISO, fsUDF,   fsNTFS, fsEXT2,
                                                   fsFAT, fsExFAT, fsHFS,  fsFoo};

// The interval of the scan's statistics and progress events.
constexpr int64_t kScanEventIntervalMs = 2000;

// Reader objects that the analysers report and that count as found folders
// or files. The engine links no reader, so it knows them by class name.
bool isFoundFolderRecord(const char* name) {
    return std::strcmp(name, "TFATDir") == 0 || std::strcmp(name, "TRcvdIndxBlk") == 0 ||
           std::strcmp(name, "TEXT2Inode") == 0;
}
bool isFoundFileRecord(const char* name) {
    return std::strcmp(name, "TFileRecord") == 0;
}

}  // namespace

TRecoveryThread* TRecovery::startScan() {
    return startRecoveryThread([this] { return TScanRecoveryThread::create(this); });
}

void TRecovery::updateScanPosition() {
    ScanDiskBlock = ScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
    ScanDiskOfs = FDisk ? ScanDiskBlock << FDisk->getBlockShift() : 0;
}

int64_t TRecovery::engineBlockToAllocBlock(TVolume* volume, int64_t engineBlock) {
    const uint32_t allocSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (allocSize == 0) {
        return engineBlock;
    }
    if (!FDisk || diskBlocksPerScanEngineBlock <= 0) {
        // No scan geometry yet: engine blocks count from the volume's start.
        return engineBlock * scanEngineBlockSize / allocSize;
    }
    // Allocation block 0 lies at the volume's first allocation block offset,
    // which is not where engine block 0 lies in every scan.
    const int64_t diskByte =
        (engineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock) *
        static_cast<int64_t>(FDisk->getBlockSize());
    const int64_t relative =
        diskByte - volume->getDiskOffset() - volume->getFirstAllocBlockOffset();
    return relative < 0 ? -1 : relative / allocSize;
}

void TRecovery::skipScanToOfs(int64_t ofs) {
    const int64_t unit =
        FDisk ? static_cast<int64_t>(FDisk->getBlockSize()) * diskBlocksPerScanEngineBlock : 0;
    if (unit <= 0 || ofs <= ScanDiskOfs) {
        Log(TLogLevel::DEBUG, "skipScanToOfs from=%d to=%d ignored", ScanDiskOfs, ofs);
        return;
    }
    const int64_t from = ScanDiskOfs;
    ScanEngineBlock = std::min(ScanEngineBlock + (ofs - ScanDiskOfs) / unit, FScanEngineBlockCount);
    updateScanPosition();
    Log(TLogLevel::DEBUG, "skipScanToOfs from=%d to=%d", from, ScanDiskOfs);
}

void TRecovery::onItemFound(TAbstractAnalyser* /*sender*/, TBaseObject* obj) {
    if (obj == nullptr) {
        return;
    }
    TRecoveryStatistic& statistic = *FStatistic;
    if (auto* item = dynamic_cast<TVolumeItem*>(obj)) {
        if (item->isContainer()) {
            ++statistic.TotalFoldersFound;
        } else {
            ++statistic.TotalFilesFound;
        }
    } else if (dynamic_cast<TDisk*>(obj) != nullptr) {
        ++statistic.TotalDisksFound;
    } else if (dynamic_cast<TVolume*>(obj) != nullptr) {
        ++statistic.TotalVolumesFound;
    }
    const char* name = obj->ClassName();
    if (isFoundFolderRecord(name)) {
        ++statistic.TotalFoldersFound;
    } else if (isFoundFileRecord(name)) {
        ++statistic.TotalFilesFound;
    }
}

void TRecovery::createScanAnalysers(bool carving, std::vector<TAbstractAnalyser*>& analysers,
                                    std::vector<std::unique_ptr<TAbstractAnalyser>>& owned) {
    if (carving) {
        analysers.push_back(FRawAnalyser.get());
        if (!FMimeFilter.empty()) {
            FRawAnalyser->setMimeFilter(FMimeFilter);
        }
        FRawAnalyser->UseSigMatcher = hasOption(ropt_UseSigMatcherInRawAnalyser);
    }
    auto add = [&](TFileSystemType type) {
        if ((FFileSystems & fileSystemBit(type)) == 0 || !hasAnalyserFactory(type)) {
            return;
        }
        if (std::unique_ptr<TAbstractAnalyser> analyser = createAnalyserInstance(type, this)) {
            analysers.push_back(analyser.get());
            owned.push_back(std::move(analyser));
        }
    };
    if (FScanType == scanDeletedFiles) {
        for (TFileSystemType type : kDeletedFilesAnalysers) {
            add(type);
        }
    } else {
        for (TFileSystemType type : kOtherScanAnalysers) {
            add(type);
        }
    }
}

void TRecovery::dumpResultTree() {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    // The top levels only: the dump loads the folders it shows.
    TVolumeTreeModel model(this);
    dumpTreeModel(model, ResultTreeDumpDepth, TLogLevel::DEBUG);
}

void TRecovery::doScan() {
    Log(TLogLevel::REPORT, "-------------- doScan: scanType=%s ----------------",
        std::string(ScanTypeName(FScanType)));
    if (!FDisk) {
        Log(TLogLevel::ERROR, "error: no disk selected");
        return;
    }

    resetFatalErrorCounter();
    FCancelled = false;
    FDisk->invalidate();
    openDiskAsVolume(false);
    TCachedDisk* disk = FDisk.get();
    TVolume* volume = AnalyseVolume.get();

    bool skipUsed = FScanParams->SkipUsedAllocBlocks == scanSettingYes;
    FScanParams->Options = FOptions;
    FScanParams->reset();
    const bool carving = (FFileSystems & fileSystemBit(fsRaw)) != 0 && FRawAnalyser != nullptr;

    const uint32_t blockSize = disk->getBlockSize();
    const auto blockCount = static_cast<int64_t>(disk->getBlockCount());
    const bool mounted = volume != nullptr && volume->hasFlags(flag_mountSuccess);
    scanEngineBlockSize = static_cast<int32_t>(blockSize);
    if (FScanType == scanDeletedFiles && !carving && mounted) {
        scanEngineBlockSize =
            static_cast<int32_t>(std::max<uint32_t>(blockSize, volume->getAllocBlockSize()));
    }

    if (volume != nullptr) {
        Log(TLogLevel::REPORT, "analysevolume: name=%s, class=%s, diskOffset=%d", volume->getName(),
            volume->ClassName(), volume->getDiskOffset());
        Log(TLogLevel::REPORT, "allocBlocksize=%d, mskipUsedScanBlocks=%d",
            volume->getAllocBlockSize(), skipUsed ? 1 : 0);
    }
    TDisk* volumeDisk =
        volume != nullptr && volume->getDisk() != nullptr ? volume->getDisk() : disk;
    Log(TLogLevel::REPORT, "analyservolume.disk: name=%s, mountPoint=%s, devicePath=%s",
        volumeDisk->getName(), volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
    Log(TLogLevel::REPORT, "analyservolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
        FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(volumeDisk->getSize(), 0))));
    Log(TLogLevel::REPORT, "analyservolume.disk: physicalBlockOfs=%d, blockSize=%d",
        volumeDisk->physicalBlockOfs(), volumeDisk->getBlockSize());
    if (TDisk* inner = volumeDisk->getInnermostDisk(); inner->badBlocks()) {
        Log(TLogLevel::REPORT,
            "analyservolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, "
            "badBlockTable.Count=%d",
            volumeDisk->autoAddBadBlocks() ? 1 : 0, volumeDisk->autoSkipBadBlocks() ? 1 : 0,
            static_cast<int64_t>(inner->badBlocks()->getCount()));
    }

    ScanEngineFirstDiskBlock = 0;
    if (FScanType == scanDeletedFiles && volume != nullptr && blockSize > 0) {
        ScanEngineFirstDiskBlock =
            std::clamp<int64_t>(volume->getFirstAllocBlockOffset() / blockSize, 0, blockCount);
    }
    diskBlocksPerScanEngineBlock =
        std::max<int32_t>(static_cast<int32_t>(blockSize ? scanEngineBlockSize / blockSize : 1), 1);
    FScanEngineBlockCount = (blockCount - ScanEngineFirstDiskBlock) / diskBlocksPerScanEngineBlock;
    const uint32_t allocSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const int64_t allocPerEngine = allocSize ? scanEngineBlockSize / allocSize : 0;
    const int64_t enginePerAlloc = allocSize ? allocSize / scanEngineBlockSize : 0;
    // Allocation blocks asked about per engine block. An allocation block
    // larger than the engine block still decides about the engine blocks
    // inside it, so it is asked about once for each.
    const int64_t allocsToAsk = std::max<int64_t>(allocPerEngine, 1);

    std::unique_ptr<TVolumeItem> root;
    if (FScanType == scanDeletedFiles) {
        if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
            skipUsed = true;
        }
    } else if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
        skipUsed = false;
    }
    const std::string rootName = translate(FScanType == scanDeletedFiles ? "Deleted" : "Lost");
    if (volume != nullptr) {
        volume->createRootItem(rootName);
        root = volume->releaseRootItem();
    } else {
        root = std::make_unique<TDummyVolumeItem>(rootName, nullptr, true);
        root->setStatus(IS_FS_ROOT, true);
    }
    root->setStatus(FScanType == scanDeletedFiles ? DELETED : LOST, true);
    setRootItem(std::move(root));

    const int64_t totalBytes = static_cast<int64_t>(blockSize) * blockCount;
    TSpeedoMeter speedometer(FClock);
    std::vector<TAbstractAnalyser*> analysers;
    analysers.reserve(16);
    std::vector<std::unique_ptr<TAbstractAnalyser>> owned;
    createScanAnalysers(carving, analysers, owned);

    int64_t start = 0;
    int64_t end = FScanEngineBlockCount - 1;
    const int64_t diskSize = disk->getSize();
    if (FScanParams->ScanStartOfs == 0 && FScanParams->ScanEndOfs == 0) {
        FScanParams->ScanEndOfs = diskSize;
    }
    if (FScanParams->ScanStartOfs < FScanParams->ScanEndOfs && diskSize > 0) {
        const auto count = static_cast<double>(FScanEngineBlockCount);
        const auto size = static_cast<double>(diskSize);
        start = std::llround(static_cast<double>(FScanParams->ScanStartOfs) * count / size);
        end = std::llround(static_cast<double>(FScanParams->ScanEndOfs) * count / size) - 1;
        // The fields are public: a start before the disk would read before it.
        start = std::max<int64_t>(start, 0);
    }

    TDisk* innermost = disk->getInnermostDisk();
    Log(TLogLevel::INFO, "scanDisk.PartitionList.Size = %d",
        static_cast<int64_t>(innermost->getPartitionCount()));
    std::vector<TScanRange> quickList;
    size_t quickIndex = 0;
    if (hasOption(ropt_QuickScan) && FScanType == scanLostVolumes &&
        innermost->getPartitionCount() > 0) {
        createQuickScanList(innermost, quickList);
        if (!quickList.empty()) {
            end = FScanEngineBlockCount - 1;
            start = quickList[0].first / diskBlocksPerScanEngineBlock;
        }
    }

    FBytesScanned = 0;
    ScanEngineBlock = start;
    updateScanPosition();
    Log(TLogLevel::REPORT, "skipUsedScanBlocks: %d", skipUsed ? 1 : 0);
    Log(TLogLevel::REPORT, "disk.BlockSize (bytes): %d", blockSize);
    Log(TLogLevel::REPORT, "disk.Size (bytes): %d", diskSize);
    Log(TLogLevel::REPORT, "diskBlocksPerScanEngineBlock (blocks): %d",
        diskBlocksPerScanEngineBlock);
    Log(TLogLevel::REPORT, "scanEngineBlockSize (bytes): %d", scanEngineBlockSize);
    Log(TLogLevel::REPORT, "scanEngineBlockCount (allocblocks): %d", FScanEngineBlockCount);
    Log(TLogLevel::REPORT, "scanEngineBlock (allocblocks): %d", ScanEngineBlock);
    Log(TLogLevel::REPORT, "scanDiskOfs (bytes): %d", ScanDiskOfs);
    Log(TLogLevel::REPORT, "scanDiskBlock (blocks): %d", ScanDiskBlock);
    Log(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): %d", ScanEngineFirstDiskBlock);
    Log(TLogLevel::REPORT, "scanEngineStartBlock (allocblocks): %d", start);
    Log(TLogLevel::REPORT, "scanEngineEndBlock (allocblocks): %d", end);
    Log(TLogLevel::REPORT, "scanRange in ofs: %d-%d", FScanParams->ScanStartOfs,
        FScanParams->ScanEndOfs);
    Log(TLogLevel::REPORT, "scanRange in percent: %d-%d",
        diskSize > 0 ? FScanParams->ScanStartOfs * 100 / diskSize : 0,
        diskSize > 0 ? FScanParams->ScanEndOfs * 100 / diskSize : 0);
    Log(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: %d", allocPerEngine);
    Log(TLogLevel::REPORT, "ScanEngineBlocksPerAllocBlock: %d", enginePerAlloc);

    int64_t analyseSize = scanEngineBlockSize;
    for (TAbstractAnalyser* analyser : analysers) {
        const int32_t preferred = analyser->PreferredAnalyseSize();
        Log(TLogLevel::REPORT, "Analyser %s: preferred analyse size: %d",
            std::string(analyser->ClassName()), preferred);
        analyseSize = std::max<int64_t>(analyseSize, preferred);
        analyser->OnItemFound = [this](TAbstractAnalyser* sender, TBaseObject* obj) {
            onItemFound(sender, obj);
        };
    }
    // The cache hands out at most this much at once.
    analyseSize = std::min<int64_t>(analyseSize, TDisk::kMaxByteRead);
    Log(TLogLevel::REPORT, "analyseSize: %d", analyseSize);

    fireProgressEvent(true, -1.0);
    if (hasOption(ropt_AutoBlockOffsetDetection)) {
        fireRecoveryInfoMsg(translate("blockOffsetDetection"), 1);
        blockOffsetDetection(disk);
    }

    FScanStopWatch.Start();
    FStatistic->reset();
    fireRecoveryStatistics(FStatistic.get());
    speedometer.Start();

    if (!analysers.empty()) {
        Log(TLogLevel::INFO, "start scan: calling analysers.scanbegin");
        fireRecoveryInfoMsg(translate("analyserScanBegin"), 1);
        for (TAbstractAnalyser* analyser : analysers) {
            analyser->ScanBegin();
        }
        fireRecoveryInfoMsg(translate("scanning"), 1);
        Log(TLogLevel::REPORT, "------------ scan started ------------");

        const uint32_t blockShift = disk->getBlockShift();
        auto readSize = static_cast<uint32_t>(analyseSize);
        // The volume's answers for the allocation blocks of the current
        // engine block: -1 not asked yet, else 0 or 1.
        std::vector<int8_t> usedCache(static_cast<size_t>(allocsToAsk));
        bool done = false;
        while (ScanEngineBlock < FScanEngineBlockCount && !done) {
            if (ScanEngineBlock > end) {
                Log(TLogLevel::REPORT,
                    "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).", ScanEngineBlock,
                    end);
                break;
            }
            try {
                const int64_t firstAlloc = engineBlockToAllocBlock(volume, ScanEngineBlock);
                const bool insideVolume = firstAlloc >= 0;
                if (volume != nullptr) {
                    std::fill(usedCache.begin(), usedCache.end(), -1);
                }
                auto isUsed = [&](int64_t j) {
                    if (usedCache[j] < 0) {
                        usedCache[j] = volume->isAllocationBlockUsed(firstAlloc + j) ? 1 : 0;
                    }
                    return usedCache[j] != 0;
                };
                bool used = false;
                if (volume != nullptr && insideVolume) {
                    try {
                        for (int64_t j = 0; j < allocsToAsk && !used; ++j) {
                            used = isUsed(j);
                        }
                    } catch (const std::exception&) {
                        used = false;
                        // Asked again below, where an exception ends only this block.
                        std::fill(usedCache.begin(), usedCache.end(), 0);
                        incFatalErrorCounter();
                        Log(TLogLevel::ERROR,
                            "Exception in analyseVolume.isAllocationBlockUsed: %s",
                            std::string(volume->ClassName()));
                    }
                }
                FBlockUsed = used;

                bool allFinished = true;
                // A block outside the volume belongs to no allocation block:
                // nothing in it is in use.
                bool mustRead = !skipUsed || (volume != nullptr && !insideVolume);
                for (TAbstractAnalyser* analyser : analysers) {
                    if (analyser->Finished) {
                        continue;
                    }
                    allFinished = false;
                    if (mustRead) {
                        continue;
                    }
                    for (int64_t j = 0; j < allocsToAsk; ++j) {
                        const bool blockUsed = volume != nullptr && isUsed(j);
                        if (!analyser->SkipBlock(blockUsed, firstAlloc + j)) {
                            mustRead = true;
                            break;
                        }
                    }
                }

                if (mustRead && !allFinished) {
                    if (ScanDiskOfs + static_cast<int64_t>(readSize) > totalBytes) {
                        readSize =
                            static_cast<uint32_t>(std::max<int64_t>(totalBytes - ScanDiskOfs, 0));
                    }
                    if (!disk->getOfsData(readSize, FDataBlock,
                                          static_cast<uint64_t>(ScanDiskOfs)) &&
                        (FDataBlock.memory() == nullptr || FDataBlock.getSize() != readSize)) {
                        // Nothing could be had: the analysers see zeros, never
                        // the bytes of an earlier block.
                        if (FDataBlock.alloc(1, readSize)) {
                            std::memset(FDataBlock.memory(), 0, readSize);
                        }
                    }
                    for (TAbstractAnalyser* analyser : analysers) {
                        if (analyser->Finished) {
                            continue;
                        }
                        try {
                            analyser->AnalyseBlock();
                        } catch (const std::exception&) {
                            incFatalErrorCounter();
                            Log(TLogLevel::ERROR, "Scan Exception in analyser: %s",
                                std::string(analyser->ClassName()));
                        }
                    }
                }

                speedometer.AddBytes(static_cast<uint64_t>(scanEngineBlockSize));

                if (FBytesScanned % 4096 == 0) {
                    FScanStopWatch.Stop();
                    if (FScanStopWatch.ElapsedMilliSeconds() >= kScanEventIntervalMs) {
                        fireRecoveryStatistics(FStatistic.get());
                        speedometer.Update();
                        const double percent =
                            static_cast<double>(ScanEngineBlock - start) /
                            static_cast<double>(std::max<int64_t>(end - start, 1)) * 100.0;
                        if (!fireProgressEvent(true, percent)) {
                            Log(TLogLevel::INFO, "fireProgressEvent: cancel");
                            FCancelled = true;
                            break;
                        }
                        FScanStopWatch.Start();
                        speedometer.Start();
                    }
                }
            } catch (const std::exception&) {
                incFatalErrorCounter();
                Log(TLogLevel::ERROR,
                    "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", ScanDiskBlock,
                    ScanDiskOfs);
            }

            ++ScanEngineBlock;
            FBytesScanned += scanEngineBlockSize;
            ScanDiskBlock =
                ScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
            ScanDiskOfs = ScanDiskBlock << blockShift;

            if (!quickList.empty()) {
                const TScanRange& range = quickList[quickIndex];
                if (ScanEngineBlock < range.first / diskBlocksPerScanEngineBlock ||
                    ScanEngineBlock > range.last / diskBlocksPerScanEngineBlock) {
                    if (++quickIndex < quickList.size()) {
                        skipScanToOfs(quickList[quickIndex].first *
                                      static_cast<int64_t>(blockSize));
                    } else {
                        done = true;
                    }
                }
            }
        }

        if (ScanEngineBlock >= FScanEngineBlockCount) {
            Log(TLogLevel::REPORT,
                "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)", ScanEngineBlock,
                FScanEngineBlockCount);
        }
        Log(TLogLevel::REPORT,
            "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, "
            "scanDiskOfs=%d",
            done ? 1 : 0, ScanEngineBlock, ScanDiskBlock, ScanDiskOfs);
        Log(TLogLevel::REPORT, "DiskErrorCounter: %d", disk->getErrorCounter());
        speedometer.Update();
        speedometer.LogResults();
        fireRecoveryStatistics(FStatistic.get());
        quickList.clear();

        Log(TLogLevel::INFO, "stopping %d analysers", static_cast<int64_t>(analysers.size()));
        fireRecoveryInfoMsg(translate("analyserScanEnd"), 1);
        size_t next = 0;
        for (TAbstractAnalyser* analyser : analysers) {
            try {
                analyser->ScanEnd();
            } catch (const std::exception&) {
                incFatalErrorCounter();
                Log(TLogLevel::ERROR, "Exception in scanEnd (%s)",
                    std::string(analyser->ClassName()));
            }
            if (analyser != FRawAnalyser.get()) {
                // owned holds the others in list order.
                owned[next++].reset();
            }
        }
        fireRecoveryInfoMsg(translate("done"), 1);
        Log(TLogLevel::INFO, "all analysers stopped");
    }

    Log(TLogLevel::REPORT, "--------------- scan finished -----------------");
    analysers.clear();
    owned.clear();
    FStatistic->logStatistic();
    if (globalLogger().IsEnabled(TLogLevel::DEBUG) && innermost->badBlocks()) {
        Log(TLogLevel::DEBUG, "%s", innermost->badBlocks()->getAsText());
    }
    dumpResultTree();
}

}  // namespace kv
