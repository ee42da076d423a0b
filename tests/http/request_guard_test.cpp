// The guard's head tests on their own: the host name read from an authority and the declared
// length read without a machine-integer limit.

#include "quen_mark/http/request_guard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "quen_mark/http/url_text.hpp"
#include "quen_mark/job_store/limits.hpp"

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
      {"999999999999999999999999999999", BODY_LIMIT, false},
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
  EXPECT_EQ(head.host_fields, 2u);
  EXPECT_FALSE(head.transfer_encoding);
  EXPECT_TRUE(counts_body("PATCH"));
  EXPECT_FALSE(counts_body("post"));
  EXPECT_FALSE(counts_body("DELETE"));
}

TEST(RequestGuard, AnyFieldLineStartingWithABlankIsFolding) {
  const std::pair<const char*, bool> cases[] = {
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n , identity\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nX-Note: a\r\n\tb\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\n Host: evil.test\r\nHost: 127.0.0.1\r\n\r\n", true},  // before the first field
      {"POST /x HTTP/1.1\r\nX-Note: a  b\t\r\nHost:\t127.0.0.1\r\n\r\n", false},
      {"GET  /x HTTP/1.1\r\n\r\n", false},  // the request line is not a field line
  };
  for (const auto& [head, folded] : cases) {
    SCOPED_TRACE(head);
    EXPECT_EQ(read_raw_head(head).folded_lines, folded);
  }
}

TEST(RequestGuard, TransferEncodingFramesTheBodyOnlyWhenChunkedComesLast) {
  const RawHead head = read_raw_head(
      "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: a\r\ntransfer-encoding: chunked\r\n\r\n");
  EXPECT_EQ(head.transfer_encoding, "gzip,chunked");
  struct Case {
    std::optional<std::string> codings;
    bool frames;
  };
  const Case cases[] = {
      {std::nullopt, true},          {"chunked", true},         {"Chunked", true},   {"gzip, chunked", true},
      {"chunked ,", true},           {"identity", false},       {"chunked, identity", false},
      {"", false},                   {" , ", false},            {"chunked;q=1", false}, {"chunkedx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings.value_or("(none)"));
    EXPECT_EQ(transfer_coding_frames_body(c.codings), c.frames);
  }
}

TEST(RequestTarget, AbsoluteFormKeepsOnlyItsPathAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"/health?x=1", "/health?x=1"},
      {"http://127.0.0.1:5506/health", "/health"},
      {"HTTP://localhost/a/b?c=d", "/a/b?c=d"},
      {"https://[::1]:80/x", "/x"},
      {"http://127.0.0.1:5506", "/"},
      {"http://127.0.0.1?q", "/?q"},
      {"ftp://host/x", "ftp://host/x"},
      {"*", "*"},
      {"http:/health", "http:/health"},
  };
  for (const auto& [target, origin] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(origin_form(target), origin);
  }
}

}  // namespace
}  // namespace quen_mark::http
