// The server over real loopback sockets: the request guard, framing, keep-alive, file answers
// and the worker pool.

#include "quen_mark/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/http/server_fixture.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::http {
namespace {

using testing::HttpClient;
using testing::HttpResponse;

constexpr std::uint64_t SMALL_LIMIT = 1000;
const testing::HttpFields RIGHT_KEY = {{"Authorization", "Bearer right-key"}};

// The head of a POST of `length` bytes whose body is still to come.
std::string post_head(const std::string& target, std::size_t length, const std::string& fields = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}
// Far more than the sockets of both ends can buffer: a client that does not read leaves most of it unsent.
constexpr std::size_t LARGE_ANSWER_BYTES = 16 * 1024 * 1024;
const std::string KEY_FIELD = "Authorization: Bearer right-key\r\n";
const std::string EXPECT_FIELD = "Expect: 100-continue\r\n";

std::string chunked(const std::string& body, std::size_t piece) {
  std::string text;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    text += size + body.substr(at, n) + "\r\n";
  }
  return text + "0\r\n\r\n";
}

void expect_guard_headers(const HttpResponse& response) {
  EXPECT_EQ(response.header_count("Cache-Control"), 1u);
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

void expect_no_guard_headers(const HttpResponse& response) {
  EXPECT_FALSE(response.header("Cache-Control"));
  EXPECT_FALSE(response.header("X-Content-Type-Options"));
}

void require_bearer_key(const Request& request) {
  if (request.header("Authorization") != "Bearer right-key") throw HttpError(401, "Invalid image gateway key");
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    app.add_route("GET", "/health", {}, BodyMode::none,
                  [](const Request&) { return Response::json(200, {{"status", "ok"}}); });
    app.add_constant_route("GET", "/constant", {}, Response::json(200, {{"constant", true}}));
    app.add_route("GET", "/keyed", require_bearer_key, BodyMode::none, [](const Request&) { return Response::json(200, {}); });
    app.add_route("POST", "/echo", {}, BodyMode::none, [](const Request& request) {
      return Response::json(200, {{"size", request.raw_body.size()}, {"head", request.raw_body.substr(0, 16)}});
    });
    app.add_route("POST", "/arrival", require_bearer_key, BodyMode::none, [this](const Request& request) {
      std::lock_guard lock(arrivals_mutex);
      arrivals.push_back(request.raw_body.substr(0, 1));
      return Response::json(200, {{"size", request.raw_body.size()}});
    });
    app.add_route("POST", "/large-answer", require_bearer_key, BodyMode::none, [](const Request&) {
      return Response::json(200, {{"large", std::string(LARGE_ANSWER_BYTES, 'a')}});
    });
    app.add_route("GET", "/slow", {}, BodyMode::none, [this](const Request&) {
      entered.set_value();
      release.get_future().wait();
      return Response::json(200, {{"slow", true}});
    });
    app.add_route("POST", "/slow", require_bearer_key, BodyMode::none, [this](const Request& request) {
      entered.set_value();
      release.get_future().wait();
      return Response::json(200, {{"size", request.raw_body.size()}});
    });
    app.add_route("GET", "/file", {}, BodyMode::none, [this](const Request&) {
      return Response::file(files / "picture.webp", "image/webp", {{"Cache-Control", "no-store"}});
    });
    app.add_route("GET", "/page", {}, BodyMode::none,
                  [this](const Request&) { return Response::file(files / "page.html", "text/html"); });
    app.add_route("GET", "/missing", {}, BodyMode::none,
                  [this](const Request&) { return Response::file(files / "nothing.webp", "image/webp"); });
    app.add_route("GET", "/folder", {}, BodyMode::none,
                  [this](const Request&) { return Response::file(files.path(), "image/webp"); });
    for (int i = 0; i < 1000; ++i) picture.push_back(static_cast<char>(i * 7));
    testing::write_file(files / "picture.webp", picture);
    testing::write_file(files / "page.html", "<p>Xin chào</p>");
  }

  void start(std::uint64_t limit = SMALL_LIMIT) { start_with(options_with(limit)); }

  static ServerOptions options_with(std::uint64_t limit) {
    ServerOptions options;
    options.body_limit = limit;
    options.log_level = LogLevel::off;
    // Every body here is small beside the real default; a test that needs the small-body room says so.
    options.small_body = 0;
    return options;
  }

  void start_with(ServerOptions options) { server = std::make_unique<testing::RunningServer>(app, options); }

  std::vector<std::string> arrival_order() {
    std::lock_guard lock(arrivals_mutex);
    return arrivals;
  }

  HttpResponse get(const std::string& target, const testing::HttpFields& fields = {}) {
    HttpClient client(server->port());
    return client.request("GET", target, fields);
  }

  Application app;
  testing::TempDir files;
  std::string picture;
  std::promise<void> entered;
  std::promise<void> release;
  std::mutex arrivals_mutex;
  std::vector<std::string> arrivals;  // first body byte of each keyed /arrival request, in arrival order
  std::unique_ptr<testing::RunningServer> server;
};

