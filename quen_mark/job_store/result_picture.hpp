#pragma once
// The picture half of result intake: everything about an uploaded data URL that can be decided
// without the database. Stateless; safe to call from many threads at once, holding no lock.

#include <string>
#include <string_view>

namespace quen_mark {

struct CheckedPicture {
  std::string bytes;      // the decoded picture, exactly as uploaded
  std::string extension;  // "png", "jpg" or "webp"
  std::string sha256;     // of `bytes`, 64 lowercase hexadecimal characters
};

// Splits "data:image/<type>;base64,<text>", decodes the text strictly, and checks the picture:
// size, format, dimensions, pixel count, integrity, a full decode and, last, that the header names
// the format found. Throws HttpError 422 "Invalid image: <reason>" on the first failure.
CheckedPicture check_result_picture(std::string_view data_url);

}  // namespace quen_mark
