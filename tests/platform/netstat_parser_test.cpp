#include <gtest/gtest.h>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

const char* const HEADINGS =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n";

struct NetstatCase {
  const char* name;
  std::string output;
  int port;
  std::optional<long long> owner;
};

TEST(NetstatParserTest, FirstListeningLineForThePortGivesTheOwner) {
  const std::vector<NetstatCase> cases{
      {"headings only", HEADINGS, 5506, std::nullopt},
      {"empty output", "", 5506, std::nullopt},
      {"plain listener", std::string(HEADINGS) + "  TCP    127.0.0.1:5506         0.0.0.0:0              LISTENING       4242\r\n",
       5506, 4242},
      {"other states come first",
       std::string(HEADINGS) +
           "  TCP    127.0.0.1:5506         127.0.0.1:50000        ESTABLISHED     11\r\n"
           "  TCP    127.0.0.1:5506         127.0.0.1:50001        TIME_WAIT       0\r\n"
           "  TCP    0.0.0.0:5506           0.0.0.0:0              LISTENING       12\r\n"
           "  TCP    127.0.0.1:5506         0.0.0.0:0              LISTENING       13\r\n",
       5506, 12},
      {"longer port numbers do not count",
       "  TCP    0.0.0.0:55060          0.0.0.0:0              LISTENING       21\n"
       "  TCP    0.0.0.0:15506          0.0.0.0:0              LISTENING       22\n"
       "  TCP    0.0.0.0:5506           0.0.0.0:0              LISTENING       23\n",
       5506, 23},
      {"lower and mixed case words", "  tcp    0.0.0.0:8080   0.0.0.0:0   Listening   31\n", 8080, 31},
      {"non-numeric pid is passed over",
       "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING   4x2\n"
       "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING   -5\n"
       "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING   77\n",
       8080, 77},
      {"too few fields", "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING\n", 8080, std::nullopt},
      {"UDP is not TCP", "  UDP    0.0.0.0:8080   *:*   LISTENING   5\n", 8080, std::nullopt},
      {"state in another language", "  TCP    0.0.0.0:8080   0.0.0.0:0   ABHÖREN   5\n", 8080, std::nullopt},
      {"IPv6 address, last colon counts", "  TCP    [::1]:8080   [::]:0   LISTENING   66\n", 8080, 66},
      {"extra fields are allowed", "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING   8   more\n", 8080, 8},
      {"no line end at the end", "TCP 0.0.0.0:9 0.0.0.0:0 LISTENING 9", 9, 9},
      {"pid beyond any integer", "TCP 0.0.0.0:9 0.0.0.0:0 LISTENING 99999999999999999999999\n", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_netstat_owner(c.output, c.port), c.owner) << c.name;
  }
}

}  // namespace
}  // namespace quen_mark::platform
