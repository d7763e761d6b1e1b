// Probing the layout of a RAID set whose parameters are unknown: a window
// from the start of every member is read once, then the first logical blocks
// are assembled under every candidate layout and scored (raidprobescore.cpp)
// on the machine's cores.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "disks/raiddisk.h"

namespace kv {

namespace {

constexpr uint32_t kEntropyTableSize = 65536;

// The numbers of a blank-separated list that lie in [low, high]; words that
// are no numbers, or lie outside, are skipped.
std::vector<int64_t> candidateNumbers(const std::string& text, int64_t low, int64_t high) {
    std::vector<int64_t> numbers;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        int64_t value = 0;
        const char* first = text.data() + start;
        const char* last = text.data() + i;
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (i > start && ec == std::errc() && ptr == last && value >= low && value <= high) {
            numbers.push_back(value);
        }
    }
    return numbers;
}

double entropyJump(const uint8_t* before, const uint8_t* after, size_t window) {
    return std::fabs(static_cast<double>(NormalisedEntropy(after, window)) -
                     static_cast<double>(NormalisedEntropy(before, window)));
}

}  // namespace

float NormalisedEntropy(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0.0F;
    }
    uint32_t counts[256] = {};
    for (size_t i = 0; i < size; ++i) {
        ++counts[data[i]];
    }
    // -sum p log2 p with p = c / N is log2 N - (sum c log2 c) / N; c log2 c
    // comes from a table for the window sizes of disk blocks.
    static const std::vector<float> cLogC = [] {
        std::vector<float> table(kEntropyTableSize + 1, 0.0F);
        for (size_t c = 1; c < table.size(); ++c) {
            table[c] = static_cast<float>(c) * std::log2(static_cast<float>(c));
        }
        return table;
    }();
    float sum = 0.0F;
    for (uint32_t c : counts) {
        if (c > 0) {
            sum += c <= kEntropyTableSize
                       ? cLogC[c]
                       : static_cast<float>(c) * std::log2(static_cast<float>(c));
        }
    }
    const auto total = static_cast<float>(size);
    const float entropy = std::log2(total) - sum / total;
    return std::clamp(entropy / 8.0F, 0.0F, 1.0F);
}

double boundaryEntropyDelta(const uint8_t* buffer, size_t size, size_t window, size_t unit) {
    if (size == 0 || unit == 0 || window == 0 || window > unit) {
        return 0.0;
    }
    double sum = 0.0;
    size_t used = 0;
    for (size_t boundary = unit; boundary <= size - window; boundary += unit) {
        sum += entropyJump(buffer + boundary - window, buffer + boundary, window);
        ++used;
    }
    return used > 0 ? sum / static_cast<double>(used) : 0.0;
}

void ForEachDiskOrder(int n, const std::function<bool(const std::array<int32_t, 14>&)>& visit) {
    // Heap's algorithm: each order comes from the one before by one swap.
    std::array<int32_t, 14> order{};
    for (int i = 0; i < 14; ++i) {
        order[static_cast<size_t>(i)] = i;
    }
    n = std::clamp(n, 1, 14);
    if (!visit(order)) {
        return;
    }
    std::array<int, 14> c{};
    int i = 1;
    while (i < n) {
        if (c[static_cast<size_t>(i)] < i) {
            const size_t other = i % 2 == 0 ? 0 : static_cast<size_t>(c[static_cast<size_t>(i)]);
            std::swap(order[other], order[static_cast<size_t>(i)]);
            if (!visit(order)) {
                return;
            }
            ++c[static_cast<size_t>(i)];
            i = 1;
        } else {
            c[static_cast<size_t>(i)] = 0;
            ++i;
        }
    }
}

// ---- Combinations -----------------------------------------------------------

TProbeCombination::TProbeCombination(int32_t index, std::unique_ptr<TRAIDParameters> params,
                                     TRAIDDisk* raidDisk)
    : TBaseObject("TProbeCombination"),
      index_(index),
      raidDisk_(raidDisk),
      params_(std::move(params)) {}

void TProbeCombination::setScores(double raiddelta, double cmp, double rawdelta, double prate) {
    raiddelta_ = raiddelta;
    cmp_ = cmp;
    rawdelta_ = rawdelta;
    prate_ = prate;
    score_ = (1.0 - cmp) * raiddelta * rawdelta * prate;
}

