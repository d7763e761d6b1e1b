// $MFT's record 0 taken from $MFTMirr: the mirror is written less often
// than $MFT, so the length and runs its copy gives $MFT may be those of an
// older, shorter $MFT. Records past that length are looked for where $MFT
// grows: right after its known clusters, one "FILE" record after another.
#include <algorithm>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// Header fields of a FILE record.
constexpr size_t kUsaOffset = 0x04;
constexpr size_t kUsaCount = 0x06;
constexpr size_t kAllocated = 0x1C;
constexpr size_t kRecordNumber = 0x2C;
// Records whose update sequence starts here or later carry their own number.
constexpr uint16_t kUsaWithNumber = 0x30;

// Whether image is record number mftNo of a volume with records of size
// bytes: its signature, its allocated size, its update sequence (every
// sector ends with the sequence number) and, where the record holds it, its
// own number.
bool IsRecordNumbered(const uint8_t* image, uint32_t size, int64_t mftNo) {
    if (std::equal(image, image + 4, "FILE") == false || GetLE32(image + kAllocated) != size) {
        return false;
    }
    const uint16_t usa = GetLE16(image + kUsaOffset);
    const uint16_t count = GetLE16(image + kUsaCount);
    if (count != size / 512 + 1 || usa < kRecordNumber || usa + 2u * count > size) {
        return false;
    }
    for (uint16_t i = 1; i < count; ++i) {
        if (GetLE16(image + 512 * i - 2) != GetLE16(image + usa)) {
            return false;
        }
    }
    return usa < kUsaWithNumber || GetLE32(image + kRecordNumber) == mftNo;
}

// Appends value as a run-list field of the fewest bytes that hold it signed.
void PutSigned(std::vector<uint8_t>& out, int64_t value) {
    do {
        out.push_back(static_cast<uint8_t>(value & 0xFF));
        value >>= 8;  // arithmetic: a negative value ends at -1
    } while (
        !((value == 0 && (out.back() & 0x80) == 0) || (value == -1 && (out.back() & 0x80) != 0)));
}

// The run list of runs (first LCN, clusters; none sparse), end marker
// included.
std::vector<uint8_t> EncodeRuns(const std::vector<std::pair<int64_t, int64_t>>& runs) {
    std::vector<uint8_t> out;
    int64_t base = 0;
    for (const auto& [lcn, length] : runs) {
        std::vector<uint8_t> len;
        std::vector<uint8_t> off;
        PutSigned(len, length);
        PutSigned(off, lcn - base);
        out.push_back(static_cast<uint8_t>(off.size() << 4 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), off.begin(), off.end());
        base = lcn;
    }
    out.push_back(0);
    return out;
}

}  // namespace

