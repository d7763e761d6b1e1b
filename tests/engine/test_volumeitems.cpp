// The item tree: adding and finding children, paths, ordering, unique names,
// walks that load and free folders, and the status texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "support/logcapture.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::TFakeItem;
using kvtest::TItemCounters;
using kvtest::TLazyFolder;

namespace {

// Gives each test a volume on a fake disk and captures the log. The disk and the parameters are
// declared before the volume because it is built from their addresses, and being destroyed in
// reverse order they outlive it. Items local to a test body go before any of these members.
class VolumeItems : public ::testing::Test {
protected:
    kvtest::TLogCapture log;
    kvtest::TPatternDisk disk{1000};
    // The tree reads only Options and the cancel check of the volume's parameters.
    TGeneralParams params{0};
    kvtest::TFakeVolume volume{&disk, &params};

    // The parent takes ownership and the plain pointer is returned for the test to use. It is
    // valid only until the child is removed or the parent is destroyed.
    TFakeItem* addFile(TVolumeItem& parent, const std::string& name, int64_t size = 0,
                       int64_t id = 0, uint32_t date = 0) {
        return parent.addNewChild(
            std::make_unique<TFakeItem>(name, &volume, false, size, id, date));
    }
    TFakeItem* addFolder(TVolumeItem& parent, const std::string& name) {
        return parent.addNewChild(std::make_unique<TFakeItem>(name, &volume, true));
    }
    // Lists files and folders in their current order. The loop needs no count because getChild
    // answers nullptr past the last index.
    static std::vector<std::string> names(const TVolumeItem& folder) {
        std::vector<std::string> out;
        for (uint32_t i = 0; TVolumeItem* c = folder.getChild(i, true); ++i) {
            out.push_back(c->getName());
        }
        return out;
    }
};

}  // namespace

TEST_F(VolumeItems, CreationDefaults) {
    TDummyVolumeItem folder("f", &volume, true);
    EXPECT_TRUE(folder.isContainer());
    EXPECT_EQ(folder.getStatus(), CONTAINER);
    // Here -1 means that no user size is set; in the next line it means that the item is in no
    // parent.
    EXPECT_EQ(folder.getUserSize(), -1);
    EXPECT_EQ(folder.getIndexInParent(), -1);
    EXPECT_EQ(folder.getParent(), nullptr);
    EXPECT_EQ(folder.getDBId(), 0);
    EXPECT_EQ(folder.getVolumeDBId(), 0);  // the volume's id is not copied on creation
    EXPECT_EQ(folder.getChildCount(true), 0u);
    EXPECT_EQ(folder.getChild(0, true), nullptr);
    EXPECT_STREQ(folder.ClassName(), "TDummyVolumeItem");

    TDummyVolumeItem file("x", &volume, false);
    EXPECT_FALSE(file.isContainer());
    EXPECT_EQ(file.getSize(), 0);
    // Only a container can be asked to read children; a file answers false.
    EXPECT_FALSE(file.addChildren(0, 0));

    volume.setDBId(77);
    // Setting the volume is what brings its id to the item, and setting it to nullptr takes the id
    // back to 0.
    file.setVolume(&volume);
    EXPECT_EQ(file.getVolumeDBId(), 77);
    file.setVolume(nullptr);
    EXPECT_EQ(file.getVolumeDBId(), 0);
}

TEST_F(VolumeItems, SizeIsUserSizeWhenSet) {
    TFakeItem f("f", &volume, false, 1234);
    EXPECT_EQ(f.getSize(), 1234);
    // Zero is a real user size and hides the 1234. Only -1 gives the item's own size back.
    f.setUserSize(0);
    EXPECT_EQ(f.getSize(), 0);
    f.setUserSize(-1);
    EXPECT_EQ(f.getSize(), 1234);
}

TEST_F(VolumeItems, AddChildRefusesNilAndCycles) {
    TDummyVolumeItem root("root", &volume, true);
    TVolumeItem* a = addFolder(root, "a");
    TVolumeItem* b = addFolder(*a, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->getParent(), &root);
    EXPECT_EQ(b->getIndexInParent(), 0);

    EXPECT_FALSE(b->addChild(nullptr));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "addChild child=NULL!"));

    // These are b itself, its parent and its grandparent. Adding any of them under b would close a
    // loop, and walks up the parents would never end. The log is cleared in each round so that a
    // message from the round before cannot satisfy the check.
    for (TVolumeItem* cycle : {b, a, static_cast<TVolumeItem*>(&root)}) {
        log.sink().Clear();
        EXPECT_FALSE(b->addChild(cycle));
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "addChild isInParentChain!"));
    }
    // A refused child leaves both sides as they were: no list has grown and no parent has changed.
    EXPECT_EQ(b->getChildCount(true), 0u);
    EXPECT_EQ(root.getChildCount(true), 1u);
    EXPECT_EQ(a->getParent(), &root);
    EXPECT_EQ(root.getParent(), nullptr);
}

TEST_F(VolumeItems, SetParentNilIsAnErrorExceptForTheVolumeRoot) {
    TDummyVolumeItem item("x", &volume, false);
    item.setParent(nullptr);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "setParent - parent=NULL!"));

    log.sink().Clear();
    // The root of a volume has no parent by nature, so the same call logs no error for it.
    TVolumeItem* root = volume.createRootItem("vol");
    root->setParent(nullptr);
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, "setParent - parent=NULL!"));

    TDummyVolumeItem parent("p", &volume, true);
    parent.setDBId(42);
    // While attached, the item reports its parent's id, 42. Detaching it takes the id back to 0,
    // so no reference to the old parent is left.
    item.setParent(&parent);
    EXPECT_EQ(item.getParentDBId(), 42);
    item.setParent(nullptr);
    EXPECT_EQ(item.getParentDBId(), 0);
}

