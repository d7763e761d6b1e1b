// The RAID window's parameter probing over member disks of any content: a few
// layouts per input (candidate first sectors, stripe sizes and parity
// rotations the input gives, or every member order of a small set) are
// assembled from the members' probe windows and scored. The window is small
// (the members are at most a megabyte): the program's default reads and
// scores a hundred thousand blocks whatever the members hold.
//
// Input layout:
//   byte 0      type (value % 3: RAID0, RAID5, JBOD)
//   byte 1      member count: 2 + value % 3
//   byte 2      parity rotations to try: bits 0-6 (at most two are kept)
//   byte 3      bit 0: probe the member orders (then one candidate of each
//               other parameter); bit 1: pass the candidates as they are
//               (the probe refuses those it cannot try), else first sectors
//               modulo the member's sectors and stripe sizes 1 to 1024, so
//               that the layouts are scored
//   bytes 4..11 two candidate first sectors, two candidate stripe sizes (2
//               bytes each)
//   then        the members' bytes, split evenly
// Under 200 runs per CPU-second: libFuzzer's 1 MiB copies, every member block's entropy per start.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "disks/raiddisk.h"
#include "foundation/byteorder.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxRotations = 2;
constexpr int32_t kProbeBlocks = 1024;

std::string candidates(uint32_t a, uint32_t b, bool one) {
    return one ? std::to_string(a) : std::to_string(a) + " " + std::to_string(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvfuzz::InitFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) {
        return 0;
    }
    const auto type = static_cast<kv::TRAIDType>(data[0] % 3);
    const int members = 2 + data[1] % 3;
    const bool probeOrder = (data[3] & 1) != 0;
    kv::TParityRotationSet rotations;
    for (size_t r = 0; r < rotations.size() && rotations.count() < kMaxRotations; ++r) {
        rotations.set(r, ((data[2] >> r) & 1) != 0);
    }
    const bool raw = (data[3] & 2) != 0;
    const size_t share = (size - kHeader) / static_cast<size_t>(members);
    const uint32_t sectors = static_cast<uint32_t>(std::max<size_t>(share / 512, 1));
    auto first = [&](size_t at) {
        return raw ? kv::GetLE16(data + at) : kv::GetLE16(data + at) % sectors;
    };
    auto stripe = [&](size_t at) {
        return raw ? kv::GetLE16(data + at) : 1U + kv::GetLE16(data + at) % 1024U;
    };
    const std::string firstSectors = candidates(first(4), first(6), probeOrder);
    const std::string stripes = candidates(stripe(8), stripe(10), probeOrder);
    if (probeOrder) {
        for (size_t r = 0, kept = 0; r < rotations.size(); ++r) {
            kept += rotations.test(r) ? 1 : 0;
            rotations.set(r, rotations.test(r) && kept <= 1);
        }
    }

    std::vector<std::unique_ptr<kvfuzz::TMemoryDisk>> disks;
    kv::TRAIDDisk raid("fuzz");
    raid.setProbeBlockCount(kProbeBlocks);
    kv::TRAIDParameters params(type, members, 0, 128, kv::TParityRotation::none);
    raid.setParameters(params);
    for (int i = 0; i < members; ++i) {
        disks.push_back(std::make_unique<kvfuzz::TMemoryDisk>(
            data + kHeader + static_cast<size_t>(i) * share, share, 512));
        raid.setMember(i, disks.back().get());
    }
    raid.probeParameters(type, firstSectors, stripes, rotations, probeOrder);
    for (const auto& combination : raid.combinations()) {
        kvfuzz::Keep(combination->params().stripeSectors());
    }
    return 0;
}
