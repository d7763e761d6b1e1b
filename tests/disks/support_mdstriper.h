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

#include <algorithm>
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

// to[i] ^= from[i] for the bytes of a chunk (a multiple of 512), a sector's
// words at a time: without an optimised build, a copy in and out for each
// 8 bytes made most of the striping's time (and std::array's operator[]
// would be a call of its own there: plain arrays).
inline void XorInto(uint8_t* to, const uint8_t* from, size_t bytes) {
    uint64_t x[64];
    uint64_t y[64];
    for (size_t at = 0; at < bytes; at += sizeof x) {
        std::memcpy(x, to + at, sizeof x);
        std::memcpy(y, from + at, sizeof y);
        for (size_t w = 0; w < 64; ++w) {
            x[w] ^= y[w];
        }
        std::memcpy(to + at, x, sizeof x);
    }
}

// The members of an md set holding volume (padded with zeros to whole rows),
// chunk and offset in 512-byte sectors. They are made in the buffers of
// spare (the members of a set made before) where it gives them: tens of
// megabytes of fresh memory cost more in new pages than the striping.
inline std::vector<std::vector<uint8_t>> MdStripe(const std::vector<uint8_t>& volume,
                                                  TMdLayout layout, int n, int64_t chunkSectors,
                                                  int64_t offsetSectors,
                                                  std::vector<std::vector<uint8_t>> spare = {}) {
    const size_t chunk = static_cast<size_t>(chunkSectors) * 512;
    const size_t offset = static_cast<size_t>(offsetSectors) * 512;
    const int dataDisks = layout == TMdLayout::raid0 ? n : n - 1;
    const size_t rowBytes = chunk * static_cast<size_t>(dataDisks);
    const size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    // Each member made zeros on its own: copies of one zeroed member would
    // read and write tens of megabytes more.
    std::vector<std::vector<uint8_t>> members = std::move(spare);
    members.resize(static_cast<size_t>(n));
    for (std::vector<uint8_t>& member : members) {
        member.assign(offset + rows * chunk, 0);
    }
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
                    XorInto(parity, members[static_cast<size_t>(i)].data() + at, chunk);
                }
            }
        }
    }
    return members;
}

// md's superblock as md writes it, for the sets above: version 90 (0.90,
// near the member's end), 0 (1.0, near its end) or 2 (1.2, at 4 KiB, which
// needs an offset of at least 8 KiB). The member is first padded to whole
// 64 KiB with 64 KiB more, so that a superblock at the end lies past the
// data. `array` tells arrays apart; level -1 linear, 0, 5; layout md's
// number (0 left-asymmetric, 1 right-asymmetric, 2 left-symmetric,
// 3 right-symmetric).
struct TMdSuperblockSpec {
    int version = 2;
    uint8_t array = 1;
    int32_t level = 5;
    uint32_t layout = 2;
    uint32_t chunkSectors = 128;
    uint32_t raidDisks = 3;
    uint32_t role = 0;  // md's raid_disk of the member
    uint64_t events = 9;
    uint32_t dataOffset = 2048;  // 1.2: the sector where the data starts (0.90, 1.0: 0)
};

inline void PutMdLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) {
        b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
    }
}

inline void WriteMdSuperblock(std::vector<uint8_t>& member, const TMdSuperblockSpec& spec) {
    if (spec.version != 2) {
        member.resize((member.size() + 65535) / 65536 * 65536 + 65536, 0);
    }
    const uint64_t sectors = member.size() / 512;
    std::vector<uint8_t> sb(4096, 0);
    const auto fold = [](uint64_t sum) {
        return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32));
    };
    if (spec.version == 90) {
        const auto word = [&](size_t i, uint32_t v) { PutMdLE32(sb, 4 * i, v); };
        word(0, 0xa92b4efc);
        word(2, 90);
        word(5, 0x11111111u * spec.array);
        word(7, static_cast<uint32_t>(spec.level));
        word(9, spec.raidDisks);
        word(10, spec.raidDisks);
        word(13, 0x22222222u * spec.array);
        word(14, 0x33333333u * spec.array);
        word(15, 0x44444444u * spec.array);
        word(39, static_cast<uint32_t>(spec.events));
        word(40, static_cast<uint32_t>(spec.events >> 32));
        word(64, spec.layout);
        word(65, spec.chunkSectors * 512);
        word(992, spec.role);
        word(992 + 3, spec.role);
        word(992 + 4, 6);  // active, in sync
        uint64_t sum = 0;
        for (size_t i = 0; i < 1024; ++i) {
            sum += static_cast<uint32_t>(sb[4 * i] | sb[4 * i + 1] << 8 | sb[4 * i + 2] << 16 |
                                         static_cast<uint32_t>(sb[4 * i + 3]) << 24);
        }
        word(38, fold(sum));
        const size_t at = static_cast<size_t>((sectors & ~uint64_t(127)) - 128) * 512;
        std::copy(sb.begin(), sb.end(), member.begin() + static_cast<std::ptrdiff_t>(at));
        return;
    }
    const uint64_t sector = spec.version == 2 ? 8 : (sectors - 16) & ~uint64_t(7);
    PutMdLE32(sb, 0, 0xa92b4efc);
    PutMdLE32(sb, 4, 1);
    for (size_t k = 0; k < 16; ++k) {
        sb[16 + k] = static_cast<uint8_t>(spec.array * 16 + k);
    }
    PutMdLE32(sb, 72, static_cast<uint32_t>(spec.level));
    PutMdLE32(sb, 76, spec.layout);
    PutMdLE32(sb, 88, spec.chunkSectors);
    PutMdLE32(sb, 92, spec.raidDisks);
    PutMdLE32(sb, 128, spec.version == 2 ? spec.dataOffset : 0);
    PutMdLE32(sb, 144, static_cast<uint32_t>(sector));
    PutMdLE32(sb, 160, spec.role);
    PutMdLE32(sb, 200, static_cast<uint32_t>(spec.events));
    PutMdLE32(sb, 204, static_cast<uint32_t>(spec.events >> 32));
    // Device number d plays role d; the table reaches this member's.
    const uint32_t maxDev = std::max(spec.raidDisks, spec.role + 1);
    PutMdLE32(sb, 220, maxDev);
    for (uint32_t d = 0; d < maxDev; ++d) {
        sb[256 + 2 * d] = static_cast<uint8_t>(d);
        sb[256 + 2 * d + 1] = static_cast<uint8_t>(d >> 8);
    }
    const size_t bytes = 256 + 2 * size_t{maxDev};
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= bytes; i += 4) {
        sum += static_cast<uint32_t>(sb[i] | sb[i + 1] << 8 | sb[i + 2] << 16 |
                                     static_cast<uint32_t>(sb[i + 3]) << 24);
    }
    if (i < bytes) {
        sum += static_cast<uint32_t>(sb[i] | sb[i + 1] << 8);
    }
    PutMdLE32(sb, 216, fold(sum));
    std::copy(sb.begin(), sb.end(), member.begin() + static_cast<std::ptrdiff_t>(sector * 512));
}

// A memory disk holding the bytes (a whole number of sectors).
inline std::unique_ptr<TMemDisk> MemDiskOf(std::vector<uint8_t> bytes) {
    auto disk = std::make_unique<TMemDisk>(0);
    disk->setCount(bytes.size() / 512);
    disk->data = std::move(bytes);
    return disk;
}

}  // namespace kvtest
