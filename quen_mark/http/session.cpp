#include "quen_mark/http/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "quen_mark/http/body_budget.hpp"
#include "quen_mark/http/in_flight_requests.hpp"
#include "quen_mark/http/request_guard.hpp"
#include "quen_mark/http/url_text.hpp"
#include "quen_mark/support/json_text.hpp"

namespace quen_mark::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t READ_CHUNK = 16 * 1024;
// A body is read a larger piece at a time: the parser takes each piece whole.
constexpr std::size_t BODY_READ_CHUNK = 64 * 1024;
// What the parser may keep of a chunked body that is not body bytes, while it waits for the line or
// section to end. A chunk-size line is a few hex digits; its extensions have no use here, so a little
// room for them is plenty. Trailer fields, which nothing here needs either, get a quarter of a head.
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 1024;
constexpr std::size_t MAX_TRAILER_BYTES = 16 * 1024;
// How long a refused client may go on sending before the connection is dropped under it.
constexpr auto LINGER_TIME = std::chrono::seconds(3);
// The answer to a body that waited for room in the budget longer than the server allows.
constexpr int BUSY_STATUS = 503;
constexpr const char* BUSY_DETAIL = "Server busy, try again later";

std::string detail_json(const std::string& detail) {
  Json value = Json::object();
  value["detail"] = detail;
  return compact_json(value);
}

std::string_view data_view(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The version to answer a refusal in, read from the request line when the parser has not run.
unsigned request_line_version(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  return line.ends_with("HTTP/1.0") ? 10 : 11;
}

std::optional<std::string> first_field(const bhttp::request<bhttp::string_body>& message, bhttp::field name) {
  const auto found = message.find(name);
  if (found == message.end()) return std::nullopt;
  return std::string(found->value());
}

HeaderList header_list(const bhttp::request<bhttp::string_body>& message) {
  HeaderList headers;
  headers.reserve(16);
  for (const auto& field : message) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

// The request of a head; its body comes later.
Request request_of(const bhttp::request<bhttp::string_body>& message, const std::string& authority) {
  const std::string_view target(message.target().data(), message.target().size());
  Request request =
      Request::from_target(std::string(message.method_string()), origin_form(target), header_list(message));
  request.server_authority = authority;
  return request;
}

}  // namespace

void SessionContext::warn(const std::string& text) const {
  if (options->log_level <= LogLevel::warning) warnings->write("WARNING: " + text);
}

Session::Session(tcp::socket socket, SessionContext& context)
    : socket_(std::move(socket)),
      loop_(socket_.get_executor()),
      context_(context),
      deadline_timer_(loop_),
      room_wait_(loop_, *context.budget) {}

Session::~Session() { release_body(); }

void Session::start() { wait_for_request(); }

void Session::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline != NO_DEADLINE && (!timer_waiting_ || deadline < deadline_timer_.expiry())) wait_for_deadline();
}

void Session::wait_for_deadline() {
  timer_waiting_ = true;
  deadline_timer_.expires_at(deadline_);
  // The timer does not keep the session alive: a session that ends destroys its timer.
  deadline_timer_.async_wait([session = weak_from_this()](beast::error_code ec) {
    if (const auto self = session.lock(); self && !ec) self->on_deadline_timer();
  });
}

