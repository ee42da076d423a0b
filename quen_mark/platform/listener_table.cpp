// The owner rule over the rows of Windows' IPv4 TCP table. Pure, so every platform compiles and tests it.

#include <array>
#include <cstring>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t ANY_ADDRESS = 0;        // 0.0.0.0

// The field's bytes as they lie in memory, which is the order the network gives them.
std::array<unsigned char, 4> bytes_of(std::uint32_t field) {
  std::array<unsigned char, 4> bytes{};
  std::memcpy(bytes.data(), &field, bytes.size());
  return bytes;
}

std::uint32_t address_of(const TcpTableRow& row) {
  const auto b = bytes_of(row.local_address);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

int port_of(const TcpTableRow& row) {
  const auto b = bytes_of(row.local_port);
  return (b[0] << 8) | b[1];
}

}  // namespace

std::optional<long long> listener_owner(const std::vector<TcpTableRow>& rows, int port) {
  std::optional<long long> any_address_owner;
  for (const TcpTableRow& row : rows) {
    if (row.state != TCP_STATE_LISTEN || port_of(row) != port) continue;
    const std::uint32_t address = address_of(row);
    if (address == LOOPBACK) return row.owner_pid;
    if (address == ANY_ADDRESS && !any_address_owner) any_address_owner = row.owner_pid;
  }
  return any_address_owner;
}

}  // namespace quen_mark::platform
