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
                             int64_t parityBlocks, const std::vector<int64_t>& stripes)
    : blockSize_(blockSize), blocks_(blocks), data_(windows.size()) {
    int64_t mostFilled = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        // A slot with no entry in filled gets -1 and is treated like an empty one. The sign is
        // tested before the cast to size_t, since a negative count would turn into a huge size.
        const int64_t count = i < filled.size() ? std::min(filled[i], blocks) : -1;
        if (count >= 0 && windows[i].size() >= static_cast<size_t>(count) * blockSize) {
            // The slot keeps a pointer into the caller's window instead of copying it, so the
            // vectors passed in must outlive this object and keep their storage. The pointer is
            // set before describe, which reads the blocks through it.
            data_[i].data = windows[i].data();
            describe(data_[i], count);
            mostFilled = std::max(mostFilled, count);
        } else {
            // With several slots missing, rebuiltSlot_ ends up as the last of them. That value is
            // meaningful only when missing_ is exactly 1, and the branch below resets it
            // otherwise.
            ++missing_;
            rebuiltSlot_ = static_cast<int>(i);
        }
    }
    if (missing_ == 1 && data_.size() >= 2) {
        // The one missing member of a parity layout is the XOR of the others
        // (zeros past the blocks they hold).
        rebuiltBytes_.assign(static_cast<size_t>(mostFilled) * blockSize, 0);
        // Members may hold different numbers of blocks. XORing just the filled part is enough,
        // because the zeros beyond it would change nothing, and the window may end there. With
        // members of 100 and 80 blocks, blocks 80 to 99 of the result are copies of the first
        // member's.
        for (const TSlot& slot : data_) {
            if (slot.data != nullptr) {
                XorBuffer(rebuiltBytes_.data(), slot.data,
                          static_cast<size_t>(slot.filled) * blockSize);
            }
        }
        // rebuilt_.data points into rebuiltBytes_, so that vector must not be resized after this.
        rebuilt_.data = rebuiltBytes_.data();
        describe(rebuilt_, mostFilled);
    } else {
        rebuiltSlot_ = -1;
    }
    // Blocks of one repeated byte are left out of the blocks holding data:
    // equal blocks cancel out in the parity, and fills of one value are
    // where they do.
    const size_t slots = std::min<size_t>(data_.size(), 16);
    // Entry b counts the blocks before b, so a range first .. end-1 is answered by entry[end] -
    // entry[first]. That is why there is one entry more than there are blocks.
    withData_.assign(static_cast<size_t>(blocks) + 1, 0);
    shownTwice_.assign(slots, std::vector<int32_t>(static_cast<size_t>(blocks) + 1, 0));
    std::vector<const float*> entropies(slots);
    for (size_t i = 0; i < slots; ++i) {
        // Asking with parity set includes the rebuilt member, so a layout with one disk missing is
        // judged on the same terms as a complete one.
        entropies[i] = this->entropy(static_cast<int>(i), true);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const auto at = static_cast<size_t>(b);
        bool any = false;
        bool twice = false;
        for (size_t i = 0; i < slots; ++i) {
            const bool holds = entropies[i] != nullptr && entropies[i][at] > 0.0F;
            any = any || holds;
            // A match with slot j means that j holds data as well, since its entropy equals that
            // of slot i, which is above zero. The search stops at the first pair found, and the
            // cheap entropy comparison spares most memcmp calls on differing blocks.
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
            // Example: slots 0 and 1 hold the same data in a block and slot 2 holds none. The
            // count then rises for slot 2 and stays level for slots 0 and 1, as they do hold data.
            shownTwice_[i][at + 1] = shownTwice_[i][at] + (twice && !holds ? 1 : 0);
        }
    }
    // With a member missing, parity would prove nothing: the rebuilt member is the XOR of the
    // others, so the sum would come out as zero by construction. The parity vectors stay empty in
    // that case.
    if (missing_ == 0 && !data_.empty()) {
        countParity(parityBlocks);
    }
    if (blocks_ > 0) {
        for (const int64_t S : stripes) {
            // Sizes below 1 are dropped because noteEdges divides by S, and a size given twice is
            // noted once.
            if (S >= 1 && stripeEdges(S) == nullptr) {
                noteEdges(S);
            }
        }
    }
}

