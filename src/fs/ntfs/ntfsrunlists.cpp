#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfsdataplan.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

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

// total += n, staying at the largest value instead of passing it.
void addCapped(int64_t& total, int64_t n) {
    if (__builtin_add_overflow(total, n, &total)) {
        total = kInt64Max;
    }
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

// Whether the unit of count clusters at logical begins with a sparse run.
bool startsSparse(const TExtentList& list, int64_t logical, int64_t count) {
    const TExtent* first = list.find(logical);
    return count > 0 && first != nullptr && first->isSparse();
}

}  // namespace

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

TFileRecord* TAttribute::listHolder() const {
    if (record == nullptr) {
        return nullptr;
    }
    if (record->baseRecord) {
        return record->baseRecord->getRecord();
    }
    return record;
}

int64_t TAttribute::nextPieceStart(int64_t vcn) {
    TFileRecord* holder = listHolder();
    if (holder == nullptr || !holder->attrList) {
        return -1;
    }
    int64_t next = -1;
    for (const auto& entry : holder->attrList->entries) {
        if (entry->attributeType == attrType && entry->name == name && entry->lowVCN > vcn &&
            (next == -1 || entry->lowVCN < next)) {
            next = entry->lowVCN;
        }
    }
    return next;
}

const TExtentList& TAttribute::extents() {
    const int64_t clus = bytesPerCluster();
    if (extents_ && extents_->unitSize() == clus) {
        return *extents_;
    }
    extents_ = std::make_unique<TExtentList>(clus);
    unreadPieceRecord_ = -1;
    unreadList_ = false;
    TExtentList& list = *extents_;
    if (!body || isResident() || clus == 0) {
        return list;
    }
    const INTFSVolume* vol = volume();
    const int64_t clusters = vol != nullptr ? vol->ntfsCountOfClusters() : 0;
    // The pieces in VCN order: this record's, then those the attribute list
    // names in other records. A piece that starts inside what is already
    // listed (a damaged list naming a piece twice, or one going backwards)
    // is refused whole, so that no cluster is read twice.
    int64_t vcn = 0;
    while (vcn >= 0) {
        TAttribute* piece = findPiece(vcn, false);
        if (piece == nullptr) {
            noteUnreadPiece(vcn);
            const int64_t next = nextPieceStart(vcn);
            if (next < 0) {
                break;
            }
            vcn = next;
            continue;
        }
        const int64_t low = piece->getLowVCN();
        const int64_t high = piece->getHighVCN();
        if (low < list.logicalEnd() || high < low || high == kInt64Max) {
            break;
        }
        bool pastEnd = false;
        for (const TRunInfo& run : piece->runs()) {
            if (run.vcn > high) {
                break;
            }
            const int64_t length = std::min(run.length, high - run.vcn + 1);
            if (run.lcn != -1 && clusters > 0 && run.lcn > clusters - length) {
                // Clusters past the volume's end are no file's data: the
                // run, and what would follow it, is refused.
                Log(TLogLevel::WARNING,
                    "run of %d clusters at LCN %d lies past the volume's end (%d clusters); "
                    "MFTNo=%d: the data ends before it",
                    length, run.lcn, clusters, record != nullptr ? record->MFTNo : -1);
                pastEnd = true;
                break;
            }
            const bool added = run.lcn == -1 ? list.addSparse(run.vcn, length)
                                             : list.add(run.vcn, run.lcn, length);
            if (!added) {
                break;
            }
        }
        if (pastEnd) {
            break;
        }
        vcn = high + 1;
    }
    return list;
}

void TAttribute::noteUnreadPiece(int64_t vcn) {
    const TFileRecord* holder = listHolder();
    if (holder == nullptr || !holder->attrList) {
        return;
    }
    const TAttributeList& list = *holder->attrList;
    unreadList_ = unreadList_ || list.bodyUnread;
    // The entry that names the piece holding vcn: the last of this
    // attribute's entries starting at or before it.
    const TAttributeListEntry* named = nullptr;
    for (const auto& entry : list.entries) {
        if (entry->attributeType == attrType && entry->name == name && entry->lowVCN <= vcn &&
            (named == nullptr || entry->lowVCN >= named->lowVCN)) {
            named = entry.get();
        }
    }
    // A record read from $MFT for the entry that is no record: its sectors
    // failed (or hold something else now). A record a rebuilt volume's pools
    // do not hold is not one that failed to read.
    if (named != nullptr && named->ownedRecord != nullptr && !named->ownedRecord->isValid() &&
        unreadPieceRecord_ < 0) {
        unreadPieceRecord_ = MFTRefToNo(named->fileRef);
    }
}

