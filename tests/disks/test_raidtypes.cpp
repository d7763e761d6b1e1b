// RAID layouts: the stripe geometry of every parity rotation, the checked
// setters, the member order text, and the presets file.
#include <gtest/gtest.h>

#include <set>

#include "disks/raidtypes.h"
#include "disks/support_disks.h"

using namespace kv;
using kvtest::TLogCapture;
using kvtest::TTempDir;

namespace {

struct Cell {
    int32_t column;
    int64_t row;
    int32_t parity;
};

Cell rowCol(const TRAIDParameters& p, int64_t stripe) {
    Cell c{};
    p.computeRowCol(stripe, c.column, c.row, c.parity);
    return c;
}

TEST(RAIDGeometry, WorkedExamples) {
    // Three members, backwarddyn: parity in columns 2, 1, 0 of rows 0, 1, 2.
    TRAIDParameters dyn3(TRAIDType::RAID5, 3, 0, 128, TParityRotation::backwarddyn);
    EXPECT_EQ(dyn3.computeParityCol(0), 2);
    EXPECT_EQ(dyn3.computeParityCol(1), 1);
    EXPECT_EQ(dyn3.computeParityCol(2), 0);
    EXPECT_EQ(rowCol(dyn3, 0).column, 0);
    EXPECT_EQ(rowCol(dyn3, 0).row, 0);
    EXPECT_EQ(rowCol(dyn3, 2).column, 2);
    EXPECT_EQ(rowCol(dyn3, 2).row, 1);
    EXPECT_EQ(rowCol(dyn3, 3).column, 0);
    EXPECT_EQ(rowCol(dyn3, 3).row, 1);

    // Four members, forwarddyn: row 0 parity 3, data 0 1 2; row 1 parity 0,
    // data 1 2 3.
    TRAIDParameters fdyn4(TRAIDType::RAID5, 4, 0, 16, TParityRotation::forwarddyn);
    EXPECT_EQ(fdyn4.computeParityCol(0), 3);
    EXPECT_EQ(fdyn4.computeParityCol(1), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rowCol(fdyn4, k).column, k);
        EXPECT_EQ(rowCol(fdyn4, 3 + k).column, k + 1);
    }

    // Three members, forwarddelay: rows 0-2 parity in column 2, rows 3-5 in 0.
    TRAIDParameters delay3(TRAIDType::RAID5, 3, 0, 16, TParityRotation::forwarddelay);
    for (int row = 0; row < 6; ++row) {
        EXPECT_EQ(delay3.computeParityCol(row), row < 3 ? 2 : 0) << row;
    }
}

// For every rotation and member count, every stripe lands in a cell that
// maps back to it, every row holds each data stripe once, and the parity
// column maps to no stripe.
TEST(RAIDGeometry, EveryRotationAndMemberCountIsItsOwnInverse) {
    for (int r = 0; r < kParityRotationCount; ++r) {
        const auto rotation = static_cast<TParityRotation>(r);
        for (int n = 2; n <= 14; ++n) {
            TRAIDParameters p(TRAIDType::RAID5, n, 0, 8, rotation);
            const int columns = p.dataColumns();
            for (int64_t row = 0; row < 3 * n; ++row) {
                std::set<int32_t> used;
                for (int k = 0; k < columns; ++k) {
                    const int64_t stripe = row * columns + k;
                    const Cell c = rowCol(p, stripe);
                    ASSERT_EQ(c.row, row);
                    ASSERT_TRUE(used.insert(c.column).second) << r << " n=" << n;
                    int64_t back = -1;
                    ASSERT_TRUE(p.computeStripeBlock(c.column, back, row));
                    ASSERT_EQ(back, stripe) << "rotation " << r << " n=" << n;
                    if (rotation != TParityRotation::none) {
                        ASSERT_NE(c.column, c.parity);
                    }
                }
                if (rotation != TParityRotation::none) {
                    int64_t ignored = 0;
                    EXPECT_FALSE(p.computeStripeBlock(p.computeParityCol(row), ignored, row));
                }
            }
        }
    }
}

TEST(RAIDParameters, OutOfRangeValuesAreRefusedAndLogged) {
    TLogCapture log;
    TRAIDParameters p(TRAIDType::RAID5, 3, 0, 128, TParityRotation::backwarddyn);
    EXPECT_FALSE(p.setDiskCount(1));
    EXPECT_FALSE(p.setDiskCount(15));
    EXPECT_EQ(p.diskCount(), 3);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "Error: invalid disk count (1)!"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "Error: invalid disk count (15)!"));
    EXPECT_TRUE(p.setDiskCount(2));
    EXPECT_TRUE(p.setDiskCount(14));

    // A stripe size of 0 would divide by zero everywhere; a huge one is no
    // layout anyone writes.
    EXPECT_FALSE(p.setStripeSectors(0));
    EXPECT_FALSE(p.setStripeSectors(-8));
    EXPECT_FALSE(p.setStripeSectors(TRAIDParameters::kMaxStripeSectors + 1));
    EXPECT_EQ(p.stripeSectors(), 128);

    EXPECT_FALSE(p.setFirstSector(0, -1));
    EXPECT_FALSE(p.setFirstSector(0, TRAIDParameters::kMaxFirstSector + 1));
    EXPECT_EQ(p.getFirstSector(0), 0);
    EXPECT_THROW(p.getFirstSector(14), EBadIndex);
    EXPECT_THROW(p.setFirstSector(-1, 0), EBadIndex);

    // Not given yet: no layout to read.
    EXPECT_FALSE(TRAIDParameters().isValid());
    EXPECT_TRUE(TRAIDParameters(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none).isValid());
}

