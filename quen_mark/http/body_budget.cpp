#include "quen_mark/http/body_budget.hpp"

#include <utility>

namespace quen_mark::http {

void BodyBudget::reserve(std::uint64_t bytes, std::function<void()> granted) {
  // Strict arrival order: a small body may not overtake a waiting large one, or a stream of small
  // ones could keep the large one waiting for ever.
  if (waiters_.empty() && bytes <= capacity_ - in_use_) {
    in_use_ += bytes;
    granted();
    return;
  }
  waiters_.push_back({bytes, std::move(granted)});
}

void BodyBudget::release(std::uint64_t bytes) {
  in_use_ -= bytes < in_use_ ? bytes : in_use_;
  while (!waiters_.empty() && waiters_.front().bytes <= capacity_ - in_use_) {
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    in_use_ += next.bytes;
    next.granted();
  }
}

void BodyBudget::drop_waiters() { waiters_.clear(); }

}  // namespace quen_mark::http
