/*
 * Holds the geometry of a RAID set and the presets that describe layouts. TRAIDParameters keeps
 * the layout values behind checking setters; its computeRowCol() and computeStripeBlock()
 * translate between the stripe units of the volume and the columns and rows of the members, both
 * resting on computeParityCol(). TRAIDProductsFile reads presets from an ini text, where a section
 * can inherit from others before its own keys apply. The name tables serve both the ini lookups
 * and the log output.
 */
#include "disks/raidtypes.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

#include "foundation/encryptedinifile.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/unicodestream.h"

namespace kv {

TRAIDProductsFile* raidProducts = nullptr;

namespace {

// Indexed by the enum's numeric value, and FindRAIDType() casts the index back, so the order must
// follow the enumerators. The same holds for the rotation names below.
constexpr const char* kTypeNames[] = {"RAID0", "RAID5", "JBOD"};
constexpr const char* kRotationNames[] = {
    "none", "forward", "backward", "forwarddyn", "backwarddyn", "forwarddelay", "backwarddelay"};

constexpr int kLayoutRows = 10;

// The blank-separated words of a text.
std::vector<std::string> splitBlanks(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.emplace_back(text.substr(start, i - start));
        }
    }
    return words;
}

}  // namespace

const char* RAIDTypeName(TRAIDType type) {
    const auto i = static_cast<int32_t>(type);
    return i >= 0 && i < 3 ? kTypeNames[i] : "";
}

const char* ParityRotationName(TParityRotation rotation) {
    const auto i = static_cast<int32_t>(rotation);
    return i >= 0 && i < kParityRotationCount ? kRotationNames[i] : "";
}

// The match is exact, including case. Without a match type stays as it was, which lets
// readProductSection() pass an absent key and keep the inherited type.
bool FindRAIDType(std::string_view name, TRAIDType& type) {
    for (int i = 0; i < 3; ++i) {
        if (name == kTypeNames[i]) {
            type = static_cast<TRAIDType>(i);
            return true;
        }
    }
    return false;
}

bool FindParityRotation(std::string_view name, TParityRotation& rotation) {
    for (int i = 0; i < kParityRotationCount; ++i) {
        if (name == kRotationNames[i]) {
            rotation = static_cast<TParityRotation>(i);
            return true;
        }
    }
    return false;
}

// ---- Parameters -------------------------------------------------------------

TRAIDParameters::TRAIDParameters(TRAIDType raidType, int diskCount, int64_t firstSector,
                                 int32_t stripeSectors, TParityRotation rotation)
    : TBaseObject("TRAIDParameters"), raidType_(raidType) {
    // Has to come first, as it would overwrite the first sectors and the rotation set below.
    reset();
    // Zero stands for not given: the setter is skipped and the field keeps its initial value.
    // Other bad values are logged and dropped while construction goes on, so check isValid()
    // before using the geometry.
    if (diskCount != 0) {
        setDiskCount(diskCount);
    }
    setAllFirstSectors(firstSector);
    if (stripeSectors != 0) {
        setStripeSectors(stripeSectors);
    }
    setParityRotation(rotation);
}

// Type, member count and stripe size are left alone.
void TRAIDParameters::reset() {
    firstSectors_.fill(0);
    for (int i = 0; i < kMaxDisks; ++i) {
        diskOrder_[static_cast<size_t>(i)] = i;
    }
    parityRotation_ = TParityRotation::backwarddyn;
}

void TRAIDParameters::assign(const TRAIDParameters& other) {
    raidType_ = other.raidType_;
    diskCount_ = other.diskCount_;
    stripeSectors_ = other.stripeSectors_;
    parityRotation_ = other.parityRotation_;
    firstSectors_ = other.firstSectors_;
    diskOrder_ = other.diskOrder_;
}

void TRAIDParameters::setParityRotation(TParityRotation rotation) {
    const auto i = static_cast<int32_t>(rotation);
    if (i < 0 || i >= kParityRotationCount) {
        Log(TLogLevel::ERROR, "Error: invalid parity rotation (%d)!", i);
        return;
    }
    parityRotation_ = rotation;
}