std::string TAttribute::unreadPiecesReason() {
    if (!body || isResident()) {
        return std::string();
    }
    extents();
    if (unreadPieceRecord_ >= 0) {
        return Format(
            "its extension record %d of $MFT, which maps part of its data, could not "
            "be read",
            unreadPieceRecord_);
    }
    if (unreadList_) {
        return "its attribute list, which maps its data's pieces, could not be read";
    }
    return std::string();
}

int64_t TAttribute::boundedDataSize() {
    const int64_t size = getDataSize();
    if (!body || isResident()) {
        return size;
    }
    const int64_t clus = bytesPerCluster();
    if (clus == 0) {
        return size;
    }
    if (body->runList == nullptr && record != nullptr) {
        record->loadBodies();
    }
    // Worked out again when the cluster size changes (a rebuild probing
    // for it); the size itself is never changed.
    int64_t clusters = extents().logicalEnd();
    if (unreadPieceRecord_ >= 0 || unreadList_) {
        // Runs that could not be read are not runs that end: the size
        // stands as far as the volume can hold it, and a read stops where
        // the runs found do.
        const INTFSVolume* vol = volume();
        clusters = std::max(clusters, vol != nullptr ? vol->ntfsCountOfClusters() : 0);
    }
    const int64_t most = clusters > kInt64Max / clus ? kInt64Max : clusters * clus;
    sizeCut_ = size > most;
    if (sizeCut_ && !sizeCutLogged_) {
        sizeCutLogged_ = true;
        Log(TLogLevel::WARNING,
            "data size %d of MFTNo=%d is more than its runs hold (%d clusters of %d bytes): cut "
            "to %d bytes",
            size, record != nullptr ? record->MFTNo : -1, clusters, clus, most);
    }
    return std::min(size, most);
}

void TAttribute::account(const TExtentReadResult& result, int64_t unitOffset, int64_t unitBytes) {
    if (readAccount == nullptr) {
        return;
    }
    readAccount->clean = readAccount->clean && result.clean;
    readAccount->pastMediumEnd = readAccount->pastMediumEnd || result.pastMediumEnd;
    if (unitBytes <= 0 || result.doubts.empty()) {
        readAccount->doubts.addAll(result.doubts);
        return;
    }
    TByteDoubt whole = result.doubts.ranges().front();
    whole.offset = unitOffset;
    whole.length = unitBytes;
    whole.sectors = 0;
    for (const TByteDoubt& d : result.doubts.ranges()) {
        whole.sectors += d.sectors;
    }
    readAccount->doubts.add(whole);
}

TExtentReader TAttribute::extentReader() const {
    TExtentReader reader = NtfsClusterReader(*volume());
    if (readAside_) {
        reader.readAside();
    }
    return reader;
}

int64_t TAttribute::readClusters(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                                 bool decompress, int64_t* leading) {
    if (leading != nullptr) {
        *leading = 0;
    }
    if (!isValid() || isResident() || buffer == nullptr || count <= 0 || vcn < 0) {
        return 0;
    }
    if (decompress && isCompressed()) {
        return readCompressed(vcn, count, buffer, bufferSize, leading);
    }
    const int64_t clus = bytesPerCluster();
    if (clus == 0 || volume() == nullptr) {
        return 0;
    }
    int64_t bytes = 0;
    int64_t offset = 0;
    if (static_cast<uint64_t>(count) > bufferSize / clus ||
        __builtin_mul_overflow(count, clus, &bytes) || __builtin_mul_overflow(vcn, clus, &offset)) {
        Log(TLogLevel::DEBUG,
            "Buffer to small cluscnt*BytesPerClus > bufsize: %d>%d; cluscnt=%d, bytesPerClus=%d",
            static_cast<uint64_t>(count) * clus, bufferSize, count, clus);
        return 0;
    }
    readStoredBytes(offset, bytes, buffer, leading);
    return bytes;
}

