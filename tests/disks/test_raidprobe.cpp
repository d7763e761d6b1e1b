// Probing a RAID layout: the combinations made from the candidates, the
// member orders, the measures, cancelling, and the true layout of md-style
// members ranked first.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/support_disks.h"
#include "disks/support_mdstriper.h"
#include "support/fixtures.h"

using namespace kv;
using kvtest::TLogCapture;
using kvtest::TMdLayout;
using kvtest::TMemDisk;
using kvtest::TTempDir;

namespace {

TParityRotationSet rotations(std::initializer_list<TParityRotation> list) {
    TParityRotationSet set;
    for (TParityRotation r : list) {
        set.set(static_cast<size_t>(r));
    }
    return set;
}

// A RAID disk over n small memory members of zeros (every layout scores
// the same) with a layout of n members.
struct SmallSet {
    explicit SmallSet(int n) {
        for (int i = 0; i < n; ++i) {
            members.push_back(std::make_unique<TMemDisk>(256));
            members.back()->data.assign(members.back()->data.size(), 0);
            raid.setMember(i, members.back().get());
        }
        raid.setParameters(
            TRAIDParameters(TRAIDType::RAID5, n, 0, 16, TParityRotation::backwarddyn));
    }
    std::vector<std::unique_ptr<TMemDisk>> members;
    TRAIDDisk raid{"probe"};
};

std::vector<std::string> orders(const TRAIDDisk& raid) {
    std::vector<const TProbeCombination*> byIndex(raid.combinations().size());
    for (const auto& c : raid.combinations()) {
        byIndex[static_cast<size_t>(c->index())] = c.get();
    }
    std::vector<std::string> result;
    for (const TProbeCombination* c : byIndex) {
        result.push_back(c->params().getDiskOrderStr());
    }
    return result;
}

TEST(RAIDProbe, CombinationsAreTheProductOfTheCandidates) {
    TLogCapture log;
    SmallSet set(3);
    const auto dyn = rotations({TParityRotation::backwarddyn});
    set.raid.probeParameters(TRAIDType::RAID5, "0", "128", dyn, false);
    EXPECT_EQ(set.raid.combinations().size(), 1u);

    set.raid.probeParameters(TRAIDType::RAID5, "0", "128", dyn, true);
    EXPECT_EQ(orders(set.raid),
              (std::vector<std::string>{"1-2-3", "2-1-3", "3-1-2", "1-3-2", "2-3-1", "3-2-1"}));
    // Equal scores keep the order they were made in.
    for (size_t i = 0; i < set.raid.combinations().size(); ++i) {
        EXPECT_EQ(set.raid.combinations()[i]->index(), static_cast<int32_t>(i));
    }

    set.raid.probeParameters(TRAIDType::RAID5, "0", "16", TParityRotationSet(), true);
    EXPECT_TRUE(set.raid.combinations().empty());
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "combinations: 0"));
}

TEST(RAIDProbe, AValueThatCannotBeProbedIsAnErrorNamingIt) {
    TLogCapture log;
    SmallSet set(3);  // 256 sectors a member
    const auto dyn = rotations({TParityRotation::backwarddyn});
    const struct {
        const char* firstSectors;
        const char* stripes;
        const char* error;
    } cases[] = {
        {"0 x 63", "16", "the first sector \"x\" is not a number"},
        {"0 -1", "16", "the first sector -1 cannot be probed"},
        {"0", "16 abc", "the stripe size \"abc\" is not a number"},
        {"0", "0 16", "the stripe size 0 cannot be probed: 1 to 8192 are tried"},
        {"0", "16 16384", "the stripe size 16384 cannot be probed: 1 to 8192 are tried"},
        {"256 300", "16", "the first sectors 256 300 cannot be probed: past the end of member 1 ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.firstSectors) + " / " + c.stripes);
        EXPECT_FALSE(
            set.raid.probeParameters(TRAIDType::RAID5, c.firstSectors, c.stripes, dyn, false));
        EXPECT_EQ(set.raid.probeError().rfind(c.error, 0), 0u) << set.raid.probeError();
        EXPECT_TRUE(set.raid.combinations().empty());
    }
    // Repeated values are tried once; large first sectors inside the members
    // are tried like any other, those past a member's end are left out and
    // named.
    EXPECT_TRUE(
        set.raid.probeParameters(TRAIDType::RAID5, "0 63 0 200 256", "16 8192 16", dyn, false));
    EXPECT_TRUE(set.raid.probeError().empty());
    EXPECT_EQ(set.raid.combinations().size(), 3u * 2u);
    EXPECT_EQ(
        set.raid.probeNotice().rfind("the first sector 256 lies past the end of member 1 (", 0), 0u)
        << set.raid.probeNotice();
}

TEST(RAIDProbe, FourMembersTakeEveryOrderOnce) {
    SmallSet set(4);
    set.raid.probeParameters(TRAIDType::RAID5, "0", "16", rotations({TParityRotation::forward}),
                             true);
    const auto all = orders(set.raid);
    ASSERT_EQ(all.size(), 24u);
    EXPECT_EQ(all.front(), "1-2-3-4");
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 24u);
}

