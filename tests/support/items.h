// Walking and reading the item tree of a mounted volume, for the tests of
// every reader: items by path, a whole tree by path, and an item's whole
// content.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "support/md5.h"

namespace kvtest {

// Loads a folder's children unless it has some already.
inline void LoadChildren(kv::TVolumeItem* folder) {
    if (folder->isContainer() && folder->getChildCount(true) == 0) {
        folder->addChildren(0, 0);
    }
}

// Every item below folder by its path (names joined with "/"), loading
// folders as it goes, at most maxDepth levels deep.
inline void CollectTree(kv::TVolumeItem* folder, const std::string& prefix,
                        std::map<std::string, kv::TVolumeItem*>& items, int maxDepth = 16) {
    if (maxDepth < 0 || !folder->isContainer()) {
        return;
    }
    LoadChildren(folder);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        const std::string path =
            prefix.empty() ? child->getName() : prefix + "/" + child->getName();
        items[path] = child;
        CollectTree(child, path, items, maxDepth - 1);
    }
}

// The item at a path below root ("docs/sub" or "/docs/sub"), loading folders
// on the way and the children of a folder found; nullptr when a part is
// missing.
inline kv::TVolumeItem* FindItem(kv::TVolumeItem* root, const std::string& path) {
    kv::TVolumeItem* item = root;
    std::istringstream parts(path);
    std::string part;
    while (item != nullptr && std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        LoadChildren(item);
        kv::TVolumeItem* next = nullptr;
        for (uint32_t i = 0; i < item->getChildCount(true) && next == nullptr; ++i) {
            if (item->getChild(i, true)->getName() == part) {
                next = item->getChild(i, true);
            }
        }
        item = next;
    }
    if (item != nullptr) {
        LoadChildren(item);
    }
    return item;
}

// The item's whole content (getSize bytes), read in pieces of the given
// size; false when a read comes back with fewer bytes than asked.
inline bool ReadAll(kv::TVolumeItem* item, std::vector<uint8_t>& out, int64_t piece = 65536) {
    const int64_t size = item->getSize();
    out.assign(static_cast<size_t>(size), 0);
    for (int64_t ofs = 0; ofs < size; ofs += piece) {
        const int64_t n = std::min(piece, size - ofs);
        if (item->readFileAt(out.data() + ofs, n, ofs) != n) {
            return false;
        }
    }
    return true;
}

// The MD5 of the item's whole content; "short" when a read came back short.
// Read piece by piece: a sparse file of gigabytes needs no buffer of its size.
inline std::string ItemMd5(kv::TVolumeItem& item) {
    const int64_t size = item.getSize();
    const int64_t piece = 8 * 1024 * 1024;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, piece)));
    TMd5 md5;
    for (int64_t ofs = 0; ofs < size; ofs += piece) {
        const int64_t n = std::min(piece, size - ofs);
        if (item.readFileAt(buffer.data(), n, ofs) != n) {
            return "short";
        }
        md5.add(buffer.data(), static_cast<size_t>(n));
    }
    return md5.hex();
}

}  // namespace kvtest
