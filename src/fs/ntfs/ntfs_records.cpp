#include "fs/ntfs/ntfs_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "foundation/hashtables64.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// FILE record header fields.
constexpr size_t kRecFirstAttribute = 0x14;
constexpr size_t kRecBytesInUse = 0x18;
constexpr size_t kRecBytesAllocated = 0x1C;
constexpr size_t kRecBaseReference = 0x20;
constexpr size_t kRecHeaderSize = 0x30;

// Attribute header: the common part, and the two variants.
constexpr size_t kAttrCommonHeader = 0x10;
constexpr size_t kAttrResidentHeader = 0x18;
constexpr size_t kAttrNonResidentHeader = 0x40;

// $FILE_NAME value.
constexpr size_t kFileNameFixedSize = 0x44;
constexpr size_t kFileNameName = 0x42;

// Attribute list entry.
constexpr size_t kListEntryMinSize = 0x1A;
constexpr size_t kListEntryWalkSize = 32;
constexpr size_t kListNameMaxBytes = 512;

// Index node layout.
constexpr size_t kIdxEntryWalkSize = 24;
constexpr size_t kIndxNodeHeader = 0x18;
constexpr size_t kRootNodeHeader = 0x10;
constexpr size_t kIdxNameMaxBytes = 512;

// Walks the entries of an index node from start to size (the node's bytes
// from base): a sub-node link goes to onSubNode(vcn); every entry before the
// last goes to onEntry(entry, bytes left), which ends the walk by answering
// false. A zero length or an entry running past the node ends it too.
template <typename SubNode, typename Entry>
void WalkIndexEntries(const uint8_t* base, size_t start, size_t size, SubNode onSubNode,
                      Entry onEntry) {
    size_t e = start;
    while (e <= size && size - e >= kIdxEntryWalkSize) {
        const uint8_t* entry = base + e;
        const size_t length = GetLE16(entry + 8);
        if (length == 0) {
            break;
        }
        const uint32_t entryFlags = GetLE32(entry + 0x0C);
        if ((entryFlags & TIdxDirEntry::kFlagSubNode) != 0 && length >= 0x18 &&
            length <= size - e) {
            onSubNode(static_cast<int64_t>(GetLE64(entry + length - 8)));
        }
        if ((entryFlags & TIdxDirEntry::kFlagLast) != 0 || !onEntry(entry, size - e)) {
            break;
        }
        e += length;
    }
}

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

// Keeps a hash table's walk position across a nested search in it.
class TCursorGuard {
public:
    explicit TCursorGuard(THashTable64& table)
        : table_(table), cursor_(table.cursor()), start_(table.searchStart()) {}
    ~TCursorGuard() {
        table_.setCursor(cursor_);
        table_.setSearchStart(start_);
    }
    TCursorGuard(const TCursorGuard&) = delete;
    TCursorGuard& operator=(const TCursorGuard&) = delete;

private:
    THashTable64& table_;
    int64_t cursor_;
    int64_t start_;
};

uintptr_t addressOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Decodes the run at pos of a run list of which available bytes may be read,
// with base the LCN of the last run that was not sparse. False at the end
// marker and for a run that cannot be right.
bool decodeRunAt(const uint8_t* runList, size_t available, uint32_t pos, int64_t base, int64_t& lcn,
                 int64_t& length, uint32_t& next) {
    if (runList == nullptr || pos >= available) {
        return false;
    }
    const uint8_t header = runList[pos];
    if (header == 0) {
        return false;
    }
    const uint32_t lengthBytes = header & 0x0F;
    const uint32_t offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
        available - pos < 1 + lengthBytes + offsetBytes) {
        return false;
    }
    const uint8_t* p = runList + pos + 1;
    uint64_t len = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) {
        len |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    if (len == 0 || len > static_cast<uint64_t>(kInt64Max)) {
        return false;
    }
    length = static_cast<int64_t>(len);
    p += lengthBytes;
    if (offsetBytes == 0) {
        lcn = -1;
    } else {
        uint64_t raw = 0;
        for (uint32_t i = 0; i < offsetBytes; ++i) {
            raw |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        if (offsetBytes < 8 && (p[offsetBytes - 1] & 0x80) != 0) {
            raw |= ~0ULL << (8 * offsetBytes);
        }
        const auto offset = static_cast<int64_t>(raw);
        if (offset == 0) {
            lcn = -1;
        } else {
            int64_t start = 0;
            // A run before cluster 0 or past the 64-bit range is damage.
            if (__builtin_add_overflow(base, offset, &start) || start < 0 ||
                start > kInt64Max - length) {
                return false;
            }
            lcn = start;
        }
    }
    next = pos + 1 + lengthBytes + offsetBytes;
    return true;
}

// Set bits among bits [from, to) of a bitmap that holds them all.
int64_t countSetBits(const uint8_t* bitmap, int64_t from, int64_t to) {
    int64_t count = 0;
    while (from < to && (from & 7) != 0) {
        count += (bitmap[from >> 3] >> (from & 7)) & 1;
        ++from;
    }
    while (to - from >= 8) {
        count += std::popcount(static_cast<unsigned>(bitmap[from >> 3]));
        from += 8;
    }
    while (from < to) {
        count += (bitmap[from >> 3] >> (from & 7)) & 1;
        ++from;
    }
    return count;
}

}  // namespace

bool NameSpaceWins(uint8_t newer, uint8_t older) {
    return (older == kNameSpacePOSIX || older == kNameSpaceDOS) &&
           (newer == kNameSpaceWin32 || newer == kNameSpaceWin32AndDOS);
}

// ==== TIdxDirEntry ======================================================================

TIdxDirEntry::TIdxDirEntry() : TBaseObject("TIdxDirEntry") {}

TIdxDirEntry::TIdxDirEntry(const uint8_t* entry, size_t available) : TBaseObject("TIdxDirEntry") {
    if (entry == nullptr || available < kNameOffset) {
        return;
    }
    MFTNo = MFTRefToNo(GetLE64(entry));
    entryFlags = GetLE32(entry + 0x0C);
    const uint8_t* key = entry + kKeyOffset;
    parentMFTNo = MFTRefToNo(GetLE64(key));
    creationTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x08)));
    modificationTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x10)));
    mftChangeTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x18)));
    accessTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x20)));
    size = static_cast<int64_t>(GetLE64(key + 0x30));
    fileFlags = GetLE32(key + 0x38);
    const uint8_t nameLength = key[0x40];
    nameSpace = key[0x41];
    name = UTF16ToUTF8(entry + kNameOffset, nameLength,
                       std::min(available - kNameOffset, kIdxNameMaxBytes), false);
    valid = !name.empty();
}

// ==== TIdxDirEntryTable =================================================================

TIdxDirEntryTable::TIdxDirEntryTable(uint32_t capacity)
    : table_(std::make_unique<THashTable64>(capacity)) {}

TIdxDirEntryTable::~TIdxDirEntryTable() {
    for (THashValue v = table_->First(); v != 0; v = table_->Next()) {
        std::unique_ptr<TIdxDirEntry> owned(reinterpret_cast<TIdxDirEntry*>(v));
    }
}

TIdxDirEntry* TIdxDirEntryTable::find(int64_t mftNo) {
    return mftNo < 0 ? nullptr : reinterpret_cast<TIdxDirEntry*>(table_->Find(mftNo));
}

void TIdxDirEntryTable::add(std::unique_ptr<TIdxDirEntry> entry) {
    const int64_t key = entry->MFTNo;
    table_->Add(key, reinterpret_cast<THashValue>(entry.release()));
}

std::unique_ptr<TIdxDirEntry> TIdxDirEntryTable::remove(int64_t mftNo) {
    if (mftNo < 0) {
        return nullptr;
    }
    return std::unique_ptr<TIdxDirEntry>(reinterpret_cast<TIdxDirEntry*>(table_->Remove(mftNo)));
}

int64_t TIdxDirEntryTable::count() const {
    return table_->count();
}

std::vector<TIdxDirEntry*> TIdxDirEntryTable::list() {
    std::vector<TIdxDirEntry*> result;
    for (THashValue v = table_->First(); v != 0; v = table_->Next()) {
        result.push_back(reinterpret_cast<TIdxDirEntry*>(v));
    }
    return result;
}

// ==== TAttribute ========================================================================

