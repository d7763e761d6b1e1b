// A RAID set read as one disk. TRAIDDisk assembles a read-only logical disk
// from up to 14 member disks as a TRAIDParameters describes it: striped
// (RAID0), striped with rotating XOR parity (RAID5) or concatenated (JBOD). A
// missing member of a parity layout is rebuilt on the fly from the others; a
// missing member of a layout without parity reads as zeros.
//
// The parameter probing reads a window from the start of every member into
// memory and scores candidate layouts by what their assembly shows
// (raidprobe.cpp, raidprobescore.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/raidprobescore.h"
#include "disks/raidtypes.h"

namespace kv {

class TRAIDDisk;

// One candidate layout of a probing with its measures.
class TProbeCombination : public TBaseObject {
public:
    TProbeCombination(int32_t index, std::unique_ptr<TRAIDParameters> params, TRAIDDisk* raidDisk);

    // Stores the measures; score := (1 - cmp) x raiddelta x rawdelta x prate.
    void setScores(double raiddelta, double cmp, double rawdelta, double prate);
    // Stores the measures of a probing; the score weighs file-system
    // structure first (see ProbeScore).
    void setMeasures(const TProbeMeasures& measures);
    void dump() const;

    int32_t index() const { return index_; }
    TRAIDDisk* raidDisk() const { return raidDisk_; }
    const TRAIDParameters& params() const { return *params_; }
    double cmp() const { return cmp_; }
    double raiddelta() const { return raiddelta_; }
    double rawdelta() const { return rawdelta_; }
    double prate() const { return prate_; }
    double structure() const { return structure_; }
    double exposure() const { return exposure_; }
    double score() const { return score_; }

private:
    int32_t index_;
    TRAIDDisk* raidDisk_;
    std::unique_ptr<TRAIDParameters> params_;
    double cmp_ = 0;  // entropy jump of the assembly at stripe boundaries (lower is better)
    double raiddelta_ =
        0;                 // entropy jump inside the members at their boundaries (higher is better)
    double rawdelta_ = 0;  // share of sharp member boundaries the assembly smooths over
    double prate_ = 0;     // share of parity checks passed
    double structure_ = 0;  // file-system structure found in place (-1 .. 1)
    double exposure_ = 0;   // share of data blocks shown in the place of parity
    double score_ = 0;
};

// -1 for a < b by score, 1 for a > b, 0 for equal scores.
int compareScore(const TProbeCombination& a, const TProbeCombination& b);

// Called during a probing: percent is -1 while the member windows are read,
// then the share of combinations done x 100. Setting cancel stops the probing.
using TRAIDProbeProgressEvent = std::function<void(bool& cancel, double percent)>;

// Normalised byte entropy (0 to 1) of a window of bytes.
float NormalisedEntropy(const uint8_t* data, size_t size);
// Mean entropy jump across the boundaries k x unit (k >= 1) of a buffer whose
// following window still lies inside it; 0 when there is none.
double boundaryEntropyDelta(const uint8_t* buffer, size_t size, size_t window, size_t unit);

// The member orders of n members, each once, starting with the identity:
// for three members 1-2-3, 2-1-3, 3-1-2, 1-3-2, 2-3-1, 3-2-1. Calls visit
// for each (0-based entries, n of them) until it answers false.
void ForEachDiskOrder(int n, const std::function<bool(const std::array<int32_t, 14>&)>& visit);

class TRAIDDisk : public TDisk {
public:
    static constexpr int kMaxMembers = TRAIDParameters::kMaxDisks;
    // Validation flags.
    static constexpr uint32_t kMixedBlockSizes = 1u << 0;
    static constexpr uint32_t kFirstSectorPastEnd = 1u << 1;
    static constexpr uint32_t kInvalidLayout = 1u << 2;
    // Probing limits. The logical blocks a probing assembles per layout, unless
    // setProbeBlockCount chose another window.
    static constexpr int32_t kProbeBlockCount = 100000;
    // Stripe units of up to 4 MiB of 512-byte sectors are probed: each
    // member's window holds one unit of the largest size besides its share.
    static constexpr int64_t kMaxProbeStripeSectors = 8192;
    static constexpr int64_t kParityCheckLimit = 5000;
    // Member orders are probed up to this many members (8! = 40320 orders),
    // and a probing makes this many combinations at most.
    static constexpr int kMaxOrderProbeMembers = 8;
    static constexpr size_t kMaxProbeCombinations = 200000;

    explicit TRAIDDisk(const std::string& productID);
    ~TRAIDDisk() override;

