// $MFT's record 0 taken from $MFTMirr: the mirror is written less often
// than $MFT, so the length and runs its copy gives $MFT may be those of an
// older, shorter $MFT. Records past that length are looked for where $MFT
// grows: right after its known clusters, one "FILE" record after another.
// Where $MFT grew into further runs, only its own record 0 knows them: when
// that record was refused (marked "BAAD", say) but its attributes still
// parse, the runs it gives past the mirror's are taken, and every record
// reached only through them is read only where it is a FILE record with its
// own number.
#include <algorithm>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// Runs of $MFT's data: first LCN, clusters.
using TMftRuns = std::vector<std::pair<int64_t, int64_t>>;

// Appends value as a run-list field of the fewest bytes that hold it signed.
void PutSigned(std::vector<uint8_t>& out, int64_t value) {
    do {
        out.push_back(static_cast<uint8_t>(value & 0xFF));
        value >>= 8;  // arithmetic: a negative value ends at -1
    } while (
        !((value == 0 && (out.back() & 0x80) == 0) || (value == -1 && (out.back() & 0x80) != 0)));
}

// The run list of runs (none sparse), end marker included.
std::vector<uint8_t> EncodeRuns(const TMftRuns& runs) {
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

// Whether $MFT's data can be followed here: non-resident, plain, all its
// runs in this one record (no attribute list).
bool IsPlainMftData(const TFileRecord& record) {
    const TAttributeData* data = record.mainData;
    return data != nullptr && !data->isResident() && !data->isCompressed() && !record.attrList &&
           data->getLowVCN() == 0;
}

// The runs of data, each inside a volume of volumeClusters clusters (sizes
// from the medium: checked before any sum is taken), and the clusters they
// hold; false for a sparse run, one outside the volume, or none.
bool PlainRuns(TAttribute& data, int64_t volumeClusters, TMftRuns& runs, int64_t& clusters) {
    runs.clear();
    clusters = 0;
    int64_t lcn = 0;
    int64_t length = 0;
    uint32_t position = 0;
    for (bool more = data.getFirstRun(lcn, length, position); more;
         more = data.getNextRun(lcn, length, position)) {
        if (lcn < 0 || length <= 0 || lcn >= volumeClusters || length > volumeClusters - lcn) {
            return false;
        }
        runs.emplace_back(lcn, length);
        clusters += length;
        if (clusters > volumeClusters) {
            return false;
        }
    }
    return !runs.empty();
}

// The LCN of cluster vcn in runs and the clusters of its run from vcn on;
// LCN -1 past them.
std::pair<int64_t, int64_t> PlaceOf(const TMftRuns& runs, int64_t vcn) {
    for (const auto& [lcn, length] : runs) {
        if (vcn < length) {
            return {lcn + vcn, length - vcn};
        }
        vcn -= length;
    }
    return {-1, 0};
}

// Whether runs a and b put each of their first clusters clusters at the
// same place.
bool SameMapping(const TMftRuns& a, const TMftRuns& b, int64_t clusters) {
    for (int64_t vcn = 0; vcn < clusters;) {
        const auto [lcnA, restA] = PlaceOf(a, vcn);
        const auto [lcnB, restB] = PlaceOf(b, vcn);
        if (lcnA < 0 || lcnA != lcnB) {
            return false;
        }
        vcn += std::min(restA, restB);
    }
    return true;
}

// runs, then the runs of further from cluster from on (joined to the last
// of runs where they follow it on the disk).
TMftRuns Joined(TMftRuns runs, const TMftRuns& further, int64_t from) {
    for (auto [lcn, length] : further) {
        if (from >= length) {
            from -= length;
            continue;
        }
        lcn += from;
        length -= from;
        from = 0;
        if (!runs.empty() && runs.back().first + runs.back().second == lcn) {
            runs.back().second += length;
        } else {
            runs.emplace_back(lcn, length);
        }
    }
    return runs;
}

}  // namespace

void TNTFSVolume::setMftRuns(const std::vector<std::pair<int64_t, int64_t>>& runs, int64_t clusters,
                             int64_t bytes) {
    TAttributeData* data = MFT->mainData;
    const int64_t clus = ntfsparams->BytesPerClus;
    if (clusters * clus > data->getAllocatedSize()) {
        data->body->copy = EncodeRuns(runs);
        data->setRunList(data->body->copy.data());
        data->body->runListLength = static_cast<uint32_t>(data->body->copy.size());
        data->body->runListAvailable = data->body->copy.size();
        data->body->allocatedSize = clusters * clus;
        data->body->highVCN = clusters - 1;
    }
    data->body->realSize = bytes;
    data->body->initializedSize = bytes;
    TAttribute* bitmap = MFT->FindAttribute(kAttrBitmap, 0, 0, "", false, 0);
    const int64_t records = bytes / ntfsparams->BytesPerFileRecord;
    const int64_t bitmapBytes = (records + 63) / 64 * 8;
    if (bitmap != nullptr && !bitmap->isResident() && bitmap->getDataSize() < bitmapBytes &&
        bitmap->getAllocatedSize() >= bitmapBytes) {
        // The bitmap's clusters are $MFT's own, written with its records;
        // only its length is the mirror's.
        bitmap->body->realSize = bitmapBytes;
        bitmap->body->initializedSize = bitmapBytes;
    }
}

