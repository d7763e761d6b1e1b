// The wipe of a deleted or lost NTFS item: its MFT record is overwritten with
// the wipe pattern in place, so that neither its name nor its resident data
// can be found again. Before the record, the clusters of its data streams
// that no live file uses are overwritten with the pattern. The disk is
// written in whole blocks only: the blocks that hold the record are read, the
// record's bytes in them patched and the blocks written back.
//
// The record's name also lies in its folder's index: as an entry the folder
// still lists (a lost volume), or as a left-over copy in the free part of an
// index node (a deleted file). After the record, every entry of the folder's
// index root and index blocks that names the record gets its name overwritten
// with the pattern too, the nodes' update sequences kept valid.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disks/disks.h"
#include "engine/itemdatawipe.h"
#include "engine/params.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"
#include "foundation/hashtables64.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// MFT entries up to this one belong to the file system itself.
constexpr int64_t kLastSystemEntry = 17;
// Index blocks of one folder looked at, at most (as much as a folder's index
// is read at all).
constexpr int64_t kMaxScrubBytes = 0x4000000;

// A node (FILE record or INDX block) read from the disk in whole blocks, its
// update sequence applied; written back with the sequence protecting it
// again.
class TIndexNode {
public:
    TIndexNode(TDisk& disk, int64_t offset, int64_t size)
        : disk_(disk), offset_(offset), size_(size) {}

    bool read(const char* signature) {
        const int64_t bs = disk_.getBlockSize();
        if (bs <= 0 || offset_ <= 0 || size_ < 512 || offset_ + size_ > disk_.getSize()) {
            return false;
        }
        first_ = offset_ / bs;
        blocks_ = (offset_ + size_ - 1) / bs - first_ + 1;
        raw_.resize(static_cast<size_t>(blocks_ * bs));
        if (!disk_.readBlocks(static_cast<uint32_t>(blocks_), raw_.data(),
                              static_cast<uint64_t>(first_)) ||
            !disk_.lastReadWasClean()) {
            return false;
        }
        at_ = static_cast<size_t>(offset_ - first_ * bs);
        node_.assign(raw_.begin() + static_cast<long>(at_),
                     raw_.begin() + static_cast<long>(at_ + static_cast<size_t>(size_)));
        if (std::memcmp(node_.data(), signature, 4) != 0) {
            return false;
        }
        const size_t usa = GetLE16(node_.data() + 4);
        count_ = std::min<size_t>(GetLE16(node_.data() + 6), node_.size() / 512 + 1);
        if (count_ < 2 || usa + 2 * count_ > node_.size()) {
            return false;
        }
        usa_ = usa;
        ApplyUpdateSequence(node_.data(), node_.size());
        return true;
    }

    // Overwrites the names that lead to record mftNo of folder parent: in
    // every entry of the node's list that names it, and every copy of one of
    // its names in the free part of the node (where removed entries leave
    // theirs). The count of names overwritten.
    int scrub(int64_t mftNo, int64_t parent, const std::vector<std::string>& names,
              const uint8_t* pattern) {
        size_t entries = 0;
        size_t inUse = 0;
        size_t allocated = 0;
        if (!nodeHeader(entries, inUse, allocated)) {
            return 0;
        }
        int changed = 0;
        for (size_t e = entries; e + 0x10 <= inUse;) {
            const uint8_t* entry = node_.data() + e;
            const size_t length = GetLE16(entry + 8);
            if ((GetLE32(entry + 0x0C) & 0x02) != 0 || length < 0x10 || length > inUse - e) {
                break;
            }
            const size_t nameLength = length >= 0x52 ? entry[0x50] : 0;
            if (nameLength > 0 && e + 0x52 + 2 * nameLength <= e + length &&
                MFTRefToNo(GetLE64(entry)) == mftNo &&
                MFTRefToNo(GetLE64(entry + 0x10)) == parent) {
                overwrite(e + 0x52, 2 * nameLength, pattern);
                ++changed;
            }
            e += length;
        }
        // The free part: a name with its length and namespace bytes before it.
        for (size_t q = std::max<size_t>(inUse, 2); q < allocated; q += 2) {
            const size_t nameLength = node_[q - 2];
            if (nameLength == 0 || node_[q - 1] > 3 || q + 2 * nameLength > allocated) {
                continue;
            }
            const std::string name =
                UTF16ToUTF8(node_.data() + q, nameLength, 2 * nameLength, false);
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                overwrite(q, 2 * nameLength, pattern);
                ++changed;
            }
        }
        return changed;
    }

    bool write() {
        // The sector ends go back into the array; the sequence number into
        // the sector ends.
        const uint16_t usn = GetLE16(node_.data() + usa_);
        for (size_t i = 1; i < count_; ++i) {
            uint8_t* sectorEnd = node_.data() + 512 * i - 2;
            std::memcpy(node_.data() + usa_ + 2 * i, sectorEnd, 2);
            PutLE16(sectorEnd, usn);
        }
        std::copy(node_.begin(), node_.end(), raw_.begin() + static_cast<long>(at_));
        return disk_.writeBlocks(static_cast<uint32_t>(blocks_), raw_.data(),
                                 static_cast<uint64_t>(first_));
    }

