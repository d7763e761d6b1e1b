// The scan loop's throughput over a 1 GiB raw image with one analyser that
// does no work, against reading the same file with `cat > /dev/null`. The
// image is made once (KV_BENCH_IMAGE, or kv_bench_1g.img in the temporary
// folder, shared with the cache benchmark) and read from the page cache, so
// the comparison shows what the loop itself costs. Target: the scan reaches
// at least 80 % of cat's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"

extern char** environ;

namespace {

using kvbench::imagePath;
using kvbench::kImageSize;

// Runs `cat <image>` with its output to /dev/null; false when it failed.
bool runCat() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"cat", imagePath().c_str(), nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Looks at nothing: the loop's own cost is what is measured.
class TIdleAnalyser : public kv::TAbstractAnalyser {
public:
    explicit TIdleAnalyser(kv::TRecovery* engine)
        : kv::TAbstractAnalyser("TIdleAnalyser", engine) {}
    void ScanBegin() override {}
    void AnalyseBlock(const kv::TScanBlock&) override {}
    void ScanEnd() override {}
    int32_t PreferredAnalyseSize() override { return 512; }
    bool SkipBlock(bool, int64_t) override { return false; }
};

void BM_CatToDevNull(benchmark::State& state) {
    runCat();  // into the page cache
    for (auto _ : state) {
        if (!runCat()) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void BM_ScanLoop(benchmark::State& state) {
    runCat();
    kv::registerAnalyserFactory(
        kv::fsFAT, [](kv::TRecovery* engine) { return std::make_unique<TIdleAnalyser>(engine); });
    kv::TImageDisk image(imagePath());
    kv::TRecovery engine;
    engine.setDisk(&image);
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsFAT);
    for (auto _ : state) {
        engine.doScan();
    }
    if (engine.getScanDiskOfs() != static_cast<int64_t>(kImageSize)) {
        state.SkipWithError("the scan did not reach the end of the image");
    }
    engine.setDisk(nullptr);
    kv::registerAnalyserFactory(kv::fsFAT, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScanLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
