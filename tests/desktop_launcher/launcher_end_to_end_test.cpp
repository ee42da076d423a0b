// The program file itself, run as child processes on a free port with their own state folders and
// a fake `xdg-open` that records what it was asked to open. These tests keep to what only real
// processes show (serving, the timer, the port and its owner, signals, exit statuses); the texts,
// the keys file's form and its permissions are pinned by the unit tests of gateway_main and
// credentials.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quen_mark/gateway_service/credentials.hpp"
#include "tests/desktop_launcher/launcher_process.hpp"
#include "tests/desktop_launcher/scripted_listener.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/scoped_umask.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LauncherProcess;

// Generous bounds for a loaded machine or a sanitizer build; a passing run takes a few seconds.
constexpr auto START_TIMEOUT = 60s;
constexpr auto EXIT_TIMEOUT = 60s;

const std::string BANNER =
    "OV Plotweave AI - Lumora\n"
    "Lumora đang chạy. Giữ cửa sổ này mở trong lúc tạo video; đóng cửa sổ để tắt Lumora.\n";

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string describe(const LauncherProcess& process) { return "stdout:\n" + process.out() + "\nstderr:\n" + process.err(); }

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class LauncherEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    // Records "<seconds since the epoch> <arguments>" for every call, then leaves a "browser" behind
    // that outlives the launcher's process tree, as a real browser does.
    testing::write_file(dir / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s.%N)\" \"$*\" >> '" + opened().string() +
                            "'\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! >> '" + browsers().string() + "'\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  }

  void TearDown() override {
    std::ifstream pids(browsers());
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  fs::path browsers() const { return dir / "browsers"; }

  fs::path opened() const { return dir / "opened"; }

  testing::EnvironmentChanges environment(const fs::path& state, std::optional<std::string> no_browser = "1") const {
    const char* path = std::getenv("PATH");
    return {{"OV_IMAGE_GATEWAY_DIR", state.string()},
            {"OV_IMAGE_GATEWAY_PORT", std::to_string(port)},
            {"OV_IMAGE_GATEWAY_NO_BROWSER", std::move(no_browser)},
            {"LOCALAPPDATA", (dir / "local").string()},
            {"QUEN_MARK_EXTENSION_DIR", std::nullopt},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  std::unique_ptr<LauncherProcess> start(const std::string& name, const testing::EnvironmentChanges& changes) {
    return std::make_unique<LauncherProcess>(program, changes, dir / "logs", name);
  }

  // Starts a launcher and waits until it serves.
  std::unique_ptr<LauncherProcess> start_serving(const std::string& name, const fs::path& state) {
    auto process = start(name, environment(state));
    EXPECT_TRUE(testing::wait_for_health(port, START_TIMEOUT)) << describe(*process);
    return process;
  }

  int pool_status(const std::string& client_key) const {
    testing::HttpClient client(port);
    return client.request("GET", "/v1/image-pool", {{"Authorization", "Bearer " + client_key}}).status;
  }

  void stop_and_expect_clean_exit(LauncherProcess& process) {
    process.signal(SIGTERM);
    EXPECT_TRUE(exited_with(process.wait_exit(EXIT_TIMEOUT), 0)) << describe(process);
  }

  const fs::path program = testing::launcher_program();
  testing::TempDir dir;
  const std::uint16_t port = testing::free_port();
};

TEST_F(LauncherEndToEndTest, FirstStartCreatesTheKeysServesAndOpensTheDashboardLater) {
  const testing::ScopedUmask umask(022);
  const double started_at = seconds_now();
  auto launcher = start("first", environment(dir / "state", std::nullopt));
  ASSERT_TRUE(testing::wait_for_health(port, START_TIMEOUT)) << describe(*launcher);

  const fs::path file = dir / "state" / "credentials.json";
  const std::string bytes = testing::read_file(file);
  const Credentials keys = read_credentials(file);
  EXPECT_EQ(pool_status(keys.client_key), 200);
  EXPECT_EQ(pool_status(keys.admin_key), 401);

  ASSERT_TRUE(testing::wait_for_file(opened(), START_TIMEOUT)) << describe(*launcher);
  std::istringstream record(testing::read_file(opened()));
  double opened_at = 0;
  std::string address;
  record >> opened_at >> address;
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/#client=" + keys.client_key +
                         "&admin=" + keys.admin_key);
  EXPECT_GE(opened_at - started_at, 1.5) << "the dashboard opens 1.5 s after the server is prepared";
  // What the launcher makes is its user's alone, whatever the umask.
  EXPECT_EQ(testing::mode_of(dir / "state"), "700");
  EXPECT_EQ(testing::mode_of(dir / "state" / "jobs.sqlite3"), "600");

  stop_and_expect_clean_exit(*launcher);
  EXPECT_EQ(launcher->out(), BANNER);
  EXPECT_EQ(testing::read_file(file), bytes) << "the keys are never rewritten";
}

TEST_F(LauncherEndToEndTest, NoBrowserSwitchKeepsTheDashboardClosed) {
  auto launcher = start("quiet", environment(dir / "state", " true "));
  ASSERT_TRUE(testing::wait_for_health(port, START_TIMEOUT)) << describe(*launcher);
  // The program waits for its dashboard timer before it ends, so after its end the timer has fired.
  stop_and_expect_clean_exit(*launcher);
  EXPECT_FALSE(testing::wait_for_file(opened(), 500ms)) << testing::read_file(opened());
}

TEST_F(LauncherEndToEndTest, SecondStartWithTheSameStateReusesTheRunningGateway) {
  auto first = start_serving("first", dir / "state");
  const std::string bytes = testing::read_file(dir / "state" / "credentials.json");

  auto second = start("second", environment(dir / "state", std::nullopt));
  EXPECT_TRUE(exited_with(second->wait_exit(EXIT_TIMEOUT), 0)) << describe(*second);
  EXPECT_EQ(second->err(), "");
  ASSERT_TRUE(testing::wait_for_file(opened(), START_TIMEOUT));
  const Credentials keys = read_credentials(dir / "state" / "credentials.json");
  EXPECT_NE(testing::read_file(opened()).find("http://127.0.0.1:" + std::to_string(port) + "/#client=" +
                                              keys.client_key + "&admin=" + keys.admin_key + "\n"),
            std::string::npos);

  EXPECT_TRUE(first->running()) << "the running gateway is left alone";
  EXPECT_EQ(pool_status(keys.client_key), 200);
  EXPECT_EQ(testing::read_file(dir / "state" / "credentials.json"), bytes);
  stop_and_expect_clean_exit(*first);
}

TEST_F(LauncherEndToEndTest, CopyServingAnotherStateIsStoppedAndReplaced) {
  auto old_copy = start("old", environment(dir / "x", std::nullopt));
  ASSERT_TRUE(testing::wait_for_health(port, START_TIMEOUT)) << describe(*old_copy);
  // The browser that the old copy opened lives on and must not hold the port.
  ASSERT_TRUE(testing::wait_for_file(browsers(), START_TIMEOUT)) << describe(*old_copy);
  auto new_copy = start("new", environment(dir / "y"));

  const std::optional<int> old_status = old_copy->wait_exit(EXIT_TIMEOUT);
  ASSERT_TRUE(old_status) << "the old copy still runs\n" << describe(*new_copy);
  EXPECT_TRUE(WIFSIGNALED(*old_status));
  ASSERT_TRUE(testing::wait_for_health(port, START_TIMEOUT)) << describe(*new_copy);
  const Credentials new_keys = read_credentials(dir / "y" / "credentials.json");
  const Credentials old_keys = read_credentials(dir / "x" / "credentials.json");
  EXPECT_EQ(pool_status(new_keys.client_key), 200);
  EXPECT_EQ(pool_status(old_keys.client_key), 401);

  stop_and_expect_clean_exit(*new_copy);
  EXPECT_TRUE(new_copy->out().ends_with(BANNER)) << new_copy->out();
}

TEST_F(LauncherEndToEndTest, AnotherProgramOnThePortIsNamedGetsNoKeyAndTheLauncherEnds) {
  // It answers every request as a gateway of ours would, to learn the keys from the probe or from
  // the dashboard address.
  testing::ScriptedListener other("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::uint16_t taken = static_cast<std::uint16_t>(other.port());
  testing::EnvironmentChanges changes = environment(dir / "state", std::nullopt);
  changes["OV_IMAGE_GATEWAY_PORT"] = std::to_string(taken);
  auto launcher = start("blocked", changes);

  EXPECT_TRUE(exited_with(launcher->wait_exit(EXIT_TIMEOUT), 1)) << describe(*launcher);
  // The owner is found in the real process table: this test program, by its file name and PID.
  const std::string image = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(launcher->out().find(" " + image + " (PID " + std::to_string(::getpid()) + ")."), std::string::npos)
      << launcher->out();
  EXPECT_EQ(launcher->err(), "");
  EXPECT_FALSE(fs::exists(opened())) << testing::read_file(opened());
  const Credentials keys = read_credentials(dir / "state" / "credentials.json");
  const std::string received = other.received();
  EXPECT_EQ(received.find("Authorization"), std::string::npos) << received;
  EXPECT_EQ(received.find(keys.client_key), std::string::npos) << received;
  EXPECT_EQ(received.find(keys.admin_key), std::string::npos) << received;
}

TEST_F(LauncherEndToEndTest, InvalidPortEndsTheProgramBeforeAnythingElse) {
  testing::EnvironmentChanges changes = environment(dir / "state");
  changes["OV_IMAGE_GATEWAY_PORT"] = "12a";
  auto launcher = start("bad-port", changes);
  EXPECT_TRUE(exited_with(launcher->wait_exit(EXIT_TIMEOUT), 1)) << describe(*launcher);
  EXPECT_EQ(launcher->out(), "");
  EXPECT_NE(launcher->err().find("OV_IMAGE_GATEWAY_PORT"), std::string::npos) << launcher->err();
  EXPECT_FALSE(fs::exists(dir / "state"));
}

}  // namespace
}  // namespace quen_mark
