// Decisions of the Windows layer over numbers Windows hands it: which failed file operations to try
// again, which reparse points are links, whose console window this is. Pure, so every platform
// compiles and tests them; the values are those of the Windows headers, which only the Windows body
// may include.

#include <cstdint>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_SHARING_VIOLATION_CODE = 32;
constexpr std::uint32_t ERROR_LOCK_VIOLATION_CODE = 33;

constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT_VALUE = 0xA0000003;  // a junction
constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK_VALUE = 0xA000000C;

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

}  // namespace quen_mark::platform
