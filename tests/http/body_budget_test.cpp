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
  budget.reserve(60, [&] { granted.push_back("a60"); });
  budget.reserve(50, [&] { granted.push_back("b50"); });
  budget.reserve(10, [&] { granted.push_back("c10"); });  // would fit, but may not overtake b
  EXPECT_EQ(granted, std::vector<std::string>{"a60"});
  EXPECT_EQ(budget.waiting(), 2u);

  budget.release(60);
  EXPECT_EQ(granted, (std::vector<std::string>{"a60", "b50", "c10"}));
  EXPECT_EQ(budget.in_use(), 60u);

  budget.reserve(100, [&] { granted.push_back("d100"); });
  budget.release(50);
  EXPECT_EQ(granted.size(), 3u) << "10 bytes are still held";
  budget.release(10);
  EXPECT_EQ(granted.back(), "d100");
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(BodyBudget, DroppedWaitersAreNeverGranted) {
  BodyBudget budget(10);
  int calls = 0;
  budget.reserve(10, [&] { ++calls; });
  budget.reserve(5, [&] { ++calls; });
  budget.drop_waiters();
  budget.release(10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace quen_mark::http
