#pragma once
// What a Server is told when it is built: port, limits, time-outs, threads and logging. Plain data.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quen_mark::http {

// The one address the server binds.
inline constexpr const char* LISTEN_ADDRESS = "127.0.0.1";
// Handlers that may run at once: the pool's threads.
inline constexpr std::size_t POOL_THREADS = 40;

enum class LogLevel { warning, off };

struct ServerOptions {
  std::uint16_t port = 0;              // 0: an ephemeral port, see Server::port()
  std::uint64_t body_limit = 0;        // largest accepted request body in bytes
  std::size_t pool_threads = POOL_THREADS;  // handlers at most this many at once
  LogLevel log_level = LogLevel::warning;  // warnings go to stderr when the level allows
  std::chrono::seconds idle_timeout{5};    // keep-alive wait for the next request
  std::chrono::seconds head_timeout{10};   // a started head must be complete within this
  std::chrono::seconds io_timeout{30};     // longest pause while reading a body or writing an answer
  // Bytes of request bodies held at once across connections, reserved before a body's first byte is
  // read and held by its answer until written, so the bound covers parsing, handling and unread answers too:
  // at its peak a full-size body costs 3.5 to 4 times its size (the bytes, the parser's buffer, the
  // parsed value, an answer that echoes it). 0: two bodies of body_limit plus the small-body room
  // (16 x small_body); less than one body of body_limit plus that room is raised to it. Requests
  // without a key their route accepts share at most body_limit of it, whatever the budget.
  std::uint64_t body_budget = 0;
  // Keyed bodies of at most this size (heartbeats, notices, submissions without a picture) have
  // room of their own in the budget and never wait behind larger bodies; 0: no such room.
  std::uint64_t small_body = 64 * 1024;
  // A body may wait this long for room in the budget; then it is refused with 503 and its
  // connection closes.
  std::chrono::milliseconds body_wait{std::chrono::seconds(30)};
  // A body, once its reading starts, must be complete within this, however steadily it trickles.
  std::chrono::milliseconds body_deadline{std::chrono::seconds(300)};
  // Room in the budget is held only by bodies that keep arriving: past body_grace from the start of
  // its reading, a body must have arrived at body_min_rate bytes a second on average (the grace not
  // counted), or it is answered 408 and its room goes to the next. A client sending a byte now and
  // then holds the room for the grace alone; an honest one, even a slow one, is far faster. 0: no rate.
  std::chrono::milliseconds body_grace{std::chrono::seconds(5)};
  std::uint64_t body_min_rate = 64 * 1024;
  // After stop(), how long requests already handed to the pool may take to be answered.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(3)};
};

}  // namespace quen_mark::http
