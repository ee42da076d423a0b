// The framework part without a socket: routing, body reading, the order of checks and the
// answers the application gives of its own.

#include "quen_mark/http/application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark::http {
namespace {

const std::string KEY = "Bearer right-key";

void require_key(const Request& request) {
  if (request.header("authorization") != KEY) throw HttpError(401, "Invalid image gateway key");
}

// Echoes what the handler saw, so a test can check binding.
Response echo(const Request& request) {
  Json seen = Json::object();
  seen["params"] = Json(request.path_params);
  seen["body"] = request.body ? *request.body : Json("<none>");
  return Response::json(200, seen);
}

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() {
    app.add_route("GET", "/health", {}, BodyMode::none, echo);
    app.add_route("POST", "/v1/image-jobs", require_key, BodyMode::required, echo);
    app.add_route("GET", "/v1/image-jobs/{job_id}", require_key, BodyMode::none, echo);
    app.add_constant_route("GET", "/v1/image-capabilities", require_key, Response::json(200, {{"constant", true}}));
    app.add_route("POST", "/v1/workers/{worker_id}/heartbeat", require_key, BodyMode::optional, echo);
    app.add_route("GET", "/v1/admin/browser-profiles", {}, BodyMode::none, echo);
    app.add_route("POST", "/v1/admin/browser-profiles", {}, BodyMode::required, echo);
    app.add_route("POST", "/v1/workers/{worker_id}/jobs/{job_id}/event", {}, BodyMode::none, echo);
    app.add_route("GET", "/boom", {}, BodyMode::none, [](const Request&) -> Response {
      throw std::runtime_error("handler failed");
    });
    app.add_route("GET", "/store-error", {}, BodyMode::none, [](const Request&) -> Response {
      throw HttpError(409, "Image is not ready");
    });
    app.add_route("GET", "/invalid", {}, BodyMode::none, [](const Request&) -> Response {
      throw ValidationFailed(Json::array({{{"type", "missing"}, {"loc", {"query", "attempt_id"}}}}));
    });
  }

  Response send(const std::string& method, const std::string& target, HeaderList headers = {},
                std::string body = {}) const {
    return app.handle(Request::from_target(method, target, std::move(headers), std::move(body)));
  }

  Application app;
};

void expect_guard_headers(const Response& response) {
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ApplicationTest, RoutesBindOneSegmentParameters) {
  const Response response = send("POST", "/v1/workers/w%201/jobs/j-2/event");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Json::parse(response.body)["params"], (Json{{"job_id", "j-2"}, {"worker_id", "w 1"}}));
  expect_guard_headers(response);
}

