/*
 * Wraps create_app and an http::Server so tests can send real HTTP requests. The constructor
 * writes the two dashboard resources, installs the fake clock, fills in any missing profile or
 * resource folder, builds the app with the shared test keys, and runs the server on a background
 * thread. Destruction stops the server and joins that thread.
 */
#pragma once
// A gateway served on an ephemeral loopback port inside the test process, with a fake clock and
// its own state, profile and dashboard folders.

#include <memory>
#include <string>
#include <thread>

#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/http/server.hpp"
#include "tests/gateway_service/gateway_test_support.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {

// The é in the title is written as its two raw UTF-8 bytes.
inline const std::string DASHBOARD_HTML = "<!doctype html><title>Dashboard \xC3\xA9</title>\n";
inline const std::string DASHBOARD_JS = "console.log('dashboard');\n";

class ServedGateway {
 public:
  explicit ServedGateway(AppOptions options = {}) {
    write_file(dir / "resources" / "image_gateway.html", DASHBOARD_HTML);
    write_file(dir / "resources" / "image_dashboard.js", DASHBOARD_JS);
    // clock is set before options is moved, so the app reads this object's fake clock.
    options.clock = clock;
    if (!options.profile_root) options.profile_root = dir / "profiles";
    if (!options.resource_dir) options.resource_dir = dir / "resources";
    gateway = create_app(dir / "state", CLIENT_KEY, WORKER_KEY, ADMIN_KEY, std::move(options));
    // Port 0 lets the system choose a free port, and call() reads the actual one from
    // server->port().
    server = std::make_unique<http::Server>(gateway->app, gateway_server_options(0));
    serving = std::thread([this] { server->run(); });
  }
  ~ServedGateway() {
    // stop() must come before join(), since run() would otherwise never return and the join would
    // block.
    server->stop();
    serving.join();
  }
  ServedGateway(const ServedGateway&) = delete;
  ServedGateway& operator=(const ServedGateway&) = delete;

  HttpResponse call(const std::string& method, const std::string& target, const HttpFields& fields = {},
                    const std::string& body = {}) {
    // Each request opens a new client connection to the served port.
    HttpClient client(server->port());
    return client.request(method, target, fields, body);
  }

  JobStore& store() { return *gateway->store; }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<ImageGateway> gateway;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

inline HttpFields bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// fields is taken by value, so the caller's list is left unchanged and calls such as
// with(bearer(key), ...) can be chained.
inline HttpFields with(HttpFields fields, const std::string& name, const std::string& value) {
  fields.emplace_back(name, value);
  return fields;
}

}  // namespace quen_mark::testing