void TAttribute::readStoredBytes(int64_t offset, int64_t count, uint8_t* buffer, int64_t* leading) {
    TExtentList filtered(bytesPerCluster());
    const TExtentList* list = &extents();
    if (volume()->ntfsDropBadClusters(*list, filtered)) {
        list = &filtered;
    }
    const TExtentReadResult result = extentReader().read(*list, buffer, count, offset);
    account(result);
    if (leading != nullptr) {
        *leading = result.complete() ? count : result.leading;
    }
    if (result.missing > 0) {
        Log(TLogLevel::DEBUG,
            "Run not found or unreadable (VCN=%d, MFTNo=%d, attrType=%d): %d bytes are zeros",
            offset / bytesPerCluster(), record != nullptr ? record->MFTNo : 0, attrType,
            result.missing);
    }
}

int64_t TAttribute::readClusterPart(int64_t vcn, int64_t from, int64_t count, uint8_t* out,
                                    std::vector<uint8_t>& cluster, bool decompress) {
    const uint32_t clus = bytesPerCluster();
    int64_t read = 0;
    if (decompress && isCompressed()) {
        // A compressed cluster comes out of its whole compression unit.
        cluster.assign(clus, 0);
        readClusters(vcn, 1, cluster.data(), clus, decompress, &read);
        std::memcpy(out, cluster.data() + from, static_cast<size_t>(count));
        return std::clamp<int64_t>(read - from, 0, count);
    }
    // Stored clusters: only the bytes asked for (a cluster may be megabytes,
    // read again for every small read inside it).
    if (isValid() && !isResident() && vcn >= 0 && clus != 0 && volume() != nullptr) {
        readStoredBytes(vcn * clus + from, count, out, &read);
    } else {
        std::memset(out, 0, static_cast<size_t>(count));
    }
    return read;
}

