/*
 * Checks the parameter objects an operation carries: what a fresh one holds, what reset() drops or
 * keeps, how the pattern buffer is filled for each wipe method, and the names of the scan types.
 * Fields fall into two groups: settings the caller makes before a run, and running state that a
 * run fills in; reset() clears the second group only. The tests set fields by hand and read them
 * back, without a disk or a thread. Each buffer is a local vector declared before the object that
 * points into it, so the pointer stays valid as long as the object does.
 */
#include "engine/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace kv;

TEST(Params, ConstructorDefaults) {
    const TRecoveryOptions opts = ropt_AutoRename | ropt_AutoSkipBadBlocks;

    TGeneralParams general(opts);
    EXPECT_EQ(general.Options, opts);
    EXPECT_TRUE(general.Recursive);
    EXPECT_FALSE(general.OnProgress);
    EXPECT_FALSE(general.OnCheckCancel);
    EXPECT_FALSE(general.OnItemStart);
    EXPECT_FALSE(general.OnItemDone);
    EXPECT_STREQ(general.ClassName(), "TGeneralParams");

    TCalcOverAllSizeParams calc(opts);
    EXPECT_EQ(calc.Options, opts);
    EXPECT_TRUE(calc.Recursive);
    EXPECT_STREQ(calc.ClassName(), "TCalcOverAllSizeParams");

    std::vector<uint8_t> buffer(4096);
    TSaveParams save(buffer.data(), 4096, opts);
    // The object points at the caller's bytes and makes no copy, so the caller has to keep the
    // buffer alive.
    EXPECT_EQ(save.Buffer, buffer.data());
    EXPECT_EQ(save.BufferSize, 4096);
    EXPECT_FALSE(save.OnCheckDiskSpace);
    EXPECT_FALSE(save.OnConfirmOverwrite);
    EXPECT_STREQ(save.ClassName(), "TSaveParams");

    TWipeParams wipe(buffer.data(), 4096, opts);
    EXPECT_FALSE(wipe.CreateReport);
    EXPECT_EQ(wipe.ReportStream, nullptr);
    EXPECT_EQ(wipe.ReportWriter, nullptr);
    EXPECT_EQ(wipe.ChunkSize, 1048576);
    EXPECT_EQ(wipe.WipeMethod, 2);
    EXPECT_EQ(wipe.PatternBuffer, buffer.data());
    EXPECT_EQ(wipe.PatternBufferSize, 4096);
    // An ASSERT, since the fill below writes through this pointer.
    ASSERT_NE(wipe.SecondBuffer, nullptr);
    EXPECT_EQ(TWipeParams::SecondBufferSize, 262140);
    // The whole second buffer is usable (the sanitizer build checks the bounds).
    std::fill_n(wipe.SecondBuffer.get(), TWipeParams::SecondBufferSize, uint8_t{0x5A});
    EXPECT_EQ(wipe.SecondBuffer[TWipeParams::SecondBufferSize - 1], 0x5A);
    EXPECT_FALSE(wipe.OnProgress);
    EXPECT_FALSE(wipe.OnItemStart);
}