// Order and first sectors are not adjusted to the new count. Set the count before the order, since
// setDiskOrderStr() checks its numbers against it.
bool TRAIDParameters::setDiskCount(int count) {
    if (count < kMinDisks || count > kMaxDisks) {
        Log(TLogLevel::ERROR, "Error: invalid disk count (%d)!", count);
        return false;
    }
    diskCount_ = count;
    return true;
}

bool TRAIDParameters::setStripeSectors(int32_t sectors) {
    if (sectors < 1 || sectors > kMaxStripeSectors) {
        Log(TLogLevel::ERROR, "Error: invalid stripe size (%d)!", sectors);
        return false;
    }
    stripeSectors_ = sectors;
    return true;
}

int64_t TRAIDParameters::getFirstSector(int index) const {
    if (index < 0 || index >= kMaxDisks) {
        throw EBadIndex("Bad index passed to vector get!");
    }
    return firstSectors_[static_cast<size_t>(index)];
}

// A bad index throws, while a bad sector is logged and answered with false, leaving the old value.
bool TRAIDParameters::setFirstSector(int index, int64_t sector) {
    if (index < 0 || index >= kMaxDisks) {
        throw EBadIndex("Bad index passed to vector set!");
    }
    if (sector < 0 || sector > kMaxFirstSector) {
        Log(TLogLevel::ERROR, "Error: invalid first sector (%d) for member %d!", sector, index);
        return false;
    }
    firstSectors_[static_cast<size_t>(index)] = sector;
    return true;
}

// The range check does not depend on the index, so a bad sector fails at member 0 and nothing is
// changed.
bool TRAIDParameters::setAllFirstSectors(int64_t sector) {
    bool ok = true;
    for (int i = 0; i < kMaxDisks && ok; ++i) {
        ok = setFirstSector(i, sector);
    }
    return ok;
}

int32_t TRAIDParameters::diskOrder(int index) const {
    if (index < 0 || index >= kMaxDisks) {
        throw EBadIndex("Bad index passed to vector get!");
    }
    return diskOrder_[static_cast<size_t>(index)];
}

// Stored numbers count from 0, the text from 1: {2, 0, 1} gives "3-1-2".
std::string TRAIDParameters::getDiskOrderStr() const {
    std::string text;
    for (int i = 0; i < diskCount_; ++i) {
        if (i > 0) {
            text += '-';
        }
        text += std::to_string(diskOrder_[static_cast<size_t>(i)] + 1);
    }
    return text;
}

// Reads the form getDiskOrderStr() writes: with three members "3-1-2" becomes {2, 0, 1}. The work
// is done on a copy, so a refused text leaves the current order as it was.
bool TRAIDParameters::setDiskOrderStr(std::string_view text) {
    std::array<int32_t, kMaxDisks> order = diskOrder_;
    size_t pos = 0;
    int i = 0;
    while (pos < text.size()) {
        size_t end = text.find('-', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view field = text.substr(pos, end - pos);
        if (field.empty()) {
            break;  // two "-" in a row end the list
        }
        int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        // std::from_chars leaves a trailing blank unread, and the second test wants the whole
        // field used up, so "1 -2" is refused. A number too large for 64 bits fails through ec.
        if (ec != std::errc() || ptr != field.data() + field.size()) {
            return false;
        }
        v -= 1;
        // More numbers than members name no order either.
        if (v < 0 || v >= diskCount_ || i >= diskCount_) {
            return false;
        }
        order[static_cast<size_t>(i++)] = static_cast<int32_t>(v);
        pos = end + 1;
    }
    // A member named twice would be read in two places and another not at
    // all: no order.
    if (RepeatedOrderNumber(text) != 0) {
        return false;
    }
    diskOrder_ = order;
    return true;
}

// Returns the first number met a second time: "1-3-2-3" gives 3. The scan ends at an empty or
// non-numeric field, so "1-x-1" gives 0, and so does a repeat outside 1 to kMaxDisks, such as
// "0-0".
int RepeatedOrderNumber(std::string_view text) {
    std::vector<int64_t> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('-', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view field = text.substr(pos, end - pos);
        int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        if (field.empty() || ec != std::errc() || ptr != field.data() + field.size()) {
            break;
        }
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) {
            return v > 0 && v <= TRAIDParameters::kMaxDisks ? static_cast<int>(v) : 0;
        }
        seen.push_back(v);
        pos = end + 1;
    }
    return 0;
}

