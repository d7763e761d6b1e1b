// One file or folder of an ext2/ext3 volume: what its inode tells when it
// is listed, its folder's entries, its notes and its record.
#include "fs/ext2/ext2volume.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fixedpool.h"
#include "foundation/format.h"
#include "fs/ext2/ext2structures.h"

namespace kv {

namespace {

TFixedSizePool& itemPool() {
    // Never freed: items may be freed after every other static.
    static TFixedSizePool* const pool =
        new TFixedSizePool(sizeof(TEXT2VolumeItem), alignof(TEXT2VolumeItem));
    return *pool;
}

}  // namespace

void* TEXT2VolumeItem::operator new(size_t size) {
    return itemPool().takeFor(size);
}

void TEXT2VolumeItem::operator delete(void* item, size_t size) noexcept {
    itemPool().giveFrom(item, size);
}

TEXT2VolumeItem::TEXT2VolumeItem(const std::string& name, uint32_t inodeNo, bool isContainer,
                                 TVolume* owner)
    : TVolumeItem("TEXT2VolumeItem", name, owner, isContainer), inode(inodeNo) {
    try {
        TEXT2Volume* volume = ext2Volume();
        std::optional<TEXT2Inode> read;
        // A folder's inode is read again with the inodes of its entries
        // when it is listed, and those lie near it: read here with them,
        // it would take a line that the listing of the other entries
        // before it pushes out.
        const TEXT2InodeRead how = isContainer ? TEXT2InodeRead::alone : TEXT2InodeRead::withLine;
        TEXT2Inode* node = volume && volume->readInode(inodeNo, read, {}, how) ? &*read : nullptr;
        // A file whose inode cannot be read or is not in use (mode 0) has
        // nothing to save: an empty file under its name would pass for it.
        if (!isContainer && (!node || node->mode() == 0)) {
            Log(TLogLevel::WARNING, "%s: inode %d %s", name, inodeNo,
                std::string(node ? "is not in use" : "cannot be read"));
            setStatus(UNREADABLE, true);
        }
        if (node) {
            uid = node->uid();
            gid = node->gid();
            acl = node->mode();
            date_modified = node->mtime();
            date_lastacc = node->atime();
            date_created = node->ctime();
            sectors_ = node->sectors();
            fastLink_ = node->isFastSymlink();
            while (mappedDirect_ < 12 && node->blockMap(mappedDirect_) != 0) {
                ++mappedDirect_;
            }
            uint64_t fileSize = node->size64();
            if (!isContainer && node->isSymlink() && node->linkTargetSize() != fileSize) {
                notes().sizeDoubt = Format(
                    "its size field says %d bytes, more than a symbolic link's target holds "
                    "(one block): read as %d",
                    fileSize, node->linkTargetSize());
                Log(TLogLevel::WARNING, "inode %d (%s): %s", inodeNo, name, notes().sizeDoubt);
                fileSize = node->linkTargetSize();
                setStatus(SIZE_CUT, true);
            }
            // Blocks the map leaves out are holes, at the end as in the
            // middle; only a size no block map can address is damage, and
            // nothing tells where such a file ends but its last block (the
            // map's whole reach would be terabytes of zeros).
            const uint64_t addressable = node->addressableSize();
            if (!isContainer && !node->isFastSymlink() && fileSize > addressable) {
                const uint64_t mapped =
                    static_cast<uint64_t>(node->mappedEnd()) * volume->getAllocBlockSize();
                Log(TLogLevel::WARNING,
                    "inode %d: size %d is more than a block map can address (%d bytes); cut to "
                    "the end of its last mapped block (%d bytes)",
                    inodeNo, fileSize, addressable, mapped);
                fileSize = std::min(mapped, addressable);
                setStatus(SIZE_CUT, true);
            }
            size = isContainer ? 0
                               : static_cast<int64_t>(std::min<uint64_t>(
                                     fileSize, std::numeric_limits<int64_t>::max()));
            if (!isContainer && node->mode() != 0) {
                boundToBlockMap(*node);
                if (!node->placeDoubt.empty()) {
                    notes().placeDoubt = node->placeDoubt;
                }
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
}

TEXT2VolumeItem::TNotes& TEXT2VolumeItem::notes() {
    if (!notes_) {
        notes_ = std::make_unique<TNotes>();
    }
    return *notes_;
}

void TEXT2VolumeItem::boundToBlockMap(TEXT2Inode& node) {
    std::string why;
    const int64_t vouched = node.checkBlockMap(why);
    const int64_t blockSize = node.volume->getAllocBlockSize();
    if (why.empty() || vouched >= DivRoundUp(size, blockSize)) {
        return;
    }
    size = vouched * blockSize;
    notes().mapDoubt = Format("%s: its data ends at byte %d of %d", why, size, node.size64());
    Log(TLogLevel::WARNING, "inode %d (%s): %s", inode, name_, notes().mapDoubt);
    setStatus(SIZE_CUT, true);
}

std::string TEXT2VolumeItem::savedDataDoubt() {
    if (notes_ && !notes_->mapDoubt.empty()) {
        return notes_->mapDoubt;
    }
    if (notes_ && !notes_->sizeDoubt.empty()) {
        return notes_->sizeDoubt;
    }
    return !notes_ || notes_->placeDoubt.empty() ? TVolumeItem::savedDataDoubt()
                                                 : notes_->placeDoubt;
}

std::string TEXT2VolumeItem::readFailureReason() {
    if (inodeUnread_) {
        return "its inode " + std::to_string(inode) + " could not be read";
    }
    const TEXT2BlockOwners::TShared* shared = sharedBlock();
    return shared != nullptr ? shared->reason() : std::string();
}

TEXT2Volume* TEXT2VolumeItem::ext2Volume() const {
    return dynamic_cast<TEXT2Volume*>(volume_);
}

void TEXT2VolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"inode", sftUInt32},
                              {"size", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastacc", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void TEXT2VolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    inode = static_cast<uint32_t>(DBValueAsUInt64(field("inode")));
    size = DBValueAsInt64(field("size"));
    date_modified = static_cast<uint32_t>(DBValueAsUInt64(field("date_modified")));
    date_created = static_cast<uint32_t>(DBValueAsUInt64(field("date_created")));
    date_lastacc = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc")));
    TVolumeItem::loadFromDB(recordSet);
}

void TEXT2VolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "inode", TDBValue(inode));
    DBSetFieldValue(recordSet, "size", TDBValue(size));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

std::string TEXT2VolumeItem::getAttributesText() const {
    std::string text = Format("UID=%d GID=%d, (ACL=%d)", uid, gid, acl);
    auto add = [&text](const char* part) {
        text += ", ";
        text += part;
    };
    switch (acl & 0xF000) {
        case 0xC000:
            add("socket");
            break;
        case 0xA000:
            add("symbolic link");
            break;
        case 0x8000:
            add("regular file");
            break;
        case 0x6000:
            add("block device");
            break;
        case 0x4000:
            add("directory");
            break;
        case 0x2000:
            add("character device");
            break;
        case 0x1000:
            add("fifo");
            break;
        default:
            break;
    }
    if (acl & 0x800) {
        add("user id set");
    }
    if (acl & 0x400) {
        add("group id set");
    }
    if (acl & 0x200) {
        add("sticky bit set");
    }
    static constexpr const char* who[3] = {"user may: ", "group may: ", "other may: "};
    for (int i = 0; i < 3; ++i) {
        const uint32_t bits = (acl >> (6 - 3 * i)) & 7;
        if (bits == 0) {
            continue;
        }
        add(who[i]);
        if (bits & 4) {
            add("read");
        }
        if (bits & 2) {
            add("write");
        }
        if (bits & 1) {
            add("execute");
        }
    }
    return text;
}

bool TEXT2VolumeItem::isOnFolderChain(uint32_t inodeNo) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        const auto* folder = dynamic_cast<const TEXT2VolumeItem*>(item);
        if (folder == nullptr || folder->getVolume() != volume_) {
            break;
        }
        if (folder->inode == inodeNo) {
            return true;
        }
    }
    return false;
}

