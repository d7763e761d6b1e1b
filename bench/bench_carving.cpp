// The carving analyser's hot loop and its signature matcher over a 1 GiB image
// of random bytes with a JPEG picture planted every few MiB. The image is made
// once in the temporary folder (KV_BENCH_CARVING_IMAGE overrides the path) and
// read from the page cache.
//
// - BM_CatToDevNull: `cat image > /dev/null`, the reference speed.
// - BM_CarvingScan: the engine's lost-files scan with the carving analyser
//   alone (one 512-byte engine block read into the data block, then
//   AnalyseBlock); counters: MB/s and the ratio to cat (1.0 = as fast as cat).
// - BM_Matcher/signatures:<n>/cached:<0|1>: MatchSignatures on the window of
//   every 512-byte block; counter ns_per_window. 1 signature is the carving
//   analyser's matcher today (JPEG), 253 one with as many signatures as the
//   full analyser set registers, shaped like them (mostly at offset 0, 2 to 16
//   bytes, some far into the window, a few with two parts).
// - BM_TextClassify: the text analyser's classification of every 512-byte
//   block of 2 MiB of text (the licence texts Debian ships, repeated), one
//   core; counter MB/s. The goal is 200 MB/s with every block's class as
//   libmagic's. libmagic's first answer (about 6 ms: it reads its database
//   in) is given before the timing, once per classifier as in a scan.
//   KV_BENCH_TEXT_DIR names another folder of texts (e.g. /usr/include for
//   program texts, where libmagic is asked for most blocks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "carving/analysers/textclassifier.h"
#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace {

constexpr uint64_t kImageSize = 1ULL << 30;
constexpr uint64_t kJpegEvery = 3ULL << 20;  // a picture every 3 MiB
constexpr uint32_t kBlock = 512;

// A JPEG's structure: start of image, APP0, a quantisation table, the start of
// scan, entropy bytes without FF and the end marker.
std::vector<uint8_t> SyntheticJpeg(size_t size, std::mt19937_64& random) {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    b.resize(20, 0x01);
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43});
    b.resize(b.size() + 65, 0x02);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C});
    b.resize(b.size() + 10, 0x03);
    while (b.size() + 2 < size) {
        b.push_back(static_cast<uint8_t>(random() % 255));
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

const std::string& imagePath() {
    static const std::string path = [] {
        const char* env = std::getenv("KV_BENCH_CARVING_IMAGE");
        std::string p =
            env && *env
                ? env
                : (std::filesystem::temp_directory_path() / "kv_bench_carving_1g.img").string();
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) != kImageSize) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                throw std::runtime_error("cannot create " + p);
            }
            std::mt19937_64 random(42);
            std::vector<uint8_t> chunk(kJpegEvery);
            for (uint64_t ofs = 0; ofs < kImageSize; ofs += chunk.size()) {
                for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
                    const uint64_t v = random();
                    std::memcpy(chunk.data() + i, &v, 8);
                }
                const std::vector<uint8_t> jpeg = SyntheticJpeg(100000 + random() % 800000, random);
                const size_t at = (random() % 1024) * kBlock;
                std::memcpy(chunk.data() + at, jpeg.data(), jpeg.size());
                const size_t n = std::min<uint64_t>(chunk.size(), kImageSize - ofs);
                if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(ofs)) !=
                    static_cast<ssize_t>(n)) {
                    throw std::runtime_error("cannot write " + p);
                }
            }
            ::close(fd);
        }
        return p;
    }();
    return path;
}

double CatSeconds() {
    static const double seconds = [] {
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            const char* argv[] = {"cat", imagePath().c_str(), nullptr};
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = 0;
            if (posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char* const*>(argv),
                             environ) != 0) {
                throw std::runtime_error("cannot start cat");
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            posix_spawn_file_actions_destroy(&actions);
            best = std::min(best, took.count());
        }
        return best;
    }();
    return seconds;
}

void BM_CatToDevNull(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(CatSeconds());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
    state.counters["MB_per_s"] = static_cast<double>(kImageSize) / 1e6 / CatSeconds();
}

