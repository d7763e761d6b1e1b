/*
 * Keeps one process-wide table of file-system factories and uses it to turn a disk into a mounted
 * volume. The register functions fill the table under a mutex, and the create functions copy a
 * factory out and call it, so a reader has to be registered before a mount can find it. The
 * mounter opens the disk, has a factory build a volume and lets that volume try to mount. On
 * success the volume goes to the caller together with the disk's open; on refusal the open is
 * given back here.
 */
#include "engine/recoverymounter.h"

#include <array>
#include <exception>
#include <mutex>

#include "disks/disks.h"
#include "engine/mountrefusals.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace kv {

// Indexed by the numeric value of TFileSystemType, so the order must follow the enum.
// FileSystemKeys runs in step with it: slot 5 is "EXT2/3" here and "ext2" there.
const char* const FileSystemNames[FileSystemTypeCount] = {
    "FAT", "HFS", "ISO",    "UDF", "NTFS",  "EXT2/3", "Raw",
    "Foo", "XFS", "Reiser", "OS",  "ExFAT", "None",
};

const char* const FileSystemKeys[FileSystemTypeCount] = {
    "fat", "hfs", "iso",    "udf", "ntfs",  "ext2",  "raw",
    "foo", "xfs", "reiser", "os",  "exfat", "dummy",
};

// automount stops at the first reader that mounts, so where two readers would accept the same
// disk, the earlier entry wins. A type left out of this list, such as fsRaw, can be mounted only
// by naming it to mountAs.
const TFileSystemType AutomountOrder[AutomountOrderCount] = {
    fsExFAT, fsFAT, fsUDF, fsNTFS, fsEXT2, fsISO, fsHFS,
};

const char* FileSystemName(TFileSystemType type) {
    const auto index = static_cast<int>(type);
    // A value outside the table gives an empty text, not a null pointer, because the log calls
    // build a std::string from the result.
    return index >= 0 && index < FileSystemTypeCount ? FileSystemNames[index] : "";
}

// ---- Registry ------------------------------------------------------------------------

namespace {

// A slot without a factory means that nothing is registered for that type. The table is copied and
// moved as a whole by the snapshot, so its members must stay copyable.
struct TFactoryTable {
    std::array<TVolumeFactory, FileSystemTypeCount> volumes;
    std::array<TAnalyserFactory, FileSystemTypeCount> analysers;
    TRawAnalyserFactory rawAnalyser;
    TOSItemWipe osItemWipe;
};

// The classes the file-system libraries registered. Lookups copy the factory
// under the lock and call it outside, so a reader's constructor never runs
// while the table is locked.
struct TFactoryRegistry {
    std::mutex lock;
    TFactoryTable table;
};

TFactoryRegistry& registry() {
    // Built on first use, so a registration that runs during static initialisation of another
    // source file finds it ready.
    static TFactoryRegistry instance;
    return instance;
}

bool validType(TFileSystemType type) {
    const auto index = static_cast<int>(type);
    return index >= 0 && index < FileSystemTypeCount;
}

TVolumeFactory volumeFactory(TFileSystemType type) {
    if (!validType(type)) {
        return {};
    }
    std::lock_guard guard(registry().lock);
    // The returned copy is made before the guard unlocks, so a registration on another thread
    // cannot change the factory halfway through the copy.
    return registry().table.volumes[type];
}

TAnalyserFactory analyserFactory(TFileSystemType type) {
    if (!validType(type)) {
        return {};
    }
    std::lock_guard guard(registry().lock);
    return registry().table.analysers[type];
}

void logFactoryWarning(const char* function, TFileSystemType type) {
    TLogger& logger = globalLogger();
    // Tested first so that the strings are not built when DEBUG output is off.
    if (logger.IsEnabled(TLogLevel::DEBUG)) {
        logger.LogFmt(TLogLevel::DEBUG,
                      std::string(function) + ": WARNING: not activated or not yet supported (%s)",
                      std::string(FileSystemName(type)));
    }
}

}  // namespace

