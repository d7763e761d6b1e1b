/*
 * Finds and decodes the superblock on a member disk, turning either on-disk layout into the same
 * TMdSuperblock. ReadMdSuperblock asks MdSuperblockSector for the place of each version, reads
 * 4096 bytes there and hands them to the parser of that layout; the first one accepted is the
 * answer. The parsers touch no disk and keep no state. They check the magic, the version and the
 * checksum before they fill in a result, so a caller gets a whole superblock or nothing.
 */
#include "disks/mdsuperblock.h"

#include <algorithm>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr uint32_t kMdMagic = 0xa92b4efc;
constexpr size_t kSuperblockBytes = 4096;

// 0.90: 32-bit words.
constexpr size_t kWordMajor = 1;
constexpr size_t kWordMinor = 2;
constexpr size_t kWordUUID0 = 5;
constexpr size_t kWordLevel = 7;
constexpr size_t kWordRaidDisks = 10;
constexpr size_t kWordUUID1 = 13;
constexpr size_t kWordChecksum = 38;
constexpr size_t kWordEventsLow = 39;  // then the high word; the other way round big-endian
constexpr size_t kWordThisDisk = 992;  // number, major, minor, raid_disk, state
constexpr uint32_t kDiskFaulty = 1u << 0;

// 1.x: byte offsets.
constexpr size_t kMajor1 = 4;
constexpr size_t kFeatures1 = 8;
constexpr uint32_t kFeatureReshape = 4;
constexpr size_t kDeltaDisks1 = 112;
constexpr size_t kUUID1 = 16;
constexpr size_t kLevel1 = 72;
constexpr size_t kRaidDisks1 = 92;
constexpr size_t kDataOffset1 = 128;
constexpr size_t kSuperOffset1 = 144;
constexpr size_t kDevNumber1 = 160;
constexpr size_t kEvents1 = 200;
constexpr size_t kChecksum1 = 216;
constexpr size_t kMaxDev1 = 220;
constexpr size_t kRoles1 = 256;
constexpr uint16_t kRoleSpare = 0xffff;
constexpr uint16_t kRoleFaulty = 0xfffe;
constexpr uint16_t kRoleSpecial = 0xff00;  // journal and the like: no data device

// md folds 64-bit sums of 32-bit words into 32 bits.
uint32_t foldSum(uint64_t sum) {
    return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32));
}

}  // namespace

std::string TMdSuperblock::versionText() const {
    return minorVersion == 90 ? "0.90" : Format("1.%d", minorVersion);
}

std::string TMdSuperblock::uuidText() const {
    std::string text;
    for (size_t i = 0; i < arrayUUID.size(); ++i) {
        // A colon goes before bytes 4, 8 and 12, so none leads or ends the text.
        if (i > 0 && i % 4 == 0) {
            text += ':';
        }
        static constexpr char kHex[] = "0123456789abcdef";
        text += kHex[arrayUUID[i] >> 4];
        text += kHex[arrayUUID[i] & 15];
    }
    return text;
}

std::optional<TMdSuperblock> ParseMdSuperblock090(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kSuperblockBytes) {
        return std::nullopt;
    }
    // Written in the byte order of the machine that made the set.
    const bool big = GetLE32(data) != kMdMagic;
    // The magic must match in one of the two orders, and the order found then holds for every word
    // read through the lambda below.
    if (big && GetBE32(data) != kMdMagic) {
        return std::nullopt;
    }
    const auto word = [&](size_t i) { return big ? GetBE32(data + 4 * i) : GetLE32(data + 4 * i); };
    if (word(kWordMajor) != 0 || word(kWordMinor) != 90) {
        return std::nullopt;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < kSuperblockBytes / 4; ++i) {
        // The checksum word counts as zero, as its own value cannot be part of the sum it records.
        sum += i == kWordChecksum ? 0 : word(i);
    }
    if (foldSum(sum) != word(kWordChecksum)) {
        return std::nullopt;
    }
    TMdSuperblock sb;
    sb.minorVersion = 90;
    const size_t uuidWords[] = {kWordUUID0, kWordUUID1, kWordUUID1 + 1, kWordUUID1 + 2};
    for (size_t k = 0; k < 4; ++k) {
        // Storing each word high byte first makes the text show its value whatever the disk's byte
        // order: the word 0x12345678 prints as 12345678.
        PutBE32(sb.arrayUUID.data() + 4 * k, word(uuidWords[k]));
    }
    sb.level = static_cast<int32_t>(word(kWordLevel));
    sb.raidDisks = word(kWordRaidDisks);
    sb.events = big ? uint64_t{word(kWordEventsLow)} << 32 | word(kWordEventsLow + 1)
                    : uint64_t{word(kWordEventsLow + 1)} << 32 | word(kWordEventsLow);
    const uint32_t raidDisk = word(kWordThisDisk + 3);
    const uint32_t state = word(kWordThisDisk + 4);
    // A spare's raid_disk is its slot past the active ones, still one of
    // the superblock's 27.
    sb.role = sb.raidDisks > TMdSuperblock::kMaxDisks090 || raidDisk >= TMdSuperblock::kMaxDisks090
                  ? TMdSuperblock::kImpossible
              : (state & kDiskFaulty) != 0 ? TMdSuperblock::kFaulty
              : raidDisk < sb.raidDisks    ? static_cast<int>(raidDisk)
                                           : TMdSuperblock::kSpare;
    return sb;
}

