#include "fuzzscan.h"

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fuzzdisk.h"
#include "fuzzenv.h"
#include "fuzztree.h"

namespace kvfuzz {

namespace {

constexpr int64_t kRangeStep = 64 << 10;

void setScanRange(kv::TRecovery& engine, uint32_t range) {
    const kv::TDisk& disk = *engine.getDisk();
    kv::TScanParams& params = *engine.getScanParams();
    switch (range) {
        case 1:
            params.setScanRangeOfs(disk, 0, kRangeStep);
            break;
        case 2:
            params.setScanRangeOfs(disk, kRangeStep, disk.getSize());
            break;
        case 3:
            params.setScanRangeOfs(disk, kRangeStep, 3 * kRangeStep);
            break;
        default:
            break;
    }
}

void setSwitches(kv::TRecovery& engine, bool other) {
    engine.setOption(other, kv::ropt_QuickScan | kv::ropt_OnlyRootItemsLostFileScan |
                                kv::ropt_DisableFATReverseLookupTable);
    engine.setOption(!other, kv::ropt_DetDelInLostFileScan);
}

}  // namespace

TScanChoice ReadScanChoice(const uint8_t* data, size_t size,
                           std::initializer_list<kv::TScanType> scans) {
    const uint8_t first = size > 0 ? data[0] : 0;
    TScanChoice choice;
    choice.scan = scans.begin()[((first >> 2) & 3) % scans.size()];
    choice.blockOffsetDetection = (first & 0x10) != 0;
    choice.otherSwitches = (first & 0x20) != 0;
    choice.range = first >> 6;
    return choice;
}

kv::TRecovery& ScanEngine() {
    // One engine for every input, as the program keeps one for every scan:
    // making one (its working buffer, its parameter objects) costs more than
    // the scan of a small disk. Selecting a disk frees the last result tree
    // and resets the scan range. The file-system scans run without the
    // carving analyser (every file-type analyser and the signature table),
    // and with a small read cache.
    static kv::TRecovery* const engine = [] {
        InitFuzzProcess();
        kv::registerRawAnalyserFactory({});
        auto* made = new kv::TRecovery();
        for (kv::TCacheSetting& setting : made->FCacheSettings) {
            setting = {64 << 10, 16 << 10};
        }
        return made;
    }();
    return *engine;
}

TScanChoice FuzzScan(kv::TFileSystemType type, const uint8_t* data, size_t size,
                     std::initializer_list<kv::TScanType> scans) {
    kv::TRecovery& engine = ScanEngine();
    const TScanChoice choice = ReadScanChoice(data, size, scans);
    if (choice.scan == kTargetScan) {
        return choice;
    }
    TFuzzDisk disk(data, size, kScanDiskLimit);
    if (!engine.setDisk(&disk)) {
        return choice;
    }
    engine.FScanType = choice.scan;
    engine.FFileSystems = kv::fileSystemBit(type);
    engine.getScanParams()->SkipUsedAllocBlocks = kv::scanSettingAuto;
    engine.setOption(choice.blockOffsetDetection, kv::ropt_AutoBlockOffsetDetection);
    setSwitches(engine, choice.otherSwitches);
    setScanRange(engine, choice.range);
    engine.doScan();
    TWalkLimits limits;
    limits.maxItems = 5000;
    limits.maxBytesTotal = 4 << 20;
    if (engine.getRootItem() != nullptr) {
        WalkTree(engine.getRootItem(), limits);
    }
    // Frees the result tree and the volumes found while the disk lives.
    engine.setDisk(nullptr);
    return choice;
}

}  // namespace kvfuzz
