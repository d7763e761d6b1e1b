/*
 * Presents one source disk as the members of a RAID set and answers member reads from the source.
 * The TRAIDSimulator constructor sizes and creates a TRAIDSimulatorDisk for each member of the
 * layout. A member passes its open and close on to the simulator's source, and its reads go
 * through readMemberBlocks(), which turns member positions into source positions. Members keep a
 * plain pointer to the simulator, and the simulator keeps one to the source, so both must outlive
 * any use of the members.
 */
#include "disks/raidsim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "disks/diskmanager.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Counts every simulator of the process: the first is RAIDSIM00.
std::atomic<int> simulatorCounter{0};

}  // namespace

TRAIDSimulatorDisk::TRAIDSimulatorDisk(TRAIDSimulator* simulator, int64_t firstSector,
                                       int64_t perMemberBlocks, uint8_t memberIndex)
    : TDisk("TRAIDSimulatorDisk"), simulator_(simulator), memberIndex_(memberIndex) {
    setName(
        Format("%s_%.2d_%s", simulator->simName(), memberIndex, simulator->source()->getName()));
    blockCount = static_cast<uint64_t>(perMemberBlocks + firstSector);
}

std::string TRAIDSimulatorDisk::getID() const {
    return Format("%s_%.2d", simulator_->simName(), memberIndex_);
}

// Members are read-only: a write open is refused before the source is touched.
bool TRAIDSimulatorDisk::openImpl(bool writeAccess) {
    if (writeAccess) {
        return false;
    }
    return simulator_->source()->open(false);
}

void TRAIDSimulatorDisk::closeImpl() {
    simulator_->source()->close();
}

bool TRAIDSimulatorDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    if (!simulator_->readMemberBlocks(memberIndex_, count, static_cast<uint8_t*>(buffer),
                                      startBlock)) {
        incErrorCounter(1);
        return false;
    }
    return true;
}

TRAIDSimulator::TRAIDSimulator(TDiskManager* diskManager, TDisk* source,
                               std::unique_ptr<TRAIDParameters> params)
    : TBaseObject("TRAIDSimulator"),
      diskManager_(diskManager),
      source_(source),
      params_(std::move(params)),
      simName_(Format("RAIDSIM%.2d", simulatorCounter.fetch_add(1))) {
    // isValid() accepts JBOD without a stripe size, but the size is a divisor below, so it is
    // tested separately.
    if (!source_ || !params_ || !params_->isValid() || params_->stripeSectors() < 1) {
        Log(TLogLevel::ERROR, "TRAIDSimulator: no source or no valid layout - no members");
        return;
    }
    // For example, 1000 source blocks on 4 members with rotating parity and 64-sector stripes:
    // 1000 / 3 = 333, cut to 5 * 64 = 320 blocks per member. A member with first sector 63 then
    // reports 383 blocks.
    const int64_t S = params_->stripeSectors();
    const int64_t sourceBlocks = static_cast<int64_t>(
        std::min<uint64_t>(source_->getBlockCount(), static_cast<uint64_t>(INT64_MAX / 2)));
    // Whole stripe units only.
    const int64_t perMember = ((sourceBlocks / params_->dataColumns()) / S) * S;
    for (int i = 0; i < params_->diskCount(); ++i) {
        auto member = std::make_unique<TRAIDSimulatorDisk>(this, params_->getFirstSector(i),
                                                           perMember, static_cast<uint8_t>(i));
        member->setPhysicalBlockSize(source_->getBlockSize());
        TRAIDSimulatorDisk* raw = member.get();
        std::unique_ptr<TDisk> disk = std::move(member);
        if (!diskManager_) {
            ownedMembers_.push_back(std::move(disk));
        } else if (!diskManager_->addDisk(disk)) {
            continue;  // refused (its identity is listed): freed here
        }
        // A refused member is left out, so a position in members_ need not equal that disk's
        // memberIndex().
        members_.push_back(raw);
    }
}

TRAIDSimulator::~TRAIDSimulator() = default;

bool TRAIDSimulator::readMemberBlocks(int member, uint32_t count, uint8_t* buffer, uint64_t start) {
    const int64_t fs = params_->getFirstSector(member);
    const int64_t S = params_->stripeSectors();
    const size_t bs = source_->getBlockSize();
    bool ok = true;
    // One buffer for the parity pieces of the read, made at the first.
    TAlignedBuffer temp;
    // Past the first sector no piece is longer than S or than the count asked for, so this size
    // fits every parity piece. It must be taken before the loop counts down.
    const size_t pieceBytes = static_cast<size_t>(std::min<int64_t>(count, S)) * bs;
    auto cur = static_cast<int64_t>(start);
    // Each pass stops at the first sector, at the end of a stripe unit or at the end of the
    // request. With first sector 63 and S = 8, 20 blocks from 60 split into 3 zero blocks, then 8,
    // 8 and 1.
    while (count > 0) {
        uint32_t k = 0;
        if (cur < fs) {
            // The area before the member's data.
            k = static_cast<uint32_t>(std::min<int64_t>(count, fs - cur));
            std::memset(buffer, 0, k * bs);
        } else {
            const int64_t row = (cur - fs) / S;
            const int64_t offs = (cur - fs) % S;
            k = static_cast<uint32_t>(std::min<int64_t>(count, S - offs));
            int64_t stripe = 0;
            if (params_->computeStripeBlock(member, stripe, row)) {
                // The read stands left of && so that it still runs after an earlier piece has
                // failed.
                ok = source_->readBlocks(k, buffer, static_cast<uint64_t>(stripe * S + offs)) && ok;
            } else {
                // The row's parity: the XOR of its data units.
                std::memset(buffer, 0, k * bs);
                try {
                    if (!temp) {
                        temp = AllocAlignedBuffer(pieceBytes);
                    }
                } catch (const std::exception&) {
                    Log(TLogLevel::ERROR, "Error allocating temporary parity buffer");
                }
                for (int j = 0; temp && j < params_->diskCount(); ++j) {
                    if (j != member && params_->computeStripeBlock(j, stripe, row)) {
                        ok = source_->readBlocks(k, temp.get(),
                                                 static_cast<uint64_t>(stripe * S + offs)) &&
                             ok;
                        XorBuffer(buffer, temp.get(), k * bs);
                    }
                }
            }
        }
        buffer += k * bs;
        cur += k;
        count -= k;
    }
    return ok;
}

}  // namespace kv
