// Arbitrary bytes as a request head: the guard's raw field reading and its Host and Content-Length
// tests, then the target's splitting and decoding, the route templates and the Range field, as the
// server applies them to whatever a client sends. Cross-checks the guard's answers against simple
// restatements of its rules, so a wrong answer fails as loudly as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "quen_mark/http/byte_range.hpp"
#include "quen_mark/http/request.hpp"
#include "quen_mark/http/request_guard.hpp"
#include "quen_mark/http/route_template.hpp"
#include "quen_mark/http/url_text.hpp"
#include "quen_mark/job_store/limits.hpp"

namespace {

using namespace quen_mark::http;

void check(bool condition) {
  if (!condition) std::abort();
}

// At the gateway's own body limit. The significant digits are compared as text, so values of any
// length work.
void check_length_rule(const std::string& value) {
  constexpr auto limit = static_cast<std::uint64_t>(quen_mark::BODY_LIMIT);
  static const std::string limit_digits = std::to_string(limit);
  const bool fits = declared_length_fits(value, limit);
  if (value.empty()) return check(fits);
  for (char c : value) {
    if (c < '0' || c > '9') return check(!fits);
  }
  const std::size_t first = value.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : value.substr(first);
  const bool expected = significant.size() < limit_digits.size() ||
                        (significant.size() == limit_digits.size() && significant <= limit_digits);
  check(fits == expected);
}

void check_host_rule(const std::string& host) {
  const auto name = authority_host_name(host);
  const bool loopback = is_loopback_host(host);
  if (loopback) {
    check(name.has_value());
    std::string lower;
    for (char c : *name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    check(lower == "127.0.0.1" || lower == "localhost" || lower == "::1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const RawHead head = read_raw_head(bytes);
  check_host_rule(head.host.value_or(""));
  if (!head.host) check(is_loopback_host(std::nullopt));
  if (head.content_length) check_length_rule(*head.content_length);
  (void)counts_body(head.method);

  // The whole input as one Host value and one Content-Length value too: the head reader trims and
  // splits, so values with odd bytes would otherwise never reach the rules.
  check_host_rule(std::string(bytes));
  if (size <= 64) check_length_rule(std::string(bytes));

  // The request line's target, as the server turns it into a Request.
  const std::size_t line_end = bytes.find("\r\n");
  const std::string_view line = bytes.substr(0, line_end);
  const std::size_t space = line.find(' ');
  if (space != std::string_view::npos) {
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.rfind(' '));
    Request request = Request::from_target(std::string(line.substr(0, space)), std::string(target));
    (void)request.query_param("attempt_id");
    static const RouteTemplate job_route("/v1/workers/{worker_id}/jobs/{job_id}/complete");
    static const RouteTemplate image_route("/v1/image-jobs/{job_id}/image");
    std::map<std::string, std::string, std::less<>> params;
    if (job_route.match(request.path, &params)) {
      check(params.size() == 2);
      for (const auto& [name, value] : params) check(!value.empty() && value.find('/') == std::string::npos);
    }
    (void)image_route.match(request.path, nullptr);
  }

  (void)percent_decode(bytes, true);
  (void)percent_encode_path(bytes);

  if (size >= 2) {
    const std::uint64_t file_size = data[0] * 257u + data[1];
    const ByteRangeRequest range = parse_byte_range(bytes.substr(2), file_size);
    if (range.kind == ByteRangeRequest::Kind::partial) check(range.first <= range.last && range.last < file_size);
  }
  return 0;
}
