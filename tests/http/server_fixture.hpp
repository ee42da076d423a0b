#pragma once
// Starts the real server in the test process on an ephemeral loopback port, serving an
// application the test builds; stops it when the fixture ends.

#include <memory>
#include <thread>

#include "quen_mark/http/server.hpp"

namespace quen_mark::testing {

class RunningServer {
 public:
  RunningServer(const http::Application& app, http::ServerOptions options)
      : server_(std::make_unique<http::Server>(app, std::move(options))), thread_([this] { server_->run(); }) {}
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace quen_mark::testing
