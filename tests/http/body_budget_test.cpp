// The one budget of bodies in flight: grants in arrival order, never beyond the capacity, and never
// lets strangers or large bodies take the room that keyed and small keyed bodies need.

#include "quen_mark/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quen_mark::http {
namespace {

constexpr BodyStanding KEYED = BodyStanding::keyed;
constexpr BodyStanding STRANGER = BodyStanding::stranger;

BodyBudget::Shares plain(std::uint64_t capacity) { return {capacity, capacity, 0, 0}; }

// Records the order of grants by name.
struct Grants {
  std::function<void()> named(std::string name) {
    return [this, name = std::move(name)] { order.push_back(name); };
  }
  std::vector<std::string> order;
};

TEST(BodyBudget, ReservationsBeyondTheCapacityWaitInArrivalOrder) {
  BodyBudget budget(plain(100));
  Grants grants;
  EXPECT_FALSE(budget.reserve(KEYED, 60, grants.named("a60"))) << "fits: granted at once, no call";
  EXPECT_TRUE(budget.reserve(KEYED, 50, grants.named("b50")));
  EXPECT_TRUE(budget.reserve(KEYED, 10, grants.named("c10"))) << "would fit, but may not overtake b";
  EXPECT_TRUE(grants.order.empty());
  EXPECT_EQ(budget.waiting(), 2u);

  budget.release(KEYED, 60);
  EXPECT_EQ(grants.order, (std::vector<std::string>{"b50", "c10"}));
  EXPECT_EQ(budget.in_use(), 60u);

  EXPECT_TRUE(budget.reserve(KEYED, 100, grants.named("d100")));
  budget.release(KEYED, 50);
  EXPECT_EQ(grants.order.size(), 2u) << "10 bytes are still held";
  budget.release(KEYED, 10);
  EXPECT_EQ(grants.order.back(), "d100");
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(BodyBudget, StrangersCannotTakeKeyedRoomNorLargeBodiesTheSmallRoom) {
  // 300 in all; the last 20 only for keyed bodies of at most 10; strangers 100 together.
  BodyBudget budget({300, 100, 10, 20});
  Grants grants;
  EXPECT_FALSE(budget.reserve(STRANGER, 100, grants.named("stranger100")));
  EXPECT_TRUE(budget.reserve(STRANGER, 1, grants.named("stranger1"))) << "the strangers' share is taken";
  EXPECT_FALSE(budget.reserve(KEYED, 180, grants.named("keyed180"))) << "strangers never take keyed room";
  EXPECT_TRUE(budget.reserve(KEYED, 40, grants.named("keyed40"))) << "the last 20 are kept for small bodies";
  EXPECT_FALSE(budget.reserve(KEYED, 10, grants.named("small10"))) << "a small body does not wait behind keyed40";
  EXPECT_FALSE(budget.reserve(KEYED, 10, grants.named("small10b")));
  EXPECT_TRUE(budget.reserve(KEYED, 10, grants.named("small10c"))) << "the whole capacity is used";
  EXPECT_EQ(budget.in_use(), 300u);

  budget.release(STRANGER, 100);
  EXPECT_EQ(grants.order, (std::vector<std::string>{"small10c", "keyed40", "stranger1"}));
  EXPECT_EQ(budget.in_use(), 251u);
}

TEST(BodyBudget, StrangersWaitWhileAKeyedBodyWaits) {
  BodyBudget budget(plain(100));
  Grants grants;
  ASSERT_FALSE(budget.reserve(KEYED, 90, grants.named("keyed90")));
  EXPECT_TRUE(budget.reserve(KEYED, 20, grants.named("keyed20")));
  EXPECT_TRUE(budget.reserve(STRANGER, 5, grants.named("stranger5"))) << "fits, but a keyed body waits";
  budget.release(KEYED, 90);
  EXPECT_EQ(grants.order, (std::vector<std::string>{"keyed20", "stranger5"}));
}

TEST(BodyBudget, CancelledWaitersAreNeverGrantedAndLetOthersThrough) {
  BodyBudget budget(plain(100));
  Grants grants;
  ASSERT_FALSE(budget.reserve(KEYED, 50, grants.named("held")));
  const auto large = budget.reserve(KEYED, 80, grants.named("large"));
  const auto small = budget.reserve(KEYED, 30, grants.named("small"));
  ASSERT_TRUE(large && small);
  budget.cancel(*large);
  EXPECT_EQ(grants.order, std::vector<std::string>{"small"}) << "nothing waits before it any more";
  budget.cancel(*small);  // already granted: its owner gives the bytes back
  EXPECT_EQ(budget.in_use(), 80u);
  EXPECT_EQ(budget.waiting(), 0u);
  budget.release(KEYED, 80);
  EXPECT_EQ(grants.order, std::vector<std::string>{"small"});
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, DroppedWaitersAreNeverGranted) {
  BodyBudget budget(plain(10));
  int calls = 0;
  EXPECT_FALSE(budget.reserve(KEYED, 10, [&] { ++calls; }));
  EXPECT_TRUE(budget.reserve(STRANGER, 5, [&] { ++calls; }));
  budget.drop_waiters();
  budget.release(KEYED, 10);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, AGrantMayReserveAgainFromItsCallback) {
  // Grants run unlocked: a connection's grant may lead straight to another reservation or release.
  BodyBudget budget(plain(10));
  ASSERT_FALSE(budget.reserve(KEYED, 10, [] {}));
  bool second_granted = false;
  EXPECT_TRUE(budget.reserve(KEYED, 10, [&] { second_granted = budget.reserve(KEYED, 1, [] {}).has_value(); }));
  budget.release(KEYED, 10);
  EXPECT_TRUE(second_granted) << "the nested reservation waits for the bytes the grant took";
  EXPECT_EQ(budget.waiting(), 1u);
}

// A body given back twice is the caller's fault: debug and sanitizer builds stop on it; others give
// back only what is held, and the whole capacity is still there afterwards rather than wrapped around.
TEST(BodyBudgetDeathTest, GivingBackTwiceStopsDebugBuilds) {
  BodyBudget budget(plain(100));
  Grants grants;
  ASSERT_FALSE(budget.reserve(KEYED, 60, grants.named("held")));
  budget.release(KEYED, 60);
  EXPECT_DEBUG_DEATH(budget.release(KEYED, 60), "bytes <= in_use_");
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_FALSE(budget.reserve(KEYED, 100, grants.named("all")));
}

}  // namespace
}  // namespace quen_mark::http
