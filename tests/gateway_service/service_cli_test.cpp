// The service command line, run in-process: init, serve, the busy-port notice and usage errors.

#include "quen_mark/gateway_service/service_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "quen_mark/gateway_service/credentials.hpp"
#include "quen_mark/job_store/db.hpp"
#include "quen_mark/support/resolved_path.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Every usage error and every help text starts with exactly this line.
constexpr const char* USAGE = "usage: image-gateway [-h] [--state-dir STATE_DIR] [--port PORT] {init,serve}\n";

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs service_main in-process with string streams, so a test can compare the exit status and both
// outputs.
CliRun run(const std::vector<std::string>& args, const OnServing& on_serving = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = service_main(args, out, err, on_serving);
  return {status, out.str(), err.str()};
}

// A loopback listener that accepts nothing itself; the kernel completes connections to it.
struct Listener {
  asio::io_context io;
  // Binding to port 0 makes the system pick a free loopback port. Connections to it complete in
  // the kernel even though accept is never called.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The temporary listener closes on return, so the port is only likely to be free, not reserved.
std::uint16_t free_port() { return Listener().port(); }

// Runs the test body in a fresh working folder and returns to the old one afterwards.
class WorkingFolder {
 public:
  // The working folder is process-wide, and the destructor restores it even when an assertion
  // leaves the test early.
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ServiceCliTest, InitWritesOwnerOnlyKeysAndPrintsTheAbsolutePath) {
  testing::TempDir dir;
  WorkingFolder here(dir.path());
  const CliRun result = run({"init"});  // the default --state-dir, relative to the working folder
  const fs::path file = dir / ".image-gateway" / "credentials.json";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Credentials created: " + file.string() + "\nKeep this file private; do not commit/share it.\n");
  EXPECT_EQ(result.err, "");
#ifndef _WIN32  // Windows keeps an access list, not mode bits
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  const Credentials keys = read_credentials(file);
  EXPECT_EQ(testing::read_file(file), format_credentials(keys));
  // A client key read back from the file is exactly 43 characters long.
  EXPECT_EQ(keys.client_key.size(), 43u);
}

TEST(ServiceCliTest, SecondInitFailsAndKeepsTheFirstKeys) {
  testing::TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(run({"init", "--state-dir", state}).status, 0);
  const std::string before = testing::read_file(dir / "state" / "credentials.json");

  // The "--state-dir=value" form is accepted too, and options may follow the action.
  const CliRun second = run({"--state-dir=" + state, "init"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  // The error text carries the system's "File exists" message and the full file path, and the
  // first keys stay untouched.
  EXPECT_NE(second.err.find("File exists"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find((dir / "state" / "credentials.json").string()), std::string::npos) << second.err;
  EXPECT_EQ(testing::read_file(dir / "state" / "credentials.json"), before);

  std::ostringstream out, err;
  try {
    // run_service_command throws the raw filesystem_error, which service_main turns into status 1
    // and a message.
    run_service_command({"init", "--state-dir", state}, out, err);
    FAIL() << "second init succeeded";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
}

TEST(ServiceCliTest, ServeBeforeInitIsAUsageError) {
  testing::TempDir dir;
  WorkingFolder here(dir.path());
  const CliRun result = run({"serve"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // A missing credentials file is a usage error with status 2, and serve creates no state folder.
  EXPECT_EQ(result.err, std::string(USAGE) + "image-gateway: error: Run init first, using the same --state-dir\n");
  EXPECT_FALSE(fs::exists(dir / ".image-gateway")) << "serve creates nothing";
}

TEST(ServiceCliTest, ServeOnABusyPortPrintsTheNoticeAndReturns) {
  testing::TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(run({"init", "--state-dir", state}).status, 0);
  Listener listener;
  const std::string port = std::to_string(listener.port());
  // The listener holds the port, so serve prints the notice, returns 0 and never opens the
  // database.
  const CliRun result = run({"serve", "--state-dir", state, "--port", port});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Cổng " + port +
                            " đã có chương trình đang chạy (có thể Riviz Aduvavo đã mở sẵn). Không khởi động bản thứ "
                            "hai. Mở http://127.0.0.1:" +
                            port + "/ hoặc tắt bản cũ rồi chạy lại.\n");
  EXPECT_FALSE(fs::exists(dir / "state" / "jobs.sqlite3")) << "nothing was served";
}

TEST(ServiceCliTest, ServeRunsTheGatewayUntilStopped) {
  testing::TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(run({"init", "--state-dir", state}).status, 0);
  const Credentials keys = read_credentials(dir / "state" / "credentials.json");
  const std::uint16_t port = free_port();

  // on_serving delivers the stop function once the server is serving. Waiting on it keeps the
  // requests below from connecting too early.
  std::promise<std::function<void()>> serving;
  auto stop = serving.get_future();
  auto finished = std::async(std::launch::async, [&] {
    return run({"serve", "--state-dir", state, "--port", std::to_string(port)},
               [&](std::function<void()> stop_server) { serving.set_value(std::move(stop_server)); });
  });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    testing::HttpClient client(port);
    EXPECT_EQ(client.request("GET", "/health").json(), (Json{{"status", "ok"}, {"service", "dodur-ivud-izovuza"}}));
    EXPECT_EQ(client.request("GET", "/v1/image-pool", {{"Authorization", "Bearer " + keys.client_key}}).status, 200);
  }
  // Calling the stop function makes serve return, and finished.get() then yields its status and
  // output.
  stop.get()();
  const CliRun result = finished.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Image gateway: http://127.0.0.1:" + std::to_string(port) + "\nKeys: " +
                            (dir / "state" / "credentials.json").string() +
                            "\nNo terminal/file-edit endpoints are enabled.\n");
  EXPECT_TRUE(fs::exists(dir / "state" / "jobs.sqlite3"));
}

TEST(ServiceCliTest, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: action"},
      {{"start"}, "argument action: invalid choice: 'start' (choose from 'init', 'serve')"},
      {{"serve", "--verbose"}, "unrecognized arguments: --verbose"},
      {{"serve", "extra"}, "unrecognized arguments: extra"},
      {{"serve", "--port", "55o6"}, "argument --port: invalid int value: '55o6'"},
      {{"serve", "--port"}, "argument --port: expected one argument"},
      {{"init", "--state-dir"}, "argument --state-dir: expected one argument"},
  };
  // Each case must give status 2, nothing on standard output, and USAGE followed by
  // "image-gateway: error: " and the message.
  for (const auto& [args, message] : cases) {
    const CliRun result = run(args);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_EQ(result.err, std::string(USAGE) + "image-gateway: error: " + message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(ServiceCliTest, HelpShowsTheDescriptionAndArguments) {
  for (const char* flag : {"-h", "--help"}) {
    const CliRun result = run({flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with(USAGE));
    for (const char* text : {"Image-only API for logged-in browser workers", "{init,serve}", "--state-dir", "--port"}) {
      EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
  }
}

TEST(ServiceCliTest, ServeRefusesKeysThatCreateAppRefuses) {
  testing::TempDir dir;
  fs::create_directories(dir / "state");
  // All three keys are shorter than 24 characters, so create_app refuses them and serve exits with
  // status 1.
  testing::write_file(dir / "state" / "credentials.json",
                      R"({"client_key": "short", "worker_key": "short-too", "admin_key": "short-also"})");
  const CliRun result = run({"serve", "--state-dir", (dir / "state").string(), "--port", std::to_string(free_port())});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Use three distinct keys of at least 24 characters"), std::string::npos) << result.err;
}

// Another program's SQLite file in the state folder: serve refuses to start, says which file and
// why in one line, and leaves the file as it was (not even its journal mode changes).
TEST(ServiceCliTest, ServeRefusesADatabaseThatIsNotTheGatewaysAndLeavesItAsItWas) {
  testing::TempDir dir;
  const fs::path state = dir / "state";
  ASSERT_EQ(run({"init", "--state-dir", state.string()}).status, 0);
  const fs::path database = state / "jobs.sqlite3";
  // Builds a jobs table without an idempotency_key column, which is the mismatch serve must
  // report.
  Db(database).exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO jobs (title) VALUES ('x')");
  const std::string before = testing::read_file(database);

  const CliRun result = run({"serve", "--state-dir", state.string(), "--port", std::to_string(free_port())});
  EXPECT_EQ(result.status, 1);
  // The reported path is the resolved form of the database path.
  EXPECT_EQ(result.err, "image-gateway: Database " + resolved_path(database).string() +
                            " was not made by this gateway: its table jobs has no column idempotency_key\n");
  // The bytes are unchanged, and the missing -wal file shows that the journal mode was never
  // switched.
  EXPECT_TRUE(testing::read_file(database) == before);
  EXPECT_FALSE(fs::exists(database.string() + "-wal"));
}

}  // namespace
}  // namespace quen_mark
