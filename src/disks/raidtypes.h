// The description of a RAID set and the list of RAID presets.
//
// TRAIDParameters says how the blocks of a logical RAID volume are spread
// over its member disks: layout, member count and order, the first sector of
// the data area on each member, the stripe size and, for parity layouts,
// where the parity of each row lies. It also holds the stripe geometry: from
// a logical stripe number to the row and member column that hold it, and
// back. TRAIDProductsFile reads the presets file "raidproducts.ini": one
// preset per RAID controller, NAS model or generic layout, with defaults for
// the RAID window and the parameter probing.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TMemIniFile;

enum class TRAIDType : int32_t { RAID0 = 0, RAID5 = 1, JBOD = 2 };

// Where the parity of row r lies (n members) and in which order the data
// columns follow it:
//   forward        r mod n                         member order, parity skipped
//   backward       (n-1) - (r mod n)               member order, parity skipped
//   forwarddyn     (r + n - 1) mod n               from parity + 1, wrapping
//   backwarddyn    (n-1) - (r mod n)               from parity + 1, wrapping
//   forwarddelay   ((r div n) + n - 1) mod n       member order, parity skipped
//   backwarddelay  (n-1) - ((r div n) mod n)       member order, parity skipped
// backwarddyn is Linux md's left-symmetric layout, backward its
// left-asymmetric and forward its right-asymmetric one. md's right-symmetric
// layout (parity r mod n, data from parity + 1) is forwarddyn with the
// members shifted by one: member i served by disk i + 1, the last by disk 1
// (order 2-3-...-n-1).
enum class TParityRotation : int32_t {
    none = 0,
    forward = 1,
    backward = 2,
    forwarddyn = 3,
    backwarddyn = 4,
    forwarddelay = 5,
    backwarddelay = 6,
};
constexpr int kParityRotationCount = 7;
// Bit i stands for the rotation of value i.
using TParityRotationSet = std::bitset<kParityRotationCount>;

// "RAID0", "RAID5", "JBOD"; "" for a value outside.
const char* RAIDTypeName(TRAIDType type);
// "none", "forward", ... "backwarddelay"; "" for a value outside.
const char* ParityRotationName(TParityRotation rotation);
// Exact (case-sensitive) name lookups; false when the name is unknown.
bool FindRAIDType(std::string_view name, TRAIDType& type);
bool FindParityRotation(std::string_view name, TParityRotation& rotation);

class TRAIDParameters : public TBaseObject {
public:
    static constexpr int kMaxDisks = 14;
    static constexpr int kMinDisks = 2;
    // Larger stripe units than this (8 GiB of 512-byte sectors) are no
    // layout any controller writes; refusing them keeps the arithmetic small.
    static constexpr int32_t kMaxStripeSectors = 1 << 24;
    // Far past any real member's end (128 PiB of 512-byte sectors), so that
    // first sector + row x stripe size can never overflow.
    static constexpr int64_t kMaxFirstSector = int64_t{1} << 48;

    // A member count or stripe size of 0 means "not given yet" and is taken
    // silently; other out-of-range values are refused by the setters.
    TRAIDParameters(TRAIDType raidType, int diskCount, int64_t firstSector, int32_t stripeSectors,
                    TParityRotation rotation);
    TRAIDParameters() : TRAIDParameters(TRAIDType::RAID0, 0, 0, 0, TParityRotation::none) {}

    void assign(const TRAIDParameters& other);

    TRAIDType raidType() const { return raidType_; }
    void setRAIDType(TRAIDType type) { raidType_ = type; }
    TParityRotation parityRotation() const { return parityRotation_; }
    void setParityRotation(TParityRotation rotation);
    int diskCount() const { return diskCount_; }
    // 2 to 14 are taken; anything else is logged and refused (false).
    bool setDiskCount(int count);
    int32_t stripeSectors() const { return stripeSectors_; }
    // 1 to kMaxStripeSectors are taken; anything else is logged and refused.
    bool setStripeSectors(int32_t sectors);

    // Member index 0..13; another index raises EBadIndex.
    int64_t getFirstSector(int index) const;
    // A negative sector or one beyond kMaxFirstSector is logged and refused.
    bool setFirstSector(int index, int64_t sector);
    bool setAllFirstSectors(int64_t sector);

