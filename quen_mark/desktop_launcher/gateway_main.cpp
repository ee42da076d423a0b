#include "quen_mark/desktop_launcher/gateway_main.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "quen_mark/gateway_service/gateway_serving.hpp"
#include "quen_mark/gateway_service/host_utilities.hpp"
#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr const char* REUSE_MESSAGE = "Lumora đang chạy. Đang mở lại trang quản lý...";
constexpr const char* STOPPING_MESSAGE = "Đang tắt bản Lumora cũ còn chạy ngầm...";
constexpr const char* BANNER_LINE = "Lumora đang chạy. Giữ cửa sổ này mở trong lúc tạo video; đóng cửa sổ để tắt Lumora.";
constexpr const char* CLOSING_PROMPT = "Nhấn Enter để đóng cửa sổ này...";
constexpr const char* UNKNOWN_OWNER = "không rõ";
constexpr int MAX_PORT = 65535;

bool is_separator(char c) { return c == '/' || (c == '\\' && platform::uses_windows_paths()); }

// "~", "~/x" and "~x" all name places in the home folder; anything else is taken as written.
fs::path expand_home(const std::string& text, const std::function<fs::path()>& home_folder) {
  if (text.front() != '~') return platform::path_from_utf8(text);
  std::string_view rest = std::string_view(text).substr(1);
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  return rest.empty() ? home_folder() : home_folder() / platform::path_from_utf8(rest);
}

// The image file name: what follows the last slash or backslash of the image path.
std::string image_file_name(const std::string& image) {
  const std::size_t last = image.find_last_of("/\\");
  return last == std::string::npos ? image : image.substr(last + 1);
}

// Whether two image paths name one program file: the same text, in any letter case where paths
// follow Windows rules. An empty path (an image that could not be read) matches nothing.
bool same_program_file(const std::string& image, const std::string& own_image) {
  if (image.empty() || own_image.empty()) return false;
  return platform::uses_windows_paths() ? ascii_lower(image) == ascii_lower(own_image) : image == own_image;
}

// The closing prompt, then one line read; end of input and stream errors return at once.
void wait_for_enter(std::istream* in, std::ostream& out) {
  out << CLOSING_PROMPT << std::flush;
  if (in == nullptr) return;
  std::string line;
  std::getline(*in, line);
}

}  // namespace

LauncherHost system_host() {
  LauncherHost host;
  host.environment = [](const std::string& name) { return platform::environment(name); };
  host.home_folder = [] { return platform::home_folder(); };
  host.port_in_use = [](int port) { return port_in_use(port); };
  host.gateway_accepts = [](int port, const std::string& key) { return running_gateway_accepts(port, key); };
  host.port_owner_pid = [](int port) { return platform::port_owner_pid(port); };
  host.process_image = [](long long pid) { return platform::process_image(pid); };
  host.stop_process_tree = [](long long pid) { return platform::stop_process_tree(pid); };
  host.current_pid = [] { return platform::current_pid(); };
  host.open_in_browser = [](const std::string& address) { platform::open_in_browser(address); };
  host.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  host.console_window_is_own = [] { return platform::console_window_is_own(); };
  host.in = &std::cin;
  host.out = &std::cout;
  host.err = &std::cerr;
  return host;
}

int read_port(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_PORT;
  const std::string text(trim_ascii(*value));
  long port = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) {
      port = -1;
      break;
    }
    if (port <= MAX_PORT) port = port * 10 + (c - '0');  // past the range it only has to stay past it
  }
  if (text.empty() || port < 1 || port > MAX_PORT) {
    throw std::invalid_argument(std::string(PORT_VARIABLE) + " must be a port number from 1 to 65535, not \"" +
                                *value + "\"");
  }
  return static_cast<int>(port);
}

std::string form_encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || is_ascii_digit(c) || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0x0f];
    }
  }
  return encoded;
}

Credentials ensure_credentials(const fs::path& root) {
  fs::create_directories(root);
  const fs::path file = root / CREDENTIALS_FILE;
  if (!fs::is_regular_file(file)) {
    try {
      create_credentials_file(file, new_credentials());
    } catch (const fs::filesystem_error& error) {
      // Another start created the file in between: its keys are the ones to use.
      if (error.code() != std::errc::file_exists) throw;
    }
  }
  return read_credentials(file, /*exact_members=*/false);
}

GatewayMain::GatewayMain(LauncherHost host)
    : host_(std::move(host)), port_(read_port(host_.environment(PORT_VARIABLE))) {}

GatewayMain::~GatewayMain() {
  if (dashboard_timer_.joinable()) dashboard_timer_.join();
}

fs::path GatewayMain::state_root() const {
  const std::string chosen(trim_ascii(host_.environment(STATE_VARIABLE).value_or("")));
  if (!chosen.empty()) return expand_home(chosen, host_.home_folder);
  const std::string local_app_data = host_.environment("LOCALAPPDATA").value_or("");
  const fs::path base =
      local_app_data.empty() ? host_.home_folder() / "AppData" / "Local" : platform::path_from_utf8(local_app_data);
  return base / "Orvessa" / "OVPlotweaveImageGateway";
}

std::string GatewayMain::dashboard_url(const Credentials& credentials) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#client=" + form_encode(credentials.client_key) +
         "&admin=" + form_encode(credentials.admin_key);
}

