#pragma once
// The `image-gateway` program run as a child process on a free loopback port, on a state folder
// the caller owns: start (init once, then serve), wait until it answers, kill it hard or stop it,
// and read its peak resident memory. Used by the soak and crash tests and by the soak benchmark.
// Not thread-safe: one owner thread starts and stops it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quen_mark/support/json.hpp"
#include "tests/test_support/http_client.hpp"

namespace quen_mark::testing {

struct GatewayKeys {
  std::string client;
  std::string worker;
  std::string admin;
};

// The image-gateway program of this build: QUEN_MARK_GATEWAY_BIN when set, else the build folder's.
inline std::filesystem::path gateway_program() {
  if (const char* given = std::getenv("QUEN_MARK_GATEWAY_BIN"); given && *given) return given;
  if (const char* dir = std::getenv("QUEN_MARK_BUILD_DIR"); dir && *dir) return std::filesystem::path(dir) / "image-gateway";
  return std::filesystem::path(QUEN_MARK_BINARY_DIR) / "image-gateway";
}

// A port that was free a moment ago (bound to port 0 and released).
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

class GatewayProcess {
 public:
  // `state` is the state folder; `log` receives the child's output (appended across restarts);
  // `program` is the image-gateway file to run (another build's, to compare two).
  GatewayProcess(std::filesystem::path state, std::filesystem::path log,
                 std::filesystem::path program = gateway_program())
      : state_(std::move(state)), log_(std::move(log)), program_(std::move(program)), port_(free_loopback_port()) {}
  ~GatewayProcess() { kill_hard(); }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Runs `init` (once per state folder) and reads the keys it wrote.
  GatewayKeys init() {
    const pid_t child = spawn({"--state-dir", state_.string(), "init"});
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("image-gateway init failed");
    return keys();
  }

  GatewayKeys keys() const {
    std::ifstream in(state_ / "credentials.json");
    const Json keys = Json::parse(in);
    return {keys.at("client_key"), keys.at("worker_key"), keys.at("admin_key")};
  }

  // Starts `serve` on the port and waits until it answers (throws after `patience`). The port was
  // only free when it was chosen: tests running beside this one start gateways too. When another
  // program took it first, this one's serve ends at once, and the start is tried again on a new
  // port, as long as nothing has used the old one yet.
  void start(std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (int attempt = 1;; ++attempt) {
      if (start_once(give_up)) return;
      if (attempt == 3 || started_before_) {
        throw std::runtime_error("image-gateway serve exited at start; see " + log_.string());
      }
      port_ = free_loopback_port();
    }
  }

  // SIGKILL: no clean-up of any kind runs in the child.
  void kill_hard() { end_with(SIGKILL); }
  // SIGTERM: the orderly stop; answers the exit status (or -1).
  int stop() { return end_with(SIGTERM); }

  // What the next start() runs under: this open-file limit (soft, hard) instead of the inherited one.
  void limit_descriptors(rlim_t soft, rlim_t hard) { descriptor_limit_ = rlimit{soft, hard}; }

  struct Stopped {
    int status = -1;      // the exit status; -1 for a signal or when it had to be killed
    double seconds = 0;   // from SIGTERM to the exit
    bool in_time = false;
  };
  // SIGTERM, then waits at most `bound` for the exit (SIGKILL after that).
  Stopped stop_within(std::chrono::seconds bound) {
    Stopped result;
    if (pid_ <= 0) return result;
    const auto begin = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - begin > bound) {
        kill_hard();
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.in_time = true;
    pid_ = -1;
    return result;
  }

  // Processor time (user and system) the child has used so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
      if (index == 14 || index == 15) ticks += std::stoll(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The soft open-file limit the running child has, from /proc; 0 when it cannot be read.
  long long soft_descriptor_limit() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Max open files", 0) == 0) return std::stoll(line.substr(26));
    }
    return 0;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& state() const { return state_; }

  // The last `bytes` of the child's output, for failure messages.
  std::string log_tail(std::size_t bytes = 4000) const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  // The child's peak resident set (VmHWM) in KiB; 0 when it cannot be read.
  std::int64_t peak_resident_kib() const { return status_kib("VmHWM:"); }
  // The child's resident set now (VmRSS) in KiB; 0 when it cannot be read.
  std::int64_t resident_kib() const { return status_kib("VmRSS:"); }
  // Starts a new peak: VmHWM becomes the present resident set (Linux 4.0 and later).
  void reset_peak() const {
    if (pid_ <= 0) return;
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

 private:
  // True once this gateway answers on the port; false when its serve ended at start.
  bool start_once(std::chrono::steady_clock::time_point give_up) {
    pid_ = spawn({"--state-dir", state_.string(), "--port", std::to_string(port_), "serve"});
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (answers_as_ours()) {
        started_before_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_hard();
    throw std::runtime_error("image-gateway serve did not answer in time");
  }

  // Another program on the port answers /health too; only this folder's gateway knows its key.
  bool answers_as_ours() const {
    try {
      HttpClient client(port_);
      if (client.request("GET", "/health").status != 200) return false;
      const HttpFields key = {{"Authorization", "Bearer " + keys().client}};
      return client.request("GET", "/v1/image-jobs/00000000000000000000000000000000", key).status == 404;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::int64_t status_kib(std::string_view field) const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    }
    return 0;
  }

  pid_t spawn(const std::vector<std::string>& args) {
    const std::string program = program_.string();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (descriptor_limit_) ::setrlimit(RLIMIT_NOFILE, &*descriptor_limit_);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    return child;
  }

  int end_with(int signal_number) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path state_;
  std::filesystem::path log_;
  std::filesystem::path program_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool started_before_ = false;  // a later start keeps the port its clients know
  std::optional<rlimit> descriptor_limit_;
};

}  // namespace quen_mark::testing