TEST_F(ServerTest, HostMustNameALoopbackHost) {
  start();
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", 200},       {"LOCALHOST:8080", 200},   {"[::1]:80", 200},     {"127.0.0.1:abc", 200},
      {"user@localhost:1", 200}, {"a@b@127.0.0.1", 200},  {"::1", 403},          {"127.0.0.2", 403},
      {"localhost.", 403},      {"[::1", 403},             {"", 403},             {"localhost@evil.test", 403},
      {"evil.test", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const HttpResponse response = get("/health", {{"Host", c.host}});
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response.body, R"({"detail":"Loopback host required"})");
      expect_no_guard_headers(response);
    } else {
      expect_guard_headers(response);
    }
  }
}

TEST_F(ServerTest, RequestsWithoutHostPass) {
  start();
  HttpClient http10(server->port());
  http10.send("GET /health HTTP/1.0\r\n\r\n");
  const HttpResponse response = http10.read_response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status":"ok"})");
  EXPECT_TRUE(http10.closed_by_server());

  HttpClient http11(server->port());
  http11.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(http11.read_response().status, 200);
}

TEST_F(ServerTest, DeclaredLengthIsCheckedBeforeTheBody) {
  start();
  struct Case {
    const char* name;
    const char* method;
    std::string length;
    int status;
  };
  const Case cases[] = {
      {"exactly the limit", "POST", "1000", 200},
      {"one above", "POST", "1001", 413},
      {"digits then a letter", "POST", "12a", 413},
      {"a sign", "POST", "+5", 413},
      {"thirty digits", "POST", std::string(30, '9'), 413},
      {"thirty digits, small value", "POST", std::string(29, '0') + "5", 200},
      {"GET above the limit", "GET", "1001", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->port());
    const std::string target = std::string(c.method) == "GET" ? "/health" : "/echo";
    // Only the head is sent first: a refusal must not wait for the body.
    client.send(std::string(c.method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + c.length +
                "\r\n\r\n");
    if (c.status == 413) {
      const HttpResponse response = client.read_response();
      EXPECT_EQ(response.status, 413);
      EXPECT_EQ(response.body, R"({"detail":"Request too large"})");
      expect_no_guard_headers(response);
      EXPECT_TRUE(client.closed_by_server());
      continue;
    }
    const std::size_t size = std::stoul(c.length);
    client.send(std::string(size, 'x'));
    const HttpResponse response = client.read_response();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["size"], size);
  }
}

TEST_F(ServerTest, ChunkedBodyIsCountedUpToTheLimit) {
  start();
  const std::string at_limit(SMALL_LIMIT, 'b');
  HttpClient fits(server->port());
  const HttpResponse accepted =
      fits.request("POST", "/echo", {{"Transfer-Encoding", "chunked"}}, chunked(at_limit, 300));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.json()["size"], SMALL_LIMIT);

  HttpClient over(server->port());
  const HttpResponse refused =
      over.request("POST", "/echo", {{"Transfer-Encoding", "chunked"}}, chunked(at_limit + "b", 300));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"Request too large"})");
  expect_no_guard_headers(refused);
  EXPECT_TRUE(over.closed_by_server());
}

