// The lost-files scan that saves the carved files as it finds them: the same
// folders, names and bytes as a save of the result tree after the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "disks/imagedisk.h"

using namespace kv;
using namespace kvtest;

namespace {

// Every file below the folder by its path relative to it.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), folder).string()] =
                ReadWholeFile(entry.path().string());
        }
    }
    return files;
}

}  // namespace

TEST(CarvingScanSave, SavesWhatASaveAfterTheScanSaves) {
    TTempDir dir;
    const std::string path = UnpackFixture("carving/pictures", "pictures.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    TRecovery& engine = h.engine();

    engine.FSaveFolder = dir.file("during");
    engine.FSaveWhileScanning = true;
    h.Scan();
    const size_t carved = h.Carved().size();
    ASSERT_GT(carved, 10u);
    EXPECT_EQ(engine.ProcessedFiles, static_cast<int64_t>(carved));
    EXPECT_EQ(engine.getSaveParams()->ErrorCount, 0);

    engine.FSaveWhileScanning = false;
    engine.FSaveFolder = dir.file("after");
    TVolumeItemList everything;
    TVolumeItem* root = engine.getRootItem();
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        everything.Add(root->getChild(i, true));
    }
    engine.doSave(everything);
    ASSERT_EQ(engine.ProcessedFiles, static_cast<int64_t>(carved));

    const auto during = Tree(dir.file("during"));
    EXPECT_EQ(during.size(), carved);
    EXPECT_TRUE(during == Tree(dir.file("after")));
}