void TProbeCombination::setMeasures(const TProbeMeasures& measures) {
    raiddelta_ = measures.raiddelta;
    cmp_ = measures.cmp;
    rawdelta_ = measures.rawdelta;
    prate_ = measures.prate;
    structure_ = measures.structure;
    exposure_ = measures.exposure;
    score_ = ProbeScore(measures);
}

void TProbeCombination::dump() const {
    Log(TLogLevel::INFO,
        "combi%04d:order=%s,firstsec=%04d,stripesecs=%04d,parity=%13s,cmp=%.3f,raiddelta=%.3f,"
        "rawdelta=%.3f,prate=%.3f,score=%.8f,structure=%.3f,exposure=%.3f",
        index_, params_->getDiskOrderStr(), params_->getFirstSector(0), params_->stripeSectors(),
        ParityRotationName(params_->parityRotation()), cmp_, raiddelta_, rawdelta_, prate_, score_,
        structure_, exposure_);
}

int compareScore(const TProbeCombination& a, const TProbeCombination& b) {
    if (a.score() < b.score()) {
        return -1;
    }
    return a.score() > b.score() ? 1 : 0;
}

// ---- Probing ----------------------------------------------------------------

void TRAIDDisk::probeParameters(TRAIDType raidType, const std::string& firstSectors,
                                const std::string& stripeSizes, TParityRotationSet rotations,
                                bool probeDiskOrder) {
    clearCombinations();
    bool cancel = false;
    const int n = params_->diskCount();
    if (n < TRAIDParameters::kMinDisks || (validationFlags_ & kMixedBlockSizes) != 0) {
        Log(TLogLevel::ERROR, "TRAIDDisk.probeParameters: no valid member set to probe");
        return;
    }
    perDiskProbeBlockCount_ = (probeBlockCount_ + n - 2) / (n - 1) +
                              static_cast<int32_t>(kMaxProbeStripeSectors + kMaxProbeFirstSector);
    Log(TLogLevel::INFO, "TRAIDDisk.probeParameters - type: %s", RAIDTypeName(raidType));
    Log(TLogLevel::INFO, "ProbeBlockCount: %d", probeBlockCount_);
    Log(TLogLevel::INFO, "perDiskProbeBlockCount: %d", perDiskProbeBlockCount_);

    try {
        for (int i = 0; i < n; ++i) {
            probeBuffers_.emplace_back(static_cast<size_t>(perDiskProbeBlockCount_) * blockSize);
        }
        if (readProbeWindows(cancel)) {
            std::vector<int64_t> filled(static_cast<size_t>(n), -1);
            for (int i = 0; i < n; ++i) {
                if (const TDisk* member = members_[static_cast<size_t>(i)]) {
                    filled[static_cast<size_t>(i)] = static_cast<int64_t>(std::min<uint64_t>(
                        static_cast<uint64_t>(perDiskProbeBlockCount_), member->getBlockCount()));
                }
            }
            // Parity is checked in the rows of the first logical blocks.
            const int64_t parityBlocks =
                kMaxProbeFirstSector + kParityCheckLimit + 2 * kMaxProbeStripeSectors;
            const TProbeWindows windows(probeBuffers_, filled, blockSize, perDiskProbeBlockCount_,
                                        parityBlocks);
            buildCombinations(raidType, firstSectors, stripeSizes, rotations, probeDiskOrder);
            Log(TLogLevel::INFO, "combinations: %d", static_cast<int64_t>(combinations_.size()));
            scoreCombinations(windows, cancel);
        }
    } catch (const std::bad_alloc&) {
        Log(TLogLevel::ERROR, "Error allocating probe memory!");
    }
    probeBuffers_.clear();
    probeBuffers_.shrink_to_fit();
}

