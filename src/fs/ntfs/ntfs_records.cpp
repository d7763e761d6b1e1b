#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <cstring>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "foundation/byteorder.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// FILE record header fields.
constexpr size_t kRecFirstAttribute = 0x14;
constexpr size_t kRecBytesInUse = 0x18;
constexpr size_t kRecBytesAllocated = 0x1C;
constexpr size_t kRecBaseReference = 0x20;
constexpr size_t kRecHeaderSize = 0x30;

// More named streams than this in one file can only come from damage; the
// search for them stops there instead of walking a huge list again and again.
constexpr int kMaxStreamSearch = 1024;

// Sets a flag for the life of the object and puts the old value back.
class TFlagGuard {
public:
    explicit TFlagGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~TFlagGuard() { flag_ = old_; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& flag_;
    bool old_;
};

uintptr_t addressOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

// ==== TBaseFileRecordCont ===============================================================

TBaseFileRecordCont::TBaseFileRecordCont(TFileRecord* aRecord, int64_t mftNo, INTFSVolume* aVolume)
    : MFTNo(mftNo), record(aRecord), volume(aVolume) {}

TBaseFileRecordCont::~TBaseFileRecordCont() = default;

TFileRecord* TBaseFileRecordCont::getRecord() {
    if (record == nullptr && volume != nullptr) {
        loadRecord();
    }
    return record;
}

void TBaseFileRecordCont::loadRecord() {
    if (record != nullptr || MFTNo == 0 || volume == nullptr) {
        return;
    }
    if (volume->ntfsMFT() != nullptr) {
        if (loading_) {
            return;
        }
        loading_ = true;
        struct TDone {
            bool& flag;
            ~TDone() { flag = false; }
        } done{loading_};
        auto loaded = TFileRecord::CreateFromMFTNo(
            volume, MFTNo, kBuildAttributes | kBuildReadIndexBlocks | kBuildParseIndex);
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
    for (THashValue v = pool->FindFirst(MFTNo); v != 0; v = pool->FindNext(MFTNo)) {
        auto* candidate = reinterpret_cast<TFileRecord*>(v);
        if (candidate->attrList) {
            record = candidate;
            return;
        }
    }
}

void TBaseFileRecordCont::pointAt(TFileRecord* other) {
    if (owned_ && owned_.get() != other) {
        owned_.reset();
    }
    record = other;
    ownsRecord = false;
}

// ==== TFileRecord =======================================================================

namespace {

constexpr size_t kUsualAttributeCount = 8;

}  // namespace

TFileRecord::TFileRecord(const char* className, INTFSVolume* aVolume)
    : TBaseObject(className), volume(aVolume) {}

TFileRecord::~TFileRecord() = default;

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

uint32_t TFileRecord::recordSize() const {
    return volume != nullptr ? volume->ntfsBytesPerFileRecord() : 0;
}

size_t TFileRecord::imageBound() const {
    return fRecMem != nullptr ? std::min<size_t>(bytesAllocatedOnDisk_, imageSize_) : 0;
}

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

void TFileRecord::useImage(const uint8_t* image, size_t size) {
    fRecMem = image;
    imageSize_ = size;
    bytesAllocatedOnDisk_ =
        size >= kRecBytesAllocated + 4 ? GetLE32(image + kRecBytesAllocated) : 0;
}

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

bool TFileRecord::imageLooksValid() const {
    return fRecMem != nullptr && imageSize_ >= kRecHeaderSize &&
           std::memcmp(fRecMem, "FILE", 4) == 0 && bytesAllocatedOnDisk_ == recordSize() &&
           bytesAllocatedOnDisk_ <= imageSize_;
}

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
    if (fromMirror && mftNo > 0) {
        initFromMirror(mirrorLcn, mftNo, mode);
        return;
    }
    if (mftNo == 0) {
        // The boot sector's LCN is untrusted: an offset that does not fit is
        // no offset, and the read below fails.
        int64_t offset = -1;
        int64_t product = 0;
        if (mftLcn < 0 || __builtin_mul_overflow(static_cast<int64_t>(clus), mftLcn, &product) ||
            __builtin_add_overflow(product, volume->ntfsDiskOffset(), &offset)) {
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
        if (size > 0 && size <= kMaxFileRecordSize && clus > 0 && mftNo > 0 &&
            !__builtin_mul_overflow(static_cast<int64_t>(size), mftNo, &mftOffset) &&
            mft->mainData != nullptr) {
            // Where the record lies on the disk; unknown when its cluster is
            // not mapped (the wipe and loadBodies must not use a made-up
            // offset).
            diskOffset = mftRecordDiskOffset(*mft->mainData, mftOffset);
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

void TFileRecord::keepDataBodies() {
    // The bodies still point into the image, as a fresh read would give
    // them.
    const auto keep = [](TAttribute& attribute, bool value) {
        if ((attribute.flags & afOwnsCopies) != 0) {
            return;
        }
        if (!attribute.isResident()) {
            attribute.copyRunList();
        } else if (value) {
            attribute.copyValue();
        }
    };
    if (mainData != nullptr) {
        keep(*mainData, true);
    }
    for (const auto& attribute : fAttributes) {
        if (attribute && attribute.get() != mainData) {
            keep(*attribute, false);
        }
    }
}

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
        return readImage(diskOffset);
    }
    // The read below writes every byte (zeros for those it cannot read).
    ownImage_.resize(size);
    TExtentReadResult account;
    struct TAccountScope {
        TAttribute& data;
        TExtentReadResult* outer;
        ~TAccountScope() { data.readAccount = outer; }
    } scope{mftData, mftData.readAccount};
    mftData.readAccount = &account;
    const int64_t got =
        mftData.ReadNonResidentBody(ownImage_.data(), size, mftOffset, size, false, false);
    if (got != static_cast<int64_t>(size)) {
        return false;
    }
    doubtWords = DoubtedPlaceWords(account.doubts);
    useImage(ownImage_.data(), ownImage_.size());
    return true;
}

void TFileRecord::parseImage(uint32_t mode) {
    ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
    initBaseRecord();
    createAttributes(mode);
}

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
            baseRecord =
                std::make_unique<TBaseFileRecordCont>(nullptr, MFTRefToNo(reference), volume);
        }
    }
}

