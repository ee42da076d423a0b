#include "quen_mark/gateway_service/service_cli.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "quen_mark/gateway_service/credentials.hpp"
#include "quen_mark/gateway_service/gateway_serving.hpp"
#include "quen_mark/gateway_service/host_utilities.hpp"
#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = "usage: image-gateway [-h] [--state-dir STATE_DIR] [--port PORT] {init,serve}\n";
constexpr const char* DEFAULT_STATE_DIR = ".image-gateway";
constexpr std::int64_t MAX_PORT = 65535;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::string action;
  std::string state_dir = DEFAULT_STATE_DIR;
  std::int64_t port = DEFAULT_PORT;
};

void print_help(std::ostream& out) {
  out << USAGE << "\n"
      << SERVICE_DESCRIPTION << "\n\n"
      << "positional arguments:\n"
      << "  {init,serve}\n\n"
      << "options:\n"
      << "  -h, --help            show this help message and exit\n"
      << "  --state-dir STATE_DIR\n"
      << "                        state folder (default: .image-gateway)\n"
      << "  --port PORT           port on 127.0.0.1 (default: " << DEFAULT_PORT << ")\n";
}

// A leading "-" marks an option unless the word is a negative number.
bool looks_like_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  for (char c : word.substr(1)) {
    if (!is_ascii_digit(c) && c != '.') return true;
  }
  return false;
}

// Decimal integer with optional white space, sign and "_" between digits; a value beyond the
// machine range saturates (it is refused later as a port in any case).
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !is_ascii_digit(text.front()) || !is_ascii_digit(text.back())) return std::nullopt;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 10 - 1;
  std::int64_t value = 0;
  char previous = '0';
  for (char c : text) {
    if (c == '_' && previous != '_') {
      previous = c;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value > LIMIT ? LIMIT : value * 10 + (c - '0');
    previous = c;
  }
  return negative ? -value : value;
}

void take_option(Arguments& arguments, std::string_view name, const std::string& value) {
  if (name == "--state-dir") {
    arguments.state_dir = value;
    return;
  }
  const std::optional<std::int64_t> port = parse_integer(value);
  if (!port) throw UsageError("argument --port: invalid int value: '" + value + "'");
  arguments.port = *port;
}

void take_action(std::optional<std::string>& action, const std::string& word) {
  if (word != "init" && word != "serve") {
    throw UsageError("argument action: invalid choice: '" + word + "' (choose from 'init', 'serve')");
  }
  action = word;
}

// Answers none when help was asked for (and printed).
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args, std::ostream& out) {
  Arguments arguments;
  std::optional<std::string> action;
  std::string unrecognized;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!options_ended && word == "--") {
      options_ended = true;
    } else if (!options_ended && (word == "-h" || word == "--help")) {
      print_help(out);
      return std::nullopt;
    } else if (!options_ended && looks_like_option(word)) {
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      if (name != "--state-dir" && name != "--port") {
        unrecognized += (unrecognized.empty() ? "" : " ") + word;
        continue;
      }
      if (equals != std::string::npos) {
        take_option(arguments, name, word.substr(equals + 1));
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") {
        take_option(arguments, name, args[++i]);
      } else {
        throw UsageError("argument " + name + ": expected one argument");
      }
    } else if (!action) {
      take_action(action, word);
    } else {
      unrecognized += (unrecognized.empty() ? "" : " ") + word;
    }
  }
  if (!action) throw UsageError("the following arguments are required: action");
  if (!unrecognized.empty()) throw UsageError("unrecognized arguments: " + unrecognized);
  arguments.action = *action;
  return arguments;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << USAGE << SERVICE_PROGRAM << ": error: " << message << "\n";
  err.flush();
  return 2;
}

void init(const fs::path& state, std::ostream& out) {
  fs::create_directories(state);
  const fs::path keys = state / CREDENTIALS_FILE;
  create_credentials_file(keys, new_credentials());
  out << "Credentials created: " << platform::path_to_utf8(keys) << "\n"
      << "Keep this file private; do not commit/share it.\n";
  out.flush();
}

void print_port_busy(std::ostream& out, std::int64_t port) {
  out << "Cổng " << port
      << " đã có chương trình đang chạy (có thể Riviz Aduvavo đã mở sẵn). Không khởi động bản thứ hai. "
         "Mở http://127.0.0.1:"
      << port << "/ hoặc tắt bản cũ rồi chạy lại.\n";
  out.flush();
}

int serve(const fs::path& state, std::int64_t port, std::ostream& out, std::ostream& err, const OnServing& on_serving) {
  const fs::path keys = state / CREDENTIALS_FILE;
  std::error_code ignored;
  if (!fs::is_regular_file(keys, ignored)) return usage_error(err, "Run init first, using the same --state-dir");
  if (port < 0 || port > MAX_PORT) throw std::invalid_argument("port must be 0-65535");
  if (port_in_use(static_cast<int>(port))) {
    print_port_busy(out, port);
    return 0;
  }
  const Credentials credentials = read_credentials(keys, /*exact_members=*/true);
  AppOptions options;
  options.profile_root = BrowserProfiles::runtime_root(state);
  const auto gateway =
      create_app(state, credentials.client_key, credentials.worker_key, credentials.admin_key, std::move(options));
  out << "Image gateway: http://127.0.0.1:" << port << "\n"
      << "Keys: " << platform::path_to_utf8(keys) << "\n"
      << "No terminal/file-edit endpoints are enabled.\n";
  out.flush();
  serve_gateway(*gateway, static_cast<std::uint16_t>(port), on_serving);
  return 0;
}

}  // namespace

int run_service_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const OnServing& on_serving) {
  std::optional<Arguments> arguments;
  try {
    arguments = parse_arguments(args, out);
  } catch (const UsageError& error) {
    return usage_error(err, error.what());
  }
  if (!arguments) return 0;
  // Absolute, with links resolved as far as the folder exists.
  const fs::path state = fs::weakly_canonical(fs::absolute(platform::path_from_utf8(arguments->state_dir)));
  if (arguments->action == "init") {
    init(state, out);
    return 0;
  }
  return serve(state, arguments->port, out, err, on_serving);
}

int service_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const OnServing& on_serving) {
  try {
    return run_service_command(args, out, err, on_serving);
  } catch (const std::exception& error) {
    out.flush();
    err << SERVICE_PROGRAM << ": " << error.what() << "\n";
    err.flush();
    return 1;
  }
}

}  // namespace quen_mark
