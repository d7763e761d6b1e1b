// The listing of a folder inode's entries.
#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doubtedplace.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

namespace {

struct TListedEntry {
    std::string name;
    uint32_t inode = 0;
    bool folder = false;
};

// Makes the entries' items into list, in their order, reading their inodes
// in the tables' order without a cache line: the inodes of a run close
// together at once, each table block once; an inode far from any other by
// itself (a folder's, whose files lie near it and are read when it is
// listed).
void MakeItems(TEXT2Volume& volume, const std::vector<TListedEntry>& entries,
               std::vector<std::unique_ptr<TEXT2VolumeItem>>& list) {
    // Bytes of other inodes read with a run rather than a read of their
    // own, and the most a run holds.
    constexpr int64_t MaxGap = 4 << 10;
    constexpr int64_t MaxRun = 1 << 20;
    std::vector<std::pair<int64_t, size_t>> places;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (const int64_t at = volume.inodeOffset(entries[i].inode); at >= 0) {
            places.emplace_back(at, i);
        }
    }
    std::sort(places.begin(), places.end());
    std::vector<std::unique_ptr<TEXT2VolumeItem>> made(entries.size());
    const auto make = [&](size_t i) {
        made[i] = std::make_unique<TEXT2VolumeItem>(entries[i].name, entries[i].inode,
                                                    entries[i].folder, &volume);
    };
    struct TRelease {
        TEXT2HeldInodes& held;
        ~TRelease() { held.release(); }
    } release{volume.heldInodes};
    const int64_t size = volume.inodeSize;
    for (size_t k = 0; k < places.size();) {
        size_t last = k;
        while (last + 1 < places.size() &&
               places[last + 1].first - places[last].first - size <= MaxGap &&
               places[last + 1].first + size - places[k].first <= MaxRun) {
            ++last;
        }
        volume.heldInodes.hold(volume, places[k].first, places[last].first + size);
        for (; k <= last; ++k) {
            make(places[k].second);
        }
        volume.heldInodes.release();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!made[i]) {
            make(i);
        }
        list.push_back(std::move(made[i]));
    }
}

}  // namespace

