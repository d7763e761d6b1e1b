// The NTFS volume's module. TNTFSParams holds the geometry of one NTFS
// volume, taken from its boot sector or set directly when no boot sector can
// be trusted; every NTFS structure reader sizes its reads from it.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/common.h"

namespace kv {

class TDisk;

class TNTFSParams : public TBaseObject {
public:
    // Defaults from the disk (which may be nullptr: 512-byte blocks, size 0).
    explicit TNTFSParams(TDisk* disk);

    // Recomputes the geometry from BootSector. Every implausible field is
    // replaced by a default and logged; true (also in BootSecValid) when no
    // field needed a correction. Neither the signature nor the OEM id is
    // tested here (IsNTFSBootSector does that).
    bool CalcParamsFromBootB();
    // Sets cluster size, index-block size and total size without a boot sector.
    void PrepareParams(uint32_t aBytesPerIndexBlock, uint32_t aBytesPerClus, int64_t aTotalBytes);
    // Five DEBUG lines with the geometry.
    void OutputValuesToLog() const;

    std::array<uint8_t, 512> BootSector{};
    TDisk* disk = nullptr;  // not owned
    uint32_t BytesPerFileRecord = 1024;
    uint32_t ClusPerFileRecordMinOneClus = 1;
    uint32_t BytesPerFileRecordMinOneClus = 4096;
    uint32_t BytesPerIndexBlock = 4096;
    uint32_t BytesPerClus = 4096;
    uint16_t BytesPerSectorBPB = 512;
    int64_t TotalBytes = 0;
    int64_t CountOfClusters = 0;
    int64_t MetaMftStartLcn = 0;
    int64_t MetaMftMirrorStartLcn = 0;
    bool BootSecValid = false;
    int64_t BootSecOfs = -1;
    int64_t BackupBootSecOfs = -1;

    // Largest file record and index block the reader accepts: NTFS writes 1
    // or 4 KiB records and 4 KiB index blocks; anything beyond 64 KiB comes
    // from a damaged boot sector.
    static constexpr uint32_t kMaxRecordSize = 65536;

private:
    uint32_t diskBlockSize() const;
    int64_t diskSize() const;
    void updateRecordClusters();
};

}  // namespace kv
