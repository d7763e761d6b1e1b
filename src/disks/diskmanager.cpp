/*
 * Keeps the program's list of disks and presents it as a tree. The manager owns the top-level
 * disks and the RAID simulators, while callers get plain pointers that hold only as long as the
 * disk stays listed. A scan empties both lists and, when a test folder is set, fills them in a
 * fixed order: image files, sparse disks, simulated RAID sets, the simulated file system disk,
 * then RAID sets assembled from image files. The later steps find their members by ID among the
 * disks listed earlier, so the order matters. The tree model at the end only reads the manager and
 * copies nothing.
 */
#include "disks/diskmanager.h"

#include <algorithm>
#include <cstdlib>

#include "disks/fssimdisk.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/vmdkdisk.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

TDiskManager* diskManager = nullptr;

namespace {

// Looked up by exact name in the images folder. These names also match the *.?mg pattern of the
// general listing, so a file that is present is offered to the list twice: first as an image disk,
// then as a TSparseDisk.
constexpr const char* kSparseTestImages[] = {"fat_ok.img", "ntfs_2048_ok.img", "hfs_ok.img",
                                             "ext3_ok.img"};

// Returns the extension with its dot, in lower case: "/x/Disk.VMDK" gives ".vmdk". A dot that
// stands before the last slash belongs to a folder, so "/a.b/c" gives an empty string, as does a
// name with no dot.
std::string lowerExtension(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    std::string ext = fileName.substr(dot);
    // Only A to Z are changed, so the result does not depend on the locale and the bytes of UTF-8
    // characters pass through untouched.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return ext;
}

}  // namespace

TDiskManager::TDiskManager(const char* className) : TBaseObject(className) {
    disks.reserve(kInitialCapacity);
    simulators.reserve(kInitialCapacity);
}

// The disks go first because simulated members read through the simulators; the same order is kept
// in scanForDisks.
TDiskManager::~TDiskManager() {
    clearDiskList();
    simulators.clear();
}

int TDiskManager::getDiskCount() const {
    const int count = static_cast<int>(disks.size());
    Log(TLogLevel::DEBUG, "getDiskCount=%d", count);
    return count;
}

// An index out of range, negative ones included, gives null rather than an error. The manager
// keeps ownership of the disk returned.
TDisk* TDiskManager::getDisk(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= disks.size()) {
        return nullptr;
    }
    return disks[static_cast<size_t>(index)].get();
}

// Searches top-level disks only, not their partitions, and returns the first match. That matters
// after appendDisk, which can list the same ID twice.
TDisk* TDiskManager::findDiskByID(const std::string& id) const {
    for (const auto& disk : disks) {
        if (disk->getID() == id) {
            return disk.get();
        }
    }
    return nullptr;
}

// Unlike findDiskByID this also looks into partitions. A disk is compared before its own
// partitions, and those before the next disk, so the first match in list order wins.
TDisk* TDiskManager::findDiskByPath(const std::string& path) const {
    for (const auto& disk : disks) {
        if (disk->getDevicePath() == path) {
            return disk.get();
        }
        const int count = disk->getPartitionCount();
        for (int i = 0; i < count; ++i) {
            TDisk* partition = disk->getPartition(i);
            if (partition && partition->getDevicePath() == path) {
                return partition;
            }
        }
    }
    return nullptr;
}

// Takes the pointer by reference so that a refusal leaves the disk with the caller: on true the
// pointer is empty and the manager owns the disk, on false it is unchanged. A null pointer or an
// ID already listed is refused.
bool TDiskManager::addDisk(std::unique_ptr<TDisk>& disk) {
    if (!disk) {
        return false;
    }
    const std::string id = disk->getID();
    Log(TLogLevel::INFO, "addDisk: ID=%s", id);
    if (TDisk* existing = findDiskByID(id)) {
        Log(TLogLevel::WARNING, "addDisk - ID=%s already exists with name %s", id,
            existing->getName());
        return false;
    }
    disks.push_back(std::move(disk));
    return true;
}

// Lists the disk without the ID check of addDisk, so duplicates are accepted. Null is ignored.
void TDiskManager::appendDisk(std::unique_ptr<TDisk> disk) {
    if (disk) {
        disks.push_back(std::move(disk));
    }
}

// Removes from the back, so a disk added later is destroyed before those it may read from, such as
// a RAID set before its members. A plain clear() would not promise that order.
void TDiskManager::clearDiskList() {
    while (!disks.empty()) {
        disks.pop_back();
    }
}

// Destroys the disk as well as unlisting it, so pointers to it are dead afterwards. A pointer that
// is not in the top-level list, a partition's for instance, is ignored.
void TDiskManager::freeDisk(TDisk* disk) {
    auto it =
        std::find_if(disks.begin(), disks.end(), [disk](const auto& d) { return d.get() == disk; });
    if (it != disks.end()) {
        disks.erase(it);
    }
}

