#include "tests/desktop_launcher/launcher_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

extern char** environ;

namespace quen_mark::testing {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.count(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

fs::path launcher_program() {
  const char* build_dir = std::getenv("QUEN_MARK_BUILD_DIR");
  return fs::path(build_dir && *build_dir ? build_dir : QUEN_MARK_BINARY_DIR) / "OVPlotweaveImageGateway";
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "free_port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

LauncherProcess::LauncherProcess(const fs::path& program, const EnvironmentChanges& changes, const fs::path& log_dir,
                                 const std::string& name)
    : out_path_(log_dir / (name + ".out")), err_path_(log_dir / (name + ".err")) {
  fs::create_directories(log_dir);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The test's own sockets must stay the test's: a listener shared with the child would be found
  // as the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::vector<std::string> entries = changed_environment(changes);
  std::vector<char*> env;
  for (const auto& entry : entries) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + path);
}

LauncherProcess::~LauncherProcess() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> LauncherProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      status_ = status;
      break;
    }
    if (result < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool LauncherProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void LauncherProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

std::string LauncherProcess::out() const { return read_file(out_path_); }

std::string LauncherProcess::err() const { return read_file(err_path_); }

bool wait_for_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    try {
      HttpClient client(port);
      if (client.request("GET", "/health").status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    std::error_code ignored;
    if (fs::file_size(path, ignored) > 0 && !ignored) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quen_mark::testing
