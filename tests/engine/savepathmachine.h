// The fixture machine of the save-path tests: the sysfs tree of
// tests/fixtures/sysfs with the mount table of tests/fixtures/savepath, its
// mount points made as real folders below a temporary folder. The device
// lookups answer as the kernel would for that mount table: the device of the
// deepest mount point above the path, except inside the btrfs subvolume
// "srv/data/subvol", whose files carry a number the table does not show.
#pragma once

#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/savepath.h"
#include "platform/mounttable.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

namespace kvtest {

class TSavePathMachine {
public:
    TSavePathMachine() {
        std::string table = FixtureText("savepath", "mountinfo");
        for (size_t at; (at = table.find("@ROOT@")) != std::string::npos;) {
            table.replace(at, 6, dir.path());
        }
        WriteTextFile(dir.file("mountinfo"), table);
        mounts = kv::ReadMountTable(dir.file("mountinfo"));
        for (const char* folder :
             {"media/u/CARD/DCIM", "media/u/CARDS", "home/u/bound", "boot", "tmp", "net",
              "mnt/windows", "mnt/loop", "srv/data/subvol", "images"}) {
            std::filesystem::create_directories(dir.file(folder));
        }
    }

    kv::TSavePathProbe probe() const {
        kv::TSavePathProbe p;
        p.paths.sysfsRoot = FixturePath("sysfs", "root");
        p.paths.mountInfo = dir.file("mountinfo");
        p.paths.swaps = FixturePath("sysfs", "swaps");
        const std::vector<kv::TMountEntry> table = mounts;
        const std::string subvolume = dir.file("srv/data/subvol");
        p.fileSystemDevice = [table, subvolume](const std::string& path, dev_t& device) {
            if (path.rfind(subvolume, 0) == 0) {
                device = makedev(0, 99);
                return true;
            }
            size_t best = 0;
            bool found = false;
            for (const kv::TMountEntry& m : table) {
                const bool holds =
                    m.mountPoint == "/" ||
                    (path.rfind(m.mountPoint, 0) == 0 &&
                     (path.size() == m.mountPoint.size() || path[m.mountPoint.size()] == '/'));
                if (holds && m.mountPoint.size() >= best) {
                    best = m.mountPoint.size();
                    device = m.device;
                    found = true;
                }
            }
            return found;
        };
        // No node of this machine's /dev takes part.
        p.blockNodeDevice = [](const std::string&, dev_t&) { return false; };
        p.loopFileIdentity = [](const std::string&, const std::string&, dev_t&, ino_t&) {
            return false;
        };
        return p;
    }

    std::string at(const std::string& relative) const { return dir.file(relative); }

    TTempDir dir;
    std::vector<kv::TMountEntry> mounts;
};

}  // namespace kvtest
