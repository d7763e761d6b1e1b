#include "disks/partitions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "disks/gptheader.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

// A fixed-size text field of a table: up to its first zero byte.
std::string fieldText(const uint8_t* p, size_t size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, size));
    return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : size);
}

// A GUID in its usual text form with the first three groups as numbers,
// turned into the byte order a GPT stores it in.
struct TKnownGUID {
    std::array<uint8_t, 16> bytes;
    TPartitionType type;
};

constexpr uint8_t hexValue(char c) {
    return static_cast<uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c - 'A' + 10);
}

constexpr std::array<uint8_t, 16> guidBytes(const char (&text)[37]) {
    std::array<uint8_t, 16> raw{};
    int n = 0;
    for (int i = 0; i < 36; ++i) {
        if (text[i] == '-') {
            continue;
        }
        raw[n / 2] = static_cast<uint8_t>(raw[n / 2] << 4 | hexValue(text[i]));
        ++n;
    }
    // The first three groups are little-endian on disk.
    return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// In the order the types are tested: the first match wins, so the basic-data
// GUID, listed for Linux_Data and Win_Basic_Data, always gives Linux_Data.
// Linux disks made by the usual tools carry the Linux file-system GUID, which
// counts as Linux_Data too.
const std::array<TKnownGUID, 11> kKnownGUIDs = {{
    {guidBytes("52414944-0000-11AA-AA11-00306543ECAC"), TPartitionType::Apple_RAID},
    {guidBytes("48465300-0000-11AA-AA11-00306543ECAC"), TPartitionType::Apple_HFS},
    {guidBytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), TPartitionType::Linux_Data},
    {guidBytes("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), TPartitionType::Linux_Data},
    {guidBytes("A19D880F-05FC-4D3B-A006-743F0F84911E"), TPartitionType::Linux_RAID},
    {guidBytes("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), TPartitionType::Linux_Swap},
    {guidBytes("E6D6D379-F507-44C2-A23C-238F2A3DF928"), TPartitionType::Linux_LVM},
    {guidBytes("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), TPartitionType::Win_Reserved},
    {guidBytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), TPartitionType::Win_Basic_Data},
    {guidBytes("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), TPartitionType::Win_LVM_Meta},
    {guidBytes("AF9B60A0-1431-4F62-BC68-3311714A69AD"), TPartitionType::Win_LVM_Data},
}};

// Types the table above does not know whose partitions are listed all the
// same, named as Linux's discoverable-partitions convention names them (the
// installers that follow it write these, not the Linux file-system GUID).
// Any other type is named by its GUID.
struct TNamedGUID {
    std::array<uint8_t, 16> bytes;
    const char* name;
};

const std::array<TNamedGUID, 20> kNamedGUIDs = {{
    {guidBytes("44479540-F297-41B2-9AF7-D131D5F0458A"), "Linux_Root_x86"},
    {guidBytes("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), "Linux_Root_x86-64"},
    {guidBytes("69DAD710-2CE4-4E3C-B16C-21A1D49ABED3"), "Linux_Root_ARM"},
    {guidBytes("B921B045-1DF0-41C3-AF44-4C6F280D3FAE"), "Linux_Root_ARM64"},
    {guidBytes("72EC70A6-CF74-40E6-BD49-4BDA08E8F224"), "Linux_Root_RISC-V64"},
    {guidBytes("C31C45E6-3F39-412E-80FB-4809C4980599"), "Linux_Root_PPC64LE"},
    {guidBytes("5EEAD9A9-FE09-4A1E-A1D7-520D00531306"), "Linux_Root_S390X"},
    {guidBytes("77055800-792C-4F94-B39A-98C91B762BB6"), "Linux_Root_LoongArch64"},
    {guidBytes("75250D76-8CC6-458E-BD66-BD47CC81A812"), "Linux_Usr_x86"},
    {guidBytes("8484680C-9521-48C6-9C11-B0720656F69E"), "Linux_Usr_x86-64"},
    {guidBytes("7D0359A3-02B3-4F0A-865C-654403E70625"), "Linux_Usr_ARM"},
    {guidBytes("B0E01050-EE5F-4390-949A-9101B17104E9"), "Linux_Usr_ARM64"},
    {guidBytes("BEAEC34B-8442-439B-A40B-984381ED097D"), "Linux_Usr_RISC-V64"},
    {guidBytes("15BB03AF-77E7-4D4A-B12B-C0D084F7491C"), "Linux_Usr_PPC64LE"},
    {guidBytes("8A4F5770-50AA-4ED3-874A-99B710DB6FEA"), "Linux_Usr_S390X"},
    {guidBytes("E611C702-575C-4CBE-9A46-434FA0BF7E3F"), "Linux_Usr_LoongArch64"},
    {guidBytes("933AC7E1-2EB4-4F13-B844-0E14E2AEF915"), "Linux_Home"},
    {guidBytes("3B8F8425-20E0-4F3B-907F-1A25A76F98E8"), "Linux_Srv"},
    {guidBytes("4D21B016-B534-45C2-A9FB-5C16E091FD2D"), "Linux_Var"},
    {guidBytes("7EC6F557-3BC5-4ACA-B293-16EF5DF639D1"), "Linux_Var_Tmp"},
}};

// Types the table does not know whose partitions hold boot code, not a file
// system: listed, but nothing found there is no failure.
const std::array<std::array<uint8_t, 16>, 1> kBootCodeGUIDs = {{
    guidBytes("21686148-6449-6E6F-744E-656564454649"),  // BIOS boot (GRUB's core image)
}};

bool holdsBootCode(const uint8_t* guid) {
    return std::any_of(kBootCodeGUIDs.begin(), kBootCodeGUIDs.end(), [guid](const auto& bytes) {
        return std::memcmp(bytes.data(), guid, 16) == 0;
    });
}

// The EFI system partition holds the firmware's boot loaders, not the
// user's files: it stays out of the list.
constexpr std::array<uint8_t, 16> kEFISystemGUID =
    guidBytes("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

constexpr size_t kGPTEntryReadSize = 128;
constexpr size_t kPartitionSectorSize = 512;
constexpr uint16_t kAppleDriverSignature = 0x4552;  // "ER"
constexpr uint16_t kAppleEntrySignature = 0x504D;   // "PM"

// The unit the LBAs of an MBR or a GPT count in: the disk's block size,
// except on optical media and ISO images, read with 2048-byte blocks. A table
// there belongs to a hybrid ISO, written for the 512-byte sectors of a USB
// stick.
uint64_t tableSectorSize(TDisk* disk) {
    return disk->getDiskType() == TDiskType::CD_DVD ? kPartitionSectorSize : disk->getBlockSize();
}

constexpr uint8_t kProtectiveMBRType = 0xEE;

bool isExtendedType(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Whether an Apple map entry of this type may hold a volume: the map's own
// entry, free space and driver areas do not.
bool mayHoldVolume(const std::string& appleType) {
    for (const char* none : {"Apple_partition_map", "Apple_Free", "Apple_Void", "Apple_Extra",
                             "Apple_Scratch", "Apple_Patches"}) {
        if (appleType == none) {
            return false;
        }
    }
    return !appleType.empty() && !appleType.starts_with("Apple_Driver") &&
           !appleType.starts_with("Apple_FWDriver");
}

// The notice of the Apple map entries that made no partition.
std::string joinedEntries(const std::vector<std::string>& entries) {
    std::string text = entries.size() == 1 ? "the Apple partition map's entry "
                                           : "the Apple partition map's entries ";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == entries.size() ? " and " : ", ") + entries[i];
    }
    return text + (entries.size() == 1 ? " was" : " were") +
           " not read: only its Apple_HFS and Apple_RAID entries are";
}

// Closes and frees the parser's read cache on every way out of the parse,
// also when an exception passes.
class TCacheGuard {
public:
    TCacheGuard(const TPartitionTableParser& owner, std::unique_ptr<TCachedDisk> cache)
        : owner_(owner), cache_(std::move(cache)) {}
    ~TCacheGuard() {
        owner_.Log(TLogLevel::INFO, "parserPartitionTable - closing disk");
        cache_->close();
    }
    TCacheGuard(const TCacheGuard&) = delete;
    TCacheGuard& operator=(const TCacheGuard&) = delete;

private:
    const TPartitionTableParser& owner_;
    std::unique_ptr<TCachedDisk> cache_;
};

}  // namespace

bool GPTPartitionType(const uint8_t* guid, TPartitionType& type) {
    for (const auto& known : kKnownGUIDs) {
        if (std::memcmp(known.bytes.data(), guid, 16) == 0) {
            type = known.type;
            return true;
        }
    }
    return false;
}

std::string GPTTypeName(const uint8_t* guid) {
    for (const auto& named : kNamedGUIDs) {
        if (std::memcmp(named.bytes.data(), guid, 16) == 0) {
            return named.name;
        }
    }
    const std::string text = GUIDToString(guid);
    return text.substr(1, text.size() - 2);  // without the braces
}

bool IsEFISystemPartitionType(const uint8_t* guid) {
    return std::memcmp(kEFISystemGUID.data(), guid, 16) == 0;
}

bool HoldsNoFileSystem(TPartitionType type) {
    return type == TPartitionType::Win_Reserved || type == TPartitionType::Linux_Swap;
}

std::string GUIDToString(const uint8_t* g) {
    return Format("{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", GetLE32(g), GetLE16(g + 4),
                  GetLE16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

TPartitionType MBRPartitionType(uint8_t typeByte) {
    switch (typeByte) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            return TPartitionType::FAT;
        case 0x07:
            return TPartitionType::NTFS_HPFS_exFAT;
        case 0x42:
            return TPartitionType::Win_LVM_Data;
        case 0x82:
            return TPartitionType::Linux_Swap;
        case 0x83:
            return TPartitionType::Linux_Data;
        case 0xAF:
            return TPartitionType::Apple_HFS;
        default:
            return TPartitionType::Unknown;
    }
}

void TPartitionTableParser::addTableBlock(int64_t block) {
    tableBlocks.Add(scannedDisk_, block, block);
}

TPartition* TPartitionTableParser::addPartition(std::string partName, int64_t firstBlock,
                                                int64_t lastBlock, TPartitionType type,
                                                int64_t tableBlock, int64_t tableOffset) {
    // A table on a damaged or truncated medium may describe blocks the disk
    // does not have: such an entry is refused, one that runs past the end is
    // cut to it, so that no size computed from it can overflow.
    if (scannedDisk_) {
        const uint64_t diskBlocks = scannedDisk_->getBlockCount();
        if (firstBlock < 0 || static_cast<uint64_t>(firstBlock) >= diskBlocks) {
            Log(TLogLevel::WARNING,
                "partition \"%s\" (blocks %d to %d) starts beyond the disk (%d blocks), skipped",
                partName, firstBlock, lastBlock, diskBlocks);
            return nullptr;
        }
        if (lastBlock < 0 || static_cast<uint64_t>(lastBlock) >= diskBlocks) {
            Log(TLogLevel::WARNING,
                "partition \"%s\" (blocks %d to %d) ends beyond the disk (%d blocks), cut to it",
                partName, firstBlock, lastBlock, diskBlocks);
            lastBlock = static_cast<int64_t>(diskBlocks - 1);
        }
    }
    if (type != TPartitionType::Unknown) {
        partName += Format(" (%s)", PartitionTypeName(type));
    }
    TDisk* parent = scannedDisk_ ? scannedDisk_->getInnermostDisk() : nullptr;
    auto partition = std::make_unique<TPartition>(partName, parent, firstBlock, lastBlock);
    partition->setPartitionType(type);
    partition->setHoldsNoFileSystem(HoldsNoFileSystem(type));
    partition->partitionTableBlock = tableBlock;
    partition->partitionTableOffset = tableOffset;
    Partitions.push_back(std::move(partition));
    ++partitionNo;
    return Partitions.back().get();
}

bool TPartitionTableParser::parsePartitionTable(TDisk* disk) {
    Log(TLogLevel::INFO, "parsePartitionTable - %s", disk->getName());
    scannedDisk_ = disk;
    // The table is read in short lines: one that gives up at a bad area
    // would list its good sectors as bad too, sector 0 among them, and every
    // later read of them would get zeros. The reads that follow list what
    // they find themselves.
    struct TNoBadListing {
        TDisk* disk;
        bool was;
        ~TNoBadListing() { disk->setAutoAddBadBlocks(was); }
    } noListing{disk, disk->autoAddBadBlocks()};
    disk->setAutoAddBadBlocks(false);
    auto cache = std::make_unique<TCachedDisk>(disk, kCacheSize, kReadAheadSize);
    TCachedDisk* reader = cache.get();
    if (!reader->open(false)) {
        Log(TLogLevel::ERROR, "disk open error while reading partition table");
        return false;
    }
    {
        TCacheGuard guard(*this, std::move(cache));
        partitionNo = 0;
        Notices.clear();
        if (!parseGUIDPartitionMap(reader) && !parseApplePartitionMap(reader)) {
            mbrTablesRead_.clear();
            mbrCapLogged_ = false;
            parseMBRPartitionTable(reader, 0, 0, 0);
        }
    }
    Log(TLogLevel::INFO, "parserPartitionTable - done");
    return true;
}

bool TPartitionTableParser::parseGUIDPartitionMap(TDisk* disk) {
    const std::string diskName = disk->getName();
    Log(TLogLevel::INFO, "parseGUIDPartitionMap on \"%s\"", diskName);
    if (!scannedDisk_) {
        scannedDisk_ = disk;
    }
    const auto done = [&](bool result) {
        Log(TLogLevel::INFO, "parseGUIDPartitionMap on \"%s\" - done. Partitions.count=%d",
            diskName, Partitions.size());
        return result;
    };

    const uint64_t blockSize = disk->getBlockSize();
    if (blockSize == 0) {
        return done(false);  // no geometry, no table
    }
    const uint64_t sectorSize = tableSectorSize(disk);
    // Table sectors per disk block: 1, or 4 on a hybrid ISO.
    const uint64_t perBlock = std::max<uint64_t>(blockSize / sectorSize, 1);
    TGPTHeader header;
    uint64_t headerLBA = 0;
    if (!chooseGPTHeader(disk, sectorSize, header, headerLBA)) {
        return done(false);
    }
    const uint64_t entryLBA = header.entryLBA;
    uint32_t entryCount = header.entryCount;
    const uint32_t entrySize = header.entrySize;
    // The protective MBR and the header both belong to the table.
    addTableBlock(0);
    addTableBlock(static_cast<int64_t>(headerLBA * sectorSize / blockSize));
    Log(TLogLevel::INFO, "parseGUIDPartitionMap - entryCount=%d", entryCount);
    if (entryCount > kMaxGPTEntries) {
        Log(TLogLevel::ERROR, "parseGUIDPartitionMap - entryCount > 128. Corrected to 128.");
        Notices.push_back(Format("the GPT lists %d entries; entries past %d were not read",
                                 entryCount, kMaxGPTEntries));
        entryCount = kMaxGPTEntries;
    }
    // Offsets are kept below 2^63 so that no sum below overflows; a table
    // that far out cannot be read anyway.
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t entryOffset = entryLBA <= kMaxOffset / sectorSize ? entryLBA * sectorSize : kMaxOffset;
    Log(TLogLevel::INFO, "parseGUIDPartitionMap - entries ofs=%d (lba=%d, hdr_entsz=%d)",
        entryOffset, entryLBA, entrySize);

    for (uint32_t i = 0; i < entryCount; ++i) {
        uint8_t entry[kGPTEntryReadSize] = {};
        if (entryOffset > kMaxOffset - entrySize ||
            !disk->read(sizeof(entry), entry, entryOffset)) {
            Log(TLogLevel::ERROR, "parseGUIDPartitionTable - error reading at ofs %d", entryOffset);
            Notices.push_back(
                Format("the GPT's entry %d could not be read; it and the entries "
                       "after it were not read",
                       i + 1));
            return done(false);
        }
        const auto entryBlock = static_cast<int64_t>(entryOffset / blockSize);
        addTableBlock(entryBlock);
        Log(TLogLevel::DEBUG, "parseGUIDPartitionTable - entry at lba=%d", entryBlock);
        static constexpr uint8_t kUnused[16] = {};
        if (std::memcmp(entry, kUnused, 16) != 0) {
            const uint64_t firstLBA = GetLE64(entry + 32);
            const uint64_t lastLBA = GetLE64(entry + 40);
            Log(TLogLevel::INFO, "first LBA: %d - %s", firstLBA, GUIDToString(entry));
            TPartitionType type = TPartitionType::Unknown;
            // A type the table does not know is listed under its own name:
            // dropped, its volume would be neither listed nor read, and the
            // numbers after it would no longer be the table's.
            const bool known = GPTPartitionType(entry, type);
            const std::string typeName = known ? std::string() : GPTTypeName(entry);
            if (IsEFISystemPartitionType(entry)) {
                Log(TLogLevel::INFO, "parseGUIDPartitionMap - EFI system partition not listed");
            } else if (lastLBA < firstLBA || lastLBA > kMaxOffset) {
                // Would give a partition of negative size.
                Log(TLogLevel::WARNING,
                    "parseGUIDPartitionMap - invalid entry (first LBA %d, last LBA %d) skipped",
                    firstLBA, lastLBA);
            } else if (firstLBA % perBlock != 0) {
                // A partition view starts on a block of the disk.
                Log(TLogLevel::WARNING,
                    "parseGUIDPartitionMap - entry at LBA %d starts inside a block, skipped",
                    firstLBA);
            } else {
                const std::string partName = Format("Part%.2d", partitionNo) +
                                             (known ? std::string() : Format(" (%s)", typeName));
                TPartition* p = addPartition(partName, static_cast<int64_t>(firstLBA / perBlock),
                                             static_cast<int64_t>(lastLBA / perBlock), type,
                                             entryBlock, static_cast<int64_t>(entryOffset));
                if (p && holdsBootCode(entry)) {
                    p->setHoldsNoFileSystem(true);
                }
                if (p) {
                    Log(TLogLevel::DEBUG, "parseGUIDPartitionMap: adding \"%s\" at ofs=%d",
                        p->getName(), entryOffset);
                }
            }
        }
        entryOffset += entrySize;
    }
    return done(true);
}

// The header the table is read from, as UEFI firmware picks it: the primary
// at LBA 1 when it passes its checks, else the backup at the disk's last LBA.
// Either is taken only beside a protective MBR: an MBR without the 0xEE entry
// was written after the GPT, and a header left from then is stale.
bool TPartitionTableParser::chooseGPTHeader(TDisk* disk, uint64_t sectorSize, TGPTHeader& header,
                                            uint64_t& headerLBA) {
    TGPTHeader primary;
    const TGPTHeaderCheck primaryCheck = ReadGPTHeader(disk, 1, sectorSize, primary);
    if (primaryCheck == TGPTHeaderCheck::Unreadable) {
        Log(TLogLevel::ERROR, "parseGUIDPartitionTable - error reading block 1");
    }
    if (!HasProtectiveMBR(disk)) {
        if (primaryCheck == TGPTHeaderCheck::NoSignature ||
            primaryCheck == TGPTHeaderCheck::Unreadable) {
            Log(TLogLevel::INFO, "parseGUIDPartitionMap - no header");
        } else {
            Log(TLogLevel::WARNING,
                "parseGUIDPartitionMap - GPT header at LBA 1 (%s) but no protective MBR entry "
                "(0xEE): the MBR is used",
                GPTHeaderCheckText(primaryCheck));
        }
        return false;
    }
    const uint64_t diskSectors = static_cast<uint64_t>(disk->getSize()) / sectorSize;
    const uint64_t lastLBA = diskSectors > 2 ? diskSectors - 1 : 1;
    TGPTHeader backup;
    if (primaryCheck == TGPTHeaderCheck::Valid) {
        header = primary;
        headerLBA = 1;
        if (CheckGPTEntryArray(disk, primary, sectorSize) == TGPTEntryCheck::BadCrc) {
            if (lastLBA > 1 &&
                ReadGPTHeader(disk, lastLBA, sectorSize, backup) == TGPTHeaderCheck::Valid &&
                CheckGPTEntryArray(disk, backup, sectorSize) == TGPTEntryCheck::Valid) {
                Log(TLogLevel::WARNING,
                    "parseGUIDPartitionMap - primary entries fail their CRC: the backup at LBA "
                    "%d is used",
                    lastLBA);
                header = backup;
                headerLBA = lastLBA;
            } else {
                Log(TLogLevel::WARNING,
                    "parseGUIDPartitionMap - entries fail their CRC and have no valid backup: "
                    "read as they stand");
            }
        }
        return true;
    }
    const TGPTHeaderCheck backupCheck = lastLBA > 1
                                            ? ReadGPTHeader(disk, lastLBA, sectorSize, backup)
                                            : TGPTHeaderCheck::Unreadable;
    if (backupCheck != TGPTHeaderCheck::Valid) {
        Log(TLogLevel::WARNING,
            "parseGUIDPartitionMap - primary header %s, backup header at LBA %d %s: no GPT",
            GPTHeaderCheckText(primaryCheck), lastLBA, GPTHeaderCheckText(backupCheck));
        return false;
    }
    Log(TLogLevel::WARNING,
        "parseGUIDPartitionMap - primary header %s: the backup header at LBA %d is used",
        GPTHeaderCheckText(primaryCheck), lastLBA);
    header = backup;
    headerLBA = lastLBA;
    return true;
}

bool TPartitionTableParser::parseApplePartitionMap(TDisk* disk) {
    const std::string diskName = disk->getName();
    Log(TLogLevel::INFO, "parseApplePartitionMap on \"%s\"", diskName);
    if (!scannedDisk_) {
        scannedDisk_ = disk;
    }
    uint32_t mapBlockCount = 0;
    const auto done = [&](bool result) {
        Log(TLogLevel::INFO,
            "parseApplePartitionMap on \"%s\" - done. mapblocks=%d. Partitions.count=%d", diskName,
            mapBlockCount, Partitions.size());
        return result;
    };

    uint8_t sector[kPartitionSectorSize] = {};
    if (!disk->read(sizeof(sector), sector, 0)) {
        Log(TLogLevel::ERROR, "parseApplePartitionMap - error reading block 0");
        return done(false);
    }
    if (GetBE16(sector) != kAppleDriverSignature) {
        Log(TLogLevel::DEBUG, "parseApplePartitionMap - no partition map (%04X)", GetBE16(sector));
        return done(false);
    }
    const uint64_t diskBlockSize = disk->getBlockSize();
    if (diskBlockSize == 0) {
        return done(false);
    }
    // Entries lie at multiples of the map's block size, and their start and
    // length count in that unit too. It need not be the disk's own block
    // size: a hybrid ISO image has a map of 512-byte blocks and is read with
    // 2048-byte blocks.
    const uint64_t mapBlockSize = GetBE16(sector + 2) ? GetBE16(sector + 2) : diskBlockSize;
    addTableBlock(0);
    Log(TLogLevel::DEBUG, "-----------Scanning Apple Partition Map------------");

    uint32_t n = 1;
    uint32_t errorCount = 0;
    // Entries of other types may hold volumes (parted types a FAT partition
    // Apple_UNIX_SVR2): they make no partition, but the user hears of them.
    std::vector<std::string> leftOut;
    const auto tellLeftOut = [&] {
        if (mapBlockCount != 0 && !leftOut.empty()) {
            Notices.push_back(joinedEntries(leftOut));
        }
    };
    do {
        const uint64_t offset = n * mapBlockSize;
        if (!disk->read(sizeof(sector), sector, offset)) {
            Log(TLogLevel::ERROR, "parseApplePartitionMap - error reading block %d\\n", n);
            tellLeftOut();
            return done(false);
        }
        const uint16_t signature = GetBE16(sector);
        if (signature == kAppleEntrySignature) {
            addTableBlock(static_cast<int64_t>(offset / diskBlockSize));
            if (mapBlockCount == 0) {
                mapBlockCount = GetBE32(sector + 4);
                if (mapBlockCount > kMaxAppleMapEntries) {
                    Log(TLogLevel::ERROR,
                        "parseApplePartitionMap - %d map entries. Corrected to %d.", mapBlockCount,
                        kMaxAppleMapEntries);
                    mapBlockCount = kMaxAppleMapEntries;
                }
            }
            const std::string typeText = fieldText(sector + 48, 32);
            const uint64_t start = GetBE32(sector + 8);
            const uint64_t count = GetBE32(sector + 12);
            if (typeText != "Apple_HFS" && typeText != "Apple_RAID") {
                if (count != 0 && mayHoldVolume(typeText)) {
                    leftOut.push_back(Format("\"%s\" (%s, blocks %d to %d)",
                                             fieldText(sector + 16, 32), typeText,
                                             start * mapBlockSize / diskBlockSize,
                                             ((start + count) * mapBlockSize - 1) / diskBlockSize));
                }
            } else if (count == 0) {
                Log(TLogLevel::WARNING, "parseApplePartitionMap - entry %d has no blocks, skipped",
                    n);
            } else {
                const uint64_t firstByte = start * mapBlockSize;
                const uint64_t endByte = (start + count) * mapBlockSize;
                const auto first = static_cast<int64_t>(firstByte / diskBlockSize);
                const auto last =
                    static_cast<int64_t>((endByte + diskBlockSize - 1) / diskBlockSize) - 1;
                addPartition(fieldText(sector + 16, 32), first, last,
                             typeText == "Apple_RAID" ? TPartitionType::Apple_RAID
                                                      : TPartitionType::Apple_HFS,
                             static_cast<int64_t>(offset / diskBlockSize),
                             static_cast<int64_t>(offset));
            }
            errorCount = 0;
        } else {
            Log(TLogLevel::ERROR, "invalid map entry signature (%04X)", signature);
            ++errorCount;
        }
        ++n;
    } while (n <= mapBlockCount && errorCount <= kMaxAppleBadEntries);
    tellLeftOut();
    return done(mapBlockCount != 0);
}

bool TPartitionTableParser::parseMBRPartitionTable(TDisk* disk, uint16_t level, int64_t block,
                                                   int64_t firstEbrBlock) {
    const std::string diskName = disk->getName();
    Log(TLogLevel::INFO,
        "parseMBRPartitionTable on \"%s\" (block=%d, firstEbrBlock=%d, reclevel=%d)", diskName,
        block, firstEbrBlock, level);
    if (!scannedDisk_) {
        scannedDisk_ = disk;
    }
    const auto done = [&](bool result) {
        Log(TLogLevel::INFO, "parseMBRPartitionTable on \"%s\" - done. Partitions.count=%d",
            diskName, Partitions.size());
        return result;
    };

    // A record below the MBR that is not used may hide partitions; the MBR
    // itself may be no table at all (a bare volume's boot sector).
    const auto refuse = [&](const std::string& why) {
        if (level > 0) {
            Notices.push_back(
                Format("the extended boot record at sector %d was not used: %s", block, why));
        }
        return done(false);
    };

    if (level > kMaxMBRLevel) {
        Log(TLogLevel::ERROR,
            "error: max. recursion level reached while parsing MBR partition table");
        return refuse(Format("the chain is longer than %d records", kMaxMBRLevel));
    }
    // A link back to a table already read would list its partitions again
    // and, in a loop, never end.
    if (mbrTablesRead_.count(block) != 0) {
        Log(TLogLevel::WARNING, "parseMBRPartitionTable - table at block %d already read", block);
        Notices.push_back(
            Format("a link between extended boot records leads back to sector %d, "
                   "already read; the chain ends there",
                   block));
        return done(false);
    }
    if (mbrTablesRead_.size() >= kMaxMBRTables) {
        if (!mbrCapLogged_) {
            Log(TLogLevel::ERROR, "parseMBRPartitionTable - more than %d tables, rest ignored",
                kMaxMBRTables);
            mbrCapLogged_ = true;
        }
        return refuse(Format("more than %d tables were linked", kMaxMBRTables));
    }
    mbrTablesRead_.insert(block);

    const uint64_t blockSize = disk->getBlockSize();
    if (blockSize == 0) {
        return done(false);  // no geometry, no table
    }
    // Table blocks and LBAs count in MBR sectors; partitions and table
    // blocks are recorded in the disk's blocks.
    const uint64_t sectorSize = tableSectorSize(disk);
    const auto tableByte = static_cast<int64_t>(static_cast<uint64_t>(block) * sectorSize);
    const auto tableBlock = static_cast<int64_t>(static_cast<uint64_t>(tableByte) / blockSize);
    uint8_t sector[kPartitionSectorSize] = {};
    if (!disk->read(sizeof(sector), sector, static_cast<uint64_t>(tableByte))) {
        Log(TLogLevel::ERROR, "disk read error while parsing MBR partition table");
        return refuse("it could not be read");
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        Log(TLogLevel::WARNING, "invalid MBR partition table signature: %02X,%02X", sector[510],
            sector[511]);
        return refuse("it has no table signature");
    }
    if (GetLE16(sector + 444) != 0) {
        Log(TLogLevel::WARNING, "invalid MBR partition table - nulls: %04X", GetLE16(sector + 444));
    }
    std::string why;
    if (!isValidMBRTable(sector, block, firstEbrBlock, &why)) {
        // Overlapping entries are a table's, damaged; a boot sector's code
        // fails the flags first.
        if (level == 0 && why.find("overlap") != std::string::npos) {
            Notices.push_back("the MBR's entries overlap; its partitions were not used");
        }
        return refuse(why);
    }
    addTableBlock(tableBlock);
    Log(TLogLevel::DEBUG, "parsing entries...");

    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = sector + 446 + 16 * i;
        const uint8_t type = e[4];
        const int64_t startLBA = GetLE32(e + 8);
        const int64_t count = GetLE32(e + 12);
        if (count == 0 || type == 0) {
            continue;
        }
        if (type == kProtectiveMBRType) {
            // It guards a GPT, which was not used when the walk is here.
            Notices.push_back(
                "the disk's GPT could not be used; the MBR's protective entry is no partition");
            continue;
        }
        if (isExtendedType(type)) {
            parseMBRPartitionTable(disk, static_cast<uint16_t>(level + 1), startLBA + firstEbrBlock,
                                   firstEbrBlock != 0 ? firstEbrBlock : startLBA);
            continue;
        }
        const uint64_t firstByte = static_cast<uint64_t>(block + startLBA) * sectorSize;
        const uint64_t endByte = firstByte + static_cast<uint64_t>(count) * sectorSize;
        if (firstByte % blockSize != 0) {
            // A partition view starts on a block of the disk; one that
            // started inside a block would show the wrong bytes.
            Log(TLogLevel::WARNING,
                "parseMBRPartitionTable - entry %d starts inside a block (byte %d), skipped", i,
                firstByte);
            continue;
        }
        const std::string partName = Format("Part%.2d", partitionNo);
        TPartition* p =
            addPartition(partName, static_cast<int64_t>(firstByte / blockSize),
                         static_cast<int64_t>((endByte + blockSize - 1) / blockSize) - 1,
                         MBRPartitionType(type), tableBlock, tableByte);
        if (p) {
            Log(TLogLevel::DEBUG, "parseMBRPartitionTable: adding \"%s\" at ofs=%d", p->getName(),
                tableByte);
        }
    }
    return done(true);
}

bool TPartitionTableParser::isValidMBRTable(const uint8_t* sector, int64_t block,
                                            int64_t firstEbrBlock, std::string* why) {
    const auto refuse = [why](std::string reason) {
        if (why) {
            *why = std::move(reason);
        }
        return false;
    };
    // Where the walk reads an entry and how many blocks it stands for: a
    // link of an extended boot record counts from the extended partition's
    // start and names one table, not the space after it.
    const auto place = [&](const uint8_t* e, int64_t& start, int64_t& count) {
        const bool link = firstEbrBlock != 0 && isExtendedType(e[4]);
        start = (link ? firstEbrBlock : block) + GetLE32(e + 8);
        count = link ? 1 : GetLE32(e + 12);
    };
    int bootFlags = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* ei = sector + 446 + 16 * i;
        if (ei[4] == 0) {
            continue;
        }
        if (ei[0] & 0x80) {
            if (bootFlags > 0) {
                Log(TLogLevel::WARNING,
                    "invalid MBR partition table - second boot flag in entry: %d", i);
                return refuse(Format("entry %d is a second bootable entry", i + 1));
            }
            ++bootFlags;
        }
        if (ei[0] & 0x7F) {
            Log(TLogLevel::WARNING, "invalid MBR partition table - invalid boot flag entry: %d", i);
            return refuse(Format("entry %d has an invalid boot flag", i + 1));
        }
        int64_t startI = 0;
        int64_t countI = 0;
        place(ei, startI, countI);
        for (int j = 0; j < 4; ++j) {
            const uint8_t* ej = sector + 446 + 16 * j;
            if (j == i || ej[4] == 0) {
                continue;
            }
            int64_t startJ = 0;
            int64_t countJ = 0;
            place(ej, startJ, countJ);
            if (startJ >= startI && startI + countI > startJ) {
                Log(TLogLevel::WARNING,
                    "invalid MBR partition table - partition entries overlap: %d, %d", i, j);
                return refuse(Format("its entries %d and %d overlap", i + 1, j + 1));
            }
        }
    }
    return true;
}

void ParsePartitionTableInto(TDisk& disk, std::vector<std::unique_ptr<TDisk>>& found,
                             TRangeCollection& tableRanges, std::vector<std::string>* notices) {
    TPartitionTableParser parser;
    parser.parsePartitionTable(&disk);
    tableRanges.Assign(parser.tableBlocks);
    for (auto& partition : parser.Partitions) {
        found.push_back(std::move(partition));
    }
    if (notices) {
        *notices = std::move(parser.Notices);
    }
}

}  // namespace kv
