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
    // parityBlocks blocks.
    TProbeWindows(const std::vector<std::vector<uint8_t>>& windows,
                  const std::vector<int64_t>& filled, uint32_t blockSize, int64_t blocks,
                  int64_t parityBlocks);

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

private:
    struct TSlot {
        const uint8_t* data = nullptr;
        int64_t filled = 0;  // blocks of data, the rest read as zeros
        std::vector<float> entropy;
        std::vector<uint8_t> zero;
    };
    void describe(TSlot& slot, int64_t filled) const;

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