    // The number of the member disk that plays the part of member index.
    int32_t diskOrder(int index) const;
    // The first diskCount entries, each plus 1, joined with "-" ("1-2-3").
    std::string getDiskOrderStr() const;
    // Reads such a text; a field that is no number, names no member or
    // names a member already named leaves the order unchanged (false). Only the first diskCount
    // entries are read; entries after the last number keep what they held.
    bool setDiskOrderStr(std::string_view text);
    void setDiskOrder(const std::array<int32_t, kMaxDisks>& order) { diskOrder_ = order; }

    // At least two members and, for the striped layouts, a stripe size.
    bool isValid() const;
    // Number of members that hold data in a row.
    int dataColumns() const;

    // Stripe geometry; valid only on a valid layout (n >= 2, stripe >= 1).
    int32_t computeParityCol(int64_t row) const;
    // The column and row of a logical stripe, and the parity column of that
    // row (-1 without parity).
    void computeRowCol(int64_t stripe, int32_t& column, int64_t& row, int32_t& parityColumn) const;
    // The logical stripe in (column, row); false when the column holds the
    // row's parity.
    bool computeStripeBlock(int32_t column, int64_t& stripe, int64_t row) const;

    void dump() const;

private:
    void reset();

    TRAIDType raidType_ = TRAIDType::RAID0;
    int diskCount_ = 0;
    std::array<int32_t, kMaxDisks> diskOrder_{};
    std::array<int64_t, kMaxDisks> firstSectors_{};
    int32_t stripeSectors_ = 0;
    TParityRotation parityRotation_ = TParityRotation::backwarddyn;
};

// The first member number that a member order text ("1-1-2") names twice;
// 0 when none is repeated.
int RepeatedOrderNumber(std::string_view text);

// One preset of the presets file.
class TRAIDProduct : public TBaseObject {
public:
    TRAIDProduct() : TBaseObject("TRAIDProduct") {}

    // The type name, then " - " and the name when there is one.
    std::string getDisplayName() const;
    // The member order the preset gives n members: member i is served by
    // disk (i + defaultDiskOrderShift) mod n ("1-2-3" without a shift,
    // "2-3-1" with a shift of 1).
    std::string defaultDiskOrderText(int n) const;
    void dump() const;

    std::string id;
    TRAIDType raidType = TRAIDType::RAID0;
    std::string name;
    bool allowProbe = false;
    int32_t defaultFirstSector = 0;
    int32_t defaultStripeSize = 0;
    TParityRotation defaultParityRotation = TParityRotation::none;
    int32_t defaultDiskOrderShift = 0;
    std::string probeFirstSectors;  // blank-separated numbers, read by the probing
    std::string probeStripeSizes;
    bool probeDiskOrder = false;
    TParityRotationSet probeParityRotations;
};

class TRAIDProductsFile : public TBaseObject {
public:
    // Presets are listed under keys "0" to "999" of section "ids".
    static constexpr int kMaxIds = 1000;
    // Sections named in "defaults" are followed this deep at most.
    static constexpr int kMaxDefaultsDepth = 16;

    // Reads "raidproducts.ini" from the resources and logs the list.
    TRAIDProductsFile();
    // Reads the named file (tests, other locations).
    explicit TRAIDProductsFile(const std::string& fileName);
    ~TRAIDProductsFile() override;

    // Appends the presets an INI text describes (the presets file's content).
    void parseText(std::string_view text);

    int getCount() const { return static_cast<int>(products_.size()); }
    // nullptr for an index outside the list.
    const TRAIDProduct* getProduct(int index) const;
    // The first preset whose id is exactly id; -1 when none.
    int indexOfID(std::string_view id) const;
    void dump() const;

private:
    void parse(const std::string& fileName);
    void readProductSection(const TMemIniFile& ini, const std::string& section,
                            TRAIDProduct& product, std::vector<std::string>& chain) const;

    std::vector<std::unique_ptr<TRAIDProduct>> products_;
};

// The program's preset list: created by the main block at start-up, freed at
// shut-down; nullptr outside that time.
extern TRAIDProductsFile* raidProducts;

}  // namespace kv
