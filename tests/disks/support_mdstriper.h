// A test-side striper that lays a volume out over member images the way
// Linux md does (md's raid5_compute_sector and raid0 with equal members),
// written from md's own description of its layouts, independent of the
// program's stripe geometry:
//   left-asymmetric   parity on disk n-1-(row mod n), data in disk order
//                     skipping it;
//   left-symmetric    parity as left-asymmetric, data from the disk after the
//                     parity disk, wrapping round;
//   right-asymmetric  parity on disk row mod n, data in disk order skipping it;
//   right-symmetric   parity as right-asymmetric, data from the disk after
//                     the parity disk, wrapping round;
//   raid0             chunk c on disk c mod n, row c div n.
// Each member gets a data offset of zeros with a superblock-like record
// (md's magic and the member number) at byte 4096 when the offset leaves
// room for it, so that members differ before their data.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disks/support_disks.h"

namespace kvtest {

enum class TMdLayout { leftAsymmetric, leftSymmetric, rightAsymmetric, rightSymmetric, raid0 };

inline const char* MdLayoutName(TMdLayout layout) {
    switch (layout) {
        case TMdLayout::leftAsymmetric:
            return "left-asymmetric";
        case TMdLayout::leftSymmetric:
            return "left-symmetric";
        case TMdLayout::rightAsymmetric:
            return "right-asymmetric";
        case TMdLayout::rightSymmetric:
            return "right-symmetric";
        case TMdLayout::raid0:
            return "raid0";
    }
    return "";
}

// The disk that holds data chunk index d (0 .. n-2) of a row, and the
// row's parity disk, as md computes them.
struct TMdPlace {
    int disk;
    int parityDisk;
};

inline TMdPlace MdPlace(TMdLayout layout, int n, int64_t row, int d) {
    const int dataDisks = n - 1;
    int pd = 0;
    int dd = d;
    switch (layout) {
        case TMdLayout::leftAsymmetric:
            pd = dataDisks - static_cast<int>(row % n);
            dd = d >= pd ? d + 1 : d;
            break;
        case TMdLayout::leftSymmetric:
            pd = dataDisks - static_cast<int>(row % n);
            dd = (pd + 1 + d) % n;
            break;
        case TMdLayout::rightAsymmetric:
            pd = static_cast<int>(row % n);
            dd = d >= pd ? d + 1 : d;
            break;
        case TMdLayout::rightSymmetric:
            pd = static_cast<int>(row % n);
            dd = (pd + 1 + d) % n;
            break;
        case TMdLayout::raid0:
            return {d, -1};
    }
    return {dd, pd};
}

// The members of an md set holding volume (padded with zeros to whole rows),
// chunk and offset in 512-byte sectors.
inline std::vector<std::vector<uint8_t>> MdStripe(const std::vector<uint8_t>& volume,
                                                  TMdLayout layout, int n, int64_t chunkSectors,
                                                  int64_t offsetSectors) {
    const size_t chunk = static_cast<size_t>(chunkSectors) * 512;
    const size_t offset = static_cast<size_t>(offsetSectors) * 512;
    const int dataDisks = layout == TMdLayout::raid0 ? n : n - 1;
    const size_t rowBytes = chunk * static_cast<size_t>(dataDisks);
    const size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    std::vector<std::vector<uint8_t>> members(static_cast<size_t>(n),
                                              std::vector<uint8_t>(offset + rows * chunk, 0));
    for (int i = 0; i < n; ++i) {
        if (offset >= 4096 + 512) {
            const uint32_t magic = 0xa92b4efc;
            std::memcpy(members[static_cast<size_t>(i)].data() + 4096, &magic, 4);
            members[static_cast<size_t>(i)][4096 + 160] = static_cast<uint8_t>(i);
        }
    }
    for (size_t row = 0; row < rows; ++row) {
        const size_t at = offset + row * chunk;
        int parityDisk = -1;
        for (int d = 0; d < dataDisks; ++d) {
            const TMdPlace place = MdPlace(layout, n, static_cast<int64_t>(row), d);
            parityDisk = place.parityDisk;
            const size_t from =
                (row * static_cast<size_t>(dataDisks) + static_cast<size_t>(d)) * chunk;
            if (from < volume.size()) {
                std::memcpy(members[static_cast<size_t>(place.disk)].data() + at,
                            volume.data() + from, std::min(chunk, volume.size() - from));
            }
        }
        if (parityDisk >= 0) {
            uint8_t* parity = members[static_cast<size_t>(parityDisk)].data() + at;
            for (int i = 0; i < n; ++i) {
                if (i != parityDisk) {
                    const uint8_t* data = members[static_cast<size_t>(i)].data() + at;
                    for (size_t b = 0; b < chunk; b += 8) {
                        uint64_t x = 0;
                        uint64_t y = 0;
                        std::memcpy(&x, parity + b, 8);
                        std::memcpy(&y, data + b, 8);
                        x ^= y;
                        std::memcpy(parity + b, &x, 8);
                    }
                }
            }
        }
    }
    return members;
}

// A memory disk holding the bytes (a whole number of sectors).
inline std::unique_ptr<TMemDisk> MemDiskOf(std::vector<uint8_t> bytes) {
    auto disk = std::make_unique<TMemDisk>(0);
    disk->setCount(bytes.size() / 512);
    disk->data = std::move(bytes);
    return disk;
}

}  // namespace kvtest
