// A FILE record read from the medium: from $MFT by its number (or from
// $MFTMirr for the first records), from a disk offset or from a buffer, and
// the container of an extension record's base record.
#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <cstring>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "foundation/byteorder.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsrecordshared.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

using ntfsrecord::kRecBaseReference;
using ntfsrecord::kRecBytesAllocated;
using ntfsrecord::kRecBytesInUse;
using ntfsrecord::kRecHeaderSize;

// Gives pointers as integers, because comparing pointers with < is only specified within one
// array, and remainingBytes must also refuse a position from another buffer.
uintptr_t addressOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

// ==== TBaseFileRecordCont ===============================================================

TBaseFileRecordCont::TBaseFileRecordCont(TFileRecord* aRecord, int64_t mftNo, INTFSVolume* aVolume)
    : MFTNo(mftNo), record(aRecord), volume(aVolume) {}

// Defaulted here, where TFileRecord is complete: the header defines this class first, and the
// unique_ptr in owned_ needs the full type to delete its record.
TBaseFileRecordCont::~TBaseFileRecordCont() = default;

// Loads on demand and tries again at each call while record is null. The answer can still be null,
// after a pool search without a match or during a nested load, so callers test it.
TFileRecord* TBaseFileRecordCont::getRecord() {
    if (record == nullptr && volume != nullptr) {
        loadRecord();
    }
    return record;
}

// Two sources, chosen by the volume. With an open $MFT the entry is read anew and owned here;
// without one the record is borrowed from the pool of found records and stays the volume's. MFTNo
// 0 stands for no record to load.
void TBaseFileRecordCont::loadRecord() {
    if (record != nullptr || MFTNo == 0 || volume == nullptr) {
        return;
    }
    if (volume->ntfsMFT() != nullptr) {
        if (loading_) {
            return;
        }
        loading_ = true;
        // Clears the flag on every way out. CreateFromMFTNo passes exceptions on, and a flag left
        // set would make this container refuse each later load.
        struct TDone {
            bool& flag;
            ~TDone() { flag = false; }
        } done{loading_};
        auto loaded = TFileRecord::CreateFromMFTNo(
            volume, MFTNo, kBuildAttributes | kBuildReadIndexBlocks | kBuildParseIndex);
        // CreateFromMFTNo hands back an object even when the entry could not be read, so record is
        // set from here on and is not loaded again; whether it is usable is told by isValid.
        owned_ = std::move(loaded);
        record = owned_.get();
        ownsRecord = true;
        return;
    }
    THashTable64* pool = volume->ntfsRecordPoolSMFTNo();
    if (pool == nullptr) {
        return;
    }
    TPoolCursor keep(*pool);
    // Several found records can share one number. The first that has an attribute list is taken,
    // and without such a one record stays null.
    for (THashValue v = pool->FindFirst(MFTNo); v != 0; v = pool->FindNext(MFTNo)) {
        auto* candidate = reinterpret_cast<TFileRecord*>(v);
        if (candidate->attrList) {
            record = candidate;
            return;
        }
    }
}

// An owned record is freed before another is named. When other is that very record it is kept,
// since a reset would leave record pointing at freed memory.
void TBaseFileRecordCont::pointAt(TFileRecord* other) {
    if (owned_ && owned_.get() != other) {
        owned_.reset();
    }
    record = other;
    ownsRecord = false;
}

// ==== TFileRecord =======================================================================

TFileRecord::TFileRecord(const char* className, INTFSVolume* aVolume)
    : TBaseObject(className), volume(aVolume) {}

TFileRecord::~TFileRecord() = default;

// Failure shows in isValid, not in a null result, and exceptions met while parsing reach the
// caller. The other two factories work the same way.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromMFTNo(INTFSVolume* volume, int64_t mftNo,
                                                          uint32_t mode) {
    auto record = std::make_unique<TFileRecord>(volume);
    record->initFromMFTNo(mftNo, mode);
    return record;
}

std::unique_ptr<TFileRecord> TFileRecord::CreateFromDiskOfs(INTFSVolume* volume, int64_t diskOffset,
                                                            uint32_t mode) {
    auto record = std::make_unique<TFileRecord>(volume);
    record->initFromDiskOfs(diskOffset, mode);
    return record;
}

