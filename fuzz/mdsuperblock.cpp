// md superblocks as a set's members carry them: the input is split into
// two or three members (the first byte picks the count and the set type),
// each searched for a superblock of every version, and the set's members
// checked against each other as the RAID window and kvrecover check them.
#include <algorithm>
#include <memory>
#include <vector>

#include "disks/mdsuperblock.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    if (size < 2) {
        return 0;
    }
    const int n = 2 + data[0] % 2;
    const auto type = static_cast<kv::TRAIDType>((data[0] / 2) % 3);
    const uint8_t* rest = data + 1;
    const size_t each = (size - 1) / static_cast<size_t>(n);
    // Each version straight from the bytes, at the sector the bytes claim.
    kv::ParseMdSuperblock090(rest, size - 1);
    for (const int version : {0, 1, 2}) {
        kv::ParseMdSuperblock1(rest, size - 1, version, 8);
    }
    std::vector<std::unique_ptr<kvfuzz::TMemoryDisk>> members;
    kv::TRAIDDisk raid("fuzz");
    const auto rotation =
        type == kv::TRAIDType::RAID5 ? kv::TParityRotation::backwarddyn : kv::TParityRotation::none;
    raid.setParameters(kv::TRAIDParameters(type, n, 0, 16, rotation));
    for (int i = 0; i < n; ++i) {
        members.push_back(std::make_unique<kvfuzz::TMemoryDisk>(
            rest + static_cast<size_t>(i) * each, each, kvfuzz::kSector));
        members.back()->open(false);
        kv::ReadMdSuperblock(*members.back());
        members.back()->close();
        raid.setMember(i, members.back().get());
    }
    kv::CheckRAIDMemberContents(raid, 8);
    return 0;
}