TEST(RAIDParameters, DiskOrderText) {
    TRAIDParameters p(TRAIDType::RAID5, 3, 0, 16, TParityRotation::backwarddyn);
    EXPECT_EQ(p.getDiskOrderStr(), "1-2-3");
    ASSERT_TRUE(p.setDiskOrderStr("2-1-3"));
    EXPECT_EQ(p.diskOrder(0), 1);
    EXPECT_EQ(p.diskOrder(1), 0);
    EXPECT_EQ(p.diskOrder(2), 2);
    // Refused: a member that does not exist, a field that is no number, more
    // numbers than members (which would run past the order's 14 entries).
    for (const char* text :
         {"1-4", "1-x-3", "0-1-2", "1-2-3-1", "1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"}) {
        EXPECT_FALSE(p.setDiskOrderStr(text)) << text;
        EXPECT_EQ(p.getDiskOrderStr(), "2-1-3") << text;
    }
    // Two "-" in a row end the list.
    ASSERT_TRUE(p.setDiskOrderStr("3--1"));
    EXPECT_EQ(p.getDiskOrderStr(), "3-1-3");

    TRAIDParameters copy;
    copy.assign(p);
    EXPECT_EQ(copy.getDiskOrderStr(), "3-1-3");
    EXPECT_EQ(copy.stripeSectors(), 16);
    EXPECT_EQ(copy.parityRotation(), TParityRotation::backwarddyn);
}

TEST(RAIDParameters, DumpDrawsTheLayoutAndFindsNoBrokenCell) {
    TLogCapture log;
    TRAIDParameters p(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn);
    p.dump();
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "diskOrder: 1-2-3"));
    // "%02d" pads with a blank, as the program's format does.
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "  idx 2 firstsec=63"));
    // Rows 0 and 1: parity in column 2, then in column 1.
    EXPECT_TRUE(log.sink().HasLine("INFO: TRAIDParameters >  0 1 *"));
    EXPECT_TRUE(log.sink().HasLine("INFO: TRAIDParameters >  3 * 2"));
    EXPECT_FALSE(log.sink().HasAny("is broken"));
}

// ---- Presets file -----------------------------------------------------------

constexpr const char* kPresets = R"([ids]
0=generic5
2=child
5=hexa
1000=never
7=loop

[base]
name=Base layout
type=RAID5
allowProbe=1
defaultFirstSector=63
defaultStripeSize=128
defaultParityRotation=backwarddyn
probeFirstSectors=0 63 2048
probeStripeSizes=16 32 64 128
probeDiskOrder=1
probeParityRotations=backward backwarddyn

[generic5]
defaults=base

[child]
defaults=base
name=Child
defaultStripeSize=256
defaultDiskOrderShift=1
probeParityRotations=forward bogus
probeDiskOrder=no

[hexa]
type=JBOD
defaultDiskOrderShift=14
defaultFirstSector=$40
allowProbe=yes
defaultParityRotation=Forward

[never]
name=Not read

[loop]
defaults=loop2
name=Loop
[loop2]
defaults=loop
type=RAID0
)";