std::unique_ptr<TFileRecord> TFileRecord::CreateFromBuffer(const uint8_t* image, size_t imageSize,
                                                           INTFSVolume* volume, int64_t diskOffset,
                                                           uint32_t mode) {
    auto record = std::make_unique<TFileRecord>(volume);
    record->initFromBuffer(image, imageSize, diskOffset, mode);
    return record;
}

void TFileRecord::setValid(bool on) {
    state = on ? (state | rsValid) : (state & ~rsValid);
}

// Without a volume the size is 0, which readImage refuses and imageLooksValid does not match
// against a real header.
uint32_t TFileRecord::recordSize() const {
    return volume != nullptr ? volume->ntfsBytesPerFileRecord() : 0;
}

size_t TFileRecord::imageBound() const {
    return fRecMem != nullptr ? std::min<size_t>(bytesAllocatedOnDisk_, imageSize_) : 0;
}

// With 416 bytes in use, a position at offset 56 has 360 left and one at 416 has none. A header
// claiming 5000 bytes in a 1024-byte image is cut to 1024, so the same position gets 968.
size_t TFileRecord::remainingBytes(const uint8_t* position) const {
    if (fRecMem == nullptr || position == nullptr || addressOf(position) < addressOf(fRecMem) ||
        imageSize_ < kRecBytesInUse + 4) {
        return 0;
    }
    // Bytes in use are the record's word; they never reach past the image.
    const size_t inUse = std::min<size_t>(GetLE32(fRecMem + kRecBytesInUse), imageBound());
    const size_t distance = addressOf(position) - addressOf(fRecMem);
    return distance < inUse ? inUse - distance : 0;
}

// Borrows the bytes without copying them, so it must follow the last resize of ownImage_. An image
// too short for the allocated-size field gets 0 there, which makes imageBound 0 as well.
void TFileRecord::useImage(const uint8_t* image, size_t size) {
    fRecMem = image;
    imageSize_ = size;
    bytesAllocatedOnDisk_ =
        size >= kRecBytesAllocated + 4 ? GetLE32(image + kRecBytesAllocated) : 0;
}

// The attributes drop their pointers before the bytes go, or they would point into freed memory.
// bytesAllocatedOnDisk_ is left standing, so BytesAllocatedOnDisk still answers afterwards. For a
// caller's buffer ownImage_ is empty and only the pointers are forgotten.
void TFileRecord::freeImage() {
    for (auto& attribute : fAttributes) {
        attribute->dropImagePointers();
    }
    if (attrList) {
        attrList->dropImagePointers();
    }
    fRecMem = nullptr;
    imageSize_ = 0;
    ownImage_.clear();
    ownImage_.shrink_to_fit();
}

bool TFileRecord::readImage(int64_t offset) {
    const uint32_t size = recordSize();
    TDisk* disk = volume != nullptr ? volume->ntfsDisk() : nullptr;
    if (disk == nullptr || offset < 0 || size == 0 || size > kMaxFileRecordSize) {
        return false;
    }
    ownImage_.assign(size, 0);
    const uint32_t blockSize = disk->getBlockSize();
    bool ok = false;
    // Block reads need a size and an offset that are whole blocks. A 1024-byte record at offset
    // 1536 on 512-byte blocks is 2 blocks from block 3; on 4096-byte blocks the same record goes
    // through the byte-wise read.
    if (blockSize == 0 || size < blockSize || size % blockSize != 0 ||
        (static_cast<uint64_t>(offset) & disk->getBlockMask()) != 0) {
        ok = disk->read(size, ownImage_.data(), static_cast<uint64_t>(offset));
    } else {
        ok = disk->readBlocks(size >> disk->getBlockShift(), ownImage_.data(),
                              static_cast<uint64_t>(offset) >> disk->getBlockShift());
    }
    if (!ok) {
        ownImage_.clear();
        return false;
    }
    doubtWords = LastReadDoubtWords(*disk);
    useImage(ownImage_.data(), ownImage_.size());
    return true;
}

