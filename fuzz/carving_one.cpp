// The lost-files scan with the carving analyser built with one file-type
// analyser, over a small hostile disk, then the carved files read as a save
// reads them. With one analyser at each block the scan is quick, so each
// analyser's walk through its format gets the fuzzer's time that the
// all-analyser target (carving) spends on matching signatures.
//
// Input: byte 0 picks the analyser (modulo their count, in the carving
// analyser's order), the rest is the sparse disk (see fuzzdisk.h).
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("KV_FUZZ_LIST_ANALYSERS") != nullptr) {
        listAnalysers();
        std::exit(0);
    }
    kvfuzz::InitFuzzProcess();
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
    kv::TRecovery engine;
    if (!engine.setDisk(&disk)) {
        return 0;
    }
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsRaw);
    // An odd disk byte 0 tries the analyser at every block, as with the
    // signature pre-selection switched off.
    engine.setOption(size > 1 && data[1] % 2 == 0, kv::ropt_UseSigMatcherInRawAnalyser);
    engine.setOption(true, kv::ropt_TextAnalyser);
    engine.doScan();
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 2000;
    limits.maxBytesTotal = 4 << 20;
    if (engine.getRootItem() != nullptr) {
        kvfuzz::WalkTree(engine.getRootItem(), limits);
    }
    engine.setDisk(nullptr);
    return 0;
}
