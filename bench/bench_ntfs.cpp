// The NTFS lost-files scan over 1 GiB raw images, against reading the same
// file with `cat > /dev/null`:
//   - the numbered image the scan benchmark uses (no NTFS structure in it:
//     the cost of looking at every 512-byte block);
//   - an image of 42 copies of the damaged lost-volume fixture disk
//     (lostmft.img: an NTFS partition whose boot sectors and first records
//     are gone), so the scan pools records and index blocks and rebuilds 42
//     volumes at its end.
// Both are made once in the temporary folder (the second from
// KV_FIXTURE_DIR/ntfs/lostmft.img.xz) and read from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/ntfs/ntfsvolume.h"

extern char** environ;

namespace {

using kvbench::kImageSize;

// Runs the program with its output to outPath; false when it failed.
bool run(const std::vector<std::string>& args, const std::string& outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

const std::string& tiledImagePath() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / "kv_bench_ntfs_1g.img").string();
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) == kImageSize) {
            return p;
        }
        const std::string tile = p + ".tile";
        if (!run({"xz", "-dc", std::string(KV_FIXTURE_DIR) + "/ntfs/lostmft.img.xz"}, tile)) {
            throw std::runtime_error("cannot unpack lostmft.img.xz");
        }
        const auto tileSize = static_cast<uint64_t>(std::filesystem::file_size(tile));
        std::vector<char> bytes(tileSize);
        const int in = ::open(tile.c_str(), O_RDONLY);
        const bool read = in >= 0 && ::read(in, bytes.data(), tileSize) ==
                                         static_cast<ssize_t>(tileSize);
        if (in >= 0) {
            ::close(in);
        }
        std::filesystem::remove(tile);
        const int out = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!read || out < 0 || ::ftruncate(out, static_cast<off_t>(kImageSize)) != 0) {
            throw std::runtime_error("cannot make " + p);
        }
        for (uint64_t ofs = 0; ofs + tileSize <= kImageSize; ofs += tileSize) {
            if (::pwrite(out, bytes.data(), tileSize, static_cast<off_t>(ofs)) !=
                static_cast<ssize_t>(tileSize)) {
                ::close(out);
                throw std::runtime_error("cannot write " + p);
            }
        }
        ::close(out);
        return p;
    }();
    return path;
}

void cat(benchmark::State& state, const std::string& path) {
    run({"cat", path}, "/dev/null");
    for (auto _ : state) {
        if (!run({"cat", path}, "/dev/null")) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void scan(benchmark::State& state, const std::string& path) {
    run({"cat", path}, "/dev/null");
    kv::registerNTFSFileSystem();
    kv::TImageDisk image(path);
    for (auto _ : state) {
        // A fresh engine each time: the scan adds its volumes to the result.
        kv::TRecovery engine;
        engine.setDisk(&image);
        engine.FScanType = kv::scanLostFiles;
        engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
        engine.doScan();
        state.counters["volumes"] = static_cast<double>(engine.getVolumeCount());
        engine.setDisk(nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void BM_CatPlain(benchmark::State& state) {
    cat(state, kvbench::imagePath());
}
void BM_NtfsLostFilesScanPlain(benchmark::State& state) {
    scan(state, kvbench::imagePath());
}
void BM_CatNtfsTiles(benchmark::State& state) {
    cat(state, tiledImagePath());
}
void BM_NtfsLostFilesScanNtfsTiles(benchmark::State& state) {
    scan(state, tiledImagePath());
}

BENCHMARK(BM_CatPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NtfsLostFilesScanPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CatNtfsTiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NtfsLostFilesScanNtfsTiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