// The minor version is not read from the data but taken from the caller. What ties the superblock
// to its place is the sector it records, which must equal the one given.
std::optional<TMdSuperblock> ParseMdSuperblock1(const uint8_t* data, size_t size, int minorVersion,
                                                uint64_t sector) {
    if (data == nullptr || size < kRoles1 || GetLE32(data) != kMdMagic ||
        GetLE32(data + kMajor1) != 1 || GetLE64(data + kSuperOffset1) != sector) {
        return std::nullopt;
    }
    const uint64_t maxDev = GetLE32(data + kMaxDev1);
    const uint64_t bytes = kRoles1 + 2 * maxDev;
    // The 64-bit sum cannot wrap for a huge device count. This bound keeps the checksum loop and
    // the role lookup inside the buffer; 1920 roles fill the 4096 bytes exactly.
    if (bytes > std::min(size, kSuperblockBytes)) {
        return std::nullopt;
    }
    uint64_t sum = 0;
    size_t at = 0;
    for (; at + 4 <= bytes; at += 4) {
        sum += at == kChecksum1 ? 0 : GetLE32(data + at);
    }
    // An odd number of 16-bit roles leaves half a word: with 3 roles bytes is 262, the loop stops
    // at 260 and the last two bytes are added here.
    if (at < bytes) {
        sum += GetLE16(data + at);
    }
    if (foldSum(sum) != GetLE32(data + kChecksum1)) {
        return std::nullopt;
    }
    TMdSuperblock sb;
    sb.minorVersion = minorVersion;
    std::copy(data + kUUID1, data + kUUID1 + 16, sb.arrayUUID.begin());
    sb.level = static_cast<int32_t>(GetLE32(data + kLevel1));
    sb.raidDisks = GetLE32(data + kRaidDisks1);
    sb.events = GetLE64(data + kEvents1);
    sb.dataOffset = GetLE64(data + kDataOffset1);
    const uint32_t devNumber = GetLE32(data + kDevNumber1);
    // The device number indexes the role table, so it is compared with the table's length before
    // the read; a device past the end counts as a spare.
    const uint16_t role = devNumber < maxDev ? GetLE16(data + kRoles1 + 2 * devNumber) : kRoleSpare;
    // An array growing has devices past its old count.
    const auto delta = static_cast<int32_t>(GetLE32(data + kDeltaDisks1));
    const uint64_t roles =
        uint64_t{sb.raidDisks} +
        ((GetLE32(data + kFeatures1) & kFeatureReshape) != 0 && delta > 0 ? uint64_t(delta) : 0);
    // Faulty is tested first because 0xfffe also lies in the special range. With 4 raid disks and
    // a reshape adding 1, role 4 is accepted and role 5 is impossible.
    sb.role = role == kRoleFaulty    ? TMdSuperblock::kFaulty
              : role >= kRoleSpecial ? TMdSuperblock::kSpare
              : sb.raidDisks > TMdSuperblock::kMaxDisks1 || role >= roles
                  ? TMdSuperblock::kImpossible
                  : static_cast<int>(role);
    return sb;
}

int64_t MdSuperblockSector(int minorVersion, uint64_t sectors) {
    switch (minorVersion) {
        case 90:
            // Rounds down to 128 sectors and steps back 128 more: 1000 sectors give 896 - 128 =
            // 768. The size test keeps the result from falling below sector 128.
            return sectors >= 256 ? static_cast<int64_t>((sectors & ~uint64_t(127)) - 128) : -1;
        case 0:
            // At least 16 sectors from the end, rounded down to a multiple of 8: 1001 sectors give
            // 984.
            return sectors >= 24 ? static_cast<int64_t>((sectors - 16) & ~uint64_t(7)) : -1;
        case 1:
            return sectors >= 8 ? 0 : -1;
        case 2:
            return sectors >= 16 ? 8 : -1;
        default:
            return -1;
    }
}

std::optional<TMdSuperblock> ReadMdSuperblock(TDisk& member) {
    const uint64_t bytes = member.getBlockCount() * member.getBlockSize();
    std::vector<uint8_t> data(kSuperblockBytes);
    for (const int version : {2, 1, 0, 90}) {
        const int64_t sector = MdSuperblockSector(version, bytes / 512);
        // A member too small for one version, or a failed read, rules out that version alone and
        // the search goes on.
        if (sector < 0 ||
            !member.read(data.size(), data.data(), static_cast<uint64_t>(sector) * 512)) {
            continue;
        }
        const std::optional<TMdSuperblock> sb =
            version == 90 ? ParseMdSuperblock090(data.data(), data.size())
                          : ParseMdSuperblock1(data.data(), data.size(), version,
                                               static_cast<uint64_t>(sector));
        if (sb) {
            return sb;
        }
    }
    return std::nullopt;
}

}  // namespace kv
