// The HFS+ analyser of the engine's scans. It looks at every block for an
// HFS+ or HFSX volume header (primary or alternate), proved by mounting a
// volume there, and for catalog B-tree leaf nodes.
//
// A lost-volumes scan turns each primary header into a lost partition of the
// disk. The other scans open a volume in the engine's list at each header and
// make the folder and file records of the leaf nodes found since the previous
// header into lost items, which are hung under their folders (or under
// "OrphanedFolders" when the folder was not found) at the next header and at
// the end of a lost-files scan. The nodes are read in disk order, never
// through their links, so a damaged tree cannot make the scan loop; records
// met twice (copies of a node) give one item.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/recovery.h"
#include "fs/hfsplus/hfsbtree.h"

namespace kv {

class THFSVolume;
class THFSVolumeItem;

class THFSAnalyser : public TAbstractAnalyser {
public:
    // The analyse size of a lost-files scan: room for the largest node.
    static constexpr int32_t kLostFilesAnalyseSize = 32768;

    explicit THFSAnalyser(TRecovery* recovery);
    ~THFSAnalyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    // Whether the buffer, read at disk offset diskOfs, holds a volume header
    // that mounts: as a primary header 1024 bytes into its volume, else as
    // the alternate one 1024 bytes before its volume's end. volOfs is the
    // volume's disk offset, volHdrOfs the header's offset inside it.
    bool checkVolumeHeader(const uint8_t* buffer, int64_t bufSize, int64_t diskOfs, int64_t& volOfs,
                           int64_t& volHdrOfs);
    // Whether the buffer starts with a B-tree leaf node; its size is k x 512.
    bool isLeafNode(const uint8_t* buffer, int64_t bufSize, uint32_t& k);
    // Splits a leaf node into records; false at the first record that does
    // not fit the node (the records before it stay).
    bool parseLeafRecords(const uint8_t* node, uint32_t nodeSize,
                          TManagedVector<TKeyedRecord>& records);
    // Makes lost items of the folder and file records; true when at least
    // one item was made.
    bool processLeafRecords(const TManagedVector<TKeyedRecord>& records);
    // Hangs the items found since the last header into the current volume.
    void assignItems();

    // The volume that receives the items found; the engine's list owns it.
    THFSVolume* getCurrVolume() const { return currVolume_; }
    // The node size of the last leaf node seen.
    uint32_t getNodeSize() const { return nodeSize_; }
    // Items found and not yet placed.
    size_t getPendingCount() const { return items_.size(); }

private:
    void analyseLostVolume(const TScanBlock& block, const uint8_t* data, int64_t size);
    void analyseHeader(const TScanBlock& block, int64_t volOfs, int64_t volHdrOfs);
    void analyseLeafNode(const TScanBlock& block, const uint8_t* data, int64_t size);
    // Adds the volume at volOfs, whose header lies volHdrOfs into it, as a
    // lost partition.
    void addLostPartition(const TScanBlock& block, int64_t volOfs, int64_t volHdrOfs);
    // Whether the volume at volOfs still has its primary header, of the
    // same geometry as the alternate header given.
    bool primaryHeaderPresent(int64_t volOfs, const uint8_t* alternate);
    void openVolume(int64_t volOfs, int64_t volHdrOfs);
    // A fresh volume on the engine's disk at volOfs with its header at
    // volHdrOfs, mounted; true when it mounts with a catalog of a valid node
    // size, a bitmap and the root folder's name.
    bool probeVolume(int64_t volOfs, int64_t volHdrOfs);
    // Places one found item below root (the tree takes it over); counts it
    // as placed or orphaned.
    void placeItem(std::unique_ptr<THFSVolumeItem>& item, int64_t parentID, TVolumeItem* root,
                   int64_t& placed, int64_t& orphaned);
    // Forgets the maps, then frees the items not placed.
    void clearFound();

    THFSVolume* currVolume_ = nullptr;
    uint32_t nodeSize_ = 0;
    // Found folders and placeholder folders by catalog node ID, and found
    // files by their file key; the items belong to items_ or to the tree.
    std::map<int64_t, THFSVolumeItem*> folders_;
    std::map<uint64_t, THFSVolumeItem*> files_;
    // Found items not yet placed, each with its parent's catalog node ID, in
    // the order found.
    std::vector<std::pair<std::unique_ptr<THFSVolumeItem>, int64_t>> items_;
};

// The key under which a found file record is recognised again: a hash of
// its UTF-8 name, plus its file ID shifted up 32 bits, plus its parent ID
// (64-bit, wrapping).
uint64_t HFSFileKey(const std::string& name, int64_t fileID, int64_t parentID);

}  // namespace kv
