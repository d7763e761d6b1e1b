// Blocks two owners claim: each owner learns the first of its blocks (in its
// own logical order) that a structure or any other owner holds too,
// whichever of them was walked first, and who that other holder is.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/blockclaims.h"

using kv::TBlockClaims;

namespace {

struct TCase {
    const char* name;
    // Each owner's blocks in logical order (logical = index).
    std::map<uint64_t, std::vector<int64_t>> maps;
    // owner -> (logical, block, structure, other) expected; absent: none.
    std::map<uint64_t, TBlockClaims::TShared> expected;
};

}  // namespace

TEST(BlockClaims, FirstSharedBlockOfEachOwnerAndItsOtherHolder) {
    const std::vector<TBlockClaims::TStructure> structures = {{0, 2, "the boot area"},
                                                              {50, 5, "the table"}};
    const TCase cases[] = {
        {"no sharing", {{1, {10, 11}}, {2, {12, 13}}}, {}},
        {"a block of a later owner",
         {{1, {10, 11, 12}}, {2, {20, 12, 21}}},
         {{1, {2, 12, "", 2}}, {2, {1, 12, "", 1}}}},
        // Owner 1 first meets a block owner 3 (walked after it) holds, at its
        // logical 0; owner 2's block shared with 1 comes later in 1's order.
        {"the earliest of several, before and after",
         {{1, {30, 31, 32}}, {2, {40, 32}}, {3, {30}}},
         {{1, {0, 30, "", 3}}, {2, {1, 32, "", 1}}, {3, {0, 30, "", 1}}}},
        {"a structure's block",
         {{1, {10, 52, 11}}, {2, {1}}},
         {{1, {1, 52, "the table", 0}}, {2, {0, 1, "the boot area", 0}}}},
        {"a block mapped twice by one owner", {{1, {10, 11, 10}}}, {{1, {2, 10, "", 1}}}},
        {"past the volume: not counted", {{1, {10, 500}}, {2, {500}}}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> owners;
        for (const auto& entry : c.maps) {
            owners.push_back(entry.first);
        }
        const auto walk = [&](uint64_t owner, const TBlockClaims::TVisit& visit) {
            const std::vector<int64_t>& blocks = c.maps.at(owner);
            for (size_t i = 0; i < blocks.size(); ++i) {
                visit(static_cast<int64_t>(i), blocks[i]);
            }
        };
        const auto found = TBlockClaims::find(100, structures, owners, walk);
        ASSERT_EQ(found.size(), c.expected.size());
        for (const auto& [owner, want] : c.expected) {
            SCOPED_TRACE(owner);
            ASSERT_EQ(found.count(owner), 1u);
            const TBlockClaims::TShared& got = found.at(owner);
            EXPECT_EQ(got.logical, want.logical);
            EXPECT_EQ(got.block, want.block);
            EXPECT_EQ(got.structure, want.structure);
            if (want.structure.empty()) {
                EXPECT_EQ(got.other, want.other);
            }
        }
    }
}
