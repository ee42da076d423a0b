// The image-gateway program itself: an interrupt stops `serve` and the program exits with status 0.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

extern char** environ;

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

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
    std::uint16_t port = 0;
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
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

}  // namespace
}  // namespace quen_mark
