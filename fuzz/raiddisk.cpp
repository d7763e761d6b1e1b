// A RAID set as the RAID window assembles one: a layout the user typed (or a
// preset gave) over member disks of any size and block size, some missing,
// read whole through the RAID disk, dumped, and striped back into members by
// the simulator.
//
// Input layout (little-endian):
//   byte 0      type (value % 3: RAID0, RAID5, JBOD)
//   byte 1      member count (any value: 0, 1 and 15 up are refused)
//   byte 2      parity rotation (value % 8; 7 is no rotation)
//   byte 3      block size of member 0: 512 << (value % 4); the others 512
//   bytes 4..7  stripe sectors (any value)
//   bytes 8..9  bit i: member i is missing
//   bytes 10..37 first sector of each of 14 members (2 bytes each)
//   byte 38     length L of the order text that follows
//   then        L bytes of order text, then the members' bytes, split evenly
// Under 200 runs per CPU-second: libFuzzer's 1 MiB copies, then the set is read whole thrice.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "foundation/byteorder.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"

namespace {

constexpr size_t kHeader = 39;

// One buffer for every read of the process, grown as needed: made and zeroed
// per read (up to 4096 blocks of 4 KiB), it cost more than the reads. Each
// read lands at its end, so a write past what was asked for still meets the
// sanitizer's guard behind it.
uint8_t* readBuffer(size_t bytes) {
    static auto* const buffer = new std::vector<uint8_t>();
    if (buffer->size() < bytes) {
        buffer->resize(bytes);
    }
    return buffer->data() + buffer->size() - bytes;
}

void readWhole(kv::TDisk& disk) {
    const uint64_t count = std::min<uint64_t>(disk.getBlockCount(), 4096);
    disk.readBlocks(static_cast<uint32_t>(count), readBuffer(count * disk.getBlockSize()), 0);
    // A piece across the end is refused.
    disk.readBlocks(2, readBuffer(2 * static_cast<size_t>(disk.getBlockSize())),
                    disk.getBlockCount() > 0 ? disk.getBlockCount() - 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    if (size < kHeader) {
        return 0;
    }
    const auto type = static_cast<kv::TRAIDType>(data[0] % 3);
    const int count = data[1];
    const auto rotation = static_cast<kv::TParityRotation>(data[2] % 8);
    const uint32_t firstBlockSize = 512u << (data[3] % 4);
    const auto stripe = static_cast<int32_t>(kv::GetLE32(data + 4));
    const uint16_t missing = kv::GetLE16(data + 8);
    const size_t orderLength = std::min<size_t>(data[38], size - kHeader);
    const std::string order(reinterpret_cast<const char*>(data + kHeader), orderLength);
    const uint8_t* rest = data + kHeader + orderLength;
    const size_t restSize = size - kHeader - orderLength;

    kv::TRAIDParameters params(type, 0, 0, 0, kv::TParityRotation::none);
    params.setDiskCount(count);
    params.setStripeSectors(stripe);
    params.setParityRotation(rotation);
    for (int i = 0; i < kv::TRAIDParameters::kMaxDisks; ++i) {
        params.setFirstSector(i, kv::GetLE16(data + 10 + 2 * i));
    }
    params.setDiskOrderStr(order);

    const int members = std::clamp(count, 1, kv::TRAIDDisk::kMaxMembers);
    const size_t share = restSize / static_cast<size_t>(members);
    std::vector<std::unique_ptr<kvfuzz::TMemoryDisk>> disks;
    for (int i = 0; i < members; ++i) {
        disks.push_back(std::make_unique<kvfuzz::TMemoryDisk>(
            rest + static_cast<size_t>(i) * share, share, i == 0 ? firstBlockSize : 512));
    }
    {
        kv::TRAIDDisk raid("fuzz");
        for (int i = 0; i < members; ++i) {
            if ((missing & (1u << i)) == 0) {
                raid.setMember(i, disks[static_cast<size_t>(i)].get());
            }
        }
        raid.setParameters(params);
        if (raid.open(false)) {
            readWhole(raid);
            // Again as a save reads it: the rows' parity checked, and two
            // members (numbers from the high bits of the missing mask) in
            // doubt.
            raid.setParityChecks(true);
            raid.setDoubtedMembers({(missing >> 8) % 15, (missing >> 12) % 15});
            readWhole(raid);
            raid.setParityChecks(false);
            raid.close();
        }
        raid.dump();
    }
    {
        // The same layout striped from the last member's bytes.
        auto simParams = std::make_unique<kv::TRAIDParameters>();
        simParams->assign(params);
        kv::TRAIDSimulator sim(nullptr, disks.back().get(), std::move(simParams));
        for (kv::TRAIDSimulatorDisk* member : sim.members()) {
            readWhole(*member);
        }
    }
    return 0;
}