TDisk* TDiskManager::addImageDisk(const std::string& fileName, bool scanPartitions,
                                  bool allowVmdk) {
    Log(TLogLevel::INFO, "addImageDisk: %s", fileName);
    std::unique_ptr<TDisk> disk;
    try {
        if (allowVmdk && lowerExtension(fileName) == ".vmdk") {
            disk = std::make_unique<TVmdkDisk>(fileName);
        } else {
            disk = std::make_unique<TImageDisk>(fileName);
        }
    } catch (const std::exception& e) {
        // A VMDK descriptor with a number that does not convert stops its
        // disk's construction: there is no disk to list, and the caller
        // reports the file as unreadable.
        Log(TLogLevel::ERROR, "addImageDisk - %s cannot be opened: %s", fileName,
            std::string(e.what()));
        return nullptr;
    }
    // Taken before addDisk, which empties the unique_ptr on success. After a refusal the new disk
    // is still owned by the local pointer, so its ID can be read until this method returns.
    TDisk* result = disk.get();
    if (!addDisk(disk)) {
        // The same identity is listed already (the same file, or a file of
        // the same name elsewhere): hand back the listed disk, so the caller
        // never holds an object that nobody owns.
        return findDiskByID(result->getID());
    }
    // Runs only for a newly listed disk; one that was listed already is returned above without a
    // new scan.
    if (scanPartitions) {
        result->scanPartitionTable();
        if (result->getPartitionCount() > 0) {
            Log(TLogLevel::INFO, "image has partitions");
            result->setWholePhysicalDisk(true);
        }
    }
    return result;
}

// The set must have its members and parameters before it comes here, since its partition table may
// be read at once. Unlike addImageDisk, this sets the whole-disk flag either way, even when no
// scan was asked for.
void TDiskManager::addRAIDDisk(std::unique_ptr<TDisk> raid, bool scanPartitions) {
    if (!raid) {
        return;
    }
    Log(TLogLevel::INFO, "addRAIDDisk: %s", raid->getName());
    TDisk* disk = raid.get();
    if (!addDisk(raid)) {
        return;  // refused: freed here rather than left without an owner
    }
    if (scanPartitions) {
        disk->scanPartitionTable();
    }
    if (disk->getPartitionCount() > 0) {
        Log(TLogLevel::INFO, "RAID has partitions");
        disk->setWholePhysicalDisk(true);
    } else {
        disk->setWholePhysicalDisk(false);
    }
}

void TDiskManager::scanForDisks() {
    Log(TLogLevel::INFO, "TDiskManager.scanForDisks - entered");
    // Simulators read from the listed disks: they go with them, after the
    // member disks that point to them.
    clearDiskList();
    simulators.clear();
    Log(TLogLevel::INFO,
        "scanForDisks: looking for test images (in folder specified by KVTESTROOT env var)");
    // With the variable unset or empty the list simply stays empty. The test for an empty string
    // also matters to addTestImages, which looks at the last character of root.
    const char* root = std::getenv("KVTESTROOT");
    if (root && *root) {
        addTestImages(root);
    }
    Log(TLogLevel::INFO, "TDiskManager.scanForDisks - done");
}

void TDiskManager::addTestImages(const std::string& root) {
    std::string imagesPath = root;
    if (imagesPath.back() != '/') {
        imagesPath += '/';
    }
    imagesPath += "images";
    Log(TLogLevel::INFO, "KVTESTROOT=%s, imagesPath=%s", root, imagesPath);
    if (!DirectoryExistsUNC(imagesPath)) {
        Log(TLogLevel::ERROR, "imagesPath=%s does not exist", imagesPath);
        return;
    }
    std::vector<std::string> files;
    ListFilesRecursive(files, imagesPath, "*.?mg", false, false);
    Log(TLogLevel::INFO, "imagesPath exists. Adding %d test images and internal simDisks.",
        static_cast<int>(files.size()));
    // These images have to be listed before the RAID steps below, which look up their sources and
    // members by IDs such as "ImageDisk_win_raid5_1.img".
    for (const std::string& file : files) {
        addImageDisk(file, scanPartitions, true);
    }

    for (const char* name : kSparseTestImages) {
        const std::string path = root + "/" + "images" + "/" + name;
        if (!FileExistsUNC(path)) {
            continue;
        }
        std::unique_ptr<TDisk> sparse = std::make_unique<TSparseDisk>(path);
        Log(TLogLevel::INFO, "Adding sparse disk \"%s\", path=%s", sparse->getName(), path);
        // If the ID is already taken, addDisk leaves the disk in the local pointer and it is freed
        // at the end of this turn.
        addDisk(sparse);
    }

    addSimulatedRAIDSets();

    std::unique_ptr<TDisk> fssim = std::make_unique<TFileSystemSimDisk>();
    addDisk(fssim);

    addTestRAIDSets();
}

