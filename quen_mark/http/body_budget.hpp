#pragma once
// The bytes of request bodies the server holds at once, across all connections. A connection
// reserves its body's size before reading any of it (the declared length, or the whole body limit
// when the length is unknown) and gives it back once its handler has answered. A reservation that
// does not fit waits, in arrival order, until earlier ones are given back: honest large uploads
// take turns instead of being refused. Internal to the HTTP layer.
//
// Thread-safety: every member may be called from any thread (the connections of all event loops
// share one budget). Callbacks run on the thread of the release() that grants them, after the
// budget's lock is let go, so they may call back into the budget.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quen_mark::http {

class BodyBudget {
 public:
  // `capacity` below the largest single reservation would make that one wait forever: the server
  // never passes less than its body limit.
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` and answers true when they fit and nobody waits before; `granted` is then not
  // called. Otherwise queues `granted`, which a later release() calls once the bytes are taken for
  // it, and answers false.
  bool reserve(std::uint64_t bytes, std::function<void()> granted);
  // Gives `bytes` back and grants the waiting reservations that now fit, in order.
  void release(std::uint64_t bytes);
  // Forgets every waiting reservation without granting it (the server is stopping).
  void drop_waiters();

  std::uint64_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t bytes;
    std::function<void()> granted;
  };

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t in_use_ = 0;     // guarded by mutex_
  std::deque<Waiter> waiters_;   // guarded by mutex_
};

}  // namespace quen_mark::http