TEST_F(ServerTest, GuardComesBeforeRouting) {
  start();
  const std::string oversize(SMALL_LIMIT + 1, 'o');
  HttpClient unknown_big(server->port());
  EXPECT_EQ(unknown_big.request("POST", "/nowhere", {}, oversize).status, 413);

  HttpClient unknown_chunked(server->port());
  EXPECT_EQ(unknown_chunked.request("PUT", "/nowhere", {{"Transfer-Encoding", "chunked"}}, chunked(oversize, 100)).status,
            413);

  HttpClient unknown_small(server->port());
  const HttpResponse not_found = unknown_small.request("POST", "/nowhere", {}, "{}");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, R"({"detail":"Not Found"})");
  expect_guard_headers(not_found);

  HttpClient foreign_big(server->port());
  EXPECT_EQ(foreign_big.request("POST", "/echo", {{"Host", "example.com"}}, oversize).status, 403);
}

TEST_F(ServerTest, RealBodyLimitAtItsEdge) {
  start(BODY_LIMIT);
  // The requests are built before connecting: an idle connection is closed after a few seconds.
  std::string body(BODY_LIMIT, 'd');
  const testing::HttpFields chunked_field = {{"Transfer-Encoding", "chunked"}};
  const std::string at_limit = testing::format_request("POST", "/echo", chunked_field, chunked(body, 1 << 20), 0);
  body.push_back('d');
  const std::string over_limit = testing::format_request("POST", "/echo", chunked_field, chunked(body, 1 << 20), 0);

  HttpClient fits(server->port());
  fits.send(at_limit);
  const HttpResponse accepted = fits.read_response();
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.json()["size"], BODY_LIMIT);

  HttpClient over(server->port());
  over.send(over_limit);
  EXPECT_EQ(over.read_response().status, 413);
  HttpClient declared(server->port());
  declared.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 27970219\r\n\r\n");
  EXPECT_EQ(declared.read_response().status, 413);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnceTheGuardPasses) {
  start();
  HttpClient client(server->port());
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 100);
  client.send("hello");
  const HttpResponse response = client.read_response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json()["head"], "hello");

  HttpClient refused(server->port());
  refused.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(refused.read_response().status, 413);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  HttpClient client(server->port());
  EXPECT_EQ(client.request("GET", "/health").status, 200);
  EXPECT_EQ(client.request("POST", "/echo", {}, "12345").json()["size"], 5);
  EXPECT_EQ(client.request("GET", "/nowhere").status, 404);
  const HttpResponse head = client.request("HEAD", "/health");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Allow"), "GET");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string(R"({"detail":"Method Not Allowed"})").size()));
  // Two requests in one write are answered in order.
  client.send(testing::format_request("GET", "/health/", {}, "", client.port()) +
              testing::format_request("POST", "/echo", {}, "ab", client.port()));
  const HttpResponse redirect = client.read_response();
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), "http://127.0.0.1:" + std::to_string(client.port()) + "/health");
  expect_guard_headers(redirect);
  EXPECT_EQ(client.read_response().json()["size"], 2);
}

TEST_F(ServerTest, ClientLeavingMidBodyLeavesTheServerServing) {
  start();
  {
    HttpClient leaving(server->port());
    leaving.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\npartial");
  }
  {
    HttpClient leaving_chunked(server->port());
    leaving_chunked.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  }
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerTest, SlowHandlerDoesNotBlockOtherConnections) {
  start();
  HttpClient slow(server->port());
  slow.send(testing::format_request("GET", "/slow", {}, "", slow.port()));
  EXPECT_EQ(get("/health").status, 200);
  release.set_value();
  EXPECT_EQ(slow.read_response().json()["slow"], true);
}

TEST_F(ServerTest, AnswersWithoutAHandlerDoNotWaitForTheWorkerPool) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.pool_threads = 1;
  start_with(options);
  HttpClient slow(server->port());
  slow.send(testing::format_request("GET", "/slow", {}, "", slow.port()));
  entered.get_future().wait();  // the pool's one thread is taken until the test releases it
  bool released = false;
  auto release_pool = [&] {
    if (!released) release.set_value();
    released = true;
  };
  struct ReleaseAtExit {
    std::function<void()> release;
    ~ReleaseAtExit() { release(); }
  } release_at_exit{release_pool};

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    testing::HttpFields fields;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"constant route", "GET", "/constant", {}, "", 200},
      {"no route", "GET", "/nowhere", {}, "", 404},
      {"no route, body read first", "POST", "/nowhere", {}, "12345", 404},
      {"wrong method", "HEAD", "/health", {}, "", 405},
      {"trailing slash", "GET", "/health/", {}, "", 307},
      {"key refused", "GET", "/keyed", {{"Authorization", "Bearer wrong-key"}}, "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->port(), 5);  // a pool-bound answer would time out
    const HttpResponse response = client.request(c.method, c.target, c.fields, c.body);
    EXPECT_EQ(response.status, c.status);
    expect_guard_headers(response);
  }
  release_pool();
  EXPECT_EQ(slow.read_response().json()["slow"], true);
  EXPECT_EQ(get("/keyed", {{"Authorization", "Bearer right-key"}}).status, 200) << "a passing key reaches the pool";
}