int64_t TNTFSVolume::findRecordsPastMirroredMft() {
    const int64_t clus = ntfsparams->BytesPerClus;
    const uint32_t size = ntfsparams->BytesPerFileRecord;
    TMftRuns runs;
    int64_t clusters = 0;
    if (!MFT || !IsPlainMftData(*MFT) || size == 0 || clus <= 0 || disk_ == nullptr ||
        !PlainRuns(*MFT->mainData, ntfsparams->CountOfClusters, runs, clusters)) {
        return 0;
    }
    TAttributeData* data = MFT->mainData;
    int64_t volumeBytes = 0;
    if (__builtin_mul_overflow(ntfsparams->CountOfClusters, clus, &volumeBytes) ||
        data->getDataSize() < 0 || clusters * clus != data->getAllocatedSize() ||
        data->getDataSize() > data->getAllocatedSize() || data->getDataSize() % size != 0) {
        return 0;
    }
    const int64_t known = data->getDataSize() / size;
    // Byte b of $MFT lies in the known runs while they hold it, then right
    // after the last run's end.
    const auto diskOffsetOf = [&](int64_t b) -> int64_t {
        const int64_t lcn = PlaceOf(runs, b / clus).first;
        return lcn >= 0 ? lcn * clus + b % clus
                        : (runs.back().first + runs.back().second + b / clus - clusters) * clus +
                              b % clus;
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
    const int64_t allocated = (n * size + clus - 1) / clus;
    if (allocated > clusters) {
        runs.back().second += allocated - clusters;
    }
    setMftRuns(runs, std::max(allocated, clusters), n * size);
    return n - known;
}

int64_t TNTFSVolume::takeRunsOfDamagedRecordZero() {
    const int64_t clus = ntfsparams->BytesPerClus;
    const uint32_t size = ntfsparams->BytesPerFileRecord;
    TMftRuns known;
    int64_t knownClusters = 0;
    int64_t offset = 0;
    if (!MFT || !IsPlainMftData(*MFT) || size == 0 || size > kMaxFileRecordSize || clus <= 0 ||
        disk_ == nullptr ||
        !PlainRuns(*MFT->mainData, ntfsparams->CountOfClusters, known, knownClusters) ||
        ntfsparams->MetaMftStartLcn < 0 ||
        __builtin_mul_overflow(ntfsparams->MetaMftStartLcn, clus, &offset) ||
        __builtin_add_overflow(offset, diskOffset_, &offset)) {
        return 0;
    }
    const int64_t records = MFT->mainData->getDataSize() / size;
    // Record 0 where $MFT starts, as it is: its signature or update
    // sequence made it refused, but its attributes may still parse.
    std::vector<uint8_t> image(size);
    if (!disk_->read(size, image.data(), static_cast<uint64_t>(offset)) ||
        GetLE64(image.data() + 0x20) != 0) {
        return 0;
    }
    ApplyUpdateSequence(image.data(), image.size());
    const std::unique_ptr<TFileRecord> damaged =
        TFileRecord::CreateFromBuffer(image.data(), image.size(), this, offset, kModeSystemRecord);
    TMftRuns runs;
    int64_t clusters = 0;
    if (!damaged->isValid() || damaged->mainName == nullptr ||
        damaged->mainName->fileName != "$MFT" || !IsPlainMftData(*damaged) ||
        !PlainRuns(*damaged->mainData, ntfsparams->CountOfClusters, runs, clusters)) {
        return 0;
    }
    const int64_t bytes = damaged->mainData->getDataSize();
    // Its runs must reach further and agree with the runs known so far
    // (the mirror's, and the records found right after them): else it is
    // not this $MFT's record 0 as it is now.
    if (bytes <= records * size || bytes % size != 0 ||
        bytes > damaged->mainData->getAllocatedSize() ||
        clusters * clus != damaged->mainData->getAllocatedSize() || clusters < knownClusters ||
        !SameMapping(known, runs, knownClusters)) {
        return 0;
    }
    setMftRuns(Joined(known, runs, knownClusters), clusters, bytes);
    checkedRecordsFrom_ = records;
    return bytes / size - records;
}

bool TNTFSVolume::isPastMirroredMft(int64_t mftNo) const {
    const uint32_t size = ntfsparams->BytesPerFileRecord;
    return mirroredRecordsLcn_ >= 0 && MFT && MFT->mainData != nullptr && size > 0 &&
           mftNo >= MFT->mainData->getDataSize() / size;
}

bool TNTFSVolume::isThroughDamagedMftRecord(int64_t mftNo) const {
    return checkedRecordsFrom_ >= 0 && mftNo >= checkedRecordsFrom_;
}

void TNTFSVolume::noteMirroredMft() {
    const int64_t known = MFT->mainData != nullptr && ntfsparams->BytesPerFileRecord > 0
                              ? MFT->mainData->getDataSize() / ntfsparams->BytesPerFileRecord
                              : 0;
    int64_t found = 0;
    int64_t given = 0;
    try {
        found = findRecordsPastMirroredMft();
        given = takeRunsOfDamagedRecordZero();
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
    if (given > 0) {
        text += Format(
            "; the damaged record 0 itself gives %d more records in further runs, each read only "
            "where it is a FILE record with its own number, and the files found through them are "
            "named",
            given);
    }
    Log(TLogLevel::WARNING, "%s", text);
    addNotice(false, text);
}

}  // namespace kv