TEST(RAIDProbe, WithoutParityNothingIsCheckedAndCancelStopsAtOnce) {
    SmallSet set(3);
    set.raid.probeParameters(TRAIDType::RAID0, "0", "8 16", rotations({TParityRotation::none}),
                             false);
    ASSERT_EQ(set.raid.combinations().size(), 2u);
    for (const auto& c : set.raid.combinations()) {
        EXPECT_EQ(c->prate(), 1.0);
    }

    TLogCapture log;
    int scored = 0;
    set.raid.OnProbeProgress = [&](bool& cancel, double percent) {
        if (percent >= 0) {
            ++scored;
            cancel = true;
        }
    };
    set.raid.probeParameters(TRAIDType::RAID5, "0 1 2", "8 16 32",
                             rotations({TParityRotation::forward, TParityRotation::backward}),
                             true);
    EXPECT_EQ(set.raid.combinations().size(), 3u * 3u * 2u * 6u);
    EXPECT_EQ(scored, 1);
    EXPECT_EQ(log.sink().Count(TLogLevel::INFO, ",stripesecs="), 1);
}

TEST(RAIDProbe, NoMembersToProbeIsRefused) {
    TLogCapture log;
    TRAIDDisk raid("empty");
    raid.probeParameters(TRAIDType::RAID5, "0", "16", rotations({TParityRotation::forward}), false);
    EXPECT_TRUE(raid.combinations().empty());
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "no valid member set to probe"));
}

TEST(RAIDProbe, EntropyMeasures) {
    std::vector<uint8_t> bytes(1024, 0);
    EXPECT_EQ(NormalisedEntropy(bytes.data(), 512), 0.0F);
    for (size_t i = 0; i < 512; ++i) {
        bytes[512 + i] = static_cast<uint8_t>(i);
    }
    EXPECT_FLOAT_EQ(NormalisedEntropy(bytes.data() + 512, 512), 1.0F);
    // One boundary (at 512) from all zeros to all values.
    EXPECT_DOUBLE_EQ(boundaryEntropyDelta(bytes.data(), bytes.size(), 512, 512), 1.0);
    EXPECT_EQ(boundaryEntropyDelta(bytes.data(), bytes.size(), 512, 0), 0.0);
    EXPECT_EQ(boundaryEntropyDelta(bytes.data(), 0, 512, 512), 0.0);
}

