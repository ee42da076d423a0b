// The launcher's pieces on a faked host: PORT, the state folder, the keys file, the dashboard address,
// the busy-port cases with their messages, the replacement of a stale copy and the closing prompt.

#include "quen_mark/desktop_launcher/gateway_main.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "quen_mark/support/json.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const Credentials KEYS{"client-key-0123456789abcdefghij", "worker-key-0123456789abcdefghij",
                       "admin-key-0123456789abcdefghijk"};
constexpr const char* CLOSING_PROMPT = "Nhấn Enter để đóng cửa sổ này...";

// The launcher's file name as the process table shows it on this platform, and the image path of
// the launcher's own process on the fake machine.
const std::string PROGRAM_FILE =
    platform::uses_windows_paths() ? "OVPlotweaveImageGateway.exe" : "OVPlotweaveImageGateway";
const std::string OWN_IMAGE = (platform::uses_windows_paths() ? "C:\\Lumora\\" : "/opt/lumora/") + PROGRAM_FILE;

// A machine made of maps and counters; every call the launcher makes is recorded.
struct FakeMachine {
  std::map<std::string, std::string> environment;
  fs::path home = "/home/lumora";
  std::vector<bool> port_answers{true};  // port_in_use answers in turn; the last one repeats
  bool gateway_accepts = false;
  std::optional<long long> owner;
  long long own_pid = 100;
  bool own_console = false;
  std::map<long long, std::string> images{{own_pid, OWN_IMAGE}};

  int port_tests = 0;
  std::vector<int> probed_ports;
  std::vector<long long> stopped;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> opened;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;

  LauncherHost host() {
    LauncherHost host;
    host.environment = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    host.home_folder = [this] { return home; };
    host.port_in_use = [this](int) {
      const std::size_t at = std::min<std::size_t>(port_tests++, port_answers.size() - 1);
      return static_cast<bool>(port_answers[at]);
    };
    host.gateway_accepts = [this](int port, const std::string&) {
      probed_ports.push_back(port);
      return gateway_accepts;
    };
    host.port_owner_pid = [this](int) { return owner; };
    host.process_image = [this](long long pid) {
      const auto found = images.find(pid);
      return found == images.end() ? std::string() : found->second;
    };
    host.stop_process_tree = [this](long long pid) {
      stopped.push_back(pid);
      return true;
    };
    host.current_pid = [this] { return own_pid; };
    host.open_in_browser = [this](const std::string& address) { opened.push_back(address); };
    host.sleep = [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
    host.console_window_is_own = [this] { return own_console; };
    host.in = &in;
    host.out = &out;
    host.err = &err;
    return host;
  }
};

TEST(ReadPortTest, AcceptsDigitsWithWhiteSpaceAndRefusesEverythingElse) {
  EXPECT_EQ(read_port(std::nullopt), 5506);
  EXPECT_EQ(read_port("5600"), 5600);
  EXPECT_EQ(read_port(" 5600 "), 5600);
  EXPECT_EQ(read_port("\t65535\n"), 65535);
  EXPECT_EQ(read_port("00080"), 80);
  for (const char* bad : {"", "   ", "abc", "12a", "5 600", "-1", "0", "65536", "99999999999999999999", "0x50"}) {
    EXPECT_THROW(read_port(std::string(bad)), std::invalid_argument) << '"' << bad << '"';
  }
}

TEST(ReadPortTest, TheLauncherReadsPortOnceAtConstruction) {
  FakeMachine machine;
  machine.environment["OV_IMAGE_GATEWAY_PORT"] = "12a";
  EXPECT_THROW(GatewayMain{machine.host()}, std::invalid_argument);

  machine.environment["OV_IMAGE_GATEWAY_PORT"] = " 5600 ";
  const GatewayMain launcher(machine.host());
  machine.environment["OV_IMAGE_GATEWAY_PORT"] = "5700";
  EXPECT_EQ(launcher.port(), 5600);
  EXPECT_EQ(launcher.dashboard_url(KEYS).rfind("http://127.0.0.1:5600/#", 0), 0u);
}

TEST(StateRootTest, ChoosesTheFolderFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"chosen folder", {{"OV_IMAGE_GATEWAY_DIR", "/srv/lumora"}}, "/srv/lumora"},
      {"chosen folder trimmed", {{"OV_IMAGE_GATEWAY_DIR", "  /srv/lumora \t"}}, "/srv/lumora"},
      {"relative stays relative", {{"OV_IMAGE_GATEWAY_DIR", "state"}}, "state"},
      {"tilde and folder", {{"OV_IMAGE_GATEWAY_DIR", "~/x"}}, "/home/lumora/x"},
      {"tilde alone", {{"OV_IMAGE_GATEWAY_DIR", " ~ "}}, "/home/lumora"},
      {"tilde inside is literal", {{"OV_IMAGE_GATEWAY_DIR", "/a/~/b"}}, "/a/~/b"},
      {"blank counts as unset",
       {{"OV_IMAGE_GATEWAY_DIR", " \t "}, {"LOCALAPPDATA", "/local"}},
       "/local/Orvessa/OVPlotweaveImageGateway"},
      {"local app data untrimmed", {{"LOCALAPPDATA", " /local"}}, " /local/Orvessa/OVPlotweaveImageGateway"},
      {"empty local app data", {{"LOCALAPPDATA", ""}}, "/home/lumora/AppData/Local/Orvessa/OVPlotweaveImageGateway"},
      {"nothing set", {}, "/home/lumora/AppData/Local/Orvessa/OVPlotweaveImageGateway"},
  };
  for (const Case& test : cases) {
    FakeMachine machine;
    machine.environment = test.environment;
    EXPECT_EQ(GatewayMain(machine.host()).state_root(), test.expected) << test.name;
  }
}