bool TRAIDParameters::isValid() const {
    if (diskCount_ < kMinDisks || diskCount_ > kMaxDisks) {
        return false;
    }
    return raidType_ == TRAIDType::JBOD || stripeSectors_ >= 1;
}

// With parity, each row gives up one column to it. The rotation alone decides; raidType_ is not
// consulted.
int TRAIDParameters::dataColumns() const {
    return parityRotation_ == TParityRotation::none ? diskCount_ : diskCount_ - 1;
}

// Column of the parity unit in a row. With n = 4, rows 0 to 3 give 0, 1, 2, 3 for forward, 3, 0,
// 1, 2 for forwarddyn and 3, 2, 1, 0 for backward and backwarddyn. Rotation none has no parity,
// and computeRowCol() and computeStripeBlock() deal with it before calling.
int32_t TRAIDParameters::computeParityCol(int64_t row) const {
    const int64_t n = diskCount_;
    if (n < 1 || row < 0) {
        return 0;
    }
    switch (parityRotation_) {
        case TParityRotation::forward:
            return static_cast<int32_t>(row % n);
        case TParityRotation::forwarddyn:
            // Adding n - 1 instead of subtracting 1 keeps row 0 from giving -1, as % in C++ takes
            // the sign of the dividend.
            return static_cast<int32_t>((row + n - 1) % n);
        case TParityRotation::forwarddelay:
            // The delay forms move the parity once in n rows: with n = 4, rows 0 to 3 give 3, and
            // rows 4 to 7 give 0 here but 2 in the backward form.
            return static_cast<int32_t>(((row / n) + n - 1) % n);
        case TParityRotation::backwarddelay:
            return static_cast<int32_t>((n - 1) - ((row / n) % n));
        default:  // backward, backwarddyn and anything else
            return static_cast<int32_t>((n - 1) - (row % n));
    }
}

// Finds where a stripe unit of the volume lies. Bad input yields column 0, row 0 and parity column
// -1; rotation none also reports parity column -1.
void TRAIDParameters::computeRowCol(int64_t stripe, int32_t& column, int64_t& row,
                                    int32_t& parityColumn) const {
    const int64_t n = diskCount_;
    column = 0;
    row = 0;
    parityColumn = -1;
    if (n < kMinDisks || stripe < 0) {
        return;
    }
    if (parityRotation_ == TParityRotation::none) {
        row = stripe / n;
        column = static_cast<int32_t>(stripe % n);
        return;
    }
    // A row holds n - 1 data units, and k is the unit's place among them. With n = 4, stripe 4 is
    // in row 1 with k = 1.
    row = stripe / (n - 1);
    const int64_t k = stripe % (n - 1);
    parityColumn = computeParityCol(row);
    if (parityRotation_ == TParityRotation::forwarddyn ||
        parityRotation_ == TParityRotation::backwarddyn) {
        // The dyn forms start the data right after the parity and wrap round: for stripe 4 under
        // backwarddyn the parity is in column 2, so the unit goes to (1 + 1 + 2) % 4 = 0.
        column = static_cast<int32_t>((k + 1 + parityColumn) % n);
    } else {
        // Here the data runs from left to right and steps over the parity: with parity in column
        // 2, k = 1 stays in column 1 and k = 2 goes to column 3.
        column = static_cast<int32_t>(k < parityColumn ? k : k + 1);
    }
}

// Inverse of computeRowCol(). False means a parity unit or input out of range, with stripe 0 in
// both cases. TRAIDSimulator::readMemberBlocks() takes false as parity, so it depends on passing a
// valid column and row.
bool TRAIDParameters::computeStripeBlock(int32_t column, int64_t& stripe, int64_t row) const {
    const int64_t n = diskCount_;
    stripe = 0;
    if (n < kMinDisks || row < 0 || column < 0 || column >= n) {
        return false;
    }
    if (parityRotation_ == TParityRotation::none) {
        stripe = row * n + column;
        return true;
    }
    const int32_t p = computeParityCol(row);
    if (column == p) {
        return false;
    }
    if (parityRotation_ == TParityRotation::forwarddyn ||
        parityRotation_ == TParityRotation::backwarddyn) {
        // Undoes the wrap: with n = 4, row 1 and parity in column 2, column 0 gives 3 + (4 - 1 - 2
        // + 0) % 4 = 4.
        stripe = row * (n - 1) + ((n - 1 - p + column) % n);
    } else {
        stripe = row * (n - 1) + column - (column > p ? 1 : 0);
    }
    return true;
}