private:
    // Where the node's entry list starts, where its used part ends and where
    // its allocated part ends: an INDX block's header at 0x18, or the
    // $INDEX_ROOT "$I30" of a FILE record (whose free part runs to the end of
    // the record, past the bytes the record uses).
    bool nodeHeader(size_t& entries, size_t& inUse, size_t& allocated) const {
        const size_t size = node_.size();
        size_t header = 0;
        size_t end = size;
        if (std::memcmp(node_.data(), "INDX", 4) == 0) {
            header = 0x18;
        } else {
            size_t a = GetLE16(node_.data() + 0x14);
            while (a + 0x18 <= size) {
                const uint32_t type = GetLE32(node_.data() + a);
                const uint32_t length = GetLE32(node_.data() + a + 4);
                if (type == 0xFFFFFFFF || length < 0x18 || length > size - a) {
                    return false;
                }
                if (type == kAttrIndexRoot && node_[a + 8] == 0) {
                    header = a + GetLE16(node_.data() + a + 0x14) + 0x10;
                    break;
                }
                a += length;
            }
            if (header == 0 || header + 0x10 > size) {
                return false;
            }
        }
        entries = header + GetLE32(node_.data() + header);
        inUse = std::min<size_t>(header + GetLE32(node_.data() + header + 4), size);
        allocated = header == 0x18
                        ? std::min<size_t>(header + GetLE32(node_.data() + header + 8), end)
                        : end;
        return entries <= inUse && inUse <= allocated;
    }

    void overwrite(size_t at, size_t count, const uint8_t* pattern) {
        std::copy(pattern, pattern + count, node_.begin() + static_cast<long>(at));
    }

    TDisk& disk_;
    int64_t offset_;
    int64_t size_;
    int64_t first_ = 0;
    int64_t blocks_ = 0;
    size_t at_ = 0;
    size_t usa_ = 0;
    size_t count_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> node_;
};

}  // namespace

int32_t TNTFSVolumeItem::wipe(TWipeParams& params) {
    if (params.Cancelled) {
        return params.ItemWiped;
    }
    if (!hasStatus(DELETED | LOST)) {
        if (isContainer() && inDeletedTree()) {
            return wipeFoundItem(params, [this, &params] { wipeDeletedBelow(params); });
        }
        return TVolumeItem::wipe(params);
    }
    return wipeFoundItem(params, [this, &params] {
        if (!isContainer() || wipeChildren(params)) {
            wipeRecord(params);
        }
    });
}

bool TNTFSVolumeItem::inDeletedTree() const {
    for (const TVolumeItem* up = getParent(); up != nullptr; up = up->getParent()) {
        if (up->hasStatus(IS_FS_ROOT)) {
            return up->hasStatus(DELETED);
        }
    }
    return false;
}

void TNTFSVolumeItem::wipeDeletedBelow(TWipeParams& params) {
    Log(TLogLevel::INFO,
        "Wipe: the deleted items listed below the live folder %s; the folder itself stays",
        getFullPath());
    TManagedVector<TVolumeItem>& list = children();
    int32_t result = 0;
    for (uint32_t i = 0; i < list.count() && !params.Cancelled; ++i) {
        TVolumeItem* child = list.get(i);
        if (child == nullptr || child->hasStatus(WIPED)) {
            continue;
        }
        const bool deleted = child->hasStatus(DELETED | LOST);
        if (!deleted && !child->isContainer()) {
            Log(TLogLevel::INFO, "Wipe: %s is a live file: it stays", child->getName());
            continue;
        }
        // A live folder below is one more step of the path: the same rule.
        const int32_t code = child->wipe(params);
        if (code == 0 && deleted) {
            list.set(i, nullptr);
        } else if (code != 0 && result == 0) {
            result = code;
        }
        if (params.OnCheckCancel) {
            params.Cancelled = params.OnCheckCancel(this, &params);
        }
    }
    list.Pack();
    params.ItemWiped = params.Cancelled ? TWipeParams::ItemNotWiped : result;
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
    // The data first: the record is what finds it again, should
    // overwriting it fail.
    if (!isContainer() && !wipeData(params, *volume, *record)) {
        return;
    }
    writePattern(params, *disk, offset, size);
    volume->forgetNumberedItemRecord();
    if (params.ItemWiped == 0) {
        scrubParentIndex(params, *volume, *disk, *record);
    }
}

