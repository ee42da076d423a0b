// The parts of the platform layer that the standard library does the same way on every system.

#include <filesystem>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace fs = std::filesystem;

void set_owner_only_permissions(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace quen_mark::platform
