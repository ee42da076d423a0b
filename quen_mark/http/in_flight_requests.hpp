#pragma once
// The requests a server has taken on (from the moment they are dispatched until their answer is
// written) and whether it is stopping. Internal to the HTTP layer.
//
// Stopping and counting are one decision: a request either starts before the stop, and the stop
// waits for it, or is refused by it. Connections on every event loop share one instance.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <cstddef>
#include <mutex>

namespace quen_mark::http {

class InFlightRequests {
 public:
  // Counts a new request and answers true, unless the server is stopping (then false, uncounted).
  bool begin_request();
  // Uncounts a request; true when it was the last one the stop was waiting for.
  bool end_request();
  // Refuses every later request; true when none is in flight, so the stop can finish at once.
  bool begin_stop();
  bool stopping() const { return stopping_.load(); }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;             // guarded by mutex_
  std::atomic<bool> stopping_{false};  // written under mutex_; read without it
};

}  // namespace quen_mark::http
