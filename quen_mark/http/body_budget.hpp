#pragma once
// The one bound on request bodies the server holds at once, across all connections. A connection
// reserves its body's size before reading any of it (the declared length, or the whole body limit
// when the length is unknown); once its handler has answered, the answer takes the body's place
// until it is written. So the bound covers the parsing and handling of a body, and an answer left
// unread, as well as the body's bytes. A reservation that does not fit waits until earlier ones are
// given back: honest large uploads take turns instead of being refused.
// Internal to the HTTP layer.
//
// Whose body it is decides what room it may take, so that nobody can hold the room others need:
//   - a stranger (a request without a key its route accepts, judged on the head) may take at most
//     `stranger_share` together with every other stranger, and is granted room only when no keyed
//     body waits;
//   - a keyed body may take all but the last `small_room` bytes;
//   - a keyed body of at most `small_body` bytes may take those last bytes too, and does not wait
//     behind larger keyed bodies.
// Within each of the three, reservations are granted in arrival order.
//
// Thread-safety: every member may be called from any thread. The server reserves and gives back on
// its event loop, but a connection that ends elsewhere (its last owner a pool thread, or the server's
// destructor) gives back there. Callbacks run on the thread of the release() or cancel() that grants
// them, after the budget's lock is let go, so they may call back into the budget.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quen_mark::http {

enum class BodyStanding { keyed, stranger };

class BodyBudget {
 public:
  struct Shares {
    std::uint64_t capacity = 0;        // all bodies together
    std::uint64_t stranger_share = 0;  // strangers' bodies together
    std::uint64_t small_body = 0;      // largest keyed body that may use the small room
    std::uint64_t small_room = 0;      // the last bytes of the capacity, kept for small keyed bodies
  };
  // Identifies a waiting reservation, for cancel().
  using Ticket = std::uint64_t;

  // Every reservation must fit its own share when the budget is empty, or it would wait for ever:
  // the server never passes shares smaller than its body limit.
  explicit BodyBudget(const Shares& shares) : shares_(shares) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` and answers none when they fit and nobody they may not overtake waits; `granted`
  // is then not called. Otherwise queues `granted`, which a later release() calls once the bytes
  // are taken for it, and answers the wait's ticket.
  std::optional<Ticket> reserve(BodyStanding standing, std::uint64_t bytes, std::function<void()> granted);
  // Takes `bytes` more for a body that holds room already, even past the bound: they are in memory
  // already and cannot wait (an answer larger than its body). Later reservations wait until they are
  // given back, with the rest, by release().
  void add(BodyStanding standing, std::uint64_t bytes);
  // Withdraws a waiting reservation; nothing when it has been granted already (its callback runs or
  // has run, and its owner must give the bytes back) or dropped.
  void cancel(Ticket ticket);
  // Gives back `bytes` reserved for a body of that standing and grants the waiting reservations that
  // now fit. A reservation's bytes are given back once in all, under the standing they were reserved with.
  void release(BodyStanding standing, std::uint64_t bytes);
  // Forgets every waiting reservation without granting it (the server is stopping).
  void drop_waiters();

  std::uint64_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::uint64_t bytes;
    std::function<void()> granted;
  };
  enum Queue { small_keyed, keyed, stranger };
  using Grants = std::vector<std::function<void()>>;

  Queue queue_for(BodyStanding standing, std::uint64_t bytes) const;
  bool fits(Queue queue, std::uint64_t bytes) const;  // mutex_ held
  void take(Queue queue, std::uint64_t bytes);        // mutex_ held
  Grants grant_waiting();                             // mutex_ held; call the grants unlocked

  const Shares shares_;
  mutable std::mutex mutex_;
  std::uint64_t in_use_ = 0;           // guarded by mutex_
  std::uint64_t strangers_in_use_ = 0;  // guarded by mutex_
  Ticket last_ticket_ = 0;             // guarded by mutex_
  std::array<std::deque<Waiter>, 3> waiters_;  // by Queue; guarded by mutex_
};

}  // namespace quen_mark::http
