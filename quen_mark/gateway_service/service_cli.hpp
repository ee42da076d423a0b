#pragma once
// The service's own command line: `init` prepares a state folder with fresh keys, `serve` runs the
// gateway from it on 127.0.0.1.
//
//   image-gateway [-h] [--state-dir STATE_DIR] [--port PORT] {init,serve}
//
// Usage errors print the usage and the error on `err` and answer 2. Runs on the calling thread;
// `serve` blocks until the server stops.

#include <iosfwd>
#include <string>
#include <vector>

#include "quen_mark/gateway_service/gateway_serving.hpp"

namespace quen_mark {

inline constexpr const char* SERVICE_PROGRAM = "image-gateway";
inline constexpr const char* SERVICE_DESCRIPTION = "Image-only API for logged-in browser workers";

// What `serve` does once the server is bound, with a function that stops it. The default hands that
// function to platform::on_interrupt, so SIGINT/SIGTERM stop the server.
using OnServing = StopHandoff;

// Parses `args` (without the program name) and runs the action. Answers 0, or 2 for a usage error.
// The errors with which an action fails propagate: an existing credentials.json at `init` is a
// std::filesystem::filesystem_error with std::errc::file_exists naming the file.
int run_service_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const OnServing& on_serving = {});

// run_service_command with every error reported on `err` and answered as status 1.
int service_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const OnServing& on_serving = {});

}  // namespace quen_mark
