// Arbitrary bytes as an uploaded picture: open, verify, reopen and decode, as result intake does.
// Every refusal must be an ImageCheckError; a crash, a leak, an overflow or any other exception
// is a fault. Pictures whose header promises a huge decode are cut short so the run stays fast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quen_mark/imaging/image_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const quen_mark::ImageInfo info = quen_mark::open_image(bytes);
    // Other formats are only named, so that intake can refuse them; their size may be unknown.
    if (info.format == quen_mark::ImageFormat::other) return 0;
    if (info.width <= 0 || info.height <= 0 || info.frames < 1) std::abort();
    if (info.width * info.height > quen_mark::DECOMPRESSION_BOMB_PIXELS) std::abort();
    quen_mark::verify_image(bytes, info);
    // Intake refuses more than 24 megapixels before decoding; mirror that, and keep the fuzzer
    // quick by decoding only pictures of modest size (an animation's decode is bounded by its own
    // pixel budget, whatever its frame count).
    if (info.width * info.height > 4'000'000) return 0;
    const quen_mark::ImageInfo again = quen_mark::open_image(bytes);
    quen_mark::decode_image(bytes, again);
  } catch (const quen_mark::ImageCheckError& error) {
    if (std::string_view(error.what()).empty()) std::abort();
  }
  return 0;
}
