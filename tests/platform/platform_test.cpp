#include "quen_mark/platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "tests/test_support/scoped_env.hpp"
#include "tests/test_support/scoped_umask.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::platform {
namespace {

namespace fs = std::filesystem;
using quen_mark::testing::read_file;
using quen_mark::testing::TempDir;
using quen_mark::testing::write_file;
using namespace std::chrono_literals;

// A listening TCP socket on an ephemeral port of the loopback address.
class Listener {
 public:
  explicit Listener(int family = AF_INET) : fd_(::socket(family, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof(sockaddr_in6);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen");
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Polls `done` every few milliseconds for at most ten seconds.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

bool process_gone(long long pid) {
  // A killed process whose new parent does not reap it stays a zombie: it no longer runs.
  std::error_code ec;
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat, ec)) return true;
  std::string text;
  try {
    text = read_file(stat);
  } catch (const std::exception&) {
    return true;
  }
  const auto state_at = text.rfind(')') + 2;
  return state_at < text.size() && (text[state_at] == 'Z' || text[state_at] == 'X');
}

TEST(PortOwnerTest, FindsThisProcessBehindItsListeners) {
  Listener v4;
  EXPECT_EQ(port_owner_pid(v4.port()), current_pid());
  Listener v6(AF_INET6);
  EXPECT_EQ(port_owner_pid(v6.port()), current_pid());

  const int closed = v4.port();
  v4.close();
  EXPECT_EQ(port_owner_pid(closed), std::nullopt);
}

TEST(ProcessImageTest, AnswersThisProgramAndNothingForUnknownProcesses) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(process_image(current_pid()), self.string());
  EXPECT_EQ(program_folder(), self.parent_path());
  EXPECT_EQ(current_pid(), ::getpid());
  EXPECT_EQ(process_image(0), "");
  EXPECT_EQ(process_image(-1), "");
  EXPECT_EQ(process_image(2147483647), "");
}

TEST(ProcessImageTest, ProgramFileRemovedWhileRunningStillNamesTheProgram) {
  TempDir temp;
  const fs::path program = temp / "OVPlotweaveImageGateway";
  const fs::path pid_file = temp / "pid";
  fs::copy_file("/bin/sh", program);
  auto child = start_process({program.string(), "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; sleep 30",
                              pid_file.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  long long pid = 0;
  std::istringstream(read_file(pid_file)) >> pid;
  fs::remove(program);
  EXPECT_EQ(process_image(pid), program.string());
  EXPECT_TRUE(stop_process_tree(pid));
  EXPECT_TRUE(eventually([&] { return !child->running(); }));
}

TEST(StartProcessTest, ChildRunsWithItsArgumentsUntilItEnds) {
  TempDir temp;
  const fs::path gate = temp / "gate";
  const fs::path record = temp / "args";
  // The child records its arguments, then waits for the gate file so the test sees it running.
  auto child = start_process({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done",
                              record.string(), gate.string(), "two words", "", "'quoted' $HOME;"});
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && !read_file(record).empty(); }));
  EXPECT_EQ(read_file(record), gate.string() + "|two words||'quoted' $HOME;|");
  EXPECT_TRUE(child->running());
  write_file(gate, "");
  EXPECT_TRUE(eventually([&] { return !child->running(); }));
  EXPECT_FALSE(child->running());  // asking again after reaping stays false
}

TEST(StartProcessTest, MissingOrNonExecutableProgramIsAnError) {
  TempDir temp;
  write_file(temp / "plain.txt", "not a program");
  const std::vector<std::pair<std::string, std::errc>> cases{
      {(temp / "missing").string(), std::errc::no_such_file_or_directory},
      {"quen-mark-no-such-program", std::errc::no_such_file_or_directory},
      {(temp / "plain.txt").string(), std::errc::permission_denied},
  };
  for (const auto& [program, code] : cases) {
    try {
      start_process({program, "x"});
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), code) << program;
    }
  }
  EXPECT_THROW(start_process({}), std::invalid_argument);
}

TEST(RunProcessTest, CapturesBothStreamsAndTheExitCode) {
  const RunResult result = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s, true);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.output, "out\nerr\n");

  const RunResult quiet = run_process({"sh", "-c", "echo discarded; echo discarded >&2"}, 10s, false);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.output, "");

  // Standard input is empty, so a reader ends at once instead of waiting for the time-out.
  EXPECT_EQ(run_process({"cat"}, 10s, true).output, "");
  EXPECT_THROW(run_process({"quen-mark-no-such-program"}, 10s, true), std::system_error);
}

