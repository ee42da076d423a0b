#include "quen_mark/support/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "quen_mark/support/secrets.hpp"

namespace quen_mark {
namespace {

[[noreturn]] void throw_posix_error(const std::string& context, int error) {
  throw std::system_error(error, std::generic_category(), context);
}

// A file descriptor closed on scope exit; close() reports the failure that the destructor cannot.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  void close(const std::string& context) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_posix_error(context, errno);
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename has consumed it.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

void write_all(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_posix_error(context, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the rename itself durable.
void sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_posix_error("cannot open folder " + folder.string(), errno);
  if (::fsync(fd.get()) != 0) throw_posix_error("cannot sync folder " + folder.string(), errno);
  fd.close("cannot close folder " + folder.string());
}

}  // namespace

void write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const std::filesystem::path temporary = folder / (random_uuid_hex() + ".tmp");
  const std::string context = "cannot write " + temporary.string();
  // Ordinary file permissions (0644 less the umask): the files are read by the user's tools.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_posix_error("cannot create " + temporary.string(), errno);
  TemporaryFileGuard guard(temporary);
  write_all(fd.get(), bytes, context);
  if (::fsync(fd.get()) != 0) throw_posix_error(context, errno);
  fd.close(context);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw_posix_error("cannot replace " + target.string(), errno);
  }
  guard.release();
  sync_folder(folder);
}

}  // namespace quen_mark