TAttribute::TAttribute(const char* className, const uint8_t* header, TFileRecord* aRecord, int mode)
    : TBaseObject(className), record(aRecord) {
    if (header == nullptr || aRecord == nullptr || aRecord->remainingBytes(header) < 16) {
        return;
    }
    const uint8_t* image = aRecord->fRecMem;
    const size_t bound = aRecord->imageBound();
    if (!IsInsideRange(header, image, kAttrCommonHeader, bound)) {
        return;
    }
    const size_t available = bound - static_cast<size_t>(header - image);

    flags = GetLE16(header + 0x0C) & 0xFFFFFF01u;
    instance = GetLE16(header + 0x0E);
    const bool resident = header[8] == 0;
    if (resident) {
        flags |= afResident;
    }
    attrType = GetLE32(header);
    if (attrType < kAttrTypeLimit) {
        flags |= afValid;
    }

    const uint32_t nameLength = header[9];
    const uint32_t nameOffset = GetLE16(header + 0x0A);
    if (nameLength > 0 && nameOffset < available &&
        IsInsideRange(header + nameOffset, image, 2ull * nameLength, bound)) {
        const size_t inUse = aRecord->remainingBytes(header + nameOffset);
        if (inUse > 0) {
            name = UTF16ToUTF8(header + nameOffset, nameLength, inUse, false);
        }
    }

    body = std::make_unique<TAttributeBody>();
    if (resident) {
        // The variant's fields must lie inside the record as well.
        if (available < kAttrResidentHeader) {
            flags &= ~afValid;
            return;
        }
        const uint32_t valueOffset = GetLE16(header + 0x14);
        const uint32_t valueLength = GetLE32(header + 0x10);
        if (valueOffset <= available &&
            IsInsideRange(header + valueOffset, image, valueLength, bound)) {
            body->value = header + valueOffset;
            body->valueLength = valueLength;
            body->valueOffset = static_cast<uint16_t>(body->value - image);
            if ((mode & 2) != 0) {
                copyValue();
            }
        } else {
            flags &= ~afValid;
        }
        return;
    }
    if (available < kAttrNonResidentHeader) {
        flags &= ~afValid;
        return;
    }
    const uint32_t runListOffset = GetLE16(header + 0x20);
    if (runListOffset < available) {
        body->runList = header + runListOffset;
        body->runListAvailable = available - runListOffset;
        body->runListOffset = static_cast<uint16_t>(body->runList - image);
    }
    body->compressionUnit = header[0x22];
    body->lowVCN = static_cast<int64_t>(GetLE64(header + 0x10));
    body->highVCN = static_cast<int64_t>(GetLE64(header + 0x18));
    body->allocatedSize = static_cast<int64_t>(GetLE64(header + 0x28));
    body->realSize = static_cast<int64_t>(GetLE64(header + 0x30));
    if ((mode & 2) != 0) {
        copyRunList();
    }
}

TAttribute::~TAttribute() = default;

int64_t TAttribute::getDataSize() const {
    if (!body) {
        return 0;
    }
    return isResident() ? static_cast<int64_t>(body->valueLength) : body->realSize;
}

int64_t TAttribute::getAllocatedSize() const {
    if (!body) {
        return 0;
    }
    return isResident() ? static_cast<int64_t>(body->valueLength) : body->allocatedSize;
}

int64_t TAttribute::getLowVCN() const {
    return body && !isResident() ? body->lowVCN : 0;
}

int64_t TAttribute::getHighVCN() const {
    return body && !isResident() ? body->highVCN : 0;
}

const uint8_t* TAttribute::getValue() const {
    return body && isResident() ? body->value : nullptr;
}

uint16_t TAttribute::getValueOffset() const {
    return body && isResident() ? body->valueOffset : 0;
}

const uint8_t* TAttribute::getRunList() const {
    return body && !isResident() ? body->runList : nullptr;
}

uint16_t TAttribute::getRunListOffset() const {
    return body && !isResident() ? body->runListOffset : 0;
}

void TAttribute::setValue(const uint8_t* value) {
    if (body && isResident()) {
        body->value = value;
    }
}

void TAttribute::setRunList(const uint8_t* runList) {
    if (body && !isResident()) {
        body->runList = runList;
        if (runList == nullptr) {
            body->runListAvailable = 0;
        }
        runsDecoded_ = false;
    }
}

void TAttribute::setResident(bool on) {
    flags = on ? (flags | afResident) : (flags & ~afResident);
}

void TAttribute::setValid(bool on) {
    flags = on ? (flags | afValid) : (flags & ~afValid);
}

void TAttribute::copyValue() {
    if (!body || !isResident() || body->value == nullptr) {
        return;
    }
    const uint64_t size = body->valueLength;
    if (size == 0) {
        // An empty value (a file of 0 bytes) needs no copy and stays valid.
        body->copy.clear();
        body->value = nullptr;
        flags |= afOwnsCopies;
        return;
    }
    if (record != nullptr && size < record->BytesAllocatedOnDisk()) {
        body->copy.assign(body->value, body->value + size);
        body->value = body->copy.data();
        flags |= afOwnsCopies;
        return;
    }
    body->value = nullptr;
    flags &= ~afValid;
}

void TAttribute::copyRunList() {
    if (!body || isResident() || body->runList == nullptr) {
        return;
    }
    runsDecoded_ = false;
    uint32_t position = 0;
    size_t length = 0;
    try {
        int64_t lcn = 0;
        int64_t runLength = 0;
        while (position == 0 ? getFirstRun(lcn, runLength, position)
                             : getNextRun(lcn, runLength, position)) {
        }
        length = position;
    } catch (const std::exception& e) {
        LogCaught(e);
        length = 0;
        position = 0;
    }
    // The decode stops at the end marker or at the first run that cannot be
    // right; either way the copy ends with a 0 byte there. A list that is
    // only its end marker (no clusters) is empty, not damaged.
    if (length + 1 <= body->runListAvailable && (length > 0 || body->runList[0] == 0)) {
        body->copy.assign(body->runList, body->runList + length + 1);
        body->copy[length] = 0;
        body->runList = body->copy.data();
        body->runListLength = static_cast<uint32_t>(length + 1);
        body->runListAvailable = length + 1;
        flags |= afOwnsCopies;
        return;
    }
    body->runListLength = 0;
    body->runList = nullptr;
    body->runListAvailable = 0;
    flags &= ~afValid;
}

void TAttribute::dropImagePointers() {
    if (body && (flags & afOwnsCopies) == 0) {
        body->value = nullptr;
        body->runList = nullptr;
        body->runListAvailable = 0;
        runsDecoded_ = false;
    }
}

size_t TAttribute::valueBytesAvailable() const {
    if (!body || body->value == nullptr) {
        return 0;
    }
    if ((flags & afOwnsCopies) != 0) {
        return body->copy.size();
    }
    return record != nullptr ? record->remainingBytes(body->value) : 0;
}

INTFSVolume* TAttribute::volume() const {
    return record != nullptr ? record->volume : nullptr;
}

uint32_t TAttribute::bytesPerCluster() const {
    const INTFSVolume* v = volume();
    const TNTFSParams* p = v != nullptr ? v->ntfsParams() : nullptr;
    return p != nullptr ? p->BytesPerClus : 0;
}

bool TAttribute::getNextRun(int64_t& lcn, int64_t& length, uint32_t& position) {
    if (!body || isResident() || body->runList == nullptr) {
        return false;
    }
    if (position == 0) {
        lcnBase_ = 0;
    }
    uint32_t next = 0;
    if (!decodeRunAt(body->runList, body->runListAvailable, position, lcnBase_, lcn, length,
                     next)) {
        return false;
    }
    if (lcn != -1) {
        lcnBase_ = lcn;
    }
    position = next;
    return true;
}

bool TAttribute::getFirstRun(int64_t& lcn, int64_t& length, uint32_t& position) {
    position = 0;
    return getNextRun(lcn, length, position);
}

const std::vector<TRunInfo>& TAttribute::runs() const {
    if (runsDecoded_) {
        return runs_;
    }
    runs_.clear();
    runsDecoded_ = true;
    if (!body || isResident() || body->runList == nullptr) {
        return runs_;
    }
    int64_t base = 0;
    int64_t vcn = body->lowVCN;
    uint32_t position = 0;
    TRunInfo run;
    while (decodeRunAt(body->runList, body->runListAvailable, position, base, run.lcn, run.length,
                       run.nextPosition)) {
        if (vcn < 0 || vcn > kInt64Max - run.length) {
            break;
        }
        run.vcn = vcn;
        if (run.lcn != -1) {
            base = run.lcn;
        }
        run.baseLcn = base;
        runs_.push_back(run);
        vcn += run.length;
        position = run.nextPosition;
    }
    return runs_;
}