void TProbeWindows::countParity(int64_t parityBlocks) {
    const int64_t checked = std::clamp<int64_t>(parityBlocks, 0, blocks_);
    parityHolds_.assign(static_cast<size_t>(checked), 1);
    allZero_.assign(static_cast<size_t>(checked), 1);
    parityChecks_.assign(static_cast<size_t>(checked) + 1, 0);
    parityFailures_.assign(static_cast<size_t>(checked) + 1, 0);
    std::vector<uint8_t> sum(blockSize_);
    for (int64_t b = 0; b < checked; ++b) {
        const auto at = static_cast<size_t>(b);
        std::fill(sum.begin(), sum.end(), 0);
        for (const TSlot& slot : data_) {
            // Skipping zero blocks does more than save time. Blocks past a member's filled count
            // are marked zero in describe, and the window need not contain them, so reading them
            // here could run past its end.
            if (slot.zero[at] == 0) {
                XorBuffer(sum.data(), slot.data + at * blockSize_, blockSize_);
                allZero_[at] = 0;
            }
        }
        parityHolds_[at] = IsFilledWith(sum.data(), blockSize_, 0) ? 1 : 0;
        const bool data = allZero_[at] == 0;
        // Blocks where all members are zero count neither as checks nor as failures. With data in
        // blocks 0, 1 and 3 of four and parity broken in block 3, the checks run 0, 1, 2, 2, 3 and
        // the failures 0, 0, 0, 0, 1.
        parityChecks_[at + 1] = parityChecks_[at] + (data ? 1 : 0);
        parityFailures_[at + 1] = parityFailures_[at] + (data && parityHolds_[at] == 0 ? 1 : 0);
    }
}

void TProbeWindows::noteEdges(int64_t S) {
    // The same arithmetic as measuring reads the entropies with (see
    // MeasureLayout), so that the measures do not depend on which is used.
    TStripeEdges stripe;
    stripe.S = S;
    // Only whole units are noted. With 1000 blocks and S = 128 there are 7, and the 104 blocks
    // left over belong to none.
    const int64_t units = blocks_ / S;
    const auto edgesOf = [&](const TSlot& slot, bool member) {
        std::vector<TUnitEdge> edges(static_cast<size_t>(units));
        const float* e = slot.entropy.data();
        for (int64_t r = 0; r < units; ++r) {
            TUnitEdge& edge = edges[static_cast<size_t>(r)];
            const int64_t start = r * S;
            edge.first = e[start];
            edge.last = e[start + S - 1];
            // The jump compares the unit's last block with the block after it, which may lie in a
            // leftover part of the window. With 1000 blocks and S = 128, unit 6 ends at block 896
            // and still has a jump; with 1024 blocks, unit 7 ends at the window's end and gets -1.
            const int64_t end = start + S;
            edge.jump =
                member && end < blocks_ ? std::fabs(static_cast<double>(e[end]) - e[end - 1]) : -1;
        }
        return edges;
    };
    for (const TSlot& slot : data_) {
        if (slot.data == nullptr) {
            // Slots without data still get an entry, so that both vectors can be indexed by slot
            // number.
            stripe.units.emplace_back();
            stripe.memberJumps.push_back(0);
            continue;
        }
        stripe.units.push_back(edgesOf(slot, true));
        const float* e = slot.entropy.data();
        double jumps = 0;
        int64_t count = 0;
        // The count starts at 1 because block 0 has no block before it. The boundary between the
        // last whole unit and a leftover part is not included; memberBoundaryJumps has the same
        // bounds and must keep them for both paths to give the same mean.
        for (int64_t k = 1; k < units; ++k) {
            const int64_t at = k * S;
            jumps += std::fabs(static_cast<double>(e[at]) - e[at - 1]);
            ++count;
        }
        stripe.memberJumps.push_back(count > 0 ? jumps / static_cast<double>(count) : 0.0);
    }
    // The rebuilt slot's edges go last, at index data_.size(), which is where edges() looks for
    // them. The entry is pushed even when nothing was rebuilt.
    stripe.units.push_back(rebuiltSlot_ >= 0 ? edgesOf(rebuilt_, false) : std::vector<TUnitEdge>());
    edges_.push_back(std::move(stripe));
}

const TProbeWindows::TStripeEdges* TProbeWindows::stripeEdges(int64_t S) const {
    for (const TStripeEdges& stripe : edges_) {
        if (stripe.S == S) {
            return &stripe;
        }
    }
    return nullptr;
}

