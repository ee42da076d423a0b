#pragma once
// The desktop launcher, the program file's entry: it prepares the state folder and its keys, makes
// sure only one gateway serves its port (reusing a running gateway of ours, stopping a stale copy of
// this program), opens the admin dashboard in the default web browser and serves until interrupted.
//
// Everything that touches the environment, the platform, the clock or the console goes through a
// LauncherHost, so tests can fake a process table, a port owner or a browser.
//
// Thread-safety: a GatewayMain is used from the thread that runs main(); the only other thread is the
// dashboard timer's, which calls open_dashboard() (it reads only the environment and the keys).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <thread>

#include "quen_mark/gateway_service/credentials.hpp"
#include "quen_mark/platform/platform.hpp"

namespace quen_mark {

inline constexpr const char* TITLE = "OV Plotweave AI - Lumora";
// The program file's name in lower case, as the process table shows a copy of this program.
inline const std::string EXE_NAME =
    platform::uses_windows_paths() ? "ovplotweaveimagegateway.exe" : "ovplotweaveimagegateway";

inline constexpr const char* PORT_VARIABLE = "OV_IMAGE_GATEWAY_PORT";
inline constexpr const char* STATE_VARIABLE = "OV_IMAGE_GATEWAY_DIR";
inline constexpr const char* NO_BROWSER_VARIABLE = "OV_IMAGE_GATEWAY_NO_BROWSER";

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds DASHBOARD_DELAY{1500};
inline constexpr std::chrono::milliseconds PORT_RELEASE_WAIT{250};
inline constexpr int PORT_RELEASE_TESTS = 40;

// The launcher's view of the machine. system_host() fills every member with the real thing.
struct LauncherHost {
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::function<std::filesystem::path()> home_folder;
  std::function<bool(int port)> port_in_use;
  // Whether a gateway on 127.0.0.1:port answers GET /v1/image-pool with status 200 for the client key.
  std::function<bool(int port, const std::string& client_key)> gateway_accepts;
  std::function<std::optional<long long>(int port)> port_owner_pid;
  std::function<std::string(long long pid)> process_image;
  std::function<bool(long long pid)> stop_process_tree;
  std::function<long long()> current_pid;
  std::function<void(const std::string& address)> open_in_browser;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether the console window closes with the launcher (started by a double click), so that a
  // report of an error at start needs the closing prompt to be read.
  std::function<bool()> console_window_is_own;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

LauncherHost system_host();

// The port from the value of OV_IMAGE_GATEWAY_PORT: DEFAULT_PORT when unset, else decimal digits with
// white space around them allowed, from 1 to 65535. Throws std::invalid_argument for anything else,
// the empty text included.
int read_port(const std::optional<std::string>& value);

// The form encoding of one value: ASCII letters, digits and "_.-~" kept, a space as "+", every other
// byte of the UTF-8 text as "%XX" in upper case.
std::string form_encode(const std::string& text);

// Creates `root` (with its parents) and, when it holds no regular file credentials.json, creates one
// with fresh keys, exclusively and owner-only; a file that another start created meanwhile is kept.
// Then reads and parses it (members beyond the three keys are ignored). Throws
// std::filesystem::filesystem_error when the folder or file cannot be made or read and
// std::runtime_error for invalid JSON or a missing or non-text key.
Credentials ensure_credentials(const std::filesystem::path& root);

// One GET /v1/image-pool to 127.0.0.1:port with "Authorization: Bearer <client_key>", bounded as a
// whole by `timeout`. True exactly when the answer's status is 200; a refused or broken connection,
// a time-out, an answer that is not HTTP and a key that cannot travel in a header all answer false.
// The body is not read. Never throws.
bool running_gateway_accepts(int port, const std::string& client_key,
                             std::chrono::milliseconds timeout = PROBE_TIMEOUT) noexcept;

// How a busy port is to be handled.
struct BusyPort {
  enum class Case { running_gateway, stale_copy, other_owner };
  Case kind = Case::other_owner;
  std::optional<long long> pid;  // the owner's process id when found (and non-zero)
  std::string owner;             // for other_owner: "<image file name> (PID n)", "PID n" or "không rõ"
};

// The launcher module. The constructor reads PORT once (throws std::invalid_argument for a bad
// OV_IMAGE_GATEWAY_PORT); every other environment variable is read when it is used.
class GatewayMain {
 public:
  explicit GatewayMain(LauncherHost host);
  // Waits for the dashboard timer when main() started one: it fires even after the server stopped.
  ~GatewayMain();
  GatewayMain(const GatewayMain&) = delete;
  GatewayMain& operator=(const GatewayMain&) = delete;

  int port() const { return port_; }

  // OV_IMAGE_GATEWAY_DIR (trimmed, a leading "~" meaning the home folder) when not blank, else
  // LOCALAPPDATA (when not empty) or home/AppData/Local, followed by Orvessa/OVPlotweaveImageGateway.
  // Creates nothing.
  std::filesystem::path state_root() const;

  // "http://127.0.0.1:<port>/#client=<client key>&admin=<admin key>", keys form-encoded.
  std::string dashboard_url(const Credentials& credentials) const;

  // Opens the dashboard in the default browser unless OV_IMAGE_GATEWAY_NO_BROWSER, trimmed, is
  // exactly "1" or "true". A browser that cannot be started is ignored.
  void open_dashboard(const Credentials& credentials) const;

  bool running_gateway_accepts(const Credentials& credentials) const;
  std::optional<long long> port_owner_pid(int port) const;
  std::string process_image(long long pid) const;

  // Stops a stale copy and waits for the port: false at once for this process's own id; else stops
  // the process tree and tests the port up to 40 times, 0.25 s apart, answering true once it is free.
  bool replace_stale_gateway(long long pid) const;

  // The closing prompt: writes "Nhấn Enter để đóng cửa sổ này..." and reads one line. End of input
  // and stream errors return at once.
  void wait_before_closing() const;

  // Sorts a port that port_in_use found taken into the three cases. The owner is looked up first,
  // and the probe (which sends the client key) is made only when the owner runs the same program
  // file as this process: 200 then means our gateway runs. A copy of this program under its file
  // name elsewhere is a stale copy without being probed; any other owner, and one that cannot be
  // found or read, is reported and gets no request at all.
  BusyPort sort_busy_port(const Credentials& credentials) const;

  // The start-up after PORT: console title, keys, busy port, then the server until it is interrupted.
  // Answers the exit status: 0 after serving or reusing a running gateway, 1 when the port cannot
  // be taken over. Errors that no step handles propagate. Call at most once.
  int main();

 private:
  // The exit status when the busy port ends the start (cases 1 and 3, a copy that would not stop);
  // none when the stale copy was stopped and the start goes on.
  std::optional<int> handle_busy_port(const Credentials& credentials) const;
  void start_dashboard_timer(const Credentials& credentials);
  void serve(const std::filesystem::path& root, const Credentials& credentials);
  std::ostream& out() const { return *host_.out; }

  const LauncherHost host_;
  const int port_;
  std::thread dashboard_timer_;
};

// The program's entry: builds a GatewayMain on `host` (reading PORT before anything else) and runs
// main(). Every error that escapes is reported on host.err and answered as status 1; where the console
// window is the launcher's own, the closing prompt follows the report and waits for Enter.
int launcher_main(LauncherHost host);

}  // namespace quen_mark
