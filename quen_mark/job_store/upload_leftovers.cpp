#include "quen_mark/job_store/upload_leftovers.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quen_mark/job_store/rows.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t ID_LENGTH = 32;  // a random UUID in lowercase hexadecimal
constexpr std::array<std::string_view, 3> PICTURE_EXTENSIONS = {".png", ".jpg", ".webp"};

bool is_lowercase_hex_id(std::string_view name) { return is_lower_hex(name, ID_LENGTH); }

// "<id>" followed by one of `extensions`.
template <std::size_t N>
bool is_id_with(std::string_view name, const std::array<std::string_view, N>& extensions) {
  for (const std::string_view extension : extensions) {
    if (name.ends_with(extension) && is_lowercase_hex_id(name.substr(0, name.size() - extension.size()))) return true;
  }
  return false;
}

bool is_temporary_name(std::string_view name) { return is_id_with(name, std::array<std::string_view, 1>{".tmp"}); }

bool is_picture_name(std::string_view name) { return is_id_with(name, PICTURE_EXTENSIONS); }

bool is_removed_name(std::string_view name) { return is_id_with(name, std::array<std::string_view, 1>{REMOVED_SUFFIX}); }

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

// Removes the regular files of `folder` that `unwanted` picks by name; answers whether any went.
template <class Unwanted>
bool remove_files(const fs::path& folder, Unwanted unwanted) {
  bool removed = false;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    if (!is_plain(entry, fs::file_type::regular) || !unwanted(entry.path().filename().string())) return;
    std::error_code error;
    removed = fs::remove(entry.path(), error) || removed;
  });
  return removed;
}

// The result image the job's row names, as a resolved path; none when it names none.
std::optional<fs::path> named_picture(const fs::path& root, Db& db, const std::string& job_id) {
  static const std::string sql = "SELECT " + row_columns<JobRow>() + " FROM jobs WHERE id = ?";
  const auto row = read_first<JobRow>(db, sql, {job_id});
  if (!row || !row->image_path || row->image_path->empty()) return std::nullopt;
  std::error_code error;
  fs::path named = fs::weakly_canonical(root / fs::path(*row->image_path), error);
  // A name that cannot be resolved keeps every picture of the folder: nothing is removed on a guess.
  if (error) return fs::path();
  return named;
}

bool is_named(const std::optional<fs::path>& named, const fs::path& file) {
  if (!named) return false;
  if (named->empty()) return true;
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(file, error);
  return error || resolved == *named;
}

}  // namespace

void remove_upload_leftovers(const fs::path& root, Db& db) {
  for_each_entry(root / "images", [&](const fs::directory_entry& entry) {
    const std::string job_id = entry.path().filename().string();
    if (is_plain(entry, fs::file_type::regular) && is_removed_name(job_id)) {
      std::error_code error;
      fs::remove(entry.path(), error);  // a removed picture moved aside while it was being downloaded
      return;
    }
    // std::filesystem does not see a junction on Windows; what lies behind a link is not the store's.
    if (!is_plain(entry, fs::file_type::directory) || !is_lowercase_hex_id(job_id) || platform::is_link(entry.path())) {
      return;
    }
    const std::optional<fs::path> named = named_picture(root, db, job_id);
    const bool removed = remove_files(entry.path(), [&](const std::string& name) {
      return is_temporary_name(name) || (is_picture_name(name) && !is_named(named, entry.path() / name));
    });
    // A folder that held only leftovers would otherwise stay for good: the expiry removes job
    // folders only together with their result image.
    std::error_code error;
    if (removed) fs::remove(entry.path(), error);  // goes only when empty
  });
  remove_files(root / "references", [](const std::string& name) { return is_temporary_name(name); });
}

}  // namespace quen_mark