const TProbeWindows::TUnitEdge* TProbeWindows::edges(int64_t S, int slot, bool parity) const {
    const TStripeEdges* stripe = stripeEdges(S);
    if (stripe == nullptr || data(slot, parity) == nullptr) {
        return nullptr;
    }
    // A non-null data() with no data of the slot's own means that this is the rebuilt slot, whose
    // edges lie after those of the real slots.
    const size_t source =
        data_[static_cast<size_t>(slot)].data != nullptr ? static_cast<size_t>(slot) : data_.size();
    return stripe->units[source].data();
}

bool TProbeWindows::memberJumps(int64_t S, int slot, double& mean) const {
    const TStripeEdges* stripe = stripeEdges(S);
    // A rebuilt slot is refused here too: the mean describes what a real member holds. On failure
    // mean is left untouched.
    if (stripe == nullptr || slot < 0 || slot >= slots() ||
        data_[static_cast<size_t>(slot)].data == nullptr) {
        return false;
    }
    mean = stripe->memberJumps[static_cast<size_t>(slot)];
    return true;
}

const int32_t* TProbeWindows::shownTwiceCounts(int slot) const {
    if (slot < 0 || static_cast<size_t>(slot) >= shownTwice_.size()) {
        return nullptr;
    }
    return shownTwice_[static_cast<size_t>(slot)].data();
}

int64_t TProbeWindows::blocksWithData(int64_t first, int64_t end) const {
    // The start is clamped first, because it serves as the lower bound for the end. A reversed
    // range, or one wholly outside the window, thus becomes empty and gives 0 instead of a
    // negative count.
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    return withData_[static_cast<size_t>(end)] - withData_[static_cast<size_t>(first)];
}

int64_t TProbeWindows::dataShownInPlaceOfParity(int slot, int64_t first, int64_t end) const {
    first = std::clamp<int64_t>(first, 0, blocks_);
    end = std::clamp<int64_t>(end, first, blocks_);
    if (slot < 0 || static_cast<size_t>(slot) >= shownTwice_.size()) {
        // A slot without counts of its own is charged with the whole range's data blocks, the same
        // fallback that parityExposure uses.
        return blocksWithData(first, end);
    }
    const std::vector<int32_t>& twice = shownTwice_[static_cast<size_t>(slot)];
    return twice[static_cast<size_t>(end)] - twice[static_cast<size_t>(first)];
}