void TEXT2Inode::readDirectory(std::vector<std::unique_ptr<TEXT2VolumeItem>>& list,
                               std::string* unread, std::string* doubted, uint32_t parentInode) {
    const int64_t blockSize = volume->getAllocBlockSize();
    const int64_t dirSize = size32();
    if (blockSize <= 0) {
        return;
    }
    // A block read short ends the listing; one the disk handed back with
    // sectors it could not read is named too (its zeros end the listing
    // where they begin, without a word otherwise).
    const auto readBlock = [&](int64_t logical, uint8_t* target) {
        lastReadClean_ = true;
        const int64_t wanted = std::min(blockSize, dirSize - logical * blockSize);
        TExtentReadResult account;
        // A folder's blocks lie among its files' data, which a save reads
        // later: a whole cache line read for each would read the volume's
        // data once more for the listing alone.
        const int64_t got = readAt(target, blockSize, logical * blockSize, &account, true);
        uint32_t physical = 0;
        if (const std::string words = DoubtedPlaceWords(account.doubts);
            lastReadClean_ && !words.empty() && doubted != nullptr && doubted->empty() &&
            getBlockByOfs(physical, logical * blockSize)) {
            *doubted = words + " (block " + std::to_string(physical) + ")";
        }
        if (got >= wanted && lastReadClean_) {
            return got;
        }
        if (unread != nullptr && unread->empty()) {
            *unread = getBlockByOfs(physical, logical * blockSize)
                          ? "block " + std::to_string(physical)
                          : "its block map";
        }
        return got >= wanted ? got : int64_t{-1};
    };
    // Entries do not cross block boundaries on a sound volume: one block is
    // read at a time and entries are taken from it; anything that crosses is
    // read on its own.
    std::vector<uint8_t> blockBuffer(static_cast<size_t>(blockSize));
    int64_t bufferedBlock = -1;
    int64_t bufferedBytes = 0;
    auto readBytes = [&](int64_t pos, void* target, int64_t n) {
        const int64_t logical = pos / blockSize;
        const int64_t inBlock = pos % blockSize;
        if (inBlock + n <= blockSize) {
            if (logical != bufferedBlock) {
                bufferedBytes = readBlock(logical, blockBuffer.data());
                bufferedBlock = logical;
            }
            if (bufferedBytes < 0) {
                return false;
            }
            if (inBlock + n <= bufferedBytes) {
                std::memcpy(target, blockBuffer.data() + inBlock, static_cast<size_t>(n));
                return true;
            }
        }
        return readAt(target, n, pos) == n;
    };

    // A folder's first block opens with "." and ".."; one that does not
    // holds no folder (a wrong layout, overwritten blocks), which is named
    // rather than listed as an empty folder.
    const auto noFolder = [&]() {
        uint32_t physical = 0;
        if (unread != nullptr && unread->empty() && getBlockByOfs(physical, 0)) {
            *unread = "block " + std::to_string(physical) + " holds no folder";
        }
    };
    const bool typedEntries = (volume->featureIncompat & TEXT2Volume::IncompatFiletype) != 0;
    // One name buffer for the whole listing; each entry copies its own. The
    // items are made once every entry is read, their inodes in the tables'
    // order.
    std::string name;
    std::vector<TListedEntry> entries;
    int64_t pos = 0;
    for (int64_t k = 0; pos < dirSize; ++k) {
        uint8_t header[9];
        if (!readBytes(pos, header, sizeof header)) {
            break;
        }
        const uint32_t inodeNo = GetLE32(header);
        const uint16_t recordLength = GetLE16(header + 4);
        const uint8_t nameLength = header[6];
        const uint8_t fileType = header[7];
        // A record shorter than its own header cannot be stepped over.
        if (recordLength < 8 || (k == 0 && nameLength != 1) || (k == 1 && nameLength != 2)) {
            if (k < 2) {
                noFolder();
            }
            break;
        }
        // An entry with inode 0 names no file: a deleted entry that was the
        // first of its block keeps its name, and only its inode is cleared.
        if (nameLength != 0 && inodeNo != 0) {
            name.resize(nameLength);
            if (!readBytes(pos + 8, name.data(), nameLength)) {
                break;
            }
            if (k < 2 && name != std::string_view("..").substr(0, static_cast<size_t>(k) + 1)) {
                noFolder();
                break;
            }
            bool folder = fileType == 2;
            const bool dotName = name == "." || name == "..";
            // Without the file-type feature the byte belongs to the name
            // length; only the inode tells a folder. A dot name is a link
            // only to a folder: its inode says what it is, unless it is one
            // of the first two entries and typed as a folder (every folder
            // listed has them).
            if (!typedEntries || (dotName && (k >= 2 || !folder))) {
                const std::unique_ptr<TEXT2Inode> target = volume->getInode(inodeNo);
                folder = target && target->isDirectory();
            }
            if (k == 1 && folder && parentInode == 0) {
                parentInode = inodeNo;
            }
            // "." and ".." are the folder's links to itself and its parent;
            // an entry of such a name that leads elsewhere, or to no folder,
            // is a file of its own, listed (the save gives it a name the
            // destination can hold).
            const bool link =
                dotName && folder && (k < 2 || inodeNo == number || inodeNo == parentInode);
            if (!link) {
                if (dotName) {
                    Log(TLogLevel::WARNING,
                        "folder inode %d: entry \"%s\" leads to inode %d, not to a folder's "
                        "link: listed",
                        number, name, inodeNo);
                }
                entries.push_back({name, inodeNo, folder});
            }
        }
        pos += recordLength;
    }
    MakeItems(*volume, entries, list);
}

}  // namespace kv