TEST(Params, ResetClearsRunningStateAndKeepsSettings) {
    std::vector<uint8_t> buffer(64);
    TWipeParams wipe(buffer.data(), 64, ropt_AutoRename);
    int progressCalls = 0;
    wipe.OnProgress = [&](TBaseObject*, TGeneralParams*) { ++progressCalls; };
    // Every setting here gets a value other than its default (method 1 against 2, chunk 8388608
    // against 1048576), so a reset that merely restored the defaults would be noticed.
    wipe.Recursive = false;
    wipe.WipeMethod = 1;
    wipe.CreateReport = true;
    wipe.ChunkSize = 8388608;
    wipe.ReportHeader = "head";
    wipe.ReportFooter = "foot";
    // The address is kept to tell later whether reset() left the same allocation in place or made
    // a new one.
    uint8_t* second = wipe.SecondBuffer.get();
    // Running state.
    wipe.Cancelled = true;
    wipe.Progress = 50.0;
    wipe.CurrentName = "x";
    wipe.ProcessedBytes = 7;
    wipe.ProcessedFiles = 3;
    wipe.RecursionDepth = 12;
    wipe.Unwinding = true;
    wipe.ReportDate = "01-02-2024 10-11-12";
    wipe.FoldersWiped = {1, 2};
    wipe.FilesWiped = {3, 4};

    wipe.reset();

    EXPECT_FALSE(wipe.Cancelled);
    // The idle value is -1, not 0, which keeps it apart from a run that stands at 0 percent.
    EXPECT_EQ(wipe.Progress, -1.0);
    EXPECT_EQ(wipe.CurrentItem, nullptr);
    EXPECT_TRUE(wipe.CurrentName.empty());
    EXPECT_EQ(wipe.ProcessedBytes, 0);
    EXPECT_EQ(wipe.ProcessedFiles, 0);
    EXPECT_EQ(wipe.RecursionDepth, 0);
    EXPECT_FALSE(wipe.Unwinding);
    EXPECT_TRUE(wipe.ReportDate.empty());
    EXPECT_EQ(wipe.FoldersWiped[0] + wipe.FoldersWiped[1], 0);
    EXPECT_EQ(wipe.FilesWiped[0] + wipe.FilesWiped[1], 0);

    EXPECT_EQ(wipe.Options, ropt_AutoRename);
    EXPECT_FALSE(wipe.Recursive);
    EXPECT_EQ(wipe.WipeMethod, 1);
    EXPECT_TRUE(wipe.CreateReport);
    EXPECT_EQ(wipe.ChunkSize, 8388608);
    EXPECT_EQ(wipe.ReportHeader, "head");
    EXPECT_EQ(wipe.ReportFooter, "foot");
    EXPECT_EQ(wipe.PatternBuffer, buffer.data());
    EXPECT_EQ(wipe.SecondBuffer.get(), second);
    // Calling an empty std::function throws, hence the ASSERT before the call. The count of 1 then
    // shows that the very callback set above survived.
    ASSERT_TRUE(wipe.OnProgress);
    wipe.OnProgress(nullptr, &wipe);
    EXPECT_EQ(progressCalls, 1);

    TSaveParams save(buffer.data(), 64, 0);
    // DestinationFolder is a setting and must survive; CurrentFolder and ErrorCount belong to the
    // run and must go.
    save.DestinationFolder = "/dest/";
    save.CurrentFolder = "/dest/sub/";
    save.ErrorCount = 5;
    save.reset();
    EXPECT_TRUE(save.CurrentFolder.empty());
    EXPECT_EQ(save.ErrorCount, 0);
    EXPECT_EQ(save.DestinationFolder, "/dest/");
    EXPECT_EQ(save.Buffer, buffer.data());

    TCalcOverAllSizeParams calc(0);
    calc.TotalBytes = 1;
    calc.FileCount = 2;
    calc.FolderCount = 3;
    calc.reset();
    EXPECT_EQ(calc.TotalBytes + calc.FileCount + calc.FolderCount, 0);

    // Reset through the base class reaches the descendant's own state.
    TGeneralParams& base = save;
    save.ErrorCount = 9;
    base.reset();
    EXPECT_EQ(save.ErrorCount, 0);
}

TEST(Params, PreparePatternPerMethod) {
    // 0x11 is a value that neither method 0 nor method 2 writes, so a byte the fill missed would
    // show.
    std::vector<uint8_t> buffer(100000, 0x11);
    TWipeParams wipe(buffer.data(), static_cast<int64_t>(buffer.size()), 0);

    wipe.WipeMethod = 0;
    wipe.preparePattern();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));

    wipe.WipeMethod = 2;
    wipe.preparePattern();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAA; }));

    wipe.WipeMethod = 1;
    wipe.preparePattern();
    // Random bytes: nearly every value occurs, and two fills differ.
    std::set<uint8_t> seen(buffer.begin(), buffer.end());
    // Among 100000 random bytes all 256 values are to be expected; asking for more than 200 leaves
    // ample room for chance yet rules out a constant or short repeating pattern.
    EXPECT_GT(seen.size(), 200u);
    const std::vector<uint8_t> first = buffer;
    wipe.preparePattern();
    EXPECT_NE(first, buffer);

    // An unknown method leaves the buffer alone.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0x33});
    wipe.WipeMethod = 7;
    wipe.preparePattern();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x33; }));

    // Only PatternBufferSize bytes are touched; an odd size is filled exactly.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    // 13 is no multiple of 2, 4 or 8: a fill by whole 8-byte words would stop at 8 or run on to
    // 16.
    wipe.PatternBufferSize = 13;
    wipe.WipeMethod = 1;
    wipe.preparePattern();
    EXPECT_TRUE(std::all_of(buffer.begin() + 13, buffer.end(), [](uint8_t b) { return b == 0; }));
    wipe.WipeMethod = 2;
    wipe.preparePattern();
    // Index 12 is the last byte inside the size and index 13 the first one outside it.
    EXPECT_EQ(buffer[12], 0xAA);
    EXPECT_EQ(buffer[13], 0);

    // Without a pattern buffer nothing happens.
    TWipeParams none(nullptr, 4096, 0);
    none.WipeMethod = 2;
    // The size still says 4096, so the null pointer itself has to stop the fill. Not crashing is
    // the whole check.
    none.preparePattern();
}

TEST(Params, ScanTypeNames) {
    EXPECT_STREQ(ScanTypeName(scanBrowse), "scanBrowse");
    EXPECT_STREQ(ScanTypeName(scanLostVolumes), "scanLostVolumes");
    EXPECT_STREQ(ScanTypeName(scanDiskTools), "scanDiskTools");
    // A value without a name gives an empty string and not a null pointer; EXPECT_STREQ tells the
    // two apart.
    EXPECT_STREQ(ScanTypeName(static_cast<TScanType>(7)), "");
}