bool registerVolumeFactory(TFileSystemType type, TVolumeFactory factory) {
    if (!validType(type) || type == fsNone) {
        return false;
    }
    std::lock_guard guard(registry().lock);
    // A later registration for the same type replaces the earlier one.
    registry().table.volumes[type] = std::move(factory);
    return true;
}

bool registerAnalyserFactory(TFileSystemType type, TAnalyserFactory factory) {
    // fsRaw is turned away because the raw analyser has a slot of its own, filled by
    // registerRawAnalyserFactory.
    if (!validType(type) || type == fsNone || type == fsRaw) {
        return false;
    }
    std::lock_guard guard(registry().lock);
    registry().table.analysers[type] = std::move(factory);
    return true;
}

bool hasVolumeFactory(TFileSystemType type) {
    return static_cast<bool>(volumeFactory(type));
}

bool hasAnalyserFactory(TFileSystemType type) {
    return static_cast<bool>(analyserFactory(type));
}

void registerRawAnalyserFactory(TRawAnalyserFactory factory) {
    std::lock_guard guard(registry().lock);
    registry().table.rawAnalyser = std::move(factory);
}

bool hasRawAnalyserFactory() {
    std::lock_guard guard(registry().lock);
    return static_cast<bool>(registry().table.rawAnalyser);
}

std::unique_ptr<TRawAnalyserBase> createRawAnalyserInstance(TRecovery* engine) {
    TRawAnalyserFactory factory;
    {
        // The inner scope ends the lock before the call below. std::mutex is not recursive, so a
        // factory that consulted the registry while it was held would hang.
        std::lock_guard guard(registry().lock);
        factory = registry().table.rawAnalyser;
    }
    if (!factory) {
        return nullptr;
    }
    return factory(engine);
}

void registerOSItemWipe(TOSItemWipe wipe) {
    std::lock_guard guard(registry().lock);
    registry().table.osItemWipe = std::move(wipe);
}

TOSItemWipe osItemWipe() {
    std::lock_guard guard(registry().lock);
    return registry().table.osItemWipe;
}

struct TFileSystemRegistrySnapshot::Saved {
    TFactoryTable table;
};

// Copies the whole table now; the destructor puts it back, which undoes registrations made in
// between. Nested snapshots must therefore end in reverse order.
TFileSystemRegistrySnapshot::TFileSystemRegistrySnapshot() : saved_(std::make_unique<Saved>()) {
    std::lock_guard guard(registry().lock);
    saved_->table = registry().table;
}

TFileSystemRegistrySnapshot::~TFileSystemRegistrySnapshot() {
    std::lock_guard guard(registry().lock);
    registry().table = std::move(saved_->table);
}

// ---- Factories -----------------------------------------------------------------------

std::unique_ptr<TVolume> createVolumeInstance(TFileSystemType type, TDisk* disk,
                                              TGeneralParams* params) {
    const TVolumeFactory factory = volumeFactory(type);
    if (!factory) {
        logFactoryWarning("createVolumeInstance", type);
        return nullptr;
    }
    return factory(disk, params);
}

std::unique_ptr<TAbstractAnalyser> createAnalyserInstance(TFileSystemType type, TRecovery* engine) {
    const TAnalyserFactory factory = analyserFactory(type);
    if (!factory) {
        logFactoryWarning("createAnalyserInstance", type);
        return nullptr;
    }
    return factory(engine);
}

// ---- The mounter ---------------------------------------------------------------------

namespace {

// Stale cache lines would show a reader the bytes of an earlier geometry.
void dropCachedData(TDisk* disk) {
    if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) {
        cached->invalidate();
    }
}

}  // namespace

TRecoveryMounter::TRecoveryMounter(TGeneralParams* params)
    : TBaseObject("TRecoveryMounter"), params_(params) {}

