#pragma once
// One client connection: reads request heads and bodies under the request guard on its event loop,
// answers there what needs no handler, hands every other request to the worker pool and writes the
// answer back. Internal.
//
// The session keeps itself alive through shared_from_this while an operation is pending. All its
// member functions run on the server's event-loop thread, except answer(), which runs on a pool
// thread and touches no member but loop_ and the context's thread-safe parts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quen_mark/http/application.hpp"
#include "quen_mark/http/body_budget.hpp"
#include "quen_mark/http/body_room_wait.hpp"
#include "quen_mark/http/outgoing.hpp"
#include "quen_mark/http/server_options.hpp"
#include "quen_mark/http/warning_writer.hpp"

namespace quen_mark::http {

class InFlightRequests;

// What every session of one server shares.
struct SessionContext {
  // Constant while the server runs.
  const Application* app = nullptr;
  const ServerOptions* options = nullptr;
  boost::asio::thread_pool* pool = nullptr;  // where handlers run (thread-safe)
  std::string authority;              // "127.0.0.1:port"
  BodyBudget* budget = nullptr;       // bodies in flight (thread-safe)
  InFlightRequests* requests = nullptr;  // dispatched, answer not yet written; stopping (the loop's)
  WarningWriter* warnings = nullptr;     // where warn() hands its lines (thread-safe)
  // Called on the loop when stopping and the last request is answered.
  std::function<void()> drained;

  // Any thread.
  std::atomic<std::size_t> running_handlers{0};
  std::atomic<bool> abandoned{false};  // the loop has stopped: queued handlers must not start

  void warn(const std::string& text) const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, SessionContext& context);
  ~Session();
  void start();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

  void set_deadline(Clock::time_point deadline);
  void wait_for_deadline();
  void on_deadline_timer();
  void wait_for_request();
  void on_first_bytes(boost::beast::error_code ec, std::size_t bytes);
  void read_head();
  void on_head_bytes(boost::beast::error_code ec, std::size_t bytes);
  bool find_head_end(std::size_t& head_size);
  void on_head(std::size_t head_size);
  void reserve_body(const std::optional<std::string>& declared_length);
  void on_wait_over(BodyRoomWait::Outcome outcome, std::uint64_t bytes);
  void carry_out(BodyRoomWait::Outcome outcome);
  void watch_while_waiting();
  void on_watch(boost::beast::error_code ec, std::size_t bytes);
  void start_body();
  void send_continue();
  Clock::time_point body_rate_deadline() const;
  void read_body();
  void on_body_bytes(boost::beast::error_code ec, std::size_t bytes);
  void parse_body();
  // The status that refuses framing held beyond its bound (400 a chunk-size line, 431 trailers); 0 if none.
  int overlong_framing() const;
  void release_body();
  void dispatch(bool body_left_unread);
  void hand_to_pool(Request request, Application::Routing routing, const ReplyContext& reply);
  std::unique_ptr<Outgoing> answer(Application::Routing routing, Request request, const ReplyContext& reply) const;
  std::unique_ptr<Outgoing> outgoing_for(Response response, const ReplyContext& reply,
                                         const std::string& failure) const;
  void on_answer(std::unique_ptr<Outgoing> outgoing);
  void hold_for_answer(std::uint64_t bytes);
  void finish_request();
  void write(std::unique_ptr<Outgoing> outgoing, bool linger);
  void write_step();
  void on_write_step(boost::beast::error_code ec);
  void refuse(int status, const std::string& detail);
  void linger_close();
  void on_linger_read(boost::beast::error_code ec);
  void close();

  // The connection's, for its whole life.
  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor loop_;  // the socket's own; constant
  SessionContext& context_;
  // When the connection closes unless the client has done its part by then (NO_DEADLINE while the
  // server has the next move). The timer may wait for an earlier time than the deadline: it then
  // waits again, so that moving the deadline later, as every request does, never touches the timer.
  Clock::time_point deadline_ = NO_DEADLINE;
  boost::asio::steady_timer deadline_timer_;
  bool timer_waiting_ = false;  // a wait of deadline_timer_ is out
  boost::beast::flat_buffer buffer_;  // read but not yet parsed: a head, framing, the next request
  char drain_[16384];                 // what a lingering close discards

  // The present request's, from its head until its answer is written.
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request request_;                  // from its head until it is dispatched
  Application::Routing routing_;     // the request's, found once from its head
  std::unique_ptr<Outgoing> outgoing_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for the end of the head
  unsigned version_ = 11;    // of the request being answered
  bool linger_ = false;      // close after the answer, draining what the client still sends
  bool expect_continue_ = false;  // the client waits for "100 Continue" before sending the body
  bool in_flight_ = false;        // counted in context_.requests
  std::uint64_t reserved_ = 0;    // this body's (then its answer's) share of the context's budget
  BodyStanding standing_ = BodyStanding::stranger;  // whose body it is, for the budget
  Clock::time_point body_deadline_;
  Clock::time_point body_started_;
  std::uint64_t body_received_ = 0;  // bytes read since body_started_
  bool reading_body_ = false;        // a read of the body is out
  bool body_late_ = false;           // the deadline passed while reading the body: answer 408

  // A wait for room in the budget, from the head until room is granted or the wait ends.
  BodyRoomWait room_wait_;
  bool watching_ = false;  // a read is out while waiting, to see the client leave
  // The wait is over, and the watching read must come back before the body or the refusal.
  std::optional<BodyRoomWait::Outcome> wait_over_;
};

}  // namespace quen_mark::http