    const char* diskClassName() const override { return "TRaidDisk"; }
    std::string getID() const override { return raidName_; }
    uint32_t getBlockSize() const override { return blockSize; }
    // Zero while the layout is invalid or the members' block sizes differ.
    uint64_t getBlockCount() const override;
    void dump() override;

    virtual void setParameters(const TRAIDParameters& params);
    // The member that plays member number i (translate: through the order),
    // or the disk in slot i; nullptr when missing or outside 0..13.
    virtual TDisk* getMember(int i, bool translate) const;
    virtual void setMember(int i, TDisk* disk);
    // Tries every combination of the candidates and keeps them sorted by
    // score in combinations(), best first. The texts hold blank-separated
    // numbers. A word that is no number or a stripe size outside 1 to
    // kMaxProbeStripeSectors is not probed: false, with probeError() naming
    // it, and no combinations. First sectors past the end of a member are
    // left out, named in probeNotice(); false when none is left.
    virtual bool probeParameters(TRAIDType raidType, const std::string& firstSectors,
                                 const std::string& stripeSizes, TParityRotationSet rotations,
                                 bool probeDiskOrder);
    const std::string& probeError() const { return probeError_; }
    const std::string& probeNotice() const { return probeNotice_; }
    // The first two combinations score within the probe's noise of each
    // other: the probing cannot tell which of them is the set's layout.
    bool nearTie() const;

    void validateAndUpdate();
    bool allMembersPresent() const;

    // While on, reads of a RAID 5 set with every member present check the
    // parity of the rows they touch: blocks where it does not hold come
    // back in doubt (a member may be stale or damaged). Each row is checked
    // once while the checks are on (its members read whole, its data then
    // served from them); turning them on forgets earlier results.
    void setParityChecks(bool on);
    bool parityChecks() const { return parityChecks_; }
    // Whether the set is one whose parity can be checked.
    bool canCheckParity() const;
    // Members (slot numbers from 1) that may not belong to the set: blocks
    // read from them, or rebuilt with them, come back in doubt.
    void setDoubtedMembers(const std::vector<int>& slots);
    const std::vector<int>& doubtedMembers() const { return doubtedMembers_; }
    // Tries each order of the members against the reference disk row by row
    // and logs which member holds which stripe (a diagnostic).
    void determineRefDiskLayout();
    void clearCombinations() { combinations_.clear(); }

    const std::string& productID() const { return productID_; }
    void setProductID(const std::string& id) { productID_ = id; }
    const TRAIDParameters& params() const { return *params_; }
    uint32_t validationFlags() const { return validationFlags_; }
    int64_t perMemberBlockCount() const { return perMemberBlocks_; }
    int64_t parityCheckCount() const { return parityCheckCount_; }
    int64_t parityCheckFailures() const { return parityCheckFailures_; }
    int32_t perDiskProbeBlockCount() const { return perDiskProbeBlockCount_; }
    // The logical blocks each layout is assembled and scored over; each
    // member's window covers its share of them plus room for the largest
    // first sector and stripe probed. Values below 1 count as 1.
    int32_t probeBlockCount() const { return probeBlockCount_; }
    void setProbeBlockCount(int32_t blocks) { probeBlockCount_ = std::max<int32_t>(blocks, 1); }
    // The most combinations a probing tries (kMaxProbeCombinations unless
    // set otherwise); values below 1 count as 1.
    size_t maxProbeCombinations() const { return maxProbeCombinations_; }
    void setMaxProbeCombinations(size_t count) {
        maxProbeCombinations_ = std::max<size_t>(count, 1);
    }
    const std::vector<std::unique_ptr<TProbeCombination>>& combinations() const {
        return combinations_;
    }
    TDisk* referenceDisk() const { return referenceDisk_; }
    void setReferenceDisk(TDisk* disk) { referenceDisk_ = disk; }

    TRAIDProbeProgressEvent OnProbeProgress;

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    // Usable blocks of the member in slot-order position i (order applied):
    // its block count less its first sector, 0 when that is past its end.
    int64_t memberSpan(int i) const;
    bool readBlocksJBOD(uint32_t count, uint8_t* buffer, uint64_t start);
    bool readBlocksStriped(uint32_t count, uint8_t* buffer, uint64_t start);
    // The XOR of the other members of the row into out; false (out zeros)
    // when a member is missing or a read failed (readFailed set).
    bool rebuildPiece(int32_t column, int64_t memberOffset, uint32_t k, uint8_t* out, uint8_t* temp,
                      bool& readFailed);
    bool readSingleDiskBlocks(TDisk* disk, int64_t start, uint32_t count, uint8_t* buffer);
    // The rebuild buffer with room for bytes; nullptr when it cannot be had.
    uint8_t* rebuildBuffer(size_t bytes);

