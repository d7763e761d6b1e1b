// The list of disks the user can work on: the machine's devices with their
// partitions (filled by the platform's manager), images the user opened, RAID
// sets the user assembled and, in test mode, test images and simulated
// disks. The manager owns every disk in its list; each disk owns its
// partitions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/raidtypes.h"
#include "disks/treemodelinterface.h"

namespace kv {

// Visits one disk or partition; false stops the walk.
using TDiskVisitFunc = std::function<bool(TDisk* disk, void* data)>;

class TDiskManager : public TBaseObject {
public:
    static constexpr size_t kInitialCapacity = 16;

    ~TDiskManager() override;

    // Empties the list and adds the test disks found through "KVTESTROOT".
    // The platform's manager calls it first and then adds the devices.
    virtual void scanForDisks();
    // Attaches the platform's partitions to their disks.
    virtual void scanForPartitions() = 0;

    int getDiskCount() const;
    // nullptr when index is outside the list.
    TDisk* getDisk(int index) const;
    // The first disk with this identity; partitions are not searched.
    TDisk* findDiskByID(const std::string& id) const;
    // The first disk, or partition right after its disk, with this device
    // path. The platform's manager also finds a device by another node of
    // it (a device-mapper name, a by-id link).
    virtual TDisk* findDiskByPath(const std::string& path) const;
    // Takes the disk (disk becomes empty) and returns true when its identity
    // is new; otherwise the caller keeps it and gets false.
    bool addDisk(std::unique_ptr<TDisk>& disk);
    // Frees every disk, the last first.
    void clearDiskList();
    // Opens an image file as a disk (".vmdk" as a VMDK disk when allowed),
    // lists it and, when asked, reads its partition table. An image already
    // listed under the same identity is not listed twice: the new object is
    // freed and the listed disk is returned. nullptr, with the reason logged,
    // when the file cannot be made a disk (a VMDK descriptor whose numbers do
    // not convert).
    TDisk* addImageDisk(const std::string& fileName, bool scanPartitions, bool allowVmdk);
    // Lists an assembled RAID set (the manager owns it from now on) and, when
    // asked, reads its partition table.
    void addRAIDDisk(std::unique_ptr<TDisk> raid, bool scanPartitions);
    // Logs the disks and their partitions as a tree.
    void dumpDiskTree();
    // Drops at most one disk or partition of the running system that the two
    // options do not allow.
    void removeSystemDisks();
    // Calls the callback for each disk and, after it, each of its partitions;
    // the first for which it answers false, else nullptr. An exception of the
    // callback skips the rest of that disk.
    TDisk* forEachDisk(const TDiskVisitFunc& callback, void* data);

    bool scanPartitions = true;
    bool allowOSVolume = true;
    bool allowOSDisk = true;

protected:
    explicit TDiskManager(const char* className);

    // Appends without the identity check (partitions whose disk is not listed).
    void appendDisk(std::unique_ptr<TDisk> disk);

    std::vector<std::unique_ptr<TDisk>> disks;
    // RAID simulators made in test mode; they read from listed disks.
    std::vector<std::unique_ptr<TBaseObject>> simulators;

private:
    void addTestImages(const std::string& root);
    // The test RAID sets: simulated over a listed test image, and assembled
    // from listed member images.
    void addSimulatedRAIDSets();
    void addSimulatedRAIDSet(TDisk* source, const TRAIDParameters& layout, const char* productID);
    void addTestRAIDSets();
    void addTestRAIDSet(const char* prefix, const char* productID, const TRAIDParameters& layout);
    void freeDisk(TDisk* disk);
};

// Logs a disk manager's tree: the manager as root, its disks, their
// partitions.
class TDiskManagerTreeModel : public TTreeModelInterface {
public:
    TDiskManagerTreeModel(TDiskManager* manager, bool showDiskType, bool showAttributes)
        : manager(manager), showDiskType(showDiskType), showAttributes(showAttributes) {}

    TBaseObject* getRoot() override { return manager; }
    bool isLeaf(TBaseObject* node) override;
    void getText(TBaseObject* node, std::string& text) override;
    int getChildCount(TBaseObject* node) override;
    TBaseObject* getChild(TBaseObject* node, int index) override;
    int getNodeTag(TBaseObject*) override { return 0; }
    int getImageIndex(TBaseObject* node, bool selected) override;

    TDiskManager* manager;
    bool showDiskType;
    bool showAttributes;
};

// The platform's disk manager.
std::unique_ptr<TDiskManager> createDiskManager();

// The one disk manager of the program, nullptr until the main window has
// created it; the main window owns it.
extern TDiskManager* diskManager;

}  // namespace kv
