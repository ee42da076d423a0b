#include "quen_mark/http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <iostream>

#include "quen_mark/http/session.hpp"

namespace quen_mark::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Server::Impl {
  Impl(const Application& app, ServerOptions server_options);
  void accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);

  ServerOptions options;
  net::io_context loop{1};
  net::thread_pool pool;
  tcp::acceptor acceptor{loop};
  net::signal_set signals{loop};
  SessionContext context;
};

Server::Impl::Impl(const Application& app, ServerOptions server_options)
    : options(std::move(server_options)), pool(options.pool_threads == 0 ? 1 : options.pool_threads) {
  const tcp::endpoint endpoint(net::ip::make_address(LISTEN_ADDRESS), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  context.app = &app;
  context.options = &options;
  context.pool = pool.get_executor();
  context.loop = loop.get_executor();
  context.authority = std::string(LISTEN_ADDRESS) + ":" + std::to_string(acceptor.local_endpoint().port());
  for (const int signal : options.stop_signals) signals.add(signal);
  if (!options.stop_signals.empty()) {
    signals.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) loop.stop();
    });
  }
  accept();
}

void Server::Impl::accept() {
  acceptor.async_accept(loop, [this](boost::system::error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void Server::Impl::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or a connection reset before it was taken: the listener goes on.
    context.warn("Could not accept a connection: " + ec.message());
  } else {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), context)->start();
  }
  accept();
}

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  // Handlers already running finish; queued ones are dropped. Their answers are posted to a loop
  // that no longer runs and are destroyed with it.
  impl_->loop.stop();
  impl_->pool.stop();
  impl_->pool.join();
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  while (true) {
    try {
      impl_->loop.run();
      return;
    } catch (const std::exception& error) {
      impl_->context.warn(std::string("Unexpected error in the event loop: ") + error.what());
    }
  }
}

void Server::stop() { impl_->loop.stop(); }

}  // namespace quen_mark::http
