#pragma once
// One connection's wait for room in the body budget: queued with the budget, bounded in time, and
// over once, at the grant or at the time limit, whichever comes first. Internal to the HTTP layer.
//
// A grant that arrives after the wait is over (its time ran out, or it was cancelled, in the moment
// the grant was on its way) gives its room straight back: room is never held by nobody.
//
// Thread-safety: none; every member runs on the event loop `loop`, and so does `done`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quen_mark/http/body_budget.hpp"

namespace quen_mark::http {

class BodyRoomWait {
 public:
  enum class Outcome { granted, timed_out };
  // Called once per wait that begin() did not grant at once, unless cancelled first; on granted the
  // room is the caller's to give back to the budget.
  using Done = std::function<void(Outcome)>;

  BodyRoomWait(const boost::asio::any_io_executor& loop, BodyBudget& budget);
  ~BodyRoomWait();
  BodyRoomWait(const BodyRoomWait&) = delete;
  BodyRoomWait& operator=(const BodyRoomWait&) = delete;

  // Reserves `bytes` for a body of that standing. True when they are granted at once (`done` is
  // then never called); otherwise the wait begins, for at most `limit`. `owner` is kept alive while
  // the wait may still call back (the connection that owns this wait).
  bool begin(BodyStanding standing, std::uint64_t bytes, std::chrono::milliseconds limit,
             std::shared_ptr<void> owner, Done done);
  // Ends a wait without an outcome (its connection closes); nothing when none is under way.
  void cancel();
  bool waiting() const { return waiting_; }

 private:
  void on_granted(std::uint64_t number, BodyStanding standing, std::uint64_t bytes);
  void on_limit(std::uint64_t number);
  void finish(Outcome outcome);

  const boost::asio::any_io_executor loop_;
  BodyBudget& budget_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  std::uint64_t number_ = 0;  // counts the waits, so that a late grant is known as such
  BodyBudget::Ticket ticket_ = 0;
  Done done_;
};

}  // namespace quen_mark::http
