/*
 * Decodes the attributes of an NTFS file record into typed fields, and decides which of a file's
 * several names stands for it in a folder. The base constructor checks the header against the
 * record's image, then leaves the value or run list pointing into that image, or copies it when
 * bit 2 of the mode is set. The derived constructors run after it and read their fields through
 * getValue, so a value that did not pass leaves them at their defaults. Attribute lists go one
 * step further: their body is read whole into a buffer and walked into entries that point to other
 * records.
 */
#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <cstring>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// Attribute header: the common part, and the two variants.
constexpr size_t kAttrCommonHeader = 0x10;
constexpr size_t kAttrResidentHeader = 0x18;
// The last field read, the initialized size, starts at 0x38 and takes 8 bytes, so it ends at 0x40.
constexpr size_t kAttrNonResidentHeader = 0x40;

// $FILE_NAME value.
constexpr size_t kFileNameFixedSize = 0x44;
// The name starts 2 bytes before the end of the required size: 0x42 plus one UTF-16 unit is 0x44,
// so an accepted value has room for at least one character.
constexpr size_t kFileNameName = 0x42;

// Attribute list entry.
constexpr size_t kListEntryMinSize = 0x1A;
// The smallest entry, 0x1A (26) bytes, rounded up to a multiple of 8 gives 32. The walk stops when
// less than this remains.
constexpr size_t kListEntryWalkSize = 32;
// The length byte of a name allows at most 255 units, which is 510 bytes, so this limit does not
// shorten a name.
constexpr size_t kListNameMaxBytes = 512;

}  // namespace

// True only when a Win32 name meets a POSIX or DOS one. Between two Win32 names the older stays,
// so the order of arrival decides there.
bool NameSpaceWins(uint8_t newer, uint8_t older) {
    return (older == kNameSpacePOSIX || older == kNameSpaceDOS) &&
           (newer == kNameSpaceWin32 || newer == kNameSpaceWin32AndDOS);
}

// Compares a new name with the names already held for the same file in the same folder. Held
// "PROGRA~1" (DOS) and new "Program Files" (Win32) gives kReplaces with the index of the DOS name;
// in the opposite order the DOS name gives kDropped.
TNameFold FoldName(uint8_t nameSpace, std::string_view name, const std::vector<THeldName>& held) {
    const auto win32 = [](uint8_t n) { return n == kNameSpaceWin32 || n == kNameSpaceWin32AndDOS; };
    // An index equal to held.size() means that no DOS name is held.
    size_t dos = held.size();
    bool longName = false;
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].name == name) {
            // The same entry met twice (a damaged index): one item.
            return {TNameFold::kDropped, i};
        }
        if (held[i].nameSpace == kNameSpaceDOS) {
            dos = i;
        }
        longName = longName || win32(held[i].nameSpace);
    }
    if (nameSpace == kNameSpaceDOS) {
        // A file has one DOS name, beside its Win32 name: that name stands
        // for it. Held until the Win32 name comes when that is later.
        return {longName || dos < held.size() ? TNameFold::kDropped : TNameFold::kOwn, 0};
    }
    if (win32(nameSpace) && dos < held.size()) {
        return {TNameFold::kReplaces, dos};
    }
    // Another name of the file in the same folder: a hard link.
    return {TNameFold::kOwn, 0};
}
// ==== TAttribute ========================================================================