TEST_F(VolumeItems, GetChildCountsFoldersAndFollowsChanges) {
    TDummyVolumeItem root("root", &volume, true);
    addFile(root, "f1");
    TVolumeItem* d1 = addFolder(root, "d1");
    addFile(root, "f2");
    TVolumeItem* d2 = addFolder(root, "d2");
    EXPECT_EQ(root.getChildCount(true), 4u);
    // With false only folders are counted, and the index of getChild runs over folders alone: d2
    // is number 3 among all children but number 1 among the folders.
    EXPECT_EQ(root.getChildCount(false), 2u);
    EXPECT_EQ(root.getChild(0, false), d1);
    EXPECT_EQ(root.getChild(1, false), d2);
    EXPECT_EQ(root.getChild(2, false), nullptr);
    EXPECT_EQ(root.getChild(3, true)->getName(), "d2");
    EXPECT_EQ(root.getChild(4, true), nullptr);

    // The cached count follows additions and removals.
    TVolumeItem* d3 = addFolder(root, "d3");
    // The folder count was already asked for above, so a cached value that was not updated would
    // still say 2 here.
    EXPECT_EQ(root.getChildCount(false), 3u);
    EXPECT_TRUE(root.removeChild(d3));
    EXPECT_EQ(root.getChildCount(false), 2u);
    // The root is not among its own children, so there is nothing to remove and the answer is
    // false.
    EXPECT_FALSE(root.removeChild(&root));
    root.clearChildren();
    EXPECT_EQ(root.getChildCount(false), 0u);
    EXPECT_EQ(root.getChildCount(true), 0u);
}

TEST_F(VolumeItems, GetOrAddChildFolderIsCaseSensitive) {
    TDummyVolumeItem root("root", &volume, true);
    TVolumeItem* file = addFile(root, "Deleted");
    // An exact match is returned whatever its kind, so a caller can get a file back and cannot
    // take the result for a folder without checking.
    EXPECT_EQ(root.getOrAddChildFolder("Deleted"), file);  // any kind of item
    TVolumeItem* lost = root.getOrAddChildFolder("deleted");
    ASSERT_NE(lost, nullptr);
    EXPECT_NE(lost, file);
    EXPECT_TRUE(lost->isContainer());
    EXPECT_STREQ(lost->ClassName(), "TDummyVolumeItem");
    EXPECT_EQ(lost->getVolume(), &volume);
    EXPECT_EQ(lost->getParent(), &root);
    // The second request finds the folder made by the first one and adds nothing, hence two
    // children in all.
    EXPECT_EQ(root.getOrAddChildFolder("deleted"), lost);
    EXPECT_EQ(root.getChildCount(true), 2u);
}

TEST_F(VolumeItems, ChildListOwnershipCanBeTurnedOff) {
    TItemCounters counters;
    // The test itself owns this item and it outlives the list below. If the list freed it, it
    // would be destroyed twice.
    auto kept = std::make_unique<TFakeItem>("kept", &volume, false, 0, 0, 0, &counters);
    {
        TDummyVolumeItem results("results", &volume, true);
        results.setOwnsChildren(false);
        ASSERT_TRUE(results.addChild(kept.get()));
        // Clearing a list that does not own its children only forgets them. The item is still
        // alive and can be added again.
        results.clearChildren();
        ASSERT_TRUE(results.addChild(kept.get()));
    }
    EXPECT_EQ(counters.destroyed, 0);
    {
        TDummyVolumeItem owner("owner", &volume, true);
        owner.addNewChild(std::make_unique<TFakeItem>("a", &volume, false, 0, 0, 0, &counters));
        TVolumeItem* b =
            owner.addNewChild(std::make_unique<TFakeItem>("b", &volume, false, 0, 0, 0, &counters));
        // An owning list destroys the child as it removes it, so b must not be used after this
        // line.
        EXPECT_TRUE(owner.removeChild(b));
        EXPECT_EQ(counters.destroyed, 1);
    }
    // The second one is "a", which went with its owner at the end of the block.
    EXPECT_EQ(counters.destroyed, 2);
}

TEST_F(VolumeItems, StatusText) {
    TDummyVolumeItem item("x", &volume, false);
    EXPECT_EQ(item.getStatusText(), "");
    item.setStatus(DELETED | LOST, true);
    // Being a container is one of the status flags, so setContainer shows up in the text beside
    // the flags set directly.
    item.setContainer(true);
    EXPECT_EQ(item.getStatusText(), "DELETED, LOST, CONTAINER");
    // Clearing one flag leaves the others alone: DELETED and CONTAINER are still in the text
    // below.
    item.setStatus(LOST, false);
    item.setStatus(DATA_CONTIGUOUS, true);
    EXPECT_EQ(item.getStatusText(), "DELETED, CONTAINER, DATA_CONTIGUOUS");
    item.setChecked(true);
    EXPECT_TRUE(item.isChecked());
    EXPECT_TRUE(item.isDeleted());
    EXPECT_FALSE(item.isLost());
}

