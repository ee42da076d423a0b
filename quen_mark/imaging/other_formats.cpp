#include <array>
#include <cstdint>
#include <string>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark::imaging_detail {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view magic;
  const char* name;
};

using namespace std::string_view_literals;

// Formats a general image library would open, so that a caller can say which one it refuses.
constexpr std::array SIGNATURES{
    Signature{0, "GIF87a"sv, "GIF"},
    Signature{0, "GIF89a"sv, "GIF"},
    Signature{0, "BM"sv, "BMP"},
    Signature{0, "II*\0"sv, "TIFF"},
    Signature{0, "MM\0*"sv, "TIFF"},
    Signature{0, "\0\0\1\0"sv, "ICO"},
    Signature{0, "\0\0\2\0"sv, "CUR"},
    Signature{0, "8BPS"sv, "PSD"},
    Signature{0, "icns"sv, "ICNS"},
    Signature{0, "qoif"sv, "QOI"},
    Signature{0, "DDS "sv, "DDS"},
    Signature{0, "\0\0\0\x0cjP  \r\n\x87\n"sv, "JPEG2000"},
    Signature{0, "\xff\x4f\xff\x51"sv, "JPEG2000"},
    Signature{4, "ftypavif"sv, "AVIF"},
    Signature{4, "ftypheic"sv, "HEIF"},
    Signature{4, "ftypmif1"sv, "HEIF"},
    Signature{0, "\x76\x2f\x31\x01"sv, "OpenEXR"},
    Signature{0, "#?RADIANCE"sv, "HDR"},
    Signature{0, "P1"sv, "PPM"}, Signature{0, "P2"sv, "PPM"}, Signature{0, "P3"sv, "PPM"},
    Signature{0, "P4"sv, "PPM"}, Signature{0, "P5"sv, "PPM"}, Signature{0, "P6"sv, "PPM"},
};

std::int64_t u16_le(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::int64_t i32_le(std::string_view bytes, std::size_t at) {
  const std::uint32_t value = static_cast<std::uint32_t>(u16_le(bytes, at)) |
                              static_cast<std::uint32_t>(u16_le(bytes, at + 2)) << 16;
  return static_cast<std::int32_t>(value);
}

// The two formats most often sent by mistake carry their size in a fixed place; reading it lets
// the size limit apply to them too.
void read_size(std::string_view bytes, ImageInfo& info) {
  if (info.format_name == "GIF" && bytes.size() >= 10) {
    info.width = u16_le(bytes, 6);
    info.height = u16_le(bytes, 8);
  } else if (info.format_name == "BMP" && bytes.size() >= 26 && i32_le(bytes, 14) >= 40) {
    info.width = i32_le(bytes, 18);
    const std::int64_t height = i32_le(bytes, 22);
    info.height = height < 0 ? -height : height;  // negative: rows stored top-down
  }
}

}  // namespace

std::optional<ImageInfo> identify_other(std::string_view bytes) {
  for (const Signature& signature : SIGNATURES) {
    if (bytes.size() >= signature.offset + signature.magic.size() &&
        bytes.substr(signature.offset, signature.magic.size()) == signature.magic) {
      ImageInfo info;
      info.format = ImageFormat::other;
      info.format_name = signature.name;
      read_size(bytes, info);
      return info;
    }
  }
  return std::nullopt;
}

}  // namespace quen_mark::imaging_detail
