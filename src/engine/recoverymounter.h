// File-system detection and mounting. The mounter decides which file-system
// reader can read a disk and makes the reader objects: a volume of the
// matching class for a file-system type, and the type's lost-data analyser
// for a scan.
//
// The engine library knows no reader class. Each file-system library
// registers its volume and analyser classes here through one explicit call
// that the application's start-up (and each test) makes, for example
//
//     void registerFATFileSystem() {
//         registerVolumeFactory(fsFAT, [](TDisk* disk, TGeneralParams* params) {
//             return std::make_unique<TFATVolume>(disk, params);
//         });
//         registerAnalyserFactory(fsFAT, [](TRecovery* engine) {
//             return std::make_unique<TFATAnalyser>(engine);
//         });
//     }
//
// so the engine never links against a reader and readers never link against
// each other. The root item a reader's mount makes is taken over by the
// engine's result tree, which frees it before it frees the volume: a reader
// frees its root itself only while no tree holds it (it has no parent and is
// still the volume's root). A type without a registered class has no
// reader: creating one logs a warning and gives nil, exactly as for the types no reader exists for
// (UDF, XFS, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/params.h"
#include "foundation/common.h"

namespace kv {

class TDisk;
class TVolume;
class TAbstractAnalyser;
class TRawAnalyserBase;
class TRecovery;
class TVolumeItem;

// The kinds of file system. The order is fixed: the values index the name
// tables and form the bits of TFileSystemSet.
enum TFileSystemType : int32_t {
    fsFAT = 0,
    fsHFS = 1,
    fsISO = 2,
    fsUDF = 3,
    fsNTFS = 4,
    fsEXT2 = 5,
    fsRaw = 6,
    fsFoo = 7,
    fsXFS = 8,
    fsReiser = 9,
    fsOS = 10,
    fsExFAT = 11,
    fsNone = 12,
};
inline constexpr int FileSystemTypeCount = 13;

// Display names ("FAT", "EXT2/3", ...) and configuration keys ("fat", "ext2",
// ...), indexed by TFileSystemType.
extern const char* const FileSystemNames[FileSystemTypeCount];
extern const char* const FileSystemKeys[FileSystemTypeCount];
// The display name; "" for a value outside the enumeration.
const char* FileSystemName(TFileSystemType type);

// The bit of a type in a TFileSystemSet.
constexpr TFileSystemSet fileSystemBit(TFileSystemType type) {
    return TFileSystemSet(1) << static_cast<uint32_t>(type);
}

// The order in which automount tries the readers. exFAT comes before FAT so
// that an exFAT volume is not taken for a damaged FAT one.
inline constexpr int AutomountOrderCount = 7;
extern const TFileSystemType AutomountOrder[AutomountOrderCount];

// ---- Registration of reader classes ------------------------------------------------

// Makes a new, unmounted volume on the disk with the given parameter object
// (which may be nil); both stay their owners'.
using TVolumeFactory = std::function<std::unique_ptr<TVolume>(TDisk* disk, TGeneralParams* params)>;
// Makes a new lost-data analyser for the engine.
using TAnalyserFactory = std::function<std::unique_ptr<TAbstractAnalyser>(TRecovery* engine)>;

// Sets the volume class of a type, replacing the one registered before. An
// empty factory removes the class. Thread-safe; registration is meant to
// happen at start-up, before the first mount. Types outside the enumeration,
// and fsNone, are refused (false).
bool registerVolumeFactory(TFileSystemType type, TVolumeFactory factory);
// The same for the analyser class of a type. fsRaw is refused too: the
// engine makes its carving analyser itself.
bool registerAnalyserFactory(TFileSystemType type, TAnalyserFactory factory);
// Whether a type has a volume class or an analyser class.
bool hasVolumeFactory(TFileSystemType type);
bool hasAnalyserFactory(TFileSystemType type);

// The carving analyser is not made per file-system type: the engine makes
// exactly one in its constructor. The carving library registers its class
// here (an empty factory removes it); without one the engine has no carving
// analyser and a scan carves nothing.
using TRawAnalyserFactory = std::function<std::unique_ptr<TRawAnalyserBase>(TRecovery* engine)>;
void registerRawAnalyserFactory(TRawAnalyserFactory factory);
bool hasRawAnalyserFactory();
// A new carving analyser for the engine; nil when none is registered.
std::unique_ptr<TRawAnalyserBase> createRawAnalyserInstance(TRecovery* engine);

// The wipe of a live item through the operating system's own mount, given
// the item's path there: the OS volume library registers it (an empty one
// removes it). The base TVolumeItem::wipe calls it, so the engine never links
// that library; without one a live item is reported as not wiped.
using TOSItemWipe =
    std::function<int32_t(TVolumeItem& item, const std::string& path, TWipeParams& params)>;
void registerOSItemWipe(TOSItemWipe wipe);
// The registered wipe; empty when none is.
TOSItemWipe osItemWipe();

// Keeps the registrations of the moment and puts them back when it goes out
// of scope, so a test can register fake readers without leaking them into
// the next test.
class TFileSystemRegistrySnapshot {
public:
    TFileSystemRegistrySnapshot();
    ~TFileSystemRegistrySnapshot();
    TFileSystemRegistrySnapshot(const TFileSystemRegistrySnapshot&) = delete;
    TFileSystemRegistrySnapshot& operator=(const TFileSystemRegistrySnapshot&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// ---- Factories -----------------------------------------------------------------------

// A new, unmounted volume of the type's class, made with the disk and the
// parameters; the caller owns it. nil (logged at DEBUG) when the type has no
// volume class.
std::unique_ptr<TVolume> createVolumeInstance(TFileSystemType type, TDisk* disk,
                                              TGeneralParams* params);
// A new analyser of the type's class, made with the engine; the caller owns
// it. nil (logged at DEBUG) when the type has no analyser class.
std::unique_ptr<TAbstractAnalyser> createAnalyserInstance(TFileSystemType type, TRecovery* engine);

// ---- The mounter ---------------------------------------------------------------------

class TRecoveryMounter : public TBaseObject {
public:
    // The parameter object is handed to every volume made; it stays its
    // owner's and may be nil.
    explicit TRecoveryMounter(TGeneralParams* params);

    // Mounts the disk as the given type. On success the volume is handed out
    // and the disk stays opened once more on its behalf (the volume closes it
    // when it is freed); on failure volume is nil and the disk's open count is
    // what it was.
    bool mountAs(TDisk* disk, bool addRootItem, TFileSystemType type,
                 std::unique_ptr<TVolume>& volume);
    // Tries the readers in AutomountOrder; the first that mounts wins. On
    // failure type is fsNone, volume nil and the open count unchanged.
    bool automount(TDisk* disk, bool addRootItem, TFileSystemType& type,
                   std::unique_ptr<TVolume>& volume);

private:
    TGeneralParams* params_ = nullptr;
};

// Whether the calling thread is inside a trial of the readers: automount's,
// or a scan's probe of a sector that looks like a boot sector. A
// reader that does not recognise the disk logs its reason at ERROR; while
// another reader may still take the disk that is no fault of the medium, so
// a front end that shows the log's errors to the user leaves those lines out
// (automount's caller says when no reader took the disk).
bool isTryingReaders();

// Marks the calling thread as trying readers for the life of the object:
// what a reader that does not take the disk logs is no fault of the medium.
class TReaderTrial {
public:
    TReaderTrial();
    ~TReaderTrial();
    TReaderTrial(const TReaderTrial&) = delete;
    TReaderTrial& operator=(const TReaderTrial&) = delete;
};

// Probes a disk image just loaded: when a reader mounts it, the disk is
// marked as not a whole physical disk so it is treated like a partition.
// The disk's open count is the same afterwards. Never raises.
void checkImageDiskForVolume(TDisk* disk);

}  // namespace kv