void TRAIDDisk::scoreCombinations(const TProbeWindows& windows, bool& cancel) {
    // Scored in creation order; the list itself is kept sorted for the
    // window that shows it while the probing runs. Only this thread touches
    // the combinations: the workers hand back measures.
    std::vector<TProbeCombination*> order;
    order.reserve(combinations_.size());
    for (const auto& combination : combinations_) {
        order.push_back(combination.get());
    }
    const size_t total = order.size();
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<size_t, TProbeMeasures>> done;
    size_t finished = 0;
    const size_t workers =
        std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(total, 1));
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < total && !stop; i = next++) {
                TProbeMeasures m =
                    MeasureLayout(windows, order[i]->params(), probeBlockCount_, kParityCheckLimit);
                const std::lock_guard<std::mutex> lock(mutex);
                done.emplace_back(i, m);
                wake.notify_one();
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            wake.notify_one();
        });
    }
    size_t scored = 0;
    TProbeCombination* last = nullptr;
    TProbeMeasures lastMeasures;
    bool allFinished = false;
    while (!allFinished && !cancel) {
        std::vector<std::pair<size_t, TProbeMeasures>> results;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return !done.empty() || finished == workers; });
            results.swap(done);
            allFinished = finished == workers && done.empty();
        }
        for (const auto& [i, measures] : results) {
            if (cancel) {
                break;  // measured but not taken: keeps score 0
            }
            moveToRank(*order[i], measures);
            order[i]->dump();
            last = order[i];
            lastMeasures = measures;
            if (OnProbeProgress) {
                OnProbeProgress(cancel,
                                static_cast<double>(scored) / static_cast<double>(total) * 100.0);
            }
            ++scored;
        }
    }
    stop = true;
    for (std::thread& worker : pool) {
        worker.join();
    }
    // The disk keeps the layout of the last combination taken.
    if (last != nullptr) {
        setParameters(last->params());
        parityCheckCount_ = lastMeasures.parityChecks;
        parityCheckFailures_ = lastMeasures.parityFailures;
    }
}

void TRAIDDisk::moveToRank(TProbeCombination& scored, const TProbeMeasures& measures) {
    // Higher scores first; equal scores stay in the order the combinations
    // were made, whichever thread measured them first. The list is kept in
    // that order, so the combination is found by its score before it takes
    // its measures, and goes to the place its new score gives it.
    const auto before = [](const std::unique_ptr<TProbeCombination>& a,
                           const TProbeCombination& b) {
        const int c = compareScore(*a, b);
        return c > 0 || (c == 0 && a->index() < b.index());
    };
    const auto at = std::lower_bound(combinations_.begin(), combinations_.end(), scored, before);
    if (at == combinations_.end() || at->get() != &scored) {
        scored.setMeasures(measures);
        return;
    }
    scored.setMeasures(measures);
    const auto to = std::lower_bound(combinations_.begin(), at, scored, before);
    std::rotate(to, at, at + 1);
}

bool TRAIDDisk::readProbeWindows(bool& cancel) {
    for (size_t i = 0; i < probeBuffers_.size() && !cancel; ++i) {
        std::vector<uint8_t>& window = probeBuffers_[i];  // made zeroed
        if (TDisk* member = members_[i]) {
            member->open(false);
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(
                static_cast<uint64_t>(perDiskProbeBlockCount_), member->getBlockCount()));
            member->readBlocks(count, window.data(), 0);
            member->close();
        }
        if (OnProbeProgress) {
            OnProbeProgress(cancel, -1.0);
        }
    }
    return !cancel;
}

void TRAIDDisk::buildCombinations(TRAIDType raidType, const std::string& firstSectors,
                                  const std::string& stripeSizes, TParityRotationSet rotations,
                                  bool probeDiskOrder) {
    const int n = params_->diskCount();
    if (probeDiskOrder && n > kMaxOrderProbeMembers) {
        Log(TLogLevel::WARNING, "member orders are probed up to %d members only",
            kMaxOrderProbeMembers);
        probeDiskOrder = false;
    }
    bool full = false;
    for (int64_t firstSector : candidateNumbers(firstSectors, 0, kMaxProbeFirstSector)) {
        for (int64_t stripe : candidateNumbers(stripeSizes, 1, kMaxProbeStripeSectors)) {
            for (int r = 0; r < kParityRotationCount; ++r) {
                if (!rotations.test(static_cast<size_t>(r))) {
                    continue;
                }
                auto add = [&](const std::array<int32_t, 14>& diskOrder) {
                    if (combinations_.size() >= kMaxProbeCombinations) {
                        full = true;
                        return false;
                    }
                    auto params = std::make_unique<TRAIDParameters>(
                        raidType, n, firstSector, static_cast<int32_t>(stripe),
                        static_cast<TParityRotation>(r));
                    params->setDiskOrder(diskOrder);
                    combinations_.push_back(std::make_unique<TProbeCombination>(
                        static_cast<int32_t>(combinations_.size()), std::move(params), this));
                    return probeDiskOrder;
                };
                ForEachDiskOrder(n, add);
            }
        }
    }
    if (full) {
        Log(TLogLevel::WARNING, "probing limited to %d combinations",
            static_cast<int64_t>(kMaxProbeCombinations));
    }
}

}  // namespace kv
