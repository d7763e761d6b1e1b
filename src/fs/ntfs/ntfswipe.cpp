// The wipe of a deleted or lost NTFS item: its MFT record is overwritten with
// the wipe pattern in place, so that neither its name nor its resident data
// can be found again. The data clusters are not touched. The disk is written
// in whole blocks only: the blocks that hold the record are read, the record's
// bytes in them patched and the blocks written back.
#include <vector>

#include "disks/disks.h"
#include "engine/params.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// MFT entries up to this one belong to the file system itself.
constexpr int64_t kLastSystemEntry = 17;

}  // namespace

int32_t TNTFSVolumeItem::wipe(TWipeParams& params) {
    if (params.Cancelled) {
        return params.ItemWiped;
    }
    if (!hasStatus(DELETED | LOST)) {
        return TVolumeItem::wipe(params);
    }
    return wipeFoundItem(params, [this, &params] {
        if (!isContainer() || wipeChildren(params)) {
            wipeRecord(params);
        }
    });
}

bool TNTFSVolumeItem::wipeChildren(TWipeParams& params) {
    Log(TLogLevel::INFO, "Wipe: wiping deleted or lost NTFS folder: %s", getFullPath());
    if (getChildCount(true) == 0) {
        addChildren(0, 0);
    }
    return wipeChildItems(params);
}

void TNTFSVolumeItem::wipeRecord(TWipeParams& params) {
    Log(TLogLevel::INFO, "Wipe: wiping of deleted or lost NTFS file record %s; isContainer=%d",
        getFullPath(), static_cast<int>(isContainer()));
    TNTFSVolume* volume = ntfsVolume();
    TFileRecord* record = loadedRecord();
    TDisk* disk = volume != nullptr ? volume->getDisk() : nullptr;
    if (record == nullptr || disk == nullptr) {
        Log(TLogLevel::ERROR, "Wipe: MFT record not found. Cannot wipe this item.");
        return;
    }
    const int64_t offset = record->diskOffset;
    const int64_t diskSize = disk->getSize();
    if (offset <= 0 || offset >= diskSize) {
        Log(TLogLevel::ERROR,
            "Wipe: rec.Ofs=%d, <= 0 or >= vol.disk.size=%d. Cannot wipe this item.", offset,
            diskSize);
        return;
    }
    if (!volume->LoadMFTBitmap()) {
        Log(TLogLevel::ERROR, "Wipe: Error loading MFT Bitmap");
        return;
    }
    const int64_t mftNo = record->MFTNo;
    if (mftNo <= kLastSystemEntry) {
        Log(TLogLevel::ERROR, "Wipe: Error MFTNo=%d <= 17. Cannot wipe MFT system record.", mftNo);
        return;
    }
    if (mftNo < volume->MFTEntriesCount) {
        const auto byte = static_cast<size_t>(mftNo / 8);
        if (byte >= volume->MFTBitmap.size() ||
            ((volume->MFTBitmap[byte] >> (mftNo % 8)) & 1) != 0) {
            Log(TLogLevel::ERROR,
                "Wipe: MFTNo=%d is used by the current MFT. Wiping this item is not allowed!",
                mftNo);
            return;
        }
    }
    const int64_t size = record->BytesAllocatedOnDisk();
    Log(TLogLevel::INFO,
        "Wipe: rec.Ofs=%d is DELETED/LOST; rec.BytesAllocatedOnDisk=%d; rec.MFTNo=%d; "
        "volume.MFTEntriesCount=%d",
        offset, size, mftNo, volume->MFTEntriesCount);
    if (size == 0) {
        return;
    }
    if (params.PatternBufferSize < size || params.PatternBuffer == nullptr) {
        Log(TLogLevel::ERROR, "Wipe: aWipeParams.WorkingBufSize < rec.BytesAllocatedOnDisk");
        return;
    }
    if (size != volume->ntfsBytesPerFileRecord()) {
        Log(TLogLevel::ERROR,
            "Wipe: vol.ntfsparams.BytesPerFileRecord <> rec.BytesAllocatedOnDisk");
        return;
    }
    writePattern(params, *disk, offset, size);
}

void TNTFSVolumeItem::writePattern(TWipeParams& params, TDisk& disk, int64_t offset, int64_t size) {
    const int64_t last = offset + size - 1;
    const int64_t bs = disk.getBlockSize();
    if (bs <= 0 || last >= disk.getSize()) {
        Log(TLogLevel::ERROR, "Wipe: Error wiping ofs %d to %d on volume \"%s\"", offset, last,
            getVolume() != nullptr ? getVolume()->getName() : std::string());
        params.ItemWiped = 3;
        return;
    }
    // Whole blocks: read those that hold the record, patch, write back.
    const int64_t firstBlock = offset / bs;
    const int64_t blocks = last / bs - firstBlock + 1;
    std::vector<uint8_t> buffer(static_cast<size_t>(blocks * bs));
    bool ok = disk.readBlocks(static_cast<uint32_t>(blocks), buffer.data(),
                              static_cast<uint64_t>(firstBlock)) &&
              disk.lastReadWasClean();
    if (ok) {
        std::copy(params.PatternBuffer, params.PatternBuffer + size,
                  buffer.begin() + (offset - firstBlock * bs));
        ok = disk.writeBlocks(static_cast<uint32_t>(blocks), buffer.data(),
                              static_cast<uint64_t>(firstBlock));
    }
    if (!ok) {
        Log(TLogLevel::ERROR, "Wipe: Error wiping ofs %d to %d on volume \"%s\"", offset, last,
            getVolume() != nullptr ? getVolume()->getName() : std::string());
        params.ItemWiped = 3;
        return;
    }
    Log(TLogLevel::INFO, "Wipe: ofs %d to %d successfully wiped", offset, last);
    params.ItemWiped = 0;
    setStatus(WIPED, true);
    if (!isContainer()) {
        params.ProcessedBytes += getSize();
        params.ProcessedFiles += 1;
    }
}

}  // namespace kv