TEST(RAIDProducts, PresetsWithDefaultsGapsAndCycles) {
    TTempDir dir;
    kvtest::WriteTextFile(dir.file("raidproducts.ini"), kPresets);
    TLogCapture log;
    TRAIDProductsFile file(dir.file("raidproducts.ini"));
    ASSERT_EQ(file.getCount(), 4);  // keys 0, 2, 5, 7 in that order; 1000 is not read
    EXPECT_EQ(file.getProduct(0)->id, "generic5");
    EXPECT_EQ(file.getProduct(1)->id, "child");
    EXPECT_EQ(file.getProduct(2)->id, "hexa");
    EXPECT_EQ(file.getProduct(3)->id, "loop");
    EXPECT_EQ(file.getProduct(4), nullptr);
    EXPECT_EQ(file.getProduct(-1), nullptr);
    EXPECT_EQ(file.indexOfID("child"), 1);
    EXPECT_EQ(file.indexOfID("CHILD"), -1);
    EXPECT_EQ(file.indexOfID("never"), -1);

    const TRAIDProduct& generic = *file.getProduct(0);
    EXPECT_EQ(generic.getDisplayName(), "RAID5 - Base layout");
    EXPECT_TRUE(generic.allowProbe);
    EXPECT_EQ(generic.defaultFirstSector, 63);
    EXPECT_EQ(generic.defaultStripeSize, 128);
    EXPECT_EQ(generic.defaultParityRotation, TParityRotation::backwarddyn);
    EXPECT_EQ(generic.probeFirstSectors, "0 63 2048");
    EXPECT_TRUE(generic.probeDiskOrder);
    EXPECT_EQ(generic.probeParityRotations.to_ulong(), (1u << 2) | (1u << 4));

    // Its own keys over the defaults; an unknown rotation name adds none.
    const TRAIDProduct& child = *file.getProduct(1);
    EXPECT_EQ(child.name, "Child");
    EXPECT_EQ(child.defaultStripeSize, 256);
    EXPECT_EQ(child.defaultFirstSector, 63);
    EXPECT_FALSE(child.probeDiskOrder);
    EXPECT_EQ(child.probeParityRotations.to_ulong(), (1u << 0) | (1u << 1));
    // Member i served by disk i + 1, wrapping round.
    EXPECT_EQ(child.defaultDiskOrderText(4), "2-3-4-1");
    EXPECT_EQ(generic.defaultDiskOrderText(3), "1-2-3");

    // "$" for hexadecimal; a flag is true only when it begins with "1";
    // rotation names are compared exactly.
    const TRAIDProduct& hexa = *file.getProduct(2);
    EXPECT_EQ(hexa.getDisplayName(), "JBOD");
    EXPECT_EQ(hexa.defaultFirstSector, 64);
    EXPECT_FALSE(hexa.allowProbe);
    EXPECT_EQ(hexa.defaultParityRotation, TParityRotation::none);
    EXPECT_EQ(hexa.defaultDiskOrderShift, 0);  // no shift of 14 members or more
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "hexa: disk order shift 14 out of range"));

    // Defaults that lead back to themselves end with a log line.
    EXPECT_EQ(file.getProduct(3)->name, "Loop");
    EXPECT_EQ(file.getProduct(3)->raidType, TRAIDType::RAID0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "lead back to loop"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TRAIDProductsFile.dump - entries: 4"));
}

TEST(RAIDProducts, HostileNumbersKeepWhatTheDefaultsGave) {
    TRAIDProductsFile file("/nonexistent/raidproducts.ini");
    file.parseText(
        "[ids]\n0=a\n[base]\ndefaultStripeSize=64\ndefaultFirstSector=8\n"
        "[a]\ndefaults=base\ndefaultStripeSize=-5\ndefaultFirstSector=99999999999\n");
    ASSERT_EQ(file.getCount(), 1);
    EXPECT_EQ(file.getProduct(0)->defaultStripeSize, 64);
    EXPECT_EQ(file.getProduct(0)->defaultFirstSector, 8);
}

TEST(RAIDProducts, MissingFileGivesAnEmptyList) {
    TLogCapture log;
    TRAIDProductsFile file("/nonexistent/raidproducts.ini");
    EXPECT_EQ(file.getCount(), 0);
    EXPECT_EQ(file.indexOfID("winraid5"), -1);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                               "TRAIDProductsFile.parse: /nonexistent/raidproducts.ini not found - "
                               "exiting"));
}

}  // namespace

namespace {

// The presets the program ships: every listed id has a section, the sets the
// disk manager builds have their presets, and every striped preset has a
// stripe size.
TEST(RAIDProducts, ShippedPresetsFileIsComplete) {
    TLogCapture log;
    TRAIDProductsFile file(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    ASSERT_EQ(file.getCount(), 11);
    for (const char* id : {"winraid0", "winraid5", "sil5", "mdraid5", "mdraid5la", "mdraid5ra",
                           "mdraid5rs", "mdraid0"}) {
        EXPECT_GE(file.indexOfID(id), 0) << id;
    }
    for (int i = 0; i < file.getCount(); ++i) {
        const TRAIDProduct& p = *file.getProduct(i);
        if (p.raidType != TRAIDType::JBOD) {
            EXPECT_GT(p.defaultStripeSize, 0) << p.id;
            EXPECT_TRUE(p.probeParityRotations.any()) << p.id;
        }
    }
    const TRAIDProduct& md = *file.getProduct(file.indexOfID("mdraid5"));
    EXPECT_EQ(md.getDisplayName(), "RAID5 - Linux md left-symmetric (NAS)");
    EXPECT_EQ(md.defaultFirstSector, 2048);
    EXPECT_EQ(md.defaultParityRotation, TParityRotation::backwarddyn);
    EXPECT_FALSE(log.sink().HasAny("lead back"));
}

}  // namespace