// The md-style RAID 5 of the fixtures: 64 KiB chunks, left-symmetric, data
// at sector 2048. Probed over two first sectors, four stripe sizes, three
// rotations and every order, its true layout comes first, with the
// program's window and with a window of 2048 logical blocks (a fifth of the
// set's data).
struct MdFixtureSet {
    MdFixtureSet() {
        for (int i = 0; i < 3; ++i) {
            members.push_back(std::make_unique<TImageDisk>(
                kvtest::UnpackFixture("raid", "r5_" + std::to_string(i) + ".img", dir)));
            raid.setMember(i, members.back().get());
        }
        raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 16, TParityRotation::forward));
    }
    void probe() {
        raid.probeParameters(TRAIDType::RAID5, "0 2048", "32 64 128 256",
                             rotations({TParityRotation::backward, TParityRotation::backwarddyn,
                                        TParityRotation::forward}),
                             true);
    }
    void probeAndExpectTrueLayoutFirst() {
        probe();
        ASSERT_EQ(raid.combinations().size(), 2u * 4u * 3u * 6u);
        const TProbeCombination& best = *raid.combinations().front();
        EXPECT_EQ(best.params().getFirstSector(0), 2048);
        EXPECT_EQ(best.params().stripeSectors(), 128);
        EXPECT_EQ(best.params().parityRotation(), TParityRotation::backwarddyn);
        EXPECT_EQ(best.params().getDiskOrderStr(), "1-2-3");
        EXPECT_GT(best.score(), raid.combinations()[1]->score());
    }
    TTempDir dir;
    std::vector<std::unique_ptr<TImageDisk>> members;
    TRAIDDisk raid{"md5"};
};

TEST(RAIDProbe, TrueLayoutOfMdMembersRanksFirst) {
    TLogCapture log;
    MdFixtureSet set;
    set.probeAndExpectTrueLayoutFirst();
    // The program's window: 100000 logical blocks, each of the three members
    // giving half of them, from the first sector tried, plus one unit of the
    // largest stripe tried.
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "ProbeBlockCount: 100000"));
    EXPECT_EQ(set.raid.perDiskProbeBlockCount(), 50000 + 256);
}

TEST(RAIDProbe, SmallWindowStillRanksTheTrueLayoutFirst) {
    TLogCapture log;
    MdFixtureSet set;
    set.raid.setProbeBlockCount(2048);
    set.probeAndExpectTrueLayoutFirst();
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "ProbeBlockCount: 2048"));
    EXPECT_EQ(set.raid.perDiskProbeBlockCount(), 1024 + 256);
}

TEST(RAIDProbe, AMissingMemberIsRebuiltAndEveryLayoutScoredWithoutParityChecks) {
    // The third member left out: its window is empty, the probe rebuilds it
    // from the two given, and no parity is checked.
    TLogCapture log;
    MdFixtureSet set;
    set.raid.setMember(2, nullptr);
    set.probe();
    ASSERT_EQ(set.raid.combinations().size(), 2u * 4u * 3u * 6u);
    for (const auto& c : set.raid.combinations()) {
        EXPECT_GT(c->score(), 0.0);
        EXPECT_EQ(c->prate(), 1.0);
    }
}

// md sets of the file-system fixtures probed with the shipped generic
// candidate lists (every first sector, stripe size, rotation and order of
// the generic RAID 5 or RAID 0 preset): the true layout ranks first.
struct ProbeCase {
    const char* volume;  // fixture folder/name
    TMdLayout layout;
    int n;
    int32_t chunk;
    int64_t offset;
};

// What the program calls md's layout: the rotation, and the member order
// (md's right-symmetric is forwarddyn with the members shifted by one).
std::unique_ptr<TRAIDParameters> trueLayout(const ProbeCase& c) {
    const TParityRotation rotations[] = {TParityRotation::backward, TParityRotation::backwarddyn,
                                         TParityRotation::forward, TParityRotation::forwarddyn,
                                         TParityRotation::none};
    const TParityRotation rotation = rotations[static_cast<int>(c.layout)];
    auto params = std::make_unique<TRAIDParameters>(
        rotation == TParityRotation::none ? TRAIDType::RAID0 : TRAIDType::RAID5, c.n, c.offset,
        c.chunk, rotation);
    if (c.layout == TMdLayout::rightSymmetric) {
        TRAIDProduct shifted;
        shifted.defaultDiskOrderShift = 1;
        params->setDiskOrderStr(shifted.defaultDiskOrderText(c.n));
    }
    return params;
}

