#pragma once
// The naming rule of the dedicated browser profiles, the one rule the whole system applies to them:
// an identifier (gemini|chatgpt)-[1-5] names a folder directly inside the profile root. Shared by the
// profile manager and the job store's heartbeat check. Pure functions of their arguments and the
// file system; any thread.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace quen_mark {

// The providers that have dedicated profiles, in listing order.
inline constexpr std::array<std::string_view, 2> PROFILE_PROVIDERS{"gemini", "chatgpt"};
inline constexpr int MAX_PROFILES_PER_PROVIDER = 5;

inline constexpr const char* INVALID_PROFILE = "Invalid dedicated image profile";
inline constexpr const char* PROFILE_OUTSIDE_ROOT = "Profile path must stay inside the image gateway";

bool is_profile_provider(std::string_view provider);

// (gemini|chatgpt)-[1-5], matched against the whole text.
bool is_profile_id(std::string_view profile_id);

// The folder of profile `profile_id` inside `root` (neither need exist), resolved. Throws
// InvalidArgument INVALID_PROFILE for anything but a profile identifier, and PROFILE_OUTSIDE_ROOT
// when the folder resolves outside the root or is a link (platform::is_link: on Windows a junction
// too).
std::filesystem::path profile_folder(const std::filesystem::path& root, const std::string& profile_id);

}  // namespace quen_mark
