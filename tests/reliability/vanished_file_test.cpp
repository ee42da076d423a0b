// A file answer whose file is gone by the time the server opens it (a result image acknowledged or
// expired by another request in between) is a missing resource: 404 with the guard headers, and
// the connection keeps serving. Before, the failed open surfaced as a 500.
#include <gtest/gtest.h>

#include <thread>

#include "quen_mark/http/application.hpp"
#include "quen_mark/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace quen_mark::testing {
namespace {

TEST(VanishedFile, FileGoneBeforeItIsOpenedIsAnswered404) {
  TempDir dir;
  write_file(dir / "kept.png", "picture");
  http::Application app;
  app.add_route("GET", "/gone", {}, http::BodyMode::none,
                [&](const http::Request&) { return http::Response::file(dir / "never-written.png", "image/png"); });
  app.add_route("GET", "/kept", {}, http::BodyMode::none,
                [&](const http::Request&) { return http::Response::file(dir / "kept.png", "image/png"); });
  http::ServerOptions options;
  options.body_limit = 1024;
  http::Server server(app, options);
  std::thread serving([&] { server.run(); });

  HttpClient client(server.port());
  const HttpResponse gone = client.request("GET", "/gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), Json({{"detail", "Not Found"}}));
  EXPECT_EQ(gone.header("Cache-Control"), "no-store");
  EXPECT_EQ(gone.header("X-Content-Type-Options"), "nosniff");
  const HttpResponse kept = client.request("GET", "/kept");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "picture");

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace quen_mark::testing
