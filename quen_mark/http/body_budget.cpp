#include "quen_mark/http/body_budget.hpp"

#include <utility>
#include <vector>

namespace quen_mark::http {

bool BodyBudget::reserve(std::uint64_t bytes, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  // Strict arrival order: a small body may not overtake a waiting large one, or a stream of small
  // ones could keep the large one waiting for ever.
  if (waiters_.empty() && bytes <= capacity_ - in_use_) {
    in_use_ += bytes;
    return true;
  }
  waiters_.push_back({bytes, std::move(granted)});
  return false;
}

void BodyBudget::release(std::uint64_t bytes) {
  std::vector<std::function<void()>> grants;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes < in_use_ ? bytes : in_use_;
    while (!waiters_.empty() && waiters_.front().bytes <= capacity_ - in_use_) {
      in_use_ += waiters_.front().bytes;
      grants.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  for (auto& granted : grants) granted();
}

void BodyBudget::drop_waiters() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
  }
  // Destroyed unlocked: a waiter may own the last reference to its connection, whose end releases
  // into this budget.
}

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quen_mark::http