bool TRecoveryMounter::mountAs(TDisk* disk, bool addRootItem, TFileSystemType type,
                               std::unique_ptr<TVolume>& volume) {
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "disk=nil!");
        return false;
    }
    // Freed before the disk is opened again, since the caller's earlier volume may hold an open on
    // this same disk.
    volume.reset();
    Log(TLogLevel::INFO, "mountAs: disk.name=%s, fs=%s", disk->getName(),
        std::string(FileSystemName(type)));
    dropCachedData(disk);
    disk->open(false);

    std::unique_ptr<TVolume> candidate = createVolumeInstance(type, disk, params_);
    bool mounted = false;
    if (candidate) {
        // A reader is meant to catch its own faults; one that escapes from a
        // damaged medium still must not leave the disk opened for a volume
        // that does not exist.
        try {
            mounted = candidate->mount(addRootItem);
        } catch (const std::exception& e) {
            LogCaught(e);
            mounted = false;
        }
    }
    if (mounted) {
        Log(TLogLevel::INFO, "mount of %s succeeded. fs=%s", disk->getName(),
            std::string(FileSystemName(type)));
        // From here the volume owns the open made above, which is why this path does not close the
        // disk.
        candidate->holdsDiskOpen_ = true;
        volume = std::move(candidate);
        return true;
    }
    // The refused reader goes first, while the disk it was given is still open. It was never
    // marked as holding the open, so the close below is the one that balances it.
    candidate.reset();
    disk->close();
    return false;
}

namespace {

// A count and not a flag, so that an inner trial ending (2 back to 1) leaves the outer one in
// force. Each thread has its own, so a mount on one thread does not show on another.
thread_local int readerTrials = 0;

}  // namespace

TReaderTrial::TReaderTrial() {
    ++readerTrials;
}

TReaderTrial::~TReaderTrial() {
    --readerTrials;
}

bool isTryingReaders() {
    return readerTrials > 0;
}

bool TRecoveryMounter::automount(TDisk* disk, bool addRootItem, TFileSystemType& type,
                                 std::unique_ptr<TVolume>& volume) {
    type = fsNone;
    volume.reset();
    ClearMountRefusals(disk);
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "disk=nil");
        return false;
    }
    Log(TLogLevel::INFO, "automount: disk.name=%s, disk.devicePath=%s, disk.ParentBaseBlock=%d",
        disk->getName(), disk->getDevicePath(), disk->parentBaseBlock());
    dropCachedData(disk);
    disk->open(false);

    // Lasts until the method returns, so isTryingReaders answers true on this thread while the
    // readers below mount.
    const TReaderTrial trial;
    for (const TFileSystemType candidateType : AutomountOrder) {
        // Lives for one pass: a refused reader is freed before the next is created, and they share
        // the single open made above.
        std::unique_ptr<TVolume> candidate = createVolumeInstance(candidateType, disk, params_);
        if (!candidate) {
            continue;
        }
        Log(TLogLevel::DEBUG, "trying to mount fs=%s", std::string(FileSystemName(candidateType)));
        bool mounted = false;
        try {
            mounted = candidate->mount(addRootItem);
        } catch (const std::exception& e) {
            // A fault in one reader counts as a refusal, so the readers after it still get their
            // turn.
            LogCaught(e);
            mounted = false;
        }
        if (mounted) {
            candidate->holdsDiskOpen_ = true;
            volume = std::move(candidate);
            type = candidateType;
            // What another reader refused of the disk is of no concern.
            ClearMountRefusals(disk);
            Log(TLogLevel::INFO, "mount succeeded with fs=%s",
                std::string(FileSystemName(candidateType)));
            return true;
        }
    }
    // No reader took the disk: type is still fsNone and volume empty, as set at the start.
    disk->close();
    return false;
}

void checkImageDiskForVolume(TDisk* disk) {
    try {
        TRecoveryMounter mounter(nullptr);
        TFileSystemType type = fsNone;
        std::unique_ptr<TVolume> volume;
        if (mounter.automount(disk, false, type, volume)) {
            // A volume that mounts from the image's first block shows that the image is a single
            // volume, so it is treated as a logical disk from now on.
            disk->setWholePhysicalDisk(false);
        }
        // Freeing the probe's volume gives its open of the disk back: the
        // probe leaves the open count as it found it.
    } catch (...) {
        // A probe that fails leaves the disk as it was; the image still opens
        // as a plain disk.
    }
}

}  // namespace kv