bool TAttribute::VcnToLcn(int64_t vcn, int64_t& lcn, int64_t& runRemaining, uint32_t& nextPosition,
                          int64_t& runStartLcn) const {
    lcn = 0;
    runRemaining = 0;
    nextPosition = 0;
    runStartLcn = 0;
    if (!body || isResident() || vcn < body->lowVCN || vcn > body->highVCN) {
        return false;
    }
    const std::vector<TRunInfo>& list = runs();
    auto it = std::upper_bound(list.begin(), list.end(), vcn,
                               [](int64_t v, const TRunInfo& r) { return v < r.vcn; });
    if (it == list.begin()) {
        return false;
    }
    --it;
    const int64_t into = vcn - it->vcn;
    if (into >= it->length) {
        return false;
    }
    lcn = it->lcn == -1 ? -1 : it->lcn + into;
    runRemaining = it->length - into;
    nextPosition = it->nextPosition;
    runStartLcn = it->baseLcn;
    return true;
}

int64_t TAttribute::getFirstLcn() const {
    if (!body || isResident()) {
        return -1;
    }
    for (const TRunInfo& run : runs()) {
        if (run.lcn != -1) {
            return run.lcn;
        }
    }
    return -1;
}

TAttribute* TAttribute::findPiece(int64_t vcn, bool logFailure) {
    TAttribute* piece = nullptr;
    if (!isResident() && body && vcn >= body->lowVCN && vcn <= body->highVCN) {
        piece = this;
    } else if (record != nullptr && record->baseRecord) {
        // An extension record's pieces are listed by its base record.
        TFileRecord* base = record->baseRecord->getRecord();
        if (base != nullptr) {
            piece = base->FindAttribute(attrType, 0, vcn, name, false, 0);
        }
        if (piece == nullptr && logFailure) {
            Log(TLogLevel::ERROR,
                "Find attributelist attribute error - attrType=%d, basefilerecord.mftno=%d, "
                "mftno=%d, recOfs=%d, vcn=%d",
                attrType, record->baseRecord->MFTNo, record->MFTNo, record->diskOffset, vcn);
        }
    } else if (record != nullptr && record->attrList) {
        // A base record's attribute may go on in extension records.
        piece = record->FindAttribute(attrType, 0, vcn, name, false, 0);
    }
    if (piece == nullptr || piece->isResident() || !piece->body) {
        return nullptr;
    }
    if (piece->body->runList == nullptr && piece->record != nullptr) {
        piece->record->loadBodies();
    }
    return piece->body->runList != nullptr ? piece : nullptr;
}