// Must hold before parseImage runs: the allocated size is the length over which the update
// sequence is written back into ownImage_, and the last test keeps that inside the buffer.
bool TFileRecord::imageLooksValid() const {
    return fRecMem != nullptr && imageSize_ >= kRecHeaderSize &&
           std::memcmp(fRecMem, "FILE", 4) == 0 && bytesAllocatedOnDisk_ == recordSize() &&
           bytesAllocatedOnDisk_ <= imageSize_;
}

// Takes one of three ways: records 1 to 3 from the mirror when one is in use, record 0 at a
// cluster known without $MFT, and the others through the data runs of the open $MFT record. Read
// failures are logged and leave the record invalid; exceptions are passed on once the image is
// freed.
void TFileRecord::initFromMFTNo(int64_t mftNo, uint32_t mode) {
    Log(TLogLevel::DEBUG, "CreateFromMFTNo=%d", mftNo);
    if (volume == nullptr) {
        return;
    }
    MFTNo = mftNo;
    setValid(false);
    const uint32_t clus = volume->ntfsBytesPerClus();
    const int64_t mirrorLcn = volume->ntfsMirroredRecordsLcn();
    // Records 0 to 3 are mirrored in $MFTMirr; read from there they lie one
    // after another from its first cluster.
    const bool fromMirror = mirrorLcn >= 0 && mftNo >= 0 && mftNo < kMirroredRecords;
    const int64_t mftLcn = fromMirror ? mirrorLcn : volume->ntfsMetaMftStartLcn();
    // Record 0 lies at the very start of the mirror and needs no further offset, so it stays on
    // the path below with mftLcn already set to the mirror.
    if (fromMirror && mftNo > 0) {
        initFromMirror(mirrorLcn, mftNo, mode);
        return;
    }
    if (mftNo == 0) {
        // The boot sector's LCN is untrusted: an offset that does not fit is
        // no offset, and the read below fails.
        int64_t offset = -1;
        int64_t product = 0;
        // Clusters of 4096 bytes and LCN 786432 give 3221225472, to which the volume's place on
        // the disk is added.
        if (mftLcn < 0 || __builtin_mul_overflow(static_cast<int64_t>(clus), mftLcn, &product) ||
            __builtin_add_overflow(product, volume->ntfsDiskOffset(), &offset)) {
            // The overflow builtin stores the wrapped sum even when it reports overflow, so offset
            // has to be set back to -1 explicitly.
            offset = -1;
        }
        diskOffset = offset;
        Log(TLogLevel::DEBUG,
            "Loading $MFT entry. Volume diskoffset=%d, MetaMftStartLcn=%d, BytesPerClus=%d => "
            "$MFT ofs=%d",
            volume->ntfsDiskOffset(), mftLcn, clus, offset);
        try {
            if (readImage(offset)) {
                if (fRecMem == nullptr) {
                    Log(TLogLevel::ERROR, "$MFT fRecMem not assigned.");
                } else if (!imageLooksValid()) {
                    Log(TLogLevel::ERROR, "NTFS file system error: $MFT fixup-usa is not valid.");
                } else {
                    parseImage(mode);
                    // A record that calls itself $MFT is valid only with a valid unnamed data
                    // attribute, because later entries are found through the runs of that
                    // attribute.
                    if (mainName != nullptr && mainName->fileName == "$MFT") {
                        setValid(mainData != nullptr && mainData->isValid());
                    }
                }
            }
        } catch (...) {
            freeImage();
            throw;
        }
        freeImage();
        if (isValid()) {
            Log(TLogLevel::INFO, "$MFT successfully loaded.");
        } else {
            Log(TLogLevel::ERROR, "$MFT load error.");
        }
        return;
    }

    TFileRecord* mft = volume->ntfsMFT();
    if (mft == nullptr) {
        Log(TLogLevel::ERROR, "MFT not assigned for volume \"%s\" @%d. Requested MFTNo=%d.",
            volume->ntfsVolumeName(), volume->ntfsDiskOffset(), mftNo);
        return;
    }
    const uint32_t size = recordSize();
    int64_t mftOffset = -1;
    try {
        bool read = false;
        // The tests run left to right: the sizes are checked before the product is formed, and
        // clus must be positive for the divisions further down. Record 40 of 1024 bytes lies at
        // 40960 in the $MFT data.
        if (size > 0 && size <= kMaxFileRecordSize && clus > 0 && mftNo > 0 &&
            !__builtin_mul_overflow(static_cast<int64_t>(size), mftNo, &mftOffset) &&
            mft->mainData != nullptr) {
            // Where the record lies on the disk; unknown when its cluster is
            // not mapped (the wipe and loadBodies must not use a made-up
            // offset).
            diskOffset = mftRecordDiskOffset(*mft->mainData, mftOffset);
            // Comes after diskOffset is set, because readMFTImage consults it to choose between
            // the direct read and the read through the runs.
            read = readMFTImage(*mft->mainData, mftOffset);
        }
        if (!read) {
            Log(TLogLevel::ERROR,
                "Error reading MFTNo=%d, MFTOfs=%d, BytesPerFileRecord=%d, BytesPerClus=%d", mftNo,
                mftOffset, size, clus);
            diskOffset = -1;
            freeImage();
            return;
        }
        if (!imageLooksValid()) {
            Log(TLogLevel::ERROR, "MFTNo=%d has no valid fixup-usa; MFTOfs=%d", mftNo, mftOffset);
            diskOffset = -1;
            freeImage();
            return;
        }
        // Runs that only a damaged record 0 gives may lead anywhere: what
        // they reach counts as this record only when it says so itself.
        const int64_t checkedFrom = volume->ntfsCheckedRecordsFrom();
        // Tested ahead of parseImage, so no attribute is built from bytes that belong to something
        // else.
        if (checkedFrom >= 0 && mftNo >= checkedFrom &&
            !IsRecordNumbered(ownImage_.data(), size, mftNo)) {
            Log(TLogLevel::ERROR,
                "MFTNo=%d, reached through the runs of the damaged $MFT record 0, is not a FILE "
                "record with its own number; MFTOfs=%d",
                mftNo, mftOffset);
            diskOffset = -1;
            freeImage();
            return;
        }
        parseImage(mode);
        if ((mode & kBuildDataRuns) != 0) {
            keepDataBodies();
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (MFTNo %d)", e.what(),
            static_cast<const void*>(&e), mftNo);
        freeImage();
        throw;
    }
    freeImage();
    Log(TLogLevel::DEBUG, "MFTNo=%d, isValid=%d", mftNo, static_cast<int>(isValid()));
}

