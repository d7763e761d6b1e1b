// Sequential reading through a RAID 5 of four members with one member
// missing (every fourth stripe unit rebuilt from the other three by XOR),
// against the complete set and against reading the same bytes from a plain
// image. The members are striped once from the first 192 MiB of the 1 GiB
// benchmark image into files beside it and read from the page cache.
//
// The layout probe of four members with the generic candidate lists (six
// first sectors, eight stripe sizes, six rotations, every order: 6,912
// combinations) over the md left-symmetric members of an ext2 volume (the
// 48 MiB fixture KV_FIXTURE_DIR/ext2/ext2-4k.img.xz, unpacked once into the
// temporary folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_image.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "foundation/format.h"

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

const std::string& ext2VolumePath() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / "kv_bench_raid_ext2.img").string();
        const std::string command = "xz -dc '" KV_FIXTURE_DIR "/ext2/ext2-4k.img.xz' > '" + p + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("cannot unpack the ext2 fixture");
        }
        return p;
    }();
    return path;
}

void BM_Probe4Members(benchmark::State& state) {
    kv::TImageDisk volume(ext2VolumePath());
    auto params = std::make_unique<kv::TRAIDParameters>(kv::TRAIDType::RAID5, kMembers, 2048, 128,
                                                        kv::TParityRotation::backwarddyn);
    kv::TRAIDSimulator sim(nullptr, &volume, std::move(params));
    kv::TRAIDDisk raid("bench");
    for (int i = 0; i < kMembers; ++i) {
        raid.setMember(i, sim.members()[static_cast<size_t>(i)]);
    }
    raid.setParameters(layout());
    kv::TParityRotationSet rotations;
    rotations.set();
    rotations.reset(static_cast<size_t>(kv::TParityRotation::none));
    for (auto _ : state) {
        raid.probeParameters(kv::TRAIDType::RAID5, "0 63 64 128 256 2048",
                             "8 16 32 64 128 256 512 1024", rotations, true);
        benchmark::DoNotOptimize(raid.combinations().data());
    }
    const kv::TRAIDParameters& best = raid.combinations().front()->params();
    state.SetLabel(kv::Format("%d combinations, best %s fs=%d S=%d %s",
                              static_cast<int64_t>(raid.combinations().size()),
                              best.getDiskOrderStr(), best.getFirstSector(0), best.stripeSectors(),
                              kv::ParityRotationName(best.parityRotation())));
}

}  // namespace

BENCHMARK(BM_PlainImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RAID5)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe4Members)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
