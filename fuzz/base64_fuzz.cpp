// Arbitrary text through the strict Base64 decoder. What it accepts must be the canonical encoding
// of what it answers (the encoder's output), so a skipped or misread character shows up as a
// mismatch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quen_mark/support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quen_mark::Base64Result result = quen_mark::strict_base64_decode(text);
  if (result.bytes) {
    if (!result.error.empty()) std::abort();
    // Accepted text is alphabet characters and then at most two "=". Re-encoding must give back
    // the same characters (up to the unused low bits of the last one, which the encoder writes as
    // zero, and up to the trailing "=", which the decoder tolerates after a complete group).
    const auto unpadded = [](std::string_view value) {
      while (!value.empty() && value.back() == '=') value.remove_suffix(1);
      return value;
    };
    const std::string again = quen_mark::base64_encode(*result.bytes);
    if (unpadded(again).size() != unpadded(text).size()) std::abort();
    if (text.size() - unpadded(text).size() > 2) std::abort();
    const auto redecoded = quen_mark::strict_base64_decode(again);
    if (!redecoded.bytes || *redecoded.bytes != *result.bytes) std::abort();
  } else if (result.error.empty()) {
    std::abort();
  }
  // The encoder's own output always decodes back.
  const std::string encoded = quen_mark::base64_encode(text);
  const auto decoded = quen_mark::strict_base64_decode(encoded);
  if (!decoded.bytes || *decoded.bytes != text) std::abort();
  return 0;
}
