// Wiping a selection through the engine on a copy of a FAT image made by
// mkfs.fat and mtools: two deleted files (their entries and long-name
// entries keep only the deletion mark) and two carved items (the first
// block of one lying in free space is overwritten; the other starts in a
// live file's cluster and is refused). Every other byte of the image stays
// as it was, and the wipe report names each item with its result.
#include <gtest/gtest.h>

#include <filesystem>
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
        } else {
            text = key;
        }
    }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(TRecoveryStatistic*) override {}
};

TEST(WipeThroughTheEngine, DeletedFatEntriesAndCarvedItemsChangeNothingElse) {
    TFileSystemRegistrySnapshot registry;
    registerFATFileSystem();
    kvtest::TTempDir dir;
    const std::string original = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(original.empty());
    const std::string work = dir.file("work.img");
    fs::copy_file(original, work);
    const std::vector<uint8_t> before = kvtest::ReadWholeFile(original);

    struct Deleted {
        const char* path;
        int64_t entry = 0;
    };
    std::vector<Deleted> deleted = {{"Deleted_file_one.txt"}, {"DIR1/Deleted_file_two.bin"}};
    int64_t freeBlock = 0;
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
        TVolumeItemList items(8);
        for (Deleted& d : deleted) {
            TVolumeItem* item = kvtest::FindItem(engine.getRootItem(), d.path);
            ASSERT_NE(item, nullptr) << d.path;
            ASSERT_TRUE(item->hasStatus(DELETED));
            d.entry = item->getFSEntryOffset();
            items.Add(item);
        }
        // Carved files: one where the first deleted file's data lies (free
        // space), one at the start of a live file.
        freeBlock =
            kvtest::FindItem(engine.getRootItem(), "Deleted_file_one.txt")->getFirstDataBlock();
        liveBlock =
            kvtest::FindItem(engine.getRootItem(), "In_the_last_cluster.txt")->getFirstDataBlock();
        ASSERT_GT(freeBlock, 0);
        ASSERT_GT(liveBlock, 0);
        TRawVolumeItem carvedFree("carved_free.txt", volume, 1800, freeBlock * 512, freeBlock);
        TRawVolumeItem carvedLive("carved_live.txt", volume, 1000, liveBlock * 512, liveBlock);
        items.Add(&carvedFree);
        items.Add(&carvedLive);

        TWipeParams* params = engine.getWipeParams();
        params->WipeMethod = 0;
        params->CreateReport = true;
        params->ReportStream = &report;
        engine.doWipe(items);
        EXPECT_TRUE(carvedFree.hasStatus(WIPED));
        EXPECT_FALSE(carvedLive.hasStatus(WIPED));
    }

    const std::vector<uint8_t> after = kvtest::ReadWholeFile(work);
    ASSERT_EQ(after.size(), before.size());
    std::vector<uint8_t> expected = before;
    for (const Deleted& d : deleted) {
        // The long-name entries (two for these names) and the short entry.
        for (int64_t at = d.entry - 64; at <= d.entry; at += 32) {
            EXPECT_EQ(after[at], 0xE5) << "the deletion mark stays at " << at;
            std::fill(expected.begin() + at + 1, expected.begin() + at + 32, 0);
        }
    }
    const auto freeAt = expected.begin() + freeBlock * 512;
    ASSERT_FALSE(std::all_of(freeAt, freeAt + 512, [](uint8_t b) { return b == 0; }));
    std::fill(freeAt, freeAt + 512, 0);
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != expected[i]) {
            FAIL() << "byte " << i << " is " << int(after[i]) << ", expected " << int(expected[i]);
        }
    }

    const std::string text(reinterpret_cast<const char*>(report.Memory()),
                           static_cast<size_t>(report.Size()));
    // The dates are local time: only the names, sizes and results are fixed.
    for (const char* line : {"Deleted_file_one.txt|1800|", "Deleted_file_two.bin|7000|"}) {
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(text.find('\n', at) - 6, 6), "|wiped") << text;
    }
    EXPECT_NE(text.find("carved_free.txt|1800|notAvailable|wiped"), std::string::npos) << text;
    EXPECT_NE(text.find("carved_live.txt|1000|notAvailable|wipeerror"), std::string::npos) << text;
}

}  // namespace
