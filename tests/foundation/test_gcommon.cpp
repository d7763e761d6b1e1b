/*
 * Runs the generic containers of gcommon through small traced cases, and checks the map against
 * std::map as a model. The vectors are tested on the difference between count and capacity: slots
 * between the two stay readable and writable, and a managed vector frees what they hold. Freed
 * objects write their ids to a list owned by the test, so both the fact and the order of freeing
 * can be compared. Sorting is tried on ordered input and with comparisons that contradict
 * themselves, and maps on the order in which they are walked.
 */
#include "foundation/gcommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kv {

// An object whose destruction is recorded, to see what a managed vector frees.
struct TTracked {
    TTracked(int id, std::vector<int>& freed) : id(id), freed(freed) {}
    ~TTracked() { freed.push_back(id); }
    int id;
    // The list is held by reference and written in the destructor, so it must outlive every
    // tracked object.
    std::vector<int>& freed;
};
struct TOther {};
struct TFileEntry {
    std::string name;
    std::string path;
    uint32_t size = 0;
};
// These names supply the part after the $ in ClassName(); a vector of TOther* shows as
// TVector$TOther, without a mark for the pointer.
KV_DECLARE_TYPE_NAME(TTracked, "TTracked")
KV_DECLARE_TYPE_NAME(TOther, "TOther")
KV_DECLARE_TYPE_NAME(TFileEntry, "TFileEntry")

