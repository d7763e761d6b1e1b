#include "fs/ext2/ext2owners.h"

#include <algorithm>
#include <vector>

#include "engine/blockclaims.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/logging.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

namespace {

// Superblock: the journal's inode (0xE0) and device (0xE4; 0 for a journal
// inside the volume).
constexpr size_t SbJournalInode = 0xE0;
constexpr size_t SbJournalDevice = 0xE4;

// The live items of the volume: neither deleted nor lost.
const TEXT2VolumeItem* LiveItem(TVolumeItem* item, const TEXT2Volume& volume) {
    const auto* e = dynamic_cast<const TEXT2VolumeItem*>(item);
    return e != nullptr && e->getVolume() == &volume && !e->hasStatus(DELETED | LOST) ? e : nullptr;
}

// The volume's structures, the journal among them (a file no folder lists).
std::vector<TBlockClaims::TStructure> Structures(TEXT2Volume& volume) {
    std::vector<TBlockClaims::TStructure> runs;
    for (TEXT2Volume::TMetadataRun& run : volume.metadataRuns()) {
        runs.push_back({run.first, run.count, std::move(run.what)});
    }
    const uint32_t journal = GetLE32(volume.superblock.data() + SbJournalInode);
    if (journal == 0 || GetLE32(volume.superblock.data() + SbJournalDevice) != 0) {
        return runs;
    }
    if (const std::unique_ptr<TEXT2Inode> node = volume.getInode(journal)) {
        const size_t first = runs.size();
        node->forEachBlock(node->ownedBlocks(), [&](int64_t, uint32_t block) {
            if (runs.size() > first && runs.back().first + runs.back().count == block) {
                ++runs.back().count;
            } else {
                runs.push_back({block, 1, "the journal"});
            }
        });
    }
    return runs;
}

}  // namespace

std::string TEXT2BlockOwners::TShared::reason() const {
    return other.empty() ? Format("its block map names block %d twice", block)
                         : Format("shares block %d with %s", block, other);
}

const TEXT2BlockOwners::TShared* TEXT2BlockOwners::sharedOf(uint32_t inode) const {
    const auto it = shared_.find(inode);
    return it != shared_.end() ? &it->second : nullptr;
}

void TEXT2BlockOwners::build(TEXT2Volume& volume, TVolumeItem* root) {
    if (root == nullptr || volume.blockcount == 0) {
        return;
    }
    // One owner per inode: the names of a hard link hold the same blocks.
    std::vector<uint64_t> inodes;
    if (const TEXT2VolumeItem* r = LiveItem(root, volume)) {
        inodes.push_back(r->inode);
    }
    bool anyKept = false;
    root->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& /*keep*/) {
            if (const TEXT2VolumeItem* item = LiveItem(child, volume)) {
                inodes.push_back(item->inode);
            }
        },
        false, anyKept, 0, true);
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    // The logical blocks each owner's map is trusted for, told at the
    // first walk of its map: a walk of its own before it would read every
    // inode once more (the inode tables of a large volume outgrow the
    // read cache).
    std::map<uint64_t, int64_t> blocks;
    const auto walk = [&](uint64_t owner, const TBlockClaims::TVisit& visit) {
        const std::unique_ptr<TEXT2Inode> node = volume.getInode(static_cast<uint32_t>(owner));
        if (!node) {
            return;
        }
        auto [owned, first] = blocks.try_emplace(owner, 0);
        if (first) {
            owned->second = node->ownedBlocks();
        }
        node->forEachBlock(owned->second,
                           [&](int64_t logical, uint32_t block) { visit(logical, block); });
    };
    const std::map<uint64_t, TBlockClaims::TShared> found =
        TBlockClaims::find(volume.blockcount, Structures(volume), inodes, walk);
    if (found.empty()) {
        return;
    }
    // The other owners' paths: the first name each has in the tree.
    std::map<uint64_t, std::string> paths;
    for (const auto& [owner, first] : found) {
        if (first.structure.empty() && first.other != owner) {
            paths[first.other];
        }
    }
    if (const TEXT2VolumeItem* r = LiveItem(root, volume); r != nullptr && paths.count(r->inode)) {
        paths[r->inode] = "/";
    }
    size_t left = static_cast<size_t>(
        std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.second.empty(); }));
    if (left > 0) {
        root->forEachItem(
            [&](TVolumeItem* child, bool& stop, bool& /*keep*/) {
                const TEXT2VolumeItem* item = LiveItem(child, volume);
                const auto it = item != nullptr ? paths.find(item->inode) : paths.end();
                if (it != paths.end() && it->second.empty()) {
                    it->second = PathInVolume(*item);
                    stop = --left == 0;
                }
            },
            false, anyKept, 0, true);
    }
    for (const auto& [owner, first] : found) {
        TShared shared{first.logical, static_cast<uint32_t>(first.block), first.structure};
        if (shared.other.empty() && first.other != owner) {
            const std::string& path = paths[first.other];
            shared.other = !path.empty() ? path : Format("inode %d", first.other);
        }
        globalLogger().LogFmt(TLogLevel::WARNING, "inode %d: %s: its data ends at block %d", owner,
                              shared.reason(), shared.logical);
        shared_.emplace(static_cast<uint32_t>(owner), std::move(shared));
    }
}

}  // namespace kv
