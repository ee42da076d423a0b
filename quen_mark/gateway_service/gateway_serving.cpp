#include "quen_mark/gateway_service/gateway_serving.hpp"

#include <iostream>
#include <memory>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark {

void serve_gateway(const ImageGateway& gateway, std::uint16_t port, const StopHandoff& hand_off_stop) {
  platform::raise_open_file_limit();
  // Shared with the stop function: an interrupt thread may still hold a copy after serving ends.
  const auto server = std::make_shared<http::Server>(gateway.app, gateway_server_options(port));
  auto stop = [server] { server->stop(); };
  if (hand_off_stop) {
    hand_off_stop(stop);
  } else {
    platform::on_interrupt(stop);
  }
  server->run();
  if (!hand_off_stop) platform::on_interrupt([] {});
  if (server->running_handlers() > 0) {
    // Destroying the server would wait for handlers that outlived the grace; nothing else remains
    // to be done, so the process ends here.
    std::cout.flush();
    std::cerr.flush();
    platform::end_process_now(0);
  }
}

}  // namespace quen_mark
