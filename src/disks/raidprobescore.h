// Scoring one candidate layout of a RAID probing from the member windows in
// memory. Besides the entropy measures and the parity checks, the score
// weighs what only a correct assembly shows: a partition table, boot sector
// or superblock at the assembled start, and file-system structures that
// reach across stripe boundaries (allocation maps that agree with which
// blocks hold data, FAT copies that agree, directories that begin with
// their own "." entry, MFT records in their numbered places).
//
// The windows are read-only while candidates are scored, so any number of
// threads may score candidates at once.
#pragma once

#include <cstdint>
#include <vector>

#include "disks/raidtypes.h"

namespace kv {

// The member windows of a probing and what is known of their blocks.
class TProbeWindows {
public:
    // windows[slot] holds blocks 0 .. blocks-1 of the member disk in that
    // slot, of which filled[slot] were read (the rest are zeros, and need
    // not be in the window: it may end after the blocks read); a negative
    // count marks an empty slot. Parity is looked at in the first
    // parityBlocks blocks. For each of the stripe sizes the edges of every
    // slot's stripe units are noted once (see edges), for the layouts
    // scored with them.
    TProbeWindows(const std::vector<std::vector<uint8_t>>& windows,
                  const std::vector<int64_t>& filled, uint32_t blockSize, int64_t blocks,
                  int64_t parityBlocks, const std::vector<int64_t>& stripes = {});

    uint32_t blockSize() const { return blockSize_; }
    int64_t blocks() const { return blocks_; }
    int slots() const { return static_cast<int>(data_.size()); }
    bool allPresent() const { return missing_ == 0; }

    // The blocks of the slot as a layout reads them: the member's own, or
    // for the one missing member of a parity layout the XOR of the others;
    // nullptr when the slot reads as zeros.
    const uint8_t* data(int slot, bool parity) const;
    // Block b of the slot as a layout reads it; nullptr where it is zeros
    // (past what the member held) or the slot reads as zeros.
    const uint8_t* block(int slot, bool parity, int64_t b) const;
    const float* entropy(int slot, bool parity) const;
    // 1 where the block is all zeros.
    const uint8_t* zero(int slot, bool parity) const;
    // Per block number (the first parityBlocks): the XOR of every member is
    // zero (parity holds), and every member holds zeros there.
    const std::vector<uint8_t>& parityHolds() const { return parityHolds_; }
    const std::vector<uint8_t>& allZero() const { return allZero_; }
    // Blocks of first .. end-1 where some member (the one missing member
    // rebuilt) holds data, and of those the blocks where the slot holds none
    // while two other members hold the same data: what a layout that takes
    // the slot for the row's parity shows when the true parity, the copy of
    // the row's only data, is read as data. An empty parity beside data of
    // distinct units is no sign: units whose XOR is zero (block numbers
    // that step with the stripe unit, over four data columns) leave it so.
    int64_t blocksWithData(int64_t first, int64_t end) const;
    int64_t dataShownInPlaceOfParity(int slot, int64_t first, int64_t end) const;
    // The running counts behind the two above (blocks + 1 entries each):
    // blocks before b with data, and shown in place of the slot's parity
    // (nullptr for a slot not counted).
    const int32_t* withDataCounts() const { return withData_.data(); }
    const int32_t* shownTwiceCounts(int slot) const;
    // Running counts over the parity blocks: blocks before b where some
    // member holds data, and of those the ones where parity does not hold.
    const std::vector<int32_t>& parityChecksBefore() const { return parityChecks_; }
    const std::vector<int32_t>& parityFailuresBefore() const { return parityFailures_; }

    // Stripe unit r of a slot whose data starts at the window's start
    // (blocks r x S .. r x S + S - 1), as a layout reads it: the entropy of
    // its first and last block, and the entropy jump inside the member
    // where the unit ends (-1 where the member has none there: past the
    // window, or a slot rebuilt from parity).
    struct TUnitEdge {
        float first = 0;
        float last = 0;
        double jump = -1;
    };
    // The edges of stripe size S: units (blocks / S) of them for the slot as
    // a layout reads it, nullptr when the slot reads as zeros or S was not
    // among the stripes noted (measuring then reads the entropies).
    const TUnitEdge* edges(int64_t S, int slot, bool parity) const;
    bool hasEdges(int64_t S) const { return stripeEdges(S) != nullptr; }
    // The mean of a member's entropy jumps at its unit boundaries, for a
    // slot holding data and a stripe size noted; false otherwise.
    bool memberJumps(int64_t S, int slot, double& mean) const;

private:
    struct TSlot {
        const uint8_t* data = nullptr;
        int64_t filled = 0;  // blocks of data, the rest read as zeros
        std::vector<float> entropy;
        std::vector<uint8_t> zero;
    };
    void describe(TSlot& slot, int64_t filled) const;
    void countParity(int64_t parityBlocks);
    void noteEdges(int64_t S);
    struct TStripeEdges {
        int64_t S = 0;
        // Per slot holding data, then the rebuilt slot.
        std::vector<std::vector<TUnitEdge>> units;
        std::vector<double> memberJumps;
    };
    const TStripeEdges* stripeEdges(int64_t S) const;

    uint32_t blockSize_;
    int64_t blocks_;
    int missing_ = 0;
    std::vector<TSlot> data_;
    std::vector<uint8_t> rebuiltBytes_;
    TSlot rebuilt_;
    int rebuiltSlot_ = -1;
    std::vector<uint8_t> parityHolds_;
    std::vector<uint8_t> allZero_;
    // Running counts: blocks before b where any slot holds data, and where
    // each slot holds none while two others hold the same data.
    std::vector<int32_t> withData_;
    std::vector<std::vector<int32_t>> shownTwice_;
    std::vector<int32_t> parityChecks_;
    std::vector<int32_t> parityFailures_;
    std::vector<TStripeEdges> edges_;
};

struct TProbeMeasures {
    double cmp = 0;        // entropy jump of the assembly at stripe boundaries
    double raiddelta = 0;  // entropy jump inside the members at their boundaries
    double rawdelta = 0;   // share of sharp member boundaries the assembly smooths
    double prate = 1;      // share of parity checks passed on rows holding data
    // -1 .. 1: file-system structures found where others place them (a
    // partition table, boot sector or superblock at the start, and what it
    // leads to), less twice those found broken.
    double structure = 0;
    // -1 .. 1: blocks in use that hold data, less free blocks that hold data
    // (a weak sign: deleted data stays in free blocks, files may be zeros).
    double allocation = 0;
    double exposure = 0;  // share of data blocks shown in the place of parity
    int64_t parityChecks = 0;
    int64_t parityFailures = 0;
    // Structure checks that reach past the first stripe unit, and of those
    // the ones passed.
    int64_t beyondChecks = 0;
    int64_t beyondPassed = 0;
};

// Measures the layout on the first assembledBlocks logical blocks.
TProbeMeasures MeasureLayout(const TProbeWindows& windows, const TRAIDParameters& params,
                             int64_t assembledBlocks, int64_t parityCheckLimit);

// The score of the measures: file-system structure first, the entropy
// measures and parity to order layouts that show the same structure.
double ProbeScore(const TProbeMeasures& m);

// Scores closer than this cannot be told apart: the difference is less
// than half of what one structure check beyond the first stripe unit
// weighs, and lies within what the entropy, parity and allocation
// measures give layouts that show the same structure.
constexpr double kProbeScoreNoise = 1.5e-4;
bool ProbeScoresWithinNoise(double a, double b);

}  // namespace kv
