// Decisions of the Windows layer over numbers Windows hands it: which failed file operations to try
// again, which reparse points are links, whose console window this is, which process listens on a
// port (from the rows of the IPv4 TCP table). Pure, so every platform compiles and tests them; the
// values are those of the Windows headers, which only the Windows body may include.

#include <array>
#include <cstdint>
#include <cstring>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_SHARING_VIOLATION_CODE = 32;
constexpr std::uint32_t ERROR_LOCK_VIOLATION_CODE = 33;

constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT_VALUE = 0xA0000003;  // a junction
constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK_VALUE = 0xA000000C;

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

bool is_held_file_error(std::uint32_t windows_error, bool lasting_denial) {
  switch (windows_error) {
    case ERROR_SHARING_VIOLATION_CODE:
    case ERROR_LOCK_VIOLATION_CODE:
      return true;
    case ERROR_ACCESS_DENIED_CODE:
      return !lasting_denial;
    default:
      return false;
  }
}

bool is_link_reparse_tag(std::uint32_t reparse_tag) {
  return reparse_tag == IO_REPARSE_TAG_SYMLINK_VALUE || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT_VALUE;
}

bool is_own_console(std::uint32_t console_processes, bool input_is_console) {
  return console_processes == 1 && input_is_console;
}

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
