// Scoring a candidate layout from the member windows (see raidprobescore.h).
#include "disks/raidprobescore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "disks/raiddisk.h"
#include "disks/raidprobeassembly.h"
#include "foundation/generalutils.h"

namespace kv {

// ---- Windows ----------------------------------------------------------------

TProbeWindows::TProbeWindows(const std::vector<std::vector<uint8_t>>& windows,
                             const std::vector<int64_t>& filled, uint32_t blockSize, int64_t blocks,
                             int64_t parityBlocks)
    : blockSize_(blockSize), blocks_(blocks), data_(windows.size()) {
    int64_t mostFilled = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const int64_t count = i < filled.size() ? std::min(filled[i], blocks) : -1;
        if (count >= 0 && windows[i].size() >= static_cast<size_t>(count) * blockSize) {
            data_[i].data = windows[i].data();
            describe(data_[i], count);
            mostFilled = std::max(mostFilled, count);
        } else {
            ++missing_;
            rebuiltSlot_ = static_cast<int>(i);
        }
    }
    if (missing_ == 1 && data_.size() >= 2) {
        // The one missing member of a parity layout is the XOR of the others
        // (zeros past the blocks they hold).
        rebuiltBytes_.assign(static_cast<size_t>(mostFilled) * blockSize, 0);
        for (const TSlot& slot : data_) {
            if (slot.data != nullptr) {
                XorBuffer(rebuiltBytes_.data(), slot.data,
                          static_cast<size_t>(slot.filled) * blockSize);
            }
        }
        rebuilt_.data = rebuiltBytes_.data();
        describe(rebuilt_, mostFilled);
    } else {
        rebuiltSlot_ = -1;
    }
    // Blocks of one repeated byte are left out of the blocks holding data:
    // equal blocks cancel out in the parity, and fills of one value are
    // where they do.
    const size_t slots = std::min<size_t>(data_.size(), 16);
    withData_.assign(static_cast<size_t>(blocks) + 1, 0);
    shownTwice_.assign(slots, std::vector<int32_t>(static_cast<size_t>(blocks) + 1, 0));
    std::vector<const float*> entropies(slots);
    for (size_t i = 0; i < slots; ++i) {
        entropies[i] = this->entropy(static_cast<int>(i), true);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const auto at = static_cast<size_t>(b);
        bool any = false;
        bool twice = false;
        for (size_t i = 0; i < slots; ++i) {
            const bool holds = entropies[i] != nullptr && entropies[i][at] > 0.0F;
            any = any || holds;
            for (size_t j = 0; holds && !twice && j < i; ++j) {
                // Equal blocks have equal entropies: compared only then.
                twice =
                    entropies[j] != nullptr && entropies[j][at] == entropies[i][at] &&
                    std::memcmp(data(static_cast<int>(i), true) + at * blockSize,
                                data(static_cast<int>(j), true) + at * blockSize, blockSize) == 0;
            }
        }
        withData_[at + 1] = withData_[at] + (any ? 1 : 0);
        for (size_t i = 0; i < slots; ++i) {
            const bool holds = entropies[i] != nullptr && entropies[i][at] > 0.0F;
            shownTwice_[i][at + 1] = shownTwice_[i][at] + (twice && !holds ? 1 : 0);
        }
    }
    if (missing_ == 0 && !data_.empty()) {
        const int64_t checked = std::clamp<int64_t>(parityBlocks, 0, blocks);
        parityHolds_.assign(static_cast<size_t>(checked), 1);
        allZero_.assign(static_cast<size_t>(checked), 1);
        std::vector<uint8_t> sum(blockSize);
        for (int64_t b = 0; b < checked; ++b) {
            std::fill(sum.begin(), sum.end(), 0);
            for (const TSlot& slot : data_) {
                if (slot.zero[static_cast<size_t>(b)] == 0) {
                    XorBuffer(sum.data(), slot.data + static_cast<size_t>(b) * blockSize,
                              blockSize);
                    allZero_[static_cast<size_t>(b)] = 0;
                }
            }
            parityHolds_[static_cast<size_t>(b)] = IsFilledWith(sum.data(), blockSize, 0) ? 1 : 0;
        }
    }
}

int64_t TProbeWindows::blocksWithData(int64_t first, int64_t end) const {
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    return withData_[static_cast<size_t>(end)] - withData_[static_cast<size_t>(first)];
}

int64_t TProbeWindows::dataShownInPlaceOfParity(int slot, int64_t first, int64_t end) const {
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    if (slot < 0 || static_cast<size_t>(slot) >= shownTwice_.size()) {
        return blocksWithData(first, end);
    }
    const std::vector<int32_t>& twice = shownTwice_[static_cast<size_t>(slot)];
    return twice[static_cast<size_t>(end)] - twice[static_cast<size_t>(first)];
}

