// The probe of a running gateway: the real gateway with our key and with another, and listeners that
// refuse, stay silent or answer something that is not HTTP.

#include <gtest/gtest.h>

#include <string>

#include "quen_mark/desktop_launcher/gateway_main.hpp"
#include "tests/desktop_launcher/launcher_process.hpp"
#include "tests/desktop_launcher/scripted_listener.hpp"
#include "tests/gateway_service/served_gateway.hpp"

namespace quen_mark {
namespace {

using namespace std::chrono_literals;

TEST(GatewayProbeTest, OurGatewayAcceptsOnlyTheClientKey) {
  testing::ServedGateway gateway;
  const int port = gateway.server->port();
  EXPECT_TRUE(running_gateway_accepts(port, testing::CLIENT_KEY));
  EXPECT_FALSE(running_gateway_accepts(port, testing::ADMIN_KEY)) << "401 for a gateway with other keys";
  EXPECT_FALSE(running_gateway_accepts(port, testing::CLIENT_KEY + "\r\nX-Injected: 1"));
}

TEST(GatewayProbeTest, AnyTwoHundredCountsAndTheRequestNamesTheKey) {
  testing::ScriptedListener listener("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");  // the body never comes
  EXPECT_TRUE(running_gateway_accepts(listener.port(), "key-1", 2s));
  const std::string request = listener.request();
  EXPECT_EQ(request.rfind("GET /v1/image-pool HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("Authorization: Bearer key-1\r\n"), std::string::npos) << request;
}

TEST(GatewayProbeTest, FailuresAnswerFalse) {
  EXPECT_FALSE(running_gateway_accepts(testing::free_port(), "key")) << "refused";
  testing::ScriptedListener not_found("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(running_gateway_accepts(not_found.port(), "key"));
  testing::ScriptedListener not_http("SSH-2.0-OpenSSH_9.2\r\n");
  EXPECT_FALSE(running_gateway_accepts(not_http.port(), "key"));
  testing::ScriptedListener closes("");
  EXPECT_FALSE(running_gateway_accepts(closes.port(), "key"));
  testing::ScriptedListener silent(std::nullopt);
  EXPECT_FALSE(running_gateway_accepts(silent.port(), "key", 200ms)) << "no answer within the time-out";
  EXPECT_FALSE(running_gateway_accepts(0, "key"));
  EXPECT_FALSE(running_gateway_accepts(70000, "key"));
}

}  // namespace
}  // namespace quen_mark
