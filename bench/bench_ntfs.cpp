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
//
// And the memory a listing holds: the images of bench/list_many.sh (run it
// once; KV_BENCH_LIST_DIR names its work folder), ext2 and NTFS with 10,000
// and 100,000 files in 100 folders, are mounted and every folder listed with
// every file's size, as `kvrecover --list` does. The counter bytes_per_file
// is what the process's resident set grew by, per file, while the listed
// tree is held. Run one image per process (--benchmark_filter) so that one
// image's freed memory does not hide the next one's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/ext2/ext2volume.h"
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
        const bool read =
            in >= 0 && ::read(in, bytes.data(), tileSize) == static_cast<ssize_t>(tileSize);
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

// The resident set of this process in bytes.
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Every item below the folder, its size asked, folders listed as they come.
int64_t listAll(kv::TVolumeItem* folder, int depth) {
    if (depth > 32 || !folder->isContainer()) {
        return 0;
    }
    if (folder->getChildCount(true) == 0) {
        folder->addChildren(0, 0);
    }
    int64_t items = 0;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        benchmark::DoNotOptimize(child->isContainer() ? 0 : child->getSize());
        items += 1 + listAll(child, depth + 1);
    }
    return items;
}

void list(benchmark::State& state, const char* fs, int64_t files) {
    const char* dir = std::getenv("KV_BENCH_LIST_DIR");
    const std::string path =
        std::string(dir != nullptr ? dir : "") + "/" + fs + "." + std::to_string(files) + ".img";
    if (dir == nullptr || !std::filesystem::exists(path)) {
        state.SkipWithError("no image: run bench/list_many.sh and set KV_BENCH_LIST_DIR");
        return;
    }
    kv::registerNTFSFileSystem();
    kv::registerEXT2FileSystem();
    kv::TImageDisk image(path);
    for (auto _ : state) {
        const int64_t before = residentBytes();
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> volume;
        if (!mounter.automount(&image, true, type, volume) || volume->getRootItem() == nullptr) {
            state.SkipWithError("cannot mount the image");
            break;
        }
        const int64_t items = listAll(volume->getRootItem(), 0);
        const int64_t held = residentBytes() - before;
        state.counters["items"] = static_cast<double>(items);
        state.counters["bytes_per_file"] = static_cast<double>(held) / static_cast<double>(files);
    }
}

void BM_ListExt2_10k(benchmark::State& state) {
    list(state, "ext2", 10000);
}
void BM_ListExt2_100k(benchmark::State& state) {
    list(state, "ext2", 100000);
}
void BM_ListNtfs_10k(benchmark::State& state) {
    list(state, "ntfs", 10000);
}
void BM_ListNtfs_100k(benchmark::State& state) {
    list(state, "ntfs", 100000);
}

BENCHMARK(BM_CatPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NtfsLostFilesScanPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CatNtfsTiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NtfsLostFilesScanNtfsTiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_ListExt2_10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ListExt2_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ListNtfs_10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ListNtfs_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
