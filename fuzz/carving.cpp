// The lost-files scan with the carving analyser and every file-type analyser
// built, over a hostile disk, then the carved files read as a save reads
// them. The engine runs the scan on its worker thread as for the user.
#include "carving/rawanalyser.h"
#include "engine/batchlistener.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

namespace {

// Whether the engine of this input builds its carving analyser with the text
// analyser, as kvrecover --text does.
bool withText = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvfuzz::InitFuzzProcess();
    kv::registerRawAnalyserFactory([](kv::TRecovery* made) {
        made->setOption(withText, kv::ropt_TextAnalyser);
        return std::make_unique<kv::TRawAnalyser>(made);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    // One input in four carves text too: text inside the files of other
    // types asks their analysers whether they go on there (a gzip inflated,
    // a document's end mark searched).
    withText = size % 4 == 1;
    // A scan reads every block: the disk stays small so that one input is
    // quick.
    kvfuzz::TFuzzDisk disk(data, size, 4ull << 20);
    kv::TBatchListener listener;
    kv::TRecovery engine;
    engine.setListener(&listener);
    if (!engine.setDisk(&disk)) {
        return 0;
    }
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsRaw);
    // Odd-sized inputs try every analyser at every block, as with the
    // signature pre-selection switched off: the only way to reach those
    // with no signature (raw ADTS AAC).
    engine.setOption(size % 2 == 0, kv::ropt_UseSigMatcherInRawAnalyser);
    listener.runOperation(engine, &kv::TRecovery::startScan);
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 5000;
    limits.maxBytesTotal = 8 << 20;
    kvfuzz::WalkTree(engine.getRootItem(), limits);
    engine.setDisk(nullptr);
    return 0;
}
