// Sequential reading of a 1 GiB raw image through the read cache, against
// plain pread of the same file. The file is made once (KV_BENCH_IMAGE, or
// kv_bench_1g.img in the temporary folder) and read from the page cache, so
// the comparison shows what the cache itself costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "foundation/datablock.h"

namespace {

using kvbench::imagePath;
using kvbench::kImageSize;

// Plain pread of the whole file in requests of range(0) bytes.
void BM_PlainPread(benchmark::State& state) {
    const size_t request = static_cast<size_t>(state.range(0));
    const int fd = ::open(imagePath().c_str(), O_RDONLY);
    std::vector<uint8_t> buf(request);
    for (auto _ : state) {
        for (uint64_t ofs = 0; ofs < kImageSize; ofs += request) {
            if (::pread(fd, buf.data(), request, static_cast<off_t>(ofs)) !=
                static_cast<ssize_t>(request)) {
                state.SkipWithError("pread failed");
                break;
            }
            benchmark::DoNotOptimize(buf.data());
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

// The same through TImageDisk and TCachedDisk (cache size range(1), read-ahead
// range(2): the engine's sizes for images and for fixed disks).
void BM_CachedDisk(benchmark::State& state) {
    const size_t request = static_cast<size_t>(state.range(0));
    kv::TImageDisk image(imagePath());
    kv::TCachedDisk cache(&image, static_cast<uint32_t>(state.range(1)),
                          static_cast<uint32_t>(state.range(2)));
    const uint32_t blocks = static_cast<uint32_t>(request / cache.getBlockSize());
    const uint64_t total = cache.getBlockCount();
    std::vector<uint8_t> buf(request);
    for (auto _ : state) {
        for (uint64_t block = 0; block < total; block += blocks) {
            if (!cache.readBlocks(blocks, buf.data(), block)) {
                state.SkipWithError("read failed");
                break;
            }
            benchmark::DoNotOptimize(buf.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

// Borrowing through getOfsData: the cache's copy-free path, in pieces of
// range(0) bytes that lie inside one line. 512-byte pieces are the scan's
// pattern (one engine block after another), where every piece but a line's
// first is answered without the cache's lock; counter ns_per_call.
void BM_CachedDiskBorrow(benchmark::State& state) {
    const uint32_t piece = static_cast<uint32_t>(state.range(0));
    kv::TImageDisk image(imagePath());
    kv::TCachedDisk cache(&image, static_cast<uint32_t>(state.range(1)),
                          static_cast<uint32_t>(state.range(2)));
    kv::TDataBlock data;
    uint64_t sum = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t ofs = 0; ofs < kImageSize; ofs += piece) {
            if (!cache.getOfsData(piece, data, ofs)) {
                state.SkipWithError("getOfsData failed");
                break;
            }
            sum += data.memory()[0];  // the consumer looks at the bytes in place
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds += took.count();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
    const double calls = static_cast<double>(state.iterations() * (kImageSize / piece));
    state.counters["ns_per_call"] = seconds * 1e9 / calls;
}

BENCHMARK(BM_PlainPread)
    ->Arg(65536)
    ->Arg(262144)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CachedDisk)
    ->Args({65536, 4194304, 262144})
    ->Args({65536, 8388608, 524288})
    ->Args({1 << 20, 4194304, 262144})
    ->Args({1 << 20, 8388608, 524288})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CachedDiskBorrow)
    ->Args({512, 4194304, 262144})
    ->Args({65536, 4194304, 262144})
    ->Args({262144, 4194304, 262144})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
