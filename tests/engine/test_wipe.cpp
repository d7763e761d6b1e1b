// The engine's wipe of a selection: the report with its head, item lines,
// counters and tail, the method that falls back to toggle bits, a cancel
// during the wipe, and no report unless asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/stream.h"
#include "support_engine.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::TFakeItem;

namespace {

// A found item whose wipe succeeds or fails as the test says; a folder wipes
// its children first.
class TWipeFake : public TFakeItem {
public:
    TWipeFake(const std::string& name, TVolume* volume, bool folder, int64_t size, bool fails,
              uint32_t date = 0)
        : TFakeItem(name, volume, folder, size, 0, date), fails_(fails) {}

    // The lambda does the wiping, and wipeFoundItem wraps it with the work common to all items.
    // The call is counted before that, so wipes shows whether the engine reached the item even if
    // its wipe fails.
    int32_t wipe(TWipeParams& params) override {
        ++wipes;
        return wipeFoundItem(params, [this, &params] {
            if (isContainer()) {
                // ItemWiped = 0 means success. A folder reports it only if wipeChildItems returns
                // true; otherwise the value it had before stays.
                if (wipeChildItems(params)) {
                    params.ItemWiped = 0;
                }
                return;
            }
            if (!fails_) {
                params.ItemWiped = 0;
                ++params.ProcessedFiles;
                params.ProcessedBytes += getSize();
                // Pretends that one block of 512 bytes was overwritten, whatever the item's size.
                // The Item counters feed the item's own data line, the others the totals at the
                // end of the report.
                params.ItemBytesOverwritten += 512;
                params.BytesOverwritten += 512;
            } else {
                // A failed item leaves ItemWiped alone and counts one kept block, which gives
                // "data 0|1" in its report line. Its size is not added to ProcessedBytes.
                ++params.ItemBlocksKept;
                ++params.BlocksKept;
            }
        });
    }
    int wipes = 0;

private:
    bool fails_;
};

// Supplies short templates for the report texts that take values. Any other key comes back with
// "core_" in front, so the expected lines show exactly which key the engine asked for.
class TWipeListener : public kvtest::TRecordingListener {
public:
    void RecoveryTranslate(const std::string& key, std::string& text) override {
        static const std::map<std::string, std::string> texts = {
            {"wipe_volume", "Volume %s"},
            {"wipe_deletiondate", "Date %s"},
            {"wipe_method", "Method %s"},
            {"wipe_folderentry", "D %s|%s|%s"},
            {"wipe_fileentry", "F %s|%d|%s|%s"},
            {"wipe_totalbytesprocessed", "Bytes %d"},
            {"wipe_totalitemsprocessed", "Items %d"},
            {"wipe_itemdata", "  data %d|%d"},
            {"wipe_totaldata", "Data %d|%d"},
            {"wipe_files", "Files %d"},
            {"wipe_folders", "Folders %d"},
        };
        auto it = texts.find(key);
        text = it != texts.end() ? it->second : "core_" + key;
    }
    bool RecoveryProgress(double percent) override {
        // The base call records the percentage first, so the size already includes the current
        // call. With cancelAtProgress = 3, calls 1 and 2 return true and every call from the third
        // on returns false.
        TRecordingListener::RecoveryProgress(percent);
        return !(cancelAtProgress > 0 && static_cast<int>(progress.size()) >= cancelAtProgress);
    }
    int cancelAtProgress = 0;  // 0: never
};

class EngineWipe : public ::testing::Test {
protected:
    // The readers have to be registered before openDiskAsVolume, which needs them to recognise the
    // "SIG" at the start of the disk. ASSERT macros cannot be used in a constructor, so a null
    // volume is checked in the test itself.
    EngineWipe() {
        kvtest::RegisterBlindReaders(&mountLog);
        kvtest::RegisterSignatureReader(fsEXT2, "SIG", 0, &mountLog);
        engine.setListener(&listener);
        EXPECT_TRUE(engine.setDisk(&disk));
        engine.openDiskAsVolume(true);
        volume = engine.getAnalyseVolume();
        params = engine.getWipeParams();
        params->ReportStream = &stream;
        params->ReportHeader = "HEAD";
        params->ReportFooter = "FOOT";
    }
    static std::vector<uint8_t> image() {
        std::vector<uint8_t> bytes(64 * 512, 0);
        std::memcpy(bytes.data(), "SIG", 3);
        return bytes;
    }
    // The fixture owns the item; lists and tests only hold the raw pointer, which stays valid
    // until the fixture goes.
    TWipeFake* item(const std::string& name, bool folder, int64_t size, bool fails,
                    uint32_t date = 0) {
        owned.push_back(std::make_unique<TWipeFake>(name, volume, folder, size, fails, date));
        return owned.back().get();
    }
    std::vector<std::string> lines() {
        std::string text(reinterpret_cast<const char*>(stream.Memory()),
                         static_cast<size_t>(stream.Size()));
        std::vector<std::string> result;
        std::istringstream in(text);
        // getline adds no empty entry after a final line break, so the line counts in the tests do
        // not include one.
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    TFileSystemRegistrySnapshot keep;
    kvtest::TMountLog mountLog;
    kvtest::TBufferDisk disk{image(), 512};
    kvtest::TManualClock clock = [] {
        kvtest::TManualClock c;
        c.step = 3000000;
        return c;
    }();
    TWipeListener listener;
    TMemoryStream stream;
    TRecovery engine{clock.clock()};
    // Freed before the engine takes its volume away.
    std::vector<std::unique_ptr<TWipeFake>> owned;
    TVolume* volume = nullptr;
    TWipeParams* params = nullptr;
};

TEST_F(EngineWipe, ReportListsEachItemAndTheCounts) {
    ASSERT_NE(volume, nullptr);
    params->CreateReport = true;
    params->WipeMethod = 7;  // unknown: toggle bits
    TWipeFake* folder = item("dir", true, 0, false);
    // This child is not kept in owned and not put in the list: the folder alone holds it, and the
    // wipe reaches it through wipeChildItems.
    folder->addChild(new TWipeFake("in.txt", volume, false, 5, false, 1600000000));
    TVolumeItemList list;
    list.Add(folder);
    list.Add(item("bad.bin", false, 9, true));
    list.Add(item("ok.bin", false, 3, false));
    engine.doWipe(list);

    EXPECT_EQ(params->WipeMethod, 2);
    EXPECT_EQ(static_cast<uint8_t>(params->PatternBuffer[0]), 0xAA);
    // ReportDate uses dashes throughout, unlike the date line inside the report, which has slashes
    // and colons.
    EXPECT_TRUE(
        std::regex_match(params->ReportDate, std::regex(R"(\d\d-\d\d-\d{4} \d\d-\d\d-\d\d)")))
        << params->ReportDate;
    const std::vector<std::string> got = lines();
    // Seven lines are checked one by one and 24 as a block. This has to be an ASSERT, since the
    // indexes and begin() + 7 below would run past the end of a shorter report.
    ASSERT_EQ(got.size(), 31u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "HEAD");
    EXPECT_EQ(got[2], "Volume " + volume->getName());
    EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(Date \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
        << got[3];
    EXPECT_EQ(got[5], "Method core_wipe_methodtogglebits");
    EXPECT_EQ(got[6], "core_wipe_oslimits");
    const std::vector<std::string> rest(got.begin() + 7, got.end());
    // The child's lines come before its folder's, because the folder is finished last. Bytes 8 is
    // 5 + 3 and Items 2 leaves out the folder and the failed file. Data 1024|1 is two wiped files
    // of 512 bytes each and the one block kept by bad.bin.
    const std::vector<std::string> expected = {
        "",
        "",
        "F in.txt|5|" + UnixTimeToText(1600000000) + "|core_wiped",
        "  data 512|0",
        "D dir|core_notAvailable|core_wiped",
        "F bad.bin|9|core_notAvailable|core_wipeerror",
        "  data 0|1",
        "F ok.bin|3|core_notAvailable|core_wiped",
        "  data 512|0",
        "",
        "",
        "Bytes 8",
        "Items 2",
        "Data 1024|1",
        "",
        "core_wipe_deleteditems",
        "Files 2",
        "Folders 1",
        "",
        "core_wipe_skippedAndErrorItems",
        "Files 1",
        "Folders 0",
        "",
        "FOOT",
    };
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(engine.ProcessedFiles, 2);
    EXPECT_EQ(engine.ProcessedBytes, 8);
    // The writer exists only during the run; the params outlive it and must not keep a pointer to
    // it.
    EXPECT_EQ(params->ReportWriter, nullptr);
}

TEST_F(EngineWipe, CancelStopsAtTheNextCheckAndIsReported) {
    params->CreateReport = true;
    TVolumeItemList list;
    TWipeFake* first = item("a", false, 1, false);
    TWipeFake* second = item("b", false, 1, false);
    list.Add(first);
    list.Add(second);
    // The count and the first item's end go through; the answer after it stops.
    engine.doWipe(list);
    // The first run only measures how many progress calls a full wipe makes, so the test does not
    // depend on a fixed number. The fakes can be wiped again.
    const size_t progressOfOneRun = listener.progress.size();
    // The listener compares cancelAtProgress with the size of this list, so it must start from
    // zero again. The stream is cleared so that lines() sees only the second report.
    listener.progress.clear();
    stream.Clear();
    first->wipes = second->wipes = 0;
    // Stops at the last call but one: if a full run makes 4 calls, the third returns false. By
    // then the first item is done and the second has not been started.
    listener.cancelAtProgress = static_cast<int>(progressOfOneRun) - 1;
    engine.doWipe(list);

    EXPECT_EQ(first->wipes, 1);
    EXPECT_EQ(second->wipes, 0);
    EXPECT_TRUE(engine.isCancelled());
    const std::vector<std::string> got = lines();
    auto at = std::find(got.begin(), got.end(), "core_reportcancel");
    ASSERT_NE(at, got.end());
    EXPECT_EQ(*(at - 1), "");
    EXPECT_EQ(*(at + 1), "");
}

// The stream, header and footer are set by the fixture, so only CreateReport keeps the report from
// being written. The item is still wiped, but FilesWiped stays 0 without a report.
TEST_F(EngineWipe, NoReportUnlessAsked) {
    TVolumeItemList list;
    TWipeFake* one = item("a", false, 1, false);
    list.Add(one);
    engine.doWipe(list);
    EXPECT_EQ(one->wipes, 1);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_TRUE(params->ReportDate.empty());
    EXPECT_EQ(params->FilesWiped[1], 0);
}

// Does without the fixture, whose constructor opens a volume. The item has a volume of its own,
// yet the engine has none open, and that alone must keep doWipe from touching the item.
TEST(EngineWipeNoVolume, DoesNothing) {
    TRecovery engine;
    kvtest::TPatternDisk disk(16);
    kvtest::TFakeVolume volume(&disk);
    TWipeFake one("a", &volume, false, 1, false);
    TVolumeItemList list;
    list.Add(&one);
    engine.doWipe(list);
    EXPECT_EQ(one.wipes, 0);
}

}  // namespace