void Session::on_deadline_timer() {
  // A wait that had already ended when the deadline moved earlier comes here too: it decides by the
  // deadline in force, and a second wait still out does no harm.
  timer_waiting_ = false;
  if (deadline_ == NO_DEADLINE) return;
  if (Clock::now() < deadline_) return wait_for_deadline();
  if (reading_body_) {
    // The read is stopped first; its handler answers.
    body_late_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  close();
}

void Session::wait_for_request() {
  if (context_.requests->stopping()) return close();
  parser_.reset();
  outgoing_.reset();
  scanned_ = 0;
  if (buffer_.size() > 0) {
    set_deadline(Clock::now() + context_.options->head_timeout);
    return read_head();
  }
  set_deadline(Clock::now() + context_.options->idle_timeout);
  socket_.async_read_some(buffer_.prepare(READ_CHUNK),
                          beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
}

void Session::on_first_bytes(beast::error_code ec, std::size_t bytes) {
  if (ec) return close();
  buffer_.commit(bytes);
  set_deadline(Clock::now() + context_.options->head_timeout);
  read_head();
}

void Session::read_head() {
  std::size_t head_size = 0;
  if (find_head_end(head_size)) return on_head(head_size);
  if (buffer_.size() >= MAX_HEAD_BYTES) return refuse(431, "");
  socket_.async_read_some(buffer_.prepare(READ_CHUNK),
                          beast::bind_front_handler(&Session::on_head_bytes, shared_from_this()));
}

void Session::on_head_bytes(beast::error_code ec, std::size_t bytes) {
  if (ec) return close();
  buffer_.commit(bytes);
  read_head();
}

bool Session::find_head_end(std::size_t& head_size) {
  // Blank lines before a request line are tolerated, as HTTP/1.1 allows.
  while (data_view(buffer_).starts_with("\r\n")) {
    buffer_.consume(2);
    scanned_ = 0;
  }
  const std::string_view data = data_view(buffer_);
  const auto end = data.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    scanned_ = data.size();
    return false;
  }
  head_size = end + 4;
  return true;
}

void Session::on_head(std::size_t head_size) {
  const std::string_view head = data_view(buffer_).substr(0, head_size);
  version_ = request_line_version(head);
  if (head_size > MAX_HEAD_BYTES) return refuse(431, "");
  // The guard judges the raw fields, before the strict parser could refuse them in its own way.
  const RawHead raw = read_raw_head(head);
  // A folded line, or two Host fields, leave no one head to judge.
  if (raw.folded_lines || raw.host_fields > 1) return refuse(400, "");
  if (!is_loopback_host(raw.host)) return refuse(403, "Loopback host required");
  if (!declared_length_fits(raw.content_length, context_.options->body_limit)) {
    return refuse(413, "Request too large");
  }
  if (!transfer_coding_frames_body(raw.transfer_encoding)) return refuse(400, "");
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
  parser_->body_limit(context_.options->body_limit);
  beast::error_code ec;
  const std::size_t used = parser_->put(net::buffer(buffer_.data().data(), head_size), ec);
  if (ec || !parser_->is_header_done()) return refuse(400, "");
  buffer_.consume(used);
  version_ = parser_->get().version() == 10 ? 10 : 11;
  request_ = request_of(parser_->get(), context_.authority);
  routing_ = context_.app->route(request_);
  if (parser_->is_done()) return dispatch(false);
  // The guard never reads the body of another method: routing answers without it.
  if (!counts_body(raw.method)) return dispatch(true);
  expect_continue_ = version_ == 11 && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
  reserve_body(parser_->chunked() ? std::nullopt : raw.content_length);
}

void Session::reserve_body(const std::optional<std::string>& declared_length) {
  // A body of unknown length may grow to the limit: it reserves all of it until it is complete.
  std::uint64_t bytes = context_.options->body_limit;
  if (declared_length) {
    // Already checked to be digits within the limit; leading zeros are all std::from_chars meets.
    std::from_chars(declared_length->data(), declared_length->data() + declared_length->size(), bytes);
  }
  // The key check has read the head alone: a client without a key cannot take the room of those with one.
  standing_ = Application::passes_key_check(routing_) ? BodyStanding::keyed : BodyStanding::stranger;
  // The wait has its own limit; the deadline is for a client that holds up the server.
  set_deadline(NO_DEADLINE);
  const bool granted = room_wait_.begin(standing_, bytes, context_.options->body_wait, shared_from_this(),
                                        [this, bytes](BodyRoomWait::Outcome outcome) { on_wait_over(outcome, bytes); });
  if (granted) {
    reserved_ = bytes;
    return start_body();
  }
  watch_while_waiting();
}

void Session::on_wait_over(BodyRoomWait::Outcome outcome, std::uint64_t bytes) {
  if (outcome == BodyRoomWait::Outcome::granted) reserved_ = bytes;
  // The read watching the connection is stopped first; its handler then carries the outcome out.
  if (watching_) {
    wait_over_ = outcome;
    beast::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  carry_out(outcome);
}

void Session::carry_out(BodyRoomWait::Outcome outcome) {
  wait_over_.reset();
  if (outcome == BodyRoomWait::Outcome::granted) return start_body();
  refuse(BUSY_STATUS, BUSY_DETAIL);
}

void Session::watch_while_waiting() {
  // A client that leaves while its body waits must not keep its connection: the connection is read
  // meanwhile, so its end is seen at once. What arrives is the body's start, kept for the parser; past
  // one read's worth the connection is left unread, and such a client is seen when the wait ends.
  if (buffer_.size() >= READ_CHUNK) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(READ_CHUNK - buffer_.size()),
                          beast::bind_front_handler(&Session::on_watch, shared_from_this()));
}

void Session::on_watch(beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  buffer_.commit(bytes);
  if (wait_over_) return carry_out(*wait_over_);
  if (!room_wait_.waiting()) return;  // closed meanwhile
  if (!ec) return watch_while_waiting();
  // The client has gone, or its connection broke: its body can never arrive.
  close();
}

void Session::start_body() {
  body_started_ = Clock::now();
  body_received_ = 0;
  body_deadline_ = body_started_ + context_.options->body_deadline;
  if (expect_continue_) return send_continue();
  // The body's start may already be here, read with the head or while waiting.
  parse_body();
}

void Session::send_continue() {
  static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  set_deadline(std::min(Clock::now() + context_.options->io_timeout, body_deadline_));
  net::async_write(socket_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->parse_body();
                   });
}

