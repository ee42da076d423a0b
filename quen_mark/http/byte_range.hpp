#pragma once
// Reading a Range field against a file of known size. Internal.

#include <cstdint>
#include <string_view>

namespace quen_mark::http {

struct ByteRangeRequest {
  enum class Kind { whole, partial, unsatisfiable };
  static ByteRangeRequest whole() { return {}; }

  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // partial only: inclusive bounds inside the file
  std::uint64_t last = 0;
};

// One range ("bytes=a-b", "bytes=a-", "bytes=-n") is answered partially; a field that cannot be
// read, another unit or several ranges are answered with the whole file; a range that starts past
// the end (or a zero-length suffix, or any range of an empty file) is unsatisfiable.
ByteRangeRequest parse_byte_range(std::string_view field, std::uint64_t size);

}  // namespace quen_mark::http
