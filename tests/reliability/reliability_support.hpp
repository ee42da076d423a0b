#pragma once
// What the reliability tests and benchmarks share: a gateway child served from a folder of its own,
// run lengths read from the environment, the key fields of a request, and problem lists for a
// failure message.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/gateway_process.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {

// The whole number in environment variable `name`, at least 1; `fallback` when it is unset or empty.
inline int count_from_environment(const char* name, int fallback) {
  const char* given = std::getenv(name);
  return given && *given ? std::max(1, std::atoi(given)) : fallback;
}

// `lines`, one a line and indented, for a failure message.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

// `more` with the Authorization field that carries `key`.
inline HttpFields with_key(const std::string& key, HttpFields more = {}) {
  more.emplace_back("Authorization", "Bearer " + key);
  return more;
}

// A gateway child (`program`, by default this build's) on a fresh temporary folder (state/ and its
// output in gateway.log): `init`, then `serve` on a free port. The folder is a base so that it is
// made before the gateway and removed after it.
class ServedGateway : private TempDir, public GatewayProcess {
 public:
  explicit ServedGateway(std::filesystem::path program = gateway_program())
      : GatewayProcess(TempDir::path() / "state", TempDir::path() / "gateway.log", std::move(program)) {
    init();
    start();
  }
};

}  // namespace quen_mark::testing