TEST(DashboardTest, AddressCarriesTheFormEncodedKeys) {
  FakeMachine machine;
  const GatewayMain launcher(machine.host());
  EXPECT_EQ(launcher.dashboard_url({"Ab9_.-~z", "unused", "a b+c/é"}),
            "http://127.0.0.1:5506/#client=Ab9_.-~z&admin=a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(form_encode("=&#%\x01\x7f"), "%3D%26%23%25%01%7F");
  EXPECT_EQ(launcher.dashboard_url(KEYS),
            "http://127.0.0.1:5506/#client=" + KEYS.client_key + "&admin=" + KEYS.admin_key);
}

TEST(DashboardTest, NoBrowserSwitchIsExactlyOneOrTrueAfterTrimming) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true},     {"1", false},  {" true ", false}, {"true", false},
      {"TRUE", true},       {"True", true}, {"0", true},   {"yes", true},     {"false", true},
  };
  for (const auto& [value, opens] : cases) {
    FakeMachine machine;
    if (value) machine.environment["OV_IMAGE_GATEWAY_NO_BROWSER"] = *value;
    GatewayMain(machine.host()).open_dashboard(KEYS);
    EXPECT_EQ(machine.opened.size(), opens ? 1u : 0u) << '"' << value.value_or("(unset)") << '"';
  }
}

TEST(DashboardTest, ABrowserThatCannotStartIsIgnored) {
  FakeMachine machine;
  LauncherHost host = machine.host();
  host.open_in_browser = [](const std::string&) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "xdg-open");
  };
  EXPECT_NO_THROW(GatewayMain(std::move(host)).open_dashboard(KEYS));
}

TEST(EnsureCredentialsTest, FirstCallCreatesPrivateKeysAndLaterCallsReadThemUnchanged) {
  TempDir dir;
  const fs::path root = dir / "a" / "b";
  const Credentials first = ensure_credentials(root);
  const fs::path file = root / "credentials.json";
  const std::string bytes = testing::read_file(file);
  EXPECT_EQ(bytes, format_credentials(first));
  for (const std::string& key : {first.client_key, first.worker_key, first.admin_key}) {
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(first.client_key, first.worker_key);
  EXPECT_NE(first.client_key, first.admin_key);
  EXPECT_NE(first.worker_key, first.admin_key);
#ifndef _WIN32  // Windows keeps an access list, not mode bits
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  const Credentials again = ensure_credentials(root);
  EXPECT_EQ(again.client_key, first.client_key);
  EXPECT_EQ(again.admin_key, first.admin_key);
  EXPECT_EQ(testing::read_file(file), bytes);
#ifndef _WIN32
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0440u) << "an existing file is not restricted again";
#endif
}

