#include "quen_mark/http/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quen_mark::http {
namespace {

using namespace std::chrono_literals;

// Work that can only finish once `count` pieces of it run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : left_(count) {}
  bool arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_here_.notify_all();
    return all_here_.wait_for(lock, limit, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int left_;
};

// Run with threads that stay awake after work and with threads that sleep at once.
class HandlerPoolTest : public ::testing::TestWithParam<bool> {};

TEST_P(HandlerPoolTest, WorkPostedFromManyThreadsAllRuns) {
  std::atomic<int> done{0};
  {
    HandlerPool pool(4, GetParam());
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.post([&] { ++done; });
      });
    }
    for (auto& poster : posters) poster.join();
    while (done.load() < 2000) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), 2000);
}

// A thread still looking for work after its last piece must not keep more work from waking the
// sleeping threads: each burst needs every thread at once.
TEST_P(HandlerPoolTest, BurstsLargerThanTheLookingThreadsWakeSleepers) {
  constexpr int THREADS = 4;
  HandlerPool pool(THREADS, GetParam());
  for (int burst = 0; burst < 50; ++burst) {
    Rendezvous rendezvous(THREADS);
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    for (int n = 0; n < THREADS; ++n) {
      pool.post([&] {
        if (rendezvous.arrive_and_wait(5s)) ++met;
        ++finished;
      });
    }
    while (finished.load() < THREADS) std::this_thread::sleep_for(100us);
    ASSERT_EQ(met.load(), THREADS) << "burst " << burst;
  }
}

TEST_P(HandlerPoolTest, StopLetsRunningWorkFinishAndDropsQueuedWork) {
  HandlerPool pool(1, GetParam());
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> first_finished{false};
  std::atomic<bool> queued_ran{false};
  pool.post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    first_finished = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  pool.post([&] { queued_ran = true; });
  pool.stop();
  pool.post([&] { queued_ran = true; });  // refused after stop
  release = true;
  pool.join();
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(queued_ran);
}

INSTANTIATE_TEST_SUITE_P(StayingAwakeOrNot, HandlerPoolTest, ::testing::Bool());

}  // namespace
}  // namespace quen_mark::http
