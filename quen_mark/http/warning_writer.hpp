#pragma once
// Writes the server's warnings on a thread of its own, so that the thread with something to report
// (the event loop, a handler) never waits for the stream. On Windows a console window in which the
// user has started a selection (QuickEdit, on by default: one click is enough) blocks every write to
// it until the selection ends; a pipe that nobody reads blocks once it is full. Either would stop
// every request.
//
// Thread-safety: write() may be called from any thread at any time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

namespace quen_mark::http {

class WarningWriter {
 public:
  static constexpr std::size_t MAX_WAITING = 1000;

  explicit WarningWriter(std::ostream& out, std::size_t max_waiting = MAX_WAITING);
  // Writes what still waits, then ends the thread: this one call may wait for the stream.
  ~WarningWriter();
  WarningWriter(const WarningWriter&) = delete;
  WarningWriter& operator=(const WarningWriter&) = delete;

  // Queues `line` (written with a line end, then flushed) and returns at once. While `max_waiting`
  // lines wait, further ones are dropped; the next line that gets written says how many were.
  void write(std::string line);

 private:
  void run();

  std::ostream& out_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> waiting_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // declared last: it starts once everything it uses is built
};

}  // namespace quen_mark::http
