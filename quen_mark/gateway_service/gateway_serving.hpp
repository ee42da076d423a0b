#pragma once
// Serving the gateway until it is stopped, the same way for the service command line and the
// desktop launcher: the open-file limit raised first, the server on 127.0.0.1 with the gateway's
// settings, and a prompt stop. A stop closes the listener at once and gives requests already being
// handled the server's grace; handlers still running after it are not waited for: the process ends
// with status 0 (the job store's transactions and atomic file writes leave nothing half-written).
//
// Runs on the calling thread, which becomes the server's event loop.

#include <cstdint>
#include <functional>

namespace quen_mark {

struct ImageGateway;

// The port both the service command line and the desktop launcher serve on unless told another.
inline constexpr std::uint16_t DEFAULT_PORT = 5506;

// Receives, once the server is bound, a function that stops it (safe from any thread, any number
// of times, also after serving has ended).
using StopHandoff = std::function<void(std::function<void()> stop)>;

// Serves `gateway` on 127.0.0.1:`port` until stopped. Without `hand_off_stop`, an interrupt
// (SIGINT/SIGTERM; Ctrl+C or closing the console on Windows) stops it. Throws std::system_error
// when the port cannot be bound.
void serve_gateway(const ImageGateway& gateway, std::uint16_t port, const StopHandoff& hand_off_stop = {});

}  // namespace quen_mark