    // Parity checks of the rows read (raiddiskcheck.cpp).
    bool rowChecked(int64_t row) const;
    // Reads every member's unit of the row into the row buffer and notes
    // where its parity does not hold; the row counts as checked even when a
    // member could not give its unit (nothing is known of it then).
    void checkRow(int64_t row);
    // Copies blocks offs..offs+k-1 of column's unit from the row buffer
    // when it holds the row and those blocks were checked; false otherwise.
    bool readFromCheckedRow(int64_t row, int32_t column, int64_t offs, uint32_t k,
                            uint8_t* buffer) const;
    // Notes the blocks of a piece (logical blocks from start, unit offsets
    // from offs) that lie where the row's parity does not hold.
    void noteParityDoubts(int64_t row, int64_t offs, uint32_t k, uint64_t start);
    // Notes a piece read from the member at layout position column, or
    // rebuilt from the others, when a doubted member gave it.
    void noteMemberDoubt(int32_t column, bool rebuilt, uint32_t k, uint64_t start);
    bool isDoubted(int32_t column) const;
    void forgetChecks();

    // Probing (raidprobe.cpp).
    struct TProbeRun {
        size_t total = 0;   // combinations of the probing
        size_t scored = 0;  // taken so far
        TProbeCombination* last = nullptr;
        TProbeMeasures lastMeasures;
    };
    // Fills the windows from the first sector start of every member.
    bool readProbeWindows(int64_t start, bool& cancel);
    // Leaves out the first sectors past a member's end (probeNotice_ names
    // them); false (probeError_ set) when none is left.
    bool startsInsideMembers(std::vector<int64_t>& starts);
    void buildCombinations(TRAIDType raidType, const std::vector<int64_t>& firstSectors,
                           const std::vector<int64_t>& stripeSizes, TParityRotationSet rotations,
                           bool probeDiskOrder);
    // Scores combinations of one first sector, whose windows start there, on
    // the machine's cores; the calling thread takes their results, keeps the
    // list sorted and reports progress.
    void scoreCombinations(const TProbeWindows& windows,
                           const std::vector<TProbeCombination*>& order, bool& cancel,
                           TProbeRun& run);
    // Gives a combination its measures and moves it to its place in the
    // sorted list.
    void moveToRank(TProbeCombination& scored, const TProbeMeasures& measures);
    // The order of the list: higher scores first, equal scores in the order
    // the combinations were made.
    static bool rankedBefore(const std::unique_ptr<TProbeCombination>& a,
                             const std::unique_ptr<TProbeCombination>& b);

    std::string productID_;
    std::unique_ptr<TRAIDParameters> params_;
    std::string raidName_;
    std::array<TDisk*, kMaxMembers> members_{};
    std::vector<std::vector<uint8_t>> probeBuffers_;
    int32_t probeBlockCount_ = kProbeBlockCount;
    size_t maxProbeCombinations_ = kMaxProbeCombinations;
    int32_t perDiskProbeBlockCount_ = 0;
    std::vector<std::unique_ptr<TProbeCombination>> combinations_;
    std::string probeError_;
    std::string probeNotice_;
    uint32_t validationFlags_ = 0;
    int64_t perMemberBlocks_ = 0;
    int64_t parityCheckCount_ = 0;
    int64_t parityCheckFailures_ = 0;
    TDisk* referenceDisk_ = nullptr;

    bool parityChecks_ = false;
    std::vector<uint64_t> checkedRows_;  // a bit per row
    // Rows whose parity does not hold: runs of unit offsets (first, count).
    std::map<int64_t, std::vector<std::pair<uint32_t, uint32_t>>> failedRows_;
    // The blocks of bufferedRow_ that were checked, every member's in turn
    // and then their XOR; made without zeros (every byte used is read first)
    // and kept for the next rows, as large as the largest row checked.
    std::unique_ptr<uint8_t[]> rowBuffer_;
    size_t rowBufferBytes_ = 0;
    int64_t bufferedRow_ = -1;
    uint32_t bufferedBlocks_ = 0;
    // The other members' pieces while one is rebuilt from parity, kept
    // between reads (made per read, it cost more than a small read).
    TAlignedBuffer rebuildBuffer_;
    size_t rebuildBufferBytes_ = 0;
    std::vector<int> doubtedMembers_;
};

// The RAID set a disk reads from: the disk itself, or the set below a cache
// or a partition; nullptr when there is none.
TRAIDDisk* RAIDDiskBelow(TDisk* disk);

}  // namespace kv
