// The engine object: its life, the worker thread it runs, the selected disk
// and the volumes on it, the result tree, the options and the events.
#include "engine/recovery.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/mountrefusals.h"
#include "engine/recoverythreads.h"
#include "engine/scansaver.h"
#include "engine/volumes.h"
#include "foundation/bufferpool.h"
#include "foundation/environment.h"
#include "foundation/format.h"

namespace kv {
// ---- The engine -------------------------------------------------------------------

namespace {

std::string addressText(const void* p) {
    return Format("%p", p);
}

constexpr int32_t kCacheRounding = 4096;

// The working buffers of freed engines, for the next engine: a fresh 4-MiB
// block is an mmap (and under AddressSanitizer its shadow written when it is
// made and when it is freed, and unmapped later). The program makes one
// engine; the tests and the carving fuzz target make them by the hundred.
// One buffer waits; built with AddressSanitizer two, poisoned while they
// wait, and one goes out only while the other waits behind it, so that a
// stale pointer of a freed engine is caught for the next engine's life (the
// first take makes the one that waits behind, as TAlignedBufferPool does, so
// that making and freeing an engine frees and allocates no buffer).
class TWorkingBufferSpares {
public:
    static TWorkingBufferSpares& instance() {
        // Never destroyed: an engine may be freed while the program exits.
        static auto* const spares = new TWorkingBufferSpares();
        return *spares;
    }

    // Room for every spare, made once: keeping and handing out a buffer
    // allocates and frees nothing else.
    TWorkingBufferSpares() { spares_.reserve(kDelay + 2); }

    // A buffer of size bytes; nil when none can be had.
    std::unique_ptr<uint8_t[]> take(size_t size) {
        {
            std::lock_guard guard(lock_);
            if constexpr (kDelay > 0) {
                while (!filled_ && spares_.size() < kDelay &&
                       keep(std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]), size)) {
                }
                filled_ = true;
            }
            if (spares_.size() > kDelay && spares_.front().size == size) {
                std::unique_ptr<uint8_t[]> block = std::move(spares_.front().block);
                spares_.erase(spares_.begin());
                ASAN_UNPOISON_MEMORY_REGION(block.get(), size);
                return block;
            }
        }
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
    }

    void give(std::unique_ptr<uint8_t[]> block, size_t size) noexcept {
        if (!block) {
            return;
        }
        std::lock_guard guard(lock_);
        keep(std::move(block), size);
        while (spares_.size() > kDelay + 1) {
            ASAN_UNPOISON_MEMORY_REGION(spares_.front().block.get(), spares_.front().size);
            spares_.erase(spares_.begin());
        }
    }

private:
    // Poisons and keeps block; when there is no room for it (or no block)
    // it is freed and the count of spares stays.
    bool keep(std::unique_ptr<uint8_t[]> block, size_t size) noexcept {
        if (!block || spares_.size() >= spares_.capacity()) {
            return false;
        }
        ASAN_POISON_MEMORY_REGION(block.get(), size);
        spares_.push_back(TSpare{std::move(block), size});
        return true;
    }

    static constexpr size_t kDelay = BuiltWithAddressSanitizer() ? 1 : 0;
    struct TSpare {
        std::unique_ptr<uint8_t[]> block;
        size_t size = 0;
    };
    std::mutex lock_;
    std::vector<TSpare> spares_;  // oldest first
    bool filled_ = false;
};

// Why the disk could not be opened, in words the user can act on: a device
// or file that is gone, or one the user may not read.
std::string openFailureText(TDisk& disk) {
    std::string path = disk.getDevicePath();
    if (auto* image = dynamic_cast<TImageDisk*>(disk.getInnermostDisk()); path.empty() && image) {
        path = image->fileName;
    }
    const std::string name = disk.getName();
    if (!path.empty()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            return Format(
                "Cannot open %s: %s does not exist (the device was removed or the file "
                "was moved).",
                name, path);
        }
        if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
            return Format("Cannot open %s: no permission to read %s.", name, path);
        }
    }
    return Format("Cannot open %s: the device refused to open.", name);
}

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

    workingBuf = TWorkingBufferSpares::instance().take(FWorkingBufSize);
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
    TWorkingBufferSpares::instance().give(std::move(workingBuf), FWorkingBufSize);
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
    // The counts tell what this operation processed, never an earlier one's.
    ProcessedFiles = 0;
    ProcessedBytes = 0;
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
        // The wrapped disk is the disk manager's; only the cache goes, and
        // with it what the readers refused of it (kept per disk until then).
        ClearMountRefusals(FDisk.get());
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
            // A disk that is not open reads as zeros everywhere: no
            // operation may run over it, so it is not kept.
            FDiskError = openFailureText(*disk);
            Log(TLogLevel::ERROR, "%s", FDiskError);
            cached.reset();
            result = false;
        }
    }
    if (result) {
        FDiskError.clear();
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

bool TRecovery::isDiskOpen() const {
    // The engine holds one open count on the disk it keeps; a count of 0
    // means someone closed it under the engine.
    return FDisk && FDisk->getInnermostDisk()->FLockCount() > 0;
}

bool TRecovery::checkDiskOpen(const char* operation) {
    if (isDiskOpen()) {
        return true;
    }
    if (!FDisk && FDiskError.empty()) {
        Log(TLogLevel::ERROR, "error: no disk selected");
        return false;
    }
    const std::string reason = !FDiskError.empty() ? FDiskError : "the selected disk is not open";
    Log(TLogLevel::ERROR, "error: cannot start the %s: %s", operation, reason);
    return false;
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

std::vector<TVolumeNotice> TRecovery::volumeNotices() const {
    std::vector<TVolumeNotice> all;
    const auto take = [&all](const TVolume* volume) {
        if (volume == nullptr) {
            return;
        }
        for (TVolumeNotice& notice : volume->notices()) {
            if (std::find(all.begin(), all.end(), notice) == all.end()) {
                all.push_back(std::move(notice));
            }
        }
    };
    take(AnalyseVolume.get());
    for (const std::unique_ptr<TVolume>& volume : FVolumes) {
        take(volume.get());
    }
    return all;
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
    // The folders the last scan could not list are folders of the tree.
    FScanUnreadFolders.clear();
    FScanUnreadFolders.shrink_to_fit();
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

}  // namespace kv
