#pragma once
// Files that must never be seen half-written.

#include <filesystem>
#include <string_view>

namespace quen_mark {

// Writes `bytes` to `target`: a new temporary file "<random uuid hex>.tmp" created exclusively in the
// target's folder, written, flushed and synced, then renamed over the target (replacing it), and the
// folder synced (platform::write_file_durably). The temporary file is removed on every failure path;
// the failure propagates as std::filesystem::filesystem_error. The folder must exist.
void write_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quen_mark
