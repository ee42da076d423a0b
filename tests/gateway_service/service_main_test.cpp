// The image-gateway program itself: an interrupt stops `serve` and the program exits with status 0;
// what it writes in the state folder is its user's alone.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/json.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/scoped_umask.hpp"
#include "tests/test_support/temp_dir.hpp"
#include "tests/test_support/test_images.hpp"

extern char** environ;

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

const fs::path PROGRAM = fs::path(QUEN_MARK_BINARY_DIR) / "image-gateway";

// Starts the program with its standard output and error going to `log`; answers the process id.
pid_t start(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  std::vector<std::string> words = args;
  words.insert(words.begin(), PROGRAM.string());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + PROGRAM.string());
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool answers_health(std::uint16_t port) {
  try {
    testing::HttpClient client(port);
    return client.request("GET", "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(ServiceMainTest, InterruptStopsServeWithStatusZero) {
  if (!fs::exists(PROGRAM)) GTEST_SKIP() << PROGRAM << " is not built";
  testing::TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(wait_for_exit(start({"init", "--state-dir", state}, dir / "init.log")), 0);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::uint16_t port = unused_port();
    const pid_t pid = start({"serve", "--state-dir", state, "--port", std::to_string(port)}, dir / "serve.log");
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = answers_health(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(up) << testing::read_file(dir / "serve.log");
    ::kill(pid, signal);
    EXPECT_EQ(wait_for_exit(pid), 0) << testing::read_file(dir / "serve.log");
    EXPECT_FALSE(answers_health(port));
  }
}

// Stops a started program at the end of the scope, however the test leaves it.
struct StopOnExit {
  pid_t pid;
  ~StopOnExit() {
    ::kill(pid, SIGTERM);
    wait_for_exit(pid);
  }
};

// Every folder and file under `root`, `root` included, by its path inside it, with its mode.
std::map<std::string, std::string> modes_under(const fs::path& root) {
  std::map<std::string, std::string> modes{{".", mode_of(root)}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    modes[fs::relative(entry.path(), root).generic_string()] = mode_of(entry.path());
  }
  return modes;
}

// A job with a reference picture taken through to its result, and one dedicated profile prepared:
// every kind of file and folder the gateway makes in its state folder.
void run_one_job(std::uint16_t port, const fs::path& state) {
  const Json keys = Json::parse(testing::read_file(state / "credentials.json"));
  const auto call = [port](const std::string& target, const std::string& key, const Json& body,
                           const testing::HttpFields& more = {}) {
    testing::HttpFields fields{{"Authorization", "Bearer " + key}};
    fields.insert(fields.end(), more.begin(), more.end());
    testing::HttpClient client(port);
    const testing::HttpResponse answer = client.request("POST", target, fields, body.is_null() ? "" : body.dump());
    EXPECT_EQ(answer.status, target.ends_with("image-jobs") ? 202 : 200)
        << target << ": " << answer.body.substr(0, 300);
    return answer.json();
  };
  const std::string client_key = keys.at("client_key");
  const std::string worker_key = keys.at("worker_key");
  const Json reference = {{"data_base64", base64_encode(testing::make_png(300, 300))}};
  call("/v1/image-jobs", client_key,
       {{"prompt", "A lighthouse"}, {"provider", "gemini"}, {"project_id", "p"}, {"scene_id", "s"},
        {"reference_image", reference}},
       {{"Idempotency-Key", "one"}});
  const Json worker = call("/v1/workers/register", worker_key,
                           {{"provider", "gemini"}, {"label", "Tab"}, {"supports_reference_image", true}});
  const testing::HttpFields token{{"X-Worker-Token", worker.at("worker_token")}};
  const std::string worker_path = "/v1/workers/" + worker.at("worker_id").get<std::string>();
  const Json job = call(worker_path + "/claim", worker_key, nullptr, token).at("job");
  const std::string job_path = worker_path + "/jobs/" + job.at("job_id").get<std::string>();
  const Json attempt = job.at("attempt_id");
  call(job_path + "/event", worker_key,
       {{"attempt_id", attempt}, {"event", "sending"}, {"send_request_id", std::string(32, 'a')}}, token);
  call(job_path + "/event", worker_key, {{"attempt_id", attempt}, {"event", "waiting_image"}}, token);
  const std::string picture = "data:image/png;base64," + base64_encode(testing::make_png(256, 256));
  call(job_path + "/complete", worker_key, {{"attempt_id", attempt}, {"data_url", picture}, {"message_id", "m"}},
       token);
  call("/v1/admin/browser-profiles", keys.at("admin_key"), {{"provider", "gemini"}, {"count", 1}});
}

TEST(ServiceMainTest, EverythingInitAndServeCreateIsOwnerOnlyWhateverTheUmask) {
  if (!fs::exists(PROGRAM)) GTEST_SKIP() << PROGRAM << " is not built";
  const testing::ScopedUmask umask(022);
  testing::TempDir dir;
  const fs::path state = dir / "new" / "state";  // its parent is made too
  ASSERT_EQ(wait_for_exit(start({"init", "--state-dir", state.string()}, dir / "init.log")), 0);
  const std::uint16_t port = unused_port();
  const pid_t pid = start({"serve", "--state-dir", state.string(), "--port", std::to_string(port)}, dir / "serve.log");
  const StopOnExit stop_serving{pid};
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = answers_health(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up) << testing::read_file(dir / "serve.log");
  run_one_job(port, state);

  // Read while serving: the write-ahead log and its index exist only while the database is open.
  const std::map<std::string, std::string> modes = modes_under(state);
  std::vector<std::string> too_open;
  for (const auto& [name, mode] : modes) {
    const bool folder = fs::is_directory(state / name);
    if (mode != (folder ? "700" : "600")) too_open.push_back(name + " " + mode);
  }
  EXPECT_EQ(mode_of(dir / "new"), "700");
  EXPECT_TRUE(too_open.empty()) << ::testing::PrintToString(too_open);
  std::map<std::string, int> kinds;
  for (const auto& [name, mode] : modes) {
    kinds[name.substr(0, name.find('/'))] += 1;
  }
  for (const char* expected : {"credentials.json", "jobs.sqlite3", "jobs.sqlite3-wal", "jobs.sqlite3-shm"}) {
    EXPECT_EQ(kinds[expected], 1) << expected;
  }
  EXPECT_EQ(kinds["references"], 2);        // the folder and the picture
  EXPECT_EQ(kinds["images"], 3);            // images/<job>/<attempt>.png
  EXPECT_EQ(kinds["browser-profiles"], 2);  // the profile root and gemini-1
}

TEST(ServiceMainTest, AStateFolderThatExistsKeepsItsMode) {
  if (!fs::exists(PROGRAM)) GTEST_SKIP() << PROGRAM << " is not built";
  testing::TempDir dir;
  const fs::path state = dir / "shared";
  fs::create_directory(state);
  fs::permissions(state, static_cast<fs::perms>(0750), fs::perm_options::replace);
  ASSERT_EQ(wait_for_exit(start({"init", "--state-dir", state.string()}, dir / "init.log")), 0);
  EXPECT_EQ(mode_of(state), "750");
  EXPECT_EQ(mode_of(state / "credentials.json"), "600");
}

}  // namespace
}  // namespace quen_mark
