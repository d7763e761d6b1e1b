// The item search over a result tree of 100,000 items (100 folders of 1,000
// files each), by substring and by fuzzy name. Reports items per second; the
// rate must not fall as the tree grows (the walk is linear in the items).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace {

constexpr int kFolders = 100;

// The root with `folders` folders of 1,000 files, every 997th file a hit.
std::unique_ptr<kv::TVolumeItem> makeTree(int folders) {
    auto root = std::make_unique<kv::TDummyVolumeItem>("root", nullptr, true);
    for (int f = 0; f < folders; ++f) {
        auto* folder = root->addNewChild(
            std::make_unique<kv::TDummyVolumeItem>("folder_" + std::to_string(f), nullptr, true));
        for (int i = 0; i < 1000; ++i) {
            const int n = f * 1000 + i;
            const std::string name = n % 997 == 0 ? "Holiday_Report_" + std::to_string(n) + ".pdf"
                                                  : "IMG_" + std::to_string(n) + "_camera.jpg";
            folder->addNewChild(std::make_unique<kv::TDummyVolumeItem>(name, nullptr, false));
        }
    }
    return root;
}

void runSearch(benchmark::State& state, bool fuzzy, const std::string& text) {
    const int folders = static_cast<int>(state.range(0));
    kv::TRecovery engine;
    engine.setRootItem(makeTree(folders));
    engine.setOption(fuzzy, kv::ropt_FuzzySearch);
    for (auto _ : state) {
        engine.doSearchItems(text);
        benchmark::DoNotOptimize(engine.SearchResultsFolder->getChildCount(true));
    }
    const int64_t items = static_cast<int64_t>(folders) * 1001;
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["hits"] = engine.SearchResultsFolder->getChildCount(true);
}

void BM_SearchSubstring(benchmark::State& state) {
    runSearch(state, false, "report_");
}
void BM_SearchFuzzy(benchmark::State& state) {
    runSearch(state, true, "holidy_report");
}

BENCHMARK(BM_SearchSubstring)->Arg(kFolders / 10)->Arg(kFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFuzzy)->Arg(kFolders / 10)->Arg(kFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
