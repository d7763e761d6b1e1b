// Helpers of the ext2 reader tests: unpacking a fixture image, its listing
// of files (what debugfs saw on it), a mounted volume over an image or over
// bytes in memory, and the ext2 item at a path.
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
#include "foundation/byteorder.h"
#include "fs/ext2/ext2volume.h"
#include "support/bytes.h"
#include "support/fixtures.h"
#include "support/items.h"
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

}  // namespace kvtest
