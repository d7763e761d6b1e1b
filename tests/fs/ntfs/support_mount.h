// Mounting an NTFS image the way the program does (through the mounter) and
// reading an item's content whole, for the tests that change a fixture's
// bytes before they mount it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/md5.h"

namespace kvtest {

// The NTFS volume the mounter finds on disk; nullptr, and a failure of the
// test, when it finds none.
inline std::unique_ptr<kv::TNTFSVolume> MountNtfs(kv::TDisk* disk) {
    kv::TRecoveryMounter mounter(nullptr);
    kv::TFileSystemType type = kv::fsNone;
    std::unique_ptr<kv::TVolume> mounted;
    EXPECT_TRUE(mounter.automount(disk, true, type, mounted));
    std::unique_ptr<kv::TNTFSVolume> volume(dynamic_cast<kv::TNTFSVolume*>(mounted.get()));
    if (volume) {
        (void)mounted.release();
    }
    EXPECT_NE(volume, nullptr);
    return volume;
}

// The MD5 of an item's content, read whole through the item.
inline std::string ContentMd5(kv::TVolumeItem* item) {
    std::vector<uint8_t> content(static_cast<size_t>(item->getSize()));
    EXPECT_EQ(item->readFileAt(content.data(), item->getSize(), 0), item->getSize());
    return Md5Hex(content);
}

}  // namespace kvtest