bool sameLayout(const TRAIDParameters& a, const TRAIDParameters& b) {
    return a.getFirstSector(0) == b.getFirstSector(0) && a.stripeSectors() == b.stripeSectors() &&
           a.parityRotation() == b.parityRotation() && a.getDiskOrderStr() == b.getDiskOrderStr();
}

const std::vector<uint8_t>& fixtureVolume(const std::string& path) {
    static std::map<std::string, std::vector<uint8_t>> volumes;
    if (volumes.count(path) == 0) {
        TTempDir dir;
        const std::string folder = path.substr(0, path.find('/'));
        const std::string name = path.substr(path.find('/') + 1);
        const std::string file = dir.file(name);
        EXPECT_TRUE(kvtest::UnpackXz(kvtest::FixturePath(folder, name + ".xz"), file)) << path;
        volumes[path] = kvtest::ReadWholeFile(file);
    }
    return volumes[path];
}

// A member whose data lies far into the disk: zeros up to the data offset,
// then the bytes, without holding the zeros in memory.
class TOffsetDisk : public TDisk {
public:
    TOffsetDisk(std::vector<uint8_t> bytes, int64_t offset)
        : TDisk("TOffsetDisk"), bytes_(std::move(bytes)), offset_(offset) {
        setBlockSize(512);
        blockCount = static_cast<uint64_t>(offset) + bytes_.size() / 512;
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t start) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i, out += 512) {
            const int64_t b = static_cast<int64_t>(start + i) - offset_;
            if (b < 0 || static_cast<size_t>(b) * 512 >= bytes_.size()) {
                std::memset(out, 0, 512);
            } else {
                std::memcpy(out, bytes_.data() + static_cast<size_t>(b) * 512, 512);
            }
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::vector<uint8_t> bytes_;
    int64_t offset_;
};

TEST(RAIDProbe, TheRankingIsTheSameWhetherOrNotAnyoneWatchesTheScoring) {
    // Watched, the list is kept in order as each combination is taken (the
    // dialog shows it then); unwatched, it is put in order at the end. The
    // two must agree on every place, ties included (many wrong layouts
    // score alike).
    auto members =
        kvtest::MdStripe(fixtureVolume("fat/fat32.img"), TMdLayout::leftSymmetric, 3, 64, 128);
    std::vector<std::unique_ptr<TMemDisk>> disks;
    TRAIDDisk raid("probe");
    for (int i = 0; i < 3; ++i) {
        disks.push_back(kvtest::MemDiskOf(std::move(members[static_cast<size_t>(i)])));
        raid.setMember(i, disks.back().get());
    }
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 16, TParityRotation::none));
    const auto all = rotations({TParityRotation::forward, TParityRotation::backward,
                                TParityRotation::forwarddyn, TParityRotation::backwarddyn});
    const auto ranking = [&] {
        std::vector<std::pair<int32_t, double>> list;
        for (const auto& c : raid.combinations()) {
            list.emplace_back(c->index(), c->score());
        }
        return list;
    };
    ASSERT_TRUE(raid.probeParameters(TRAIDType::RAID5, "0 63 128", "16 64 128", all, true));
    const auto unwatched = ranking();

    int unordered = 0;
    raid.OnProbeProgress = [&](bool&, double percent) {
        if (percent < 0) {
            return;
        }
        const auto& list = raid.combinations();
        for (size_t i = 1; i < list.size(); ++i) {
            const double a = list[i - 1]->score();
            const double b = list[i]->score();
            unordered += a < b || (a == b && list[i - 1]->index() > list[i]->index()) ? 1 : 0;
        }
    };
    ASSERT_TRUE(raid.probeParameters(TRAIDType::RAID5, "0 63 128", "16 64 128", all, true));
    EXPECT_EQ(unordered, 0);
    EXPECT_EQ(ranking(), unwatched);
    ASSERT_FALSE(unwatched.empty());
    EXPECT_NE(unwatched.front().first, 0);  // the order was made, not kept
}

