#include "quen_mark/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <iostream>

#include "quen_mark/http/body_budget.hpp"
#include "quen_mark/http/in_flight_requests.hpp"
#include "quen_mark/http/session.hpp"
#include "quen_mark/platform/platform.hpp"

namespace quen_mark::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accept failures (out of descriptors, mostly) persist until some connection closes: retrying at
// once would spin a core. The pause starts short, so one reset connection costs almost nothing.
constexpr std::chrono::milliseconds FIRST_ACCEPT_PAUSE{10};
constexpr std::chrono::milliseconds LONGEST_ACCEPT_PAUSE{1000};

// Small bodies get room for this many of their largest size; real ones are mostly far smaller.
constexpr std::uint64_t SMALL_BODIES_IN_THEIR_ROOM = 16;

BodyBudget::Shares body_shares(const ServerOptions& options) {
  BodyBudget::Shares shares;
  shares.small_body = std::min(options.small_body, options.body_limit);
  shares.small_room = SMALL_BODIES_IN_THEIR_ROOM * shares.small_body;
  const std::uint64_t one_body = options.body_limit + shares.small_room;
  shares.capacity = options.body_budget == 0 ? one_body + options.body_limit : std::max(options.body_budget, one_body);
  shares.stranger_share = options.body_limit;
  return shares;
}

}  // namespace

// What sessions reach through their context as they run and as they end. It is a base of
// Server::Impl so that the language, not the order of members, makes it outlive everything that can
// own a session: a base is built before the members of the class made from it and destroyed after
// them.
struct SharedBySessions {
  explicit SharedBySessions(ServerOptions server_options)
      : options(std::move(server_options)), budget(body_shares(options)) {}

  ServerOptions options;
  BodyBudget budget;
  InFlightRequests requests;
  WarningWriter warnings{std::cerr};
  SessionContext context;
};

// The pool's queued handlers and the loop's pending ones own sessions. Torn down in reverse order of
// declaration: the pool goes before the loop, whose sockets its queued handlers hold.
struct Server::Impl : SharedBySessions {
  Impl(const Application& app, ServerOptions server_options);
  void accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);
  void pause_accepting(const boost::system::error_code& ec);
  void begin_stop();
  void finish_stop();

  // One thread runs it: a connection never needs a strand.
  net::io_context loop{1};
  net::thread_pool pool;
  tcp::acceptor acceptor{loop};
  net::steady_timer accept_retry{loop};
  net::steady_timer grace{loop};
  std::chrono::milliseconds accept_pause{0};  // zero while accepting works
  std::uint16_t bound_port = 0;               // kept: the acceptor closes when stopping
};

Server::Impl::Impl(const Application& app, ServerOptions server_options)
    : SharedBySessions(std::move(server_options)),
      pool(std::max<std::size_t>(options.pool_threads, 1)) {
  const tcp::endpoint endpoint(net::ip::make_address(LISTEN_ADDRESS), options.port);
  acceptor.open(endpoint.protocol());
  platform::prepare_listening_socket(static_cast<std::intptr_t>(acceptor.native_handle()));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  bound_port = acceptor.local_endpoint().port();
  context.app = &app;
  context.options = &options;
  context.pool = &pool;
  context.authority = std::string(LISTEN_ADDRESS) + ":" + std::to_string(bound_port);
  context.budget = &budget;
  context.requests = &requests;
  context.warnings = &warnings;
  context.drained = [this] { finish_stop(); };
  accept();
}

void Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void Server::Impl::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || requests.stopping()) return;
  if (ec) return pause_accepting(ec);
  accept_pause = std::chrono::milliseconds(0);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), context)->start();
  accept();
}

void Server::Impl::pause_accepting(const boost::system::error_code& ec) {
  if (accept_pause.count() == 0) {
    context.warn("Cannot accept connections (" + ec.message() + "); retrying with a growing pause until it works");
  }
  accept_pause = accept_pause.count() == 0 ? FIRST_ACCEPT_PAUSE : std::min(accept_pause * 2, LONGEST_ACCEPT_PAUSE);
  accept_retry.expires_after(accept_pause);
  accept_retry.async_wait([this](boost::system::error_code wait_error) {
    if (!wait_error && !requests.stopping()) accept();
  });
}

void Server::Impl::begin_stop() {
  if (requests.stopping()) return;
  const bool idle = requests.begin_stop();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Connections waiting for room have no body read: they are dropped, and close when the loop ends.
  budget.drop_waiters();
  if (idle) return finish_stop();
  grace.expires_after(options.stop_grace);
  grace.async_wait([this](boost::system::error_code ec) {
    if (!ec) finish_stop();
  });
}

void Server::Impl::finish_stop() {
  grace.cancel();
  context.abandoned = true;
  loop.stop();
}

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  // Handlers already running finish; queued ones are dropped. Their answers are posted to a loop
  // that no longer runs and are destroyed with it.
  impl_->context.abandoned = true;
  impl_->loop.stop();
  impl_->pool.stop();
  impl_->pool.join();
  // Waiting connections hold sockets of the loop: they must go before the loop does.
  impl_->budget.drop_waiters();
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::run() {
  for (;;) {
    try {
      impl_->loop.run();
      return;
    } catch (const std::exception& error) {
      // One request's failure must not end the server: the loop goes on.
      impl_->context.warn(std::string("Unexpected error in the event loop: ") + error.what());
    }
  }
}

void Server::stop() {
  net::post(impl_->loop, [impl = impl_.get()] { impl->begin_stop(); });
}

std::size_t Server::running_handlers() const { return impl_->context.running_handlers.load(); }

}  // namespace quen_mark::http
