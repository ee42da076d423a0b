#pragma once
// Checks a picture held in memory: identifies its format from the content, reads its size and frame
// count, refuses decompression bombs, verifies it without decoding and decodes its pixels.
// Stateless and safe to call from many threads at once. Every failure is an ImageCheckError whose
// text describes it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quen_mark {

enum class ImageFormat { png, jpeg, webp, other };

class ImageCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageInfo {
  ImageFormat format = ImageFormat::other;
  std::string format_name;  // "PNG", "JPEG", "WEBP", or the other format's name ("GIF", "BMP", ...)
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 1;  // an APNG's or animated WebP's frame count; 1 for everything else
};

// More pixels than this (width x height) is refused while opening.
inline constexpr std::int64_t DECOMPRESSION_BOMB_PIXELS = 89478485;

// Identifies the format and reads the header: width, height, frames. Fails for content that is no
// known picture format ("cannot identify image file"), for a damaged header and for a picture of
// more than DECOMPRESSION_BOMB_PIXELS pixels (the text names the pixel count and the limit).
ImageInfo open_image(std::string_view bytes);

// An animated WebP's frames are decoded in order while their pixels together stay within this many
// (the first frame whatever its size; a tiny frame counts as a 64 x 64 one); the later frames'
// headers are still checked. One large picture's worth, so that no animation, however many frames
// it has, costs much more to check than a still picture.
inline constexpr std::int64_t ANIMATION_DECODE_PIXELS = 24'000'000;

// Verifies the picture's integrity without decoding its pixels (for PNG: every chunk's CRC up to IEND).
void verify_image(std::string_view bytes, const ImageInfo& info);

// Decodes the picture's pixels: all of a still picture, an APNG's default image (its other frames
// are checked by their CRCs only), an animated WebP's frames each at its own size up to
// ANIMATION_DECODE_PIXELS. Any damage (a CRC error, a premature end of data) fails. Answers the
// number of pixels decoded, the measure of the work done.
std::int64_t decode_image(std::string_view bytes, const ImageInfo& info);

}  // namespace quen_mark