// The mirror holds its records back to back, so record 2 of 1024 bytes starts 2048 bytes into it.
// With mftNo at most 3 and a 32-bit size that product cannot overflow; the cluster product and the
// sum are checked.
void TFileRecord::initFromMirror(int64_t mirrorLcn, int64_t mftNo, uint32_t mode) {
    const int64_t clus = volume->ntfsBytesPerClus();
    const int64_t size = recordSize();
    int64_t offset = -1;
    if (__builtin_mul_overflow(mirrorLcn, clus, &offset) ||
        __builtin_add_overflow(offset, volume->ntfsDiskOffset() + mftNo * size, &offset)) {
        offset = -1;
    }
    diskOffset = offset;
    Log(TLogLevel::DEBUG, "MFTNo=%d read from $MFTMirr at %d", mftNo, offset);
    try {
        if (!readImage(offset) || !imageLooksValid()) {
            Log(TLogLevel::ERROR, "MFTNo=%d cannot be read from $MFTMirr at %d", mftNo, offset);
            diskOffset = -1;
            freeImage();
            return;
        }
        parseImage(mode);
    } catch (...) {
        freeImage();
        throw;
    }
    freeImage();
}

// Record 5 of 1024 bytes with 4096-byte clusters is at 5120, so in VCN 1 at byte 1024. If that VCN
// maps to LCN 900, the answer is 900 * 4096 + 1024 plus the volume's offset. The caller has made
// sure that clus is not 0.
int64_t TFileRecord::mftRecordDiskOffset(TAttribute& mftData, int64_t mftOffset) {
    const int64_t clus = volume->ntfsBytesPerClus();
    const int64_t vcn = mftOffset / clus;
    TAttribute* piece = mftData.findPiece(vcn, false);
    int64_t lcn = -1;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    if (piece == nullptr || !piece->VcnToLcn(vcn, lcn, remaining, next, start) || lcn < 0) {
        return -1;
    }
    int64_t at = 0;
    if (__builtin_mul_overflow(lcn, clus, &at) ||
        __builtin_add_overflow(at, volume->ntfsDiskOffset() + mftOffset % clus, &at)) {
        return -1;
    }
    return at;
}

