#include "fs/ext2/ext2owners.h"

#include <algorithm>
#include <set>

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

// The path of an item from its volume's root, "/" for the root itself.
std::string PathOf(const TVolumeItem& item) {
    std::vector<const TVolumeItem*> chain;
    for (const TVolumeItem* p = &item; p != nullptr && !p->hasStatus(IS_FS_ROOT);
         p = p->getParent()) {
        chain.push_back(p);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += "/" + (*it)->getName();
    }
    return path.empty() ? "/" : path;
}

// The live items of the volume: neither deleted nor lost.
const TEXT2VolumeItem* LiveItem(TVolumeItem* item, const TEXT2Volume& volume) {
    const auto* e = dynamic_cast<const TEXT2VolumeItem*>(item);
    return e != nullptr && e->getVolume() == &volume && !e->hasStatus(DELETED | LOST) ? e : nullptr;
}

}  // namespace

std::string TEXT2BlockOwners::TShared::reason() const {
    return Format("shares block %d with %s", block, other);
}

const TEXT2BlockOwners::TShared* TEXT2BlockOwners::sharedOf(uint32_t inode) const {
    const auto it = shared_.find(inode);
    return it != shared_.end() ? &it->second : nullptr;
}

void TEXT2BlockOwners::build(TEXT2Volume& volume, TVolumeItem* root) {
    if (root == nullptr || volume.blockcount == 0) {
        return;
    }
    collectOwners(volume, root);
    collectMetadata(volume);
    bits_.assign((size_t{volume.blockcount} + 63) / 64, 0);
    // Each owner learns the first of its blocks an owner before it holds,
    // and then the first one an owner after it holds.
    TFirsts firsts;
    markAll(volume, false, firsts);
    if (!firsts.empty()) {
        markAll(volume, true, firsts);
    }
    bits_.clear();
    bits_.shrink_to_fit();
    if (!firsts.empty()) {
        name(volume, root, firsts);
    }
}

void TEXT2BlockOwners::collectOwners(TEXT2Volume& volume, TVolumeItem* root) {
    std::vector<uint32_t> inodes;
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
    // One owner per inode: the names of a hard link hold the same blocks.
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    for (const uint32_t n : inodes) {
        const std::unique_ptr<TEXT2Inode> node = volume.getInode(n);
        const int64_t blocks = node ? node->ownedBlocks() : 0;
        if (blocks > 0) {
            owners_.push_back({n, blocks});
        }
    }
}

void TEXT2BlockOwners::collectMetadata(TEXT2Volume& volume) {
    for (TEXT2Volume::TMetadataRun& run : volume.metadataRuns()) {
        metadata_.push_back({run.first, run.count, std::move(run.what)});
    }
    // An ext3 journal is a file no folder lists.
    const uint32_t journal = GetLE32(volume.superblock.data() + SbJournalInode);
    if (journal != 0 && GetLE32(volume.superblock.data() + SbJournalDevice) == 0) {
        if (const std::unique_ptr<TEXT2Inode> node = volume.getInode(journal)) {
            node->forEachBlock(node->ownedBlocks(), [&](int64_t, uint32_t block) {
                if (!metadata_.empty() && metadata_.back().what == "the journal" &&
                    metadata_.back().first + metadata_.back().count == block) {
                    ++metadata_.back().count;
                } else {
                    metadata_.push_back({block, 1, "the journal"});
                }
            });
        }
    }
    std::stable_sort(metadata_.begin(), metadata_.end(),
                     [](const TRun& a, const TRun& b) { return a.first < b.first; });
}

std::string TEXT2BlockOwners::structureOf(uint32_t block) const {
    for (const TRun& run : metadata_) {
        if (run.first > block) {
            break;
        }
        if (block < run.first + run.count) {
            return run.what;
        }
    }
    return std::string();
}