bool TEXT2VolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer()) {
        return false;
    }
    if (getChildCount(true) > 0) {
        return true;
    }
    // Where the listing could not read on, and why its entries are in doubt:
    // kept with the item once the listing ends, also by an exception.
    std::string unread;
    std::optional<std::string> entriesDoubt;
    try {
        TEXT2Volume* volume = ext2Volume();
        // Its entries' inodes are read without a cache line, in runs: the
        // line around its own would be read for it alone.
        std::unique_ptr<TEXT2Inode> node =
            volume ? volume->getInode(inode, {}, TEXT2InodeRead::alone) : nullptr;
        // A folder's inode that cannot be read, or reads as no folder (the
        // zeros of a sector that failed), lists nothing: it is named.
        const bool folderInode = node && node->isDirectory();
        if (!folderInode && volume != nullptr) {
            unread = "its inode " + std::to_string(inode);
        }
        if (folderInode) {
            std::vector<std::unique_ptr<TEXT2VolumeItem>> list;
            std::string doubted;
            const auto* parent = dynamic_cast<const TEXT2VolumeItem*>(getParent());
            const uint32_t parentInode =
                parent != nullptr && parent->getVolume() == volume_ ? parent->inode : 0;
            node->readDirectory(list, &unread, &doubted, parentInode);
            // The folder's inode or block map in doubt puts all its entries
            // in doubt; a block of them, the entries it holds.
            entriesDoubt = !node->placeDoubt.empty() ? node->placeDoubt
                           : doubted.empty()         ? std::string()
                                                     : "its entries lie " + doubted;
            node.reset();
            for (std::unique_ptr<TEXT2VolumeItem>& entry : list) {
                // A folder entry that leads back up the chain would make the
                // tree endless.
                if (entry->isContainer() && isOnFolderChain(entry->inode)) {
                    Log(TLogLevel::WARNING,
                        "skipping folder %s (inode %d): it is this folder or one above it",
                        entry->getName(), entry->inode);
                    continue;
                }
                TEXT2VolumeItem* child = addNewChild(std::move(entry));
                if (child == nullptr) {
                    continue;
                }
                child->setVolume(volume_);
                if (level < maxLevel) {
                    child->addChildren(level + 1, maxLevel);
                }
            }
            makeLoadedChildNamesUnique();
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    if (notes_ || !unread.empty()) {
        notes().unreadPlace = std::move(unread);
    }
    if (entriesDoubt && (notes_ || !entriesDoubt->empty())) {
        notes().entriesDoubt = std::move(*entriesDoubt);
    }
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

std::string TEXT2VolumeItem::doubtedEntriesReason() const {
    return notes_ ? notes_->entriesDoubt : std::string();
}

std::string TEXT2VolumeItem::unreadEntriesReason() const {
    return !notes_ || notes_->unreadPlace.empty()
               ? std::string()
               : "its folder entries could not be read (" + notes_->unreadPlace + ")";
}

}  // namespace kv
