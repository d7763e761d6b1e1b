// The lost-files scan with the carving analyser built with one file-type
// analyser, over a small hostile disk, then the carved files read as a save
// reads them. With one analyser at each block the scan is quick, so each
// analyser's walk through its format gets the fuzzer's time that the
// all-analyser target (carving) spends on matching signatures.
//
// Input: byte 0 picks the analyser (modulo their count, in the carving
// analyser's order), the rest is the sparse disk (see fuzzdisk.h).
// Under 200 runs per CPU-second: one input in six makes and frees an engine; each scan mounts.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "carving/rawanalyser.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

namespace {

constexpr uint64_t kDiskLimit = 1ull << 20;

size_t chosenRow = 0;

// With KV_FUZZ_LIST_ANALYSERS set the target prints each analyser's number
// and the file extensions of its types ("0 jpg jpeg") and ends: the seed
// maker gives each fixture the analysers of its extension.
void listAnalysers() {
    const auto& rows = kv::builtinStreamAnalysers();
    for (size_t i = 0; i < rows.size(); ++i) {
        std::printf("%zu", i);
        for (const kv::TMimeEntryRow& entry : rows[i].mimeEntries) {
            std::printf(" %s", entry.extension);
        }
        std::printf("\n");
    }
}

// The engine of each analyser, made when an input first picks it and kept for
// later inputs, as the program keeps its engine (and its carving analyser)
// for every scan: making and freeing one per input (its working buffer, the
// analyser's signature table) cost more than a small disk's scan. An input
// whose disk lists a multiple of 32 sectors (the seeds' counts vary: each
// analyser has seeds that do, about one in seventeen) or whose size is a
// multiple of 16 (what mutations vary) frees the engine after its scan, so
// that freeing stays within reach, and an input that fails there fails
// alone as well.
// Selecting a disk frees the last result tree.
std::map<size_t, std::unique_ptr<kv::TRecovery>>& Engines() {
    // Never destroyed as a static: FreeEngines frees what it holds.
    static auto* const engines = new std::map<size_t, std::unique_ptr<kv::TRecovery>>();
    return *engines;
}

// Frees the kept engines as the process exits, before the leak check: kept,
// their working buffers (4 MiB each, up to one engine an analyser) were
// scanned by that check for pointers, a tenth of a run that loads the seeds
// (about 0.5 CPU-seconds). Freed, they are still checked: what an engine
// leaves behind is found. On a thread of its own, as the exiting thread's
// own thread-local state (the log's line) is already gone.
void FreeEngines() {
    std::thread([] { Engines().clear(); }).join();
}

kv::TRecovery& Engine(size_t row) {
    std::unique_ptr<kv::TRecovery>& engine = Engines()[row];
    if (engine == nullptr) {
        engine = std::make_unique<kv::TRecovery>();
    }
    return *engine;
}

void ScanAndWalk(kv::TRecovery& engine, kvfuzz::TFuzzDisk& disk, bool sigMatcher) {
    if (!engine.setDisk(&disk)) {
        return;
    }
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsRaw);
    engine.setOption(sigMatcher, kv::ropt_UseSigMatcherInRawAnalyser);
    engine.setOption(true, kv::ropt_TextAnalyser);
    engine.doScan();
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 2000;
    limits.maxBytesTotal = 4 << 20;
    if (engine.getRootItem() != nullptr) {
        kvfuzz::WalkTree(engine.getRootItem(), limits);
    }
    engine.setDisk(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("KV_FUZZ_LIST_ANALYSERS") != nullptr) {
        listAnalysers();
        std::exit(0);
    }
    kvfuzz::InitFuzzProcess();
    // After the set-up above: exit handlers run in the reverse order of
    // their registration, so what it made is still there.
    std::atexit(FreeEngines);
    kv::registerRawAnalyserFactory([](kv::TRecovery* engine) {
        // The text analyser is made only on the user's request: here always.
        kv::TStreamAnalyserRow row = kv::builtinStreamAnalysers()[chosenRow];
        row.needsTextOption = false;
        return std::make_unique<kv::TRawAnalyser>(engine, std::vector{row});
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    chosenRow = data[0] % kv::builtinStreamAnalysers().size();
    kvfuzz::TFuzzDisk disk(data + 1, size - 1, kDiskLimit);
    // An odd disk byte 0 tries the analyser at every block, as with the
    // signature pre-selection switched off.
    ScanAndWalk(Engine(chosenRow), disk, size > 1 && data[1] % 2 == 0);
    if (disk.listedSectorCount() % 32 == 0 || size % 16 == 0) {
        Engines().erase(chosenRow);
    }
    return 0;
}