namespace {

// E is named by the caller and F deduced. An exception of another type is not caught here and
// fails the test that called.
template <typename E, typename F>
void ExpectRaises(F&& f, const char* message) {
    try {
        f();
        ADD_FAILURE() << "expected " << message;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// Copies just the items below the count; slots between count and capacity have to be read with
// get.
std::vector<int32_t> Items(const TVector<int32_t>& v) {
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < v.count(); ++i) {
        out.push_back(v.get(i));
    }
    return out;
}

// Sort takes a test of item against pivot that also holds for equal values: "at least the pivot"
// gives ascending order, "at most the pivot" descending.
const auto GreaterOrEqual = [](const int32_t& item, const int32_t& pivot) { return item >= pivot; };
const auto LessOrEqual = [](const int32_t& item, const int32_t& pivot) { return item <= pivot; };

TEST(Generics, InstanceClassNames) {
    EXPECT_STREQ(TVector<int32_t>::ClassName(), "TVector$int32");
    EXPECT_STREQ(TVector<uint64_t>::ClassName(), "TVector$uint64");
    EXPECT_STREQ(TVector<int64_t>::ClassName(), "TVector$Int64");
    EXPECT_STREQ(TVector<void*>::ClassName(), "TVector$Pointer");
    EXPECT_STREQ(TVector<uint8_t*>::ClassName(), "TVector$puint8");
    EXPECT_STREQ(TVector<std::string>::ClassName(), "TVector$AnsiString");
    EXPECT_STREQ(TVector<uint16_t>::ClassName(), "TVector$Word");
    EXPECT_STREQ(TVector<TOther*>::ClassName(), "TVector$TOther");
    EXPECT_STREQ(TManagedVector<TTracked>::ClassName(), "TManagedVector$TTracked");
    EXPECT_STREQ(TIDVector<TOther*>::ClassName(), "TIDVector$TOther");
    EXPECT_STREQ(TRecordVector<TFileEntry>::ClassName(), "TRecordVector$TFileEntry");
    // The outer parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_STREQ((TMap<uint64_t, void*>::ClassName()), "TMap$uint64$Pointer");
    EXPECT_STREQ((TMap<TOther*, TVector<TTracked*>*>::ClassName()), "TMap$TOther$TVector$TTracked");
    EXPECT_STREQ((TMap<std::string, std::string>::ClassName()), "TMap$AnsiString$AnsiString");
    EXPECT_STREQ(TSet<uint32_t>::ClassName(), "TSet$uint32");
}

TEST(Vector, GrowsByDoublingAndChecksIndexesAgainstCapacity) {
    TVector<int32_t> v(16);
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(v.Add(i + 100), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(v.capacity(), 16u);
    // The 17th item finds all 16 slots taken, so the capacity doubles to 32 and the item lands at
    // index 16.
    EXPECT_EQ(v.Add(116), 16u);
    EXPECT_EQ(v.capacity(), 32u);
    EXPECT_EQ(v.get(16), 116);

    // Slots past the count stay reachable: zero until written.
    EXPECT_EQ(v.get(31), 0);
    // Writing past the count stores the value but does not make it an item: the count stays 17.
    v.set(31, 7);
    EXPECT_EQ(v.get(31), 7);
    EXPECT_EQ(v.count(), 17u);
    ExpectRaises<EBadIndex>([&] { v.get(32); }, "Bad index passed to vector get!");
    ExpectRaises<EBadIndex>([&] { v.set(32, 1); }, "Bad index passed to vector set!");
    // An index given as a negative number is a huge unsigned one.
    ExpectRaises<EBadIndex>([&] { v.get(static_cast<uint32_t>(-1)); },
                            "Bad index passed to vector get!");

    // Clearing keeps the storage and the values.
    v.Clear();
    // The count is 0 now, yet slot 3 still reads 103, because get checks against the capacity.
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(v.capacity(), 32u);
    EXPECT_EQ(v.get(3), 103);

    // A capacity of 0 would never grow; the vector still takes items.
    TVector<int32_t> tiny(0);
    EXPECT_EQ(tiny.capacity(), 1u);
    for (int32_t i = 0; i < 5; ++i) {
        tiny.Add(i);
    }
    EXPECT_EQ(Items(tiny), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // SetCapacity never cuts items off.
    tiny.SetCapacity(2);
    // The request for 2 is raised to the count, 5, so the call trims spare room only.
    EXPECT_EQ(tiny.capacity(), 5u);
    EXPECT_EQ(Items(tiny), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST(Vector, PopRemoveAndIndexOf) {
    TVector<int32_t> v(4);
    ExpectRaises<EInvalidOperation>([&] { v.Pop(); }, "vector is empty!");
    // The failed Pop must leave the count at 0; lowering an unsigned 0 would wrap it to
    // 4294967295.
    EXPECT_EQ(v.count(), 0u);

    for (int32_t x : {5, 7, 7, 9}) {
        v.Add(x);
    }
    EXPECT_EQ(v.Pop(), 9);
    EXPECT_EQ(v.count(), 3u);
    EXPECT_EQ(v.get(v.count()), 9);  // the popped slot keeps its value

    uint32_t index = 99;
    EXPECT_TRUE(v.IndexOf(7, index));
    // Of the two sevens, at 1 and 2, the first is reported.
    EXPECT_EQ(index, 1u);
    index = 99;
    EXPECT_FALSE(v.IndexOf(9, index));  // past the count
    // A miss overwrites the index as well, from 99 to 0, so only the return value tells a miss
    // from a hit at 0.
    EXPECT_EQ(index, 0u);

    // Removal checks against the count, 3, although slot 3 exists and get would read it. The
    // message is the one set uses.
    ExpectRaises<EBadIndex>([&] { v.RemoveByIdx(3); }, "Bad index passed to vector set!");
    EXPECT_EQ(Items(v), (std::vector<int32_t>{5, 7, 7}));
    v.RemoveByIdx(0);
    EXPECT_EQ(Items(v), (std::vector<int32_t>{7, 7}));
    // Shifting [5, 7, 7] left by one copies the last 7 down and lowers the count to 2, without
    // emptying slot 2.
    EXPECT_EQ(v.get(2), 7);  // the slot left at the end keeps its value
    v.RemoveByIdx(1);
    EXPECT_EQ(Items(v), (std::vector<int32_t>{7}));
}

TEST(Vector, SortOrdersTheItemsByTheComparison) {
    struct Case {
        std::vector<int32_t> in;
        bool ascending;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {{3, 1, 3, 2}, true, {1, 2, 3, 3}},
        {{3, 1, 3, 2}, false, {3, 3, 2, 1}},
        {{4}, true, {4}},
        {{}, true, {}},
        {{2, 1}, true, {1, 2}},
        {{5, -1, 0, 5, 3, -8, 2}, true, {-8, -1, 0, 2, 3, 5, 5}},
    };
    for (const auto& c : cases) {
        TVector<int32_t> v(8);
        for (int32_t x : c.in) {
            v.Add(x);
        }
        // The longest case fills slots 0 to 6, so slot 7 is spare. Being smaller than every item,
        // -100 would move to the front if an ascending sort ran one slot too far.
        v.set(7, -100);  // outside the items: the sort must leave it
        if (c.ascending) {
            v.Sort(GreaterOrEqual);
        } else {
            v.Sort(LessOrEqual);
        }
        EXPECT_EQ(Items(v), c.want);
        EXPECT_EQ(v.get(7), -100);
    }

    // Strings inside the items move with them.
    TVector<std::string> names(2);
    for (const char* s : {"delta", "alpha", "charlie", "bravo"}) {
        names.Add(s);
    }
    names.Sort([](const std::string& item, const std::string& pivot) { return item >= pivot; });
    EXPECT_EQ(names.get(0), "alpha");
    EXPECT_EQ(names.get(3), "delta");
}

TEST(Vector, SortOfAMillionOrderedItemsIsFastAndShallow) {
    constexpr int32_t n = 1'000'000;
    TVector<int32_t> v(16);
    for (int32_t i = 0; i < n; ++i) {
        v.Add(i);
    }
    // Input already in order is the worst case for a quicksort that takes an end item as pivot:
    // quadratic time and a recursion a million deep. The descending sort after it meets the exact
    // reverse, the same trap from the other side.
    v.Sort(GreaterOrEqual);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(v.get(static_cast<uint32_t>(i)), i);
    }
    v.Sort(LessOrEqual);
    for (int32_t i = 0; i < n; ++i) {
        // Slot 0 must hold 999999 and the last slot 0. ASSERT stops at the first mismatch instead
        // of reporting up to a million.
        ASSERT_EQ(v.get(static_cast<uint32_t>(i)), n - 1 - i);
    }
}

TEST(Vector, SortSurvivesComparisonsThatAreNoOrder) {
    // The fixed seed repeats the same input on each run. Values below 50 among 20000 items give
    // about 400 copies of each, so equal items are the usual case.
    std::mt19937 rng(7);
    std::vector<int32_t> input(20000);
    for (auto& x : input) {
        x = static_cast<int32_t>(rng() % 50);
    }
    std::vector<int32_t> sortedInput = input;
    std::sort(sortedInput.begin(), sortedInput.end());

    // False for equal items, and a comparison that answers at random: the
    // items end in some order, but all of them, and nothing outside is read.
    const TVector<int32_t>::TSortCompareMethod odd[] = {
        [](const int32_t& a, const int32_t& b) { return a > b; },
        [&rng](const int32_t&, const int32_t&) { return (rng() & 1) != 0; },
        [](const int32_t&, const int32_t&) { return false; },
        [](const int32_t&, const int32_t&) { return true; },
    };
    for (const auto& compare : odd) {
        TVector<int32_t> v(16);
        for (int32_t x : input) {
            v.Add(x);
        }
        v.Sort(compare);
        std::vector<int32_t> got = Items(v);
        // Sorting both sides compares them as bags of values: a lost or doubled item shows,
        // whatever order the odd comparison left.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sortedInput);
    }
    // The strict comparison still sorts ascending.
    TVector<int32_t> v(16);
    for (int32_t x : input) {
        v.Add(x);
    }
    v.Sort(odd[0]);
    EXPECT_EQ(Items(v), sortedInput);
}

// Gives each test its own empty list of freed ids. The list is a member, so it outlives the
// vectors local to a test body, whose destructors still write to it.
class ManagedVectorTest : public ::testing::Test {
protected:
    // The new object belongs to the vector it is put in; nothing else deletes it.
    TTracked* make(int id) { return new TTracked(id, freed); }
    // The ids in slots 0..n-1, 0 for nil.
    static std::vector<int> Slots(const TManagedVector<TTracked>& v, uint32_t n) {
        std::vector<int> out;
        for (uint32_t i = 0; i < n; ++i) {
            // Nil is shown as 0, so the tests give their objects ids from 1 up.
            out.push_back(v.get(i) ? v.get(i)->id : 0);
        }
        return out;
    }
    std::vector<int> freed;
};

TEST_F(ManagedVectorTest, FreeandshiftFreesAndCloses) {
    TManagedVector<TTracked> v(4);
    for (int id : {1, 2, 3}) {
        v.Add(make(id));
    }
    // The count is 3, so index 3 is refused although the capacity is 4, and nothing may be freed
    // by the refused call.
    ExpectRaises<EBadIndex>([&] { v.freeandshift(3); }, "Bad index passed to vector freeandshift!");
    EXPECT_TRUE(freed.empty());

    v.freeandshift(0);
    EXPECT_EQ(freed, (std::vector<int>{1}));
    EXPECT_EQ(v.count(), 2u);
    // After the shift the vacated slot 2 must be nil. A pointer left there would name object 3 a
    // second time, and the destructor would free it twice.
    EXPECT_EQ(Slots(v, 3), (std::vector<int>{2, 3, 0}));

    v.freeandshift(1);  // the last one
    EXPECT_EQ(freed, (std::vector<int>{1, 3}));
    EXPECT_EQ(Slots(v, 2), (std::vector<int>{2, 0}));
    EXPECT_EQ(v.count(), 1u);
}

TEST_F(ManagedVectorTest, PackMovesItemsToTheFrontInOrder) {
    struct Case {
        std::vector<int> slots;  // 0 for nil; stored with set over a vector resized to fit
        std::vector<int> want;
    };
    const Case cases[] = {
        {{0, 0, 1, 2}, {1, 2}},
        {{1, 0, 2}, {1, 2}},
        {{1, 2, 0, 0, 3}, {1, 2, 3}},
        {{0, 0}, {}},
    };
    for (const auto& c : cases) {
        TManagedVector<TTracked> v(16);
        // Resize raises the count along with the capacity, so the nil slots count as items and
        // Pack has gaps to close.
        v.Resize(static_cast<uint32_t>(c.slots.size()));
        for (size_t i = 0; i < c.slots.size(); ++i) {
            if (c.slots[i] != 0) {
                v.set(static_cast<uint32_t>(i), make(c.slots[i]));
            }
        }
        // The set calls raised the flag; lowering it here lets the later check see Pack alone.
        v.modified = false;
        v.Pack();
        EXPECT_EQ(v.count(), c.want.size());
        // The whole capacity is compared, not just the items: {1, 0, 2} must end as {1, 2, 0},
        // with the slot that item 2 left set to nil.
        EXPECT_EQ(Slots(v, v.capacity()), [&] {
            std::vector<int> all = c.want;
            all.resize(v.capacity(), 0);
            return all;
        }());
        EXPECT_FALSE(v.modified);
    }

    // An empty vector is left alone, even with an item stored past the count.
    TManagedVector<TTracked> v(4);
    v.set(2, make(9));
    v.Pack();
    EXPECT_EQ(v.count(), 0u);
    EXPECT_EQ(v.get(2)->id, 9);
}

TEST_F(ManagedVectorTest, ClearSetResizeAndDestroyDropItems) {
    {
        TManagedVector<TTracked> v(16);
        for (int id : {1, 2, 3}) {
            v.Add(make(id));
        }
        // Resize up: gained slots are nil.
        v.Resize(5);
        // Resize sets the capacity exactly, here down from 16 to 5, and raises the count from 3 to
        // the same number.
        EXPECT_EQ(v.capacity(), 5u);
        EXPECT_EQ(v.count(), 5u);
        EXPECT_EQ(Slots(v, 5), (std::vector<int>{1, 2, 3, 0, 0}));

        // set frees the replaced item; storing the item already there keeps it.
        v.set(4, make(5));
        v.set(1, make(20));
        EXPECT_EQ(freed, (std::vector<int>{2}));
        // Storing the pointer already in the slot must not free it first, or the slot would be
        // left pointing at a deleted object.
        v.set(1, v.get(1));
        EXPECT_EQ(freed, (std::vector<int>{2}));
        EXPECT_EQ(v.get(1)->id, 20);

        // Resize down frees the items cut off.
        v.Resize(2);
        EXPECT_EQ(v.capacity(), 2u);
        // Slots 2, 3 and 4 are cut off; they held 3, nil and 5, so two ids join the list, in slot
        // order.
        EXPECT_EQ(freed, (std::vector<int>{2, 3, 5}));

        v.Clear();
        EXPECT_EQ(freed, (std::vector<int>{2, 3, 5, 1, 20}));
        EXPECT_EQ(Slots(v, 2), (std::vector<int>{0, 0}));
        v.DeleteLast();  // on an empty vector: nothing
        EXPECT_EQ(v.count(), 0u);

        v.Add(make(30));
        v.Add(make(31));
        v.DeleteLast();
        EXPECT_EQ(freed.back(), 31);
        EXPECT_EQ(Slots(v, 2), (std::vector<int>{30, 0}));
        v.SetCapacity(8);
        v.set(6, make(40));  // past the count: the destructor still frees it
        // Emptied just before the scope ends, so that what follows in the list comes from the
        // destructor alone.
        freed.clear();
    }
    // The order in which the destructor frees its items is left open by sorting first.
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int>{30, 40}));

    // Without ownership nothing is freed, but the slots are emptied.
    TTracked a(1, freed), b(2, freed);
    freed.clear();
    {
        TManagedVector<TTracked> v(2);
        v.ownsItems = false;
        v.Add(&a);
        v.Add(&b);
        v.Clear();
        EXPECT_EQ(Slots(v, 2), (std::vector<int>{0, 0}));
        v.Add(&a);
        v.freeandshift(0);
        // Still in the vector when the scope ends, which covers the destructor too, after Clear
        // and freeandshift.
        v.Add(&b);
    }
    // Checked while a and b are alive, since their own destruction will add to the list.
    EXPECT_TRUE(freed.empty());
}

TEST_F(ManagedVectorTest, ModifiedFlagFollowsTheChangingOperations) {
    TManagedVector<TTracked> v(4);
    EXPECT_TRUE(v.modified);
    struct Case {
        const char* op;
        std::function<void()> run;
        bool sets;
    };
    // The operations run in this order on one vector, and later rows rely on earlier ones:
    // freeandshift and DeleteLast need the two items added first. Reordering the rows changes what
    // they act on.
    const Case cases[] = {
        {"Add", [&] { v.Add(make(1)); }, true},
        {"Add", [&] { v.Add(make(2)); }, true},
        {"Sort", [&] { v.Sort([](TTracked* a, TTracked* b) { return a->id <= b->id; }); }, false},
        {"IndexOf",
         [&] {
             uint32_t i;
             v.IndexOf(nullptr, i);
         },
         false},
        {"get", [&] { v.get(0); }, false},
        {"IsEmpty", [&] { v.IsEmpty(); }, false},
        {"Pack", [&] { v.Pack(); }, false},
        {"set", [&] { v.set(3, make(3)); }, true},
        {"SetCapacity", [&] { v.SetCapacity(8); }, true},
        {"freeandshift", [&] { v.freeandshift(0); }, true},
        {"DeleteLast", [&] { v.DeleteLast(); }, true},
        {"Resize", [&] { v.Resize(2); }, true},
        {"Clear", [&] { v.Clear(); }, true},
    };
    for (const auto& c : cases) {
        // Lowered before each row, so the flag reports that operation alone.
        v.modified = false;
        c.run();
        EXPECT_EQ(v.modified, c.sets) << c.op;
    }
    // The descending sort by id ran on [1, 2].
    EXPECT_EQ(freed.front(), 2);
}

TEST(IDVector, KeepsAnIdBesideEveryItem) {
    TIDVector<std::string> v(2);
    EXPECT_EQ(v.IndexOfID(7), -1);
    v.Add("a", 7);
    v.Add("b", 9);
    // The third item exceeds the capacity of 2. Items and ids must grow together, or an index
    // would no longer name a matching pair.
    v.Add("c", 7);  // grows both arrays
    EXPECT_EQ(v.capacity(), 4u);
    // Id 7 stands at 0 and 2; the search gives the first. A miss gives -1, so the result is
    // signed, unlike the indexes of get.
    EXPECT_EQ(v.IndexOfID(7), 0);
    EXPECT_EQ(v.IndexOfID(9), 1);
    EXPECT_EQ(v.IndexOfID(8), -1);
    EXPECT_EQ(v.get(2), "c");
    EXPECT_EQ(v.getID(2), 7u);
    // An unwritten slot reads as id 0, so that value alone does not show that an item was stored.
    EXPECT_EQ(v.getID(3), 0u);  // past the count, below the capacity
    ExpectRaises<EBadIndex>([&] { v.getID(4); }, "Bad index passed to vector get!");
    ExpectRaises<EBadIndex>([&] { v.get(4); }, "Bad index passed to vector get!");
    v.Clear();
    EXPECT_EQ(v.IndexOfID(7), -1);
}

TEST(RecordVector, CopiesRecordsInAndOut) {
    // Starting with room for one record makes the second Add grow the storage, so the strings must
    // survive the move.
    TRecordVector<TFileEntry> v(1);
    TFileEntry e{"a.txt", "/x/a.txt", 10};
    v.Add(e);
    e.name = "changed";
    v.Add(TFileEntry{"b.txt", "/x/b.txt", 20});
    EXPECT_EQ(v.count(), 2u);
    TFileEntry got = v.get(0);
    EXPECT_EQ(got.name, "a.txt");
    // get hands out a copy here: changing its path leaves the stored record as it was.
    got.path = "other";
    EXPECT_EQ(v.get(0).path, "/x/a.txt");
    EXPECT_EQ(v.get(1).size, 20u);
    v.SetCapacity(4);
    EXPECT_EQ(v.get(3).name, "");  // a gained slot is zero
    ExpectRaises<EBadIndex>([&] { v.get(4); }, "Bad index passed to vector get!");
}

TEST(Map, RandomOperationsMatchAnOrderedModel) {
    TMap<uint64_t, uint32_t> map;
    std::map<uint64_t, uint32_t> model;
    std::mt19937_64 rng(42);
    for (int op = 0; op < 100'000; ++op) {
        // With 3000 possible keys and 100000 operations, keys recur often, so replacing, removing
        // and finding present keys all get exercised, as do misses.
        const uint64_t key = rng() % 3000;
        const uint32_t value = static_cast<uint32_t>(rng());
        // Two of four outcomes add, one removes and one looks up, so the map fills up while still
        // losing keys.
        switch (rng() % 4) {
            case 0:
            case 1:
                map.Add(key, value);
                model[key] = value;
                break;
            case 2:
                map.Remove(key);
                model.erase(key);
                break;
            default: {
                const auto it = model.find(key);
                ASSERT_EQ(map.Contains(key), it != model.end());
                if (it != model.end()) {
                    ASSERT_EQ(map.get(key), it->second);
                } else {
                    EXPECT_THROW(map.get(key), EBadIndex);
                }
            }
        }
        ASSERT_EQ(map.count(), model.size());
        // The full walk is costly, so it runs after every thousandth operation, 100 times in all.
        // It must give the model's pairs in the model's order, that is, by ascending key.
        if (op % 1000 == 999) {
            std::vector<std::pair<uint64_t, uint32_t>> walked;
            map.ForEach([&](const uint64_t& k, uint32_t& v) { walked.emplace_back(k, v); });
            ASSERT_EQ(walked,
                      (std::vector<std::pair<uint64_t, uint32_t>>(model.begin(), model.end())));
        }
    }
}

TEST(Map, EdgeCases) {
    TMap<uint32_t, std::string> map;
    int calls = 0;
    map.ForEach([&](const uint32_t&, std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
    map.Remove(4);  // absent, empty map
    EXPECT_EQ(map.count(), 0u);
    ExpectRaises<EBadIndex>([&] { map.get(4); }, "Index not found!");
    EXPECT_FALSE(map.Contains(4));

    map.Add(5, "five");
    map.Add(1, "one");
    map.Add(3, "three");
    map.Add(3, "THREE");  // replaces, count stays
    EXPECT_EQ(map.count(), 3u);
    EXPECT_EQ(map.get(3), "THREE");
    map.Remove(7);
    EXPECT_EQ(map.count(), 3u);

    std::vector<uint32_t> order;
    // The value arrives by reference, so the appended "!" stays in the map. Keys were added as 5,
    // 1, 3 but are visited in ascending order.
    map.ForEach([&](const uint32_t& k, std::string& v) {
        order.push_back(k);
        v += "!";
    });
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(map.get(5), "five!");

    map.Clear();
    EXPECT_EQ(map.count(), 0u);
    EXPECT_FALSE(map.Contains(1));
    // A cleared map takes new entries as a fresh one does.
    map.Add(2, "two");
    EXPECT_EQ(map.get(2), "two");
}

TEST(Map, KeyOrderOfStringsAndObjects) {
    TMap<std::string, int> map;
    // The byte E4 would be negative as a signed char and sort ahead of the letters; as an unsigned
    // 228 it comes last. Capitals sort before small letters, so "Z" precedes "app".
    const std::string keys[] = {"apple", "Apple", "app", "", "b", "\xE4pfel", "apple pie", "Z"};
    for (int i = 0; i < 8; ++i) {
        map.Add(keys[i], i);
    }
    std::vector<std::string> order;
    map.ForEach([&](const std::string& k, int&) { order.push_back(k); });
    // Byte order, bytes as unsigned numbers; a string before the longer ones it starts.
    EXPECT_EQ(order, (std::vector<std::string>{"", "Apple", "Z", "app", "apple", "apple pie", "b",
                                               "\xE4pfel"}));

    // Object keys: identity, ordered by address on the full pointer width.
    TOther objects[3];
    TMap<TOther*, int> byObject;
    // Added as 2, 0, 1, while array elements have rising addresses, so a walk by address gives 0,
    // 1, 2.
    for (int i : {2, 0, 1}) {
        byObject.Add(&objects[i], i);
    }
    TOther stranger;
    // An equal but separate object is absent: the address is the key, not the content.
    EXPECT_FALSE(byObject.Contains(&stranger));
    std::vector<int> seen;
    byObject.ForEach([&](TOther* const&, int& v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(LessThanUInt32(1, 2));
    // Compared as signed numbers, 0xFFFFFFFF would be -1 and count as less than 1.
    EXPECT_FALSE(LessThanUInt32(0xFFFFFFFFu, 1));
}

TEST(Set, AddsEachKeyOnce) {
    TSet<uint64_t> set;
    EXPECT_FALSE(set.Contains(0));
    set.Add(10);
    // The low 32 bits of this key are all zero, so a set that cut keys to 32 bits would store 0
    // and confuse it with other multiples of 2^32.
    set.Add(uint64_t{1} << 40);
    set.Add(10);
    EXPECT_EQ(set.count(), 2u);
    EXPECT_TRUE(set.Contains(10));
    EXPECT_TRUE(set.Contains(uint64_t{1} << 40));
    EXPECT_FALSE(set.Contains(11));
}

}  // namespace
}  // namespace kv