// Many connections take turns in one budget, the constant route answered between their bodies.
TEST_F(ServerTest, ManyConnectionsShareOneBudget) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;  // two of the bodies below at a time
  start_with(options);
  constexpr int CLIENTS = 12;
  constexpr int ROUNDS = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([this, &answered] {
      try {
        HttpClient client(server->port());
        for (int round = 0; round < ROUNDS; ++round) {
          const HttpResponse echoed = client.request("POST", "/arrival", RIGHT_KEY, std::string(400, 'e'));
          const HttpResponse constant = client.request("GET", "/constant");
          if (echoed.status == 200 && echoed.json()["size"] == 400 && constant.status == 200) ++answered;
        }
      } catch (const std::exception&) {
        // A broken or timed-out connection shows as missing answers.
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), CLIENTS * ROUNDS);
}

TEST_F(ServerTest, FileAnswersCarryMetadataAndHonourOneRange) {
  start();
  const HttpResponse whole = get("/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, picture);
  EXPECT_EQ(whole.header("Content-Type"), "image/webp");
  EXPECT_EQ(whole.header("Content-Length"), "1000");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(whole.header("ETag"));
  ASSERT_TRUE(whole.header("Last-Modified"));
  EXPECT_TRUE(whole.header("Last-Modified")->ends_with(" GMT"));
  expect_guard_headers(whole);

  struct Case {
    const char* range;
    int status;
    std::string body;
    std::optional<std::string> content_range;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, picture.substr(0, 100), "bytes 0-99/1000"},
      {"bytes=990-", 206, picture.substr(990), "bytes 990-999/1000"},
      {"bytes=-10", 206, picture.substr(990), "bytes 990-999/1000"},
      {"bytes=500-5000", 206, picture.substr(500), "bytes 500-999/1000"},
      {"bytes=-5000", 206, picture, "bytes 0-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=-0", 416, "", "bytes */1000"},
      {"bytes=0-1,5-9", 200, picture, std::nullopt},
      {"bytes=9-1", 200, picture, std::nullopt},
      {"items=0-1", 200, picture, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const HttpResponse response = get("/file", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Range"), c.content_range);
    expect_guard_headers(response);
  }
  EXPECT_EQ(get("/file", {{"Range", "bytes=0-9"}, {"If-Range", *whole.header("ETag")}}).status, 206);
  EXPECT_EQ(get("/file", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}).status, 200);
}

// Windows refuses to write a file while another handle holds it without write sharing, as the server's
// file body does until just after the last byte has left; so the rewrite waits for the server to let go.
void rewrite_once_released(const std::filesystem::path& file, const std::string& bytes) {
  for (int attempt = 1;; ++attempt) {
    try {
      testing::write_file(file, bytes);
      return;
    } catch (const std::exception&) {
      if (attempt == 250) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(ServerTest, FileAnswersFollowTheFileOnDisk) {
  start();
  const HttpResponse page = get("/page");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>Xin chào</p>");
  const std::string before = *get("/file").header("ETag");
  rewrite_once_released(files / "picture.webp", picture + "more");
  const HttpResponse changed = get("/file");
  EXPECT_EQ(changed.body, picture + "more");
  EXPECT_NE(changed.header("ETag"), before);

  for (const char* target : {"/missing", "/folder"}) {
    SCOPED_TRACE(target);
    const HttpResponse failed = get(target);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error");
    EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
    expect_no_guard_headers(failed);
  }
}

TEST_F(ServerTest, MalformedOrOversizeHeadsAreRefused) {
  start();
  HttpClient huge(server->port());
  huge.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n");
  EXPECT_EQ(huge.read_response().status, 431);

  HttpClient garbage(server->port());
  garbage.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.read_response().status, 400);
  EXPECT_TRUE(garbage.closed_by_server());

  HttpClient both(server->port());
  both.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(both.read_response().status, 400);
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  start();
  struct Case {
    const char* name;
    std::string head_fields;
  };
  const Case cases[] = {
      {"identity only", "Transfer-Encoding: identity\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n"},
      {"another coding", "Transfer-Encoding: gzip\r\n"},
      {"empty coding list", "Transfer-Encoding: ,\r\n"},
      {"second field not chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 40\r\n"},
      {"two loopback hosts", "Host: localhost\r\n"},
      {"loopback then foreign host", "Host: evil.test\r\n"},
      // The guard and the parser would read a folded field differently; no fold is accepted.
      {"folded coding list", "Transfer-Encoding: chunked\r\n , identity\r\n"},
      {"folded with a tab", "Transfer-Encoding: chunked\r\n\t, identity\r\n"},
      {"fold of another field", "X-Note: a\r\n b\r\n"},
      {"folded host", "X-Note: a\r\n Host: evil.test\r\n"},
  };
  // The body is itself a request: a server that misreads the framing answers it as a second one.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->port());
    client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head_fields + "\r\n" + smuggled);
    const HttpResponse response = client.read_response();
    EXPECT_EQ(response.status, 400);
    expect_no_guard_headers(response);
    EXPECT_TRUE(client.closed_by_server()) << "no second answer, and the connection closes";
  }
  HttpClient last_chunked(server->port());
  const HttpResponse accepted =
      last_chunked.request("POST", "/echo", {{"Transfer-Encoding", "gzip, CHUNKED"}}, chunked("abc", 2));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.json()["size"], 3);
}

