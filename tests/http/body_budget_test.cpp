// The shared budget of bodies in flight: grants in arrival order, never beyond the capacity.

#include "quen_mark/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quen_mark::http {
namespace {

TEST(BodyBudget, ReservationsBeyondTheCapacityWaitInArrivalOrder) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  EXPECT_TRUE(budget.reserve(60, [&] { granted.push_back("a60"); })) << "fits: granted at once, no call";
  EXPECT_FALSE(budget.reserve(50, [&] { granted.push_back("b50"); }));
  EXPECT_FALSE(budget.reserve(10, [&] { granted.push_back("c10"); })) << "would fit, but may not overtake b";
  EXPECT_TRUE(granted.empty());
  EXPECT_EQ(budget.waiting(), 2u);

  budget.release(60);
  EXPECT_EQ(granted, (std::vector<std::string>{"b50", "c10"}));
  EXPECT_EQ(budget.in_use(), 60u);

  EXPECT_FALSE(budget.reserve(100, [&] { granted.push_back("d100"); }));
  budget.release(50);
  EXPECT_EQ(granted.size(), 2u) << "10 bytes are still held";
  budget.release(10);
  EXPECT_EQ(granted.back(), "d100");
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(BodyBudget, DroppedWaitersAreNeverGranted) {
  BodyBudget budget(10);
  int calls = 0;
  EXPECT_TRUE(budget.reserve(10, [&] { ++calls; }));
  EXPECT_FALSE(budget.reserve(5, [&] { ++calls; }));
  budget.drop_waiters();
  budget.release(10);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, AGrantMayReserveAgainFromItsCallback) {
  // Grants run unlocked: a connection's grant may lead straight to another reservation or release.
  BodyBudget budget(10);
  ASSERT_TRUE(budget.reserve(10, [] {}));
  bool second_granted = false;
  EXPECT_FALSE(budget.reserve(10, [&] { second_granted = !budget.reserve(1, [] {}); }));
  budget.release(10);
  EXPECT_TRUE(second_granted) << "the nested reservation waits for the bytes the grant took";
  EXPECT_EQ(budget.waiting(), 1u);
}

}  // namespace
}  // namespace quen_mark::http