bool TFileRecord::readMFTImage(TAttribute& mftData, int64_t mftOffset) {
    const uint32_t size = recordSize();
    const int64_t clus = volume->ntfsBytesPerClus();
    // With clusters far larger than a record (up to 2 MiB), reading the
    // record's whole cluster for each record would read a cluster per
    // record; a record that lies inside one mapped, plain cluster of the
    // written part of $MFT is read at its place on the disk instead.
    if (clus > kWholeClusterRecordRead && diskOffset >= 0 && mftOffset % clus + size <= clus &&
        !mftData.isCompressed() && mftOffset <= mftData.validDataSize() - size) {
        // Everything the conditions ask for makes the disk range and the $MFT range the same
        // bytes; readImage then sets the image and the doubt words itself.
        return readImage(diskOffset);
    }
    // The read below writes every byte (zeros for those it cannot read).
    ownImage_.resize(size);
    TExtentReadResult account;
    // account is a local while the attribute lives on, so its pointer must be put back on each
    // exit, an exception included. The earlier value is restored rather than null, in case an
    // outer read was keeping its own account.
    struct TAccountScope {
        TAttribute& data;
        TExtentReadResult* outer;
        ~TAccountScope() { data.readAccount = outer; }
    } scope{mftData, mftData.readAccount};
    mftData.readAccount = &account;
    const int64_t got =
        mftData.ReadNonResidentBody(ownImage_.data(), size, mftOffset, size, false, false);
    // A short read counts as none. fRecMem is not set then, and the caller frees the buffer.
    if (got != static_cast<int64_t>(size)) {
        return false;
    }
    doubtWords = DoubtedPlaceWords(account.doubts);
    useImage(ownImage_.data(), ownImage_.size());
    return true;
}

void TFileRecord::parseImage(uint32_t mode) {
    // NTFS replaces the last two bytes of each 512-byte stride of a record when writing it, so
    // they are restored before any field is read. This changes ownImage_, which is why
    // initFromBuffer does not come through here.
    ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
    initBaseRecord();
    createAttributes(mode);
}

// Bytes that cannot be read or are no FILE record leave the object without attributes and are not
// logged. diskOffset keeps the given offset even then.
void TFileRecord::initFromDiskOfs(int64_t offset, uint32_t mode) {
    diskOffset = offset;
    try {
        if (readImage(offset) && imageLooksValid()) {
            parseImage(mode);
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (aDiskOfs=%d)", e.what(),
            static_cast<const void*>(&e), offset);
        freeImage();
        throw;
    }
    freeImage();
}

// Parses the bytes as they stand: unlike the disk paths it neither tests the signature nor applies
// the update sequence.
void TFileRecord::initFromBuffer(const uint8_t* image, size_t imageSize, int64_t offset,
                                 uint32_t mode) {
    if (image == nullptr) {
        return;
    }
    // The image stays the caller's: it is read, never changed or kept.
    useImage(image, imageSize);
    diskOffset = offset;
    try {
        initBaseRecord();
        createAttributes(mode);
    } catch (...) {
        freeImage();
        throw;
    }
    freeImage();
}

void TFileRecord::initBaseRecord() {
    if (baseRecord) {
        if (baseRecord->record == nullptr) {
            baseRecord->loadRecord();
        }
        return;
    }
    if (fRecMem != nullptr && imageSize_ >= kRecBaseReference + 8) {
        const uint64_t reference = GetLE64(fRecMem + kRecBaseReference);
        if (reference > 0) {
            // Only the number is noted here; the base record is read when getRecord is first
            // called. A reference of 0 marks a record that is itself a base. The low 48 bits are
            // the number, so 0x0002000000000029 names record 41.
            baseRecord =
                std::make_unique<TBaseFileRecordCont>(nullptr, MFTRefToNo(reference), volume);
        }
    }
}

}  // namespace kv
