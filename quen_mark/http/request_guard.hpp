#pragma once
// The request guard's tests on a request head, before any body byte is read. Internal to the
// HTTP layer; the session runs them on the event-loop thread in this order: no folded line, a single
// Host, a loopback host, the declared length, then the framing of a Transfer-Encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quen_mark::http {

// The fields of a raw request head that the guard needs, read before any strict parsing (a
// malformed Content-Length must still be answered 413, a foreign Host 403).
struct RawHead {
  std::string method;
  std::optional<std::string> host;            // first Host field, white space trimmed
  std::size_t host_fields = 0;                // how many Host fields the head has
  std::optional<std::string> content_length;  // first Content-Length field, white space trimmed
  // Every Transfer-Encoding field in order, joined by ","; none when the head has no such field.
  std::optional<std::string> transfer_encoding;
  // A field line begins with a space or tab (obsolete line folding). The guard reads such a line on
  // its own while the strict parser joins it to the field above, so the two would judge different
  // heads: the request is refused before any field is trusted.
  bool folded_lines = false;
};

// Reads the request line's method, the Host fields, the first Content-Length field and every
// Transfer-Encoding field of `head` (the bytes up to and including the blank line).
RawHead read_raw_head(std::string_view head);

// The host name of a Host value read as a URL authority: user information up to the last "@"
// dropped, a bracketed name is the text between the brackets, otherwise the name ends at the
// first ":". None when no name can be read (an opening bracket without its partner).
std::optional<std::string> authority_host_name(std::string_view host);

// Whether a request with this Host field (none: no field) names a loopback host. A missing field
// is judged by the listening address and passes.
bool is_loopback_host(const std::optional<std::string>& host);

// Whether a declared Content-Length passes: absent or empty passes; otherwise only digits, with a
// value of at most `limit` (any number of digits: overlong values exceed the limit).
bool declared_length_fits(const std::optional<std::string>& content_length, std::uint64_t limit);

// Whether a Transfer-Encoding (none: no field) lets the body's end be found: absent, or a list whose
// last coding is "chunked" (any letter case). Anything else leaves the body's length unknown, and
// reading on would take the body for the next request.
bool transfer_coding_frames_body(const std::optional<std::string>& transfer_encoding);

// Whether the guard counts (and so reads) this method's body: "POST", "PUT", "PATCH", exact case.
bool counts_body(std::string_view method);

}  // namespace quen_mark::http
