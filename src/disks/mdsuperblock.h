// The superblock that Linux md (software RAID) writes on each member of a
// set: which array the member belongs to and which device of it the member
// is. Version 0.90 and 1.0 lie near the member's end, 1.1 at its start and
// 1.2 at 4 KiB. A set put together by hand can be checked against them: a
// member of another array, or one given in another device's place, reads
// another set's data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

class TDisk;

struct TMdSuperblock {
    // The member is no active device of its array.
    static constexpr int kSpare = -1;
    static constexpr int kFaulty = -2;
    // The superblock names a device number no array of its kind can have
    // (past its member count, or a member count md never writes).
    static constexpr int kImpossible = -3;
    // md keeps at most this many devices in a 0.90 superblock, and a 1.x
    // superblock's role table fits this many in its 4 KiB.
    static constexpr uint32_t kMaxDisks090 = 27;
    static constexpr uint32_t kMaxDisks1 = 1920;

    int minorVersion = 0;  // 90 for 0.90; 0, 1 or 2 for 1.0, 1.1, 1.2
    std::array<uint8_t, 16> arrayUUID{};
    int32_t level = 0;  // -1 linear, 0, 1, 4, 5, 6, 10
    uint32_t raidDisks = 0;
    int role = kSpare;  // the device number in the array from 0, or kSpare, kFaulty, kImpossible
    // Raised by md at every update of the array's state: a member whose
    // count lies below the others' missed writes the others took.
    uint64_t events = 0;
    // The member's sector where the array's data starts: 0 for 0.90 and
    // 1.0, the superblock's data_offset for 1.x.
    uint64_t dataOffset = 0;

    // "0.90", "1.2".
    std::string versionText() const;
    // As mdadm prints it: four groups of eight hexadecimal digits.
    std::string uuidText() const;
};

// The superblocks as they lie: 4096 bytes of a 0.90 superblock (either byte
// order), and the bytes from the start of a 1.x superblock (at most 4096
// are looked at) found at sector `sector` of its member, which the
// superblock itself records. Nothing for a wrong magic, version, size or
// checksum.
std::optional<TMdSuperblock> ParseMdSuperblock090(const uint8_t* data, size_t size);
std::optional<TMdSuperblock> ParseMdSuperblock1(const uint8_t* data, size_t size, int minorVersion,
                                                uint64_t sector);

// The sector of a member of `sectors` 512-byte sectors where each version
// keeps its superblock; -1 when the member is too small for it.
int64_t MdSuperblockSector(int minorVersion, uint64_t sectors);

// The superblock the member carries: 1.2, 1.1, 1.0 and 0.90 are looked for
// in that order (a member reused keeps an old superblock near its end
// besides the one at its start). The member must be open and have 512-byte
// blocks.
std::optional<TMdSuperblock> ReadMdSuperblock(TDisk& member);

}  // namespace kv
