// Sequential reading through a RAID 5 of four members with one member
// missing (every fourth stripe unit rebuilt from the other three by XOR),
// against the complete set and against reading the same bytes from a plain
// image. The members are striped once from the first 192 MiB of the 1 GiB
// benchmark image into files beside it and read from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"

namespace {

constexpr uint64_t kLogicalBlocks = (192ULL << 20) / 512;
constexpr uint32_t kRequestBlocks = 2048;  // 1 MiB requests
constexpr int kMembers = 4;

std::string memberPath(int i) {
    return kvbench::imagePath() + ".raid5_" + std::to_string(i);
}

kv::TRAIDParameters layout() {
    return kv::TRAIDParameters(kv::TRAIDType::RAID5, kMembers, 0, 128,
                               kv::TParityRotation::backwarddyn);
}

// Writes the member files once.
void makeMembers() {
    const uint64_t perMember = kLogicalBlocks / (kMembers - 1);
    std::error_code ec;
    if (std::filesystem::file_size(memberPath(kMembers - 1), ec) == perMember * 512) {
        return;
    }
    kv::TImageDisk image(kvbench::imagePath());
    kv::TPartition source("bench", &image, 0, static_cast<int64_t>(kLogicalBlocks) - 1);
    auto params = std::make_unique<kv::TRAIDParameters>();
    params->assign(layout());
    kv::TRAIDSimulator sim(nullptr, &source, std::move(params));
    std::vector<uint8_t> buffer(kRequestBlocks * 512);
    for (int i = 0; i < kMembers; ++i) {
        kv::TDisk& member = *sim.members()[static_cast<size_t>(i)];
        std::FILE* out = std::fopen(memberPath(i).c_str(), "wb");
        for (uint64_t b = 0; b < member.getBlockCount(); b += kRequestBlocks) {
            member.readBlocks(kRequestBlocks, buffer.data(), b);
            std::fwrite(buffer.data(), 1, buffer.size(), out);
        }
        std::fclose(out);
    }
}

void readSequentially(benchmark::State& state, kv::TDisk& disk) {
    std::vector<uint8_t> buffer(kRequestBlocks * 512);
    for (auto _ : state) {
        for (uint64_t b = 0; b + kRequestBlocks <= kLogicalBlocks; b += kRequestBlocks) {
            if (!disk.readBlocks(kRequestBlocks, buffer.data(), b)) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogicalBlocks * 512));
}

void BM_PlainImage(benchmark::State& state) {
    kv::TImageDisk image(kvbench::imagePath());
    readSequentially(state, image);
}

// range(0): the member left out, -1 for none.
void BM_RAID5(benchmark::State& state) {
    makeMembers();
    std::vector<std::unique_ptr<kv::TImageDisk>> members;
    kv::TRAIDDisk raid("bench");
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(std::make_unique<kv::TImageDisk>(memberPath(i)));
        if (i != state.range(0)) {
            raid.setMember(i, members.back().get());
        }
    }
    raid.setParameters(layout());
    readSequentially(state, raid);
}

}  // namespace

BENCHMARK(BM_PlainImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RAID5)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