// Builds a RAID set whose members are simulated from one source disk. The simulator gets its own
// copy of the layout, while the set gets parameters built afresh from the same values.
void TDiskManager::addSimulatedRAIDSet(TDisk* source, const TRAIDParameters& layout,
                                       const char* productID) {
    auto simParams = std::make_unique<TRAIDParameters>();
    simParams->assign(layout);
    auto simulator = std::make_unique<TRAIDSimulator>(this, source, std::move(simParams));
    // The members are looked up under the simulator's own name: the counter
    // behind it runs on from scan to scan.
    const std::string simName = simulator->simName();
    // The simulator is kept by the manager because the member disks go on using it after this
    // method returns. Its name had to be read before this move, which leaves the local pointer
    // empty.
    simulators.push_back(std::move(simulator));
    auto raid = std::make_unique<TRAIDDisk>(productID);
    TRAIDParameters params(layout.raidType(), layout.diskCount(), layout.getFirstSector(0),
                           layout.stripeSectors(), layout.parityRotation());
    for (int member = 0; member < layout.diskCount(); ++member) {
        // Members are numbered from 0 with two digits, so a simulator named S has S_00, S_01 and
        // so on. A member that is not found leaves its slot unset.
        if (TDisk* disk = findDiskByID(Format("%s_%.2d", simName, member))) {
            raid->setMember(member, disk);
        }
        // The constructor above was given member 0's first sector only; this carries over the
        // layout's own value for each member.
        params.setFirstSector(member, layout.getFirstSector(member));
    }
    raid->setParameters(params);
    addRAIDDisk(std::move(raid), true);
}

// Does nothing unless the source image is listed. Both sets are made from the same source: a RAID0
// of 2 disks and a RAID5 of 3, each with first sector 63 and stripes of 128 sectors.
void TDiskManager::addSimulatedRAIDSets() {
    TDisk* source = findDiskByID("ImageDisk_hfs_2partitions.dmg");
    if (!source) {
        return;
    }
    addSimulatedRAIDSet(
        source, TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none), "winraid0");
    addSimulatedRAIDSet(source,
                        TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn),
                        "winraid5");
}

void TDiskManager::addTestRAIDSet(const char* prefix, const char* productID,
                                  const TRAIDParameters& layout) {
    auto raid = std::make_unique<TRAIDDisk>(productID);
    for (int member = 0; member < layout.diskCount(); ++member) {
        // Members count from 0 but the file names from 1: with prefix "win_raid5", member 0 is
        // "ImageDisk_win_raid5_1.img". An image that is not listed is passed on as null.
        raid->setMember(member, findDiskByID(Format("ImageDisk_%s_%d.img", prefix, member + 1)));
    }
    raid->setParameters(layout);
    raid->setReferenceDisk(findDiskByID(Format("ImageDisk_%s_disk.img", prefix)));
    raid->determineRefDiskLayout();
    addRAIDDisk(std::move(raid), true);
}

// Only the first member's image decides whether a set is built.
void TDiskManager::addTestRAIDSets() {
    if (findDiskByID("ImageDisk_win_raid5_1.img")) {
        Log(TLogLevel::INFO, "ImageDisk_win_raid5_1.img - winraid5 image found");
        addTestRAIDSet("win_raid5", "winraid5",
                       TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn));
    }
    if (findDiskByID("ImageDisk_sil_raid5_1.img")) {
        Log(TLogLevel::INFO, "ImageDisk_sil_raid5_1.img - sil5 image found");
        addTestRAIDSet("sil_raid5", "sil5",
                       TRAIDParameters(TRAIDType::RAID5, 3, 0, 128, TParityRotation::forward));
    }
}

void TDiskManager::dumpDiskTree() {
    TDiskManagerTreeModel model(this, true, true);
    dumpTreeModel(model, 99, TLogLevel::INFO);
}

