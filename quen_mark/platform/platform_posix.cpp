// The platform layer on Linux: posix_spawn for children, /proc for sockets and process trees.

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quen_mark/platform/platform.hpp"

extern char** environ;

namespace quen_mark::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throw_os_error(int error, const std::string& context) {
  throw std::system_error(error, std::generic_category(), context);
}

// A file descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed with the scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // The child leads a process group of its own, so a time-out can stop what it started too, and
    // the terminal's Ctrl+C meant for us does not reach it. It starts with default signal handling
    // whatever this process blocks or catches.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // glibc's posix_spawnp reports a failed exec (missing or non-executable program) as its result.
  pid_t spawn(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("No program to start");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors this process opened without close-on-exec (the server's listening socket) must not
    // outlive it in a browser that keeps running.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), environ);
    if (error != 0) throw_os_error(error, "Cannot start " + args[0]);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

class PosixProcess : public ProcessHandle {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  bool running() override {
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    ended_ = true;  // reaped now, or no longer our child to wait for
    return false;
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool ended_ = false;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` while draining `output` (when open) until it ends or `deadline` passes.
// Answers its exit code; after the deadline stops its process group and throws.
int wait_until(pid_t pid, Fd& output, std::string* captured, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (output.get() >= 0) {
      pollfd poll_fd{output.get(), POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready > 0) {
        char buffer[4096];
        const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        if (got > 0 && captured) captured->append(buffer, static_cast<std::size_t>(got));
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) output.reset();
      }
      continue;
    }
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return exit_code_of(status);
    if (result < 0 && errno != EINTR) throw_os_error(errno, "Cannot wait for a child process");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), 5)));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw std::system_error(std::make_error_code(std::errc::timed_out), "Child process timed out");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inodes of the listening sockets (state 0A) on `port` in a /proc/net/tcp or tcp6 table.
std::set<std::string> listening_inodes(const std::string& table, int port) {
  std::set<std::string> inodes;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
  return inodes;
}

// Process ids from /proc, ascending.
std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool holds_socket(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.count(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

// The parent of `pid` from /proc/<pid>/stat (the field after the parenthesised command name), or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const pid_t pid : process_ids()) children.emplace(parent_of(pid), pid);
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    const auto [first, last] = children.equal_range(tree[at]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The interrupt callback runs on a watcher thread that the signal handler wakes through a pipe:
// a signal handler itself may do nothing but async-signal-safe calls.
std::mutex interrupt_mutex;
std::function<void()> interrupt_callback;
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

void watch_interrupts() {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(interrupt_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::function<void()> callback;
    {
      std::lock_guard guard(interrupt_mutex);
      callback = interrupt_callback;
    }
    if (callback) callback();
  }
}

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Removes a file on scope exit unless it has been published under its own name.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() { remove_now(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }
  void remove_now() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path path_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_file_error("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes a rename or link in `folder` durable.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_file_error("cannot open the folder", folder, errno);
  if (::fsync(fd.get()) != 0) throw_file_error("cannot sync the folder", folder, errno);
}

}  // namespace

std::string system_program(std::string_view name) { return std::string(name); }

std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& args) {
  SpawnSetup setup;
  return std::make_shared<PosixProcess>(setup.spawn(args));
}

RunResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout, bool capture_output) {
  const auto deadline = Clock::now() + timeout;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  int pipe_ends[2] = {-1, -1};
  if (capture_output) {
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw_os_error(errno, "Cannot create a pipe");
    posix_spawn_file_actions_adddup2(setup.actions(), pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(setup.actions(), pipe_ends[1], 2);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  }
  Fd read_end(pipe_ends[0]);
  Fd write_end(pipe_ends[1]);
  const pid_t pid = setup.spawn(args);
  write_end.reset();  // the child's copy alone keeps the pipe open
  RunResult result;
  result.exit_code = wait_until(pid, read_end, &result.output, deadline);
  return result;
}

std::optional<long long> port_owner_pid(int port) {
  std::set<std::string> inodes = listening_inodes(read_text("/proc/net/tcp"), port);
  inodes.merge(listening_inodes(read_text("/proc/net/tcp6"), port));
  if (inodes.empty()) return std::nullopt;
  for (const pid_t pid : process_ids()) {
    if (holds_socket(pid, inodes)) return pid;
  }
  return std::nullopt;
}

std::string process_image(long long pid) {
  if (pid <= 0) return "";
  std::error_code ec;
  std::string image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return "";
  // A program file replaced or removed while its process runs (a rebuild, an upgrade) reads back
  // with this suffix; the process still runs that program.
  constexpr std::string_view deleted_suffix = " (deleted)";
  if (image.ends_with(deleted_suffix)) image.resize(image.size() - deleted_suffix.size());
  return image;
}

bool stop_process_tree(long long pid) {
  // kill() with 0 or a negative id would reach whole process groups, or everything.
  if (pid <= 0 || pid == current_pid()) return false;
  const std::vector<pid_t> tree = tree_of(static_cast<pid_t>(pid));
  bool stopped = ::kill(tree.front(), SIGKILL) == 0;
  for (std::size_t i = 1; i < tree.size(); ++i) stopped = (::kill(tree[i], SIGKILL) == 0) || stopped;
  return stopped;
}

long long current_pid() { return ::getpid(); }

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void open_in_browser(const std::string& address) {
  SpawnSetup setup;
  const pid_t pid = setup.spawn({"xdg-open", address});
  // Not waited for by the caller; a detached waiter reaps the opener so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void set_console_title(const std::string& title) {
  if (!::isatty(STDOUT_FILENO)) return;
  std::fputs(("\033]0;" + title + "\007").c_str(), stdout);
  std::fflush(stdout);
}

void use_utf8_console() {}

void keep_new_files_private() { ::umask(S_IRWXG | S_IRWXO); }

// A terminal window outlives the programs run in it.
bool console_window_is_own() { return false; }

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
  // Setting the threshold also ends glibc's dynamic raising of it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(POOL_SLACK_BYTES));
#endif
}

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void on_interrupt(std::function<void()> stop) {
  std::lock_guard guard(interrupt_mutex);
  interrupt_callback = std::move(stop);
  if (interrupt_pipe[0] >= 0) return;
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) throw_os_error(errno, "Cannot create a pipe");
  ::fcntl(interrupt_pipe[1], F_SETFL, O_NONBLOCK);  // a burst of signals must never block the handler
  std::thread(watch_interrupts).detach();
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void prepare_listening_socket(std::intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw_os_error(errno, "Cannot prepare the listening socket");
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void end_process_now(int status) { ::_exit(status); }

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path home_folder() {
  const std::optional<std::string> home = environment("HOME");
  if (home && !home->empty()) return *home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("Could not determine home directory");
}

bool uses_windows_paths() { return false; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void write_file_durably(const fs::path& temporary, const fs::path& target, std::string_view bytes, Publish publish,
                        FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? (S_IRUSR | S_IWUSR) : 0644;
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_file_error("cannot create", temporary, errno);
  RemoveOnExit cleanup(temporary);
  // The umask may only take bits away; owner-only must not depend on it either way.
  if (access == FileAccess::owner_only && ::fchmod(fd.get(), mode) != 0) {
    throw_file_error("cannot restrict", temporary, errno);
  }
  write_all(fd.get(), bytes, temporary);
  if (::fsync(fd.get()) != 0) throw_file_error("cannot sync", temporary, errno);
  if (::close(fd.release()) != 0) throw_file_error("cannot close", temporary, errno);
  if (publish == Publish::replace) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw_file_error("cannot replace", target, errno);
    cleanup.release();
  } else {
    // link() refuses an existing name: the exclusive creation, with the bytes already complete.
    if (::link(temporary.c_str(), target.c_str()) != 0) throw_file_error("cannot create", target, errno);
    cleanup.remove_now();
  }
  sync_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

std::string_view text_line_end() { return "\n"; }

std::intptr_t open_for_reading(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, "Cannot open " + path_to_utf8(path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_os_error(errno, "Cannot open " + path_to_utf8(path));
  if (!S_ISREG(info.st_mode)) throw_os_error(ENOENT, "Not a regular file: " + path_to_utf8(path));
  return fd.release();
}

// Readers keep what they opened: unlinking takes only the name.
bool remove_file(const fs::path& path, const fs::path&) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_file_error("cannot remove", path, errno);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> hash{};
  static_assert(SHA256_DIGEST_LENGTH == 32);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash.data());
  return hash;
}

void fill_random(unsigned char* out, std::size_t size) {
  if (size > 0 && RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw std::runtime_error("The system's random source failed");
  }
}

}  // namespace quen_mark::platform
