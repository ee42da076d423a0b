#pragma once
// The per-format halves of image_check, private to the imaging library. Each format file keeps its
// C library behind these functions and translates that library's failures into ImageCheckError.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quen_mark/imaging/image_check.hpp"

namespace quen_mark::imaging_detail {

// Fails with the decompression-bomb text when width x height exceeds DECOMPRESSION_BOMB_PIXELS.
void check_pixel_count(std::int64_t width, std::int64_t height);

// Each decode_* answers the pixels it decoded.
ImageInfo open_png(std::string_view bytes);
void verify_png(std::string_view bytes);
std::int64_t decode_png(std::string_view bytes);

ImageInfo open_jpeg(std::string_view bytes);
void verify_jpeg(std::string_view bytes);
std::int64_t decode_jpeg(std::string_view bytes);

ImageInfo open_webp(std::string_view bytes);
void verify_webp(std::string_view bytes);
std::int64_t decode_webp(std::string_view bytes);

// Well-known formats the checks do not handle (GIF, BMP, TIFF, ...): answers format `other` with
// the format's name (and its size where the header is trivial to read), or nothing.
std::optional<ImageInfo> identify_other(std::string_view bytes);

}  // namespace quen_mark::imaging_detail
