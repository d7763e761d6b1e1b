// Wiping a selection through the engine on a copy of a FAT image made by
// mkfs.fat and mtools: deleted files and a deleted folder (their data
// clusters overwritten, their entries and long-name entries keeping only the
// deletion mark) and carved items (one in free space, overwritten whole; one
// that runs from free space into live files, overwritten where it is free;
// one that starts in a live file's cluster and is refused). Afterwards no
// piece of the deleted data is left in the image, every live file still has
// the content the tools wrote, and only free clusters and the wiped entries
// changed. The wipe report names each item with its result and figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carving/rawanalyser.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/stream.h"
#include "fs/fat/fat.h"
#include "fs/fat/support_fat.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

class TReportListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryItemStatus(const std::string&) override {}
    TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override {
        if (key == "wipe_fileentry") {
            text = "%s|%d|%s|%s";
        } else if (key == "wipe_folderentry") {
            text = "%s|%s|%s";
        } else if (key == "wipe_itemdata") {
            text = "data %d|%d";
        } else if (key == "wipe_totaldata") {
            text = "total data %d|%d";
        } else {
            text = key;
        }
    }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(TRecoveryStatistic*) override {}
};

// True when a piece of needle of at least 64 bytes that is not one byte
// repeated lies anywhere in the image.
bool AnyPieceFound(const std::vector<uint8_t>& image, const std::vector<uint8_t>& needle) {
    constexpr size_t kPiece = 64;
    for (size_t at = 0; at + kPiece <= needle.size(); at += kPiece) {
        const auto first = needle.begin() + static_cast<long>(at);
        const auto last = first + kPiece;
        if (std::all_of(first, last, [&](uint8_t b) { return b == *first; })) {
            continue;
        }
        if (std::search(image.begin(), image.end(), std::boyer_moore_searcher(first, last)) !=
            image.end()) {
            return true;
        }
    }
    return false;
}

std::string ReportText(TMemoryStream& report) {
    return std::string(reinterpret_cast<const char*>(report.Memory()),
                       static_cast<size_t>(report.Size()));
}

