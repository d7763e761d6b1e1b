#include "fs/ntfs/ntfsvolume.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

// The smallest negated sectors-per-cluster value: 2 ^ 12 sectors.
constexpr uint32_t kMinNegatedClusterValue = 0xF4;

// A clusters-per-record (or per-index-block) value v: below 0x80 a number of
// clusters, else 2 ^ (256 - v) bytes when 256 - v is at most maxExponent, else
// the default 4096. Only the low byte may be set: v above 0xFF has no
// meaning, and ok becomes false; so does a size beyond 32 bits.
uint32_t sizeFromClusterValue(uint32_t v, uint32_t bytesPerClus, uint32_t maxExponent, bool& ok) {
    ok = true;
    if (v > 0xFF) {
        ok = false;
        return 4096;
    }
    if (v < 0x80) {
        // Clusters of up to 2 MiB and more: the product may not fit 32 bits.
        const uint64_t bytes = uint64_t{v} * bytesPerClus;
        if (bytes > std::numeric_limits<uint32_t>::max()) {
            ok = false;
            return 4096;
        }
        return static_cast<uint32_t>(bytes);
    }
    const uint32_t e = 256 - v;
    return e <= maxExponent ? (1u << e) : 4096;
}

}  // namespace

TNTFSParams::TNTFSParams(TDisk* aDisk) : TBaseObject("TNTFSParams"), disk(aDisk) {
    BytesPerSectorBPB = static_cast<uint16_t>(std::min<uint32_t>(diskBlockSize(), 0xFFFF));
    BytesPerClus = 4096;
    BytesPerFileRecord = diskBlockSize() > 512 ? 4096 : 1024;
    BytesPerIndexBlock = 4096;
    updateRecordClusters();
    TotalBytes = diskSize();
    CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
}

uint32_t TNTFSParams::diskBlockSize() const {
    return disk != nullptr ? disk->getBlockSize() : 512;
}

int64_t TNTFSParams::diskSize() const {
    return disk != nullptr ? disk->getSize() : 0;
}

void TNTFSParams::updateRecordClusters() {
    ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
    BytesPerFileRecordMinOneClus = BytesPerClus * ClusPerFileRecordMinOneClus;
}

bool TNTFSParams::isOtherKindOnTrial() const {
    static constexpr char kOemId[] = "NTFS    ";
    return isTryingReaders() && std::memcmp(BootSector.data() + 3, kOemId, 8) != 0;
}