void TProbeWindows::describe(TSlot& slot, int64_t filled) const {
    // Past what the member holds the window is zeros.
    slot.filled = filled;
    // The defaults describe a block of zeros, and the loop overwrites them for the filled blocks
    // alone. This gives both vectors blocks_ entries whatever the member held, so callers may
    // index them up to the window's end without knowing filled. The count must not exceed blocks_.
    slot.entropy.assign(static_cast<size_t>(blocks_), 0.0F);
    slot.zero.assign(static_cast<size_t>(blocks_), 1);
    for (int64_t b = 0; b < filled; ++b) {
        const uint8_t* block = slot.data + static_cast<size_t>(b) * blockSize_;
        const bool zero = IsFilledWith(block, blockSize_, 0);
        slot.zero[static_cast<size_t>(b)] = zero ? 1 : 0;
        // Zero blocks need no entropy calculation. An entropy of 0 does not imply a zero block,
        // though: a block filled with another single byte has entropy 0 and a zero flag of 0.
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
    // Without the parity flag the missing slot reads as zeros, since a layout without parity has
    // nothing to rebuild it from. With the flag, just the one rebuilt slot gets the XOR of the
    // others.
    return parity && slot == rebuiltSlot_ ? rebuilt_.data : nullptr;
}

const uint8_t* TProbeWindows::block(int slot, bool parity, int64_t b) const {
    const uint8_t* bytes = data(slot, parity);
    if (bytes == nullptr || b < 0) {
        return nullptr;
    }
    // Falling back to rebuilt_ is correct here because data() has already returned null for slots
    // that have neither data of their own nor a rebuilt window. entropy() and zero() rely on the
    // same check.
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

namespace {

// The columns of the rows of a layout in the order its stripe units fill
// them, and each row's parity column. Both repeat with the rows: every n
// rows, every n x n for the delayed rotations, so one period is worked out
// with computeParityCol and the row loops below look them up.
class TRowColumns {
public:
    // For the rows 0 .. rows-1.
    TRowColumns(const TRAIDParameters& params, int64_t rows) {
        const int n = params.diskCount();
        const TParityRotation rotation = params.parityRotation();
        const bool parity = rotation != TParityRotation::none;
        const bool dyn =
            rotation == TParityRotation::forwarddyn || rotation == TParityRotation::backwarddyn;
        perRow_ = parity ? n - 1 : n;
        // The period is at least 1 even for zero rows, because the lookups take row modulo
        // period_. With 4 disks at most 16 rows are worked out, however many the layout has.
        period_ = std::max<int64_t>(std::min<int64_t>(rows, static_cast<int64_t>(n) * n), 1);
        columns_.resize(static_cast<size_t>(period_ * perRow_));
        parityColumn_.resize(static_cast<size_t>(period_));
        for (int64_t row = 0; row < period_; ++row) {
            const int32_t p = parity ? params.computeParityCol(row) : -1;
            parityColumn_[static_cast<size_t>(row)] = p;
            int32_t* at = &columns_[static_cast<size_t>(row * perRow_)];
            for (int k = 0; k < perRow_; ++k) {
                // With 4 columns and parity in column 2, the dynamic rotations start just after
                // the parity and wrap round, giving 3, 0, 1. The other rotations go from left to
                // right and step over it, giving 0, 1, 3.
                at[k] = !parity ? k : dyn ? (k + 1 + p) % n : (k < p ? k : k + 1);
            }
        }
    }
    int perRow() const { return perRow_; }
    // The columns of the row's units, perRow() of them.
    [[gnu::always_inline]] const int32_t* columns(int64_t row) const {
        return columns_.data() + (row % period_) * perRow_;
    }
    [[gnu::always_inline]] int32_t parityColumn(int64_t row) const {
        return parityColumn_.data()[row % period_];
    }

private:
    int perRow_ = 1;
    int64_t period_ = 1;
    std::vector<int32_t> columns_;
    std::vector<int32_t> parityColumn_;
};

// The entropy jumps of the assembly at its unit boundaries (cmp), and the
// share of sharp member boundaries the assembly smooths over (rawdelta):
// from the stripe units' edges noted for the windows when the members'
// data start at the windows' start, else from the entropies.
struct TBoundaries {
    double jumps = 0;
    int64_t boundaries = 0;
    int64_t total = 0;
    int64_t good = 0;
    float lastBefore = 0;
    double pendingMember = -1;  // member jump at the end of the unit before

    // Inlined even unoptimised: it runs once per stripe unit of every layout.
    [[gnu::always_inline]] void unit(bool notFirst, float first, float last, double memberJump) {
        // Units must be passed in the order of the assembly, as each call compares with the state
        // left by the one before. If the last unit ended at entropy 0.9 with a member jump of 0.8
        // and this one begins at 0.85, the assembly's jump is 0.05: total and good both rise.
        // Beginning at 0.1 would raise total alone.
        if (notFirst) {
            const double jump = std::fabs(static_cast<double>(first) - lastBefore);
            jumps += jump;
            ++boundaries;
            // A member jump of -1 stands for no boundary and fails this test, so units at the
            // window's end or from a rebuilt slot do not enter the share.
            if (pendingMember > 0.5) {
                ++total;
                good += jump < 0.5 ? 1 : 0;
            }
        }
        lastBefore = last;
        pendingMember = memberJump;
    }
};

KV_UNCOUNTED bool boundariesFromEdges(const TProbeWindows& windows, const TRAIDParameters& params,
                                      int64_t units, bool parity, TBoundaries& b) {
    const int64_t S = params.stripeSectors();
    // Both refusals in this function come before b is touched, so the caller can pass the same b
    // on to boundariesFromEntropies.
    if (!windows.hasEdges(S)) {
        return false;
    }
    std::array<const TProbeWindows::TUnitEdge*, TRAIDParameters::kMaxDisks> edges{};
    for (int c = 0; c < params.diskCount(); ++c) {
        // The noted edges assume that unit r begins at block r x S. A single column whose data
        // starts elsewhere sends the whole layout to the slower path.
        if (params.getFirstSector(c) != 0) {
            return false;
        }
        edges[static_cast<size_t>(c)] = windows.edges(S, params.diskOrder(c), parity);
    }
    const int64_t whole = windows.blocks() / S;
    const TProbeWindows::TUnitEdge* const* edgesOf = edges.data();
    const TRowColumns rows(params, units);
    const int perRow = rows.perRow();
    int64_t u = 0;
    for (int64_t row = 0; u < units; ++row) {
        const int32_t* columns = rows.columns(row);
        // Rows beyond the last whole unit in the window count as zeros, the same rule that
        // boundariesFromEntropies applies with its inside test.
        const bool inWindow = row < whole;
        for (int k = 0; k < perRow && u < units; ++k, ++u) {
            const TProbeWindows::TUnitEdge* e = inWindow ? edgesOf[columns[k]] : nullptr;
            if (e != nullptr) {
                const TProbeWindows::TUnitEdge& edge = e[row];
                b.unit(u > 0, edge.first, edge.last, edge.jump);
            } else {
                b.unit(u > 0, 0.0F, 0.0F, -1);
            }
        }
    }
    return true;
}

KV_UNCOUNTED void boundariesFromEntropies(const TProbeWindows& windows,
                                          const TRAIDParameters& params, int64_t units, bool parity,
                                          TBoundaries& b) {
    const int64_t S = params.stripeSectors();
    std::array<const float*, TRAIDParameters::kMaxDisks> shown{};
    std::array<const float*, TRAIDParameters::kMaxDisks> own{};
    for (int c = 0; c < params.diskCount(); ++c) {
        // Two views are needed: the assembly reads the rebuilt member like any other, while member
        // jumps are taken from real members alone.
        shown[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), parity);
        own[static_cast<size_t>(c)] = windows.entropy(params.diskOrder(c), false);
    }
    for (int64_t u = 0; u < units; ++u) {
        int32_t column = 0;
        int32_t parityColumn = 0;
        int64_t row = 0;
        params.computeRowCol(u, column, row, parityColumn);
        const int64_t start = params.getFirstSector(column) + row * S;
        const float* e = shown[static_cast<size_t>(column)];
        // A unit that lies partly outside the window counts as zeros at both ends, even if its
        // first block could be read.
        const bool inside = e != nullptr && start >= 0 && start + S <= windows.blocks();
        const float* direct = own[static_cast<size_t>(column)];
        const int64_t end = start + S;
        b.unit(u > 0, inside ? e[start] : 0.0F, inside ? e[start + S - 1] : 0.0F,
               direct != nullptr && end >= 1 && end < windows.blocks()
                   ? std::fabs(static_cast<double>(direct[end]) - direct[end - 1])
                   : -1);
    }
}

// The mean entropy jump inside the members at their unit boundaries.
KV_UNCOUNTED double memberBoundaryJumps(const TProbeWindows& windows,
                                        const TRAIDParameters& params) {
    const int64_t S = params.stripeSectors();
    double sum = 0;
    int used = 0;
    for (int i = 0; i < params.diskCount(); ++i) {
        const int slot = params.diskOrder(i);
        const float* e = windows.entropy(slot, false);
        const int64_t fs = params.getFirstSector(i);
        if (e == nullptr || fs >= windows.blocks()) {
            continue;
        }
        double mean = 0;
        // The noted mean applies only when the data starts at block 0. Otherwise it is worked out
        // here: with 1000 blocks, a first sector of 100 and S = 128 there are 7 whole units and 6
        // boundaries between them, at blocks 228 to 868.
        if (fs != 0 || !windows.memberJumps(S, slot, mean)) {
            const int64_t memberUnits = (windows.blocks() - fs) / S;
            double memberJumps = 0;
            int64_t count = 0;
            for (int64_t k = 1; k < memberUnits; ++k) {
                const int64_t at = fs + k * S;
                memberJumps += std::fabs(static_cast<double>(e[at]) - e[at - 1]);
                ++count;
            }
            mean = count > 0 ? memberJumps / static_cast<double>(count) : 0.0;
        }
        // The result is a mean of the members' means, so a member with few units in the window
        // weighs as much as one with many.
        sum += mean;
        ++used;
    }
    return used > 0 ? sum / used : 0.0;
}

// Parity of the first rows, where they hold data: the stripe units that
// begin before the limit, each counted over the member blocks it lies on.
KV_UNCOUNTED void checkParity(const TProbeWindows& windows, const TRAIDParameters& params,
                              int64_t assembledBlocks, int64_t parityCheckLimit,
                              TProbeMeasures& m) {
    // The running counts are filled only when no member is missing, so the caller must test
    // allPresent() first.
    const int32_t* checks = windows.parityChecksBefore().data();
    const int32_t* failures = windows.parityFailuresBefore().data();
    const auto counted = static_cast<int64_t>(windows.allZero().size());
    const int64_t S = params.stripeSectors();
    const int64_t blocks = windows.blocks();
    // The limit is itself the last block included, hence the + 1. With a limit of 999, 5000
    // assembled blocks and S = 128, 8 units are checked; the eighth begins at block 896 and is
    // followed past the limit to its end.
    const int64_t limit = std::min(parityCheckLimit + 1, assembledBlocks);
    const int64_t units = limit > 0 ? (limit + S - 1) / S : 0;
    // Per column: its member's first sector, and whether it reads as zeros.
    std::array<int64_t, TRAIDParameters::kMaxDisks> firstOf{};
    std::array<bool, TRAIDParameters::kMaxDisks> zerosOf{};
    for (int c = 0; c < params.diskCount(); ++c) {
        firstOf[static_cast<size_t>(c)] = params.getFirstSector(c);
        zerosOf[static_cast<size_t>(c)] = windows.data(params.diskOrder(c), true) == nullptr;
    }
    const TRowColumns rows(params, units);
    const int perRow = rows.perRow();
    int64_t u = 0;
    for (int64_t row = 0; u < units; ++row) {
        const int32_t* columns = rows.columns(row);
        for (int k = 0; k < perRow && u < units; ++k, ++u) {
            const auto column = static_cast<size_t>(columns[k]);
            // The last unit may be cut short by the end of the assembly: with 1000 assembled
            // blocks and S = 128, unit 7 counts 104 blocks.
            const int64_t count = std::min(assembledBlocks, (u + 1) * S) - u * S;
            const int64_t block = firstOf[column] + row * S;
            if (zerosOf[column] || block < 0 || block + count > blocks) {
                continue;
            }
            // Parity was looked at in the first counted blocks only, so a unit reaching beyond
            // them contributes just the part before.
            const int64_t to = std::min(block + count, counted);
            if (block < to) {
                // The data units of a row lie on the same member blocks when the first sectors
                // agree, so with 4 disks a block of a full row is counted three times. Checks and
                // failures grow alike, which leaves the rate as it is.
                m.parityChecks += checks[to] - checks[block];
                m.parityFailures += failures[to] - failures[block];
            }
        }
    }
}

// Parity where data belongs: a block of a row's parity holds data
// wherever any data block of the row does (unless they cancel out), so a
// layout that shows a data block in the parity's place leaves a parity
// block of zeros beside data.
KV_UNCOUNTED double parityExposure(const TProbeWindows& windows, const TRAIDParameters& params,
                                   int64_t assembledBlocks) {
    const int n = params.diskCount();
    const int64_t S = params.stripeSectors();
    // Rows are rounded up: with 4 disks, S = 128 and 1000 assembled blocks, a row carries 384 data
    // blocks and 3 rows are looked at.
    const int64_t rows = (assembledBlocks + S * (n - 1) - 1) / (S * (n - 1));
    const int64_t blocks = windows.blocks();
    const int32_t* withData = windows.withDataCounts();
    // The counts each slot shows in the parity's place, by parity column.
    std::array<const int32_t*, TRAIDParameters::kMaxDisks> shownTwice{};
    for (int c = 0; c < n; ++c) {
        const int32_t* twice = windows.shownTwiceCounts(params.diskOrder(c));
        shownTwice[static_cast<size_t>(c)] = twice != nullptr ? twice : withData;
    }
    const int32_t* const* twiceOf = shownTwice.data();
    const TRowColumns columns(params, rows);
    // One offset serves the whole row: the counts compare slots at equal block numbers, so the
    // first sectors of the other columns play no part.
    const int64_t start = params.getFirstSector(0);
    int64_t exposed = 0;
    int64_t holding = 0;
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t from = start + row * S;
        if (from >= blocks) {
            break;  // the rows left lie past the window: they count nothing
        }
        const int64_t first = from < 0 ? 0 : from;
        const int64_t to = from + S;
        // The end is held at or above first, so a row that lies wholly before the window gives an
        // empty range, and at the window's end, so the lookups stay within the blocks + 1 entries.
        const int64_t end = to < first ? first : to > blocks ? blocks : to;
        const int32_t* twice = twiceOf[columns.parityColumn(row)];
        holding += withData[end] - withData[first];
        exposed += twice[end] - twice[first];
    }
    // The + 1 avoids dividing by zero when no row holds data, and keeps a handful of blocks from
    // looking conclusive: 3 exposed of 3 gives 0.75, 300 of 300 nearly 1.
    return static_cast<double>(exposed) / static_cast<double>(holding + 1);
}

}  // namespace