Session::Clock::time_point Session::body_rate_deadline() const {
  const std::uint64_t rate = context_.options->body_min_rate;
  if (rate == 0) return NO_DEADLINE;
  const std::chrono::nanoseconds earned(body_received_ * std::nano::den / rate);
  return body_started_ + context_.options->body_grace + earned;
}

void Session::read_body() {
  // Each pause is bounded, and so is the whole body: a steady trickle cannot hold its share forever,
  // nor, after a short grace, a trickle slower than the least rate.
  set_deadline(std::min({Clock::now() + context_.options->io_timeout, body_deadline_, body_rate_deadline()}));
  reading_body_ = true;
  socket_.async_read_some(buffer_.prepare(BODY_READ_CHUNK),
                          beast::bind_front_handler(&Session::on_body_bytes, shared_from_this()));
}

void Session::on_body_bytes(beast::error_code ec, std::size_t bytes) {
  reading_body_ = false;
  // Too slow: answered once, and its room goes to the next body.
  if (body_late_) return refuse(408, "");
  // The client left or the connection broke before the body was whole: nobody waits for an answer.
  if (ec) return close();
  buffer_.commit(bytes);
  body_received_ += bytes;
  parse_body();
}

void Session::parse_body() {
  // The parser is fed here rather than by Beast's read, which would go on reading for as long as the
  // parser needs more, keeping every byte of a line that never ends.
  while (buffer_.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    // The parser checks each declared length and chunk size against the limit before taking the
    // bytes, so at most body_limit bytes are ever held.
    if (ec == bhttp::error::body_limit) return refuse(413, "Request too large");
    // Anything else is a malformed body (a bad chunk), the client's fault.
    if (ec) return refuse(400, "");
  }
  if (!parser_->is_done()) {
    if (const int status = overlong_framing(); status != 0) return refuse(status, "");
    return read_body();
  }
  // A chunked body reserved the whole limit; only what arrived stays held.
  const std::uint64_t size = parser_->get().body().size();
  if (size < reserved_) {
    context_.budget->release(standing_, reserved_ - size);
    reserved_ = size;
  }
  dispatch(false);
}

int Session::overlong_framing() const {
  // What the parser leaves unread is framing it waits to see the end of: a chunk-size line (after
  // the line end of the chunk before it), or, once the last chunk's line is whole, the trailer section.
  std::string_view pending = data_view(buffer_);
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const auto line_end = pending.find("\r\n");
  if (line_end == std::string_view::npos) return pending.size() > MAX_CHUNK_LINE_BYTES ? 400 : 0;
  return pending.size() - line_end > MAX_TRAILER_BYTES ? 431 : 0;
}

void Session::release_body() {
  if (reserved_ == 0) return;
  context_.budget->release(standing_, reserved_);
  reserved_ = 0;
}

void Session::dispatch(bool body_left_unread) {
  if (!context_.requests->begin_request()) return close();
  in_flight_ = true;
  auto message = parser_->release();
  parser_.reset();
  ReplyContext reply;
  reply.version = version_;
  // The unread body still follows on the connection: it must never be read as the next request.
  reply.keep_alive = message.keep_alive() && !body_left_unread;
  reply.head = message.method_string() == "HEAD";
  reply.range = first_field(message, bhttp::field::range);
  reply.if_range = first_field(message, bhttp::field::if_range);
  Request request = std::move(request_);
  Application::Routing routing = std::move(routing_);
  request.raw_body = std::move(message.body());
  // Fields after a chunked body join the head's in the parser's message, and count as they do: the
  // request takes them all and is routed again.
  if (std::distance(message.begin(), message.end()) != static_cast<std::ptrdiff_t>(request.headers.size())) {
    request.headers = header_list(message);
    routing = context_.app->route(request);
  }
  set_deadline(NO_DEADLINE);
  std::string failure;
  if (std::optional<Response> at_once = context_.app->answer_without_handler(routing, request, &failure)) {
    return on_answer(outgoing_for(std::move(*at_once), reply, failure));
  }
  hand_to_pool(std::move(request), std::move(routing), reply);
}

