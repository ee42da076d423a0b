#include "quen_mark/job_store/upload_leftovers.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t ID_LENGTH = 32;  // a random UUID in lowercase hexadecimal

bool is_lowercase_hex_id(std::string_view name) { return is_lower_hex(name, ID_LENGTH); }

bool is_temporary_name(const std::string& name) {
  return name.ends_with(".tmp") && is_lowercase_hex_id(std::string_view(name).substr(0, name.size() - 4));
}

bool is_removed_name(const std::string& name) {
  return name.ends_with(REMOVED_SUFFIX) &&
         is_lowercase_hex_id(std::string_view(name).substr(0, name.size() - REMOVED_SUFFIX.size()));
}

bool is_plain(const fs::directory_entry& entry, fs::file_type type) {
  std::error_code error;
  return entry.symlink_status(error).type() == type && !error;
}

// Calls `visit` with each entry of `folder`, stopping quietly at the first error.
template <class Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) visit(*it);
}

// Answers whether anything was removed.
bool remove_temporary_files(const fs::path& job_folder) {
  bool removed = false;
  for_each_entry(job_folder, [&removed](const fs::directory_entry& entry) {
    if (!is_plain(entry, fs::file_type::regular) || !is_temporary_name(entry.path().filename().string())) return;
    std::error_code error;
    removed = fs::remove(entry.path(), error) || removed;
  });
  return removed;
}

}  // namespace

void remove_upload_leftovers(const fs::path& images_root) {
  for_each_entry(images_root, [](const fs::directory_entry& entry) {
    if (is_plain(entry, fs::file_type::regular) && is_removed_name(entry.path().filename().string())) {
      std::error_code error;
      fs::remove(entry.path(), error);  // a removed picture moved aside while it was being downloaded
      return;
    }
    if (!is_plain(entry, fs::file_type::directory) || !is_lowercase_hex_id(entry.path().filename().string())) return;
    // A folder that held only leftovers would otherwise stay for good: the expiry removes job
    // folders only together with their result image.
    std::error_code error;
    if (remove_temporary_files(entry.path())) fs::remove(entry.path(), error);  // goes only when empty
  });
}

}  // namespace quen_mark