bool TNTFSVolumeItem::wipeData(TWipeParams& params, TNTFSVolume& volume, TFileRecord& record) {
    std::vector<TAttributeData*> streams;
    if (record.mainData != nullptr) {
        streams.push_back(record.mainData);
    }
    for (const auto& stream : record.streams) {
        streams.push_back(stream.second);
    }
    // Resident data lies in the record itself, which goes next.
    const bool anyOnDisk = std::any_of(streams.begin(), streams.end(), [](TAttributeData* a) {
        return a != nullptr && a->isValid() && !a->isResident();
    });
    if (!anyOnDisk) {
        return true;
    }
    record.loadBodies();
    // Without the volume's cluster bitmap nothing tells a free cluster from
    // one a live file took over.
    TItemDataWipe data(params, volume,
                       volume.ntfsClusterBitmap() != nullptr && volume.hasFlags(flag_mountSuccess));
    for (TAttributeData* stream : streams) {
        if (stream != nullptr && stream->isValid() && !stream->isResident()) {
            data.addRuns(stream->extents(), volume.getDiskOffset());
        }
    }
    if (!data.run()) {
        if (data.writeFailed()) {
            params.ItemWiped = 3;
        }
        return false;
    }
    return true;
}

TFileRecord* TNTFSVolumeItem::findParentRecord(TNTFSVolume& volume, int64_t parent,
                                               std::unique_ptr<TFileRecord>& owned) const {
    if (volume.hasFlags(flag_recordPools)) {
        if (!volume.recordPoolSMFTNo) {
            return nullptr;
        }
        THashTable64& pool = *volume.recordPoolSMFTNo;
        TPoolCursor keep(pool);
        for (THashValue v = pool.FindFirst(parent); v != 0; v = pool.FindNext(parent)) {
            auto* candidate = reinterpret_cast<TFileRecord*>(v);
            if (candidate->volume == static_cast<INTFSVolume*>(&volume) &&
                (candidate->state & rsSubstitute) == 0) {
                return candidate;
            }
        }
        return nullptr;
    }
    if (!volume.ntfsMFT()) {
        return nullptr;
    }
    owned = TFileRecord::CreateFromMFTNo(&volume, parent, kModeItemRecord);
    return owned && owned->isValid() ? owned.get() : nullptr;
}

void TNTFSVolumeItem::scrubParentIndex(TWipeParams& params, TNTFSVolume& volume, TDisk& disk,
                                       TFileRecord& record) {
    const int64_t mftNo = record.MFTNo;
    const int64_t parent = record.getParentMFTNo();
    std::unique_ptr<TFileRecord> owned;
    TFileRecord* folder = parent > 0 ? findParentRecord(volume, parent, owned) : nullptr;
    if (folder == nullptr || folder->indexRoot == nullptr || folder->diskOffset <= 0) {
        return;
    }
    const int64_t recordSize = folder->BytesAllocatedOnDisk() > 0 ? folder->BytesAllocatedOnDisk()
                                                                  : volume.ntfsBytesPerFileRecord();
    if (params.PatternBufferSize < 512) {
        return;
    }
    std::vector<std::string> names;
    for (const auto& attribute : record.fAttributes) {
        if (const auto* fileName = dynamic_cast<const TAttributeFilename*>(attribute.get())) {
            names.push_back(fileName->fileName);
        }
    }
    int changed = 0;
    const auto scrubNode = [&](int64_t offset, int64_t size, const char* signature) {
        TIndexNode node(disk, offset, size);
        if (!node.read(signature)) {
            return;
        }
        const int n = node.scrub(mftNo, parent, names, params.PatternBuffer);
        if (n > 0 && node.write()) {
            changed += n;
        } else if (n > 0) {
            Log(TLogLevel::ERROR, "Wipe: Error overwriting the index entry at ofs %d", offset);
        }
    };
    scrubNode(folder->diskOffset, recordSize, "FILE");
    auto* allocation = dynamic_cast<TAttributeIndexAllocation*>(
        folder->FindAttribute(kAttrIndexAllocation, 0, 0, "$I30", false, 0));
    const int64_t clus = volume.ntfsBytesPerClus();
    const int64_t blockSize = folder->indexRoot->bytesPerIndexBlock > 0
                                  ? folder->indexRoot->bytesPerIndexBlock
                                  : volume.ntfsBytesPerIndexBlock();
    if (allocation != nullptr && clus > 0 && blockSize >= 512 && blockSize <= 65536) {
        folder->loadBodies();
        int64_t done = 0;
        int64_t lcn = 0;
        int64_t length = 0;
        uint32_t position = 0;
        for (bool more = allocation->getFirstRun(lcn, length, position);
             more && done < kMaxScrubBytes; more = allocation->getNextRun(lcn, length, position)) {
            if (lcn < 0 || length <= 0 || length > kMaxScrubBytes / clus) {
                continue;
            }
            const int64_t start = volume.getDiskOffset() + lcn * clus;
            for (int64_t at = 0; at + blockSize <= length * clus && done < kMaxScrubBytes;
                 at += blockSize, done += blockSize) {
                scrubNode(start + at, blockSize, "INDX");
            }
        }
    }
    if (changed > 0) {
        Log(TLogLevel::INFO,
            "Wipe: %d index entries naming MFTNo=%d overwritten in the index of folder MFTNo=%d",
            static_cast<int64_t>(changed), mftNo, parent);
    }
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
