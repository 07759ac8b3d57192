/*
 * Drives the pending list through its public calls: Push takes a PendingItem from
 * PendingItem::Make and returns false when its storage cannot grow, Top and Pop hand out the item
 * that sorts first by NameCompare, and Size and Capacity report the waiting items and the storage
 * held. The drain helpers empty a list by reading Top before each Pop, so every expected vector
 * below is a complete hand-out order. Fault tests arm the global fault set-up around a single Push
 * and reset it straight after.
 */
#include "frontend/pending_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "tests/support/fault_env.h"

namespace tarvex {
namespace {

// Pop discards the item, so its name is copied first; the loop ends with Size 0 while the storage
// stays held.
std::vector<std::string> DrainNames(PendingList& list) {
    std::vector<std::string> names;
    while (list.Size() > 0) {
        names.emplace_back(list.Top().Name());
        list.Pop();
    }
    return names;
}

// Collects the type field instead, which the tie and copy tests use as a tag naming the push an
// item came from.
std::vector<int32_t> DrainTypes(PendingList& list) {
    std::vector<int32_t> types;
    while (list.Size() > 0) {
        types.push_back(list.Top().type);
        list.Pop();
    }
    return types;
}

// The cases show the stored name keeps at most 12 bytes (15 in, 12 kept) and stops at a NUL inside
// the source, so the five-byte source with a NUL after "ab" stores "ab".
TEST(PendingItemTest, SetPendingNameCutsZeroFillsAndTerminates) {
    const struct {
        std::string source;
        std::string stored;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"abcdefghijkl", "abcdefghijkl"},
        {"abcdefghijklmno", "abcdefghijkl"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases) {
        PendingItem item;
        // A non-zero fill first makes any tail byte that SetPendingName leaves alone show up as
        // 'Z' in the loop below.
        std::memset(item.name, 'Z', sizeof item.name);  // stale bytes from a reuse
        SetPendingName(item, c.source);
        EXPECT_EQ(item.Name(), c.stored);
        for (size_t i = c.stored.size(); i < sizeof item.name; ++i) {
            EXPECT_EQ(item.name[i], '\0') << "byte " << i << " of \"" << c.stored << "\"";
        }
    }
}

TEST(PendingListTest, FreshListIsEmptyWithoutStorage) {
    PendingList list;
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(list.Capacity(), 0u);
}

// The expected order is the names folded to lower case and compared byte by byte: a.txt, a_b, aa,
// ab, abc, because '.' is 46, '_' is 95 and 'a' is 97.
TEST(PendingListTest, HandsOutNamesInFoldedOrder) {
    PendingList list;
    for (const char* name : {"c.txt", "A.TXT", "b.txt", "AB", "a_b", "aa", "abc"}) {
        ASSERT_TRUE(list.Push(PendingItem::Make(name, 1)));
    }
    EXPECT_EQ(DrainNames(list), (std::vector<std::string>{"A.TXT", "a_b", "aa", "AB", "abc",
                                                            "b.txt", "c.txt"}));
}

TEST(PendingListTest, TopCarriesTheItemsType) {
    PendingList list;
    ASSERT_TRUE(list.Push(PendingItem::Make("b.pcx", 16)));
    ASSERT_TRUE(list.Push(PendingItem::Make("a.fnt", 80)));
    EXPECT_EQ(list.Top().Name(), "a.fnt");
    EXPECT_EQ(list.Top().type, 80);
    list.Pop();
    EXPECT_EQ(list.Top().Name(), "b.pcx");
    EXPECT_EQ(list.Top().type, 16);
}

// Items whose names compare equal leave in the order the sift rules give,
// which is not always push order. The type field tags each push.
TEST(PendingListTest, EqualNamesLeaveByTheTieRules) {
    const struct {
        std::vector<std::string> names;
        std::vector<int32_t> order;
    } cases[] = {
        {{"same", "same"}, {1, 2}},
        {{"x.txt", "X.TXT"}, {1, 2}},
        {{"same", "same", "same"}, {1, 2, 3}},
        {{"same", "same", "same", "same"}, {1, 3, 2, 4}},
        {{"a", "A", "a", "A"}, {1, 3, 2, 4}},
        {{"same", "same", "same", "same", "same", "same", "same", "same"},
         {1, 3, 7, 6, 8, 5, 2, 4}},
    };
    // Tags count from 1, so each drained type is its push's position; changing how the heap breaks
    // ties changes these orders even while name order stays right.
    for (const auto& c : cases) {
        PendingList list;
        int32_t tag = 0;
        for (const auto& name : c.names) ASSERT_TRUE(list.Push(PendingItem::Make(name, ++tag)));
        EXPECT_EQ(DrainTypes(list), c.order) << c.names.size() << " equal names";
    }
}

TEST(PendingListTest, GrowsByDoublingAndKeepsStorageWhenDrained) {
    PendingList list;
    const size_t expected[] = {1, 2, 4, 4, 8};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(list.Push(PendingItem::Make(std::string(1, static_cast<char>('e' - i)), 1)));
        EXPECT_EQ(list.Capacity(), expected[i]) << "after push " << i + 1;
        EXPECT_EQ(list.Size(), i + 1);
    }
    EXPECT_EQ(DrainNames(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Draining keeps the grown storage, and the eight pushes below fill it exactly, so capacity
    // stays 8.
    EXPECT_EQ(list.Capacity(), 8u);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(list.Push(PendingItem::Make("again", 1)));
    EXPECT_EQ(list.Capacity(), 8u);
}

// Over a long mix of pushes and pops, every pop hands out an item that no
// item still waiting sorts before, and every pushed name comes out once.
TEST(PendingListTest, InterleavedPushesAndPopsStayOrdered) {
    PendingList list;
    std::vector<std::string> waiting;  // shadow of the list's contents
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    auto popAndCheck = [&] {
        const std::string top(list.Top().Name());
        list.Pop();
        auto it = std::find(waiting.begin(), waiting.end(), top);
        ASSERT_NE(it, waiting.end()) << top;
        waiting.erase(it);
        for (const auto& other : waiting) {
            ASSERT_LE(NameCompare(top, other), 0) << top << " left before " << other;
        }
    };
    for (int round = 0; round < 600; ++round) {
        // About two rounds in three push, and an empty list always pushes, so Top is never called
        // on an empty list inside the loop.
        if (next() % 3 != 0 || list.Size() == 0) {
            std::string name;
            const size_t len = 1 + next() % 12;
            for (size_t i = 0; i < len; ++i) name += "aAbB_.zZ09"[next() % 10];
            ASSERT_TRUE(list.Push(PendingItem::Make(name, 1)));
            waiting.push_back(name);
        } else {
            // An ASSERT inside the lambda returns only from the lambda; this wrapper is what stops
            // the test when one failed.
            ASSERT_NO_FATAL_FAILURE(popAndCheck());
        }
        ASSERT_EQ(list.Size(), waiting.size());
    }
    while (list.Size() > 0) ASSERT_NO_FATAL_FAILURE(popAndCheck());
    EXPECT_TRUE(waiting.empty());
}

TEST(PendingListTest, PushingTheTopOfAFullListCopiesItFirst) {
    PendingList list;
    ASSERT_TRUE(list.Push(PendingItem::Make("b", 2)));
    ASSERT_TRUE(list.Push(PendingItem::Make("a", 1)));
    ASSERT_EQ(list.Capacity(), 2u);
    // Size 2 at capacity 2 makes this push grow; the types 1, 1, 2 come out only if the item's
    // content is taken before the old storage is released.
    ASSERT_TRUE(list.Push(list.Top()));  // grows while the argument lives inside
    EXPECT_EQ(DrainTypes(list), (std::vector<int32_t>{1, 1, 2}));
}

TEST(PendingListTest, FailedGrowthLeavesTheListUnchanged) {
    PendingList list;
    ASSERT_TRUE(list.Push(PendingItem::Make("b", 2)));
    ASSERT_TRUE(list.Push(PendingItem::Make("a", 1)));
    testing_support::ResetFaults();
    testing_support::SetFaultableAllocation(1);
    // The allocation that would grow capacity 2 to 4 is made to fail with ENOMEM; Push must then
    // return false and keep both items and capacity 2.
    testing_support::ArmFault(testing_support::FaultOp::Alloc, 1, ENOMEM);
    EXPECT_FALSE(list.Push(PendingItem::Make("0", 0)));
    testing_support::ResetFaults();
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_EQ(list.Capacity(), 2u);
    EXPECT_EQ(DrainNames(list), (std::vector<std::string>{"a", "b"}));
}

TEST(PendingListTest, FirstPushCanFail) {
    PendingList list;
    testing_support::ResetFaults();
    testing_support::SetFaultableAllocation(1);
    testing_support::ArmFault(testing_support::FaultOp::Alloc, 1, ENOMEM);
    // From capacity 0, the failed first allocation must leave an empty list that the next push can
    // still use.
    EXPECT_FALSE(list.Push(PendingItem::Make("a", 1)));
    testing_support::ResetFaults();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_TRUE(list.Push(PendingItem::Make("a", 1)));
    EXPECT_EQ(list.Size(), 1u);
}

TEST(PendingListTest, EmptyListTopAndPopAreHarmless) {
    PendingList list;
    // Pop on an empty list leaves Size 0, and Top on it gives an item with an empty name.
    list.Pop();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(list.Top().Name(), "");
    ASSERT_TRUE(list.Push(PendingItem::Make("a", 1)));
    list.Pop();
    list.Pop();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(list.Capacity(), 1u);
}

}  // namespace
}  // namespace tarvex
