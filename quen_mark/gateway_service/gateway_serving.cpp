#include "quen_mark/gateway_service/gateway_serving.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/platform/platform.hpp"

namespace quen_mark {

namespace {

// Carries a stop request from another thread to the server only while the server exists. The
// server itself stays on the serving thread, which alone destroys it: a stop arriving late must not
// make an interrupt thread the owner that tears it down while the program is ending.
class StopSwitch {
 public:
  explicit StopSwitch(http::Server& server) : server_(&server) {}
  void stop() {
    std::lock_guard lock(mutex_);
    if (server_) server_->stop();
  }
  void disconnect() {
    std::lock_guard lock(mutex_);
    server_ = nullptr;
  }

 private:
  std::mutex mutex_;
  http::Server* server_;
};

}  // namespace

void serve_gateway(const ImageGateway& gateway, std::uint16_t port, const StopHandoff& hand_off_stop) {
  platform::raise_open_file_limit();
  http::Server server(gateway.app, gateway_server_options(port));
  const auto stop_switch = std::make_shared<StopSwitch>(server);
  auto stop = [stop_switch] { stop_switch->stop(); };
  if (hand_off_stop) {
    hand_off_stop(stop);
  } else {
    platform::on_interrupt(stop);
  }
  server.run();
  stop_switch->disconnect();
  if (!hand_off_stop) platform::on_interrupt([] {});
  if (server.running_handlers() > 0) {
    // Destroying the server would wait for handlers that outlived the grace; nothing else remains
    // to be done, so the process ends here.
    std::cout.flush();
    std::cerr.flush();
    platform::end_process_now(0);
  }
}

}  // namespace quen_mark