TEST(EnsureCredentialsTest, AnExistingFileIsReadAsItIs) {
  TempDir dir;
  testing::write_file(dir / "credentials.json",
                      R"({"admin_key": "a b", "client_key": "c", "worker_key": "w", "note": 1})");
  const Credentials keys = ensure_credentials(dir.path());
  EXPECT_EQ(keys.client_key, "c");
  EXPECT_EQ(keys.admin_key, "a b");
  EXPECT_EQ(testing::read_file(dir / "credentials.json"),
            R"({"admin_key": "a b", "client_key": "c", "worker_key": "w", "note": 1})");
}

TEST(EnsureCredentialsTest, BrokenStateFailsWithAnError) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_THROW(ensure_credentials(dir / "file"), fs::filesystem_error) << "a file in place of the folder";

  testing::write_file(dir / "bad-json" / "credentials.json", "{\"client_key\": ");
  EXPECT_THROW(ensure_credentials(dir / "bad-json"), std::runtime_error);

  testing::write_file(dir / "missing" / "credentials.json", R"({"client_key": "c", "worker_key": "w"})");
  EXPECT_THROW(ensure_credentials(dir / "missing"), std::runtime_error);

  fs::create_directories(dir / "folder" / "credentials.json");
  EXPECT_THROW(ensure_credentials(dir / "folder"), std::exception) << "a folder in place of the file";
}


TEST(BusyPortTest, SortsIntoTheThreeCasesWithTheOwnerText) {
  struct Case {
    const char* name;
    bool accepts;
    std::optional<long long> owner;
    std::map<long long, std::string> images;  // besides the launcher's own, OWN_IMAGE
    BusyPort::Case expected;
    std::string owner_text;
    bool probed;  // whether the client key was sent to the port
  };
  // Windows paths name one file in any letter case; POSIX paths do not.
  const bool windows = platform::uses_windows_paths();
  const std::string own_image_in_capitals = (windows ? "C:\\LUMORA\\" : "/OPT/LUMORA/") + PROGRAM_FILE;
  const std::vector<Case> cases = {
      {"our program, our keys", true, 7, {{7, OWN_IMAGE}}, BusyPort::Case::running_gateway, "", true},
      {"our program, other keys", false, 7, {{7, OWN_IMAGE}}, BusyPort::Case::stale_copy, "", true},
      {"our program in other letter case", true, 7, {{7, own_image_in_capitals}},
       windows ? BusyPort::Case::running_gateway : BusyPort::Case::stale_copy, "", windows},
      {"copy elsewhere", true, 7, {{7, "/opt/Lumora/" + PROGRAM_FILE}}, BusyPort::Case::stale_copy, "", false},
      {"copy elsewhere in other case", true, 7, {{7, "/tmp/OVPLOTWEAVEIMAGEGATEWAY" + PROGRAM_FILE.substr(23)}},
       BusyPort::Case::stale_copy, "", false},
      {"foreign program answering 200", true, 7, {{7, "/usr/bin/python3.11"}}, BusyPort::Case::other_owner,
       "python3.11 (PID 7)", false},
      {"renamed copy", false, 7, {{7, "/opt/OVPlotweaveImageGateway-old"}}, BusyPort::Case::other_owner,
       "OVPlotweaveImageGateway-old (PID 7)", false},
      {"name only in the folder", false, 7, {{7, "/ovplotweaveimagegateway/python3"}}, BusyPort::Case::other_owner,
       "python3 (PID 7)", false},
      {"backslash path", false, 9, {{9, "C:\\Tools\\Nginx.exe"}}, BusyPort::Case::other_owner, "Nginx.exe (PID 9)",
       false},
      {"image unreadable", true, 7, {}, BusyPort::Case::other_owner, "PID 7", false},
      {"no owner", true, std::nullopt, {}, BusyPort::Case::other_owner, "không rõ", false},
      {"owner zero", true, 0, {{0, OWN_IMAGE}}, BusyPort::Case::other_owner, "không rõ", false},
  };
  for (const Case& test : cases) {
    FakeMachine machine;
    machine.gateway_accepts = test.accepts;
    machine.owner = test.owner;
    machine.images.insert(test.images.begin(), test.images.end());
    const BusyPort busy = GatewayMain(machine.host()).sort_busy_port(KEYS);
    EXPECT_EQ(busy.kind, test.expected) << test.name;
    EXPECT_EQ(busy.owner, test.owner_text) << test.name;
    if (test.expected == BusyPort::Case::stale_copy) {
      EXPECT_EQ(busy.pid, test.owner) << test.name;
    }
    EXPECT_EQ(machine.probed_ports, test.probed ? std::vector<int>{5506} : std::vector<int>{}) << test.name;
  }
}