TEST(WipeThroughTheEngine, DeletedAndCarvedDataGoesAndNoLiveFileChanges) {
    TFileSystemRegistrySnapshot registry;
    registerFATFileSystem();
    kvtest::TTempDir dir;
    const std::string original = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(original.empty());
    const std::string work = dir.file("work.img");
    fs::copy_file(original, work);
    const std::vector<uint8_t> before = kvtest::ReadWholeFile(original);
    const std::vector<kvtest::TFixtureEntry> manifest = kvtest::FixtureFiles("fat16.img");

    // What the deleted files whose clusters the tools left alone hold.
    std::map<std::string, std::vector<uint8_t>> deletedData;
    int64_t liveBlock = 0;
    TMemoryStream report;
    {
        kvtest::TFileDisk disk(work);
        TReportListener listener;
        TRecovery engine;
        engine.setListener(&listener);
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.openDiskAsVolume(true);
        ASSERT_EQ(engine.getAnalyseVolumeFSType(), fsFAT);
        TVolume* volume = engine.getAnalyseVolume();
        TVolumeItem* root = engine.getRootItem();
        // Every item is found before any data is read: reading a deleted
        // file lists the live files of the folders not yet opened.
        std::vector<TVolumeItem*> deleted;
        for (const char* path :
             {"Deleted_file_one.txt", "DIR1/Deleted_file_two.bin", "Deleted_folder"}) {
            deleted.push_back(kvtest::FindItem(root, path));
            ASSERT_NE(deleted.back(), nullptr) << path;
        }
        std::map<std::string, TVolumeItem*> byPath;
        kvtest::CollectTree(root, "", byPath);
        for (const kvtest::TFixtureEntry& e : manifest) {
            if (!e.deleted || e.folder || e.md5 == "-") {
                continue;
            }
            TVolumeItem* item = byPath[kvtest::ShownPath(e.path)];
            ASSERT_NE(item, nullptr) << e.path;
            std::vector<uint8_t> content;
            ASSERT_TRUE(kvtest::ReadAll(item, content));
            ASSERT_EQ(kvtest::Md5Hex(content), e.md5) << e.path;
            ASSERT_TRUE(AnyPieceFound(before, content)) << e.path;
            deletedData[e.path] = content;
        }
        ASSERT_EQ(deletedData.size(), 3u);

        const int64_t oneBlock = deleted[0]->getFirstDataBlock();
        const int64_t twoBlock = deleted[1]->getFirstDataBlock();
        liveBlock = kvtest::FindItem(root, "In_the_last_cluster.txt")->getFirstDataBlock();
        ASSERT_GT(oneBlock, 0);
        ASSERT_GT(twoBlock, 0);
        ASSERT_GT(liveBlock, 0);
        // Carved files: one in the free clusters of the first deleted file;
        // one that starts in the second's and runs on into live files; one
        // at the start of a live file.
        TRawVolumeItem carvedFree("carved_free.txt", volume, 1800, oneBlock * 512, oneBlock);
        TRawVolumeItem carvedRun("carved_run.bin", volume, 262144, twoBlock * 512, twoBlock);
        TRawVolumeItem carvedLive("carved_live.txt", volume, 1000, liveBlock * 512, liveBlock);
        TVolumeItemList items(8);
        for (TVolumeItem* item : deleted) {
            ASSERT_TRUE(item->hasStatus(DELETED));
            items.Add(item);
        }
        items.Add(&carvedFree);
        items.Add(&carvedRun);
        items.Add(&carvedLive);

        TWipeParams* params = engine.getWipeParams();
        params->WipeMethod = 0;
        params->CreateReport = true;
        params->ReportStream = &report;
        engine.doWipe(items);
        EXPECT_TRUE(carvedFree.hasStatus(WIPED));
        EXPECT_TRUE(carvedRun.hasStatus(WIPED));
        EXPECT_FALSE(carvedLive.hasStatus(WIPED));
        EXPECT_GT(params->BlocksKept, 0);
    }

    const std::vector<uint8_t> after = kvtest::ReadWholeFile(work);
    ASSERT_EQ(after.size(), before.size());
    // Nothing of the deleted files is left anywhere.
    for (const auto& [path, content] : deletedData) {
        EXPECT_FALSE(AnyPieceFound(after, content)) << path;
    }
    // Every live file still holds what the tools wrote.
    {
        kvtest::TMounted mounted = kvtest::MountDisk(std::make_unique<kvtest::TFileDisk>(work));
        ASSERT_TRUE(mounted.ok);
        int live = 0;
        for (const kvtest::TFixtureEntry& e : manifest) {
            if (e.deleted || e.folder) {
                continue;
            }
            TVolumeItem* item = kvtest::FindItem(mounted.root(), kvtest::ShownPath(e.path));
            ASSERT_NE(item, nullptr) << e.path;
            EXPECT_EQ(kvtest::ItemMd5(*item), e.md5) << e.path;
            ++live;
        }
        EXPECT_GE(live, 10);
    }
    // Only free clusters and cleared deleted entries changed.
    kvtest::TMounted originalVolume = kvtest::MountBytes(before);
    ASSERT_TRUE(originalVolume.ok);
    const TFATVolume& fv = *originalVolume.volume;
    const int64_t cs = fv.getAllocBlockSize();
    int64_t changedInFreeClusters = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) {
            continue;
        }
        const int64_t at = static_cast<int64_t>(i);
        if (at >= fv.VolDataOfs &&
            !originalVolume.volume->isAllocationBlockUsed((at - fv.clusterBase()) / cs)) {
            ++changedInFreeClusters;
            continue;
        }
        const size_t entry = i - i % 32;
        const bool clearedDeletedEntry = before[entry] == 0xE5 && after[entry] == 0xE5 &&
                                         std::all_of(after.begin() + static_cast<long>(entry) + 1,
                                                     after.begin() + static_cast<long>(entry) + 32,
                                                     [](uint8_t b) { return b == 0; });
        ASSERT_TRUE(clearedDeletedEntry) << "byte " << i << " changed";
    }
    EXPECT_GT(changedInFreeClusters, 0);
    // The live file's first block is as it was.
    EXPECT_TRUE(std::equal(after.begin() + liveBlock * 512, after.begin() + liveBlock * 512 + 512,
                           before.begin() + liveBlock * 512));

    const std::string text = ReportText(report);
    // The dates are local time: only the names, sizes, results and figures
    // are fixed. Clusters are 2048 bytes.
    for (const auto& [line, data] : std::vector<std::pair<std::string, std::string>>{
             {"Deleted_file_one.txt|1800|", "data 2048|0"},
             {"Deleted_file_two.bin|7000|", "data 8192|0"},
             {"Inner_file.txt|2100|", "data 4096|0"}}) {
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        const size_t end = text.find('\n', at);
        EXPECT_EQ(text.substr(end - 6, 6), "|wiped") << text;
        EXPECT_EQ(text.compare(end + 1, data.size(), data), 0) << text;
    }
    EXPECT_NE(text.find("carved_free.txt|1800|notAvailable|wiped\ndata 2048|0\n"),
              std::string::npos)
        << text;
    const size_t folder = text.find("Deleted_folder|");
    ASSERT_NE(folder, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find('\n', folder) - 6, 6), "|wiped") << text;
    EXPECT_NE(text.find("carved_live.txt|1000|notAvailable|wipeerror\ndata 0|2\n"),
              std::string::npos)
        << text;
    const size_t run = text.find("carved_run.bin|262144|notAvailable|wiped\ndata ");
    ASSERT_NE(run, std::string::npos) << text;
    EXPECT_EQ(text.find("total data "), text.rfind("total data ")) << text;
    EXPECT_NE(text.find("total data "), std::string::npos) << text;
}

}  // namespace
