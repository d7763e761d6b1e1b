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
#include <string>

namespace kv {

class TNTFSVolume;
class TVolumeItem;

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
    // (loaded on demand and freed again) and their run lists.
    void build(TNTFSVolume& volume, TVolumeItem* root);
    // The first shared cluster of a record; nullptr when it shares none.
    const TShared* sharedOf(int64_t mftNo) const;

private:
    std::map<int64_t, TShared> shared_;
};

}  // namespace kv