void BM_CarvingScan(benchmark::State& state) {
    kv::TImageDisk image(imagePath());
    kv::registerCarvingAnalyser();
    kv::TRecovery engine;
    engine.setDisk(&image);
    auto* raw = dynamic_cast<kv::TRawAnalyser*>(engine.getRawAnalyser());
    if (raw == nullptr) {
        state.SkipWithError("no carving analyser");
        return;
    }
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsRaw);
    size_t carved = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        engine.doScan();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds += took.count();
        kv::TVolumeItem* root = engine.getRootItem();
        kv::TVolumeItem* category = root->getChild(0, true);
        kv::TVolumeItem* jpeg = category ? category->getChild(0, true) : nullptr;
        carved = jpeg ? jpeg->getChildCount(true) : 0;
    }
    const double perScan = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
    state.counters["MB_per_s"] = static_cast<double>(kImageSize) / 1e6 / perScan;
    state.counters["ratio_to_cat"] = CatSeconds() / perScan;
    state.counters["files_carved"] = static_cast<double>(carved);
    kv::registerRawAnalyserFactory(nullptr);
}

// A matcher with signatures shaped like the full analyser set's.
void AddSyntheticSignatures(kv::TSigMatcher& matcher, int count) {
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i) {
        const auto analyser = static_cast<uint8_t>(i < 54 ? i % 38 : 36);
        const size_t length = 2 + random() % 15;
        std::string bytes;
        for (size_t k = 0; k < length; ++k) {
            bytes += static_cast<char>(random() % 256);
        }
        const int kind = static_cast<int>(random() % 10);
        const int32_t offset = kind < 7   ? 0
                               : kind < 9 ? static_cast<int32_t>(random() % 64)
                                          : static_cast<int32_t>(random() % 500);
        if (random() % 10 == 0) {
            const std::vector<std::string> parts = {bytes, "ustar"};
            const std::vector<int32_t> offsets = {offset, 257};
            matcher.AddSignatureParts(analyser, parts, offsets);
        } else {
            matcher.AddSignature(analyser, bytes, offset);
        }
    }
    matcher.AddSignature(0, "\xFF\xD8\xFF", 0);
    matcher.Build();
}

// range(1) = 0: every window of the image once, as the scan meets them (the
// figure includes fetching each window from memory); range(1) = 1: the
// windows of the first 1 MiB over and over, so they come from the processor's
// caches and the figure is the matcher's own work.
void BM_Matcher(benchmark::State& state) {
    kv::TSigMatcher synthetic;
    if (state.range(0) > 1) {
        AddSyntheticSignatures(synthetic, static_cast<int>(state.range(0)) - 1);
    } else {
        synthetic.AddSignature(0, "\xFF\xD8\xFF", 0);
        synthetic.Build();
    }
    const int fd = ::open(imagePath().c_str(), O_RDONLY);
    void* map = ::mmap(nullptr, kImageSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    const auto* data = static_cast<const uint8_t*>(map);
    const uint64_t windows = (kImageSize - 600) / kBlock + 1;
    const uint64_t hotWindows = (1 << 20) / kBlock;
    const bool hot = state.range(1) != 0;
    uint64_t hits = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t w = 0; w < windows; ++w) {
            const uint64_t at = hot ? w % hotWindows : w;
            hits += synthetic.MatchSignatures(data + at * kBlock).any() ? 1 : 0;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds += took.count();
    }
    benchmark::DoNotOptimize(hits);
    ::munmap(map, kImageSize);
    state.counters["ns_per_window"] =
        seconds * 1e9 / static_cast<double>(windows * state.iterations());
    state.counters["windows_with_match"] = static_cast<double>(hits / state.iterations());
}

void BM_TextClassify(benchmark::State& state) {
    constexpr size_t kTextBytes = 2 << 20;
    std::string text;
    const char* folder = std::getenv("KV_BENCH_TEXT_DIR");
    for (const auto& entry : std::filesystem::directory_iterator(
             folder != nullptr ? folder : "/usr/share/common-licenses")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.empty()) {
        state.SkipWithError("no texts in the folder");
        return;
    }
    while (text.size() < kTextBytes) {
        text += text;
    }
    text.resize(kTextBytes);
    const std::unique_ptr<kv::TTextClassifier> classifier = kv::makeMagicTextClassifier();
    const std::string program = "#include <stdio.h>\nint main(void) { return 0; }\n";
    classifier->Classify(reinterpret_cast<const uint8_t*>(program.data()), program.size());
    size_t texts = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + kBlock <= text.size(); at += kBlock) {
            const kv::TTextClass textClass =
                classifier->Classify(reinterpret_cast<const uint8_t*>(text.data()) + at, kBlock);
            texts += textClass.isText ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(texts);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}

}  // namespace

BENCHMARK(BM_TextClassify)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatToDevNull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarvingScan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Matcher)
    ->ArgNames({"signatures", "cached"})
    ->Args({1, 0})
    ->Args({253, 0})
    ->Args({1, 1})
    ->Args({253, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