int64_t TAttribute::readCompressed(int64_t vcn, int64_t count, uint8_t* buffer, size_t bufferSize,
                                   int64_t* leading) {
    // Bytes placed before the first unit that could not be read whole.
    int64_t whole = -1;
    struct Report {
        int64_t* leading;
        const int64_t& whole;
        const int64_t& placed;
        ~Report() {
            if (leading != nullptr) {
                *leading = whole < 0 ? placed : whole;
            }
        }
    };
    int64_t placed = 0;
    const Report report{leading, whole, placed};
    const int64_t clus = bytesPerCluster();
    if (!body || clus == 0 || volume() == nullptr || buffer == nullptr || count <= 0 || vcn < 0) {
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
    const size_t unitBytes = static_cast<size_t>(unit * clus);
    std::vector<uint8_t> readBuf(unitBytes);
    std::vector<uint8_t> outBuf(unitBytes);
    // What cannot be placed below stays zeros.
    std::memset(buffer, 0, std::min<uint64_t>(bufferSize, static_cast<uint64_t>(count) * clus));

    TExtentList filtered(clus);
    const TExtentList* runList = &extents();
    if (volume()->ntfsDropBadClusters(*runList, filtered)) {
        runList = &filtered;
    }
    const TExtentList& list = *runList;
    TExtentReader reader = extentReader();
    int64_t remaining = count;
    int64_t current = vcn;
    while (remaining > 0 && current <= kInt64Max / clus - unit) {
        const int64_t unitVcn = current - current % unit;
        const int64_t skip = current - unitVcn;
        const int64_t take = std::min(unit - skip, remaining);
        const size_t bytes = static_cast<size_t>(take * clus);
        if (bytes > bufferSize - static_cast<size_t>(placed)) {
            Log(TLogLevel::ERROR, "Error filling buffer (moveclus: %d)", take);
            break;
        }
        // A unit with no allocated cluster is all zeros; one with all its
        // clusters allocated is stored as it is; one with fewer holds the
        // compressed form in its first clusters.
        const int64_t allocated = list.allocatedUnits(unitVcn, unit);
        const uint8_t* source = nullptr;
        if (allocated == unit) {
            const TExtentReadResult r =
                reader.read(list, readBuf.data(), unit * clus, unitVcn * clus);
            account(r);
            if (!r.complete() && whole < 0) {
                // Stored as it is: the bytes of the unit before the gap hold.
                whole = placed + std::clamp<int64_t>(r.leading - skip * clus, 0,
                                                     static_cast<int64_t>(bytes));
            }
            source = readBuf.data();
        } else if (allocated > 0 && startsSparse(list, unitVcn, unit)) {
            // A compressed unit keeps its data in its first clusters; one that
            // begins with a hole cannot be decompressed and reads as zeros.
            const TExtent* hole = list.find(unitVcn);
            Log(TLogLevel::ERROR, "Invalid LCN count value for sparse compression unit: %d",
                std::min(hole->logicalEnd() - unitVcn, unit));
            if (whole < 0) {
                whole = placed;
            }
        } else if (allocated > 0) {
            std::fill(readBuf.begin(), readBuf.end(), 0);
            std::fill(outBuf.begin(), outBuf.end(), 0);
            const TExtentReadResult r =
                reader.read(list, readBuf.data(), allocated * clus, unitVcn * clus);
            // Zeros in compressed data spoil the whole unit it expands to.
            account(r, unitVcn * clus, unit * clus);
            if (!r.complete() && whole < 0) {
                // A compressed unit with a gap gives no byte that can be trusted.
                whole = placed;
            }
            size_t outCount = 0;
            // A unit that does not decompress is handed on as it was read.
            source =
                DecompressBufLZ77(readBuf.data(), outBuf.data(), unitBytes, unitBytes, outCount)
                    ? outBuf.data()
                    : readBuf.data();
        }
        if (source != nullptr) {
            std::memcpy(buffer + placed, source + static_cast<size_t>(skip * clus), bytes);
        }
        placed += static_cast<int64_t>(bytes);
        remaining -= take;
        current += take;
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
            return readResidentRange(buffer, offset, count);
        }
        if (volume() == nullptr || bytesPerCluster() == 0) {
            return 0;
        }
        const int64_t size = toAllocated ? body->allocatedSize : body->realSize;
        if (offset >= size) {
            Log(TLogLevel::ERROR, "Error: dataoffset>=newDatasize (%d>=%d)", offset, size);
            return 0;
        }
        const int64_t want = std::min(size - offset, count);
        // Past the initialized (valid data) size the file system defines the
        // content as zeros, whatever the clusters there hold. The raw read up
        // to the allocated size (the encrypted export) takes the clusters as
        // stored.
        const int64_t valid = toAllocated ? size : validDataSize();
        const int64_t stored = std::clamp<int64_t>(valid - offset, 0, want);
        const int64_t done =
            stored > 0 ? readNonResidentRange(buffer, bufferSize, offset, stored, decompress, size)
                       : 0;
        std::memset(buffer + stored, 0, static_cast<size_t>(want - stored));
        return done < stored ? done : want;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

int64_t TAttribute::validDataSize() const {
    if (!body || isResident()) {
        return getDataSize();
    }
    // A negative initialized size is damage and says nothing; one beyond the
    // data size limits nothing.
    if (body->initializedSize < 0) {
        return body->realSize;
    }
    return std::min(body->initializedSize, body->realSize);
}

int64_t TAttribute::readResidentRange(uint8_t* buffer, int64_t offset, int64_t count) {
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

int64_t TAttribute::readNonResidentRange(uint8_t* buffer, size_t bufferSize, int64_t offset,
                                         int64_t want, bool decompress, int64_t size) {
    const uint32_t clus = bytesPerCluster();
    int64_t vcn = offset / clus;
    int64_t done = 0;
    // Where the first byte that could not be read lies in the range; the
    // pieces after it are still placed, so the buffer holds every byte that
    // could be read and zeros for the rest.
    int64_t gap = -1;
    auto noteGap = [&gap](int64_t at) {
        if (gap < 0) {
            gap = std::max<int64_t>(at, 0);
        }
    };
    // One cluster in memory for the partial clusters at either end of
    // compressed data: a volume's cluster (up to the 2 MiB Windows formats,
    // or more) is never assumed to fit a fixed buffer.
    std::vector<uint8_t> cluster;

    // A first cluster that the range does not begin at.
    const int64_t inCluster = offset % clus;
    if (inCluster != 0) {
        const int64_t n = std::min<int64_t>(clus - inCluster, want);
        const int64_t read = readClusterPart(vcn, inCluster, n, buffer, cluster, decompress);
        if (read < n) {
            Log(TLogLevel::ERROR,
                "ReadNonResidentBody read error 1, bytesRead=%d, MFTNo=%d, vcn=%d, toRead=1 "
                "clus, BytesPerClus=%d, decompress=%d",
                read, record->MFTNo, vcn, clus, static_cast<int>(decompress));
            noteGap(read);
        }
        done = n;
        ++vcn;
    }

    // Whole clusters straight into the caller's buffer.
    const int64_t whole = (want - done) / clus;
    if (whole > 0) {
        const size_t bytes = static_cast<size_t>(whole) * clus;
        int64_t read = 0;
        const int64_t got =
            readClusters(vcn, whole, buffer + done, bufferSize - done, decompress, &read);
        if (got != static_cast<int64_t>(bytes) || read < static_cast<int64_t>(bytes)) {
            Log(TLogLevel::ERROR,
                "ReadNonResidentBody read error 2, MFTNo=%d, vcn=%d, toRead=%d clus", record->MFTNo,
                vcn, whole);
            Log(TLogLevel::ERROR,
                "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, clusCount=%d, "
                "newdatasize=%d, allocatedSize=%d, dataSize=%d",
                read, want - done, whole, size, body->allocatedSize, body->realSize);
            // What was not placed is zeros.
            const size_t placed = got > 0 ? static_cast<size_t>(got) : 0;
            std::memset(buffer + done + placed, 0, bytes - std::min(bytes, placed));
            noteGap(done + read);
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
            return gap < 0 ? done : gap;
        }
        const int64_t read = readClusterPart(vcn, 0, rest, buffer + done, cluster, decompress);
        if (read < rest) {
            Log(TLogLevel::ERROR,
                "ReadNonResidentBody read error 3, MFTNo=%d, vcn=%d, toRead=1, "
                "BytesPerClus=%d, decompress=%d",
                record->MFTNo, vcn, clus, static_cast<int>(decompress));
            Log(TLogLevel::ERROR,
                "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, "
                "newdatasize=%d, allocatedSize=%d, dataSize=%d",
                read, rest, size, body->allocatedSize, body->realSize);
            noteGap(done + read);
        }
        done += rest;
    }
    return gap < 0 ? done : gap;
}

bool TFileRecord::readData(int64_t& position, int64_t count, uint8_t* buffer, size_t bufferSize,
                           int64_t& bytesRead, bool decompress, TExtentReadResult* account) {
    bytesRead = 0;
    if (count < 0 || static_cast<uint64_t>(count) > bufferSize) {
        return false;
    }
    try {
        reinitAttrList();
        if (mainData == nullptr) {
            return false;
        }
        const int64_t size = mainData->boundedDataSize();
        if (size == 0) {
            return true;
        }
        if (position < 0 || position >= size) {
            return false;
        }
        const int64_t n = std::min(count, size - position);
        struct TAccountScope {
            TAttribute& data;
            ~TAccountScope() { data.readAccount = nullptr; }
        } scope{*mainData};
        mainData->readAccount = account;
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
    if (bitmap == nullptr || mainData == nullptr) {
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
        while (more && (lcn == -1 || lcn < volume->ntfsCountOfClusters())) {
            // Run lengths come from the medium: their sums are capped, not
            // carried past 63 bits (only whether a count is 0 matters).
            if (lcn == -1) {
                addCapped(free, length);
            } else {
                // Clusters beyond the bitmap count as used.
                const int64_t end = lcn + length;
                const int64_t inside = std::max<int64_t>(0, std::min(end, bitmapBits) - lcn);
                const int64_t set = inside > 0 ? countSetBits(bitmap, lcn, lcn + inside) : 0;
                addCapped(used, set);
                addCapped(used, length - inside);
                addCapped(free, inside - set);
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

}  // namespace kv
