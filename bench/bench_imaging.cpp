// Disk image creation over the 1 GiB raw benchmark image against `md5sum`
// over the same bytes and against copying them with `dd bs=1M`. The source
// is read from the page cache and the copies go to the temporary folder.
// Imaging reads, digests and writes; with the three overlapped it costs
// little more than the digest alone. Target: imaging at most 1.15 x the
// time of md5sum (compare the real times of BM_Md5sum and
// BM_CreateImageFile, run side by side in one invocation).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"

extern char** environ;

namespace {

using kvbench::imagePath;
using kvbench::kImageSize;

std::string outputPath(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// Runs a program with its output thrown away; false when it failed.
bool run(const char* const* argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Runs `dd if=<image> of=<out> bs=1M`; false when it failed.
bool runDd(const std::string& out) {
    const std::string in = "if=" + imagePath();
    const std::string to = "of=" + out;
    const char* argv[] = {"dd", in.c_str(), to.c_str(), "bs=1M", nullptr};
    return run(argv);
}

void BM_Md5sum(benchmark::State& state) {
    const char* argv[] = {"md5sum", imagePath().c_str(), nullptr};
    run(argv);  // the source into the page cache
    for (auto _ : state) {
        if (!run(argv)) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void BM_DdCopy(benchmark::State& state) {
    const std::string out = outputPath("kv_bench_dd.img");
    runDd(out);  // the source into the page cache
    for (auto _ : state) {
        if (!runDd(out)) {
            state.SkipWithError("dd failed");
            break;
        }
    }
    std::filesystem::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void BM_CreateImageFile(benchmark::State& state) {
    const std::string out = outputPath("kv_bench_image.img");
    kv::TImageDisk image(imagePath());
    kv::TRecovery engine;
    // The chunk size in MiB (the scan burst size the image creation uses).
    engine.getScanParams()->ScanBurstSize = state.range(0) << 20;
    for (auto _ : state) {
        if (!engine.doCreateImageFile(&image, out)) {
            state.SkipWithError("image creation failed");
            break;
        }
    }
    std::filesystem::remove(out);
    std::filesystem::remove(outputPath("kv_bench_image_info.txt"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DdCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CreateImageFile)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