void TRAIDParameters::dump() const {
    Log(TLogLevel::INFO, "-------------RAIDParameters dump-----------");
    Log(TLogLevel::INFO, "type: %s", RAIDTypeName(raidType_));
    Log(TLogLevel::INFO, "diskRotationCount: %d", diskCount_);
    Log(TLogLevel::INFO, "diskOrder: %s", getDiskOrderStr());
    Log(TLogLevel::INFO, "stripeSectors:     %d", stripeSectors_);
    Log(TLogLevel::INFO, "parityRotation:    %s", ParityRotationName(parityRotation_));
    for (int i = 0; i < diskCount_; ++i) {
        Log(TLogLevel::INFO, "  idx%02d firstsec=%d", i, firstSectors_[static_cast<size_t>(i)]);
    }
    Log(TLogLevel::INFO, "layout:");
    std::array<std::array<std::string, kMaxDisks>, kLayoutRows> grid;
    for (auto& row : grid) {
        row.fill("*");
    }
    // Below the minimum computeRowCol() would answer row 0 for every stripe and the loop would
    // never end.
    if (diskCount_ >= kMinDisks) {
        for (int64_t s = 0;; ++s) {
            int32_t column = 0;
            int32_t parity = 0;
            int64_t row = 0;
            computeRowCol(s, column, row, parity);
            if (row >= kLayoutRows) {
                break;
            }
            grid[static_cast<size_t>(row)][static_cast<size_t>(column)] = std::to_string(s);
            int64_t back = 0;
            // Each unit placed is mapped back, so a change to only one of the two formulas shows
            // up in the log.
            if (!computeStripeBlock(column, back, row) || back != s) {
                Log(TLogLevel::ERROR,
                    "Error: computeStripeBlock (%d) or computeRowCol (%d) is broken (row=%d, "
                    "col=%d)!",
                    back, s, row, column);
            }
        }
    }
    // Cells without a data unit still hold the star, which marks the parity. Three members under
    // backwarddyn begin with "0 1 *" and "3 * 2".
    for (const auto& row : grid) {
        std::string line;
        for (int c = 0; c < diskCount_; ++c) {
            line += ' ' + row[static_cast<size_t>(c)];
        }
        Log(TLogLevel::INFO, "%s", line);
    }
    Log(TLogLevel::INFO, "-------------------------------------");
}

// ---- Presets ----------------------------------------------------------------

std::string TRAIDProduct::getDisplayName() const {
    std::string text = RAIDTypeName(raidType);
    if (!name.empty()) {
        text += " - " + name;
    }
    return text;
}

// Gives an order in the form setDiskOrderStr() reads. The shift turns the list: n = 4 with shift 1
// gives "2-3-4-1", and shift 5 gives the same. For n = 0 the loop does not run, so there is no
// division by 0.
std::string TRAIDProduct::defaultDiskOrderText(int n) const {
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            text += '-';
        }
        text += std::to_string((i + defaultDiskOrderShift) % n + 1);
    }
    return text;
}

void TRAIDProduct::dump() const {
    std::string rotations;
    for (int i = 0; i < kParityRotationCount; ++i) {
        if (probeParityRotations.test(static_cast<size_t>(i))) {
            rotations += std::string(kRotationNames[i]) + " ";
        }
    }
    Log(TLogLevel::INFO,
        "%-10s: %-25s (dFirstSec=%d, dStripeSize=%d, dParity=%s, pFirstSectors=%s, "
        "pStripeSizes=%s, pDiskOrder=%d, pParity=%s)",
        id, getDisplayName(), defaultFirstSector, defaultStripeSize,
        ParityRotationName(defaultParityRotation), probeFirstSectors, probeStripeSizes,
        probeDiskOrder ? 1 : 0, rotations);
}