TAttribute::TAttribute(const char* className, const uint8_t* header, TFileRecord* aRecord, int mode)
    : TBaseObject(className), record(aRecord) {
    // Returning here leaves body unset, which the getters answer with 0 or nullptr. Code that uses
    // body directly has to test it first.
    if (header == nullptr || aRecord == nullptr || aRecord->remainingBytes(header) < 16) {
        return;
    }
    const uint8_t* image = aRecord->fRecMem;
    const size_t bound = aRecord->imageBound();
    if (!IsInsideRange(header, image, kAttrCommonHeader, bound)) {
        return;
    }
    const size_t available = bound - static_cast<size_t>(header - image);

    // Bits 1 to 7 of the on-disk flags are cleared, while bit 0 (compressed) and the high byte
    // (encrypted, sparse) survive: 0x80FF becomes 0x8001. The af flags are then set in the same
    // field.
    flags = GetLE16(header + 0x0C) & 0xFFFFFF01u;
    instance = GetLE16(header + 0x0E);
    const bool resident = header[8] == 0;
    if (resident) {
        flags |= afResident;
    }
    attrType = GetLE32(header);
    // Validity is provisional at this point: the checks of the resident and non-resident parts
    // below can take it back.
    if (attrType < kAttrTypeLimit) {
        flags |= afValid;
    }

    const uint32_t nameLength = header[9];
    const uint32_t nameOffset = GetLE16(header + 0x0A);
    if (nameLength > 0 && nameOffset < available &&
        IsInsideRange(header + nameOffset, image, 2ull * nameLength, bound)) {
        // The length counts UTF-16 units, hence the doubling in the range check. The conversion is
        // limited a second time by what the record still has from the name on.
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
            // Counted from the start of the record's image, not from the attribute header as the
            // on-disk field is: a header at 0x38 with a value at 0x18 gives 0x50.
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
        // The on-disk header gives no length for the run list, so the rest of the image is the
        // limit. copyRunList narrows it to the real length.
        body->runListAvailable = available - runListOffset;
        body->runListOffset = static_cast<uint16_t>(body->runList - image);
    }
    body->compressionUnit = header[0x22];
    body->lowVCN = static_cast<int64_t>(GetLE64(header + 0x10));
    body->highVCN = static_cast<int64_t>(GetLE64(header + 0x18));
    body->allocatedSize = static_cast<int64_t>(GetLE64(header + 0x28));
    body->realSize = static_cast<int64_t>(GetLE64(header + 0x30));
    body->initializedSize = static_cast<int64_t>(GetLE64(header + 0x38));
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

// Changes the pointer alone. The length and any copy stay as they were, so the new value must
// match the length already held.
void TAttribute::setValue(const uint8_t* value) {
    if (body && isResident()) {
        body->value = value;
    }
}

// Decoded runs belong to the old list, so they are marked stale and the extents are dropped. For a
// list other than nullptr the available byte count is kept, and the caller must have that many
// bytes behind the pointer.
void TAttribute::setRunList(const uint8_t* runList) {
    if (body && !isResident()) {
        body->runList = runList;
        if (runList == nullptr) {
            body->runListAvailable = 0;
        }
        runsDecoded_ = false;
        extents_.reset();
    }
}

// Flips only the flag by which the getters choose between value and run list fields; the body is
// not converted.
void TAttribute::setResident(bool on) {
    flags = on ? (flags | afResident) : (flags & ~afResident);
}

void TAttribute::setValid(bool on) {
    flags = on ? (flags | afValid) : (flags & ~afValid);
}

// Makes the value independent of the record's image. Afterwards value points into body->copy, so
// that vector must not be resized while the pointer is in use.
void TAttribute::copyValue() {
    if (!body || !isResident() || body->value == nullptr) {
        return;
    }
    const uint64_t size = body->valueLength;
    if (size == 0) {
        // An empty value (a file of 0 bytes) needs no copy and stays valid.
        body->copy.clear();
        // getValue now returns nullptr although the attribute is valid; a data size of 0 with the
        // valid flag set marks this case.
        body->value = nullptr;
        flags |= afOwnsCopies;
        return;
    }
    // A resident value shares its record with headers, so it has to be smaller than the record:
    // with 1024 bytes on disk, 1023 are copied and 1024 make the attribute invalid.
    if (record != nullptr && size < record->BytesAllocatedOnDisk()) {
        body->copy.assign(body->value, body->value + size);
        body->value = body->copy.data();
        flags |= afOwnsCopies;
        return;
    }
    body->value = nullptr;
    flags &= ~afValid;
}

// Decodes the runs just to learn where the list ends, because its length is stored nowhere, then
// copies that many bytes and an end marker.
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
        // Position 0 means that no run has been read yet. The loop needs no body: the position it
        // leaves behind is the result.
        while (position == 0 ? getFirstRun(lcn, runLength, position)
                             : getNextRun(lcn, runLength, position)) {
        }
        length = position;
    } catch (const std::exception& e) {
        LogCaught(e);
        // With length 0 the test below accepts the list only if its first byte is the end marker,
        // so runs decoded before the exception are not kept.
        length = 0;
        position = 0;
    }
    // The decode stops at the end marker or at the first run that cannot be
    // right; either way the copy ends with a 0 byte there. A list that is
    // only its end marker (no clusters) is empty, not damaged.
    if (length + 1 <= body->runListAvailable && (length > 0 || body->runList[0] == 0)) {
        // A decode that stops at position 4 copies 5 bytes. The fifth is overwritten with 0, which
        // cuts the list there if a bad run stood in that place.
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

// Clears pointers into the record's image. An attribute that owns its copies is left alone, since
// its pointers lead into body->copy; the sizes stay readable either way.
void TAttribute::dropImagePointers() {
    if (body && (flags & afOwnsCopies) == 0) {
        body->value = nullptr;
        body->runList = nullptr;
        body->runListAvailable = 0;
        runsDecoded_ = false;
    }
}

void TAttribute::releaseCopies() {
    if (!body || (flags & afOwnsCopies) == 0) {
        return;
    }
    // Swapping with an empty vector gives the memory back, which clear() would not promise. The
    // pointers into the copy must be cleared along with it.
    std::vector<uint8_t>().swap(body->copy);
    body->value = nullptr;
    body->runList = nullptr;
    body->runListLength = 0;
    body->runListAvailable = 0;
    flags &= ~afOwnsCopies;
    runsDecoded_ = false;
    std::vector<TRunInfo>().swap(runs_);
    extents_.reset();
}

// For a value still in the image this is the rest of the record from the value on, which can
// exceed the value's own length. Callers that need the exact end must also use getDataSize.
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

// Returns 0 when the record is missing or has no volume, so test the result before dividing by it.
uint32_t TAttribute::bytesPerCluster() const {
    const INTFSVolume* v = volume();
    return v != nullptr ? v->ntfsBytesPerClus() : 0;
}
// ==== TAttributeFilename, TAttributeVOLUMEINFORMATION, TAttributeVolumeName =============

TAttributeFilename::TAttributeFilename(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeFilename", header, aRecord, mode) {
    const uint8_t* v = getValue();
    const size_t available = valueBytesAvailable();
    if (!isResident() || v == nullptr || available < kFileNameFixedSize) {
        return;
    }
    // The full 64-bit reference is kept: the record number in the low 48 bits and the sequence
    // number in the high 16.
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
    // The flags at 0x0A are the last field read and end at byte 12.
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
    // The limit is in bytes, so up to 512 UTF-16 units pass. A longer value marks the attribute
    // invalid and leaves the name empty.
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
    // The offset counts from the start of the entry. The available bytes run to the end of the
    // whole list, not of this entry, so they guard the buffer only.
    if (nameLength > 0 && nameOffset < available) {
        name = UTF16ToUTF8(entry + nameOffset, nameLength,
                           std::min(available - nameOffset, kListNameMaxBytes), false);
    }
    valid = attributeType < kAttrTypeLimit;
}

TAttributeList::TAttributeList(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeList", header, aRecord, mode) {
    // A list too long for its record lies among the files' data, as a
    // folder's index blocks do.
    readAside();
    ReInitAttrListStruc();
}

TAttributeList::~TAttributeList() = default;

// Reads the list's body and rebuilds the entries from it. The old entries are replaced only after
// a complete read; on failure they stay, the list is marked invalid and the error count goes to
// its maximum.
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
    // Sectors the medium could not hand back come as zeros, which would read
    // as a list that ends there.
    TExtentReadResult account;
    // The account is a local variable, so the member pointing to it must be reset on the normal
    // path and when the read throws. Otherwise it would dangle after the return.
    readAccount = &account;
    int64_t got = 0;
    try {
        got =
            size > 0 ? ReadNonResidentBody(buffer.data(), buffer.size(), 0, size, false, false) : 0;
    } catch (...) {
        readAccount = nullptr;
        throw;
    }
    readAccount = nullptr;
    // An empty list has got and size both 0 and passes as read.
    bodyUnread = got != size || account.doubts.lengthWhose(TDisk::kZerosPhrase) > 0;
    if (bodyUnread) {
        Log(TLogLevel::ERROR,
            "ReInitAttrListStruc: could not read attributeList body (MFTNo=%d, MFTOfs=%d)",
            record->MFTNo, record->diskOffset);
        setValid(false);
        errorCount = kMaxErrors;
        return;
    }
    for (auto& entry : entries) {
        // Old entries are kept in retired_ instead of destroyed. Moving the owning pointer leaves
        // the object at its address, so pointers handed out earlier stay usable.
        retired_.push_back(std::move(entry));
    }
    entries.clear();
    const size_t total = buffer.size();
    size_t p = 0;
    // An entry's length can carry p past the end, and the unsigned subtraction would then wrap to
    // a huge number; the first test prevents that. With 100 bytes in all and p at 96, the 4 bytes
    // left end the walk.
    while (p <= total && total - p >= kListEntryWalkSize) {
        const uint8_t* e = buffer.data() + p;
        const uint32_t type = GetLE32(e);
        const uint16_t length = GetLE16(e + 4);
        // A length of 0 would keep the walk on the same entry forever.
        if (length == 0) {
            ++errorCount;
            break;
        }
        if (type == kAttrEnd) {
            break;
        }
        const int64_t ref = MFTRefToNo(GetLE64(e + 0x10));
        const int64_t startVcn = static_cast<int64_t>(GetLE64(e + 8));
        // Attributes in the base record itself are found there. (An entry
        // met twice would be skipped only where an earlier one had its
        // record loaded already; the list was emptied above and none of
        // this walk's entries has one yet, so each is kept.)
        if (ref != record->MFTNo) {
            auto entry = std::make_unique<TAttributeListEntry>(e, total - p);
            if (entry->valid) {
                entries.push_back(std::move(entry));
            } else {
                // An invalid entry is counted and skipped, but its length is still trusted to find
                // the next one.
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

}  // namespace kv
