// The bare limit for the gateway's HTTP layer: a minimal Beast server on 127.0.0.1 that answers
// every request with the bytes of the gateway's GET /health answer (same status, fields and body),
// keep-alive, no routing, no guard, no worker pool. One event-loop thread unless THREADS says
// more; each connection stays on one strand, so threads only share the acceptor.
//
//   minimal_server PORT [THREADS]      (stops on SIGINT or SIGTERM)

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* HEALTH_BODY = R"({"status":"ok","service":"dodur-ivud-izovuza"})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  void do_read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_read(error);
    });
  }

 private:
  void on_read(beast::error_code error) {
    if (error) return;  // end of stream or a broken connection: the session ends
    response_ = http::response<http::string_body>(http::status::ok, request_.version());
    response_.set(http::field::content_type, "application/json");
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.body() = HEALTH_BODY;
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code write_error, std::size_t) {
      self->on_write(write_error);
    });
  }

  void on_write(beast::error_code error) {
    if (error || !response_.keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    do_read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, unsigned short port) : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), port}) {}

  void do_accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
      if (!error) std::make_shared<Session>(std::move(socket))->do_read();
      self->do_accept();
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc == 3 ? std::atoi(argv[2]) : 1;
  if (argc < 2 || argc > 3 || threads < 1) {
    std::cerr << "usage: minimal_server PORT [THREADS]\n";
    return 2;
  }
  asio::io_context io(threads);
  std::make_shared<Listener>(io, static_cast<unsigned short>(std::atoi(argv[1])))->do_accept();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  std::vector<std::thread> others;
  for (int n = 1; n < threads; ++n) others.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : others) thread.join();
  return 0;
}
