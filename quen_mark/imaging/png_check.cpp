#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark::imaging_detail {
namespace {

constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7fffffff;
// Ancillary chunks (text, ICC profiles) that libspng keeps while decoding, compressed ones
// expanded: enough for any real picture, small enough that a zTXt bomb stops early.
constexpr std::size_t CHUNK_CACHE_LIMIT = 16 * 1024 * 1024;

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngDeleter>;

// The one place where libspng's failures become our errors.
[[noreturn]] void throw_spng_error(int code) {
  throw ImageCheckError(std::string("PNG decoding failed: ") + spng_strerror(code));
}

std::uint32_t u32_be(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

struct Chunk {
  std::uint32_t length;
  std::string_view type;
  std::size_t data_at;
};

// The chunk at `at`, or nothing when its header or data runs past the end of the bytes.
std::optional<Chunk> chunk_at(std::string_view bytes, std::size_t at) {
  if (bytes.size() < 12 || at > bytes.size() - 12) return std::nullopt;
  const std::uint32_t length = u32_be(bytes, at);
  if (length > MAX_CHUNK_LENGTH || length > bytes.size() - 12 - at) return std::nullopt;
  return Chunk{length, bytes.substr(at + 4, 4), at + 8};
}

std::size_t next_chunk(const Chunk& chunk) { return chunk.data_at + chunk.length + 4; }

// An APNG's frame count from its acTL chunk, which must precede the image data; an acTL with an
// impossible count is ignored, as the picture still has its default image.
std::int64_t frame_count(std::string_view bytes, std::size_t at) {
  while (auto chunk = chunk_at(bytes, at)) {
    if (chunk->type == "IDAT" || chunk->type == "IEND") break;
    if (chunk->type == "acTL" && chunk->length >= 8) {
      const std::uint32_t frames = u32_be(bytes, chunk->data_at);
      if (frames >= 1 && frames <= 0x80000000u) return frames;
      break;
    }
    at = next_chunk(*chunk);
  }
  return 1;
}

// libspng stops at the last row, before the rest of the last IDAT's CRC and the chunks after the
// image data; asking for any chunk makes it read (and check) them up to IEND.
void read_trailing_chunks(spng_ctx* ctx) {
  spng_time time{};
  const int rc = spng_get_time(ctx, &time);
  if (rc != 0 && rc != SPNG_ECHUNKAVAIL) throw_spng_error(rc);
}

}  // namespace

ImageInfo open_png(std::string_view bytes) {
  auto ihdr = chunk_at(bytes, SIGNATURE.size());
  if (!ihdr || ihdr->type != "IHDR" || ihdr->length != 13) {
    throw ImageCheckError("broken PNG file: the header chunk is missing or damaged");
  }
  ImageInfo info;
  info.format = ImageFormat::png;
  info.format_name = "PNG";
  info.width = u32_be(bytes, ihdr->data_at);
  info.height = u32_be(bytes, ihdr->data_at + 4);
  if (info.width == 0 || info.height == 0 || info.width > MAX_CHUNK_LENGTH || info.height > MAX_CHUNK_LENGTH) {
    throw ImageCheckError("broken PNG file: invalid image size " + std::to_string(info.width) + " x " +
                          std::to_string(info.height));
  }
  check_pixel_count(info.width, info.height);
  info.frames = frame_count(bytes, next_chunk(*ihdr));
  return info;
}

void verify_png(std::string_view bytes) {
  if (bytes.substr(0, SIGNATURE.size()) != SIGNATURE) throw ImageCheckError("not a PNG file");
  std::size_t at = SIGNATURE.size();
  while (true) {
    auto chunk = chunk_at(bytes, at);
    if (!chunk) throw ImageCheckError("broken PNG file: truncated or damaged chunk at offset " + std::to_string(at));
    const auto* typed = reinterpret_cast<const Bytef*>(bytes.data() + chunk->data_at - 4);
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), typed, chunk->length + 4));
    if (crc != u32_be(bytes, chunk->data_at + chunk->length)) {
      throw ImageCheckError("broken PNG file: CRC error in chunk " + std::string(chunk->type));
    }
    if (chunk->type == "IEND") return;
    at = next_chunk(*chunk);
  }
}

std::int64_t decode_png(std::string_view bytes) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) throw ImageCheckError("PNG decoding failed: out of memory");
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx.get(), MAX_CHUNK_LENGTH, CHUNK_CACHE_LIMIT);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) throw_spng_error(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) throw_spng_error(rc);
  check_pixel_count(ihdr.width, ihdr.height);

  // The picture's own pixel format needs no conversion; every row is still inflated, unfiltered
  // and, for interlaced pictures, taken pass by pass, which is where damage shows.
  std::size_t image_size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &image_size)) throw_spng_error(rc);
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE)) throw_spng_error(rc);
  std::vector<unsigned char> row(image_size / ihdr.height);
  int rc = 0;
  do {
    rc = spng_decode_row(ctx.get(), row.data(), row.size());
  } while (rc == 0);
  if (rc != SPNG_EOI) throw_spng_error(rc);
  read_trailing_chunks(ctx.get());
  return static_cast<std::int64_t>(ihdr.width) * ihdr.height;
}

}  // namespace quen_mark::imaging_detail