void Session::hand_to_pool(Request request, Application::Routing routing, const ReplyContext& reply) {
  net::post(*context_.pool, [self = shared_from_this(), request = std::move(request), routing = std::move(routing),
                             reply]() mutable {
    SessionContext& context = self->context_;
    // Counted before the check, so that whoever sees `abandoned` set and the count at 0 knows no
    // handler can still start.
    ++context.running_handlers;
    if (context.abandoned) {
      --context.running_handlers;
      return;
    }
    auto outgoing = self->answer(std::move(routing), std::move(request), reply);
    // Done before the answer is handed over: once the loop has written it, the server may finish
    // its stop and must then find no handler still counted.
    --context.running_handlers;
    const net::any_io_executor loop = self->loop_;
    net::post(loop, [self = std::move(self), outgoing = std::move(outgoing)]() mutable {
      self->on_answer(std::move(outgoing));
    });
  });
}

std::unique_ptr<Outgoing> Session::answer(Application::Routing routing, Request request,
                                          const ReplyContext& reply) const {
  std::string failure;
  Response response = context_.app->handle(std::move(routing), std::move(request), &failure);
  return outgoing_for(std::move(response), reply, failure);
}

std::unique_ptr<Outgoing> Session::outgoing_for(Response response, const ReplyContext& reply,
                                                const std::string& failure) const {
  if (!failure.empty()) context_.warn("Unexpected error while answering a request: " + failure);
  try {
    return make_outgoing(std::move(response), reply);
  } catch (const std::exception& error) {
    context_.warn(std::string("Could not build the answer: ") + error.what());
    return make_outgoing(Response::internal_error(), reply);
  }
}

void Session::on_answer(std::unique_ptr<Outgoing> outgoing) {
  hold_for_answer(outgoing->held_bytes());
  const bool linger = !outgoing->keep_alive() || context_.requests->stopping();
  write(std::move(outgoing), linger);
}

void Session::hold_for_answer(std::uint64_t bytes) {
  // The handler is done with the body, but an answer as large may follow it (a 422 echoes its
  // input): the answer takes the body's share until written, or a client that never reads would let
  // the next large body in beside it. Requests without a body have small answers, or files.
  if (reserved_ == 0) return;
  if (bytes < reserved_) {
    context_.budget->release(standing_, reserved_ - bytes);
  } else {
    context_.budget->add(standing_, bytes - reserved_);
  }
  reserved_ = bytes;
}

void Session::finish_request() {
  if (!in_flight_) return;
  in_flight_ = false;
  if (context_.requests->end_request()) context_.drained();
}

void Session::write(std::unique_ptr<Outgoing> outgoing, bool linger) {
  outgoing_ = std::move(outgoing);
  linger_ = linger;
  write_step();
}

void Session::write_step() {
  set_deadline(Clock::now() + context_.options->io_timeout);
  outgoing_->async_write_some(socket_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_write_step(ec);
  });
}

void Session::on_write_step(beast::error_code ec) {
  if (ec) {
    finish_request();
    return close();
  }
  if (!outgoing_->done()) return write_step();
  // Written: the answer's share goes to the next waiting connection.
  outgoing_.reset();
  release_body();
  finish_request();
  if (linger_) return linger_close();
  wait_for_request();
}

void Session::refuse(int status, const std::string& detail) {
  parser_.reset();
  release_body();
  if (status == 403 || status == 413 || status == BUSY_STATUS) {
    return write(make_refusal(status, "application/json", detail_json(detail), version_), true);
  }
  if (status == 400) return write(make_refusal(400, "text/plain; charset=utf-8", "Bad Request", version_), true);
  write(make_refusal(status, "", "", version_), true);
}

void Session::linger_close() {
  // Closing with unread bytes would reset the connection and could destroy the answer before the
  // client reads it: stop sending, then discard what still arrives, for a bounded time.
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(Clock::now() + LINGER_TIME);
  socket_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_linger_read(ec);
  });
}

void Session::on_linger_read(beast::error_code ec) {
  if (ec) return close();
  socket_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_linger_read(ec);
  });
}

void Session::close() {
  room_wait_.cancel();
  wait_over_.reset();
  deadline_ = NO_DEADLINE;
  release_body();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quen_mark::http