TEST(RAIDProbe, MdDataOffsetsOfLargeMembersAreProbed) {
    // mdadm 4.2 puts the data of a 1 TiB member at sector 264192: the md
    // preset lists it, and the members' windows are read from there.
    TLogCapture log;
    TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    const TRAIDProduct& md = *presets.getProduct(presets.indexOfID("mdraid5"));
    auto members =
        kvtest::MdStripe(fixtureVolume("fat/fat32.img"), TMdLayout::leftSymmetric, 3, 128, 0);
    std::vector<std::unique_ptr<TOffsetDisk>> disks;
    TRAIDDisk raid("md");
    for (int i = 0; i < 3; ++i) {
        disks.push_back(
            std::make_unique<TOffsetDisk>(std::move(members[static_cast<size_t>(i)]), 264192));
        raid.setMember(i, disks.back().get());
    }
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 16, TParityRotation::none));
    ASSERT_TRUE(raid.probeParameters(md.raidType, md.probeFirstSectors, md.probeStripeSizes,
                                     md.probeParityRotations, md.probeDiskOrder))
        << raid.probeError();
    const TRAIDParameters& best = raid.combinations().front()->params();
    EXPECT_EQ(best.getFirstSector(0), 264192);
    EXPECT_EQ(best.stripeSectors(), 128);
    EXPECT_EQ(best.parityRotation(), TParityRotation::backwarddyn);
    EXPECT_EQ(best.getDiskOrderStr(), "1-2-3");
}

TEST(RAIDProbe, TrueLayoutOfMdSetsRanksFirstWithTheGenericCandidates) {
    TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    const std::vector<ProbeCase> cases{
        {"ext2/ext2-4k.img", TMdLayout::leftSymmetric, 3, 128, 2048},
        {"ext2/ext2-4k.img", TMdLayout::leftAsymmetric, 4, 1024, 0},
        {"ext2/ext2-4k.img", TMdLayout::rightSymmetric, 3, 64, 0},
        {"ext2/ext2-4k.img", TMdLayout::rightAsymmetric, 4, 128, 2048},
        {"ext2/ext2-4k.img", TMdLayout::raid0, 3, 128, 2048},
        {"ext2/ext2-4k.img", TMdLayout::raid0, 4, 1024, 0},
        {"fat/fat32.img", TMdLayout::leftSymmetric, 4, 1024, 2048},
        {"fat/fat32.img", TMdLayout::rightAsymmetric, 3, 128, 0},
        {"fat/fat32.img", TMdLayout::rightSymmetric, 4, 128, 2048},
        {"fat/fat32.img", TMdLayout::leftAsymmetric, 3, 256, 2048},
        {"fat/fat32.img", TMdLayout::raid0, 3, 1024, 2048},
        {"fat/fat32.img", TMdLayout::raid0, 4, 64, 0},
        {"ntfs/basic.img", TMdLayout::leftSymmetric, 3, 128, 2048},
        {"ntfs/basic.img", TMdLayout::rightSymmetric, 4, 1024, 0},
        {"ntfs/basic.img", TMdLayout::leftAsymmetric, 4, 64, 2048},
        {"ntfs/basic.img", TMdLayout::raid0, 3, 128, 0},
        {"ntfs/basic.img", TMdLayout::raid0, 4, 1024, 2048},
    };
    std::vector<std::vector<uint8_t>> spare;  // the last set's members, made again
    for (const ProbeCase& c : cases) {
        const std::unique_ptr<TRAIDParameters> truthOwned = trueLayout(c);
        const TRAIDParameters& truth = *truthOwned;
        SCOPED_TRACE(std::string(c.volume) + " " + kvtest::MdLayoutName(c.layout) +
                     " n=" + std::to_string(c.n) + " chunk=" + std::to_string(c.chunk) +
                     " offset=" + std::to_string(c.offset));
        auto members = kvtest::MdStripe(fixtureVolume(c.volume), c.layout, c.n, c.chunk, c.offset,
                                        std::move(spare));
        std::vector<std::unique_ptr<TMemDisk>> disks;
        TRAIDDisk raid("probe");
        for (int i = 0; i < c.n; ++i) {
            disks.push_back(kvtest::MemDiskOf(std::move(members[static_cast<size_t>(i)])));
            raid.setMember(i, disks.back().get());
        }
        raid.setParameters(TRAIDParameters(truth.raidType(), c.n, 0, 16, TParityRotation::none));
        const TRAIDProduct& generic = *presets.getProduct(
            presets.indexOfID(c.layout == TMdLayout::raid0 ? "raid0" : "raid5"));
        raid.probeParameters(generic.raidType, generic.probeFirstSectors, generic.probeStripeSizes,
                             generic.probeParityRotations, generic.probeDiskOrder);
        size_t rank = 0;
        while (rank < raid.combinations().size() &&
               !sameLayout(raid.combinations()[rank]->params(), truth)) {
            ++rank;
        }
        const TProbeCombination& best = *raid.combinations().front();
        EXPECT_EQ(rank, 0u) << "first: " << best.params().getDiskOrderStr() << " fs "
                            << best.params().getFirstSector(0) << " S "
                            << best.params().stripeSectors() << " "
                            << ParityRotationName(best.params().parityRotation()) << " score "
                            << best.score() << " structure " << best.structure();
        spare.clear();
        for (const std::unique_ptr<TMemDisk>& disk : disks) {
            spare.push_back(std::move(disk->data));
        }
    }
}

