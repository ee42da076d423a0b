#pragma once
// POSIX only: the process's file-creation mask for one scope, which the programs a test starts
// meanwhile inherit, and a path's permission bits in octal.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace quen_mark::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// The permission bits of `path` itself (a link is not followed) in octal, "700"; "" when it is missing.
inline std::string mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "";
  std::ostringstream text;
  text << std::oct << (info.st_mode & 07777);
  return text.str();
}

}  // namespace quen_mark::testing
