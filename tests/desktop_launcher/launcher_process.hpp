#pragma once
// The launcher program run as a child process of a test: its own environment, standard input at its
// end, standard output and error captured in files. A child still running at the end is killed.
// Not thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quen_mark::testing {

// The program file OVPlotweaveImageGateway of this build (QUEN_MARK_BUILD_DIR, set by CTest, or the
// build folder the tests were compiled in).
std::filesystem::path launcher_program();

// A loopback port that nothing listened on a moment ago.
std::uint16_t free_port();

// Variables to set (a value) or remove (nullopt) in the child's copy of this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class LauncherProcess {
 public:
  // Starts `program` with no arguments; its output goes to <log_dir>/<name>.out and .err.
  LauncherProcess(const std::filesystem::path& program, const EnvironmentChanges& changes,
                  const std::filesystem::path& log_dir, const std::string& name);
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child ended within `timeout` (reaping it), else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int signal_number);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Polls GET /health on 127.0.0.1:port until it answers 200 (true) or `timeout` passes (false).
bool wait_for_health(std::uint16_t port, std::chrono::milliseconds timeout);

// Polls until `path` exists and is not empty, at most `timeout`.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace quen_mark::testing
