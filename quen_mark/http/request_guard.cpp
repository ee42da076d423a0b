#include "quen_mark/http/request_guard.hpp"

#include <algorithm>
#include <array>

#include "quen_mark/http/header_list.hpp"
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark::http {

namespace {

// Header values are padded with spaces and tabs only.
constexpr std::string_view HEADER_BLANKS = " \t";

std::string_view trim(std::string_view text) { return trim_ascii(text, HEADER_BLANKS); }

}  // namespace

RawHead read_raw_head(std::string_view head) {
  RawHead raw;
  std::size_t line_start = 0;
  bool first_line = true;
  while (line_start < head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first_line) {
      raw.method = std::string(line.substr(0, line.find(' ')));
      first_line = false;
      continue;
    }
    if (line.starts_with(' ') || line.starts_with('\t')) {
      raw.folded_lines = true;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the strict parser refuses it later
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_header_name(name, "host")) {
      if (raw.host_fields++ == 0) raw.host = std::string(value);
    }
    if (same_header_name(name, "transfer-encoding")) {
      raw.transfer_encoding = raw.transfer_encoding ? *raw.transfer_encoding + "," : std::string();
      raw.transfer_encoding->append(value);
    }
    if (!raw.content_length && same_header_name(name, "content-length")) raw.content_length = std::string(value);
  }
  return raw;
}

std::optional<std::string> authority_host_name(std::string_view host) {
  const auto at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

bool is_loopback_host(const std::optional<std::string>& host) {
  if (!host) return true;
  const auto name = authority_host_name(*host);
  if (!name) return false;
  static constexpr std::array<std::string_view, 3> loopback = {"127.0.0.1", "localhost", "::1"};
  return std::find(loopback.begin(), loopback.end(), ascii_lower(*name)) != loopback.end();
}

bool declared_length_fits(const std::optional<std::string>& content_length, std::uint64_t limit) {
  if (!content_length || content_length->empty()) return true;
  std::uint64_t value = 0;
  for (const char c : *content_length) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stop before the value can overflow: once it passes the limit, more digits only grow it.
    if (digit > limit || value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value <= limit;
}

bool transfer_coding_frames_body(const std::optional<std::string>& transfer_encoding) {
  if (!transfer_encoding) return true;
  std::string_view codings = *transfer_encoding;
  std::string_view last;
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    const std::string_view coding = trim(codings.substr(0, comma));
    if (!coding.empty()) last = coding;
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
  }
  return ascii_lower(last) == "chunked";
}

bool counts_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace quen_mark::http
