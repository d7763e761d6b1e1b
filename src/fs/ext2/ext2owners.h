// Blocks that two owners claim on an ext2 volume: a live file's block that
// the volume's own structures (superblock copies, group descriptors,
// bitmaps, inode tables, the journal) or another live file hold too. Past
// such a block a file's bytes may be the other owner's; a read of the file
// stops there and the save names it with the other owner.
//
// The owners are the inodes of the files and folders of the volume's tree,
// each once however many names it has (hard links share their blocks
// rightly); the check costs a bit per block of the volume (TBlockClaims).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kv {

class TEXT2Volume;
class TVolumeItem;

class TEXT2BlockOwners {
public:
    // The first block of an owner that another owner holds too.
    struct TShared {
        // The logical block of the owner where it lies (where its data
        // stops being its own); an index block counts from the first
        // block it maps.
        int64_t logical = 0;
        uint32_t block = 0;
        // The other owner, as the user reads it: a path from the volume's
        // root or the structure's name ("the inode table of group 0").
        std::string other;

        std::string reason() const;
    };

    // Walks the live items of the tree below root (files and folders of the
    // volume, loaded on demand and freed again) and their block maps.
    void build(TEXT2Volume& volume, TVolumeItem* root);
    // The first shared block of an inode; nullptr when it shares none.
    const TShared* sharedOf(uint32_t inode) const;

private:
    std::map<uint32_t, TShared> shared_;
};

}  // namespace kv