void TProbeWindows::describe(TSlot& slot, int64_t filled) const {
    // Past what the member holds the window is zeros.
    slot.filled = filled;
    slot.entropy.assign(static_cast<size_t>(blocks_), 0.0F);
    slot.zero.assign(static_cast<size_t>(blocks_), 1);
    for (int64_t b = 0; b < filled; ++b) {
        const uint8_t* block = slot.data + static_cast<size_t>(b) * blockSize_;
        const bool zero = IsFilledWith(block, blockSize_, 0);
        slot.zero[static_cast<size_t>(b)] = zero ? 1 : 0;
        slot.entropy[static_cast<size_t>(b)] = zero ? 0.0F : NormalisedEntropy(block, blockSize_);
    }
}

const uint8_t* TProbeWindows::data(int slot, bool parity) const {
    if (slot < 0 || slot >= slots()) {
        return nullptr;
    }
    if (data_[static_cast<size_t>(slot)].data != nullptr) {
        return data_[static_cast<size_t>(slot)].data;
    }
    return parity && slot == rebuiltSlot_ ? rebuilt_.data : nullptr;
}

const uint8_t* TProbeWindows::block(int slot, bool parity, int64_t b) const {
    const uint8_t* bytes = data(slot, parity);
    if (bytes == nullptr || b < 0) {
        return nullptr;
    }
    const TSlot& s = data_[static_cast<size_t>(slot)].data != nullptr
                         ? data_[static_cast<size_t>(slot)]
                         : rebuilt_;
    return b < s.filled ? bytes + static_cast<size_t>(b) * blockSize_ : nullptr;
}

const float* TProbeWindows::entropy(int slot, bool parity) const {
    if (data(slot, parity) == nullptr) {
        return nullptr;
    }
    const TSlot& s = data_[static_cast<size_t>(slot)].data != nullptr
                         ? data_[static_cast<size_t>(slot)]
                         : rebuilt_;
    return s.entropy.data();
}

const uint8_t* TProbeWindows::zero(int slot, bool parity) const {
    if (data(slot, parity) == nullptr) {
        return nullptr;
    }
    const TSlot& s = data_[static_cast<size_t>(slot)].data != nullptr
                         ? data_[static_cast<size_t>(slot)]
                         : rebuilt_;
    return s.zero.data();
}