TEST(RunProcessTest, ChildInheritsOnlyTheStandardStreams) {
  const int inheritable = ::fcntl(STDERR_FILENO, F_DUPFD, 3);  // no close-on-exec flag
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  const auto seen = run_process({"sh", "-c", "[ -e /proc/$$/fd/" + fd + " ] && echo open || echo closed"}, 10s, true);
  ::close(inheritable);
  EXPECT_EQ(seen.output, "closed\n");
}

TEST(RunProcessTest, TimeOutKillsTheChildAndWhatItStarted) {
  TempDir temp;
  const fs::path pid_file = temp / "grandchild";
  for (const bool capture : {true, false}) {
    try {
      run_process({"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}, 1500ms, capture);
      ADD_FAILURE() << "no time-out";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::timed_out);
    }
    const long long grandchild = std::stoll(read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  }
}

TEST(NewFilesTest, AreOwnerOnlyWhateverTheUmask) {
  const testing::ScopedUmask user_mask(022);
  keep_new_files_private();
  TempDir temp;
  fs::create_directories(temp / "folder" / "inner");
  write_file(temp / "folder" / "file", "x");
  EXPECT_EQ(testing::mode_of(temp / "folder"), "700");
  EXPECT_EQ(testing::mode_of(temp / "folder" / "inner"), "700");
  EXPECT_EQ(testing::mode_of(temp / "folder" / "file"), "600");
}

TEST(StopProcessTreeTest, StopsTheChildAndItsGrandchild) {
  TempDir temp;
  const fs::path pids = temp / "pids";
  auto child = start_process(
      {"sh", "-c", "sleep 30 & echo $$ $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pids.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }));
  long long child_pid = 0;
  long long grandchild_pid = 0;
  std::istringstream(read_file(pids)) >> child_pid >> grandchild_pid;
  ASSERT_GT(grandchild_pid, 0);

  EXPECT_TRUE(stop_process_tree(child_pid));
  EXPECT_TRUE(eventually([&] { return !child->running(); }));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild_pid); }));
  EXPECT_FALSE(stop_process_tree(child_pid));  // nothing left to stop
}

TEST(StopProcessTreeTest, NeverStopsThisProcess) { EXPECT_FALSE(stop_process_tree(current_pid())); }

// Puts a folder with fake programs first on PATH for the test's duration.
class FakePath {
 public:
  explicit FakePath(const fs::path& folder) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

 private:
  std::string old_;
};

TEST(OpenInBrowserTest, StartsXdgOpenWithTheAddress) {
  TempDir temp;
  const fs::path record = temp / "opened";
  fs::create_directories(temp / "bin");
  fs::copy_file(QUEN_MARK_ARGUMENT_RECORDER, temp / "bin" / "xdg-open");
  testing::ScopedEnv record_env("QUEN_MARK_RECORD_FILE", record.string());
  FakePath path(temp / "bin");
  open_in_browser("http://127.0.0.1:5506/#client=a b&admin=c");
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(read_file(record), "xdg-open\nhttp://127.0.0.1:5506/#client=a b&admin=c\n");
}

TEST(OpenInBrowserTest, NoOpenerIsAnError) {
  TempDir temp;
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", temp.path().c_str(), 1);
  EXPECT_THROW(open_in_browser("http://127.0.0.1/"), std::system_error);
  ::setenv("PATH", old.c_str(), 1);
}

TEST(ConsoleTest, TitleIsWrittenOnlyToATerminal) {
  ::testing::internal::CaptureStdout();  // stdout becomes a file
  set_console_title("OV Plotweave AI - Lumora");
  use_utf8_console();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(InterruptTest, SignalsReachTheLatestCallback) {
  std::promise<int> first;
  on_interrupt([&first] { first.set_value(1); });
  ::kill(::getpid(), SIGTERM);
  auto first_seen = first.get_future();
  ASSERT_EQ(first_seen.wait_for(10s), std::future_status::ready);

  std::promise<int> second;
  on_interrupt([&second] { second.set_value(2); });
  ::kill(::getpid(), SIGINT);
  auto second_seen = second.get_future();
  ASSERT_EQ(second_seen.wait_for(10s), std::future_status::ready);
  on_interrupt({});
}

TEST(EnvironmentTest, TellsUnsetFromEmpty) {
  ::unsetenv("QUEN_MARK_TEST_VARIABLE");
  EXPECT_EQ(environment("QUEN_MARK_TEST_VARIABLE"), std::nullopt);
  ::setenv("QUEN_MARK_TEST_VARIABLE", "", 1);
  EXPECT_EQ(environment("QUEN_MARK_TEST_VARIABLE"), "");
  ::unsetenv("QUEN_MARK_TEST_VARIABLE");
  EXPECT_FALSE(uses_windows_paths());
}

}  // namespace
}  // namespace quen_mark::platform