TEST_F(ApplicationTest, UnmatchedRequestsAnswer404405Or307) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> allow;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"unknown path", "GET", "/nowhere", 404, {}, {}},
      {"empty parameter", "POST", "/v1/workers//heartbeat", 404, {}, {}},
      {"stripped path matches another method's route", "GET", "/v1/image-jobs/", 307, {},
       "http://127.0.0.1:5506/v1/image-jobs"},
      {"parameter cannot hold a slash", "GET", "/v1/image-jobs/a/b", 404, {}, {}},
      {"first matching route lists its method", "DELETE", "/v1/admin/browser-profiles", 405, "GET", {}},
      {"POST-only path", "GET", "/v1/image-jobs", 405, "POST", {}},
      {"no automatic HEAD", "HEAD", "/health", 405, "GET", {}},
      {"no OPTIONS", "OPTIONS", "/health", 405, "GET", {}},
      {"method is case-sensitive", "get", "/health", 405, "GET", {}},
      {"trailing slash", "GET", "/health/", 307, {}, "http://127.0.0.1:5506/health"},
      {"trailing slashes keep the query", "GET", "/v1/image-jobs/abc//?x=1&y=%20", 307, {},
       "http://127.0.0.1:5506/v1/image-jobs/abc?x=1&y=%20"},
      {"redirect whatever the method", "PUT", "/health/", 307, {}, "http://127.0.0.1:5506/health"},
      {"root is not stripped", "GET", "//", 404, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = send(c.method, c.target, {{"Host", "127.0.0.1:5506"}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Allow"), c.allow);
    EXPECT_EQ(response.header("Location"), c.location);
    const std::map<int, std::string> bodies = {
        {404, R"({"detail":"Not Found"})"}, {405, R"({"detail":"Method Not Allowed"})"}, {307, ""}};
    EXPECT_EQ(response.body, bodies.at(c.status));
    expect_guard_headers(response);
  }
}

TEST_F(ApplicationTest, RedirectWithoutHostUsesTheListeningAddressAndEncodesThePath) {
  Request request = Request::from_target("GET", "/v1/image-jobs/a%20b%0D%0A/");
  request.server_authority = "127.0.0.1:4321";
  EXPECT_EQ(app.handle(std::move(request)).header("Location"), "http://127.0.0.1:4321/v1/image-jobs/a%20b%0D%0A");
}

TEST_F(ApplicationTest, BodyIsParsedBeforeTheKeyCheckAndValidatedAfterIt) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;
    std::string detail_type;  // "" when detail is a text
  };
  const Case cases[] = {
      {"invalid JSON without a key", {}, "{\"a\":", 422, "json_invalid"},
      {"not UTF-8 without a key", {}, "\"\xff\"", 400, ""},
      {"well-formed body without a key", {}, "{}", 401, ""},
      {"no body with the key", {{"Authorization", KEY}}, "", 422, "missing"},
      {"JSON null with the key", {{"Authorization", KEY}}, "null", 422, "missing"},
      {"no body without a key", {}, "", 401, ""},
      {"invalid JSON with the key", {{"Authorization", KEY}}, "{\"a\":", 422, "json_invalid"},
      {"nesting too deep without a key", {}, std::string(600, '[') + std::string(600, ']'), 422, "json_invalid"},
      {"invalid JSON of another type without a key", {{"Content-Type", "text/plain"}}, "{", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = send("POST", "/v1/image-jobs", c.headers, c.body);
    EXPECT_EQ(response.status, c.status);
    const Json detail = Json::parse(response.body)["detail"];
    if (c.detail_type.empty()) {
      EXPECT_TRUE(detail.is_string());
    } else {
      ASSERT_TRUE(detail.is_array());
      EXPECT_EQ(detail[0]["type"], c.detail_type);
    }
    expect_guard_headers(response);
  }
  EXPECT_EQ(send("POST", "/v1/image-jobs", {{"Authorization", KEY}}, "").body,
            R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})");
  EXPECT_EQ(send("POST", "/v1/image-jobs", {}, "\xff").body, R"({"detail":"There was an error parsing the body"})");
}

// What the server may answer on its event loop, and that the answer there is handle()'s own.
TEST_F(ApplicationTest, OnlyRequestsNeedingNoHandlerAndNoBodyParsingAreAnsweredWithoutHandler) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    HeaderList headers;
    std::string body;
    bool without_handler;
    int status;
  };
  const HeaderList wrong_key = {{"Authorization", "Bearer wrong"}};
  const Case cases[] = {
      {"unknown path", "GET", "/nowhere", {}, "", true, 404},
      {"unknown path with an invalid body", "POST", "/nowhere", {}, "{\"a\":", true, 404},
      {"wrong method", "DELETE", "/v1/admin/browser-profiles", {}, "", true, 405},
      {"HEAD on a route's path", "HEAD", "/v1/image-capabilities", {}, "", true, 405},
      {"trailing slash", "GET", "/health/", {{"Host", "localhost:1"}}, "", true, 307},
      {"constant route", "GET", "/v1/image-capabilities", {{"Authorization", KEY}}, "", true, 200},
      {"constant route, key refused", "GET", "/v1/image-capabilities", wrong_key, "", true, 401},
      {"key refused on a route without a body", "GET", "/v1/image-jobs/j", wrong_key, "", true, 401},
      {"no key on a route without a body", "GET", "/v1/image-jobs/j", {}, "", true, 401},
      {"right key: the handler runs", "GET", "/v1/image-jobs/j", {{"Authorization", KEY}}, "", false, 200},
      {"route without a key check", "GET", "/health", {}, "", false, 200},
      {"key refused on a route with a body, whose body is checked first", "POST", "/v1/image-jobs", wrong_key, "{}",
       false, 401},
      {"invalid body before the refused key", "POST", "/v1/image-jobs", wrong_key, "{\"a\":", false, 422},
      {"refused key, optional body", "POST", "/v1/workers/w/heartbeat", {}, "", false, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Request::from_target(c.method, c.target, c.headers, c.body);
    Application::Routing routing = app.route(request);
    const std::optional<Response> at_once = app.answer_without_handler(routing, request);
    const Response handled = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(handled.status, c.status);
    ASSERT_EQ(at_once.has_value(), c.without_handler);
    if (!at_once) continue;
    EXPECT_EQ(at_once->status, handled.status);
    EXPECT_EQ(at_once->headers, handled.headers);
    EXPECT_EQ(at_once->body, handled.body);
  }
}