// Framing that is not body bytes (a chunk-size line, the trailer section) is not counted against the
// body limit: it has bounds of its own, or a line that never ends would be kept without end.
TEST_F(ServerTest, ChunkFramingThatNeverEndsIsRefusedOnce) {
  start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  while (trailers.size() < 200 * 1024) trailers += "X-Trailer: " + std::string(40, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"endless chunk extension", "5;" + std::string(200 * 1024, 'e'), 400},
      {"endless extension after a chunk", "3\r\nabc\r\n5;" + std::string(200 * 1024, 'e'), 400},
      {"endless leading zeros", std::string(200 * 1024, '0'), 400},
      {"endless trailer section", "3\r\nabc\r\n0\r\n" + trailers, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->port());
    client.send(head);
    client.try_send(c.body);
    const HttpResponse response = client.read_response();
    EXPECT_EQ(response.status, c.status);
    expect_no_guard_headers(response);
    EXPECT_TRUE(client.closed_by_server());
  }
  HttpClient within_bounds(server->port());
  within_bounds.send(head + "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(within_bounds.read_response().json()["size"], 3) << "a short extension and trailer still pass";
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  start();
  const std::string authority = "127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(get("http://" + authority + "/health").json()["status"], "ok");
  EXPECT_EQ(get("HTTPS://localhost/health?x=1").status, 200);
  const HttpResponse root = get("http://" + authority);
  EXPECT_EQ(root.status, 404) << "an empty path is \"/\", which this application does not serve";
  expect_guard_headers(root);
  HttpClient post(server->port());
  EXPECT_EQ(post.request("POST", "http://" + authority + "/echo", {}, "1234").json()["size"], 4);
  // The Host field is still the one the guard judges.
  EXPECT_EQ(get("http://127.0.0.1/health", {{"Host", "evil.test"}}).status, 403);
}

TEST_F(ServerTest, BodiesOfUncountedMethodsAreNeverRead) {
  start();
  // Only the head is sent: the answer must not wait for a body the guard does not read.
  HttpClient chunked_delete(server->port());
  chunked_delete.send("DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const HttpResponse not_allowed = chunked_delete.read_response();
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.header("Allow"), "POST");
  expect_guard_headers(not_allowed);
  // The oversize body that follows is discarded, never parsed as a request.
  chunked_delete.try_send(chunked(std::string(SMALL_LIMIT + 1, 'x'), 100));
  EXPECT_TRUE(chunked_delete.closed_by_server());

  HttpClient get_with_body(server->port());
  const std::string smuggled = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  get_with_body.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
                     "\r\n\r\n" + smuggled);
  EXPECT_EQ(get_with_body.read_response().status, 200);
  EXPECT_TRUE(get_with_body.closed_by_server()) << "the body is not answered as a second request";

  HttpClient counted(server->port());
  EXPECT_EQ(counted.request("PUT", "/health", {}, "0123456789").status, 405);
  EXPECT_EQ(counted.request("GET", "/health").status, 200) << "a counted body was read: the connection goes on";
}