// Takes out at most one entry per call and returns right after it, because the removal shifts the
// indexes and may have destroyed the disk being walked. With both flags set there is nothing to
// do.
void TDiskManager::removeSystemDisks() {
    if (allowOSDisk && allowOSVolume) {
        return;
    }
    Log(TLogLevel::INFO, "allowOSDisk=%d, allowOSVolume=%d", allowOSDisk ? 1 : 0,
        allowOSVolume ? 1 : 0);
    for (size_t d = 0; d < disks.size(); ++d) {
        TDisk* disk = disks[d].get();
        const int count = disk->getPartitionCount();
        for (int i = 0; i < count; ++i) {
            TDisk* partition = disk->getPartition(i);
            if (!partition || !partition->isSystemVolume()) {
                continue;
            }
            if (!allowOSDisk) {
                TDisk* parent = partition->parentDisk();
                // The parent is only compared by address here, so that freeDisk is called, and its
                // ID logged, just for a disk in the list. If it is not listed, the walk goes on
                // with the next partition.
                const bool listed =
                    std::any_of(disks.begin(), disks.end(),
                                [parent](const auto& x) { return x.get() == parent; });
                if (listed) {
                    Log(TLogLevel::INFO, "removing in disklist: system disk \"%s\"",
                        parent->getID());
                    freeDisk(parent);
                    return;
                }
            } else if (!allowOSVolume) {
                Log(TLogLevel::INFO, "removing in partitionlist: system partition \"%s\"",
                    partition->getID());
                disk->removePartition(partition);
                return;
            }
        }
        if (disk->isSystemVolume()) {
            Log(TLogLevel::INFO, "removing in disklist: system disk/volume \"%s\"", disk->getID());
            freeDisk(disk);
            return;
        }
    }
}

// Visits each disk and then its partitions until the callback returns false, and returns the disk
// or partition where it stopped. Null means that there was no callback or that no call returned
// false.
TDisk* TDiskManager::forEachDisk(const TDiskVisitFunc& callback, void* data) {
    if (!callback) {
        return nullptr;
    }
    // Goes by index and reads the size anew each turn, so a disk the callback appends is visited
    // too and a reallocated vector does no harm.
    for (size_t d = 0; d < disks.size(); ++d) {
        try {
            TDisk* disk = disks[d].get();
            if (!callback(disk, data)) {
                return disk;
            }
            const int count = disk->getPartitionCount();
            for (int i = 0; i < count; ++i) {
                TDisk* partition = disk->getPartition(i);
                if (partition && !callback(partition, data)) {
                    return partition;
                }
            }
        } catch (...) {
            // A failing visit of one disk does not end the walk.
        }
    }
    return nullptr;
}

// ---- Tree model -------------------------------------------------------------

bool TDiskManagerTreeModel::isLeaf(TBaseObject* node) {
    if (node == manager) {
        return manager->getDiskCount() == 0;
    }
    // Tested before TDisk so that a partition is a leaf whatever its own partition count says;
    // getChildCount keeps the same order to agree with this.
    if (dynamic_cast<TPartition*>(node)) {
        return true;
    }
    if (auto* disk = dynamic_cast<TDisk*>(node)) {
        return disk->getPartitionCount() == 0;
    }
    return true;
}

void TDiskManagerTreeModel::getText(TBaseObject* node, std::string& text) {
    if (node && node == manager) {
        text = "Disks";
        return;
    }
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) {
        text.clear();
        return;
    }
    std::string name = disk->getName();
    if (name.empty()) {
        name = "Unknown";
    }
    text = Format("%s, %s", name, FormatByteSize(static_cast<uint64_t>(disk->getSize())));
    if (showDiskType) {
        text += Format(" (%s)", DiskTypeName(disk->getDiskType()));
    }
    if (showAttributes) {
        text += ", attr=";
        if (disk->isWholePhysicalDisk()) {
            text += "w";
        }
        if (disk->isLost()) {
            text += "l";
        }
        text += "mnt=" + disk->getMountPoint();
    }
}

int TDiskManagerTreeModel::getChildCount(TBaseObject* node) {
    if (node && node == manager) {
        return manager->getDiskCount();
    }
    if (dynamic_cast<TPartition*>(node)) {
        return 0;
    }
    if (auto* disk = dynamic_cast<TDisk*>(node)) {
        return disk->getPartitionCount();
    }
    return 0;
}

TBaseObject* TDiskManagerTreeModel::getChild(TBaseObject* node, int index) {
    if (node && node == manager) {
        return manager->getDisk(index);
    }
    if (auto* disk = dynamic_cast<TDisk*>(node)) {
        return disk->getPartition(index);
    }
    return nullptr;
}

// Within each pair the higher number is the lost one: 9 and 10 for a whole fixed disk, 11 and 12
// for another whole disk, 13 and 14 for the rest. A node that is not a disk, the manager included,
// gets 11.
int TDiskManagerTreeModel::getImageIndex(TBaseObject* node, bool /*selected*/) {
    auto* disk = dynamic_cast<TDisk*>(node);
    if (!disk) {
        return 11;
    }
    const bool lost = disk->isLost();
    if (disk->isWholePhysicalDisk()) {
        if (disk->getDiskType() == TDiskType::Fixed) {
            return lost ? 10 : 9;
        }
        return lost ? 12 : 11;
    }
    return lost ? 14 : 13;
}

}  // namespace kv
