/*
 * Turns an uploaded data URL into decoded picture bytes, a file extension and a SHA-256 digest, or
 * refuses it. check_result_picture splits the URL at its first comma, looks the header up among
 * the three accepted formats and decodes the rest strictly. check_picture then tests size, format,
 * dimensions, pixel count, integrity and a full decode. Every refusal inside this code and every
 * ImageCheckError becomes a single HttpError 422 prefixed "Invalid image: ". The digest is
 * computed only after every check has passed.
 */
#include "quen_mark/job_store/result_picture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "quen_mark/imaging/image_check.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"

namespace quen_mark {

namespace {

struct AcceptedFormat {
  ImageFormat format;
  std::string_view header;
  std::string_view extension;
};

// A header must equal one of these entries exactly, letter case included. The matching entry's
// extension becomes the stored file's suffix.
constexpr std::array<AcceptedFormat, 3> ACCEPTED = {{
    {ImageFormat::png, "data:image/png;base64", "png"},
    {ImageFormat::jpeg, "data:image/jpeg;base64", "jpg"},
    {ImageFormat::webp, "data:image/webp;base64", "webp"},
}};

// A refusal of the picture; turned into the 422 in one place.
class PictureRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A header outside the table, such as "data:image/gif;base64", makes this return nullptr, which
// the caller refuses.
const AcceptedFormat* format_of_header(std::string_view header) {
  for (const auto& accepted : ACCEPTED) {
    if (accepted.header == header) return &accepted;
  }
  return nullptr;
}

std::string decode_payload(std::string_view base64_text) {
  Base64Result decoded = strict_base64_decode(base64_text);
  if (!decoded.bytes) throw PictureRefused(decoded.error);
  return std::move(*decoded.bytes);
}

void check_picture(std::string_view bytes, const AcceptedFormat& claimed) {
  // The limit is MAX_IMAGE_BYTES, which is 20971520 bytes.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(MAX_IMAGE_BYTES)) {
    throw PictureRefused("Image is empty or exceeds 20 MB");
  }
  const ImageInfo info = open_image(bytes);
  // The shorter side decides this check, so a 4000 x 200 picture is refused even though its area
  // is large.
  if (info.format == ImageFormat::other || std::min(info.width, info.height) < 256) {
    throw PictureRefused("Expected a raster image at least 256 x 256");
  }
  // 6000 x 4000 is exactly 24,000,000 pixels and passes, while 6000 x 4001 is refused.
  if (info.width * info.height > MAX_IMAGE_PIXELS) throw PictureRefused("Image exceeds 24 megapixels");
  verify_image(bytes, info);
  decode_image(bytes, info);
  // Last, so a picture under another format's header is refused only once all else has passed.
  if (info.format != claimed.format) throw PictureRefused("Image MIME type does not match its content");
}

}  // namespace

CheckedPicture check_result_picture(std::string_view data_url) {
  CheckedPicture picture;
  try {
    // Base64 text never contains a comma, so everything before the first comma is the header.
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) throw PictureRefused("Expected a data URL: a header, a comma and Base64 data");
    const AcceptedFormat* claimed = format_of_header(data_url.substr(0, comma));
    if (claimed == nullptr) throw PictureRefused("Expected a PNG, JPEG or WebP data URL");
    picture.bytes = decode_payload(data_url.substr(comma + 1));
    check_picture(picture.bytes, *claimed);
    picture.extension = claimed->extension;
  } catch (const PictureRefused& refusal) {
    throw HttpError(422, std::string("Invalid image: ") + refusal.what());
  } catch (const ImageCheckError& failure) {
    throw HttpError(422, std::string("Invalid image: ") + failure.what());
  }
  // The digest is computed outside the try block because hashing cannot produce a refusal, and a
  // refused picture never reaches this line.
  picture.sha256 = sha256_hex(picture.bytes);
  return picture;
}

}  // namespace quen_mark