TEST_F(ServerTest, BodiesBeyondTheBudgetWaitTheirTurnUnrefused) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;  // one whole body at a time
  start_with(options);
  // "100 Continue" proves the first body has its share before the second arrives.
  HttpClient first(server->port());
  first.send(post_head("/arrival", 1000, KEY_FIELD + EXPECT_FIELD));
  ASSERT_EQ(first.read_response().status, 100);
  first.send(std::string(500, 'A'));
  HttpClient second(server->port());
  second.send(testing::format_request("POST", "/arrival", RIGHT_KEY, "B", second.port()));
  EXPECT_EQ(get("/health").status, 200) << "requests without a body do not wait";
  first.send(std::string(500, 'A'));
  EXPECT_EQ(first.read_response().json()["size"], 1000);
  EXPECT_EQ(second.read_response().json()["size"], 1);
  EXPECT_EQ(arrival_order(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ServerTest, TricklingBodyIsCutOffAtItsDeadlineAndItsShareFreed) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;
  options.body_deadline = std::chrono::milliseconds(400);
  start_with(options);
  HttpClient trickle(server->port());
  trickle.send(post_head("/arrival", 1000, KEY_FIELD + EXPECT_FIELD));
  ASSERT_EQ(trickle.read_response().status, 100);
  HttpClient waiting(server->port());
  waiting.send(testing::format_request("POST", "/arrival", RIGHT_KEY, "W", waiting.port()));
  // Each byte comes well within the pause time-out; only the whole-body deadline can end this.
  bool cut_off = false;
  for (int i = 0; i < 100 && !cut_off; ++i) {
    cut_off = !trickle.try_send("A");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut_off || trickle.closed_by_server());
  EXPECT_EQ(waiting.read_response().json()["size"], 1) << "the waiting body gets the share back";
  EXPECT_EQ(arrival_order(), std::vector<std::string>{"W"});
}

// Room is held only by bodies that keep arriving: a keyed client that declares a body and sends a
// byte now and then loses its room once the grace is over, while a slow but steady one keeps it.
TEST_F(ServerTest, ABodySlowerThanTheLeastRateIsAnswered408AndItsRoomFreed) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;  // one whole body at a time
  options.body_grace = std::chrono::milliseconds(300);
  options.body_min_rate = 1000;
  start_with(options);
  HttpClient steady(server->port());
  steady.send(post_head("/arrival", 1000, KEY_FIELD + EXPECT_FIELD));
  ASSERT_EQ(steady.read_response().status, 100);
  for (int i = 0; i < 10; ++i) {
    steady.send(std::string(100, 'S'));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // 1,667 bytes a second, and the grace
  }
  EXPECT_EQ(steady.read_response().json()["size"], 1000);

  HttpClient trickle(server->port());
  trickle.send(post_head("/arrival", 1000, KEY_FIELD + EXPECT_FIELD));
  ASSERT_EQ(trickle.read_response().status, 100);
  HttpClient waiting(server->port());
  waiting.send(testing::format_request("POST", "/arrival", RIGHT_KEY, "W", waiting.port()));
  // A byte every 100 ms for a second: the grace and far below the rate.
  for (int i = 0; i < 10 && trickle.try_send("T"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const HttpResponse late = trickle.read_response();
  EXPECT_EQ(late.status, 408);
  expect_no_guard_headers(late);
  EXPECT_TRUE(trickle.closed_by_server());
  EXPECT_EQ(waiting.read_response().json()["size"], 1) << "the room went to the waiting body";
  EXPECT_EQ(arrival_order(), (std::vector<std::string>{"S", "W"}));
}

TEST_F(ServerTest, QuietConnectionsCloseAtTheirTimeOutAndRequestsPutItOff) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.idle_timeout = std::chrono::seconds(1);
  options.head_timeout = std::chrono::seconds(1);
  start_with(options);
  // A client that gives up waiting after 4 s sees a time-out that never comes.
  HttpClient stalled_head(server->port(), 4);
  stalled_head.send("GET /constant HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  HttpClient kept(server->port(), 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(kept.request("GET", "/constant").status, 200) << "request " << i << ", each 0.4 s after the last";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_TRUE(stalled_head.closed_by_server());
}

// Clients without a key that each declare the largest body and then send it a byte at a time.
std::vector<std::unique_ptr<HttpClient>> slow_keyless_uploads(std::uint16_t port) {
  std::vector<std::unique_ptr<HttpClient>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<HttpClient>(port));
    uploads.back()->send(post_head(i % 2 == 0 ? "/arrival" : "/echo", SMALL_LIMIT) + "x");
  }
  // Nothing shows when the server has taken their heads; this only makes it likely before what follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return uploads;
}