// The server judges a request's key from its head, before it holds the body: only a key that its
// route checks and accepts counts.
TEST_F(ApplicationTest, KeyCheckPassesOnlyForARouteThatTakesTheKey) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    HeaderList headers;
    bool passes;
  };
  const HeaderList right_key = {{"Authorization", KEY}};
  const Case cases[] = {
      {"right key on a route with a body", "POST", "/v1/image-jobs", right_key, true},
      {"right key on a route without a body", "POST", "/v1/workers/w/heartbeat", right_key, true},
      {"wrong key", "POST", "/v1/image-jobs", {{"Authorization", "Bearer wrong"}}, false},
      {"no key", "POST", "/v1/image-jobs", {}, false},
      {"route without a key check", "POST", "/v1/admin/browser-profiles", right_key, false},
      {"unknown path", "POST", "/nowhere", right_key, false},
      {"path of a keyed route, other method", "PUT", "/v1/image-jobs", right_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Application::passes_key_check(app.route(Request::from_target(c.method, c.target, c.headers))), c.passes);
  }
}

TEST_F(ApplicationTest, ContentTypeDecidesWhetherTheBodyIsJson) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    Json seen;
  };
  const Case cases[] = {
      {"no content type", std::nullopt, Json{{"a", 1}}},
      {"empty content type", "", Json{{"a", 1}}},
      {"json with parameters and capitals", "Application/JSON; charset=utf-8", Json{{"a", 1}}},
      {"a +json type", "application/vnd.quen+json", Json{{"a", 1}}},
      {"text is kept as a string", "text/plain", Json("{\"a\":1}")},
      {"json-like but not json", "application/jsonx", Json("{\"a\":1}")},
      {"two slashes", "application/json/x", Json("{\"a\":1}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = {{"Authorization", KEY}};
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const Response response = send("POST", "/v1/image-jobs", headers, "{\"a\":1}");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(Json::parse(response.body)["body"], c.seen);
  }
  // Invalid JSON under another content type is not parsed, so it is no 422 json_invalid.
  const Response text = send("POST", "/v1/image-jobs", {{"Authorization", KEY}, {"Content-Type", "text/plain"}}, "{");
  EXPECT_EQ(Json::parse(text.body)["body"], "{");
}

TEST_F(ApplicationTest, OptionalBodyOfNothingEmptyOrNullReachesTheHandlerAsNone) {
  for (const std::string body : {"", "null", " null "}) {
    SCOPED_TRACE(body);
    const Response response = send("POST", "/v1/workers/w/heartbeat", {{"Authorization", KEY}}, body);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(Json::parse(response.body)["body"], "<none>");
  }
  const Response given = send("POST", "/v1/workers/w/heartbeat", {{"Authorization", KEY}}, R"({"phase":"idle"})");
  EXPECT_EQ(Json::parse(given.body)["body"], (Json{{"phase", "idle"}}));
}

TEST_F(ApplicationTest, RoutesWithoutABodyIgnoreIt) {
  const Response response = send("POST", "/v1/workers/w/jobs/j/event", {}, "not json at all");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Json::parse(response.body)["body"], "<none>");
}

