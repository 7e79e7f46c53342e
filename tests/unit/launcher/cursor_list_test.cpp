// The one-cursor list that owns copies of fixed-size records.
#include "package/cursor_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int Value(const CursorList& list) {
    return *static_cast<const int*>(list.Current());
}

// All records from the first to the last; leaves the cursor on the last node.
std::vector<int> Values(CursorList& list) {
    std::vector<int> out;
    if (list.Current() == nullptr) {
        return out;
    }
    list.First();
    do {
        out.push_back(Value(list));
    } while (list.Next() == 0);
    return out;
}

// A list holding 1..n in order, cursor on the last node.
void Fill(CursorList& list, int n) {
    for (int i = 1; i <= n; ++i) {
        ASSERT_EQ(list.InsertAfter(&i, sizeof(i)), 0);
    }
}

TEST(CursorListTest, EmptyListHasNoCurrentAndRefusesNavigation) {
    CursorList list;
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(list.Next(), 1);
    EXPECT_EQ(list.RemoveCurrent(), 1);
    EXPECT_EQ(list.Seek(1), 1);
    EXPECT_EQ(list.Count(), 0u);
    list.First();
    list.Last();
    EXPECT_EQ(list.Current(), nullptr);
}

TEST(CursorListTest, InsertionsPlaceTheNewNodeAndMoveTheCursorOntoIt) {
    CursorList list;
    int v = 2;
    ASSERT_EQ(list.InsertBefore(&v, sizeof(v)), 0); // the only node
    EXPECT_EQ(Value(list), 2);
    v = 4;
    ASSERT_EQ(list.InsertAfter(&v, sizeof(v)), 0);
    EXPECT_EQ(Value(list), 4);
    v = 3;
    ASSERT_EQ(list.InsertBefore(&v, sizeof(v)), 0); // between 2 and 4
    EXPECT_EQ(Value(list), 3);
    list.First();
    v = 1;
    ASSERT_EQ(list.InsertBefore(&v, sizeof(v)), 0); // new first node
    list.Last();
    v = 5;
    ASSERT_EQ(list.InsertAfter(&v, sizeof(v)), 0); // new last node
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(list.Count(), 5u);
    EXPECT_EQ(Value(list), 1); // Count leaves the cursor on the first node
}

TEST(CursorListTest, RecordsAreCopiesOfTheGivenBytes) {
    CursorList list;
    struct Record {
        int a;
        char name[12];
    } record{7, "seven"};
    ASSERT_EQ(list.InsertAfter(&record, sizeof(record)), 0);
    record.a = 8;
    record.name[0] = 'X';
    const auto* stored = static_cast<const Record*>(list.Current());
    EXPECT_NE(static_cast<const void*>(stored), static_cast<const void*>(&record));
    EXPECT_EQ(stored->a, 7);
    EXPECT_STREQ(stored->name, "seven");
}

TEST(CursorListTest, NextStopsAtTheLastNode) {
    CursorList list;
    Fill(list, 2);
    list.First();
    EXPECT_EQ(list.Next(), 0);
    EXPECT_EQ(Value(list), 2);
    EXPECT_EQ(list.Next(), 1);
    EXPECT_EQ(Value(list), 2);
}

TEST(CursorListTest, RemoveCurrentMovesToTheFollowingNodeOrElseThePreceding) {
    CursorList list;
    Fill(list, 3);
    ASSERT_EQ(list.Seek(2), 0);
    EXPECT_EQ(list.RemoveCurrent(), 0);
    EXPECT_EQ(Value(list), 3); // the following node
    EXPECT_EQ(list.RemoveCurrent(), 0);
    EXPECT_EQ(Value(list), 1);          // no following node: the preceding one
    EXPECT_EQ(list.RemoveCurrent(), 1); // the only node: the list is now empty
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(CursorListTest, SeekCountsFromOneAndStopsOnTheLastNode) {
    struct Case {
        std::size_t n;
        int result;
        int current;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 0, 1}, Case{2, 0, 2}, Case{3, 0, 3}, Case{4, 1, 3},
                          Case{100, 1, 3}}) {
        CursorList list;
        Fill(list, 3);
        list.First();
        EXPECT_EQ(list.Seek(c.n), c.result) << c.n;
        if (c.n != 0) {
            EXPECT_EQ(Value(list), c.current) << c.n;
        }
    }
}

TEST(CursorListTest, ClearEmptiesTheListFromAnyCursorPosition) {
    CursorList list;
    Fill(list, 4);
    ASSERT_EQ(list.Seek(3), 0);
    list.Clear();
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(list.Count(), 0u);
    int v = 9;
    ASSERT_EQ(list.InsertAfter(&v, sizeof(v)), 0); // usable again
    EXPECT_EQ(Values(list), std::vector<int>{9});
}

} // namespace