int64_t TNTFSVolume::findRecordsPastMirroredMft() {
    TAttributeData* data = MFT ? MFT->mainData : nullptr;
    const int64_t clus = ntfsparams->BytesPerClus;
    const uint32_t size = ntfsparams->BytesPerFileRecord;
    // Only a $MFT whose runs all lie in record 0 (no attribute list) can be
    // followed here.
    if (data == nullptr || data->isResident() || data->isCompressed() || MFT->attrList ||
        data->getLowVCN() != 0 || size == 0 || clus <= 0 || disk_ == nullptr) {
        return 0;
    }
    int64_t volumeBytes = 0;
    if (__builtin_mul_overflow(ntfsparams->CountOfClusters, clus, &volumeBytes)) {
        return 0;
    }
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t lcn = 0;
    int64_t length = 0;
    uint32_t position = 0;
    int64_t clusters = 0;
    for (bool more = data->getFirstRun(lcn, length, position); more;
         more = data->getNextRun(lcn, length, position)) {
        // Every run inside the volume (sizes from the medium: checked
        // before any sum is taken).
        if (lcn < 0 || length <= 0 || lcn >= ntfsparams->CountOfClusters ||
            length > ntfsparams->CountOfClusters - lcn) {
            return 0;
        }
        runs.emplace_back(lcn, length);
        clusters += length;
        if (clusters > ntfsparams->CountOfClusters) {
            return 0;
        }
    }
    const int64_t known = data->getDataSize() / size;
    if (runs.empty() || data->getDataSize() < 0 || clusters * clus != data->getAllocatedSize() ||
        data->getDataSize() > data->getAllocatedSize() || data->getDataSize() % size != 0) {
        return 0;
    }
    // Byte b of $MFT lies in the known runs while they hold it, then right
    // after the last run's end.
    const auto diskOffsetOf = [&](int64_t b) -> int64_t {
        int64_t vcn = b / clus;
        for (const auto& [first, count] : runs) {
            if (vcn < count) {
                return (first + vcn) * clus + b % clus;
            }
            vcn -= count;
        }
        return (runs.back().first + runs.back().second + vcn) * clus + b % clus;
    };
    std::vector<uint8_t> image(size);
    int64_t n = known;
    for (;; ++n) {
        // A record larger than a cluster is read only where its clusters
        // follow each other.
        const int64_t at = diskOffsetOf(n * size);
        if (at + size > volumeBytes || diskOffsetOf(n * size + size - 1) != at + size - 1 ||
            !disk_->read(size, image.data(), static_cast<uint64_t>(diskOffset_ + at)) ||
            !IsRecordNumbered(image.data(), size, n)) {
            break;
        }
    }
    if (n == known) {
        return 0;
    }
    // $MFT as it is: its last run grown to the clusters the records found
    // take, its length and $BITMAP's to match.
    const int64_t bytes = n * size;
    const int64_t allocated = (bytes + clus - 1) / clus * clus;
    if (allocated > clusters * clus) {
        const int64_t more = allocated / clus - clusters;
        runs.back().second += more;
        data->body->copy = EncodeRuns(runs);
        data->setRunList(data->body->copy.data());
        data->body->runListLength = static_cast<uint32_t>(data->body->copy.size());
        data->body->runListAvailable = data->body->copy.size();
        data->body->allocatedSize = allocated;
        data->body->highVCN = allocated / clus - 1;
    }
    data->body->realSize = bytes;
    data->body->initializedSize = bytes;
    TAttribute* bitmap = MFT->FindAttribute(kAttrBitmap, 0, 0, "", false, 0);
    const int64_t bitmapBytes = (n + 63) / 64 * 8;
    if (bitmap != nullptr && !bitmap->isResident() && bitmap->getDataSize() < bitmapBytes &&
        bitmap->getAllocatedSize() >= bitmapBytes) {
        // The bitmap's clusters are $MFT's own, written with its records;
        // only its length is the mirror's.
        bitmap->body->realSize = bitmapBytes;
        bitmap->body->initializedSize = bitmapBytes;
    }
    return n - known;
}

bool TNTFSVolume::isPastMirroredMft(int64_t mftNo) const {
    const uint32_t size = ntfsparams->BytesPerFileRecord;
    return mirroredRecordsLcn_ >= 0 && MFT && MFT->mainData != nullptr && size > 0 &&
           mftNo >= MFT->mainData->getDataSize() / size;
}

void TNTFSVolume::noteMirroredMft() {
    const int64_t known = MFT->mainData != nullptr && ntfsparams->BytesPerFileRecord > 0
                              ? MFT->mainData->getDataSize() / ntfsparams->BytesPerFileRecord
                              : 0;
    int64_t found = 0;
    try {
        found = findRecordsPastMirroredMft();
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    std::string text = Format(
        "$MFT record 0 could not be read; its copy in $MFTMirr was used, which may be older than "
        "$MFT: it gives $MFT %d records",
        known);
    if (found > 0) {
        text += Format(", and %d more records were found right after them", found);
    }
    Log(TLogLevel::WARNING, "%s", text);
    addNotice(false, text);
}

}  // namespace kv
