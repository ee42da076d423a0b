#pragma once
// A clock the test moves by hand. Copies share one time, so the copy handed to a store (as a
// Clock) follows every set() and advance() made on the original; safe to read from many threads.

#include <atomic>
#include <memory>

namespace quen_mark::testing {

// Where a clock made without a start begins.
inline constexpr double FAKE_CLOCK_START = 1'000'000.0;

class FakeClock {
 public:
  explicit FakeClock(double start = FAKE_CLOCK_START) : now_(std::make_shared<std::atomic<double>>(start)) {}

  double operator()() const { return now_->load(); }
  double now() const { return now_->load(); }
  void set(double seconds) { now_->store(seconds); }
  void advance(double seconds) {
    double current = now_->load();
    while (!now_->compare_exchange_weak(current, current + seconds)) {
    }
  }

 private:
  std::shared_ptr<std::atomic<double>> now_;
};

}  // namespace quen_mark::testing