void GatewayMain::open_dashboard(const Credentials& credentials) const {
  const std::string switch_off(trim_ascii(host_.environment(NO_BROWSER_VARIABLE).value_or("")));
  if (switch_off == "1" || switch_off == "true") return;
  try {
    host_.open_in_browser(dashboard_url(credentials));
  } catch (const std::system_error&) {
    // Like a browser that refuses the address: the user can still open the page by hand.
  }
}

bool GatewayMain::running_gateway_accepts(const Credentials& credentials) const {
  return host_.gateway_accepts(port_, credentials.client_key);
}

std::optional<long long> GatewayMain::port_owner_pid(int port) const { return host_.port_owner_pid(port); }

std::string GatewayMain::process_image(long long pid) const { return host_.process_image(pid); }

bool GatewayMain::replace_stale_gateway(long long pid) const {
  if (pid == host_.current_pid()) return false;
  // Whether the copy stopped is judged by the port alone.
  host_.stop_process_tree(pid);
  for (int test = 0; test < PORT_RELEASE_TESTS; ++test) {
    if (!host_.port_in_use(port_)) return true;
    host_.sleep(PORT_RELEASE_WAIT);
  }
  return false;
}

void GatewayMain::wait_before_closing() const { wait_for_enter(host_.in, out()); }

BusyPort GatewayMain::sort_busy_port(const Credentials& credentials) const {
  // The owner comes first: the probe carries the client key, and whatever answers on the port
  // would be handed it, and then the dashboard address with both keys. Only a process running
  // this very program file is asked; a file that merely bears its name may be anything.
  std::optional<long long> pid = port_owner_pid(port_);
  if (pid == 0) pid.reset();
  const std::string image = pid ? process_image(*pid) : "";
  if (same_program_file(image, process_image(host_.current_pid())) && running_gateway_accepts(credentials)) {
    return {BusyPort::Case::running_gateway, pid, ""};
  }
  // A copy whose image cannot be read is not known to be ours: it is left running.
  if (!image.empty() && ascii_lower(image_file_name(image)) == EXE_NAME) {
    return {BusyPort::Case::stale_copy, pid, ""};
  }
  std::string owner = UNKNOWN_OWNER;
  if (!image.empty()) {
    owner = image_file_name(image) + " (PID " + std::to_string(*pid) + ")";
  } else if (pid) {
    owner = "PID " + std::to_string(*pid);
  }
  return {BusyPort::Case::other_owner, pid, owner};
}

std::optional<int> GatewayMain::handle_busy_port(const Credentials& credentials) const {
  const BusyPort busy = sort_busy_port(credentials);
  switch (busy.kind) {
    case BusyPort::Case::running_gateway:
      out() << REUSE_MESSAGE << std::endl;
      open_dashboard(credentials);
      return 0;
    case BusyPort::Case::stale_copy:
      out() << STOPPING_MESSAGE << std::endl;
      if (replace_stale_gateway(*busy.pid)) return std::nullopt;
      out() << "Không tắt được bản Lumora cũ (PID " << *busy.pid << "). Hãy khởi động lại máy rồi mở lại."
            << std::endl;
      break;
    case BusyPort::Case::other_owner:
      out() << "Cổng " << port_ << " đang bị chương trình khác dùng: " << busy.owner << ".\n"
            << "Hãy tắt chương trình đó (Task Manager → Details) rồi mở lại " << TITLE << "." << std::endl;
      break;
  }
  wait_before_closing();
  return 1;
}

void GatewayMain::start_dashboard_timer(const Credentials& credentials) {
  dashboard_timer_ = std::thread([this, credentials] {
    host_.sleep(DASHBOARD_DELAY);
    try {
      open_dashboard(credentials);
    } catch (const std::exception& error) {
      *host_.err << "Cannot open the dashboard: " << error.what() << std::endl;
    }
  });
}

void GatewayMain::serve(const fs::path& root, const Credentials& credentials) {
  AppOptions options;
  options.profile_root = BrowserProfiles::runtime_root(root, host_.environment("LOCALAPPDATA"));
  auto gateway =
      create_app(root, credentials.client_key, credentials.worker_key, credentials.admin_key, std::move(options));
  start_dashboard_timer(credentials);
  out() << TITLE << "\n" << BANNER_LINE << std::endl;
  serve_gateway(*gateway, static_cast<std::uint16_t>(port_));
}

int GatewayMain::main() {
  platform::set_console_title(TITLE);
  const fs::path root = state_root();
  const Credentials credentials = ensure_credentials(root);
  if (host_.port_in_use(port_)) {
    if (const std::optional<int> status = handle_busy_port(credentials)) return *status;
  }
  serve(root, credentials);
  return 0;
}

int launcher_main(LauncherHost host) {
  std::istream* in = host.in;
  std::ostream& out = *host.out;
  std::ostream& err = *host.err;
  const std::function<bool()> console_window_is_own = host.console_window_is_own;
  // Declared outside the try block: its destructor, which waits for the dashboard timer, runs
  // after an error has been reported.
  std::optional<GatewayMain> launcher;
  std::string report;
  try {
    launcher.emplace(std::move(host));
    return launcher->main();
  } catch (const std::exception& error) {
    report = error.what();
  } catch (...) {
    report = "unexpected error";
  }
  out.flush();
  err << "OVPlotweaveImageGateway: " << report << std::endl;
  // A double-clicked launcher's window would close before the report could be read. In a terminal,
  // or with standard input elsewhere, nobody may be there to press Enter: the program ends at once.
  if (console_window_is_own && console_window_is_own()) wait_for_enter(in, out);
  return 1;
}

}  // namespace quen_mark
