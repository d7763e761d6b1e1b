/*
 * Finds, for each owner, its earliest block that is also held elsewhere, and who else holds it. A
 * bitmap of the volume is filled twice, with the owners in opposite orders, because a single pass
 * tells only the later of two owners about a clash. The blocks found are then looked up among the
 * structures and, where no structure holds them, in one more walk over the owners. The walk
 * callback is therefore run up to three times per owner and must give the same blocks each time.
 */
#include "engine/blockclaims.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/volumes.h"

namespace kv {

std::string PathInVolume(const TVolumeItem& item) {
    std::vector<const TVolumeItem*> chain;
    // Climbs from the item and stops below the root, so the names come out innermost first and are
    // joined in reverse: item b in folder a gives "/a/b". The root itself leaves the chain empty.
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

namespace {

class TMarks {
public:
    // Rounds up to whole words: 65 blocks need (65 + 63) / 64 = 2 words. Block 70 is then bit 6 of
    // word 1.
    explicit TMarks(int64_t count) : bits_(static_cast<size_t>((count + 63) / 64), 0) {}
    void clear() { std::fill(bits_.begin(), bits_.end(), 0); }
    // Whether the block was marked before; marks it.
    bool mark(int64_t block) {
        uint64_t& word = bits_[static_cast<size_t>(block / 64)];
        const uint64_t bit = uint64_t{1} << (block % 64);
        const bool before = (word & bit) != 0;
        word |= bit;
        return before;
    }

private:
    std::vector<uint64_t> bits_;
};

// The structure whose run holds the block; nullptr for none.
const TBlockClaims::TStructure* StructureOf(const std::vector<TBlockClaims::TStructure>& runs,
                                            int64_t block) {
    for (const TBlockClaims::TStructure& run : runs) {
        if (block >= run.first && block < run.first + run.count) {
            return &run;
        }
    }
    return nullptr;
}

}  // namespace

std::map<uint64_t, TBlockClaims::TShared> TBlockClaims::find(
    int64_t blockCount, const std::vector<TStructure>& structures,
    const std::vector<uint64_t>& owners, const TWalk& walk) {
    std::map<uint64_t, TShared> firsts;
    if (blockCount <= 0) {
        return firsts;
    }
    TMarks marks(blockCount);
    const auto markAll = [&](bool reverse) {
        marks.clear();
        for (const TStructure& run : structures) {
            // Clipped to the volume at both ends, as mark does not check its index.
            const int64_t end = std::min(blockCount, run.first + run.count);
            for (int64_t b = std::max<int64_t>(run.first, 0); b < end; ++b) {
                marks.mark(b);
            }
        }
        const auto one = [&](uint64_t owner) {
            // Every block is marked, also past the first one met before: an
            // owner walked later may share only those.
            bool found = false;
            walk(owner, [&](int64_t logical, int64_t block) {
                // The order of the tests matters: the range is checked before mark indexes the
                // bitmap, and mark runs before found is looked at, so blocks after the first hit
                // are still marked.
                if (block < 0 || block >= blockCount || !marks.mark(block) || found) {
                    return;
                }
                found = true;
                auto [it, added] = firsts.try_emplace(owner, TShared{logical, block, {}, owner});
                // Both passes may report an owner, and the smaller logical block wins. If B shares
                // its block 5 with A before it and its block 2 with C after it, the forward pass
                // stores 5 and the reverse pass replaces it with 2.
                if (!added && logical < it->second.logical) {
                    it->second = TShared{logical, block, {}, owner};
                }
            });
        };
        if (reverse) {
            std::for_each(owners.rbegin(), owners.rend(), one);
        } else {
            std::for_each(owners.begin(), owners.end(), one);
        }
    };
    markAll(false);
    // With no block met twice in one order, none can be met twice in the other.
    if (firsts.empty()) {
        return firsts;
    }
    markAll(true);

    // Who holds each block found shared: a structure, else the owners.
    std::map<int64_t, std::vector<uint64_t>> holders;
    for (auto& [owner, first] : firsts) {
        if (const TStructure* s = StructureOf(structures, first.block)) {
            first.structure = s->what;
        } else {
            // Creates an empty holder list; the walk below fills lists only for blocks that have
            // an entry here.
            holders[first.block];
        }
    }
    if (holders.empty()) {
        return firsts;
    }
    for (const uint64_t owner : owners) {
        walk(owner, [&](int64_t, int64_t block) {
            const auto it = holders.find(block);
            // Two holders are enough to name another for each.
            if (it != holders.end() && it->second.size() < 2 &&
                std::find(it->second.begin(), it->second.end(), owner) == it->second.end()) {
                it->second.push_back(owner);
            }
        });
    }
    for (auto& entry : firsts) {
        const uint64_t owner = entry.first;
        TShared& first = entry.second;
        const auto it = holders.find(first.block);
        if (it == holders.end()) {
            continue;
        }
        const auto other = std::find_if(it->second.begin(), it->second.end(),
                                        [owner](uint64_t h) { return h != owner; });
        // When the list names nobody but the owner, the owner maps the block twice itself and is
        // recorded as its own partner.
        first.other = other != it->second.end() ? *other : owner;
    }
    return firsts;
}

}  // namespace kv