void TFileRecord::createAttributes(uint32_t mode) {
    if (fRecMem == nullptr) {
        return;
    }
    indexRoot = nullptr;
    mainName = nullptr;
    mainData = nullptr;
    if ((mode & (kBuildAttributes | kBuildCopyBodies)) == 0) {
        return;
    }
    const int ctorMode = (mode & kBuildCopyBodies) != 0 ? 2 : 1;
    bool encrypted = false;
    // A file's record holds a handful of attributes: room for them at once.
    fAttributes.reserve(kUsualAttributeCount);
    try {
        const size_t bound = imageBound();
        size_t a =
            imageSize_ >= kRecFirstAttribute + 2 ? GetLE16(fRecMem + kRecFirstAttribute) : bound;
        while (a <= bound && bound - a >= 16) {
            const uint8_t* header = fRecMem + a;
            const uint32_t type = GetLE32(header);
            const uint32_t length = GetLE32(header + 4);
            if (length == 0 || type == kAttrEnd || type >= kAttrTypeLimit) {
                break;
            }
            std::unique_ptr<TAttribute> attribute;
            switch (type) {
                case kAttrAttributeList:
                    if (!attrList && (mode & kBuildAsExtension) == 0) {
                        auto list = std::make_unique<TAttributeList>(header, this, 2);
                        if (!list->isValid()) {
                            AttributeError = type;
                        }
                        // A list the medium did not hand back stays, without
                        // entries: the pieces it would have named are then
                        // known to be missing, not absent.
                        if (list->isValid() || list->bodyUnread) {
                            attrList = std::move(list);
                        }
                    }
                    break;
                case kAttrFileName: {
                    auto fileName = std::make_unique<TAttributeFilename>(header, this, 1);
                    if (!fileName->isValid()) {
                        AttributeError = type;
                        break;
                    }
                    if (mainName == nullptr) {
                        mainName = fileName.get();
                    } else if (NameSpaceWins(fileName->nameSpace, mainName->nameSpace)) {
                        // The Win32 name becomes the file's name. It takes the
                        // place of the DOS name of its folder, which only
                        // shadows it; a POSIX name, or a name in another
                        // folder, stays: a hard link's name there.
                        auto it = std::find_if(fAttributes.begin(), fAttributes.end(),
                                               [&](const auto& p) { return p.get() == mainName; });
                        const bool shadow = mainName->nameSpace == kNameSpaceDOS &&
                                            MFTRefToNo(mainName->parentReference) ==
                                                MFTRefToNo(fileName->parentReference);
                        mainName = fileName.get();
                        if (shadow && it != fAttributes.end()) {
                            *it = std::move(fileName);
                            break;
                        }
                    }
                    fAttributes.push_back(std::move(fileName));
                    break;
                }
                case kAttrVolumeName:
                    attribute = std::make_unique<TAttributeVolumeName>(header, this, 1);
                    break;
                case kAttrVolumeInformation:
                    attribute = std::make_unique<TAttributeVOLUMEINFORMATION>(header, this, 1);
                    break;
                case kAttrData: {
                    auto data = std::make_unique<TAttributeData>(header, this, ctorMode);
                    if (data->isValid()) {
                        if (data->name.empty()) {
                            mainData = data.get();
                        } else {
                            streams.emplace_back(data->name, data.get());
                        }
                    }
                    attribute = std::move(data);
                    break;
                }
                case kAttrIndexRoot:
                    if (indexRoot == nullptr) {
                        auto root = std::make_unique<TAttributeIndexRoot>(header, this, 2);
                        if (root->isValid()) {
                            indexRoot = root.get();
                        }
                        attribute = std::move(root);
                    }
                    break;
                case kAttrIndexAllocation:
                    attribute = std::make_unique<TAttributeIndexAllocation>(header, this, 2);
                    break;
                case kAttrLoggedUtilityStream:
                    attribute = std::make_unique<TAttribute>(header, this, ctorMode);
                    if (attribute->getDataSize() > 0) {
                        encrypted = true;
                    }
                    break;
                default:
                    attribute = std::make_unique<TAttribute>(header, this, ctorMode);
                    break;
            }
            if (attribute) {
                if (attribute->isValid()) {
                    fAttributes.push_back(std::move(attribute));
                } else {
                    AttributeError = type;
                }
            }
            a += length;
        }
        if (attrList && !attrList->entries.empty()) {
            resolveAttributeList();
        }
        if (indexRoot != nullptr && indexRoot->isValid()) {
            indexRoot->parseEntries(mode);
        }
        if (mainName != nullptr && encrypted) {
            mainName->fileFlags |= kFileFlagEncrypted;
        }
        setValid(!fAttributes.empty());
        if ((mode & kBuildCopyBodies) != 0) {
            state |= rsBodiesLoaded;
            keepBodies_ = (mode & kBuildAsExtension) == 0;
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

void TFileRecord::loadBodies() {
    if (fAttributes.empty() || diskOffset == -1 || fRecMem != nullptr ||
        (state & rsBodiesLoaded) != 0 || loadingBodies_) {
        return;
    }
    if (volume == nullptr) {
        Log(TLogLevel::ERROR, "record MFTNo=%d has Volume=nil or wrong class type", MFTNo);
        return;
    }
    TFlagGuard busy(loadingBodies_);
    loadExtensionBodies();
    try {
        if (readImage(diskOffset) && imageLooksValid()) {
            ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
            copyBodies();
        }
    } catch (...) {
        freeImage();
        throw;
    }
    freeImage();
}

void TFileRecord::loadExtensionBodies() {
    if (!attrList) {
        return;
    }
    for (auto& entry : attrList->entries) {
        if (entry->record != nullptr && entry->record != this && entry->record->MFTNo != MFTNo) {
            entry->record->loadBodies();
        }
    }
}

void TFileRecord::releaseBodies() {
    if ((state & rsBodiesLoaded) == 0 || diskOffset == -1 || fRecMem != nullptr || loadingBodies_ ||
        keepBodies_ || (state & rsSubstitute) != 0) {
        return;
    }
    TFlagGuard busy(loadingBodies_);
    if (attrList) {
        for (auto& entry : attrList->entries) {
            if (entry->record != nullptr && entry->record != this &&
                entry->record->MFTNo != MFTNo) {
                entry->record->releaseBodies();
            }
        }
    }
    for (auto& attribute : fAttributes) {
        const uint32_t type = attribute->attrType;
        if (type != kAttrIndexRoot && type != kAttrIndexAllocation && type != kAttrAttributeList) {
            attribute->releaseCopies();
        }
    }
    state &= ~rsBodiesLoaded;
}

void TFileRecord::copyBodies() {
    if (fAttributes.empty() || (state & rsBodiesLoaded) != 0 || fRecMem == nullptr) {
        return;
    }
    Log(TLogLevel::DEBUG, "fAttributes.count=%d", fAttributes.size());
    const size_t bound = imageBound();
    size_t a = GetLE16(fRecMem + kRecFirstAttribute);
    while (a <= bound && bound - a >= 16) {
        const uint8_t* header = fRecMem + a;
        const uint32_t type = GetLE32(header);
        const uint32_t length = GetLE32(header + 4);
        if (length == 0 || type == kAttrEnd || type >= kAttrTypeLimit) {
            break;
        }
        // The attribute as the image holds it now, to match it by type, name
        // and size with the object made from it earlier.
        TAttribute fresh(header, this, 1);
        Log(TLogLevel::DEBUG, "Trying to copy body of attrType %x; attrName=%s, attrDataSize=%d",
            type, fresh.name, fresh.getDataSize());
        if (fresh.body) {
            auto it = std::find_if(fAttributes.begin(), fAttributes.end(), [&](const auto& p) {
                return p->attrType == type && p->name == fresh.name &&
                       p->getDataSize() == fresh.getDataSize() && (p->flags & afOwnsCopies) == 0 &&
                       p->body && p->isResident() == fresh.isResident();
            });
            if (it != fAttributes.end()) {
                TAttribute& target = **it;
                if (target.isResident()) {
                    target.body->value = fresh.body->value;
                    target.body->valueLength = fresh.body->valueLength;
                    target.copyValue();
                } else if (fresh.body->runList != nullptr) {
                    target.body->runList = fresh.body->runList;
                    target.body->runListAvailable = fresh.body->runListAvailable;
                    target.copyRunList();
                }
                Log(TLogLevel::DEBUG, "attrType %x properly copied into memory", type);
            }
        }
        a += length;
    }
    state |= rsBodiesLoaded;
}

std::string TFileRecord::getName() const {
    return mainName != nullptr ? mainName->fileName : std::string();
}

uint32_t TFileRecord::getFileAttributes() const {
    return mainName != nullptr ? mainName->fileFlags : 0;
}

uint32_t TFileRecord::getCreatedTime() const {
    return mainName != nullptr ? mainName->creationTime : 0;
}

uint32_t TFileRecord::getModifiedTime() const {
    return mainName != nullptr ? mainName->modificationTime : 0;
}

uint32_t TFileRecord::getAccessedTime() const {
    return mainName != nullptr ? mainName->accessTime : 0;
}

bool TFileRecord::isDirectory() const {
    return (getFileAttributes() & kFileFlagDirectory) != 0;
}

std::vector<const TAttributeFilename*> TFileRecord::namesIn(int64_t parent) {
    std::vector<const TAttributeFilename*> names;
    std::vector<THeldName> held;
    // Names in extension records are reached through the attribute list;
    // a file has at most some thousand names.
    constexpr int kMaxNames = 4096;
    for (int occurrence = 0; occurrence < kMaxNames; ++occurrence) {
        const auto* name = dynamic_cast<const TAttributeFilename*>(
            FindAttribute(kAttrFileName, occurrence, 0, "", false, 0));
        if (name == nullptr) {
            break;
        }
        const int64_t named = MFTRefToNo(name->parentReference);
        if (!name->isValid() || (named == 0 ? 5 : named) != parent) {
            continue;
        }
        const TNameFold fold = FoldName(name->nameSpace, name->fileName, held);
        if (fold.kind == TNameFold::kOwn) {
            names.push_back(name);
            held.push_back({name->nameSpace, name->fileName});
        } else if (fold.kind == TNameFold::kReplaces) {
            names[fold.at] = name;
            held[fold.at] = {name->nameSpace, name->fileName};
        }
    }
    const auto rank = [](const TAttributeFilename* name) {
        switch (name->nameSpace) {
            case kNameSpaceWin32:
            case kNameSpaceWin32AndDOS:
                return 2;
            case kNameSpacePOSIX:
                return 1;
            default:
                return 0;
        }
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const auto* a, const auto* b) { return rank(a) > rank(b); });
    return names;
}

const TAttributeFilename* TFileRecord::nameIn(int64_t parent) {
    const std::vector<const TAttributeFilename*> names = namesIn(parent);
    return names.empty() ? nullptr : names.front();
}

int64_t TFileRecord::getParentMFTNo() const {
    if (mainName != nullptr) {
        const int64_t parent = MFTRefToNo(mainName->parentReference);
        return parent == 0 ? 5 : parent;
    }
    return (state & rsSubstitute) != 0 && MFTNo != 5 ? 5 : 0;
}

TAttributeData* TFileRecord::findStream(const std::string& streamName) const {
    for (const auto& [n, attribute] : streams) {
        if (n == streamName) {
            return attribute;
        }
    }
    return nullptr;
}

TAttribute* TFileRecord::FindAttribute(uint32_t type, int occurrence, int64_t vcn,
                                       const std::string& attrName, bool anyName, int depth) {
    try {
        int count = -1;
        for (const auto& attribute : fAttributes) {
            if (attribute->attrType != type || (!anyName && attribute->name != attrName)) {
                continue;
            }
            ++count;
            if (count < occurrence) {
                continue;
            }
            if (attribute->isResident() ||
                (vcn >= attribute->getLowVCN() && vcn <= attribute->getHighVCN())) {
                return attribute.get();
            }
        }
        // A list that leads back to a record already following it ends here.
        if (!attrList || depth >= kMaxAttrListDepth || listBusy_) {
            return nullptr;
        }
        reinitAttrList();
        TFlagGuard busy(listBusy_);
        if (attrList->entries.empty()) {
            return nullptr;
        }
        // The first entry at or after the occurrence that starts at or before
        // vcn names the attribute; the entries right after it with the same
        // type and name and higher starting VCNs are further pieces of it,
        // and the last of those starting at or before vcn holds vcn. (Taking
        // the last candidate of the whole list instead would give the same
        // attribute for every occurrence, and lose all other names and
        // streams held in extension records.)
        TAttributeListEntry* chosen = nullptr;
        for (const auto& entry : attrList->entries) {
            if (entry->attributeType != type || (!anyName && entry->name != attrName)) {
                continue;
            }
            ++count;
            if (chosen == nullptr) {
                if (count >= occurrence && entry->lowVCN <= vcn) {
                    chosen = entry.get();
                }
            } else if (entry->name == chosen->name && entry->lowVCN > chosen->lowVCN) {
                if (entry->lowVCN <= vcn) {
                    chosen = entry.get();
                }
            } else {
                break;
            }
        }
        if (chosen == nullptr) {
            return nullptr;
        }
        if (chosen->record == nullptr) {
            const int64_t ref = MFTRefToNo(chosen->fileRef);
            if (volume != nullptr && volume->ntfsMFT() != nullptr) {
                chosen->ownedRecord =
                    CreateFromMFTNo(volume, ref, kBuildCopyBodies | kBuildAsExtension);
                chosen->record = chosen->ownedRecord.get();
                TFileRecord* loaded = chosen->record;
                if (loaded->baseRecord && loaded->baseRecord->MFTNo == MFTNo) {
                    loaded->baseRecord->pointAt(this);
                }
            } else if (volume != nullptr) {
                THashTable64* pool = volume->ntfsRecordPoolBaseMFTNo();
                if (pool != nullptr && pool->count() > 0) {
                    TPoolCursor keep(*pool);
                    for (THashValue v = pool->FindFirst(MFTNo); v != 0; v = pool->FindNext(MFTNo)) {
                        auto* candidate = reinterpret_cast<TFileRecord*>(v);
                        if (candidate == this) {
                            continue;
                        }
                        TAttribute* found = nullptr;
                        {
                            TPoolCursor nested(*pool);
                            found = candidate->FindAttribute(chosen->attributeType, 0, vcn,
                                                             chosen->name, anyName, depth + 1);
                        }
                        if (found != nullptr) {
                            candidate->volume = volume;
                            candidate->state |= rsPooled;
                            chosen->record = candidate;
                            break;
                        }
                    }
                }
            }
        }
        TFileRecord* other = chosen->record;
        if (other != nullptr && other != this &&
            (other->MFTNo != MFTNo || (other->MFTNo == 0 && MFTNo == 0))) {
            // The entry names its attribute by instance: a record may hold
            // several of one type (hard links' names, streams).
            for (const auto& attribute : other->fAttributes) {
                if (attribute->attrType == type && attribute->instance == chosen->instance &&
                    attribute->name == chosen->name &&
                    (attribute->isResident() ||
                     (vcn >= attribute->getLowVCN() && vcn <= attribute->getHighVCN()))) {
                    return attribute.get();
                }
            }
            return other->FindAttribute(type, 0, vcn, chosen->name, false, depth + 1);
        }
        return nullptr;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

void TFileRecord::reinitAttrList() {
    if (!attrList || !attrList->entries.empty() ||
        attrList->errorCount >= TAttributeList::kMaxErrors || reiniting_) {
        return;
    }
    // The resolve below searches this record again; it must not read the
    // list once more when the list holds no entries.
    TFlagGuard busy(reiniting_);
    attrList->ReInitAttrListStruc();
    resolveAttributeList();
}

void TFileRecord::resolveAttributeList() {
    if (mainName == nullptr) {
        auto* found =
            dynamic_cast<TAttributeFilename*>(FindAttribute(kAttrFileName, 0, 0, "", false, 0));
        if (found != nullptr && found->isValid()) {
            mainName = found;
        }
    }
    if (indexRoot == nullptr && (mainName == nullptr || isDirectory())) {
        auto* found = dynamic_cast<TAttributeIndexRoot*>(
            FindAttribute(kAttrIndexRoot, 0, 0, "$I30", false, 0));
        if (found != nullptr && found->isValid()) {
            indexRoot = found;
        }
    }
    if (mainData == nullptr && (mainName == nullptr || !isDirectory())) {
        auto* found = dynamic_cast<TAttributeData*>(FindAttribute(kAttrData, 0, 0, "", false, 0));
        if (found != nullptr && found->isValid()) {
            mainData = found;
        }
    }
    for (int occurrence = 1; occurrence <= kMaxStreamSearch; ++occurrence) {
        TAttribute* found = FindAttribute(kAttrData, occurrence, 0, "", true, 0);
        if (found == nullptr) {
            break;
        }
        auto* data = dynamic_cast<TAttributeData*>(found);
        if (data != nullptr && data->isValid() && !data->name.empty() &&
            findStream(data->name) == nullptr) {
            streams.emplace_back(data->name, data);
        }
    }
}

void TFileRecord::ReInitAllNonResidentAttr(bool parseAll) {
    Log(TLogLevel::DEBUG, "ReInitAllNonResidentAttr: %s @ %d (%d)", getName(), diskOffset,
        static_cast<int>(parseAll));
    reinitAttrList();
    if (indexRoot != nullptr) {
        if (indexRoot->allocation != nullptr) {
            indexRoot->allocation->setValid(true);
        }
        if (parseAll) {
            indexRoot->parseEntries(kBuildParseIndex | kBuildReadIndexBlocks);
        } else if (!indexRoot->entries || indexRoot->entries->count() == 0) {
            indexRoot->parseEntries(kBuildParseIndex | kBuildReadIndexBlocks | kBuildSampleIndex);
        }
    }
}

}  // namespace kv
