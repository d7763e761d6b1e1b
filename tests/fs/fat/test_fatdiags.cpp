// The diagnostics map of a FAT volume against the volume's own FAT, read
// here from the image's bytes: the boot area, the FATs and the fixed root
// folder are metadata, and every block of data cluster n is used or free
// as FAT entry n says.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recoverydiags.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "fs/fat/support_fat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

// The layout and the allocation of a FAT image, read from its boot sector
// and first FAT.
struct TFatLayout {
    uint32_t dataStart = 0;  // first sector of cluster 2
    uint32_t sectorsPerCluster = 0;
    uint32_t clusterCount = 0;
    std::vector<bool> used;  // by cluster number
};

TFatLayout ReadLayout(const std::vector<uint8_t>& image) {
    const uint8_t* boot = image.data();
    TFatLayout layout;
    const uint32_t bytesPerSector = GetLE16(boot + 11);
    layout.sectorsPerCluster = boot[13];
    const uint32_t reserved = GetLE16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootSectors = (GetLE16(boot + 17) * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint32_t total = GetLE16(boot + 19) != 0 ? GetLE16(boot + 19) : GetLE32(boot + 32);
    const uint32_t fatSectors = GetLE16(boot + 22) != 0 ? GetLE16(boot + 22) : GetLE32(boot + 36);
    layout.dataStart = reserved + fats * fatSectors + rootSectors;
    layout.clusterCount = (total - layout.dataStart) / layout.sectorsPerCluster;
    const uint8_t* fat = boot + static_cast<size_t>(reserved) * bytesPerSector;
    layout.used.assign(layout.clusterCount + 2, false);
    for (uint32_t n = 2; n < layout.clusterCount + 2; ++n) {
        uint32_t entry;
        uint32_t bad;
        if (layout.clusterCount < 4085) {
            const uint16_t pair = GetLE16(fat + n * 3 / 2);
            entry = (n % 2 == 0 ? pair : pair >> 4) & 0xFFF;
            bad = 0xFF7;
        } else if (layout.clusterCount < 65525) {
            entry = GetLE16(fat + n * 2);
            bad = 0xFFF7;
        } else {
            entry = GetLE32(fat + n * 4) & 0x0FFFFFFF;
            bad = 0x0FFFFFF7;
        }
        layout.used[n] = entry != 0 && entry != bad;
    }
    return layout;
}

class FatDiagsMap : public ::testing::TestWithParam<const char*> {};

TEST_P(FatDiagsMap, MetadataAndClustersAsTheFATSays) {
    TFileSystemRegistrySnapshot snapshot;
    registerFATFileSystem();
    TTempDir dir;
    const std::string path = UnpackImage(GetParam(), dir);
    ASSERT_FALSE(path.empty());
    const TFatLayout layout = ReadLayout(ReadWholeFile(path));
    TImageDisk disk(path);
    disk.setWholePhysicalDisk(false);  // a volume of its own, not a partitioned disk

    std::map<int64_t, TDiskBlockKind> scanned;
    std::map<int64_t, bool> reportedMetadata;
    TRecoveryDiags diags;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind kind, int64_t block) {
        scanned[block] = kind;
        reportedMetadata[block] = reportedMetadata[block] || kind == dbkMetadata;
    };
    diags.setDisk(&disk);
    diags.automount();
    diags.startScan();

    int used = 0;
    int free = 0;
    for (int64_t b = 0; b < layout.dataStart; ++b) {
        ASSERT_EQ(scanned[b], dbkMetadata) << "block " << b << " before the data area";
        ASSERT_TRUE(reportedMetadata[b]) << "block " << b;
    }
    for (uint32_t n = 2; n < layout.clusterCount + 2; ++n) {
        const TDiskBlockKind expected = layout.used[n] ? dbkUsed : dbkFree;
        (layout.used[n] ? used : free) += 1;
        for (uint32_t s = 0; s < layout.sectorsPerCluster; ++s) {
            const int64_t b = layout.dataStart + (n - 2) * layout.sectorsPerCluster + s;
            ASSERT_EQ(scanned[b], expected) << "cluster " << n << ", block " << b;
        }
    }
    // The images hold files and free space both, so the map is no constant.
    EXPECT_GT(used, 0);
    EXPECT_GT(free, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, FatDiagsMap,
                         ::testing::Values("fat12.img", "fat16.img", "fat32.img"));

}  // namespace
