// Clusters that two owners claim on an NTFS volume: a live file's cluster
// that a system file ($MFT, $MFTMirr, $LogFile, $Bitmap, $Boot, ...) or
// another live file holds too, by their run lists. Past such a cluster a
// file's bytes may be the other owner's; a read of the file's data stops
// there and the save names it with the other owner.
//
// The owners are the records of the system files and of the files and
// folders of the volume's tree, each once however many names it has (hard
// links share their clusters rightly); sparse runs and resident values hold
// no cluster. Only the unnamed data stream's clusters count where they lie
// in the file; a shared cluster of another attribute (an index, a named
// stream) names the other owner of it without cutting the data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TFileRecord;
class TNTFSVolume;
class TVolumeItem;

// The clusters of the records a save's count reads anyway (a file's record,
// for its size), marked as the count meets them: a bit per cluster of the
// volume and a bit per record. The check of the owners then reads only the
// records not met; when no cluster was met twice, no owner shares one.
class TNTFSOwnerMarks {
public:
    TNTFSOwnerMarks(int64_t clusters, int64_t records);

    // Marks the clusters of record mftNo, once per record. The system
    // files' records are left to the check; a number past the records
    // makes the marks useless (clashed).
    void note(int64_t mftNo, TFileRecord& record);
    // Whether record mftNo's clusters are marked.
    bool has(int64_t mftNo) const;
    // The records marked.
    int64_t count() const { return marked_; }
    // Marks the clusters of a record the count did not meet.
    void markClusters(TFileRecord& record);
    // A cluster was met twice (or a record could not be marked): the check
    // walks every owner as it does without marks.
    bool clashed() const { return clashed_; }

private:
    // Marks a run of clusters; a cluster of it marked before clashes.
    void markRun(int64_t first, int64_t length);

    std::vector<uint64_t> clusters_;
    std::vector<uint64_t> records_;
    int64_t clusterCount_ = 0;
    int64_t recordCount_ = 0;
    int64_t marked_ = 0;
    bool clashed_ = false;
};

class TNTFSClusterOwners {
public:
    struct TShared {
        // The VCN of the unnamed data stream where its data stops being its
        // own alone; -1 when the cluster is another attribute's.
        int64_t vcn = -1;
        int64_t lcn = 0;
        std::string other;  // a path from the volume's root: "/$MFT"

        std::string reason() const;
    };

    // Walks the system records and the live items of the tree below root
    // (loaded on demand and freed again) and their run lists. With marks,
    // the records they hold are not read again unless a cluster is shared.
    void build(TNTFSVolume& volume, TVolumeItem* root,
               std::unique_ptr<TNTFSOwnerMarks> marks = nullptr);
    // The first shared cluster of a record; nullptr when it shares none.
    const TShared* sharedOf(int64_t mftNo) const;

private:
    std::map<int64_t, TShared> shared_;
};

}  // namespace kv
