// The guard's head tests on their own: the host name read from an authority and the declared
// length read without a machine-integer limit.

#include "quen_mark/http/request_guard.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quen_mark::http {
namespace {

TEST(RequestGuard, HostNameIsReadAsAnAuthority) {
  struct Case {
    const char* host;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"LOCALHOST:8080", "LOCALHOST"}, {"[::1]:80", "::1"},       {"[::1]junk", "::1"},
      {"a:b@[::1]:1", "::1"},          {"x@y@127.0.0.1:9", "127.0.0.1"}, {"127.0.0.1:abc", "127.0.0.1"},
      {"::1", ""},                     {"[::1", std::nullopt},    {"", ""},
      {"@", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(authority_host_name(c.host), c.name);
  }
  EXPECT_TRUE(is_loopback_host(std::nullopt));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("[::1"));
  EXPECT_FALSE(is_loopback_host("[0:0:0:0:0:0:0:1]"));
}

TEST(RequestGuard, DeclaredLengthHasNoIntegerCeiling) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* length;
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"", 10, true},
      {"10", 10, true},
      {"11", 10, false},
      {"0000000000000000000000000000010", 10, true},
      {"99", 5, false},
      {"18446744073709551615", MAX, true},
      {"18446744073709551616", MAX, false},
      {"999999999999999999999999999999", 27970218, false},
      {"1 0", 100, false},
      {"-1", 100, false},
      {"0x10", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(declared_length_fits(std::string(c.length), c.limit), c.fits);
  }
  EXPECT_TRUE(declared_length_fits(std::nullopt, 0));
}

TEST(RequestGuard, RawHeadKeepsTheFirstFieldOfEachName) {
  const RawHead head = read_raw_head(
      "POST /x HTTP/1.1\r\nhost:  localhost \r\nHost: evil.test\r\ncontent-LENGTH:\t12a\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.host, "localhost");
  EXPECT_EQ(head.content_length, "12a");
  EXPECT_TRUE(counts_body("PATCH"));
  EXPECT_FALSE(counts_body("post"));
  EXPECT_FALSE(counts_body("DELETE"));
}

}  // namespace
}  // namespace quen_mark::http
