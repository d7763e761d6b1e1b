// The lost-files scan with the carving analyser and every file-type analyser
// built, over a hostile disk, then the carved files read as a save reads
// them. The engine runs the scan on its worker thread as for the user.
// Under 200 runs per CPU-second: a disk up to 4 MiB scanned whole, most odd sizes of a disk up to
// 128 KiB by all analysers.
#include <memory>

#include "carving/rawanalyser.h"
#include "engine/batchlistener.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

namespace {

// The largest disk scanned with every analyser at every block. There a
// sector costs what dozens cost with the pre-selection (about 0.35 ms in the
// sanitizer build), and the seeds' sizes are all odd (5 bytes, then 6 a run
// and 512 a sector): jpegs.img, 4 MiB of which 110 KiB hold data, took
// 2.7 CPU-seconds, ext3-4k.img 3.4 (0.5 each with the pre-selection). Up
// to 512 KiB, five seeds of a document or of a disk of a few files
// (slides.ppt, 448 KiB; 2,900 sectors together) took a second of the seeds'
// load; a disk up to 128 KiB costs at most 90 ms, and the smaller seeds
// still lead every analyser over blocks not its own.
constexpr uint64_t kEveryAnalyserDisk = 128 << 10;

// Whether the engine being made builds its carving analyser with the text
// analyser, as kvrecover --text does.
bool withText = false;

// One engine with the text analyser and one without, each kept for later
// inputs as the program keeps its engine (and its carving analyser) for every
// scan: making one (every file-type analyser, the signature table, the
// working buffer) cost more than the scan of a small disk. One input in
// sixteen (by its size) frees its engine after the scan, so that freeing
// stays within reach, and an input that fails there fails alone as well.
// Selecting a disk frees the last result tree.
std::unique_ptr<kv::TRecovery>& Engine(bool text) {
    // Never freed as a whole: they outlive the process's last input.
    static auto* const engines = new std::unique_ptr<kv::TRecovery>[2];
    std::unique_ptr<kv::TRecovery>& engine = engines[text ? 1 : 0];
    if (engine == nullptr) {
        withText = text;
        engine = std::make_unique<kv::TRecovery>();
    }
    return engine;
}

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
    if (size == 0) {
        // libFuzzer's first call, whose coverage it does not count: the
        // engines are made by inputs that count (a disk of no sectors comes
        // from inputs of 1 to 4 bytes as well).
        return 0;
    }
    // One input in four carves text too: text inside the files of other
    // types asks their analysers whether they go on there (a gzip inflated,
    // a document's end mark searched).
    const bool text = size % 4 == 1;
    std::unique_ptr<kv::TRecovery>& engine = Engine(text);
    // A scan reads every block: the disk stays small so that one input is
    // quick.
    kvfuzz::TFuzzDisk disk(data, size, 4ull << 20);
    kv::TBatchListener listener;
    engine->setListener(&listener);
    if (engine->setDisk(&disk)) {
        engine->FScanType = kv::scanLostFiles;
        engine->FFileSystems = kv::fileSystemBit(kv::fsRaw);
        // Inputs of size 3 modulo 4 try every analyser at every block, as
        // with the signature pre-selection switched off: the only way to
        // reach those with no signature (raw ADTS AAC); of the text inputs,
        // those of size 1 modulo 16 do. The others scan with the
        // pre-selection, as the program does by default: even sizes without
        // text, the other text inputs with it (a pairing no input reached
        // while every text input tried every analyser), and every larger
        // disk.
        const bool everyAnalyser =
            (text ? size % 16 == 1 : size % 2 == 1) && disk.byteSize() <= kEveryAnalyserDisk;
        engine->setOption(!everyAnalyser, kv::ropt_UseSigMatcherInRawAnalyser);
        listener.runOperation(*engine, &kv::TRecovery::startScan);
        kvfuzz::TWalkLimits limits;
        limits.maxItems = 5000;
        limits.maxBytesTotal = 8 << 20;
        kvfuzz::WalkTree(engine->getRootItem(), limits);
        engine->setDisk(nullptr);
    }
    engine->setListener(nullptr);
    if (size % 64 < 4) {
        engine.reset();
    }
    return 0;
}
