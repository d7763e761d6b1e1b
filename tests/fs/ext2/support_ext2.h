// Helpers of the ext2 reader tests: unpacking a fixture image, its listing
// of files (what debugfs saw on it), a mounted volume over an image or over
// bytes in memory, walking to an item by path, reading an item whole, and MD5.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "fs/ext2/ext2volume.h"
#include "support/bytes.h"
#include "support/fixtures.h"
#include "support/md5.h"

namespace kvtest {

inline const char* const Ext2Folder = "ext2";

// One line of an image's ".list" file.
struct TExt2Entry {
    std::string kind;  // dir, file or link
    uint32_t inode = 0;
    uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    uint32_t mtime = 0;
    uint32_t atime = 0;
    uint32_t ctime = 0;
    std::string md5;
    std::string path;  // from the root, starting with "/"
};

inline std::vector<TExt2Entry> ReadListing(const std::string& image) {
    std::istringstream lines(FixtureText(Ext2Folder, image + ".list"));
    std::vector<TExt2Entry> entries;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        TExt2Entry e;
        std::string mode;
        in >> e.kind >> e.inode >> mode >> e.uid >> e.gid >> e.size >> e.mtime >> e.atime >>
            e.ctime >> e.md5;
        in.get();  // the blank before the path, which may hold blanks itself
        std::getline(in, e.path);
        e.mode = static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
        entries.push_back(e);
    }
    return entries;
}

// Reads an item's whole content (getSize bytes) in pieces and answers its MD5;
// "short" when a read comes back with fewer bytes than asked.
inline std::string ItemMd5(kv::TVolumeItem& item) {
    const int64_t size = item.getSize();
    const int64_t Piece = std::clamp<int64_t>(size, 1, 8 * 1024 * 1024);
    std::vector<uint8_t> buffer(static_cast<size_t>(Piece));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    bool complete = true;
    for (int64_t offset = 0; offset < size;) {
        const int64_t want = std::min(Piece, size - offset);
        const int64_t got = item.readFileAt(buffer.data(), want, offset);
        if (got != want) {
            complete = false;
            break;
        }
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (!complete) {
        return "short";
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The item at a path below root ("/docs/sub"), loading folders on the way;
// nil when a part is missing.
inline kv::TVolumeItem* FindItem(kv::TVolumeItem* root, const std::string& path) {
    kv::TVolumeItem* item = root;
    std::istringstream parts(path);
    std::string part;
    while (item != nullptr && std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        item->addChildren(0, 0);
        kv::TVolumeItem* next = nullptr;
        for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
            if (item->getChild(i, true)->getName() == part) {
                next = item->getChild(i, true);
                break;
            }
        }
        item = next;
    }
    return item;
}

inline kv::TEXT2VolumeItem* FindExt2Item(kv::TVolumeItem* root, const std::string& path) {
    return dynamic_cast<kv::TEXT2VolumeItem*>(FindItem(root, path));
}

// A fixture image unpacked into its own temporary folder.
class TExt2Image {
public:
    explicit TExt2Image(const std::string& name) : name_(name) {
        path_ = UnpackFixture(Ext2Folder, name, dir_);
    }
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    bool ok() const { return !path_.empty(); }
    // The image's bytes from offset on (count bytes).
    std::vector<uint8_t> bytes(int64_t offset, int64_t count) const {
        std::vector<uint8_t> data(static_cast<size_t>(count));
        std::ifstream in(path_, std::ios::binary);
        in.seekg(offset);
        in.read(reinterpret_cast<char*>(data.data()), count);
        return data;
    }

private:
    TTempDir dir_;
    std::string name_;
    std::string path_;
};

// A volume mounted (with its root item) over any disk that the caller keeps.
class TMountedExt2 {
public:
    explicit TMountedExt2(kv::TDisk& disk) {
        disk.open(false);
        disk_ = &disk;
        volume = std::make_unique<kv::TEXT2Volume>(&disk, nullptr);
        mounted = volume->mount(true);
    }
    ~TMountedExt2() {
        volume.reset();
        disk_->close();
    }
    kv::TVolumeItem* root() const { return volume->getRootItem(); }

    std::unique_ptr<kv::TEXT2Volume> volume;
    bool mounted = false;

private:
    kv::TDisk* disk_ = nullptr;
};

// An in-memory copy of the first bytes of an image, to be damaged at will.
inline std::unique_ptr<TMemDisk> MemDiskFrom(const std::vector<uint8_t>& bytes) {
    auto disk = std::make_unique<TMemDisk>(bytes.size() / 512, 512);
    disk->data = bytes;
    return disk;
}

inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace kvtest
