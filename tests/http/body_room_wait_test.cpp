// One connection's wait for body room: over once, at the grant or at its time limit, and never
// leaving room held by nobody when a grant and the wait's end cross.

#include "quen_mark/http/body_room_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quen_mark::http {
namespace {

using Outcome = BodyRoomWait::Outcome;
using namespace std::chrono_literals;

constexpr BodyStanding KEYED_BODY = BodyStanding::keyed;

class BodyRoomWaitTest : public ::testing::Test {
 protected:
  BodyRoomWait::Done record() {
    return [this](Outcome outcome) { outcomes.push_back(outcome); };
  }
  // Runs what the loop has ready, without waiting for timers.
  void run_ready() {
    loop.restart();
    loop.poll();
  }

  boost::asio::io_context loop;
  BodyBudget budget{BodyBudget::Shares{100, 100, 0, 0}};
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<Outcome> outcomes;
};

TEST_F(BodyRoomWaitTest, RoomThatFitsIsGrantedAtOnceWithoutACall) {
  BodyRoomWait wait(loop.get_executor(), budget);
  EXPECT_TRUE(wait.begin(KEYED_BODY, 60, 1s, owner, record()));
  EXPECT_FALSE(wait.waiting());
  run_ready();
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(budget.in_use(), 60u);
}

TEST_F(BodyRoomWaitTest, AWaitEndsOnceAtTheGrant) {
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 100, [] {}));
  BodyRoomWait wait(loop.get_executor(), budget);
  EXPECT_FALSE(wait.begin(KEYED_BODY, 60, 10s, owner, record()));
  EXPECT_TRUE(wait.waiting());
  budget.release(KEYED_BODY, 100);
  EXPECT_TRUE(outcomes.empty()) << "the grant goes on on the loop, not inside the release";
  run_ready();
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::granted});
  EXPECT_FALSE(wait.waiting());
  EXPECT_EQ(budget.in_use(), 60u) << "the room is the caller's now";
}

TEST_F(BodyRoomWaitTest, AWaitEndsOnceAtItsTimeLimitAndLeavesTheQueue) {
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 100, [] {}));
  BodyRoomWait wait(loop.get_executor(), budget);
  EXPECT_FALSE(wait.begin(KEYED_BODY, 60, 20ms, owner, record()));
  loop.run_one_for(2s);
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::timed_out});
  EXPECT_EQ(budget.waiting(), 0u);
  budget.release(KEYED_BODY, 100);
  run_ready();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(outcomes.size(), 1u);
}

// The grant is on its way to the loop when the wait ends: the room must go back, not stay held.
TEST_F(BodyRoomWaitTest, AGrantThatArrivesAfterTheWaitEndedGivesItsRoomBack) {
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 100, [] {}));
  BodyRoomWait wait(loop.get_executor(), budget);
  EXPECT_FALSE(wait.begin(KEYED_BODY, 60, 10s, owner, record()));
  budget.release(KEYED_BODY, 100);  // granted: 60 taken, its call posted
  EXPECT_EQ(budget.in_use(), 60u);
  wait.cancel();
  run_ready();
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(budget.in_use(), 0u);

  // The same when a new wait has begun meanwhile: the old grant is not taken for the new one.
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 100, [] {}));
  EXPECT_FALSE(wait.begin(KEYED_BODY, 60, 10s, owner, record()));
  budget.release(KEYED_BODY, 100);  // 60 taken for the first wait, its call posted
  wait.cancel();
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 40, [] {}));  // the budget is full again
  EXPECT_FALSE(wait.begin(KEYED_BODY, 30, 10s, owner, record()));
  run_ready();
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::granted}) << "the new wait, granted once the old grant went back";
  EXPECT_EQ(budget.in_use(), 70u);
}

TEST_F(BodyRoomWaitTest, TheOwnerIsKeptWhileTheWaitMayCallBack) {
  std::weak_ptr<int> watched = owner;
  ASSERT_FALSE(budget.reserve(KEYED_BODY, 100, [] {}));
  {
    BodyRoomWait wait(loop.get_executor(), budget);
    EXPECT_FALSE(wait.begin(KEYED_BODY, 60, 10s, std::move(owner), record()));
    EXPECT_FALSE(watched.expired());
    wait.cancel();
    run_ready();
  }
  EXPECT_TRUE(watched.expired()) << "nothing holds the owner once the wait is over";
}

}  // namespace
}  // namespace quen_mark::http
