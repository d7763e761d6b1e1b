/*
 * Boils a file record down to one cluster number when its data is plain enough, and later reads
 * the data from that number alone. The plan keeps neither the size nor the record, so read must be
 * given the size of the same data. Cluster size and volume bounds are taken from the volume at
 * each read.
 */
#include "fs/ntfs/ntfsdataplan.h"

#include <algorithm>
#include <limits>

#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsattributes.h"

namespace kv {

TExtentReader NtfsClusterReader(const INTFSVolume& volume) {
    const int64_t start = volume.ntfsDiskOffset();
    int64_t size = 0;
    int64_t end = 0;
    // A cluster count whose byte size or end overflows int64 leaves the end at the maximum instead
    // of a wrapped value.
    if (__builtin_mul_overflow(volume.ntfsCountOfClusters(), int64_t{volume.ntfsBytesPerClus()},
                               &size) ||
        __builtin_add_overflow(start, size, &end)) {
        end = std::numeric_limits<int64_t>::max();
    }
    return TExtentReader(volume.ntfsDisk(), start, start, end);
}

TNTFSDataPlan TNTFSDataPlan::of(TFileRecord& record) {
    TNTFSDataPlan plan;
    TAttributeData* data = record.mainData;
    if (!record.isValid() || !record.doubtWords.empty() || record.attrList ||
        (record.getFileAttributes() & kFileFlagEncrypted) != 0 || data == nullptr ||
        !data->isValid() || data->isResident() || data->isCompressed() ||
        (data->flags & (afEncrypted | afSparse)) != 0) {
        return plan;
    }
    const int64_t size = data->boundedDataSize();
    const int64_t clus = record.volume != nullptr ? record.volume->ntfsBytesPerClus() : 0;
    // An empty file stops here too, so it has no plan.
    if (data->isDataSizeCut() || size <= 0 || clus <= 0 || data->validDataSize() != size) {
        return plan;
    }
    const TExtentList& list = data->extents();
    if (list.runs().size() != 1 || !data->unreadPiecesReason().empty()) {
        return plan;
    }
    const TExtent& run = list.runs().front();
    // The run holds every byte of the data: nothing is read past it.
    int64_t held = 0;
    // With 4096-byte clusters a run of 3 holds 12288 bytes: a size of 12000 passes, 12289 does
    // not.
    if (run.isSparse() || run.logical != 0 || run.physical < 0 ||
        __builtin_mul_overflow(run.length, clus, &held) || held < size) {
        return plan;
    }
    plan.lcn_ = run.physical;
    return plan;
}

int64_t TNTFSDataPlan::read(INTFSVolume& volume, uint8_t* buffer, int64_t count, int64_t offset,
                            int64_t size, TExtentReadResult& account) const {
    const int64_t clus = volume.ntfsBytesPerClus();
    if (empty() || buffer == nullptr || count <= 0 || offset < 0 || offset >= size || clus <= 0) {
        return 0;
    }
    const int64_t want = std::min(size - offset, count);
    TExtentList list(clus);
    // Rounds up to whole clusters: 10000 bytes at 4096 each take 3.
    list.add(0, lcn_, (size + clus - 1) / clus);
    TExtentList filtered(clus);
    const TExtentList* runs = &list;
    if (volume.ntfsDropBadClusters(list, filtered)) {
        runs = &filtered;
    }
    const TExtentReadResult result = NtfsClusterReader(volume).read(*runs, buffer, want, offset);
    // The account adds up over several reads: once clean is false or pastMediumEnd true, a later
    // good read does not reset it.
    account.clean = account.clean && result.clean;
    account.pastMediumEnd = account.pastMediumEnd || result.pastMediumEnd;
    account.doubts.addAll(result.doubts);
    return result.complete() ? want : result.leading;
}

}  // namespace kv
