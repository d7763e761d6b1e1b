// The tree list's item model: natural text order, cells, display-order
// counting and navigation, stable recursive sorting, list notifications, and
// what a control learns when its rows change or go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <string>
#include <vector>

#include "views/treelistview.h"

namespace kv {
namespace {

struct NaturalCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(CompareTextNatural, OrdersDigitRunsByValueAndIgnoresAsciiCase) {
    const NaturalCase cases[] = {
        {"file2", "file10", -1},
        {"file10", "file2", 1},
        {"File2", "file2", 0},
        {"7", "007", -1},
        {"007", "7", 1},
        {"a", "b", -1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"", "a", -1},
        {"x10y2", "x10y10", -1},
        {"x010", "x011", -1},
        // Runs far beyond any integer type still compare by their digits.
        {"v123456789012345678901234567890", "v123456789012345678901234567891", -1},
        {"v99999999999999999999999999", "v100000000000000000000000000", -1},
        // A digit against a letter compares as bytes ('1' < 'a').
        {"1", "a", -1},
        // Only ASCII letters are folded: "É" (bytes C3 89) stays above "e".
        {"\xc3\x89", "e", 1},
    };
    for (const NaturalCase& c : cases) {
        EXPECT_EQ(CompareTextNatural(std::string(c.a), std::string(c.b)), c.expected)
            << c.a << " vs " << c.b;
        EXPECT_EQ(CompareTextNatural(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
            << c.a << " vs " << c.b;
    }
}

TEST(TreeListItem, RecordItemTextPadsMissingCells) {
    TTreeListItems list(nullptr, nullptr);
    TTreeListItem* item = list.Add("caption");
    ASSERT_EQ(item->RecordItems().Count(), 1);
    EXPECT_EQ(item->Text(), "caption");

    item->SetRecordItemText(3, "size");
    ASSERT_EQ(item->RecordItems().Count(), 4);
    EXPECT_EQ(item->GetRecordItemText(1), "");
    EXPECT_EQ(item->GetRecordItemText(2), "");
    EXPECT_EQ(item->GetRecordItemText(3), "size");
    EXPECT_EQ(item->RecordItems().Get(3)->Index(), 3);
    // Writing inside the row replaces, and reading past it gives nothing.
    item->SetRecordItemText(1, "type");
    EXPECT_EQ(item->RecordItems().Count(), 4);
    EXPECT_EQ(item->GetRecordItemText(1), "type");
    EXPECT_EQ(item->GetRecordItemText(9), "");
    EXPECT_EQ(item->GetRecordItemText(-1), "");

    // Without cells, the text is empty and setting it makes cell 0.
    item->RecordItems().Clear();
    EXPECT_EQ(item->Text(), "");
    item->SetText("again");
    EXPECT_EQ(item->RecordItems().Count(), 1);
    EXPECT_EQ(item->Text(), "again");
}

// A: a1 (a1x), a2; B. Display order A a1 a1x a2 B.
struct SmallTree {
    TTreeListItems list{nullptr, nullptr};
    TTreeListItem* A = list.Add("A");
    TTreeListItem* a1 = A->SubItems().Add("a1 has a rather long caption");
    TTreeListItem* a1x = a1->SubItems().Add("a1x is the deepest row and the longest text");
    TTreeListItem* a2 = A->SubItems().Add("a2");
    TTreeListItem* B = list.Add("B");
};

TEST(TreeListItems, CollapsedRowsLeaveRealIndexesButNotTheWidthMeasure) {
    SmallTree tree;
    EXPECT_EQ(tree.a1x->Indent(), 2);
    EXPECT_EQ(tree.a1x->Parent(), tree.a1);
    EXPECT_EQ(tree.list.GetRealItemCount(false), 6);
    EXPECT_EQ(tree.list.RealIndexOf(tree.a1x, false), 2);
    EXPECT_EQ(tree.list.RealIndexOf(tree.B, false), 4);
    EXPECT_EQ(tree.list.GetItemWithRealIndex(3, false), tree.a2);

    QFontMetrics metrics(QApplication::font());
    const int deepest = metrics.horizontalAdvance(tree.a1x->Text()) + 2 * 15 + 16;
    EXPECT_EQ(tree.A->GetMaxColumnWidth(0), deepest);

    tree.A->Collapse();
    EXPECT_EQ(tree.list.GetRealItemCount(false), 3);
    EXPECT_EQ(tree.list.GetRealItemCount(true), 6);
    EXPECT_EQ(tree.list.RealIndexOf(tree.a1, false), -1);
    EXPECT_EQ(tree.list.RealIndexOf(tree.a1, true), 1);
    EXPECT_EQ(tree.list.RealIndexOf(tree.B, false), 1);
    EXPECT_EQ(tree.list.RealIndexOf(tree.B, true), 4);
    EXPECT_EQ(tree.list.GetItemWithRealIndex(1, false), tree.B);
    EXPECT_EQ(tree.list.GetItemWithRealIndex(2, true), tree.a1x);
    EXPECT_EQ(tree.list.GetItemWithRealIndex(2, false), nullptr);
    EXPECT_EQ(tree.list.GetItemWithRealIndex(-1, true), nullptr);
    EXPECT_EQ(tree.list.RealIndexOf(nullptr, true), -1);
    // The measure still reaches the hidden rows.
    EXPECT_EQ(tree.A->GetMaxColumnWidth(0), deepest);
    EXPECT_EQ(tree.A->GetMaxColumnWidth(5), 0);
}

TEST(TreeListItems, NavigationFollowsShownRowsAndStopsAtTheEnds) {
    SmallTree tree;
    EXPECT_EQ(tree.A->GetNextVisibleItem(1), tree.a1);
    EXPECT_EQ(tree.A->GetNextVisibleItem(3), tree.a2);
    EXPECT_EQ(tree.A->GetNextVisibleItem(100), tree.B);
    EXPECT_EQ(tree.a2->GetPrevVisibleItem(2), tree.a1);
    EXPECT_EQ(tree.a2->GetPrevVisibleItem(100), tree.A);
    EXPECT_EQ(tree.a2->GetNextVisibleItem(-1), tree.a1x);
    EXPECT_EQ(tree.A->GetLastVisibleSubSubItem(), tree.a2);
    EXPECT_EQ(tree.a1x->GetNextItemIgnoringChildren(), tree.a2);
    EXPECT_EQ(tree.a1->GetNextItemIgnoringChildren(), tree.a2);
    EXPECT_EQ(tree.a2->GetNextItemIgnoringChildren(), tree.B);
    EXPECT_EQ(tree.B->GetNextItemIgnoringChildren(), nullptr);

    tree.a1->Collapse();
    EXPECT_EQ(tree.a1->GetNextVisibleItem(1), tree.a2);
    EXPECT_EQ(tree.a1->GetLastVisibleSubSubItem(), tree.a1);
    tree.A->Collapse();
    EXPECT_EQ(tree.A->GetNextVisibleItem(1), tree.B);
    EXPECT_EQ(tree.B->GetPrevVisibleItem(1), tree.A);
    EXPECT_EQ(tree.A->GetLastVisibleSubSubItem(), tree.A);
}

TEST(TreeListItems, SortIsStableAndRecursive) {
    TTreeListItems list(nullptr, nullptr);
    const char* texts[] = {"b", "a", "B", "A10", "a", "A9"};
    for (int i = 0; i < 6; ++i) {
        TTreeListItem* item = list.Add(texts[i]);
        item->Data = reinterpret_cast<void*>(static_cast<intptr_t>(i));
    }
    TTreeListItem* parent = list.Get(0);
    parent->SubItems().Add("z");
    parent->SubItems().Add("y2");
    parent->SubItems().Add("y10");

    std::vector<int> codes;
    list.OnChange = [&](TObjectList<TTreeListItem>&, int code) { codes.push_back(code); };
    list.Sort([](TTreeListItem* a, TTreeListItem* b) {
        return CompareTextNatural(a->Text(), b->Text());
    });

    std::vector<intptr_t> order;
    for (int i = 0; i < list.Count(); ++i) {
        order.push_back(reinterpret_cast<intptr_t>(list.Get(i)->Data));
    }
    // "a" (1) and "a" (4) keep their order, as do "b" (0) and "B" (2).
    EXPECT_EQ(order, (std::vector<intptr_t>{1, 4, 5, 3, 0, 2}));
    EXPECT_EQ(parent->SubItems().Get(0)->Text(), "y2");
    EXPECT_EQ(parent->SubItems().Get(1)->Text(), "y10");
    EXPECT_EQ(parent->SubItems().Get(2)->Text(), "z");
    EXPECT_EQ(codes, std::vector<int>{lcSorted});

    // A comparison that is not an order at all cannot break the list.
    int calls = 0;
    list.Sort([&](TTreeListItem*, TTreeListItem*) { return (++calls % 3) - 1; });
    EXPECT_EQ(list.Count(), 6);
}

TEST(TreeListItems, ListsReportTheirChanges) {
    TTreeListItems list(nullptr, nullptr);
    std::vector<int> codes;
    list.OnChange = [&](TObjectList<TTreeListItem>&, int code) { codes.push_back(code); };
    list.Add("one");
    list.Add("two");
    list.Delete(0);
    EXPECT_EQ(list.Get(0)->Text(), "two");
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(codes, (std::vector<int>{lcAdded, lcAdded, lcDeleted, lcCleared}));
    EXPECT_THROW(list.Get(0), EBadIndex);
    EXPECT_THROW(list.Delete(0), EBadIndex);
}

TEST(TreeListItems, ControlLearnsOfNewAndFreedRows) {
    TTreeListView view;
    std::vector<TTreeListItem*> expanded;
    std::vector<std::pair<TTreeListItem*, bool>> selects;
    view.OnItemExpanded = [&](TTreeListView*, TTreeListItem* item) { expanded.push_back(item); };
    view.OnSelect = [&](TTreeListView*, TTreeListItem* item) {
        selects.emplace_back(item, item->Selected());
    };

    // Every new row is expanded and says so.
    TTreeListItem* disk = view.Items().Add("disk");
    TTreeListItem* part = disk->SubItems().Add("partition");
    EXPECT_EQ(expanded, (std::vector<TTreeListItem*>{disk, part}));
    EXPECT_TRUE(view.isExpanded(view.IndexOfItem(disk)));

    // In single-select mode a selected row becomes the focused row; the
    // handler hears both the selection and its end.
    part->SetSelected(true);
    EXPECT_EQ(view.Focused(), part);
    EXPECT_EQ(view.SelectedCount(), 1);
    part->SetSelected(false);
    EXPECT_EQ(view.SelectedCount(), 0);
    ASSERT_FALSE(selects.empty());
    EXPECT_EQ(selects.back(), std::make_pair(part, false));

    // Freeing the focused, selected row (with its parent) clears the
    // control's references to it.
    view.SetSelected(nullptr);
    EXPECT_EQ(view.Focused(), nullptr);
    view.SetSelected(part);
    EXPECT_EQ(view.Focused(), part);
    EXPECT_EQ(view.SelectedCount(), 1);
    view.Items().Delete(0);
    EXPECT_EQ(view.Focused(), nullptr);
    EXPECT_EQ(view.SelectedCount(), 0);
    EXPECT_EQ(view.model()->rowCount(), 0);
    view.grab();  // paints without the freed rows
}

}  // namespace
}  // namespace kv