// Items keep their MIME type by its number in a table shared by every item;
// a type past the table's room is kept with the item itself.
TEST_F(VolumeItems, MimeTypesReadBackChangeAndOutlastTheTable) {
    TDummyVolumeItem a("a", &volume, false);
    TDummyVolumeItem b("b", &volume, false);
    EXPECT_EQ(a.getMimeType(), "");
    a.setMimeType("image/jpeg");
    b.setMimeType("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(a.getMimeType(), "image/jpeg");
    EXPECT_EQ(b.getMimeType(),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    b.setMimeType("image/jpeg");
    // The addresses are compared, not the text. Both items have to refer to the one string in the
    // shared table, which is why getMimeType returns a reference.
    EXPECT_EQ(&a.getMimeType(), &b.getMimeType());  // one string for the type
    // Clearing the type of one item must not touch the shared string, since b still reads it.
    a.setMimeType("");
    EXPECT_EQ(a.getMimeType(), "");
    EXPECT_EQ(b.getMimeType(), "image/jpeg");

    // More distinct types than the table holds (65,535): each item still
    // reads its own, and those that came after the table filled change and
    // clear as the others do.
    constexpr int kTypes = 70000;
    // The items are kept alive together so that all types are in use at once. 70,000 types for
    // 65,535 places leave at least 4,465 items that hold their type themselves.
    std::vector<std::unique_ptr<TDummyVolumeItem>> items;
    items.reserve(kTypes);
    for (int i = 0; i < kTypes; ++i) {
        items.push_back(std::make_unique<TDummyVolumeItem>("i", &volume, false));
        items.back()->setMimeType("test/kind-" + std::to_string(i));
    }
    for (int i = 0; i < kTypes; ++i) {
        // ASSERT stops at the first mismatch; EXPECT could report tens of thousands of them.
        ASSERT_EQ(items[i]->getMimeType(), "test/kind-" + std::to_string(i)) << i;
    }
    // The last item came after the table was full. It goes from a type of its own to one the table
    // already has, then to a new one the table has no room for, and then to none. Each change has
    // to drop the previous way of storing the type.
    TDummyVolumeItem& late = *items.back();
    late.setMimeType("image/jpeg");
    EXPECT_EQ(late.getMimeType(), "image/jpeg");
    late.setMimeType("test/never-seen");
    EXPECT_EQ(late.getMimeType(), "test/never-seen");
    late.setMimeType("");
    EXPECT_EQ(late.getMimeType(), "");
}

TEST_F(VolumeItems, SortExampleBySizeBothDirections) {
    TDummyVolumeItem root("root", &volume, true);
    addFolder(root, "b");
    addFolder(root, "a");
    addFile(root, "x.txt", 10);
    addFile(root, "y.txt", 5);
    // The sort key and direction belong to the volume, not to the folder. sortChildren reads them
    // from there, and the folder remembers what it was last sorted by.
    volume.setSortType(SortBySize);
    volume.setSortDirection(SortAscending);
    root.sortChildren();
    // Folders come before files even when sorting by size. The two folders have equal sizes, so
    // their names decide, and then 5 comes before 10.
    EXPECT_EQ(names(root), (std::vector<std::string>{"a", "b", "y.txt", "x.txt"}));
    volume.setSortDirection(SortDescending);
    root.sortChildren();
    // Descending turns the whole comparison round, so the folders come last as well and "b" stands
    // before "a".
    EXPECT_EQ(names(root), (std::vector<std::string>{"x.txt", "y.txt", "b", "a"}));
    EXPECT_EQ(root.getSortedByType(), SortBySize);
    EXPECT_EQ(root.getSortedByDirection(), SortDescending);

    // An unknown direction keeps the order but is remembered.
    volume.setSortDirection(5);
    root.sortChildren();
    EXPECT_EQ(names(root), (std::vector<std::string>{"x.txt", "y.txt", "b", "a"}));
    EXPECT_EQ(root.getSortedByDirection(), 5);
}

// The values are chosen so that name, id and date all give a, B, c, while size gives the reverse.
// Read as a signed number the date 0x80000000 would be negative and would put "c" first.
TEST_F(VolumeItems, SortByEachKeyAndAddingResetsSortedMark) {
    TDummyVolumeItem root("root", &volume, true);
    addFile(root, "c", 1, /*id=*/30, /*date=*/0x80000000u);  // date above 2^31: unsigned
    addFile(root, "a", 3, 10, 5);
    addFile(root, "B", 2, 20, 7);
    volume.setSortType(SortByName);
    root.sortChildren();
    EXPECT_EQ(names(root), (std::vector<std::string>{"a", "B", "c"}));
    volume.setSortType(SortById);
    root.sortChildren();
    EXPECT_EQ(names(root), (std::vector<std::string>{"a", "B", "c"}));
    volume.setSortType(SortByDate);
    root.sortChildren();
    EXPECT_EQ(names(root), (std::vector<std::string>{"a", "B", "c"}));
    volume.setSortType(SortBySize);
    root.sortChildren();
    EXPECT_EQ(names(root), (std::vector<std::string>{"c", "B", "a"}));

    addFile(root, "0", 100);
    // A new child is appended without sorting, so the mark goes back to 0. If it stayed, the next
    // sort could take the list for sorted and leave the new file out of place.
    EXPECT_EQ(root.getSortedByType(), 0);
    root.sortChildren();
    // The volume still sorts by size, so "0" goes last because of its 100 bytes and not first
    // because of its name.
    EXPECT_EQ(names(root), (std::vector<std::string>{"c", "B", "a", "0"}));
}

TEST_F(VolumeItems, SortByNameKeepsTheOrderOfTheComparison) {
    // Folders first, letters without regard to case, bytes above 127 after
    // them, a name before those it starts; names equal but for case keep
    // the order they came in, in either direction.
    TDummyVolumeItem root("root", &volume, true);
    const std::vector<std::pair<std::string, bool>> children = {
        {"b.txt", false}, {"Zeta", true},   {"a", false},        {"B.TXT", false},
        {"ab", false},    {"zeta", true},   {"\xC3\xA9", false}, {"A", false},
        {"", false},      {"b.txt", false}, {"Alpha", true},     {"[x]", false},
    };
    // Each file's size is its place in the list, so equal names have different sizes. If size
    // broke the ties, the descending pass would put the later "b.txt" before the earlier one.
    for (const auto& [name, folder] : children) {
        if (folder) {
            addFolder(root, name);
        } else {
            addFile(root, name, static_cast<int64_t>(root.getChildCount(true)));
        }
    }
    // Pointers are collected instead of names, because two files are both called "b.txt" and only
    // their addresses show which came first.
    const auto listed = [&root] {
        std::vector<TVolumeItem*> items;
        for (uint32_t i = 0; i < root.getChildCount(true); ++i) {
            items.push_back(root.getChild(i, true));
        }
        return items;
    };
    volume.setSortType(SortByName);
    for (const int32_t direction : {SortAscending, SortDescending}) {
        // The expected order is worked out from the order before the sort. The second round
        // therefore starts from the ascending result, and ties have to keep the places they have
        // there.
        std::vector<TVolumeItem*> want = listed();
        // The reference is a stable sort using the item comparison itself. For descending order
        // the test of the result is reversed, not the finished list, since reversing the list
        // would also reverse the ties.
        std::stable_sort(want.begin(), want.end(), [&](TVolumeItem* a, TVolumeItem* b) {
            const int order = compareVolumeItems(a, b, false, false, false);
            return direction == SortAscending ? order < 0 : order > 0;
        });
        volume.setSortDirection(direction);
        root.sortChildren();
        EXPECT_EQ(listed(), want) << "direction " << direction;
    }
}

TEST_F(VolumeItems, SizesAtTheLimitsOfInt64Sort) {
    TDummyVolumeItem root("root", &volume, true);
    // INT64_MAX minus INT64_MIN does not fit in 64 bits, so a comparison made by subtracting would
    // get the wrong sign. The neighbours one away from each limit show that the values are not
    // rounded either.
    const std::vector<int64_t> sizes = {INT64_MAX,    0, INT64_MIN, -5, 7, INT64_MIN + 1,
                                        INT64_MAX - 1};
    for (size_t i = 0; i < sizes.size(); ++i) {
        addFile(root, "f" + std::to_string(i), sizes[i]);
    }
    volume.setSortType(SortBySize);
    root.sortChildren();
    std::vector<int64_t> got;
    for (uint32_t i = 0; i < root.getChildCount(true); ++i) {
        got.push_back(root.getChild(i, true)->getSize());
    }
    std::vector<int64_t> want = sizes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The comparison is antisymmetric at the extremes.
    TFakeItem hi("h", &volume, false, INT64_MAX);
    TFakeItem lo("l", &volume, false, INT64_MIN);
    EXPECT_EQ(compareVolumeItems(&hi, &lo, false, false, true), 1);
    EXPECT_EQ(compareVolumeItems(&lo, &hi, false, false, true), -1);
}

TEST_F(VolumeItems, CompareRules) {
    // The comparison takes its main key from the items' volume; the Booleans only add keys for
    // when the names are equal.
    volume.setSortType(SortByName);
    TFakeItem upper("ABC", &volume, false);
    TFakeItem lower("abc", &volume, false);
    TFakeItem ab("ab", &volume, false);
    TFakeItem folder("zzz", &volume, true);
    // Equal but for case gives 0, which is what lets a stable sort keep such items in the order
    // they came.
    EXPECT_EQ(compareVolumeItems(&upper, &lower, false, false, false), 0);
    EXPECT_EQ(compareVolumeItems(&ab, &lower, false, false, false), -1);
    EXPECT_EQ(compareVolumeItems(&lower, &ab, false, false, false), 1);
    EXPECT_EQ(compareVolumeItems(&folder, &ab, false, false, false), -1);  // folders first
    EXPECT_EQ(compareVolumeItems(&ab, &folder, false, false, false), 1);
    // A missing item compares as equal and is not an error.
    EXPECT_EQ(compareVolumeItems(&ab, nullptr, false, false, false), 0);
    // Bytes above 127 compare unsigned, after ASCII letters.
    TFakeItem accent("\xC3\xA9", &volume, false);
    // The first byte is 0xC3, which is 195 unsigned. As a signed char it would be -61 and would
    // come before the letters.
    EXPECT_EQ(compareVolumeItems(&accent, &upper, false, false, false), 1);

    // Equal names: the Booleans bring in size, then id, then date.
    TFakeItem s1("n", &volume, false, /*size=*/1, /*id=*/9, /*date=*/9);
    TFakeItem s2("n", &volume, false, 2, 1, 1);
    // The last Boolean brings in the size: 1 against 2 gives -1. Without it the next line falls
    // through to the id, where 9 against 1 gives 1.
    EXPECT_EQ(compareVolumeItems(&s1, &s2, true, true, true), -1);  // size decides
    EXPECT_EQ(compareVolumeItems(&s1, &s2, true, true, false), 1);  // id decides
    EXPECT_EQ(compareVolumeItems(&s1, &s2, false, false, false), 0);
}

TEST_F(VolumeItems, MakeChildNamesUnique) {
    TDummyVolumeItem root("root", &volume, true);
    addFile(root, "a.jpg");
    addFile(root, "a.jpg");
    addFile(root, "a.jpg");
    addFile(root, "Report.doc");
    addFile(root, "REPORT.DOC");
    addFile(root, ".profile");
    addFile(root, ".profile");
    addFolder(root, "Docs");
    addFolder(root, "DOCS");
    addFile(root, "Docs");  // a file of the same name as the folders is not a duplicate
    // Duplicates are found as neighbours in name order, so the call sorts by name first whatever
    // was set. It leaves that setting on the volume, as the check after it shows.
    volume.setSortType(SortBySize);
    root.makeChildNamesUnique(false, false);
    EXPECT_EQ(volume.getSortType(), SortByName);

    const std::vector<std::string> got = names(root);
    const std::multiset<std::string> all(got.begin(), got.end());
    // Of three equal names the first two are numbered and the last stays as it is. The number goes
    // before the extension.
    EXPECT_EQ(all.count("a_0001.jpg"), 1u);
    EXPECT_EQ(all.count("a_0002.jpg"), 1u);
    EXPECT_EQ(all.count("a.jpg"), 1u);
    // The last of a run keeps its name.
    const auto plain = std::find(got.begin(), got.end(), "a.jpg");
    // If the plain name came first, the step back in the next line would leave the vector.
    ASSERT_NE(plain, got.begin());
    EXPECT_EQ(*(plain - 1), "a_0002.jpg");
    // A name that starts with its only dot is all extension, so the number comes before the dot.
    EXPECT_EQ(all.count("_0001.profile"), 1u);
    EXPECT_EQ(all.count(".profile"), 1u);
    // Names that differ only in case count as duplicates. The sums accept either spelling as the
    // one that was numbered, but exactly one of them.
    EXPECT_EQ(all.count("Report_0001.doc") + all.count("REPORT_0001.DOC"), 1u);
    EXPECT_EQ(all.count("Report.doc") + all.count("REPORT.DOC"), 1u);
    EXPECT_EQ(all.count("Docs_0001") + all.count("DOCS_0001"), 1u);
    // The file "Docs" always keeps its name. If the folder "Docs" was numbered, one "Docs" is left
    // (2 - 1); if "DOCS" was numbered, the folder keeps its name too and there are two.
    EXPECT_EQ(all.count("Docs"), 2u - all.count("Docs_0001"));
}

TEST_F(VolumeItems, MakeChildNamesUniqueCounterIsNotCut) {
    TDummyVolumeItem root("root", &volume, true);
    // With 10,001 equal names, 10,000 get a number and the last stays "x". The four digits are a
    // least width: after x_9999 comes x_10000, and cutting it to four digits would bring back a
    // name already used.
    for (int i = 0; i < 10001; ++i) {
        addFile(root, "x");
    }
    root.makeChildNamesUnique(false, false);
    std::set<std::string> all;
    for (uint32_t i = 0; i < root.getChildCount(true); ++i) {
        all.insert(root.getChild(i, true)->getName());
    }
    // A set drops repeats, so its full size proves that no two names are equal.
    EXPECT_EQ(all.size(), 10001u);
    EXPECT_TRUE(all.count("x_0001"));
    EXPECT_TRUE(all.count("x_9999"));
    EXPECT_TRUE(all.count("x_10000"));
    EXPECT_TRUE(all.count("x"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "sortChildren (10001)"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "sortChildren done"));
}

// Names are made unique as they are saved, that is made valid: a file whose
// valid name is its own keeps it and the one whose name had to change is
// numbered; where every name is its own (letter case), the last keeps it.
TEST_F(VolumeItems, NamesMadeValidGiveWayToTheFileWhoseOwnNameItIs) {
    struct TCase {
        const char* what;
        std::vector<std::string> names;  // "*" first: the reader made the name valid
        std::vector<std::string> expected;
    };
    // In "changed and case" all three names become a_b when made valid and compared without case.
    // "a b" had to change, so it is numbered first and gets 0001. Of the two that are valid as
    // they stand, the last keeps its name and "a_B" gets 0002. In "both changed" no file has a
    // better claim, so the last one keeps its name.
    const TCase cases[] = {
        {"blank", {"a b.txt", "a_b.txt"}, {"a b_0001.txt", "a_b.txt"}},
        {"blank, listed last", {"a_b.txt", "a b.txt"}, {"a_b.txt", "a b_0001.txt"}},
        {"parenthesis", {"p[1].txt", "p(1).txt"}, {"p[1].txt", "p(1)_0001.txt"}},
        {"colon", {"c:d", "c_d"}, {"c:d_0001", "c_d"}},
        {"case", {"Case.txt", "CASE.TXT"}, {"Case_0001.txt", "CASE.TXT"}},
        {"both changed", {"x y", "x:y"}, {"x y_0001", "x:y"}},
        {"changed and case", {"a_B", "a b", "A_b"}, {"a_B_0002", "a b_0001", "A_b"}},
        {"made valid by the reader", {"q_r", "*q_r"}, {"q_r", "q_r_0001"}},
        {"folder beside a file", {"/m n", "m_n"}, {"m n", "m_n"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TDummyVolumeItem root("root", &volume, true);
        for (std::string name : c.names) {
            // A leading slash marks a folder and a star a name the reader already changed. The
            // mark is only for the test and is cut off before the item is made.
            const bool folder = name[0] == '/';
            const bool madeValid = name[0] == '*';
            if (folder || madeValid) {
                name.erase(0, 1);
            }
            TFakeItem* item = folder ? addFolder(root, name) : addFile(root, name);
            // "q_r" and "*q_r" end up with the same text, so this flag is all that tells which
            // file the name really belongs to.
            item->setNameMadeValid(madeValid);
        }
        EXPECT_FALSE(root.makeLoadedChildNamesUnique());
        // The expected names are in the order of adding, so this call does not sort the children.
        // It also puts the number into the name as it stands: "a b" keeps its blank.
        EXPECT_EQ(names(root), c.expected);
    }
    // Sorted by name first, the same holds.
    TDummyVolumeItem root("root", &volume, true);
    // The sizes 1 and 2 mark the two files, so that the map below shows which of them kept its
    // name.
    addFile(root, "a_b.txt", 1);
    addFile(root, "a b.txt", 2);
    root.makeChildNamesUnique(false, false);
    std::map<std::string, int64_t> byName;
    for (uint32_t i = 0; i < root.getChildCount(true); ++i) {
        byName[root.getChild(i, true)->getName()] = root.getChild(i, true)->getSize();
    }
    EXPECT_EQ(byName, (std::map<std::string, int64_t>{{"a_b.txt", 1}, {"a b_0001.txt", 2}}));
}

TEST_F(VolumeItems, MakeChildNamesUniqueRecursesAndLoadsOnRequest) {
    TItemCounters counters;
    TDummyVolumeItem root("root", &volume, true);
    TVolumeItem* sub = addFolder(root, "sub");
    addFile(*sub, "dup");
    addFile(*sub, "dup");
    // The first argument asks for subfolders and the second for loading. With both false only the
    // direct children of root are looked at, so the two "dup" stay.
    root.makeChildNamesUnique(false, false);
    EXPECT_EQ(names(*sub), (std::vector<std::string>{"dup", "dup"}));
    root.makeChildNamesUnique(true, false);
    EXPECT_EQ(names(*sub), (std::vector<std::string>{"dup_0001", "dup"}));

    // Loading: a folder without children reads them first.
    TLazyFolder lazy("L", &volume, &counters, 1, 3, 0);
    lazy.makeChildNamesUnique(false, false);
    // Without the request to load, a folder that has no children yet is left unread.
    EXPECT_EQ(counters.loads, 0);
    lazy.makeChildNamesUnique(false, true);
    EXPECT_EQ(counters.loads, 1);
    EXPECT_EQ(lazy.getChildCount(true), 3u);
}

TEST_F(VolumeItems, CancelStopsUniqueNamesAndEmptyFolderRemoval) {
    int asked = 0;
    // The check answers false the first time it is asked and true from the second time on.
    params.OnCheckCancel = [&](TBaseObject*, TGeneralParams*) { return ++asked >= 2; };
    TDummyVolumeItem root("root", &volume, true);
    for (int i = 0; i < 4; ++i) {
        addFile(root, "same");
    }
    root.makeChildNamesUnique(false, false);
    // The first pair was handled before the check answered true.
    EXPECT_EQ(names(root), (std::vector<std::string>{"same_0001", "same", "same", "same"}));

    // The count has to start again, or the check would answer true at once and no folder would be
    // removed.
    asked = 0;
    TDummyVolumeItem folder("f", &volume, true);
    addFolder(folder, "e1");
    addFolder(folder, "e2");
    folder.removeEmptyFolders(false);
    // e1 was removed before the second question was asked, and e2 was never reached.
    EXPECT_EQ(names(folder), (std::vector<std::string>{"e2"}));
}

TEST_F(VolumeItems, RemoveEmptyFoldersLooksAtDirectChildrenOnly) {
    TItemCounters counters;
    TDummyVolumeItem root("root", &volume, true);
    addFolder(root, "empty1");
    addFile(root, "file");
    TVolumeItem* full = addFolder(root, "full");
    addFolder(*full, "emptyInside");
    addFolder(root, "empty2");
    // Both lazy folders look empty until they are read. One then has two children and the other
    // none, so they can be told apart only by loading them.
    root.addNewChild(std::make_unique<TLazyFolder>("lazyFull", &volume, &counters, 1, 2, 0));
    root.addNewChild(std::make_unique<TLazyFolder>("lazyEmpty", &volume, &counters, 0, 0, 0));

    root.removeEmptyFolders(true);
    EXPECT_EQ(names(root), (std::vector<std::string>{"file", "full", "lazyFull"}));
    // "full" stays because it has a child. That the child is itself an empty folder does not
    // matter, and it is not removed.
    EXPECT_EQ(names(*full), (std::vector<std::string>{"emptyInside"}));
    // Each lazy folder was read once, before it was decided whether it is empty.
    EXPECT_EQ(counters.loads, 2);

    // A file is not a folder: nothing happens.
    TDummyVolumeItem file("x", &volume, false);
    file.removeEmptyFolders(true);
}

TEST_F(VolumeItems, AddChildrenRemovesEmptyFoldersWhenTheOptionAsks) {
    TFakeItem folder("f", &volume, true);
    addFolder(folder, "empty");
    addFile(folder, "file");
    // Without the option the same call that removes the folder at the end of this test leaves it
    // alone.
    EXPECT_TRUE(folder.addChildren(0, 1));
    EXPECT_EQ(folder.getChildCount(true), 2u);
    params.Options = ropt_AutoRemoveEmptyFolders;
    EXPECT_TRUE(folder.addChildren(1, 2));  // only at level 0
    EXPECT_EQ(folder.getChildCount(true), 2u);
    EXPECT_TRUE(folder.addChildren(0, 0));  // only when going deeper
    EXPECT_EQ(folder.getChildCount(true), 2u);
    // This is level 0 with a deeper level still to come and with the option set; only now do all
    // the conditions hold.
    EXPECT_TRUE(folder.addChildren(0, 1));
    EXPECT_EQ(names(folder), (std::vector<std::string>{"file"}));
}

TEST_F(VolumeItems, ForEachItemFreesWhatItLoaded) {
    TItemCounters counters;
    int visited = 0;
    {
        // 3 children per folder, 2 of them folders, 3 levels: 6 + 12 + 24 = 42 items.
        TLazyFolder root("r", &volume, &counters, 3, 3, 2);
        // It starts as true so that the check after the walk proves the walk itself sets it to
        // false.
        bool kept = true;
        EXPECT_TRUE(
            root.forEachItem([&](TVolumeItem*, bool&, bool&) { ++visited; }, false, kept, 0, true));
        EXPECT_FALSE(kept);
        // The root gives 3 children, its 2 folders give 3 each, and the 4 folders among those give
        // 3 each: 21 calls.
        EXPECT_EQ(visited, 3 + 6 + 12);
        EXPECT_EQ(root.getChildCount(true), 0u);
        // The one extra is the root, which the walk did not create and does not destroy.
        EXPECT_EQ(counters.created, 1 + visited);
        EXPECT_EQ(counters.destroyed, visited);

        // Keeping one deep item keeps it, the folders above it and everything
        // those folders hold: a folder is never left with part of its
        // children (it would not be read again). Folders with nothing kept
        // below them are unloaded again.
        visited = 0;
        TVolumeItem* keptItem = nullptr;
        EXPECT_TRUE(root.forEachItem(
            [&](TVolumeItem* child, bool&, bool& keep) {
                ++visited;
                // The names spell the way down by index: the third child of the first child of the
                // second child of root. It lies on the deepest level, so two folders above it have
                // to stay as well.
                if (child->getName() == "r.1.0.2") {
                    keep = true;
                    keptItem = child;
                }
            },
            false, kept, 0, true));
        EXPECT_TRUE(kept);
        ASSERT_NE(keptItem, nullptr);
        // The first walk freed these children, and this one read them again. They stay because r.1
        // leads to the kept item.
        EXPECT_EQ(names(root), (std::vector<std::string>{"r.0", "r.1", "r.2"}));
        EXPECT_EQ(names(*root.getChild(1, true)),
                  (std::vector<std::string>{"r.1.0", "r.1.1", "r.1.2"}));
        EXPECT_EQ(names(*root.getChild(1, true)->getChild(0, true)),
                  (std::vector<std::string>{"r.1.0.0", "r.1.0.1", "r.1.0.2"}));
        // Nothing under r.0 was kept, so it is empty again although it is itself still in the
        // list. The same holds for r.1.1, beside the kept branch.
        EXPECT_EQ(root.getChild(0, true)->getChildCount(true), 0u);
        EXPECT_EQ(root.getChild(1, true)->getChild(1, true)->getChildCount(true), 0u);
        EXPECT_EQ(keptItem->getFullPath(), "");  // the fake disk is not mounted
    }
    // Checked after root is gone: whether an item was freed by the walk or kept until the end, it
    // is destroyed once.
    EXPECT_EQ(counters.created, counters.destroyed);
}

TEST_F(VolumeItems, ForEachItemKeepsWhatWasThereAndHonoursStopAndSkip) {
    TItemCounters counters;
    TDummyVolumeItem root("root", &volume, true);
    addFile(root, "a");
    TVolumeItem* skipped =
        root.addNewChild(std::make_unique<TLazyFolder>("s", &volume, &counters, 1, 2, 0));
    // The flag counts only when the walk is asked to respect it, which is the argument after the
    // callback. The first walk passes true and does not visit "s"; the next ones pass false and
    // do.
    skipped->setStatus(SKIPFOREACH, true);
    root.addNewChild(std::make_unique<TLazyFolder>("l", &volume, &counters, 1, 4, 0));
    addFile(root, "z");

    std::vector<std::string> seen;
    bool kept = false;
    EXPECT_TRUE(root.forEachItem(
        [&](TVolumeItem* c, bool&, bool&) { seen.push_back(c->getName()); }, true, kept, 0, true));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "l", "l.0", "l.1", "l.2", "l.3", "z"}));
    EXPECT_EQ(root.getChildCount(true), 4u);  // the children that were there stay
    EXPECT_EQ(counters.loads, 1);             // the skipped folder was not loaded
    EXPECT_EQ(counters.destroyed, 4);         // what "l" loaded is gone

    // A stop ends the callbacks, but what was loaded is still freed.
    seen.clear();
    // The result is false when the callback stopped the walk, so a caller can tell that not every
    // item was seen.
    EXPECT_FALSE(root.forEachItem(
        [&](TVolumeItem* c, bool& stop, bool&) {
            seen.push_back(c->getName());
            stop = c->getName() == "l.1";
        },
        false, kept, 0, true));
    // "z" and the rest of "l" come after the stop and are not visited.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "s", "s.0", "s.1", "l", "l.0", "l.1"}));
    EXPECT_EQ(counters.created, counters.destroyed + 2);  // the two lazy folders

    // Not recursive: only the direct children.
    seen.clear();
    EXPECT_TRUE(
        root.forEachItem([&](TVolumeItem* c, bool&, bool&) { seen.push_back(c->getName()); }, false,
                         kept, 0, false));
    // "s" and "l" are handed to the callback like the files, but what is inside them is not
    // visited.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "s", "l", "z"}));

    // A file is not walked.
    TDummyVolumeItem file("f", &volume, false);
    // The callback would fail the test if it were called. A walk with nothing to visit still
    // counts as complete and returns true.
    EXPECT_TRUE(
        file.forEachItem([&](TVolumeItem*, bool&, bool&) { FAIL(); }, false, kept, 0, true));
}

TEST_F(VolumeItems, ForEachItemStopsAtItsDepthLimit) {
    TItemCounters counters;
    {
        // A folder chain that never ends, as a looping directory would give.
        TLazyFolder root("r", &volume, &counters, -1, 1, 1);
        int deepest = 0;
        bool kept = false;
        int depth = 0;
        // Reaching the depth limit returns false, as a stop does, since part of the tree was not
        // visited.
        EXPECT_FALSE(root.forEachItem(
            [&](TVolumeItem* c, bool&, bool&) {
                int d = 0;
                // The depth is measured by climbing from the item to the root, so a direct child
                // counts as 1.
                for (TVolumeItem* p = c; p != &root; p = p->getParent()) {
                    ++d;
                }
                deepest = std::max(deepest, d);
                ++depth;
            },
            false, kept, 0, true));
        // Every folder here holds a single child, so the number of calls equals the number of
        // levels reached, 33.
        EXPECT_EQ(deepest, 33);
        EXPECT_EQ(depth, 33);
        // What was loaded on the way down is freed even though the walk was cut short.
        EXPECT_EQ(root.getChildCount(true), 0u);
    }
    EXPECT_EQ(counters.created, counters.destroyed);
}

TEST_F(VolumeItems, DeepTreesAreWalkedAndFreedWithoutRecursion) {
    TItemCounters counters;
    // At this depth one function call per level could use up the stack, both when the tree is
    // walked and when it is destroyed at the end of the block.
    constexpr int depth = 20000;
    {
        TDummyVolumeItem root("root", &volume, true);
        TVolumeItem* leaf = &root;
        for (int i = 0; i < depth; ++i) {
            leaf = leaf->addNewChild(
                std::make_unique<TFakeItem>("d", &volume, true, 0, 0, 0, &counters));
            ASSERT_NE(leaf, nullptr);
        }
        leaf->addNewChild(std::make_unique<TFakeItem>("x", &volume, false, 0, 0, 0, &counters));
        leaf->addNewChild(std::make_unique<TFakeItem>("x", &volume, false, 0, 0, 0, &counters));
        // The climb from the leaf to the root passes all 20,000 levels; the depth limit of the
        // walks does not apply to it.
        EXPECT_TRUE(leaf->isInParentChain(&root));
        root.makeChildNamesUnique(true, false);
        // Beyond the walk's depth limit nothing is renamed.
        EXPECT_EQ(names(*leaf), (std::vector<std::string>{"x", "x"}));
    }
    // The chain's folders and the two files in the last one; the root itself does not count, as it
    // was made without the counters.
    EXPECT_EQ(counters.destroyed, depth + 2);
}

TEST_F(VolumeItems, FullPathsRunFromTheMountPoint) {
    disk.setMountPoint("/mnt/x");
    TVolumeItem* root = volume.createRootItem("Volume 1");
    TVolumeItem* a = addFolder(*root, "a");
    TVolumeItem* b = addFile(*a, "b");
    // The mount point stands in for the root's name, so "Volume 1" appears in no path.
    EXPECT_EQ(root->getFullPath(), "/mnt/x");
    EXPECT_EQ(a->getFullPath(), "/mnt/x/a");
    EXPECT_EQ(b->getFullPath(), "/mnt/x/a/b");

    disk.setMountPoint("/");
    // The mount point already ends in a slash, and no second one is added.
    EXPECT_EQ(b->getFullPath(), "/a/b");

    // An item flagged as a file-system root starts its own path.
    a->setStatus(IS_FS_ROOT, true);
    disk.setMountPoint("/mnt/x");
    // The climb ends at the flagged item, so its name begins the path and the mount point is left
    // out.
    EXPECT_EQ(b->getFullPath(), "a/b");

    // Unmounted: no path at all, whatever the names hold.
    disk.setMountPoint("");
    a->setStatus(IS_FS_ROOT, false);
    // With an empty mount point, a path built from names alone would be "../b", which would point
    // somewhere relative to the current directory.
    a->setName("..");
    EXPECT_EQ(root->getFullPath(), "");
    EXPECT_EQ(b->getFullPath(), "");

    // Items outside any volume use their names.
    TDummyVolumeItem top("top", nullptr, true);
    TVolumeItem* child = top.addNewChild(std::make_unique<TDummyVolumeItem>("c", nullptr, false));
    EXPECT_EQ(child->getFullPath(), "top/c");
    top.setName("");
    // An empty top name would leave "/c", an absolute path to something quite different, so the
    // answer is no path.
    EXPECT_EQ(child->getFullPath(), "");  // never "/c"
}

TEST_F(VolumeItems, FSRootItemOfASelection) {
    TVolumeItemList list;
    EXPECT_EQ(list.getFSRootItem(), nullptr);
    disk.setMountPoint("/m");
    TVolumeItem* root = volume.createRootItem("v");
    TVolumeItem* a = addFolder(*root, "a");
    TVolumeItem* b = addFile(*a, "b");
    list.Add(b);
    // The root is found by climbing from the selected item, so the list itself need not contain
    // it.
    EXPECT_EQ(list.getFSRootItem(), root);

    TDummyVolumeItem top("top", nullptr, true);
    TVolumeItem* c = top.addNewChild(std::make_unique<TDummyVolumeItem>("c", nullptr, true));
    TVolumeItem* d = c->addNewChild(std::make_unique<TDummyVolumeItem>("d", nullptr, false));
    TVolumeItemList other;
    other.Add(d);
    // Without a volume the topmost parent takes the place of the root: from d through c to top.
    EXPECT_EQ(other.getFSRootItem(), &top);
}

TEST_F(VolumeItems, DestroyingTheRootClearsTheVolumeReference) {
    // The counter is shared by the whole program and other tests raise it too, so only the
    // difference is checked.
    const uint64_t before = volumeItemFrees.load();
    std::unique_ptr<TVolumeItem> root = volume.releaseRootItem();
    EXPECT_EQ(root, nullptr);
    volume.createRootItem("v");
    root = volume.releaseRootItem();
    ASSERT_NE(root, nullptr);
    // Releasing hands over the ownership, but the volume still refers to the root and can go on
    // using it while it lives.
    EXPECT_EQ(volume.getRootItem(), root.get());
    addFile(*root, "f");
    root.reset();
    // The root clears the volume's pointer as it is destroyed; otherwise the volume would refer to
    // freed memory.
    EXPECT_EQ(volume.getRootItem(), nullptr);
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "Destroy rootitem (v, "));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "destroy volumeitem (f, "));
    // Two items were freed, the root and its child "f".
    EXPECT_EQ(volumeItemFrees.load(), before + 2);
}
