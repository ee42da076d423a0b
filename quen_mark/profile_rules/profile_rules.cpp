#include "quen_mark/profile_rules/profile_rules.hpp"

#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/resolved_path.hpp"

namespace quen_mark {

namespace fs = std::filesystem;

bool is_profile_provider(std::string_view provider) {
  for (const std::string_view name : PROFILE_PROVIDERS) {
    if (name == provider) return true;
  }
  return false;
}

bool is_profile_id(std::string_view profile_id) {
  // Read from the end, so that a text as long as a whole request body costs no scan.
  if (profile_id.size() < 2 || profile_id[profile_id.size() - 2] != '-') return false;
  const char digit = profile_id.back();
  return is_profile_provider(profile_id.substr(0, profile_id.size() - 2)) && digit >= '1' &&
         digit < '1' + MAX_PROFILES_PER_PROVIDER;
}

fs::path profile_folder(const fs::path& root, const std::string& profile_id) {
  if (!is_profile_id(profile_id)) throw InvalidArgument(INVALID_PROFILE);
  const fs::path candidate = resolved_path(root / profile_id);
  // The platform's test: std::filesystem does not see a junction on Windows.
  const bool is_link = platform::is_link(candidate);
  // The root is resolved here, at each call: a link swapped in above it since it was chosen must not
  // widen it.
  if (candidate.parent_path() != resolved_path(root) || is_link) throw InvalidArgument(PROFILE_OUTSIDE_ROOT);
  return candidate;
}

}  // namespace quen_mark
