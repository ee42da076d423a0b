#include "quen_mark/http/body_budget.hpp"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace quen_mark::http {

namespace {

void call_all(std::vector<std::function<void()>>& grants) {
  for (auto& granted : grants) granted();
}

}  // namespace

BodyBudget::Queue BodyBudget::queue_for(BodyStanding standing, std::uint64_t bytes) const {
  if (standing == BodyStanding::stranger) return stranger;
  return bytes <= shares_.small_body ? small_keyed : keyed;
}

bool BodyBudget::fits(Queue queue, std::uint64_t bytes) const {
  if (queue == small_keyed) return in_use_ + bytes <= shares_.capacity;
  if (in_use_ + bytes > shares_.capacity - shares_.small_room) return false;
  if (queue == keyed) return true;
  // Strangers come last: whatever they hold, a keyed body finds room once other keyed ones are done.
  return waiters_[keyed].empty() && strangers_in_use_ + bytes <= shares_.stranger_share;
}

void BodyBudget::take(Queue queue, std::uint64_t bytes) {
  in_use_ += bytes;
  if (queue == stranger) strangers_in_use_ += bytes;
}

// Grants, in each queue's arrival order, what now fits: a small body may not overtake a waiting
// larger one of its own kind, or a stream of small ones could keep the large one waiting for ever.
BodyBudget::Grants BodyBudget::grant_waiting() {
  Grants grants;
  for (const Queue queue : {small_keyed, keyed, stranger}) {
    auto& waiting = waiters_[queue];
    while (!waiting.empty() && fits(queue, waiting.front().bytes)) {
      take(queue, waiting.front().bytes);
      grants.push_back(std::move(waiting.front().granted));
      waiting.pop_front();
    }
  }
  return grants;
}

std::optional<BodyBudget::Ticket> BodyBudget::reserve(BodyStanding standing, std::uint64_t bytes,
                                                      std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  const Queue queue = queue_for(standing, bytes);
  if (waiters_[queue].empty() && fits(queue, bytes)) {
    take(queue, bytes);
    return std::nullopt;
  }
  waiters_[queue].push_back({++last_ticket_, bytes, std::move(granted)});
  return last_ticket_;
}

void BodyBudget::add(BodyStanding standing, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  take(standing == BodyStanding::stranger ? stranger : keyed, bytes);
}

void BodyBudget::cancel(Ticket ticket) {
  std::function<void()> withdrawn;  // destroyed unlocked, like the dropped waiters below
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    for (auto& waiting : waiters_) {
      const auto found = std::find_if(waiting.begin(), waiting.end(),
                                      [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
      if (found == waiting.end()) continue;
      withdrawn = std::move(found->granted);
      waiting.erase(found);
      // The withdrawn one may have kept those behind it waiting.
      grants = grant_waiting();
      break;
    }
  }
  call_all(grants);
}

void BodyBudget::release(BodyStanding standing, std::uint64_t bytes) {
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    // Giving back more than is held means a body was given back twice, or under another standing.
    // Debug and sanitizer builds stop there. A release build gives back only what is held: the
    // budget then bounds a little less than it should, where the underflow would have made every
    // later body wait for ever (or stopping the gateway would have stopped every upload with it).
    assert(bytes <= in_use_);
    assert(standing != BodyStanding::stranger || bytes <= strangers_in_use_);
    in_use_ -= std::min(bytes, in_use_);
    if (standing == BodyStanding::stranger) strangers_in_use_ -= std::min(bytes, strangers_in_use_);
    grants = grant_waiting();
  }
  call_all(grants);
}

void BodyBudget::drop_waiters() {
  std::array<std::deque<Waiter>, 3> dropped;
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
  std::size_t count = 0;
  for (const auto& waiting : waiters_) count += waiting.size();
  return count;
}

}  // namespace quen_mark::http
