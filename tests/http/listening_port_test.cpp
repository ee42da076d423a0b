// The listening socket holds its port alone, yet a restart can take the port back at once.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "quen_mark/http/server.hpp"
#include "tests/http/server_fixture.hpp"
#include "tests/test_support/http_client.hpp"

namespace quen_mark::http {
namespace {

class ListeningPortTest : public ::testing::Test {
 protected:
  ListeningPortTest() {
    app.add_route("GET", "/health", {}, BodyMode::none,
                  [](const Request&) { return Response::json(200, {{"status", "ok"}}); });
  }
  ServerOptions on_port(std::uint16_t port) const {
    ServerOptions options;
    options.port = port;
    options.log_level = LogLevel::off;
    return options;
  }
  Application app;
};

TEST_F(ListeningPortTest, ASecondServerCannotBindThePortOfAListeningOne) {
  const testing::RunningServer first(app, on_port(0));
  EXPECT_THROW({ const Server second(app, on_port(first.port())); }, std::runtime_error);
  testing::HttpClient client(first.port());
  EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(ListeningPortTest, ARestartBindsThePortWhileTheLastConnectionsWaitOutTheirClose) {
  auto first = std::make_unique<testing::RunningServer>(app, on_port(0));
  const std::uint16_t port = first->port();
  {
    // The server closes first, so its end of the connection stays behind in TIME_WAIT.
    testing::HttpClient client(port);
    EXPECT_EQ(client.request("GET", "/health", {{"Connection", "close"}}).status, 200);
    EXPECT_TRUE(client.closed_by_server());
  }
  first.reset();
  const testing::RunningServer second(app, on_port(port));
  testing::HttpClient client(port);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace quen_mark::http
