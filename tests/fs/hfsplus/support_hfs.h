// Helpers of the HFS+ tests: MD5 of read data, the tree manifest of the
// fixtures, a walk over a mounted volume, and in-memory disks made from
// image bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/support_disks.h"
#include "fs/hfsplus/hfsvolume.h"
#include "support/fixtures.h"
#include "support/md5.h"

namespace kvtest {

struct TManifestFile {
    int64_t size = 0;
    std::string md5;
    uint32_t mtime = 0;
};

// tree.manifest of the HFS+ fixtures: path, size, md5, mtime by tabs.
inline std::map<std::string, TManifestFile> ReadTreeManifest() {
    std::map<std::string, TManifestFile> files;
    std::istringstream lines(FixtureText("hfsplus", "tree.manifest"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        std::istringstream fields(line);
        std::string col;
        while (std::getline(fields, col, '\t')) {
            cols.push_back(col);
        }
        if (cols.size() == 4) {
            files[cols[0]] = {std::stoll(cols[1]), cols[2],
                              static_cast<uint32_t>(std::stoul(cols[3]))};
        }
    }
    return files;
}

// The whole data fork of an item; empty when the read failed.
inline std::vector<uint8_t> ReadWhole(kv::TVolumeItem* item) {
    std::vector<uint8_t> data(static_cast<size_t>(item->getSize()));
    if (item->readFileAt(data.data(), static_cast<int64_t>(data.size()), 0) !=
        static_cast<int64_t>(data.size())) {
        return {};
    }
    return data;
}

struct TListing {
    // Files by path; a path listed twice is counted in duplicates.
    std::map<std::string, kv::TVolumeItem*> files;
    std::vector<std::string> folders;
    int duplicates = 0;
};

// Lists every folder below folder (loading it) into listing.
inline void WalkTree(kv::TVolumeItem* folder, const std::string& prefix, TListing& listing) {
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        const std::string path =
            prefix.empty() ? child->getName() : prefix + "/" + child->getName();
        if (child->isContainer()) {
            listing.folders.push_back(path);
            WalkTree(child, path, listing);
        } else if (!listing.files.emplace(path, child).second) {
            ++listing.duplicates;
        }
    }
}

// path -> "size md5" of every file of a listing, read through the volume.
inline std::map<std::string, std::string> Summarise(const TListing& listing) {
    std::map<std::string, std::string> summary;
    for (const auto& [path, item] : listing.files) {
        summary[path] = std::to_string(item->getSize()) + " " + Md5Hex(ReadWhole(item));
    }
    return summary;
}

inline std::map<std::string, std::string> Summarise(
    const std::map<std::string, TManifestFile>& manifest) {
    std::map<std::string, std::string> summary;
    for (const auto& [path, file] : manifest) {
        summary[path] = std::to_string(file.size) + " " + file.md5;
    }
    return summary;
}

// A disk of 512-byte sectors holding the given bytes (padded with zeros).
inline std::unique_ptr<TMemDisk> MemDiskFrom(const std::vector<uint8_t>& bytes) {
    const uint64_t sectors = (bytes.size() + 511) / 512;
    auto disk = std::make_unique<TMemDisk>(sectors, 512);
    std::fill(disk->data.begin(), disk->data.end(), 0);
    std::copy(bytes.begin(), bytes.end(), disk->data.begin());
    return disk;
}

// The child of folder named name (listing the folder first); nil if none.
inline kv::TVolumeItem* ChildNamed(kv::TVolumeItem* folder, const std::string& name) {
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        if (folder->getChild(i, true)->getName() == name) {
            return folder->getChild(i, true);
        }
    }
    return nullptr;
}

}  // namespace kvtest