TProbeMeasures MeasureLayout(const TProbeWindows& windows, const TRAIDParameters& params,
                             int64_t assembledBlocks, int64_t parityCheckLimit) {
    TProbeMeasures m;
    const int64_t S = params.stripeSectors();
    if (!params.isValid() || S < 1 || assembledBlocks < 1) {
        // A layout that cannot be measured returns the defaults, which ProbeScore turns into 0.51:
        // the base of 0.5 plus 0.01 for the default prate of 1.
        return m;
    }
    const probe::TAssembly a(windows, params, assembledBlocks);
    const bool parity = params.parityRotation() != TParityRotation::none;

    // One pass over the stripe units: the entropy jump of the assembly at
    // each boundary, and whether the member has a sharp boundary where the
    // unit ends on it that the assembly smooths over.
    const int64_t units = (assembledBlocks + S - 1) / S;
    TBoundaries b;
    // Both ways fill the same accumulator by the same arithmetic, so layouts measured by either
    // can be compared.
    if (!boundariesFromEdges(windows, params, units, parity, b)) {
        boundariesFromEntropies(windows, params, units, parity, b);
    }
    m.cmp = b.boundaries > 0 ? b.jumps / static_cast<double>(b.boundaries) : 0.0;
    m.rawdelta = b.total > 0 ? static_cast<double>(b.good) / static_cast<double>(b.total) : 0.0;
    m.raiddelta = memberBoundaryJumps(windows, params);
    if (parity && windows.allPresent()) {
        checkParity(windows, params, assembledBlocks, parityCheckLimit, m);
    }
    // With nothing to check the rate stays at 1, so a layout loses nothing for parity that could
    // not be tested.
    m.prate = m.parityChecks == 0 ? 1.0
                                  : static_cast<double>(m.parityChecks - m.parityFailures) /
                                        static_cast<double>(m.parityChecks);
    if (parity) {
        m.exposure = parityExposure(windows, params, assembledBlocks);
    }

    const probe::TStructure s =
        probe::findStructure(a, static_cast<uint64_t>(S) * windows.blockSize());
    if (s.recognised) {
        // Checks beyond the first stripe unit weigh ten times those inside.
        const double inside =
            (s.records.pass - s.beyond.pass) - 2.0 * (s.records.fail - s.beyond.fail);
        // A failed check cancels two passed ones. With 20 passes and 1 failure beyond the first
        // unit and 10 passes inside it, the sum is 1 + 18 + 1 = 20 and structure becomes
        // tanh(0.02), about 0.02. The leading 1 gives a recognised structure a small plus even
        // before any check.
        const double beyond = s.beyond.pass - 2.0 * s.beyond.fail;
        m.structure = std::tanh((1.0 + beyond + 0.1 * inside) / 1000.0);
        m.beyondChecks = static_cast<int64_t>(s.beyond.pass + s.beyond.fail);
        m.beyondPassed = static_cast<int64_t>(s.beyond.pass);
        m.allocation = s.allocation.rate();
    }
    return m;
}

double ProbeScore(const TProbeMeasures& m) {
    // The factors are multiplied, so a zero in one of them removes the whole entropy part. At a
    // weight of 0.001 it decides only between layouts that are otherwise nearly equal.
    const double entropyScore = (1.0 - m.cmp) * m.raiddelta * m.rawdelta * m.prate;
    // Exposure reaches its full cost of 0.1 at a share of 0.25. While the structure sum is small,
    // one more check passed beyond the first unit adds about 0.0003, twice kProbeScoreNoise; tanh
    // flattens that step as the sum nears 1000.
    return 0.5 + 0.3 * m.structure - 0.1 * std::min(1.0, 4.0 * m.exposure) + 0.01 * m.allocation +
           0.01 * m.prate + 0.001 * entropyScore;
}

bool ProbeScoresWithinNoise(double a, double b) {
    // This is not an equivalence and cannot serve as equality when sorting: 0.5000 and 0.5001 are
    // within noise, and so are 0.5001 and 0.5002, but 0.5000 and 0.5002 are not.
    return std::fabs(a - b) < kProbeScoreNoise;
}

}  // namespace kv
