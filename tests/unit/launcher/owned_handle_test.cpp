// The owner of system handles: every valid handle it is given is closed exactly once, failure
// values never; and each kind knows its failure values.
#include "util/owned_handle.h"

#include "ce/kernel.h"
#include "ce/sync.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Handles are small numbers; 0 and 99 are the failure values. Closes are recorded.
std::vector<int> closed;

struct CountingTraits {
    using Handle = int;
    static Handle Empty() { return 0; }
    static bool IsValid(Handle handle) { return handle != 0 && handle != 99; }
    static void Close(Handle handle) { closed.push_back(handle); }
};
using Counted = util::Owned<CountingTraits>;

class OwnedTest : public ::testing::Test {
  protected:
    void SetUp() override { closed.clear(); }
};

TEST_F(OwnedTest, ClosesWhatItHoldsOnceAndFailureValuesNever) {
    {
        Counted empty;
        Counted failed(99);
        EXPECT_FALSE(failed.IsValid());
        EXPECT_EQ(failed.Get(), 99); // the caller still sees what the system returned
        Counted held(1);
        EXPECT_TRUE(held);
    }
    EXPECT_EQ(closed, std::vector<int>{1});
}

TEST_F(OwnedTest, MovingHandsTheHandleOverWithoutClosingIt) {
    {
        Counted first(1);
        Counted second(std::move(first));
        EXPECT_EQ(first.Get(), 0);
        EXPECT_TRUE(closed.empty());
        Counted third(3);
        third = std::move(second); // closes 3, takes 1
        EXPECT_EQ(closed, std::vector<int>{3});
        EXPECT_EQ(third.Get(), 1);
    }
    EXPECT_EQ(closed, (std::vector<int>{3, 1}));
}

TEST_F(OwnedTest, ResetClosesTheOldHandleAndReleaseClosesNothing) {
    Counted owner(1);
    owner.Reset(2);
    EXPECT_EQ(closed, std::vector<int>{1});
    owner.Reset(99);
    owner.Reset(4); // 99 is a failure value: nothing to close
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(owner.Release(), 4);
    EXPECT_EQ(owner.Get(), 0);
    owner.Reset();
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
}

TEST(OwnedKindsTest, EachKindKnowsItsFailureValues) {
    struct Case {
        const char* kind;
        bool (*isValid)(HANDLE);
        bool invalidValueFails;
    };
    const Case cases[] = {
        {"kernel", util::KernelHandleTraits::IsValid, false},
        {"file", util::FileHandleTraits::IsValid, true},
        {"find", util::FindHandleTraits::IsValid, true},
        {"store search", util::StoreSearchTraits::IsValid, true},
        {"device", util::DeviceActivationTraits::IsValid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_FALSE(c.isValid(nullptr));
        EXPECT_EQ(c.isValid(INVALID_HANDLE_VALUE), !c.invalidValueFails);
    }
    EXPECT_FALSE(util::RegistryKeyTraits::IsValid(nullptr));
    EXPECT_FALSE(util::MappedViewTraits::IsValid(nullptr));
}

TEST(OwnedKindsTest, AnOwnedEventIsClosedWhenItsOwnerGoes) {
    HANDLE event = nullptr;
    {
        const util::OwnedHandle owner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(owner);
        event = owner.Get();
        EXPECT_TRUE(SetEvent(event));
    }
    EXPECT_FALSE(SetEvent(event));
}

} // namespace