TRAIDProductsFile::TRAIDProductsFile() : TBaseObject("TRAIDProductsFile") {
    Log(TLogLevel::INFO, "TRAIDProductsFile.create");
    products_.reserve(16);
    parse(GetResourceFilePath("raidproducts", "ini", ""));
    dump();
}

TRAIDProductsFile::TRAIDProductsFile(const std::string& fileName)
    : TBaseObject("TRAIDProductsFile") {
    Log(TLogLevel::INFO, "TRAIDProductsFile.create");
    products_.reserve(16);
    parse(fileName);
    dump();
}

TRAIDProductsFile::~TRAIDProductsFile() {
    Log(TLogLevel::INFO, "TRAIDProductsFile.destroy");
}

// A missing file or a std::exception ends in the log and does not reach the caller. Presets added
// before an error stay in the list.
void TRAIDProductsFile::parse(const std::string& fileName) {
    Log(TLogLevel::INFO, "TRAIDProductsFile.parse: filename=%s", fileName);
    if (fileName.empty() || !FileExistsUNC(fileName)) {
        Log(TLogLevel::ERROR, "TRAIDProductsFile.parse: %s not found - exiting", fileName);
        return;
    }
    Log(TLogLevel::INFO, "TRAIDProductsFile.parse (%s)", fileName);
    try {
        TFileStreamUNC stream(fileName, fmOpenRead | fmShareDenyWrite);
        // A presets file is a few kilobytes; anything past 16 MiB is no such file.
        constexpr int64_t kMaxFileSize = 16 << 20;
        const int64_t size = std::min(stream.Size(), kMaxFileSize);
        std::string text(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
        // Cuts the text to the bytes really read, so a short read leaves no zero bytes at the end
        // for the parser.
        text.resize(static_cast<size_t>(std::max<int64_t>(stream.Read(text.data(), size), 0)));
        parseText(text);
    } catch (const std::exception&) {
        Log(TLogLevel::ERROR, "Exception occured parsing file: %s", fileName);
    }
}

// Appends one product for each filled key 0 to kMaxIds - 1 of section "ids". Gaps are skipped, so
// with keys 0 and 2 the second product has index 1 in a fresh list.
void TRAIDProductsFile::parseText(std::string_view text) {
    const TMemIniFile ini(text);
    for (int i = 0; i < kMaxIds; ++i) {
        const std::string id = ini.ReadString("ids", std::to_string(i), "");
        if (id.empty()) {
            continue;
        }
        // Held by pointer, so addresses handed out by getProduct() survive growth of the vector.
        products_.push_back(std::make_unique<TRAIDProduct>());
        TRAIDProduct& product = *products_.back();
        product.id = id;
        product.name.clear();
        std::vector<std::string> chain;
        readProductSection(ini, id, product, chain);
    }
}

namespace {

// An integer key: decimal, or hexadecimal after "$"; a value that does not
// convert or does not fit 32 bits keeps the current one.
int32_t readInt32(const TMemIniFile& ini, const std::string& section, const char* key,
                  int32_t current) {
    const std::string text = ini.ReadString(section, key, "");
    int64_t value = 0;
    // The 64-bit step makes an overflow visible: 3000000000 converts but lies above 2147483647, so
    // current is kept.
    if (text.empty() || !TryStrToInt64(text, value) ||
        value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return current;
    }
    return static_cast<int32_t>(value);
}

// A Boolean key: true when the value begins with "1", false for any other
// non-empty value; an absent or empty key keeps the current one.
bool readFlag(const TMemIniFile& ini, const std::string& section, const char* key, bool current) {
    const std::string text = ini.ReadString(section, key, "");
    return text.empty() ? current : text[0] == '1';
}

}  // namespace

// Fills product from a section, its defaults first and its own keys last, so own keys win and a
// later default overrides an earlier one. An absent key leaves the product's present value, and
// that is how it inherits.
void TRAIDProductsFile::readProductSection(const TMemIniFile& ini, const std::string& section,
                                           TRAIDProduct& product,
                                           std::vector<std::string>& chain) const {
    // A section whose defaults lead back to itself, or a chain deeper than
    // any sensible preset file, ends here instead of recursing for ever.
    const bool cyclic = std::any_of(chain.begin(), chain.end(),
                                    [&](const std::string& s) { return SameText(s, section); });
    if (cyclic || static_cast<int>(chain.size()) >= kMaxDefaultsDepth) {
        Log(TLogLevel::ERROR, "TRAIDProductsFile: defaults of %s lead back to %s - ignored",
            chain.empty() ? section : chain.back(), section);
        return;
    }
    // chain holds the sections still open, not all that were read. Two defaults may therefore
    // share a third section, which is then read twice.
    chain.push_back(section);
    for (const std::string& name : splitBlanks(ini.ReadString(section, "defaults", ""))) {
        readProductSection(ini, name, product, chain);
    }
    chain.pop_back();

    product.name = ini.ReadString(section, "name", product.name);
    FindRAIDType(ini.ReadString(section, "type", ""), product.raidType);
    product.allowProbe = readFlag(ini, section, "allowProbe", product.allowProbe);
    const int32_t firstSector =
        readInt32(ini, section, "defaultFirstSector", product.defaultFirstSector);
    const int32_t stripeSize =
        readInt32(ini, section, "defaultStripeSize", product.defaultStripeSize);
    // The pair is taken or refused as a whole: one bad value also discards the other. A stripe
    // size of 0 passes; the TRAIDParameters constructor treats that as not given.
    if (firstSector < 0 || stripeSize < 0 || stripeSize > TRAIDParameters::kMaxStripeSectors) {
        Log(TLogLevel::ERROR,
            "TRAIDProductsFile: %s: default first sector %d or stripe size %d "
            "out of range - ignored",
            section, firstSector, stripeSize);
    } else {
        product.defaultFirstSector = firstSector;
        product.defaultStripeSize = stripeSize;
    }
    FindParityRotation(ini.ReadString(section, "defaultParityRotation", ""),
                       product.defaultParityRotation);
    const int32_t shift =
        readInt32(ini, section, "defaultDiskOrderShift", product.defaultDiskOrderShift);
    // A negative shift would break defaultDiskOrderText(): -1 with n = 4 gives -1 % 4 + 1 = 0 for
    // the first member, and the numbers start at 1.
    if (shift < 0 || shift >= TRAIDParameters::kMaxDisks) {
        Log(TLogLevel::ERROR, "TRAIDProductsFile: %s: disk order shift %d out of range - ignored",
            section, shift);
    } else {
        product.defaultDiskOrderShift = shift;
    }
    product.probeFirstSectors =
        ini.ReadString(section, "probeFirstSectors", product.probeFirstSectors);
    product.probeStripeSizes =
        ini.ReadString(section, "probeStripeSizes", product.probeStripeSizes);
    product.probeDiskOrder = readFlag(ini, section, "probeDiskOrder", product.probeDiskOrder);

    const std::string rotations = ini.ReadString(section, "probeParityRotations", "");
    if (!rotations.empty()) {
        // A list given here replaces the inherited set; it does not add to it.
        product.probeParityRotations.reset();
        for (const std::string& name : splitBlanks(rotations)) {
            TParityRotation rotation = TParityRotation::none;  // an unknown name adds none
            FindParityRotation(name, rotation);
            product.probeParityRotations.set(static_cast<size_t>(rotation));
        }
    }
}

// Null for an index outside the list. The product stays owned by this object, so the pointer must
// not outlive it.
const TRAIDProduct* TRAIDProductsFile::getProduct(int index) const {
    if (index < 0 || index >= getCount()) {
        return nullptr;
    }
    return products_[static_cast<size_t>(index)].get();
}

// Compares exactly, case included, and the first match counts; -1 when there is none.
int TRAIDProductsFile::indexOfID(std::string_view id) const {
    for (size_t i = 0; i < products_.size(); ++i) {
        if (products_[i]->id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Both constructors call this after parse(), so the log shows each preset as it stands after
// inheritance.
void TRAIDProductsFile::dump() const {
    Log(TLogLevel::INFO, "TRAIDProductsFile.dump - entries: %d", getCount());
    for (const auto& product : products_) {
        product->dump();
    }
}

}  // namespace kv
