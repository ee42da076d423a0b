#pragma once
// The HTTP/1.1 server: listens on 127.0.0.1 only, runs the request guard, routing and the route's
// key check (headers only, once per request) on its one event-loop thread and the application's
// handlers on a pool of ServerOptions::pool_threads worker threads. Answers that need no handler
// (Application::answer_without_handler: routing's own answers, a key refused on a route without a
// body, constant routes) are made on the event loop instead. Every connection, from accepting to closing, is served on that one thread; no thread of
// the server looks for work while it has none.
//
// The request guard, before any routing: a Host that does not name a loopback host is answered
// 403 {"detail":"Loopback host required"}; a Content-Length that is not all digits or exceeds
// body_limit 413 {"detail":"Request too large"} before any body byte is read; the body of POST,
// PUT and PATCH (chunked or not) is counted and 413 is answered as soon as it passes body_limit.
// A head longer than 64 KiB is answered 431. These answers carry no guard headers and close the
// connection. Framing is read as HTTP/1.1 (RFC 9112) defines it: two Host fields, or a
// Transfer-Encoding whose last coding is not "chunked", are answered 400 and close the connection;
// an absolute-form target ("http://host/path") is routed by its path. The body of any other method
// is never read: its request is answered as routing decides and the connection is then closed.
// HTTP/1.1 keep-alive and HTTP/1.0 are served; `Expect: 100-continue` is answered once the guard
// has passed. No access log.
//
// Bodies on every connection share ServerOptions::body_budget, from their first byte until their answer
// is written: a connection whose body would not fit waits, unread, until earlier answers are written.
// Whose body it is counts: the route's key check runs on the head first, and requests without a key
// their route accepts share at most body_limit of the budget and come after keyed ones, while small
// keyed bodies have room of their own; so no client without a key, and no slow upload, holds up a
// small keyed request. A body that waits longer than body_wait is answered 503
// {"detail":"Server busy, try again later"} (no guard headers) and its connection closes; a client
// that leaves while its body waits has its connection closed at once. A body must arrive within
// body_deadline, and after body_grace at body_min_rate at least; one that does not is answered 408
// and its connection closes. A chunk-size line is kept to 1 KiB and the trailer section to 16 KiB:
// beyond them the request is answered 400 and 431 and the connection closes.
// Accept failures (out of descriptors) pause accepting with a growing delay and are logged once
// until accepting works again; existing connections go on being served.
//
// Stopping: the listener closes at once, requests already handed to the pool get stop_grace to be
// answered, then run() returns. Handlers still running then are abandoned by run() (see
// running_handlers()).
//
// Thread-safety: construct on any thread; run() on one thread, which becomes the event loop; stop()
// from any thread (not from inside a POSIX signal handler).

#include <cstdint>
#include <memory>

#include "quen_mark/http/application.hpp"
#include "quen_mark/http/server_options.hpp"

namespace quen_mark::http {

class Server {
 public:
  // Binds and listens at once; throws std::system_error when the port cannot be bound.
  // `app` must outlive the server.
  Server(const Application& app, ServerOptions options);
  // Destroy only after run() has returned. Waits for running handlers to finish (so a caller that
  // must end promptly ends the process instead when running_handlers() is not 0); queued ones are
  // dropped unanswered.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (the ephemeral one when Options::port was 0).
  std::uint16_t port() const;
  // Serves on the calling thread until stop(). Call at most once.
  void run();
  // Stops accepting at once and makes run() return once the requests in the pool are answered, or
  // after stop_grace; safe from any thread, also before run() starts.
  void stop();
  // Handlers running on the pool right now. Once run() has returned no new one starts, so a value
  // above 0 then means handlers that outlived the grace.
  std::size_t running_handlers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quen_mark::http
