// The clusters of an exFAT volume's deleted files, gathered once. A deleted
// file's clusters may have been taken by a file written later and deleted
// too: both entry sets then lead to the same clusters, which hold the bytes
// of the one written last, and nothing on the volume tells which one that
// was. The save names both, each with the other's path. On a volume rebuilt
// from its folders (no allocation bitmap tells what was in use) the files
// that were not deleted count too: a deleted file sharing their clusters
// is named, they are not (a file whose chain is guessed as contiguous, as
// after a quick format, may hold other clusters than it is read from, and
// the name says so).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/chainfaults.h"

namespace kv {

class TExFATVolume;
class TExFATVolumeItem;
class TVolumeItem;

class TExFATDeletedClusters {
public:
    // Walks the volume's item tree from its root. A folder not listed yet is
    // listed into a copy of its own, so the tree is left as it is.
    explicit TExFATDeletedClusters(TExFATVolume& volume);

    // The first cluster a deleted item shares with another file, and that
    // file's path; None when it shares none.
    TChainFault faultOf(const TExFATVolumeItem& item) const;
    int64_t fileCount() const { return static_cast<int64_t>(seen_.size()); }

private:
    using TKey = std::pair<int64_t, int64_t>;
    static TKey keyOf(const TExFATVolumeItem& item);

    void visitFolder(TVolumeItem& folder, const std::string& path);
    void visitChildren(TVolumeItem& folder, const std::string& path);
    void addFile(TExFATVolumeItem& file, const std::string& path);

    TExFATVolume& volume_;
    // The folders listed, by first cluster: each once.
    std::set<uint32_t> opened_;
    std::set<TKey> seen_;
    std::vector<TKey> keys_;
    std::vector<std::string> paths_;
    std::vector<bool> deleted_;
    std::vector<bool> guessed_;
    std::vector<TOwnedRun> owned_;
    std::map<TKey, TChainFault> faults_;
};

}  // namespace kv