void TEXT2BlockOwners::markAll(TEXT2Volume& volume, bool reverse, TFirsts& firsts) {
    std::fill(bits_.begin(), bits_.end(), 0);
    const int64_t last = volume.blockcount;
    // Whether the block was marked before; marks it.
    const auto mark = [&](uint32_t block) {
        uint64_t& word = bits_[block / 64];
        const uint64_t bit = uint64_t{1} << (block % 64);
        const bool before = (word & bit) != 0;
        word |= bit;
        return before;
    };
    for (const TRun& run : metadata_) {
        for (int64_t b = run.first; b < run.first + run.count && b < last; ++b) {
            mark(static_cast<uint32_t>(b));
        }
    }
    const auto walk = [&](const TOwner& owner) {
        const std::unique_ptr<TEXT2Inode> node = volume.getInode(owner.inode);
        if (!node) {
            return;
        }
        // Every block is marked, also past the first one met before: an
        // owner walked later may share only those.
        bool found = false;
        node->forEachBlock(owner.blocks, [&](int64_t logical, uint32_t block) {
            if (block >= last || !mark(block) || found) {
                return;
            }
            found = true;
            auto [it, added] = firsts.try_emplace(owner.inode, TShared{logical, block, {}});
            if (!added && logical < it->second.logical) {
                it->second = TShared{logical, block, {}};
            }
        });
    };
    if (reverse) {
        std::for_each(owners_.rbegin(), owners_.rend(), walk);
    } else {
        std::for_each(owners_.begin(), owners_.end(), walk);
    }
}

void TEXT2BlockOwners::name(TEXT2Volume& volume, TVolumeItem* root, const TFirsts& firsts) {
    // Who holds each block found shared: the structures, else the owners
    // other than the one that found it.
    std::map<uint32_t, std::vector<uint32_t>> holders;
    for (const auto& [inode, first] : firsts) {
        if (structureOf(first.block).empty()) {
            holders[first.block];
        }
    }
    if (!holders.empty()) {
        for (const TOwner& owner : owners_) {
            const std::unique_ptr<TEXT2Inode> node = volume.getInode(owner.inode);
            if (!node) {
                continue;
            }
            node->forEachBlock(owner.blocks, [&](int64_t, uint32_t block) {
                const auto it = holders.find(block);
                if (it != holders.end() && it->second.size() < 2 &&
                    std::find(it->second.begin(), it->second.end(), owner.inode) ==
                        it->second.end()) {
                    it->second.push_back(owner.inode);
                }
            });
        }
    }
    std::map<uint32_t, uint32_t> otherOf;
    std::map<uint32_t, std::string> paths;
    for (const auto& [inode, first] : firsts) {
        const auto it = holders.find(first.block);
        if (it == holders.end()) {
            continue;
        }
        for (const uint32_t holder : it->second) {
            if (holder != inode) {
                otherOf[inode] = holder;
                paths[holder];
                break;
            }
        }
    }
    // The other owners' paths: the first name each has in the tree.
    if (!paths.empty()) {
        size_t named = 0;
        bool anyKept = false;
        root->forEachItem(
            [&](TVolumeItem* child, bool& stop, bool& /*keep*/) {
                const TEXT2VolumeItem* item = LiveItem(child, volume);
                const auto it = item != nullptr ? paths.find(item->inode) : paths.end();
                if (it != paths.end() && it->second.empty()) {
                    it->second = PathOf(*item);
                    stop = ++named == paths.size();
                }
            },
            false, anyKept, 0, true);
        if (const TEXT2VolumeItem* r = LiveItem(root, volume)) {
            if (auto it = paths.find(r->inode); it != paths.end() && it->second.empty()) {
                it->second = "/";
            }
        }
    }
    for (const auto& [inode, first] : firsts) {
        TShared shared = first;
        shared.other = structureOf(first.block);
        if (shared.other.empty()) {
            const auto other = otherOf.find(inode);
            const std::string path = other != otherOf.end() ? paths[other->second] : std::string();
            shared.other = !path.empty()            ? path
                           : other != otherOf.end() ? Format("inode %d", other->second)
                                                    : std::string("another file");
        }
        globalLogger().LogFmt(TLogLevel::WARNING, "inode %d: %s: its data ends at block %d", inode,
                              shared.reason(), shared.logical);
        shared_.emplace(inode, std::move(shared));
    }
}

}  // namespace kv
