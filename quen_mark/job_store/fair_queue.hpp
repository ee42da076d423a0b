#pragma once
// The turn: which thread of this process may run a store transaction now.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "quen_mark/job_store/database_error.hpp"

namespace quen_mark {

// First come, first served admission to the store's transactions inside this process, so that
// threads of one process never spin in SQLite's busy handler against each other; the busy
// handler then only waits for other processes. The holder hands the turn straight to the oldest
// waiter, so no later arrival can take it first. Waiting longer than `timeout` throws the same
// DatabaseError (SQLITE_BUSY) that BEGIN IMMEDIATE would.
class FairQueue {
 public:
  explicit FairQueue(std::chrono::milliseconds timeout = BUSY_TIMEOUT);

  // How many tickets are waiting for their turn now.
  std::size_t waiting();

  // Waits for this thread's turn; the destructor hands the turn on.
  class Ticket {
   public:
    explicit Ticket(FairQueue& queue);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    FairQueue& queue_;
  };

 private:
  // Each waiter sleeps on its own condition, so handing the turn on wakes one thread, not all.
  struct Waiter {
    std::condition_variable called;
    bool served = false;
  };

  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  bool taken_ = false;          // a ticket holds the turn; guarded by mutex_
  std::list<Waiter*> waiting_;  // oldest first; guarded by mutex_
};

}  // namespace quen_mark