TEST_F(ServerTest, SlowUploadsWithoutAKeyDoNotHoldUpKeyedRequests) {
  start();
  const auto uploads = slow_keyless_uploads(server->port());
  HttpClient keyed(server->port());
  EXPECT_EQ(keyed.request("POST", "/arrival", RIGHT_KEY, "{}").json()["size"], 2);
  EXPECT_EQ(keyed.request("POST", "/arrival", RIGHT_KEY, std::string(SMALL_LIMIT, 'k')).json()["size"], SMALL_LIMIT)
      << "nor a keyed body of the largest size";
}

// Clients that find no room for their body, send their head and go (as far as the server can tell:
// they only stop sending, so that they can see the server close).
void expect_closed_when_leaving(std::uint16_t port, const std::string& head) {
  for (int i = 0; i < 4; ++i) {
    HttpClient leaving(port);
    leaving.send(head);
    leaving.finish_sending();
    ASSERT_TRUE(leaving.closed_by_server()) << i;
  }
}

TEST_F(ServerTest, WaitingClientsThatLeaveAreClosedAtOnce) {
  start();
  const auto uploads = slow_keyless_uploads(server->port());
  expect_closed_when_leaving(server->port(), post_head("/arrival", SMALL_LIMIT));
  HttpClient keyed_holder(server->port());
  keyed_holder.send(post_head("/arrival", SMALL_LIMIT, KEY_FIELD + EXPECT_FIELD));
  ASSERT_EQ(keyed_holder.read_response().status, 100);
  expect_closed_when_leaving(server->port(), post_head("/arrival", SMALL_LIMIT, KEY_FIELD));
  EXPECT_EQ(get("/health").status, 200);
}

// A client that sends the head of a body of the largest size and waits to be told to go on; the test
// fails unless it is.
std::unique_ptr<HttpClient> holding_room(std::uint16_t port, const std::string& target, const std::string& fields) {
  auto holder = std::make_unique<HttpClient>(port);
  holder->send(post_head(target, SMALL_LIMIT, fields + EXPECT_FIELD));
  EXPECT_EQ(holder->read_response().status, 100);
  return holder;
}

TEST_F(ServerTest, ABodyWaitingTooLongIsRefusedAndItsConnectionClosed) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_wait = std::chrono::milliseconds(300);
  start_with(options);
  // All the room, keyed and not, is held by bodies yet to come.
  const auto keyed_holder = holding_room(server->port(), "/arrival", KEY_FIELD);
  const auto stranger_holder = holding_room(server->port(), "/echo", "");
  for (const std::string& fields : {KEY_FIELD, std::string()}) {
    SCOPED_TRACE(fields);
    HttpClient waiting(server->port());
    waiting.send(post_head("/arrival", SMALL_LIMIT, fields) + "the start of the body");
    const HttpResponse refused = waiting.read_response();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json(), Json({{"detail", "Server busy, try again later"}}));
    expect_no_guard_headers(refused);
    EXPECT_TRUE(waiting.closed_by_server());
  }
  keyed_holder->send(std::string(SMALL_LIMIT, 'A'));
  EXPECT_EQ(keyed_holder->read_response().json()["size"], SMALL_LIMIT) << "the holders kept their room";
  stranger_holder->send(std::string(SMALL_LIMIT, 'S'));
  EXPECT_EQ(stranger_holder->read_response().json()["size"], SMALL_LIMIT);
}

