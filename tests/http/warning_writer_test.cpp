// Warnings reach their stream from a thread of their own: a stream that takes nothing for a while (a
// console with a selection open, a full pipe) must never hold up the server.

#include "quen_mark/http/warning_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "quen_mark/http/server.hpp"
#include "tests/http/server_fixture.hpp"
#include "tests/test_support/http_client.hpp"

namespace quen_mark::http {
namespace {

// Takes nothing until it is opened, as a console window does while the user selects text in it.
class HeldStream : public std::streambuf {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait_until_written_to() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    append(std::string(bytes, static_cast<std::size_t>(count)));
    return count;
  }

 private:
  void append(const std::string& bytes) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    text_ += bytes;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::string text_;
};

TEST(WarningWriterTest, LinesWaitForAHeldStreamInOrderAndTheOverflowIsCounted) {
  HeldStream held;
  std::ostream out(&held);
  {
    WarningWriter writer(out, /*max_waiting=*/2);
    writer.write("one");
    held.wait_until_written_to();  // the writer's thread is stuck in "one"
    for (const char* line : {"two", "three", "four", "five"}) writer.write(line);  // each returns at once
    held.open();
  }
  EXPECT_EQ(held.text(), "one\ntwo\nthree\nWARNING: 2 warnings were left out: the output did not take them\n");
}

// Opens the stream when the scope ends, before the server it is declared after is torn down.
struct OpenAtExit {
  HeldStream& held;
  ~OpenAtExit() { held.open(); }
};

// Puts std::cerr back once everything that writes to it is gone.
struct ErrorStreamSwap {
  explicit ErrorStreamSwap(std::streambuf* replacement) : previous(std::cerr.rdbuf(replacement)) {}
  ~ErrorStreamSwap() { std::cerr.rdbuf(previous); }
  std::streambuf* previous;
};

TEST(WarningWriterTest, AServerWhoseErrorStreamIsHeldGoesOnAnswering) {
  Application app;
  app.add_route("GET", "/fails", {}, BodyMode::none,
                [](const Request&) -> Response { throw std::runtime_error("handler broke"); });
  app.add_route("GET", "/health", {}, BodyMode::none,
                [](const Request&) { return Response::json(200, {{"status", "ok"}}); });
  ServerOptions options;
  options.log_level = LogLevel::warning;
  options.pool_threads = 1;  // one thread stuck in a write would stop every handler
  HeldStream held;
  const ErrorStreamSwap swap(&held);
  auto server = std::make_unique<testing::RunningServer>(app, options);
  const OpenAtExit open_at_exit{held};
  for (int i = 0; i < 3; ++i) {
    testing::HttpClient client(server->port(), /*timeout_seconds=*/10);
    EXPECT_EQ(client.request("GET", "/fails").status, 500);
  }
  testing::HttpClient client(server->port(), /*timeout_seconds=*/10);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
  held.open();
  server.reset();  // the writer hands over what waits before it ends
  EXPECT_NE(held.text().find("WARNING: Unexpected error while answering a request: handler broke\n"), std::string::npos);
}

}  // namespace
}  // namespace quen_mark::http
