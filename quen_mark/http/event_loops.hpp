#pragma once
// A fixed set of single-threaded event loops. The first one is the server's own (accepting,
// signals, timers); connections are spread over all of them in turn. A loop runs on exactly one
// thread, so a connection, which stays on its loop, never needs a strand. With enough cores
// (platform::stays_awake_after_work), after running a handler a loop looks for more for a short
// while before it sleeps, as the handler pool's threads do, so that an answer coming back from the
// pool or the next request of a busy connection finds it awake. Internal.
//
// Thread-safety: construct and destroy on one thread, after run() has returned; next() on the
// first loop's thread; stop() from any thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quen_mark::http {

class EventLoops {
 public:
  // `count` loops, at least one; 0 means one per usable core, at most `most`.
  EventLoops(std::size_t count, std::size_t most);
  // Destroys the loops first to last: the first one holds the pending accept, whose new socket
  // belongs to one of the others.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  boost::asio::io_context& first() { return *loops_.front(); }
  // The loop the next connection goes to.
  boost::asio::io_context& next();
  std::size_t size() const { return loops_.size(); }

  // Runs the first loop on the calling thread and each other one on a thread of its own, until
  // stop(); returns once every thread has ended. An exception escaping a handler is reported to
  // `report` and the loop goes on.
  void run(const std::function<void(const std::string&)>& report);
  // Makes every loop end; also before run(), which then returns at once.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> keep_running_;  // a loop without connections still waits for them
  std::size_t next_ = 0;
};

}  // namespace quen_mark::http
