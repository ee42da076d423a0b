#include "quen_mark/support/resolved_path.hpp"

namespace quen_mark {

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::filesystem::path result = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).make_preferred();
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

}  // namespace quen_mark
