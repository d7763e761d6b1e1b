// Test support for the exFAT reader: the fixture image's file list and facts,
// and a mounted volume with its disk.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "fs/exfat/exfat.h"
#include "support/fixtures.h"
#include "support/items.h"
#include "support/md5.h"

namespace kvtest {

// Gives the exFAT tests their expected values and a volume to compare with them: the fixture's
// lists are parsed into entries and key-value pairs, and MountExFAT opens a disk, mounts the
// reader on it and returns both together.
inline constexpr const char* kExFATFixtures = "exfat";

struct TExFATFixtureEntry {
    bool folder = false;
    bool deleted = false;
    // -1 means that the list has "-" here, so there is no value to compare.
    int64_t size = -1;
    int64_t mtime = -1;
    std::string md5;
    std::string path;
};

inline std::vector<TExFATFixtureEntry> ExFATFixtureFiles() {
    std::vector<TExFATFixtureEntry> entries;
    for (const auto& f : FixtureRows(kExFATFixtures, "exfat.img.files", 6)) {
        TExFATFixtureEntry e;
        e.folder = f[0] == "D";
        e.deleted = f[1] == "deleted";
        e.size = f[2] == "-" ? -1 : std::stoll(f[2]);
        e.mtime = f[3] == "-" ? -1 : std::stoll(f[3]);
        e.md5 = f[4];
        e.path = f[5];
        entries.push_back(e);
    }
    return entries;
}

inline std::map<std::string, std::string> ExFATFixtureInfo() {
    return FixtureKeyValues(kExFATFixtures, "exfat.img.info");
}

struct TExFATMounted {
    std::unique_ptr<kv::TDisk> disk;
    // Declared after the disk so that it is destroyed first, as it was built on a raw pointer to
    // that disk.
    std::unique_ptr<kv::TExFATVolume> volume;
    bool ok = false;

    kv::TExFATVolumeItem* root() const {
        // Null without a volume or when its root item is of another type.
        return volume ? dynamic_cast<kv::TExFATVolumeItem*>(volume->getRootItem()) : nullptr;
    }
};

inline TExFATMounted MountExFAT(std::unique_ptr<kv::TDisk> disk, int64_t diskOffset = 0) {
    TExFATMounted m;
    m.disk = std::move(disk);
    m.disk->open(false);
    m.volume = std::make_unique<kv::TExFATVolume>(m.disk.get(), nullptr);
    if (diskOffset != 0) {
        // Has to come before mount, which reads the volume from there.
        m.volume->setDiskOffset(diskOffset);
    }
    m.ok = m.volume->mount(true);
    return m;
}

}  // namespace kvtest
