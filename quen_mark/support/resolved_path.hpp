#pragma once
// One spelling for a place in the file system, so that paths compare by component.

#include <filesystem>

namespace quen_mark {

// Absolute, with every link, "." and ".." resolved as far as the path exists and the tail that does
// not exist yet kept as written; separators in the platform's preferred form. A trailing separator
// is dropped: "a/b/" and "a/b/." name the folder a/b itself, and an empty last component would
// otherwise pass for a child in parent_path() comparisons. Throws std::filesystem::filesystem_error.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace quen_mark