TEST(BusyPortTest, NothingIsProbedWhenTheLauncherCannotReadItsOwnImage) {
  FakeMachine machine;
  machine.gateway_accepts = true;
  machine.owner = 7;
  machine.images = {{7, OWN_IMAGE}};
  EXPECT_EQ(GatewayMain(machine.host()).sort_busy_port(KEYS).kind, BusyPort::Case::stale_copy);
  EXPECT_TRUE(machine.probed_ports.empty());
}

TEST(ReplaceStaleGatewayTest, RefusesToStopItsOwnProcess) {
  FakeMachine machine;
  EXPECT_FALSE(GatewayMain(machine.host()).replace_stale_gateway(machine.own_pid));
  EXPECT_TRUE(machine.stopped.empty());
  EXPECT_EQ(machine.port_tests, 0);
}

TEST(ReplaceStaleGatewayTest, WaitsForThePortAtMostFortyTimes) {
  FakeMachine freed_at_once;
  freed_at_once.port_answers = {false};
  EXPECT_TRUE(GatewayMain(freed_at_once.host()).replace_stale_gateway(7));
  EXPECT_EQ(freed_at_once.stopped, std::vector<long long>{7});
  EXPECT_EQ(freed_at_once.port_tests, 1);
  EXPECT_TRUE(freed_at_once.sleeps.empty());

  FakeMachine freed_later;
  freed_later.port_answers = {true, true, false};
  EXPECT_TRUE(GatewayMain(freed_later.host()).replace_stale_gateway(7));
  EXPECT_EQ(freed_later.port_tests, 3);
  EXPECT_EQ(freed_later.sleeps.size(), 2u);

  FakeMachine held;
  EXPECT_FALSE(GatewayMain(held.host()).replace_stale_gateway(7));
  EXPECT_EQ(held.port_tests, 40);
  EXPECT_EQ(held.sleeps, std::vector<std::chrono::milliseconds>(40, std::chrono::milliseconds(250)));
}

TEST(WaitBeforeClosingTest, PromptsWithoutLineEndAndReadsOneLine) {
  FakeMachine machine;
  machine.in.str("first\nsecond\n");
  GatewayMain(machine.host()).wait_before_closing();
  EXPECT_EQ(machine.out.str(), CLOSING_PROMPT);
  std::string rest;
  std::getline(machine.in, rest);
  EXPECT_EQ(rest, "second");

  FakeMachine at_end;  // standard input already at its end
  GatewayMain(at_end.host()).wait_before_closing();
  EXPECT_EQ(at_end.out.str(), CLOSING_PROMPT);
}

// main() up to the busy port, on a faked machine with a real state folder.
class LauncherMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.environment["OV_IMAGE_GATEWAY_DIR"] = (dir / "state").string();
    machine.environment["OV_IMAGE_GATEWAY_PORT"] = "5600";
    machine.owner = 4242;
  }
  int run() { return launcher_main(machine.host()); }

  TempDir dir;
  FakeMachine machine;
};

TEST_F(LauncherMainTest, RunningGatewayIsReusedAndItsDashboardOpened) {
  machine.images[4242] = OWN_IMAGE;
  machine.gateway_accepts = true;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(machine.out.str(), "Lumora đang chạy. Đang mở lại trang quản lý...\n");
  const Credentials keys = read_credentials(dir / "state" / "credentials.json");
  ASSERT_EQ(machine.opened.size(), 1u);
  EXPECT_EQ(machine.opened[0], "http://127.0.0.1:5600/#client=" + keys.client_key + "&admin=" + keys.admin_key);
  EXPECT_EQ(machine.probed_ports, std::vector<int>{5600});
  EXPECT_TRUE(machine.stopped.empty());
  EXPECT_FALSE(fs::exists(dir / "state" / "jobs.sqlite3")) << "no server was started";
}

