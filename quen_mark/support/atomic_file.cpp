#include "quen_mark/support/atomic_file.hpp"

#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

void write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Ordinary permissions: the files are read by the user's own tools.
  platform::write_file_durably(folder / (random_uuid_hex() + ".tmp"), target, bytes, platform::Publish::replace,
                               platform::FileAccess::ordinary);
}

}  // namespace quen_mark