int64_t TAttribute::readClusters(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                                 bool decompress) {
    if (!isValid() || isResident() || buffer == nullptr || count <= 0) {
        return 0;
    }
    if (decompress && isCompressed()) {
        return readCompressed(vcn, count, buffer, bufferSize);
    }
    const uint32_t clus = bytesPerCluster();
    INTFSVolume* vol = volume();
    if (clus == 0 || vol == nullptr) {
        return 0;
    }
    if (static_cast<uint64_t>(count) > bufferSize / clus) {
        Log(TLogLevel::DEBUG,
            "Buffer to small cluscnt*BytesPerClus > bufsize: %d>%d; cluscnt=%d, bytesPerClus=%d",
            static_cast<uint64_t>(count) * clus, bufferSize, count, clus);
        return 0;
    }
    int64_t placed = 0;
    try {
        while (count > 0) {
            int64_t n = 1;
            bool ok = false;
            uint8_t* at = buffer + placed;
            if (vcn >= 0 && vcn < kInt64Max - count) {
                TAttribute* piece = findPiece(vcn, true);
                int64_t lcn = 0;
                int64_t remaining = 0;
                uint32_t next = 0;
                int64_t start = 0;
                if (piece != nullptr && piece->VcnToLcn(vcn, lcn, remaining, next, start)) {
                    n = std::min(count, remaining);
                    if (lcn == -1) {
                        std::memset(at, 0, static_cast<size_t>(n) * clus);
                        ok = true;
                    } else {
                        ok = vol->readClusters(n, at, lcn, static_cast<size_t>(n) * clus);
                    }
                } else if (piece != nullptr) {
                    Log(TLogLevel::DEBUG,
                        "Run not found (VCN=%d, MFTNo=%d, recOfs=%d, attrType=%d). Trying next "
                        "VCN.",
                        vcn, record->MFTNo, record->diskOffset, attrType);
                }
            }
            if (!ok) {
                // One cluster of zeros, and on with the next VCN.
                n = 1;
                std::memset(at, 0, clus);
            }
            vcn += n;
            placed += n * clus;
            count -= n;
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
    return placed;
}

int64_t TAttribute::readCompressed(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize) {
    const uint32_t clus = bytesPerCluster();
    INTFSVolume* vol = volume();
    if (!body || clus == 0 || vol == nullptr || buffer == nullptr || count <= 0 || vcn < 0) {
        return 0;
    }
    // NTFS compresses in units of 16 clusters of at most 4 KiB; a unit of more
    // than 16 clusters or above 1 MiB comes from a damaged header.
    const uint32_t exponent = body->compressionUnit;
    if (exponent > 4 || clus > 65536) {
        Log(TLogLevel::ERROR, "readCompressed: unsupported compression unit %d (MFTNo=%d)",
            exponent, record->MFTNo);
        return 0;
    }
    const int64_t unit = int64_t{1} << exponent;
    const size_t unitBytes = static_cast<size_t>(unit) * clus;
    std::vector<uint8_t> readBuf(unitBytes);
    std::vector<uint8_t> outBuf(unitBytes);
    // What cannot be placed below stays zeros.
    std::memset(buffer, 0, std::min<uint64_t>(bufferSize, static_cast<uint64_t>(count) * clus));

    int64_t placed = 0;
    int64_t remaining = count;
    int64_t current = vcn;
    try {
        while (remaining > 0 && current <= kInt64Max - unit) {
            const int64_t unitVcn = current - current % unit;
            const int64_t skip = current - unitVcn;
            TAttribute* piece = findPiece(unitVcn, false);
            if (piece == nullptr) {
                Log(TLogLevel::ERROR,
                    "Find attributelist attribute error - attrType=%d, basefilerecord.mftno=%d, "
                    "mftno=%d, recOfs=%d, unitvcn=%d",
                    attrType, record->baseRecord ? record->baseRecord->MFTNo : 0, record->MFTNo,
                    record->diskOffset, unitVcn);
                break;
            }
            int64_t lcn = 0;
            int64_t runRemaining = 0;
            uint32_t next = 0;
            int64_t start = 0;
            if (!piece->VcnToLcn(unitVcn, lcn, runRemaining, next, start)) {
                Log(TLogLevel::ERROR,
                    "Run not found (MFTNo=%d, recOfs=%d, attrType=%d, unitVCN=%d, runPos=%d)",
                    record->MFTNo, record->diskOffset, attrType, unitVcn, next);
                break;
            }
            // Gather the unit's clusters; a sparse tail marks it compressed.
            std::fill(readBuf.begin(), readBuf.end(), 0);
            int64_t filled = 0;
            bool compressed = false;
            bool mapped = true;
            while (filled < unit) {
                if (!mapped) {
                    piece = findPiece(unitVcn + filled, false);
                    if (piece == nullptr ||
                        !piece->VcnToLcn(unitVcn + filled, lcn, runRemaining, next, start)) {
                        break;
                    }
                }
                const int64_t n = std::min(unit - filled, runRemaining);
                if (lcn == -1) {
                    if (filled == 0) {
                        if (n < unit) {
                            Log(TLogLevel::ERROR,
                                "Invalid LCN count value for sparse compression unit: %d", n);
                        }
                    } else {
                        compressed = true;
                    }
                    break;
                }
                uint8_t* at = readBuf.data() + static_cast<size_t>(filled) * clus;
                if (!vol->readClusters(n, at, lcn, static_cast<size_t>(n) * clus)) {
                    std::memset(at, 0, static_cast<size_t>(n) * clus);
                }
                filled += n;
                mapped = false;
            }
            const uint8_t* source = readBuf.data();
            if (compressed) {
                std::fill(outBuf.begin(), outBuf.end(), 0);
                size_t outCount = 0;
                if (DecompressBufLZ77(readBuf.data(), outBuf.data(), unitBytes, unitBytes,
                                      outCount)) {
                    source = outBuf.data();
                }
            }
            const int64_t take = std::min(unit - skip, remaining);
            const size_t bytes = static_cast<size_t>(take) * clus;
            if (bytes > bufferSize - static_cast<size_t>(placed)) {
                Log(TLogLevel::ERROR, "Error filling buffer (moveclus: %d)", take);
                break;
            }
            std::memcpy(buffer + placed, source + static_cast<size_t>(skip) * clus, bytes);
            placed += static_cast<int64_t>(bytes);
            remaining -= take;
            current += take;
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
    return placed;
}

int64_t TAttribute::ReadNonResidentBody(uint8_t* buffer, size_t bufferSize, int64_t offset,
                                        int64_t count, bool toAllocated, bool decompress) {
    if (buffer == nullptr || offset < 0 || count < 0) {
        return 0;
    }
    if (bufferSize < static_cast<uint64_t>(count)) {
        Log(TLogLevel::ERROR, "Error: bufsize < dataCount (%d<%d)", bufferSize, count);
        return 0;
    }
    if (!body) {
        return 0;
    }
    const bool missing =
        isResident() ? (body->value == nullptr && body->valueLength > 0) : body->runList == nullptr;
    if (missing && record != nullptr && record->fRecMem == nullptr) {
        record->loadBodies();
    }
    try {
        if (isResident()) {
            if (body->value == nullptr) {
                return 0;
            }
            const int64_t size = static_cast<int64_t>(body->valueLength);
            if (offset >= size) {
                return 0;
            }
            const int64_t n = std::min(size - offset, count);
            if (!IsInsideRange(body->value + offset, body->value, static_cast<uint64_t>(n),
                               body->valueLength)) {
                Log(TLogLevel::ERROR, "AttrDataPointer is out of resident data pointer area");
                return 0;
            }
            std::memcpy(buffer, body->value + offset, static_cast<size_t>(n));
            return n;
        }
        const uint32_t clus = bytesPerCluster();
        if (volume() == nullptr || clus == 0) {
            return 0;
        }
        const int64_t size = toAllocated ? body->allocatedSize : body->realSize;
        if (offset >= size) {
            Log(TLogLevel::ERROR, "Error: dataoffset>=newDatasize (%d>=%d)", offset, size);
            return 0;
        }
        int64_t vcn = offset / clus;
        const int64_t want = std::min(size - offset, count);
        int64_t done = 0;
        std::vector<uint8_t> cluster;

        // A first cluster that the range does not begin at.
        const int64_t inCluster = offset % clus;
        if (inCluster != 0) {
            cluster.assign(clus, 0);
            const int64_t got = readClusters(vcn, 1, cluster.data(), clus, decompress);
            const int64_t n = std::min<int64_t>(clus - inCluster, want);
            std::memcpy(buffer, cluster.data() + inCluster, static_cast<size_t>(n));
            done = n;
            ++vcn;
            if (got != clus) {
                Log(TLogLevel::ERROR,
                    "ReadNonResidentBody read error 1, bytesRead=%d, MFTNo=%d, vcn=%d, toRead=1 "
                    "clus, BytesPerClus=%d, decompress=%d",
                    got, record->MFTNo, vcn - 1, clus, static_cast<int>(decompress));
                return done;
            }
        }

        // Whole clusters straight into the caller's buffer.
        const int64_t whole = (want - done) / clus;
        if (whole > 0) {
            const size_t bytes = static_cast<size_t>(whole) * clus;
            const int64_t got =
                readClusters(vcn, whole, buffer + done, bufferSize - done, decompress);
            if (got != static_cast<int64_t>(bytes)) {
                Log(TLogLevel::ERROR,
                    "ReadNonResidentBody read error 2, MFTNo=%d, vcn=%d, toRead=%d clus",
                    record->MFTNo, vcn, whole);
                Log(TLogLevel::ERROR,
                    "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, clusCount=%d, "
                    "newdatasize=%d, allocatedSize=%d, dataSize=%d",
                    got, want - done, whole, size, body->allocatedSize, body->realSize);
                // The clusters count as read; what was not placed is zeros.
                const size_t placed = got > 0 ? static_cast<size_t>(got) : 0;
                std::memset(buffer + done + placed, 0, bytes - std::min(bytes, placed));
            }
            done += static_cast<int64_t>(bytes);
            vcn += whole;
        }

        // A last part of a cluster.
        const int64_t rest = want - done;
        if (rest > 0) {
            if (static_cast<uint64_t>(rest) > bufferSize - done || rest > clus) {
                Log(TLogLevel::ERROR,
                    "Error in move to buffer 3 (restbytes=%d, bufsizeRemaining=%d, "
                    "BytesPerClus=%d)",
                    rest, bufferSize - done, clus);
                return done;
            }
            cluster.assign(clus, 0);
            const int64_t got = readClusters(vcn, 1, cluster.data(), clus, decompress);
            if (got != clus) {
                Log(TLogLevel::ERROR,
                    "ReadNonResidentBody read error 3, MFTNo=%d, vcn=%d, toRead=1, "
                    "BytesPerClus=%d, decompress=%d",
                    record->MFTNo, vcn, clus, static_cast<int>(decompress));
                Log(TLogLevel::ERROR,
                    "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, "
                    "newdatasize=%d, allocatedSize=%d, dataSize=%d",
                    got, rest, size, body->allocatedSize, body->realSize);
            }
            std::memcpy(buffer + done, cluster.data(), static_cast<size_t>(rest));
            done += rest;
        }
        return done;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

// ==== TAttributeFilename, TAttributeVOLUMEINFORMATION, TAttributeVolumeName =============

TAttributeFilename::TAttributeFilename(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeFilename", header, aRecord, mode) {
    const uint8_t* v = getValue();
    const size_t available = valueBytesAvailable();
    if (!isResident() || v == nullptr || available < kFileNameFixedSize) {
        return;
    }
    parentReference = GetLE64(v);
    creationTime = FileTimeToUnixWithBias(MakeInt64(GetLE32(v + 0x08), GetLE32(v + 0x0C)));
    modificationTime = FileTimeToUnixWithBias(MakeInt64(GetLE32(v + 0x10), GetLE32(v + 0x14)));
    mftChangeTime = FileTimeToUnixWithBias(MakeInt64(GetLE32(v + 0x18), GetLE32(v + 0x1C)));
    accessTime = FileTimeToUnixWithBias(MakeInt64(GetLE32(v + 0x20), GetLE32(v + 0x24)));
    allocatedFileSize = static_cast<int64_t>(GetLE64(v + 0x28));
    realFileSize = static_cast<int64_t>(GetLE64(v + 0x30));
    fileFlags = GetLE32(v + 0x38);
    const uint8_t nameLength = v[0x40];
    nameSpace = v[0x41];
    if (available > kFileNameName) {
        fileName = UTF16ToUTF8(v + kFileNameName, nameLength, available - kFileNameName, false);
    }
}

TAttributeVOLUMEINFORMATION::TAttributeVOLUMEINFORMATION(const uint8_t* header,
                                                         TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeVOLUMEINFORMATION", header, aRecord, mode) {
    const uint8_t* v = getValue();
    if (isResident() && v != nullptr && valueBytesAvailable() >= 12) {
        majorVersion = v[8];
        minorVersion = v[9];
        volumeFlags = GetLE16(v + 0x0A);
    }
}

TAttributeVolumeName::TAttributeVolumeName(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeVolumeName", header, aRecord, mode) {
    const uint8_t* v = getValue();
    if (!isResident() || v == nullptr) {
        return;
    }
    const int64_t size = getDataSize();
    if (size < 0 || size > 1024) {
        setValid(false);
        return;
    }
    const size_t bytes = std::min<size_t>(static_cast<size_t>(size), valueBytesAvailable());
    volumeName = UTF16ToUTF8(v, static_cast<size_t>(size) / 2, bytes, false);
    Log(TLogLevel::DEBUG, "volname=%s", volumeName);
}

// ==== TAttributeListEntry, TAttributeList ===============================================

TAttributeListEntry::TAttributeListEntry(const uint8_t* entry, size_t available)
    : TBaseObject("TAttributeListEntry") {
    if (entry == nullptr || available < kListEntryMinSize) {
        return;
    }
    attributeType = GetLE32(entry);
    lowVCN = static_cast<int64_t>(GetLE64(entry + 8));
    fileRef = GetLE64(entry + 0x10);
    instance = GetLE16(entry + 0x18);
    const uint8_t nameLength = entry[6];
    const uint8_t nameOffset = entry[7];
    if (nameLength > 0 && nameOffset < available) {
        name = UTF16ToUTF8(entry + nameOffset, nameLength,
                           std::min(available - nameOffset, kListNameMaxBytes), false);
    }
    valid = attributeType < kAttrTypeLimit;
}

TAttributeList::TAttributeList(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeList", header, aRecord, mode) {
    ReInitAttrListStruc();
}

TAttributeList::~TAttributeList() = default;

void TAttributeList::ReInitAttrListStruc() {
    Log(TLogLevel::DEBUG, "ReInitAttrListStruc - entered");
    if (record == nullptr) {
        return;
    }
    const int64_t size = getDataSize();
    if (size < 0 || size > kMaxListSize) {
        setValid(false);
        errorCount = kMaxErrors;
        return;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    const int64_t got =
        size > 0 ? ReadNonResidentBody(buffer.data(), buffer.size(), 0, size, false, false) : 0;
    if (got != size) {
        Log(TLogLevel::ERROR,
            "ReInitAttrListStruc: could not read attributeList body (MFTNo=%d, MFTOfs=%d)",
            record->MFTNo, record->diskOffset);
        setValid(false);
        errorCount = kMaxErrors;
        return;
    }
    for (auto& entry : entries) {
        retired_.push_back(std::move(entry));
    }
    entries.clear();
    const size_t total = buffer.size();
    size_t p = 0;
    while (p <= total && total - p >= kListEntryWalkSize) {
        const uint8_t* e = buffer.data() + p;
        const uint32_t type = GetLE32(e);
        const uint16_t length = GetLE16(e + 4);
        if (length == 0) {
            ++errorCount;
            break;
        }
        if (type == kAttrEnd) {
            break;
        }
        const int64_t ref = MFTRefToNo(GetLE64(e + 0x10));
        const int64_t startVcn = static_cast<int64_t>(GetLE64(e + 8));
        const bool own = ref == record->MFTNo;
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& other) {
            return other->record != nullptr && other->record->MFTNo == ref &&
                   other->attributeType == type && other->lowVCN == startVcn;
        });
        if (!own && !known) {
            auto entry = std::make_unique<TAttributeListEntry>(e, total - p);
            if (entry->valid) {
                entries.push_back(std::move(entry));
            } else {
                ++errorCount;
                Log(TLogLevel::DEBUG,
                    "ReInitAttrListStruc: invalid Attributelist entry type %d in MFT "
                    "basefilerecord %d, recOfs=%d; entry lowVcn=%d, pointing to MFTNo %d",
                    type, record->MFTNo, record->diskOffset, startVcn, ref);
            }
        }
        p += length;
    }
}

// ==== TAttributeIndexAllocation =========================================================

TAttributeIndexAllocation::TAttributeIndexAllocation(const uint8_t* header, TFileRecord* aRecord,
                                                     int mode)
    : TAttribute("TAttributeIndexAllocation", header, aRecord, mode) {}

bool TAttributeIndexAllocation::loadBlocks() {
    if (isResident()) {
        Log(TLogLevel::ERROR, "AttributeIndexAllocation is Resident! (MFTNo: %d)", record->MFTNo);
        setValid(false);
        return false;
    }
    if (!blockData.empty()) {
        return true;
    }
    const int64_t size = getAllocatedSize();
    const uint32_t clus = bytesPerCluster();
    if (size <= 0 || size > kMaxAllocationSize || clus == 0) {
        blockData.clear();
        setValid(false);
        return false;
    }
    // The first piece knows the size of the whole allocation; reading all of
    // it takes the blocks of further pieces (in extension records) as well.
    const int64_t count = getLowVCN() == 0 ? size / clus : getHighVCN() - getLowVCN() + 1;
    blockData.assign(static_cast<size_t>(size), 0);
    const int64_t got =
        count > 0 ? readClusters(getLowVCN(), count, blockData.data(), blockData.size(), false) : 0;
    if (count <= 0 || got != count * clus) {
        setValid(false);
        blockData.clear();
        Log(TLogLevel::DEBUG,
            "Bad indexAlloc signature (MFTNo: %d, LowVCN=%d, HighVCN=%d, AllocatedSize=%d)",
            record->MFTNo, getLowVCN(), getHighVCN(), size);
        return false;
    }
    const bool result = std::memcmp(blockData.data(), "INDX", 4) == 0;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    if (!VcnToLcn(getLowVCN(), firstLcn, remaining, next, start)) {
        firstLcn = -1;
    }
    return result;
}

void TAttributeIndexAllocation::freeBlocks() {
    blockData.clear();
    blockData.shrink_to_fit();
}

// ==== TAttributeIndexRoot ===============================================================

TAttributeIndexRoot::TAttributeIndexRoot(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeIndexRoot", header, aRecord, mode) {
    const INTFSVolume* vol = aRecord != nullptr ? aRecord->volume : nullptr;
    const TNTFSParams* params = vol != nullptr ? vol->ntfsParams() : nullptr;
    if (params != nullptr) {
        bytesPerIndexBlock = params->BytesPerIndexBlock;
        clustersPerIndexBlock =
            params->BytesPerClus != 0 ? params->BytesPerIndexBlock / params->BytesPerClus : 0;
    }
    const uint8_t* v = getValue();
    if (isResident() && v != nullptr && valueBytesAvailable() >= 32) {
        indexedType = GetLE32(v);
        collationRule = GetLE32(v + 4);
        bytesPerIndexBlock = GetLE32(v + 8);
        clustersPerIndexBlock = GetLE32(v + 0x0C);
        headerFlags = GetLE32(v + 0x1C);
    }
}

TAttributeIndexRoot::~TAttributeIndexRoot() = default;

bool TAttributeIndexRoot::isComplete() const {
    const bool parsed = (flags & afEntriesParsed) != 0;
    return (parsed && !isLargeIndex()) || ((flags & afAllocationParsed) != 0 && sampleCount == 0);
}

bool TAttributeIndexRoot::isUsable() const {
    if (!isValid()) {
        return false;
    }
    if ((flags & afAllocationParsed) != 0 && (allocation == nullptr || !allocation->isValid())) {
        return false;
    }
    return true;
}

void TAttributeIndexRoot::parseEntries(uint32_t mode) {
    allocation = nullptr;
    parseMode = mode;
    const bool parsedBefore = (flags & afEntriesParsed) != 0;
    if ((mode & kBuildParseIndex) == 0 || (!parsedBefore && getValue() == nullptr)) {
        return;
    }
    visited_.clear();
    bool walkBlocks = false;
    bool blockFailed = false;
    const bool wantBlocks = isLargeIndex() && (mode & kBuildReadIndexBlocks) != 0;
    try {
        if (wantBlocks) {
            allocation = dynamic_cast<TAttributeIndexAllocation*>(
                owner()->FindAttribute(kAttrIndexAllocation, 0, 0, "$I30", false, 0));
            if (allocation == nullptr) {
                Log(TLogLevel::DEBUG, "IndexAllocAttr not found! MFTNo=%d", owner()->MFTNo);
            } else if (allocation->isValid()) {
                allocation->loadBlocks();
            }
            walkBlocks = allocation != nullptr && allocation->hasBlocks() && allocation->isValid();
        }

        if (!parsedBefore) {
            const uint8_t* v = getValue();
            const size_t size = static_cast<size_t>(body->valueLength);
            const size_t start =
                size >= kRootNodeHeader + 4
                    ? kRootNodeHeader + static_cast<size_t>(GetLE32(v + kRootNodeHeader))
                    : size;
            WalkIndexEntries(
                v, start, size,
                [&](int64_t subVcn) {
                    subNodeVCNs.push_back(subVcn);
                    if (walkBlocks && !blockFailed && !parseBlock(0, subVcn)) {
                        Log(TLogLevel::DEBUG, "IndexAllocation parsing error at attr subVCN=%d",
                            subVcn);
                        blockFailed = true;
                    }
                },
                [&](const uint8_t* entry, size_t left) {
                    addDirEntry(entry, left);
                    return true;
                });
            flags |= afEntriesParsed;
        } else if ((flags & afAllocationParsed) == 0 && walkBlocks) {
            for (const int64_t subVcn : subNodeVCNs) {
                if (!parseBlock(0, subVcn)) {
                    Log(TLogLevel::DEBUG, "Stopping indexAllocation parsing at attr subVCN=%d",
                        subVcn);
                    blockFailed = true;
                    break;
                }
            }
        }
    } catch (...) {
        if (allocation != nullptr) {
            allocation->freeBlocks();
        }
        throw;
    }
    if (walkBlocks && (mode & kBuildSampleIndex) == 0) {
        flags |= afAllocationParsed;
    }
    if (blockFailed || (wantBlocks && !walkBlocks)) {
        flags |= afIndexError;
    }
    if (allocation != nullptr) {
        allocation->freeBlocks();
    }
    visited_.clear();
}

bool TAttributeIndexRoot::parseBlock(int level, int64_t vcn) {
    if (level > kMaxBTreeDepth) {
        Log(TLogLevel::ERROR, "reclevel > MaxBTreeDepth (%d>%d)", level, kMaxBTreeDepth);
        return false;
    }
    if (allocation == nullptr) {
        return false;
    }
    // A block that leads back to one already walked (damage) is not walked
    // again: the walk ends instead of going round.
    if (!visited_.insert(vcn).second) {
        Log(TLogLevel::DEBUG, "IdxBlock for VCN %d already walked, MFTNo=%d", vcn, record->MFTNo);
        return false;
    }
    try {
        std::vector<uint8_t>& data = allocation->blockData;
        const uint64_t blockSize = bytesPerIndexBlock;
        const uint32_t clus = bytesPerCluster();
        uint64_t offset = 0;
        bool inside = vcn >= 0;
        if (inside) {
            const auto v = static_cast<uint64_t>(vcn);
            if (clustersPerIndexBlock > 0 && blockSize > 0) {
                inside = v <= std::numeric_limits<uint64_t>::max() / blockSize;
                offset = inside ? blockSize * v / clustersPerIndexBlock : 0;
            } else {
                inside = clus > 0 && v <= std::numeric_limits<uint64_t>::max() / clus;
                offset = inside ? uint64_t{clus} * v : 0;
            }
        }
        if (!inside || offset > data.size() || blockSize > data.size() - offset) {
            Log(TLogLevel::ERROR, "IdxBlock for VCN %d exceeds indexallocation body size %d", vcn,
                data.size());
            return false;
        }
        if (blockSize < kIndxNodeHeader + 16) {
            Log(TLogLevel::ERROR, "dirIdx out of IdxBlock, VCN=%d, MFTNo=%d", vcn, record->MFTNo);
            return false;
        }
        uint8_t* block = data.data() + offset;
        if (std::memcmp(block, "INDX", 4) != 0) {
            Log(TLogLevel::DEBUG, "Bad indexAllocation block signature! VCN=%d, MFTNo=%d", vcn,
                record->MFTNo);
            record->AttributeError = attrType;
            return false;
        }
        // The allocation's data is this object's own copy.
        ApplyUpdateSequence(block, static_cast<size_t>(blockSize));
        const size_t size = static_cast<size_t>(blockSize);
        const size_t start =
            kIndxNodeHeader + static_cast<size_t>(GetLE32(block + kIndxNodeHeader));
        bool result = false;
        WalkIndexEntries(
            block, start, size,
            [&](int64_t subVcn) {
                if (parseBlock(level + 1, subVcn)) {
                    result = true;
                }
            },
            [&](const uint8_t* entry, size_t left) {
                if ((parseMode & kBuildSampleIndex) != 0) {
                    if (sampleCount >= kMaxSampleEntries) {
                        return false;
                    }
                    const bool added = addDirEntry(entry, left);
                    ++sampleCount;
                    if (!added) {
                        return false;
                    }
                    result = true;
                } else if (sampleCount > 0) {
                    // Taken by the sampling parse already.
                    --sampleCount;
                    result = true;
                } else if (addDirEntry(entry, left)) {
                    result = true;
                } else {
                    return false;
                }
                return true;
            });
        allocation->setValid(result);
        return result;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

TFileRecord* TAttributeIndexRoot::owner() const {
    if (record != nullptr && record->baseRecord && record->baseRecord->record != nullptr) {
        return record->baseRecord->record;
    }
    return record;
}

bool TAttributeIndexRoot::addDirEntry(const uint8_t* entry, size_t available) {
    if (entry == nullptr || available < TIdxDirEntry::kNameOffset) {
        return false;
    }
    const int64_t m = MFTRefToNo(GetLE64(entry));
    const int64_t p = MFTRefToNo(GetLE64(entry + TIdxDirEntry::kKeyOffset));
    if (!record->baseRecord) {
        if (record->MFTNo == 0) {
            record->MFTNo = p;
        } else if (record->MFTNo != p) {
            Log(TLogLevel::ERROR, "record MFTNo %d does not match to dirEntry ParentMFTNo %d",
                record->MFTNo, p);
            return false;
        }
    }
    // The folder itself and the system files up to $Extend are no children.
    if (m == owner()->MFTNo || m <= 11) {
        return true;
    }
    const uint8_t nameSpace = entry[TIdxDirEntry::kKeyOffset + 0x41];
    if (entries) {
        TIdxDirEntry* held = entries->find(m);
        if (held != nullptr) {
            if (!NameSpaceWins(nameSpace, held->nameSpace)) {
                return true;
            }
            entries->remove(m);
        }
    } else {
        entries = std::make_unique<TIdxDirEntryTable>(4);
    }
    entries->add(std::make_unique<TIdxDirEntry>(entry, available));
    return true;
}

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
        owned_ = TFileRecord::CreateFromMFTNo(
            volume, MFTNo, kBuildAttributes | kBuildReadIndexBlocks | kBuildParseIndex);
        record = owned_.get();
        ownsRecord = true;
        return;
    }
    THashTable64* pool = volume->ntfsRecordPoolSMFTNo();
    if (pool == nullptr) {
        return;
    }
    TCursorGuard keep(*pool);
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
    const TNTFSParams* params = volume != nullptr ? volume->ntfsParams() : nullptr;
    return params != nullptr ? params->BytesPerFileRecord : 0;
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
    if (disk == nullptr || offset < 0 || size == 0 || size > TNTFSParams::kMaxRecordSize) {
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
    const TNTFSParams* params = volume->ntfsParams();
    if (params == nullptr) {
        return;
    }
    if (mftNo == 0) {
        // The boot sector's LCN is untrusted: an offset that does not fit is
        // no offset, and the read below fails.
        int64_t offset = -1;
        int64_t product = 0;
        if (params->MetaMftStartLcn < 0 ||
            __builtin_mul_overflow(static_cast<int64_t>(params->BytesPerClus),
                                   params->MetaMftStartLcn, &product) ||
            __builtin_add_overflow(product, volume->ntfsDiskOffset(), &offset)) {
            offset = -1;
        }
        diskOffset = offset;
        Log(TLogLevel::DEBUG,
            "Loading $MFT entry. Volume diskoffset=%d, MetaMftStartLcn=%d, BytesPerClus=%d => "
            "$MFT ofs=%d",
            volume->ntfsDiskOffset(), params->MetaMftStartLcn, params->BytesPerClus, offset);
        try {
            if (readImage(offset)) {
                if (fRecMem == nullptr) {
                    Log(TLogLevel::ERROR, "$MFT fRecMem not assigned.");
                } else if (!imageLooksValid()) {
                    Log(TLogLevel::ERROR, "NTFS file system error: $MFT fixup-usa is not valid.");
                } else {
                    ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
                    initBaseRecord();
                    createAttributes(mode);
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
    const uint32_t clus = params->BytesPerClus;
    int64_t mftOffset = -1;
    try {
        int64_t got = 0;
        if (size > 0 && size <= TNTFSParams::kMaxRecordSize && clus > 0 && mftNo > 0 &&
            !__builtin_mul_overflow(static_cast<int64_t>(size), mftNo, &mftOffset) &&
            mft->mainData != nullptr) {
            ownImage_.assign(size, 0);
            got = mft->mainData->ReadNonResidentBody(ownImage_.data(), size, mftOffset, size, false,
                                                     false);
        }
        if (got != static_cast<int64_t>(size) || size == 0) {
            Log(TLogLevel::ERROR,
                "Error reading MFTNo=%d, MFTOfs=%d, BytesPerFileRecord=%d, BytesPerClus=%d", mftNo,
                mftOffset, size, clus);
            freeImage();
            return;
        }
        useImage(ownImage_.data(), ownImage_.size());
        if (!imageLooksValid()) {
            Log(TLogLevel::ERROR, "MFTNo=%d has no valid fixup-usa; MFTOfs=%d", mftNo, mftOffset);
            freeImage();
            return;
        }
        ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
        // Where the record lies on the disk; unknown when its cluster is not
        // mapped (the wipe and loadBodies must not use a made-up offset).
        int64_t lcn = -1;
        const int64_t vcn = mftOffset / clus;
        TAttribute* piece = mft->mainData->findPiece(vcn, false);
        int64_t remaining = 0;
        uint32_t next = 0;
        int64_t start = 0;
        if (piece == nullptr || !piece->VcnToLcn(vcn, lcn, remaining, next, start)) {
            lcn = -1;
        }
        diskOffset = -1;
        int64_t at = 0;
        if (lcn >= 0 && !__builtin_mul_overflow(lcn, static_cast<int64_t>(clus), &at) &&
            !__builtin_add_overflow(at, volume->ntfsDiskOffset() + mftOffset % clus, &at)) {
            diskOffset = at;
        }
        initBaseRecord();
        createAttributes(mode);
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (MFTNo %d)", e.what(),
            static_cast<const void*>(&e), mftNo);
        freeImage();
        throw;
    }
    freeImage();
    Log(TLogLevel::DEBUG, "MFTNo=%d, isValid=%d", mftNo, static_cast<int>(isValid()));
}

void TFileRecord::initFromDiskOfs(int64_t offset, uint32_t mode) {
    diskOffset = offset;
    try {
        if (readImage(offset) && imageLooksValid()) {
            ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
            initBaseRecord();
            createAttributes(mode);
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
                        if (list->isValid()) {
                            attrList = std::move(list);
                        } else {
                            AttributeError = type;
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
                        // The Win32 name takes the place of the POSIX or DOS one.
                        auto it = std::find_if(fAttributes.begin(), fAttributes.end(),
                                               [&](const auto& p) { return p.get() == mainName; });
                        mainName = fileName.get();
                        if (it != fAttributes.end()) {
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
    if (attrList) {
        for (auto& entry : attrList->entries) {
            if (entry->record != nullptr && entry->record != this &&
                entry->record->MFTNo != MFTNo) {
                entry->record->loadBodies();
            }
        }
    }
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
                    TCursorGuard keep(*pool);
                    for (THashValue v = pool->FindFirst(MFTNo); v != 0; v = pool->FindNext(MFTNo)) {
                        auto* candidate = reinterpret_cast<TFileRecord*>(v);
                        if (candidate == this) {
                            continue;
                        }
                        TAttribute* found = nullptr;
                        {
                            TCursorGuard nested(*pool);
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

bool TFileRecord::readData(int64_t& position, int64_t count, uint8_t* buffer, size_t bufferSize,
                           int64_t& bytesRead, bool decompress) {
    bytesRead = 0;
    if (count < 0 || static_cast<uint64_t>(count) > bufferSize) {
        return false;
    }
    try {
        reinitAttrList();
        if (mainData == nullptr) {
            return false;
        }
        const int64_t size = mainData->getDataSize();
        if (size == 0) {
            return true;
        }
        if (position < 0 || position >= size) {
            return false;
        }
        const int64_t n = std::min(count, size - position);
        bytesRead =
            mainData->ReadNonResidentBody(buffer, bufferSize, position, n, false, decompress);
        position += bytesRead;
        return bytesRead == n;
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
        return false;
    }
}

void TFileRecord::checkDataClusters() {
    const uint8_t* bitmap = volume != nullptr ? volume->ntfsClusterBitmap() : nullptr;
    const TNTFSParams* params = volume != nullptr ? volume->ntfsParams() : nullptr;
    if (bitmap == nullptr || params == nullptr || mainData == nullptr) {
        return;
    }
    state &= ~(rsDataFree | rsDataInUse);
    if (mainData->isResident()) {
        state |= rsDataFree;
        return;
    }
    if (!mainData->isValid() || mainData->getDataSize() <= 0) {
        state |= rsDataInUse;
        return;
    }
    try {
        if (mainData->getRunList() == nullptr) {
            loadBodies();
        }
        const int64_t bitmapBits =
            volume->ntfsClusterBitmapSize() > 0
                ? std::min(volume->ntfsClusterBitmapSize(), kInt64Max / 8) * 8
                : 0;
        int64_t used = 0;
        int64_t free = 0;
        int64_t lcn = 0;
        int64_t length = 0;
        uint32_t position = 0;
        bool more = mainData->getFirstRun(lcn, length, position);
        while (more && (lcn == -1 || lcn < params->CountOfClusters)) {
            if (lcn == -1) {
                free += length;
            } else {
                // Clusters beyond the bitmap count as used.
                const int64_t end = lcn + length;
                const int64_t inside = std::max<int64_t>(0, std::min(end, bitmapBits) - lcn);
                const int64_t set = inside > 0 ? countSetBits(bitmap, lcn, lcn + inside) : 0;
                used += set + (length - inside);
                free += inside - set;
            }
            more = mainData->getNextRun(lcn, length, position);
        }
        if (used == 0 && free == 0) {
            state |= rsDataInUse;
        } else if (used == 0) {
            state |= rsDataFree;
        } else {
            state |= rsDataInUse;
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

// ==== EFS raw export ====================================================================

namespace {

// The raw backup file of an encrypted file. It is created new or emptied,
// never through a symbolic link planted at its name, and held with an
// exclusive lock while it is written.
class TEfsExportFile {
public:
    explicit TEfsExportFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ == -1) {
            error_ = errno;
            return;
        }
        // Locked before it is emptied, so a file another holder keeps locked
        // loses nothing.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd_, 0) != 0) {
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TEfsExportFile() {
        if (fd_ != -1) {
            ::close(fd_);
        }
    }
    TEfsExportFile(const TEfsExportFile&) = delete;
    TEfsExportFile& operator=(const TEfsExportFile&) = delete;

    bool isOpen() const { return fd_ != -1; }
    int error() const { return error_; }
    // The bytes written, all of them unless the system refused.
    size_t write(const uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        return done;
    }
    bool writeAll(const std::vector<uint8_t>& bytes) {
        return write(bytes.data(), bytes.size()) == bytes.size();
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

void appendLE16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// ASCII text as UTF-16LE without terminator.
void appendUtf16(std::vector<uint8_t>& out, std::string_view text) {
    for (const char c : text) {
        appendLE16(out, static_cast<uint8_t>(c));
    }
}

void appendZeros(std::vector<uint8_t>& out, size_t count) {
    out.insert(out.end(), count, 0);
}

// A stream header: its length, "NTFS", 12 zero bytes and the stream's name.
void appendStreamHeader(std::vector<uint8_t>& out, const std::vector<uint8_t>& name) {
    appendLE32(out, static_cast<uint32_t>(4 + 8 + 12 + 4 + name.size()));
    appendUtf16(out, "NTFS");
    appendZeros(out, 12);
    appendLE32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

constexpr uint32_t kEfsBlockHeaderSize = 0x1D6;
constexpr int64_t kEfsBlockData = 65536;

// The header of one data block of n bytes, of which realBytes belong to the
// file.
std::vector<uint8_t> efsBlockHeader(uint32_t n, uint32_t blockNumber, uint32_t realBytes) {
    std::vector<uint8_t> h;
    h.reserve(kEfsBlockHeaderSize);
    appendLE32(h, n + kEfsBlockHeaderSize);
    appendUtf16(h, "GURE");
    appendLE32(h, 0);
    appendLE16(h, 0);
    appendLE32(h, blockNumber);
    appendLE16(h, 0);
    appendLE32(h, 0x1C6);
    appendLE32(h, realBytes);
    appendLE32(h, realBytes);
    appendLE32(h, 0x10100000);
    appendLE32(h, 0x00010109);
    appendLE32(h, n);
    appendZeros(h, kEfsBlockHeaderSize - h.size());
    return h;
}

}  // namespace

void TFileRecord::SaveEncryptedTo(const std::string& destinationPath) {
    if (!isValid() || mainName == nullptr || (mainName->fileFlags & kFileFlagEncrypted) == 0) {
        return;
    }
    Log(TLogLevel::DEBUG, "SaveEncryptedTo: writing EFS file - FEK header...");
    const std::string path = destinationPath + ".$efs";
    std::unique_ptr<TEfsExportFile> file;
    TAttributeData* data = nullptr;
    int64_t allocatedSize = 0;
    int64_t realSize = 0;
    try {
        reinitAttrList();
        data = mainData;
        if (data == nullptr) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: no data attribute found - file is invalid (MFTNo=%d, "
                "MFTofs=%d)",
                MFTNo, diskOffset);
            return;
        }
        allocatedSize = data->getAllocatedSize();
        realSize = data->getDataSize();
        TAttribute* efs = FindAttribute(kAttrLoggedUtilityStream, 0, 0, "$EFS", false, 0);
        if (efs == nullptr) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: file has encryption flag, but AttributeLoggedUtilityStream not "
                "found (MFTNo=%d, MFTofs=%d)",
                MFTNo, diskOffset);
            return;
        }
        file = std::make_unique<TEfsExportFile>(path);
        if (!file->isOpen()) {
            Log(TLogLevel::ERROR, "SaveEncryptedTo: Createfile error %s",
                path + ": " + std::strerror(file->error()));
            return;
        }

        // The metadata body, read whole. Its sizes come from the medium: a
        // body beyond any key ring is not exported, and one that cannot be
        // read completely is not written from a half-filled buffer.
        const int64_t efsSize = efs->getDataSize();
        const int64_t efsAllocated = std::max(efs->getAllocatedSize(), efsSize);
        if (efsSize < 0 || efsAllocated > kMaxEfsBodySize) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: $EFS body size %d is not plausible (MFTNo=%d, MFTofs=%d)",
                efsSize, MFTNo, diskOffset);
            return;
        }
        std::vector<uint8_t> body(static_cast<size_t>(efsAllocated), 0);
        const int64_t got = efsSize > 0 ? efs->ReadNonResidentBody(body.data(), body.size(), 0,
                                                                   efsSize, false, true)
                                        : 0;
        if (got != efsSize) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: $EFS body could not be read (MFTNo=%d, MFTofs=%d, "
                "bytesRead=%d, size=%d)",
                MFTNo, diskOffset, got, efsSize);
            return;
        }
        if (efsSize < 4 || GetLE32(body.data()) != static_cast<uint64_t>(efsSize)) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, "
                "ofs=%d",
                MFTNo, diskOffset);
        }

        try {
            std::vector<uint8_t> head;
            appendLE32(head, 0x00000100);
            appendUtf16(head, "ROBS");
            appendZeros(head, 8);
            std::vector<uint8_t> metadataName;
            appendLE16(metadataName, 0x1910);
            appendStreamHeader(head, metadataName);
            appendLE32(head, static_cast<uint32_t>(efsSize + 16));
            appendUtf16(head, "GURE");
            appendLE32(head, 0);
            head.insert(head.end(), body.begin(), body.begin() + efsSize);
            std::vector<uint8_t> dataName;
            appendUtf16(dataName, "::$DATA");
            appendStreamHeader(head, dataName);
            if (!file->writeAll(head)) {
                Log(TLogLevel::ERROR,
                    "SaveEncryptedTo: Could not write to destination file %s, bytesread=%d, "
                    "bytescopied=%d (Source: MFTNo %d, MFTofs: %d, realsize: %d, "
                    "encryptedSize: %d",
                    path, efsSize, 0, MFTNo, diskOffset, realSize, allocatedSize);
                return;
            }
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 2 occured: %s at address: %p",
                e.what(), static_cast<const void*>(&e));
            return;
        }

        if (realSize > 0 && allocatedSize > 0) {
            try {
                std::vector<uint8_t> buffer(static_cast<size_t>(kEfsBlockData));
                int64_t position = 0;
                uint32_t blockNumber = 0;
                while (position < allocatedSize) {
                    // The raw clusters up to the allocated size, as stored.
                    const int64_t n = data->ReadNonResidentBody(
                        buffer.data(), buffer.size(), position, kEfsBlockData, true, false);
                    if (n <= 0) {
                        Log(TLogLevel::ERROR,
                            "SaveEncryptedTo: Could not read source file (MFTNo=%d, MFTofs=%d, "
                            "bytePos: %d, realsize: %d, encryptedSize: %d)",
                            MFTNo, diskOffset, position, realSize, allocatedSize);
                        break;
                    }
                    // The file's own bytes in this block: none in a block that
                    // lies wholly beyond the real size.
                    const int64_t real = std::clamp<int64_t>(realSize - position, 0, n);
                    const auto header = efsBlockHeader(static_cast<uint32_t>(n), blockNumber,
                                                       static_cast<uint32_t>(real));
                    const bool headerWritten = file->writeAll(header);
                    if (!headerWritten) {
                        Log(TLogLevel::ERROR,
                            "SaveEncryptedTo: Error writing EFS data block header");
                    }
                    if (!headerWritten || file->write(buffer.data(), static_cast<size_t>(n)) !=
                                              static_cast<size_t>(n)) {
                        Log(TLogLevel::ERROR,
                            "SaveEncryptedTo: Could not write to destination file %s, "
                            "bytesread=%d, bytescopied=%d (Source: MFTNo %d, MFTofs: %d, "
                            "realsize: %d, encryptedSize: %d",
                            path, n, position, MFTNo, diskOffset, realSize, allocatedSize);
                        break;
                    }
                    position += n;
                    ++blockNumber;
                }
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 3 occured: %s at address: %p",
                    e.what(), static_cast<const void*>(&e));
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 4 occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
}

// ==== TRcvdIndxBlk ======================================================================

TRcvdIndxBlk::TRcvdIndxBlk() = default;

TRcvdIndxBlk::~TRcvdIndxBlk() = default;

std::unique_ptr<TRcvdIndxBlk> TRcvdIndxBlk::CreateFromBlock(const uint8_t* block,
                                                            int64_t diskOffset, size_t blockSize) {
    auto result = std::make_unique<TRcvdIndxBlk>();
    result->diskOffset = diskOffset;
    if (block == nullptr || blockSize < kIndxNodeHeader + 4) {
        return result;
    }
    try {
        result->blockVCN = static_cast<int64_t>(GetLE64(block + 0x10));
        size_t e = kIndxNodeHeader + static_cast<size_t>(GetLE32(block + kIndxNodeHeader));
        while (e <= blockSize && blockSize - e >= 0x54) {
            const uint8_t* entry = block + e;
            const size_t length = GetLE16(entry + 8);
            if (length == 0) {
                break;
            }
            if ((GetLE32(entry + 0x0C) & TIdxDirEntry::kFlagLast) != 0) {
                break;
            }
            const int64_t parent = MFTRefToNo(GetLE64(entry + TIdxDirEntry::kKeyOffset));
            if (result->parentMFTNo == 0 && parent > 0) {
                result->parentMFTNo = parent;
            } else if (parent != result->parentMFTNo) {
                // Entries of two folders cannot share a block.
                result->valid = false;
                return result;
            }
            result->AddDirEntry(entry, blockSize - e);
            if (static_cast<size_t>(result->entries.count()) >= kMaxEntries) {
                break;
            }
            e += length;
        }
        result->valid = result->entries.count() > 0 && result->parentMFTNo > 0;
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TRcvdIndxBlk.Create: EXCEPTION occured: %s at address: %p", e.what(),
                              static_cast<const void*>(&e));
    }
    return result;
}

bool TRcvdIndxBlk::AddDirEntry(const uint8_t* entry, size_t available) {
    try {
        if (entry == nullptr || available < TIdxDirEntry::kNameOffset ||
            entry[TIdxDirEntry::kKeyOffset + 0x40] == 0) {
            return false;
        }
        auto dirEntry = std::make_unique<TIdxDirEntry>(entry, available);
        // "." (the root folder's own entry) and ".." are no files; other names
        // that start with a dot are.
        if (dirEntry->name.empty() || dirEntry->name == "." || dirEntry->name == "..") {
            return false;
        }
        TIdxDirEntry* held = entries.find(dirEntry->MFTNo);
        if (held != nullptr) {
            if (!NameSpaceWins(dirEntry->nameSpace, held->nameSpace)) {
                return false;
            }
            entries.remove(dirEntry->MFTNo);
        }
        entries.add(std::move(dirEntry));
        return true;
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TRcvdIndxBlk.AddDirEntry: EXCEPTION occured: %s at address: %p",
                              e.what(), static_cast<const void*>(&e));
        return false;
    }
}

}  // namespace kv