bool TNTFSParams::CalcParamsFromBootB() {
    // A sector that does not call itself NTFS, met while automount tries
    // each reader, is another kind's (a partition table, a FAT boot sector):
    // what does not fit NTFS in it is no fault of the medium.
    const TLogLevel problem = isOtherKindOnTrial() ? TLogLevel::INFO : TLogLevel::ERROR;
    bool corrected = false;
    bool result = false;
    Log(TLogLevel::DEBUG,
        "CalcParamsFromBootB: entered for NTFS volume %s, TotalBytes=%d --------------",
        disk != nullptr ? disk->getName() : std::string(), TotalBytes);
    try {
        const uint8_t* bs = BootSector.data();

        BytesPerSectorBPB = GetLE16(bs + 0x0B);
        if (BytesPerSectorBPB == 0 || BytesPerSectorBPB % 512 != 0) {
            BytesPerSectorBPB = static_cast<uint16_t>(std::min<uint32_t>(diskBlockSize(), 0xFFFF));
            corrected = true;
            Log(problem, "CalcParamsFromBootB: BytesPerSectorBPB corrected: %d", BytesPerSectorBPB);
        }

        uint32_t sectorsPerCluster = bs[0x0D];
        // Clusters above 64 KiB (128 KiB to 2 MiB with 512-byte sectors)
        // store the power of two negated: 256 - log2(sectors per cluster).
        if (sectorsPerCluster >= kMinNegatedClusterValue && sectorsPerCluster <= 0xF8) {
            sectorsPerCluster = 1u << (256 - sectorsPerCluster);
        }
        switch (sectorsPerCluster) {
            case 1:
            case 2:
            case 4:
            case 8:
            case 16:
            case 32:
            case 64:
            case 128:
            case 256:
            case 512:
            case 1024:
            case 2048:
            case 4096:
                break;
            default:
                sectorsPerCluster = 8;
                corrected = true;
                Log(problem, "CalcParamsFromBootB: SectorsPerCluster corrected: %d",
                    sectorsPerCluster);
        }
        BytesPerClus = sectorsPerCluster * BytesPerSectorBPB;

        bool recordValueOk = true;
        bool indexValueOk = true;
        BytesPerFileRecord =
            sizeFromClusterValue(GetLE32(bs + 0x40), BytesPerClus, 12, recordValueOk);
        BytesPerIndexBlock =
            sizeFromClusterValue(GetLE32(bs + 0x44), BytesPerClus, 16, indexValueOk);
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerFileRecord= %d (typ. 1024)",
            BytesPerFileRecord);
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerIndexBlock= %d (typ. 4096)",
            BytesPerIndexBlock);

        // A size of 0, or a record beyond what NTFS ever writes, is as
        // implausible as one that is not a multiple of 512.
        if (!recordValueOk || BytesPerFileRecord == 0 || BytesPerFileRecord % 512 != 0 ||
            BytesPerFileRecord > kMaxRecordSize) {
            BytesPerFileRecord = 4096;
            corrected = true;
            Log(problem, "CalcParamsFromBootB: BytesPerFileRecord corrected: %d",
                BytesPerFileRecord);
        }
        if (!indexValueOk || BytesPerIndexBlock == 0 || BytesPerIndexBlock % 512 != 0) {
            BytesPerIndexBlock = 4096;
            corrected = true;
            Log(problem, "CalcParamsFromBootB: BytesPerIndexBlock corrected: %d",
                BytesPerIndexBlock);
        }

        // A sector count whose byte size does not fit the 64-bit total is as
        // unusable as none.
        uint64_t totalSectors = GetLE64(bs + 0x28);
        if (totalSectors == 0 ||
            totalSectors >
                static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / BytesPerSectorBPB) {
            totalSectors = static_cast<uint64_t>(diskSize()) / BytesPerSectorBPB;
            corrected = true;
            Log(problem,
                "CalcParamsFromBootB: error: lTotalSectors<=0; corrected to disk.size div "
                "BytesPerSectorBPB=%d",
                totalSectors);
        }
        TotalBytes = static_cast<int64_t>(totalSectors * BytesPerSectorBPB);
        if (diskSize() != TotalBytes) {
            // Every NTFS formatter leaves the volume's last sector, the
            // backup boot sector, out of its sector count: one sector less
            // than the disk is a healthy volume.
            const bool backupSectorOnly = diskSize() - TotalBytes == BytesPerSectorBPB;
            Log(backupSectorOnly ? TLogLevel::INFO : TLogLevel::WARNING,
                "CalcParamsFromBootB: warning: TotalSectors*BytesPerSector <> volume.disk.size: "
                "%d<>%d",
                TotalBytes, diskSize());
        }

        updateRecordClusters();
        CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
        Log(TLogLevel::DEBUG,
            "CalcParamsFromBootB: ClusPerFileRecordMinOneClus=%d; totalBytes=%d, "
            "totalSectors=%d, countOfClusters=%d",
            ClusPerFileRecordMinOneClus, TotalBytes, totalSectors, CountOfClusters);

        MetaMftStartLcn = static_cast<int64_t>(GetLE64(bs + 0x30));
        MetaMftMirrorStartLcn = static_cast<int64_t>(GetLE64(bs + 0x38));
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: MetaMftStartLcn=%d; MetaMftMirrorStartLcn=%d",
            MetaMftStartLcn, MetaMftMirrorStartLcn);

        BootSecValid = !corrected;
        result = !corrected;
        if (corrected) {
            Log(problem, "CalcParamsFromBootB: boot sector seems to be invalid!");
        } else {
            OutputValuesToLog();
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "CalcParamsFromBootB: BLOCK1-EXCEPTION occured: %s at address: %p",
            e.what(), static_cast<const void*>(&e));
        result = false;
    }
    Log(TLogLevel::DEBUG, "CalcParamsFromBootB: done");
    return result;
}

void TNTFSParams::PrepareParams(uint32_t aBytesPerIndexBlock, uint32_t aBytesPerClus,
                                int64_t aTotalBytes) {
    // Any cluster size a boot sector can give is kept (Windows writes up to
    // 2 MiB): mapping a larger one to 4096 would read every cluster of such a
    // volume at the wrong place once its geometry is set here.
    if (aBytesPerClus == 0 || aBytesPerClus > kMaxBytesPerClus) {
        Log(TLogLevel::DEBUG, "Prepareparams: aBytesPerClus=%d is wrong. Correcting to 4096.",
            aBytesPerClus);
        aBytesPerClus = 4096;
    }
    BytesPerClus = aBytesPerClus;
    BytesPerIndexBlock = aBytesPerIndexBlock;
    if (BytesPerIndexBlock == 0 || BytesPerIndexBlock % 512 != 0) {
        BytesPerIndexBlock = 4096;
        Log(TLogLevel::DEBUG,
            "PrepareParams: BytesPerIndexBlock=0 corrected to BytesPerIndexBlock=%d",
            BytesPerIndexBlock);
    }
    updateRecordClusters();
    MetaMftStartLcn = 0;
    MetaMftMirrorStartLcn = 0;
    TotalBytes = aTotalBytes;
    CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
}

void TNTFSParams::OutputValuesToLog() const {
    Log(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerSectorBPB=%d, BytesPerClus=%d",
        BytesPerSectorBPB, BytesPerClus);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerIndexBlock=%d, BytesPerFileRecord=%d",
        BytesPerIndexBlock, BytesPerFileRecord);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: ClusPerFileRecordMinOneClus=%d",
        ClusPerFileRecordMinOneClus);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: MetaMftStartLcn=%d, MetaMftMirrorStartLcn=%d",
        MetaMftStartLcn, MetaMftMirrorStartLcn);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: TotalBytes=%d, CountOfClusters=%d", TotalBytes,
        CountOfClusters);
}

}  // namespace kv
