#include "quen_mark/job_store/fair_queue.hpp"

#include <sqlite3.h>

namespace quen_mark {

FairQueue::FairQueue(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::size_t FairQueue::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

FairQueue::Ticket::Ticket(FairQueue& queue) : queue_(queue) {
  std::unique_lock lock(queue_.mutex_);
  if (!queue_.taken_) {
    queue_.taken_ = true;
    return;
  }
  Waiter me;
  const auto place = queue_.waiting_.insert(queue_.waiting_.end(), &me);
  if (!me.called.wait_for(lock, queue_.timeout_, [&me] { return me.served; })) {
    queue_.waiting_.erase(place);
    throw DatabaseError(SQLITE_BUSY, "database is locked");
  }
}

FairQueue::Ticket::~Ticket() {
  std::lock_guard lock(queue_.mutex_);
  if (queue_.waiting_.empty()) {
    queue_.taken_ = false;
    return;
  }
  Waiter* next = queue_.waiting_.front();
  queue_.waiting_.pop_front();
  next->served = true;
  // Under the lock: the waiter's condition lives only while it waits, and it cannot stop waiting
  // without the lock.
  next->called.notify_one();
}

}  // namespace quen_mark