TEST(RAIDProbe, ACutTriesTheSetsOwnFirstSectorAndStripeFirstAndTellsWhatIsLeftOut) {
    // Four members with every order, and a limit of 500 combinations: 4
    // first sectors x 3 stripes x 4 rotations x 24 orders = 1152 layouts.
    // In the lists' order the last first sector (the set's own) would be
    // cut; the set's first sector and stripe go first. (The program's limit
    // is reached so by seven members with the md preset's lists.)
    TLogCapture log;
    const ProbeCase c{"fat/fat32.img", TMdLayout::leftSymmetric, 4, 64, 6144};
    auto members = kvtest::MdStripe(fixtureVolume(c.volume), c.layout, c.n, c.chunk, c.offset);
    std::vector<std::unique_ptr<TMemDisk>> disks;
    TRAIDDisk raid("probe");
    for (int i = 0; i < c.n; ++i) {
        disks.push_back(kvtest::MemDiskOf(std::move(members[static_cast<size_t>(i)])));
        raid.setMember(i, disks.back().get());
    }
    raid.setParameters(
        TRAIDParameters(TRAIDType::RAID5, c.n, c.offset, c.chunk, TParityRotation::backwarddyn));
    raid.setMaxProbeCombinations(500);
    ASSERT_TRUE(
        raid.probeParameters(TRAIDType::RAID5, "0 2048 4096 6144", "32 64 128",
                             rotations({TParityRotation::forward, TParityRotation::backward,
                                        TParityRotation::forwarddyn, TParityRotation::backwarddyn}),
                             true));
    ASSERT_EQ(raid.combinations().size(), 500u);
    EXPECT_NE(raid.probeNotice().find("652 of 1152 layouts were not tried (at most 500 are): "
                                      "those with the first sector 6144 and the stripe size 64 "
                                      "came first"),
              std::string::npos)
        << raid.probeNotice();
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "probing limited to 500 combinations: 652 of 1152 left out"));
    // The true layout was tried, and ranks first.
    const std::unique_ptr<TRAIDParameters> truth = trueLayout(c);
    EXPECT_TRUE(sameLayout(raid.combinations().front()->params(), *truth));
    // The set's own pair first, then its stripe with the other first
    // sectors, then its first sector with the other stripes.
    std::set<std::pair<int64_t, int32_t>> tried;
    for (const auto& combination : raid.combinations()) {
        tried.emplace(combination->params().getFirstSector(0),
                      combination->params().stripeSectors());
    }
    const std::set<std::pair<int64_t, int32_t>> expected{{6144, 64}, {0, 64},    {2048, 64},
                                                         {4096, 64}, {6144, 32}, {6144, 128}};
    EXPECT_TRUE(tried == expected);
}

}  // namespace