TEST_F(LauncherMainTest, AnotherOwnerIsNamedAndTheWindowWaitsForEnter) {
  machine.images[4242] = "/usr/bin/python3.11";
  machine.gateway_accepts = true;  // it would answer like a gateway, were it asked
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(machine.out.str(),
            "Cổng 5600 đang bị chương trình khác dùng: python3.11 (PID 4242).\n"
            "Hãy tắt chương trình đó (Task Manager → Details) rồi mở lại OV Plotweave AI - Lumora.\n" +
                std::string(CLOSING_PROMPT));
  EXPECT_TRUE(machine.probed_ports.empty()) << "the client key is never sent to it";
  EXPECT_TRUE(machine.stopped.empty());
  EXPECT_TRUE(machine.opened.empty());
  EXPECT_EQ(machine.err.str(), "");
}

TEST_F(LauncherMainTest, StaleCopyThatKeepsThePortEndsWithStatusOne) {
  machine.images[4242] = "/opt/lumora/" + PROGRAM_FILE;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(machine.out.str(),
            "Đang tắt bản Lumora cũ còn chạy ngầm...\n"
            "Không tắt được bản Lumora cũ (PID 4242). Hãy khởi động lại máy rồi mở lại.\n" +
                std::string(CLOSING_PROMPT));
  EXPECT_EQ(machine.stopped, std::vector<long long>{4242});
  EXPECT_EQ(machine.port_tests, 41);  // the busy-port test, then 40 waits for the port
}

// A double-clicked launcher's window closes when it ends: a report of an error at start is then
// followed by the closing prompt. From a terminal nothing changes.
TEST(LauncherErrorTest, ErrorsAtStartWaitForEnterOnlyInAConsoleWindowOfTheLaunchersOwn) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&, const fs::path& state)> arrange;
    const char* reported;
  };
  const Case cases[] = {
      {"a port that is not a number",
       [](FakeMachine& machine, const fs::path&) { machine.environment["OV_IMAGE_GATEWAY_PORT"] = "55o6"; },
       "OV_IMAGE_GATEWAY_PORT"},
      {"a broken credentials.json",
       [](FakeMachine&, const fs::path& state) { testing::write_file(state / "credentials.json", "{\"client_key\": "); },
       "credentials.json"},
      {"a database that is not the gateway's",
       [](FakeMachine& machine, const fs::path& state) {
         machine.port_answers = {false};
         testing::write_file(state / "jobs.sqlite3", "not a database but a letter to keep");
       },
       "jobs.sqlite3"},
  };
  for (const Case& c : cases) {
    for (const bool own_console : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (own_console ? ", double-clicked" : ", from a terminal"));
      TempDir dir;
      FakeMachine machine;
      machine.environment["OV_IMAGE_GATEWAY_DIR"] = (dir / "state").string();
      machine.environment["OV_IMAGE_GATEWAY_PORT"] = "5600";
      machine.own_console = own_console;
      machine.in.str("\nleft unread\n");
      c.arrange(machine, dir / "state");
      EXPECT_EQ(launcher_main(machine.host()), 1);
      EXPECT_NE(machine.err.str().find(c.reported), std::string::npos) << machine.err.str();
      EXPECT_EQ(machine.out.str(), own_console ? CLOSING_PROMPT : "");
      std::string unread;
      std::getline(machine.in, unread);
      EXPECT_EQ(unread, own_console ? "left unread" : "") << "Enter is read once, and only after the prompt";
    }
  }
}

TEST_F(LauncherMainTest, UnhandledErrorsAreReportedWithoutTheClosingPrompt) {
  machine.environment["OV_IMAGE_GATEWAY_PORT"] = "";
  EXPECT_EQ(run(), 1);
  EXPECT_NE(machine.err.str().find("OV_IMAGE_GATEWAY_PORT"), std::string::npos) << machine.err.str();
  EXPECT_EQ(machine.out.str(), "");
  EXPECT_FALSE(fs::exists(dir / "state")) << "the port is checked before anything else";

  machine.err.str("");
  machine.environment["OV_IMAGE_GATEWAY_PORT"] = "5600";
  testing::write_file(dir / "state" / "credentials.json", "not json");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(machine.err.str(), "");
  EXPECT_EQ(machine.out.str(), "");
  EXPECT_EQ(machine.port_tests, 0);
}

}  // namespace
}  // namespace quen_mark
