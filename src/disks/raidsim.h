// A simulated RAID set: one ordinary disk (a test image holding the data of
// a logical volume) shown as the member disks of a RAID set, so that the RAID
// reconstruction can be exercised without RAID hardware. Every read of a
// member is computed from the source through the stripe geometry; parity
// units are the XOR of their row's data units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/raidtypes.h"

namespace kv {

class TDiskManager;
class TRAIDSimulator;

// One member of a simulated set: the area before its first sector reads as
// zeros, then whole stripe units of data or parity.
class TRAIDSimulatorDisk : public TDisk {
public:
    TRAIDSimulatorDisk(TRAIDSimulator* simulator, int64_t firstSector, int64_t perMemberBlocks,
                       uint8_t memberIndex);

    const char* diskClassName() const override { return "TRAIDSimulatorDisk"; }
    // "<simulator>_<member, 2 digits>"
    std::string getID() const override;

    TRAIDSimulator* simulator() const { return simulator_; }
    uint8_t memberIndex() const { return memberIndex_; }

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    TRAIDSimulator* simulator_;
    uint8_t memberIndex_;
};

class TRAIDSimulator : public TBaseObject {
public:
    // Creates the members and hands each to the disk manager (without one,
    // the simulator keeps them). A layout that is not valid makes no members.
    TRAIDSimulator(TDiskManager* diskManager, TDisk* source,
                   std::unique_ptr<TRAIDParameters> params);
    ~TRAIDSimulator() override;

    // count blocks of member i from its block start; false when a source
    // read failed (those blocks are zeros).
    bool readMemberBlocks(int member, uint32_t count, uint8_t* buffer, uint64_t start);

    const std::string& simName() const { return simName_; }
    TDisk* source() const { return source_; }
    const TRAIDParameters& params() const { return *params_; }
    // Not owned: the disk manager owns them.
    const std::vector<TRAIDSimulatorDisk*>& members() const { return members_; }

private:
    TDiskManager* diskManager_;
    TDisk* source_;
    std::vector<TRAIDSimulatorDisk*> members_;
    std::vector<std::unique_ptr<TDisk>> ownedMembers_;
    std::unique_ptr<TRAIDParameters> params_;
    std::string simName_;
};

}  // namespace kv
