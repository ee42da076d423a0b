#pragma once
// credentials.json: the three access keys of a state folder. Shared by the service command line and
// the desktop launcher, which must write and read one identical format.
//
// Layout: a JSON object with exactly the members client_key, worker_key, admin_key in that order,
// indent 2, UTF-8 without a byte-order mark, the platform's line ends (LF here), no final line end.
//
// Thread-safety: free functions without state; safe from any thread.

#include <filesystem>
#include <string>

namespace quen_mark {

inline constexpr const char* CREDENTIALS_FILE = "credentials.json";

struct Credentials {
  std::string client_key;
  std::string worker_key;
  std::string admin_key;
};

// Three independent keys of 32 random bytes in URL-safe Base64 without padding (43 characters).
Credentials new_credentials();

// The exact bytes of the file for `credentials`, with the platform's line ends.
std::string format_credentials(const Credentials& credentials);

// Creates `path` holding `credentials`, never replacing an existing file. The bytes go to an owner-only
// (0600) temporary file in the same folder, which is synced and then linked to `path` exclusively, so
// the keys are never readable by others and a crash never leaves a half-written file under `path`.
// The file is then restricted to the current user. The folder must exist.
// Throws std::filesystem::filesystem_error with std::errc::file_exists naming `path` when it already
// exists (nothing is written), and std::filesystem::filesystem_error for any other failure.
void create_credentials_file(const std::filesystem::path& path, const Credentials& credentials);

// Reads and parses the whole file. With `exact_members` the object must hold only the three members;
// without it other members are ignored. Throws std::filesystem::filesystem_error when the file cannot
// be read, and std::runtime_error for invalid JSON (naming the file, line and column but quoting
// none of its text) and for a missing, extra (when exact) or non-text member.
Credentials read_credentials(const std::filesystem::path& path, bool exact_members = true);

}  // namespace quen_mark
