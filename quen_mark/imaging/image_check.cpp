#include "quen_mark/imaging/image_check.hpp"

#include <string>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark {
namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool is_png(std::string_view bytes) { return starts_with(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool is_jpeg(std::string_view bytes) { return starts_with(bytes, "\xff\xd8\xff"); }
bool is_webp(std::string_view bytes) { return bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP"; }

}  // namespace

namespace imaging_detail {

void check_pixel_count(std::int64_t width, std::int64_t height) {
  const std::int64_t pixels = width * height;
  if (pixels > DECOMPRESSION_BOMB_PIXELS) {
    throw ImageCheckError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                          std::to_string(DECOMPRESSION_BOMB_PIXELS) +
                          " pixels, could be decompression bomb DOS attack.");
  }
}

}  // namespace imaging_detail

ImageInfo open_image(std::string_view bytes) {
  ImageInfo info;
  if (is_png(bytes)) {
    info = imaging_detail::open_png(bytes);
  } else if (is_jpeg(bytes)) {
    info = imaging_detail::open_jpeg(bytes);
  } else if (is_webp(bytes)) {
    info = imaging_detail::open_webp(bytes);
  } else if (auto other = imaging_detail::identify_other(bytes)) {
    info = *other;
  } else {
    throw ImageCheckError("cannot identify image file");
  }
  imaging_detail::check_pixel_count(info.width, info.height);
  return info;
}

void verify_image(std::string_view bytes, const ImageInfo& info) {
  switch (info.format) {
    case ImageFormat::png: return imaging_detail::verify_png(bytes);
    case ImageFormat::jpeg: return imaging_detail::verify_jpeg(bytes);
    case ImageFormat::webp: return imaging_detail::verify_webp(bytes);
    case ImageFormat::other: break;
  }
  throw ImageCheckError("cannot verify " + info.format_name + " images");
}

std::int64_t decode_image(std::string_view bytes, const ImageInfo& info) {
  // The caller's info may come from another opening; the size limit is what guards the decoders.
  imaging_detail::check_pixel_count(info.width, info.height);
  switch (info.format) {
    case ImageFormat::png: return imaging_detail::decode_png(bytes);
    case ImageFormat::jpeg: return imaging_detail::decode_jpeg(bytes);
    case ImageFormat::webp: return imaging_detail::decode_webp(bytes);
    case ImageFormat::other: break;
  }
  throw ImageCheckError("cannot decode " + info.format_name + " images");
}

}  // namespace quen_mark
