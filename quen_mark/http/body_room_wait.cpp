#include "quen_mark/http/body_room_wait.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace quen_mark::http {

namespace net = boost::asio;

BodyRoomWait::BodyRoomWait(const net::any_io_executor& loop, BodyBudget& budget)
    : loop_(loop), budget_(budget), timer_(loop) {}

BodyRoomWait::~BodyRoomWait() { cancel(); }

bool BodyRoomWait::begin(BodyStanding standing, std::uint64_t bytes, std::chrono::milliseconds limit,
                         std::shared_ptr<void> owner, Done done) {
  const std::uint64_t number = ++number_;
  const auto ticket = budget_.reserve(standing, bytes, [this, owner, number, standing, bytes] {
    // A grant comes from inside another connection's release: this wait goes on once that is done.
    net::post(loop_, [this, owner, number, standing, bytes] { on_granted(number, standing, bytes); });
  });
  if (!ticket) return true;
  waiting_ = true;
  ticket_ = *ticket;
  done_ = std::move(done);
  timer_.expires_after(limit);
  timer_.async_wait([this, owner = std::move(owner), number](boost::system::error_code ec) {
    if (!ec) on_limit(number);
  });
  return false;
}

void BodyRoomWait::cancel() {
  if (!waiting_) return;
  waiting_ = false;
  // Room granted meanwhile, and not yet taken, goes back in on_granted.
  budget_.cancel(ticket_);
  timer_.cancel();
  done_ = nullptr;
}

void BodyRoomWait::on_granted(std::uint64_t number, BodyStanding standing, std::uint64_t bytes) {
  if (!waiting_ || number != number_) return budget_.release(standing, bytes);
  timer_.cancel();
  finish(Outcome::granted);
}

void BodyRoomWait::on_limit(std::uint64_t number) {
  if (!waiting_ || number != number_) return;
  // Room granted meanwhile, and not yet taken, goes back in on_granted.
  budget_.cancel(ticket_);
  finish(Outcome::timed_out);
}

void BodyRoomWait::finish(Outcome outcome) {
  waiting_ = false;
  const Done done = std::move(done_);
  done_ = nullptr;
  done(outcome);
}

}  // namespace quen_mark::http