TProbeMeasures MeasureLayout(const TProbeWindows& windows, const TRAIDParameters& params,
                             int64_t assembledBlocks, int64_t parityCheckLimit) {
    TProbeMeasures m;
    const int64_t S = params.stripeSectors();
    if (!params.isValid() || S < 1 || assembledBlocks < 1) {
        return m;
    }
    const probe::TAssembly a(windows, params, assembledBlocks);
    const bool parity = params.parityRotation() != TParityRotation::none;

    // One pass over the stripe units: the entropy jump of the assembly at
    // each boundary, and whether the member has a sharp boundary where the
    // unit ends on it that the assembly smooths over.
    double jumps = 0;
    int64_t boundaries = 0;
    int64_t total = 0;
    int64_t good = 0;
    const int64_t units = (assembledBlocks + S - 1) / S;
    float lastBefore = 0;
    double pendingMember = -1;  // member jump at the end of the unit before
    std::array<const float*, TRAIDParameters::kMaxDisks> shown{};
    std::array<const float*, TRAIDParameters::kMaxDisks> own{};
    std::array<int64_t, TRAIDParameters::kMaxDisks> firstSectors{};
    for (int c = 0; c < params.diskCount(); ++c) {
        shown[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), parity);
        own[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), false);
        firstSectors[static_cast<size_t>(c)] = params.getFirstSector(c);
    }
    for (int64_t u = 0; u < units; ++u) {
        int32_t column = 0;
        int32_t parityColumn = 0;
        int64_t row = 0;
        params.computeRowCol(u, column, row, parityColumn);
        const int64_t start = firstSectors[static_cast<size_t>(column)] + row * S;
        const float* e = shown[static_cast<size_t>(column)];
        const bool inside = e != nullptr && start >= 0 && start + S <= windows.blocks();
        const float first = inside ? e[start] : 0.0F;
        if (u > 0) {
            const double jump = std::fabs(static_cast<double>(first) - lastBefore);
            jumps += jump;
            ++boundaries;
            if (pendingMember > 0.5) {
                ++total;
                good += jump < 0.5 ? 1 : 0;
            }
        }
        lastBefore = inside ? e[start + S - 1] : 0.0F;
        const float* direct = own[static_cast<size_t>(column)];
        const int64_t end = start + S;
        pendingMember = direct != nullptr && end >= 1 && end < windows.blocks()
                            ? std::fabs(static_cast<double>(direct[end]) - direct[end - 1])
                            : -1;
    }
    m.cmp = boundaries > 0 ? jumps / static_cast<double>(boundaries) : 0.0;
    m.rawdelta = total > 0 ? static_cast<double>(good) / static_cast<double>(total) : 0.0;

    // Entropy jumps inside the members at their stripe boundaries.
    double sum = 0;
    int used = 0;
    for (int i = 0; i < params.diskCount(); ++i) {
        const float* e = windows.entropy(params.diskOrder(i), false);
        const int64_t fs = params.getFirstSector(i);
        if (e == nullptr || fs >= windows.blocks()) {
            continue;
        }
        const int64_t memberUnits = (windows.blocks() - fs) / S;
        double memberJumps = 0;
        int64_t count = 0;
        for (int64_t k = 1; k < memberUnits; ++k) {
            const int64_t at = fs + k * S;
            memberJumps += std::fabs(static_cast<double>(e[at]) - e[at - 1]);
            ++count;
        }
        sum += count > 0 ? memberJumps / static_cast<double>(count) : 0.0;
        ++used;
    }
    m.raiddelta = used > 0 ? sum / used : 0.0;

    // Parity of the first rows, where they hold data.
    if (parity && windows.allPresent()) {
        const std::vector<uint8_t>& holds = windows.parityHolds();
        const std::vector<uint8_t>& zero = windows.allZero();
        int64_t first = 0;
        while (first <= parityCheckLimit && first < assembledBlocks) {
            const int64_t end = std::min(assembledBlocks, (first / S + 1) * S);
            a.forEachPiece(first, end, [&](int64_t, int64_t k, int slot, int64_t block) {
                for (int64_t b = block;
                     slot >= 0 && b < block + k && b < static_cast<int64_t>(zero.size()); ++b) {
                    if (zero[static_cast<size_t>(b)] == 0) {
                        ++m.parityChecks;
                        m.parityFailures += holds[static_cast<size_t>(b)] != 0 ? 0 : 1;
                    }
                }
            });
            first = end;
        }
    }
    m.prate = m.parityChecks == 0 ? 1.0
                                  : static_cast<double>(m.parityChecks - m.parityFailures) /
                                        static_cast<double>(m.parityChecks);

    // Parity where data belongs: a block of a row's parity holds data
    // wherever any data block of the row does (unless they cancel out), so
    // a layout that shows a data block in the parity's place leaves a parity
    // block of zeros beside data.
    if (parity) {
        const int n = params.diskCount();
        const int64_t rows = (assembledBlocks + S * (n - 1) - 1) / (S * (n - 1));
        int64_t exposed = 0;
        int64_t withData = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const int slot = params.diskOrder(params.computeParityCol(row));
            const int64_t first = params.getFirstSector(0) + row * S;
            withData += windows.blocksWithData(first, first + S);
            exposed += windows.dataShownInPlaceOfParity(slot, first, first + S);
        }
        m.exposure = static_cast<double>(exposed) / static_cast<double>(withData + 1);
    }

    const probe::TStructure s =
        probe::findStructure(a, static_cast<uint64_t>(S) * windows.blockSize());
    if (s.recognised) {
        // Checks beyond the first stripe unit weigh ten times those inside.
        const double inside =
            (s.records.pass - s.beyond.pass) - 2.0 * (s.records.fail - s.beyond.fail);
        const double beyond = s.beyond.pass - 2.0 * s.beyond.fail;
        m.structure = std::tanh((1.0 + beyond + 0.1 * inside) / 1000.0);
        m.beyondChecks = static_cast<int64_t>(s.beyond.pass + s.beyond.fail);
        m.beyondPassed = static_cast<int64_t>(s.beyond.pass);
        m.allocation = s.allocation.rate();
    }
    return m;
}

double ProbeScore(const TProbeMeasures& m) {
    const double entropyScore = (1.0 - m.cmp) * m.raiddelta * m.rawdelta * m.prate;
    return 0.5 + 0.3 * m.structure - 0.1 * std::min(1.0, 4.0 * m.exposure) + 0.01 * m.allocation +
           0.01 * m.prate + 0.001 * entropyScore;
}

bool ProbeScoresWithinNoise(double a, double b) {
    return std::fabs(a - b) < kProbeScoreNoise;
}

}  // namespace kv
