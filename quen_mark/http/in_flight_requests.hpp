#pragma once
// The requests a server has taken on (from the moment they are dispatched until their answer is
// written) and whether it is stopping. Internal to the HTTP layer.
//
// Stopping and counting are one decision: a request either starts before the stop, and the stop
// waits for it, or is refused by it. Every connection of the server shares one instance.
//
// Thread-safety: none; only the server's event-loop thread uses it.

#include <cstddef>

namespace quen_mark::http {

class InFlightRequests {
 public:
  // Counts a new request and answers true, unless the server is stopping (then false, uncounted).
  bool begin_request();
  // Uncounts a request; true when it was the last one the stop was waiting for.
  bool end_request();
  // Refuses every later request; true when none is in flight, so the stop can finish at once.
  bool begin_stop();
  bool stopping() const { return stopping_; }

 private:
  std::size_t count_ = 0;
  bool stopping_ = false;
};

}  // namespace quen_mark::http
