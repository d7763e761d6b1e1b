// An ext2 item's content, read through its inode: the bytes, the holes its
// block map leaves, the room its data takes, its first block, and what a
// save restores of it once its data is written.
#include <algorithm>
#include <limits>
#include <memory>

#include "engine/extents.h"
#include "foundation/unicodestream.h"
#include "fs/ext2/ext2owners.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

int64_t TEXT2VolumeItem::getFirstDataBlock() const {
    if (isContainer()) {
        return 0;
    }
    TEXT2Volume* volume = ext2Volume();
    const std::unique_ptr<TEXT2Inode> node = volume ? volume->getInode(inode) : nullptr;
    // A short link's target text fills the block map: it holds no block.
    if (!node || node->isFastSymlink()) {
        return 0;
    }
    uint32_t block = 0;
    return node->getBlockByOfs(block, 0) ? block : 0;
}

int64_t TEXT2VolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    int64_t result = 0;
    try {
        TEXT2Volume* volume = ext2Volume();
        std::optional<TEXT2Inode> read;
        TEXT2Inode* node = volume && volume->readInode(inode, read) ? &*read : nullptr;
        inodeUnread_ = node == nullptr && volume != nullptr;
        // Never past the size, which stops where the block map can be
        // trusted, nor past a block another owner holds too.
        const int64_t end = isContainer() ? 0 : std::min(size, ownEnd());
        if (node && (isContainer() || offset < end)) {
            TExtentReadResult account;
            result = node->readAt(buffer, isContainer() ? count : std::min(count, end - offset),
                                  offset, &account);
            noteRead(account);
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    return result;
}

const TEXT2BlockOwners::TShared* TEXT2VolumeItem::sharedBlock() const {
    TEXT2Volume* volume = ext2Volume();
    if (volume == nullptr || isContainer() || hasStatus(DELETED | LOST)) {
        return nullptr;
    }
    const TEXT2BlockOwners* owners = volume->blockOwners();
    return owners != nullptr ? owners->sharedOf(inode) : nullptr;
}

int64_t TEXT2VolumeItem::ownEnd() const {
    const TEXT2BlockOwners::TShared* shared = sharedBlock();
    const TEXT2Volume* volume = ext2Volume();
    return shared != nullptr && volume != nullptr ? shared->logical * volume->getAllocBlockSize()
                                                  : std::numeric_limits<int64_t>::max();
}

std::unique_ptr<TEXT2Inode> TEXT2VolumeItem::fileInode() const {
    TEXT2Volume* volume = ext2Volume();
    std::unique_ptr<TEXT2Inode> node =
        !isContainer() && volume != nullptr ? volume->getInode(inode) : nullptr;
    // A short link's target text fills the block map: no block, no hole.
    if (!node || node->isFastSymlink() || volume->getAllocBlockSize() <= 0) {
        return nullptr;
    }
    return node;
}

bool TEXT2VolumeItem::mappedBefore(int64_t limit) const {
    const TEXT2Volume* volume = ext2Volume();
    return volume != nullptr && limit <= int64_t{mappedDirect_} * volume->getAllocBlockSize();
}

int64_t TEXT2VolumeItem::nextDataOffset(int64_t offset, int64_t limit) {
    if (offset >= limit) {
        return limit;
    }
    if (offset >= 0 && mappedBefore(limit)) {
        return offset;
    }
    try {
        const std::unique_ptr<TEXT2Inode> node = fileInode();
        if (!node) {
            return offset;
        }
        const int64_t blockSize = ext2Volume()->getAllocBlockSize();
        const int64_t block =
            node->nextMappedBlock(offset / blockSize, DivRoundUp(limit, blockSize));
        return std::clamp(block * blockSize, offset, limit);
    } catch (const std::exception& e) {
        LogCaught(e);
        return offset;
    }
}

int64_t TEXT2VolumeItem::nextHoleOffset(int64_t offset, int64_t limit) {
    if (offset >= limit || (offset >= 0 && mappedBefore(limit))) {
        return limit;
    }
    try {
        const std::unique_ptr<TEXT2Inode> node = fileInode();
        if (!node) {
            return limit;
        }
        const int64_t blockSize = ext2Volume()->getAllocBlockSize();
        const int64_t block = node->nextHoleBlock(offset / blockSize, DivRoundUp(limit, blockSize));
        return std::clamp(block * blockSize, offset, limit);
    } catch (const std::exception& e) {
        LogCaught(e);
        return limit;
    }
}

int64_t TEXT2VolumeItem::getDataSize() {
    const int64_t fileSize = getSize();
    const TEXT2Volume* volume = ext2Volume();
    if (fileSize <= 0 || isContainer() || fastLink_ || volume == nullptr ||
        volume->getAllocBlockSize() <= 0) {
        return fileSize;
    }
    // Sectors enough for every block: no hole worth counting (index blocks
    // are among the sectors, so a hole no larger than them is counted as
    // data, which asks for room to spare, never too little).
    const int64_t blockSize = volume->getAllocBlockSize();
    const int64_t blocks = DivRoundUp(fileSize, blockSize);
    if (int64_t{sectors_} * 512 >= blocks * blockSize) {
        return fileSize;
    }
    try {
        const std::unique_ptr<TEXT2Inode> node = fileInode();
        if (!node) {
            return fileSize;
        }
        if (int64_t{node->sectors()} * 512 >= blocks * blockSize) {
            return fileSize;
        }
        return std::min(node->countMappedBlocks(blocks) * blockSize, fileSize);
    } catch (const std::exception& e) {
        LogCaught(e);
        return fileSize;
    }
}

uint32_t TEXT2VolumeItem::savedMode() const {
    // A link is saved as a file holding its target's path: the link's own
    // mode (0777) would make that file executable and writable for all.
    const bool link = (acl & 0xF000) == 0xA000;
    return link ? PlainFileMode() : acl;
}

uint32_t TEXT2VolumeItem::savedFileRights() const {
    return SavedFileRights(savedMode());
}

void TEXT2VolumeItem::PostSave(const std::string& fileName) {
    restoreTimesAndMode(TSavedFile::atPath(fileName));
}

bool TEXT2VolumeItem::PostSaveOnHandle(THandle handle, uint32_t madeMode) {
    restoreTimesAndMode(TSavedFile::onHandle(handle, madeMode));
    return true;
}

void TEXT2VolumeItem::restoreTimesAndMode(const TSavedFile& file) const {
    Log(TLogLevel::DEBUG, "TEXT2VolumeItem.PostSave");
    file.setDates(date_modified, date_created, date_lastacc);
    file.setMode(savedMode());
    Log(TLogLevel::DEBUG, "TEXT2VolumeItem.PostSave: done");
}

}  // namespace kv