TEST_F(ServerTest, SmallKeyedBodiesPassLargeOnesThatWait) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.small_body = 10;
  start_with(options);
  const auto first = holding_room(server->port(), "/arrival", KEY_FIELD);
  const auto second = holding_room(server->port(), "/arrival", KEY_FIELD);
  HttpClient large(server->port());
  large.send(post_head("/arrival", SMALL_LIMIT, KEY_FIELD) + std::string(SMALL_LIMIT, 'L'));
  HttpClient small(server->port());
  EXPECT_EQ(small.request("POST", "/arrival", RIGHT_KEY, "{}").json()["size"], 2);
  for (const auto& holder : {first.get(), second.get()}) {
    holder->send(std::string(SMALL_LIMIT, 'H'));
    EXPECT_EQ(holder->read_response().json()["size"], SMALL_LIMIT);
  }
  EXPECT_EQ(large.read_response().json()["size"], SMALL_LIMIT) << "the large body had its turn after all";
  EXPECT_EQ(arrival_order().front(), "{");
}

// The room is held through the handler: bodies being parsed and handled count as much as bodies
// being read, so large bodies need no turn of their own.
TEST_F(ServerTest, ABodyHoldsItsRoomUntilItIsAnswered) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;
  start_with(options);
  HttpClient slow(server->port());
  slow.send(testing::format_request("POST", "/slow", RIGHT_KEY, std::string(SMALL_LIMIT, 's'), slow.port()));
  entered.get_future().wait();
  HttpClient next(server->port());
  next.send(testing::format_request("POST", "/arrival", RIGHT_KEY, "N", next.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(arrival_order().empty()) << "handled while the first body was still being handled";
  release.set_value();
  EXPECT_EQ(slow.read_response().json()["size"], SMALL_LIMIT);
  EXPECT_EQ(next.read_response().json()["size"], 1);
}

// An answer is held in memory until written: it keeps its body's room (and more, when larger) until
// then, so a client that never reads it cannot let the next large body in beside it.
TEST_F(ServerTest, AnAnswerHoldsItsBodysRoomUntilWritten) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.body_budget = SMALL_LIMIT;
  start_with(options);
  HttpClient unread(server->port(), 10, 4096);
  unread.send(testing::format_request("POST", "/large-answer", RIGHT_KEY, "small body", unread.port()));
  unread.receive_at_least(1);  // the answer is made; the client reads no further for now
  HttpClient next(server->port());
  next.send(testing::format_request("POST", "/arrival", RIGHT_KEY, "N", next.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(arrival_order().empty()) << "handled while a larger answer was still unread";
  EXPECT_EQ(unread.read_response().json()["large"].get<std::string>().size(), LARGE_ANSWER_BYTES);
  EXPECT_EQ(next.read_response().json()["size"], 1);
}

// A server run on its own thread, whose run() the test can watch return.
struct WatchedServer {
  WatchedServer(const Application& app, ServerOptions options)
      : server(app, std::move(options)), returned(std::async(std::launch::async, [this] { server.run(); })) {}
  ~WatchedServer() { server.stop(); }
  Server server;
  std::future<void> returned;
};

TEST_F(ServerTest, StopClosesTheListenerAtOnceAndAnswersRunningRequests) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.stop_grace = std::chrono::seconds(20);
  WatchedServer watched(app, options);
  HttpClient slow(watched.server.port());
  slow.send(testing::format_request("GET", "/slow", {}, "", slow.port()));
  entered.get_future().wait();
  watched.server.stop();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      HttpClient late(watched.server.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the listener closes while a handler still runs";
  EXPECT_EQ(watched.returned.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  const HttpResponse answer = slow.read_response();
  EXPECT_EQ(answer.json()["slow"], true);
  EXPECT_EQ(watched.returned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(watched.server.running_handlers(), 0u);
}

TEST_F(ServerTest, StopAbandonsHandlersThatOutliveTheGrace) {
  ServerOptions options = options_with(SMALL_LIMIT);
  options.stop_grace = std::chrono::milliseconds(200);
  auto watched = std::make_unique<WatchedServer>(app, options);
  HttpClient slow(watched->server.port());
  slow.send(testing::format_request("GET", "/slow", {}, "", slow.port()));
  entered.get_future().wait();
  watched->server.stop();
  EXPECT_EQ(watched->returned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(watched->server.running_handlers(), 1u) << "the caller learns that a handler is still running";
  release.set_value();
  watched.reset();  // waits for the released handler; its answer goes nowhere
}

}  // namespace
}  // namespace quen_mark::http
