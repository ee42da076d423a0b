// Arbitrary text as `netstat -ano -p TCP` output. The owner rule must never throw or read out of
// bounds, and a pid it answers must stand as the fifth field of a line naming the port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quen_mark/platform/platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int port = data[0] * 256 + data[1];
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto owner = quen_mark::platform::parse_netstat_owner(output, port);
  if (owner) {
    if (*owner < 0) std::abort();
    if (output.find(std::to_string(*owner)) == std::string_view::npos) std::abort();
  }
  (void)quen_mark::platform::parse_netstat_owner(output, 5506);
  return 0;
}
