// Probing the layout of a RAID set whose parameters are unknown: a window
// from the start of every member is read once, then the first logical blocks
// are assembled under every candidate layout and scored by entropy measures
// and the parity checks of the first rows.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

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

void TProbeCombination::dump() const {
    Log(TLogLevel::INFO,
        "combi%04d:order=%s,firstsec=%04d,stripesecs=%04d,parity=%13s,cmp=%.3f,raiddelta=%.3f,"
        "rawdelta=%.3f,prate=%.3f,score=%.8f",
        index_, params_->getDiskOrderStr(), params_->getFirstSector(0), params_->stripeSectors(),
        ParityRotationName(params_->parityRotation()), cmp_, raiddelta_, rawdelta_, prate_, score_);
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
    perDiskProbeBlockCount_ = (kProbeBlockCount + n - 2) / (n - 1) +
                              static_cast<int32_t>(kMaxProbeStripeSectors + kMaxProbeFirstSector);
    Log(TLogLevel::INFO, "TRAIDDisk.probeParameters - type: %s", RAIDTypeName(raidType));
    Log(TLogLevel::INFO, "ProbeBlockCount: %d", kProbeBlockCount);
    Log(TLogLevel::INFO, "perDiskProbeBlockCount: %d", perDiskProbeBlockCount_);

    std::vector<uint8_t> assembly;
    try {
        assembly.resize(static_cast<size_t>(kProbeBlockCount) * blockSize);
        for (int i = 0; i < n; ++i) {
            probeBuffers_.emplace_back(static_cast<size_t>(perDiskProbeBlockCount_) * blockSize);
        }
    } catch (const std::bad_alloc&) {
        Log(TLogLevel::ERROR, "Error allocating probe memory!");
        probeBuffers_.clear();
        return;
    }

    if (readProbeWindows(cancel)) {
        for (size_t i = 0; i < probeBuffers_.size(); ++i) {
            // Past what the member holds the window is zeros: entropy 0.
            std::vector<float>& entropies = probeEntropy_.emplace_back(perDiskProbeBlockCount_);
            const uint64_t filled =
                members_[i] ? std::min<uint64_t>(entropies.size(), members_[i]->getBlockCount())
                            : 0;
            for (size_t b = 0; b < filled; ++b) {
                entropies[b] =
                    NormalisedEntropy(probeBuffers_[i].data() + b * blockSize, blockSize);
            }
        }
        buildCombinations(raidType, firstSectors, stripeSizes, rotations, probeDiskOrder);
        Log(TLogLevel::INFO, "combinations: %d", static_cast<int64_t>(combinations_.size()));
        // Scored in creation order; the list itself is kept sorted for the
        // window that shows it while the probing runs.
        std::vector<TProbeCombination*> order;
        order.reserve(combinations_.size());
        for (const auto& combination : combinations_) {
            order.push_back(combination.get());
        }
        for (size_t i = 0; i < order.size() && !cancel; ++i) {
            scoreCombination(*order[i], assembly.data());
            std::stable_sort(combinations_.begin(), combinations_.end(),
                             [](const auto& a, const auto& b) { return compareScore(*a, *b) > 0; });
            if (OnProbeProgress) {
                OnProbeProgress(cancel,
                                static_cast<double>(i) / static_cast<double>(order.size()) * 100.0);
            }
        }
    }
    probeBuffers_.clear();
    probeBuffers_.shrink_to_fit();
    probeEntropy_.clear();
    entropyBefore_.clear();
    entropyAfter_.clear();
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

void TRAIDDisk::scoreCombination(TProbeCombination& combination, uint8_t* assembly) {
    setParameters(combination.params());
    parityCheckCount_ = 0;
    parityCheckFailures_ = 0;
    readBlocksStriped(static_cast<uint32_t>(kProbeBlockCount), assembly, 0, true);
    assemblyBoundaryEntropies(assembly);
    // The mean jump over the assembly's stripe boundaries (what
    // boundaryEntropyDelta computes, from the entropies at hand).
    double jumps = 0.0;
    for (size_t k = 0; k < entropyBefore_.size(); ++k) {
        jumps += std::fabs(static_cast<double>(entropyAfter_[k]) - entropyBefore_[k]);
    }
    const double cmp = entropyBefore_.empty() ? 0.0 : jumps / entropyBefore_.size();
    const double raiddelta = memberEntropyDelta();
    const double rawdelta = smoothedBoundaryRate();
    const double prate = parityCheckCount_ == 0
                             ? 1.0
                             : static_cast<double>(parityCheckCount_ - parityCheckFailures_) /
                                   static_cast<double>(parityCheckCount_);
    combination.setScores(raiddelta, cmp, rawdelta, prate);
    combination.dump();
}

void TRAIDDisk::assemblyBoundaryEntropies(const uint8_t* assembly) {
    const size_t bs = blockSize;
    const int64_t S = params_->stripeSectors();
    entropyBefore_.clear();
    entropyAfter_.clear();
    for (int64_t boundary = S; boundary < kProbeBlockCount; boundary += S) {
        const uint8_t* at = assembly + static_cast<size_t>(boundary) * bs;
        entropyBefore_.push_back(NormalisedEntropy(at - bs, bs));
        entropyAfter_.push_back(NormalisedEntropy(at, bs));
    }
}

double TRAIDDisk::memberEntropyDelta() const {
    const int64_t S = params_->stripeSectors();
    double sum = 0.0;
    int used = 0;
    for (int i = 0; i < params_->diskCount(); ++i) {
        const int slot = params_->diskOrder(i);
        if (!getMember(i, true) || slot < 0 || static_cast<size_t>(slot) >= probeEntropy_.size()) {
            continue;
        }
        const std::vector<float>& entropy = probeEntropy_[static_cast<size_t>(slot)];
        const int64_t fs = params_->getFirstSector(i);
        const int64_t units = (perDiskProbeBlockCount_ - fs) / S;
        if (units <= 0) {
            continue;
        }
        // Boundaries k x S of the area fs .. fs + units x S whose following
        // block lies inside it.
        double jumps = 0.0;
        int64_t boundaries = 0;
        for (int64_t k = 1; k < units; ++k) {
            const auto at = static_cast<size_t>(fs + k * S);
            jumps += std::fabs(static_cast<double>(entropy[at]) - entropy[at - 1]);
            ++boundaries;
        }
        sum += boundaries > 0 ? jumps / static_cast<double>(boundaries) : 0.0;
        ++used;
    }
    return used > 0 ? sum / used : 0.0;
}

double TRAIDDisk::smoothedBoundaryRate() const {
    const int64_t S = params_->stripeSectors();
    const int64_t units = kProbeBlockCount / S;
    int64_t total = 0;
    int64_t good = 0;
    for (int64_t u = 0; u + 1 < units && static_cast<size_t>(u) < entropyBefore_.size(); ++u) {
        const double dLogical =
            std::fabs(static_cast<double>(entropyAfter_[static_cast<size_t>(u)]) -
                      entropyBefore_[static_cast<size_t>(u)]);
        int32_t column = 0;
        int32_t parityColumn = 0;
        int64_t row = 0;
        params_->computeRowCol(u, column, row, parityColumn);
        const int slot = params_->diskOrder(column);
        if (!getMember(column, true) || slot < 0 ||
            static_cast<size_t>(slot) >= probeEntropy_.size()) {
            continue;
        }
        const std::vector<float>& entropy = probeEntropy_[static_cast<size_t>(slot)];
        // The end of stripe unit u on its member.
        const int64_t memberBlock = params_->getFirstSector(column) + (row + 1) * S;
        if (memberBlock < 1 || memberBlock >= perDiskProbeBlockCount_) {
            continue;
        }
        const auto at = static_cast<size_t>(memberBlock);
        if (std::fabs(static_cast<double>(entropy[at]) - entropy[at - 1]) > 0.5) {
            ++total;
            if (dLogical < 0.5) {
                ++good;
            }
        }
    }
    return total > 0 ? static_cast<double>(good) / static_cast<double>(total) : 0.0;
}

}  // namespace kv
