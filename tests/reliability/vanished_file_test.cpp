// A file answer whose file is gone by the time the server opens it (a result image acknowledged or
// expired by another request in between). A handler that foresees this names its answer, which is
// sent with the guard headers; any other missing file stays the plain 500. The result image route
// used to answer that race with a 500.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "quen_mark/http/application.hpp"
#include "quen_mark/http/server.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {
namespace {

TEST(VanishedFile, FileGoneBeforeItIsOpenedGetsTheHandlersAnswer) {
  TempDir dir;
  write_file(dir / "kept.png", "picture");
  const auto file_answer = [&](const char* name, bool foreseen) {
    http::Response answer = http::Response::file(dir / name, "image/png");
    if (foreseen) answer.if_file_missing = std::make_shared<const http::Response>(http::Response::detail(404, "Gone"));
    return answer;
  };
  http::Application app;
  app.add_route("GET", "/foreseen", {}, http::BodyMode::none, [&](const http::Request&) { return file_answer("never.png", true); });
  app.add_route("GET", "/unforeseen", {}, http::BodyMode::none, [&](const http::Request&) { return file_answer("never.png", false); });
  app.add_route("GET", "/kept", {}, http::BodyMode::none, [&](const http::Request&) { return file_answer("kept.png", true); });
  http::ServerOptions options;
  options.body_limit = 1024;
  http::Server server(app, options);
  std::thread serving([&] { server.run(); });

  HttpClient client(server.port());
  const HttpResponse foreseen = client.request("GET", "/foreseen");
  EXPECT_EQ(foreseen.status, 404);
  EXPECT_EQ(foreseen.json(), Json({{"detail", "Gone"}}));
  EXPECT_EQ(foreseen.header("Cache-Control"), "no-store");
  EXPECT_EQ(foreseen.header("X-Content-Type-Options"), "nosniff");
  const HttpResponse kept = client.request("GET", "/kept");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "picture");
  const HttpResponse unforeseen = HttpClient(server.port()).request("GET", "/unforeseen");
  EXPECT_EQ(unforeseen.status, 500);
  EXPECT_EQ(unforeseen.body, "Internal Server Error");

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace quen_mark::testing
