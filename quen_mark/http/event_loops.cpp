#include "quen_mark/http/event_loops.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::http {

namespace net = boost::asio;

namespace {

std::size_t loop_count(std::size_t count, std::size_t most) {
  if (count != 0) return count;
  return std::clamp<std::size_t>(platform::usable_cores(), 1, std::max<std::size_t>(most, 1));
}

// Long enough to cover the round trip of an answer and the next request on loopback.
constexpr auto LOOK_TIME = std::chrono::microseconds(300);

// Gives the core to any other thread that needs it while looking.
void run_until_stopped(net::io_context& loop) {
  if (!platform::stays_awake_after_work()) {
    loop.run();
    return;
  }
  while (loop.run_one() > 0) {
    auto give_up_at = std::chrono::steady_clock::now() + LOOK_TIME;
    while (!loop.stopped() && std::chrono::steady_clock::now() < give_up_at) {
      if (loop.poll() > 0) {
        give_up_at = std::chrono::steady_clock::now() + LOOK_TIME;
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void run_loop(net::io_context& loop, const std::function<void(const std::string&)>& report) {
  while (true) {
    try {
      run_until_stopped(loop);
      return;
    } catch (const std::exception& error) {
      report(std::string("Unexpected error in the event loop: ") + error.what());
    }
  }
}

}  // namespace

EventLoops::EventLoops(std::size_t count, std::size_t most) {
  const std::size_t loops = loop_count(count, most);
  for (std::size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<net::io_context>(1));
    keep_running_.push_back(net::make_work_guard(*loops_.back()));
  }
}

EventLoops::~EventLoops() {
  keep_running_.clear();
  for (auto& loop : loops_) loop.reset();
}

net::io_context& EventLoops::next() {
  net::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void EventLoops::run(const std::function<void(const std::string&)>& report) {
  std::vector<std::thread> others;
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      others.emplace_back([this, i, &report] { run_loop(*loops_[i], report); });
    }
  } catch (...) {
    // A thread that cannot be started: the server cannot serve as configured.
    stop();
    for (auto& thread : others) thread.join();
    throw;
  }
  run_loop(first(), report);
  // The first loop only ends through stop(), which ends the others too.
  for (auto& thread : others) thread.join();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace quen_mark::http
