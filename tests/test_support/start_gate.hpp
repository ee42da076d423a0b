#pragma once
// std::latch for starting threads together, on a mutex and a condition variable: the atomic wait
// under MinGW-w64's libstdc++ 12 (which std::latch uses there) can miss its wake-up and hang.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quen_mark::testing {

class StartGate {
 public:
  explicit StartGate(std::ptrdiff_t count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) {
      opened_.notify_all();
      return;
    }
    opened_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::ptrdiff_t left_;
};

}  // namespace quen_mark::testing