TEST_F(ApplicationTest, ErrorsBecomeTheirAnswers) {
  const Response store_error = send("GET", "/store-error");
  EXPECT_EQ(store_error.status, 409);
  EXPECT_EQ(store_error.body, R"({"detail":"Image is not ready"})");
  expect_guard_headers(store_error);

  const Response invalid = send("GET", "/invalid");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body, R"({"detail":[{"type":"missing","loc":["query","attempt_id"]}]})");
  expect_guard_headers(invalid);

  std::string failure;
  const Response boom = app.handle(Request::from_target("GET", "/boom"), &failure);
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_EQ(boom.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(boom.header("Cache-Control"));
  EXPECT_FALSE(boom.header("X-Content-Type-Options"));
  EXPECT_EQ(failure, "handler failed");
}

TEST(ApplicationAnswers, GuardHeadersReplaceTheHandlersOwnOnce) {
  Application app;
  app.add_route("GET", "/", {}, BodyMode::none, [](const Request&) {
    Response response = Response::json(200, Json::object());
    response.headers.emplace_back("cache-control", "max-age=60");
    response.headers.emplace_back("Cache-Control", "public");
    response.headers.emplace_back("X-Content-Type-Options", "other");
    return response;
  });
  const Response response = app.handle(Request::from_target("GET", "/"));
  std::size_t cache_fields = 0;
  for (const auto& field : response.headers) cache_fields += same_header_name(field.first, "cache-control");
  EXPECT_EQ(cache_fields, 1u);
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

TEST(ApplicationAnswers, JsonIsCompactUtf8) {
  const Response response = Response::json(202, Json{{"text", "Ảnh đẹp"}, {"n", Json::array({1, 2})}});
  EXPECT_EQ(response.body, "{\"text\":\"Ảnh đẹp\",\"n\":[1,2]}");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
}

TEST(ApplicationAnswers, FileAnswerNamesTheCharsetOfTextTypes) {
  EXPECT_EQ(Response::file("/x", "text/html").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Response::file("/x", "text/javascript").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Response::file("/x", "application/javascript").header("Content-Type"),
            "application/javascript; charset=utf-8");
  EXPECT_EQ(Response::file("/x", "image/webp").header("Content-Type"), "image/webp");
}

TEST(ApplicationRoutes, MalformedTemplatesAreRefused) {
  Application app;
  const Handler handler = [](const Request&) { return Response::json(200, nullptr); };
  EXPECT_THROW(app.add_route("GET", "health", {}, BodyMode::none, handler), InvalidArgument);
  EXPECT_THROW(app.add_route("GET", "/a{id}", {}, BodyMode::none, handler), InvalidArgument);
  EXPECT_NO_THROW(app.add_route("GET", "/a/{id}", {}, BodyMode::none, handler));
  // A constant answer is made on the event loop, where no file may be opened.
  EXPECT_THROW(app.add_constant_route("GET", "/page", {}, Response::file("/x", "text/html")), InvalidArgument);
  EXPECT_THROW(app.add_constant_route("GET", "page", {}, Response::json(200, nullptr)), InvalidArgument);
}

TEST(RequestBinding, HeadersAndQueryParameters) {
  const Request request = Request::from_target(
      "GET", "/p?attempt_id=a%2Fb+c&x&attempt_id=last&bad=%zz&utf=%C3%A9%FF",
      {{"X-Worker-Token", "first"}, {"x-worker-token", "second"}});
  EXPECT_EQ(request.header("x-WORKER-token"), "first");
  EXPECT_FALSE(request.header("origin"));
  EXPECT_EQ(request.query_param("attempt_id"), "last");
  EXPECT_EQ(request.query_param("x"), "");
  EXPECT_EQ(request.query_param("bad"), "%zz");
  EXPECT_EQ(request.query_param("utf"), "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_FALSE(request.query_param("missing"));
  EXPECT_EQ(request.path, "/p");
}

TEST(ApplicationState, KeepsNamedObjects) {
  Application app;
  app.set_state("store", std::make_shared<int>(7));
  EXPECT_EQ(*app.state<int>("store"), 7);
  EXPECT_EQ(app.state<int>("profiles"), nullptr);
}

}  // namespace
}  // namespace quen_mark::http
