#include "tests/test_support/test_images.hpp"

#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quen_mark::testing {
namespace {

void put_u32_be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put_u16_be(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put_u16_le(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32_le(std::string& out, std::uint32_t value) {
  put_u16_le(out, static_cast<std::uint16_t>(value));
  put_u16_le(out, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t get_u32_le(const std::string& bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

std::uint32_t get_u32_be(const std::string& bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// One row of 8-bit samples. `variant` shifts the picture so animation frames differ.
void fill_row(std::vector<unsigned char>& row, int width, int y, int channels, Fill fill, int variant) {
  row.resize(static_cast<std::size_t>(width) * channels);
  std::uint32_t state = 2463534242u ^ static_cast<std::uint32_t>(y * 7919 + variant * 104729 + 1);
  for (int x = 0; x < width; ++x) {
    for (int c = 0; c < channels; ++c) {
      unsigned char value = 0;
      if (fill == Fill::gradient) {
        value = static_cast<unsigned char>(c == 0 ? x + variant * 40 : c == 1 ? y : c == 2 ? (x + y) / 2 : 255 - (x & 63));
      } else if (fill == Fill::noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        value = static_cast<unsigned char>(state);
      } else {
        value = static_cast<unsigned char>(c == 3 ? 255 : 90 + variant);
      }
      row[static_cast<std::size_t>(x) * channels + c] = value;
    }
  }
}

std::vector<unsigned char> make_pixels(int width, int height, int channels, Fill fill, int variant = 0) {
  std::vector<unsigned char> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * channels);
  std::vector<unsigned char> row;
  for (int y = 0; y < height; ++y) {
    fill_row(row, width, y, channels, fill, variant);
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  return pixels;
}

// The zlib stream of the picture's rows as make_png's options ask.
std::string deflate_filled_rows(int width, int height, int channels, const PngOptions& options, int variant) {
  return deflate_png_rows(height, options.compression_level, [&](std::vector<unsigned char>& samples, int y) {
    fill_row(samples, width, y, channels, options.fill, variant);
  });
}

const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

std::string fctl_data(std::uint32_t sequence, int width, int height) {
  std::string data;
  put_u32_be(data, sequence);
  put_u32_be(data, static_cast<std::uint32_t>(width));
  put_u32_be(data, static_cast<std::uint32_t>(height));
  put_u32_be(data, 0);  // x offset
  put_u32_be(data, 0);  // y offset
  put_u16_be(data, 1);  // delay numerator
  put_u16_be(data, 10);  // delay denominator
  data += '\0';          // dispose: none
  data += '\0';          // blend: source
  return data;
}

// Finds the first chunk of `type`; answers its offset (at the length field) or npos.
std::size_t find_png_chunk(const std::string& png, std::string_view type) {
  std::size_t at = PNG_SIGNATURE.size();
  while (at + 12 <= png.size()) {
    if (std::string_view(png).substr(at + 4, 4) == type) return at;
    at += 12 + get_u32_be(png, at);
  }
  return std::string::npos;
}

struct WebpAnimEncoderDeleter {
  void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};
struct WebpMuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

// An animated WebP, assembled by the mux, of two frames: the same solid lossless picture at the
// canvas's top left (of one frame as big as the canvas the mux would make a still picture).
std::string animation_of_two_frames(int canvas_width, int canvas_height, int frame_width, int frame_height) {
  const std::vector<unsigned char> pixels = make_pixels(frame_width, frame_height, 4, Fill::solid);
  std::uint8_t* frame = nullptr;
  const std::size_t frame_size =
      WebPEncodeLosslessRGBA(pixels.data(), frame_width, frame_height, frame_width * 4, &frame);
  if (frame_size == 0) throw std::runtime_error("WebP encoding failed");
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> frame_owner(frame, &WebPFree);
  std::unique_ptr<WebPMux, WebpMuxDeleter> mux(WebPMuxNew());
  const WebPMuxAnimParams animation{0xffffffff, 0};
  WebPMuxFrameInfo info{};
  info.bitstream = WebPData{frame, frame_size};
  info.duration = 100;
  info.id = WEBP_CHUNK_ANMF;
  info.dispose_method = WEBP_MUX_DISPOSE_NONE;
  info.blend_method = WEBP_MUX_BLEND;
  WebPData data;
  WebPDataInit(&data);
  if (!mux || WebPMuxSetAnimationParams(mux.get(), &animation) != WEBP_MUX_OK ||
      WebPMuxSetCanvasSize(mux.get(), canvas_width, canvas_height) != WEBP_MUX_OK ||
      WebPMuxPushFrame(mux.get(), &info, 0) != WEBP_MUX_OK || WebPMuxPushFrame(mux.get(), &info, 0) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux.get(), &data) != WEBP_MUX_OK) {
    throw std::runtime_error("WebPMux failed");
  }
  std::string webp(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return webp;
}

}  // namespace

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_u32_be(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.append(type);
  chunk.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  put_u32_be(chunk, static_cast<std::uint32_t>(crc));
  return chunk;
}

std::string make_png(int width, int height, const PngOptions& options) {
  std::string png = PNG_SIGNATURE;
  png += png_chunk("IHDR", png_ihdr_data(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), options.alpha));
  png += png_chunk("IDAT", deflate_filled_rows(width, height, options.alpha ? 4 : 3, options, 0));
  png += png_chunk("IEND", "");
  return png;
}

std::string make_apng(int width, int height, int frames) {
  PngOptions options;
  std::string png = PNG_SIGNATURE;
  png += png_chunk("IHDR", png_ihdr_data(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), false));
  std::string actl;
  put_u32_be(actl, static_cast<std::uint32_t>(frames));
  put_u32_be(actl, 0);  // loop forever
  png += png_chunk("acTL", actl);
  std::uint32_t sequence = 0;
  png += png_chunk("fcTL", fctl_data(sequence++, width, height));
  png += png_chunk("IDAT", deflate_filled_rows(width, height, 3, options, 0));
  for (int frame = 1; frame < frames; ++frame) {
    png += png_chunk("fcTL", fctl_data(sequence++, width, height));
    std::string fdat;
    put_u32_be(fdat, sequence++);
    fdat += deflate_filled_rows(width, height, 3, options, frame);
    png += png_chunk("fdAT", fdat);
  }
  png += png_chunk("IEND", "");
  return png;
}

std::string insert_png_chunk(const std::string& png, std::string_view type, std::string_view data) {
  std::size_t iend = find_png_chunk(png, "IEND");
  if (iend == std::string::npos) throw std::invalid_argument("PNG without IEND");
  return png.substr(0, iend) + png_chunk(type, data) + png.substr(iend);
}

std::string pad_png_to(const std::string& png, std::size_t total_bytes) {
  if (total_bytes < png.size() + 12) throw std::invalid_argument("no room for a padding chunk");
  std::string padding(total_bytes - png.size() - 12, 'q');
  return insert_png_chunk(png, "qmPd", padding);
}

std::string corrupt_png_idat_crc(std::string png) {
  std::size_t idat = find_png_chunk(png, "IDAT");
  if (idat == std::string::npos) throw std::invalid_argument("PNG without IDAT");
  std::size_t crc_at = idat + 8 + get_u32_be(png, idat);
  png[crc_at] = static_cast<char>(png[crc_at] ^ 0x5a);
  return png;
}

std::string truncate(std::string bytes, std::size_t n) {
  if (n < bytes.size()) bytes.resize(n);
  return bytes;
}

std::string png_with_header_size(std::int64_t width, std::int64_t height) {
  std::string tiny(64, '\0');
  uLongf size = compressBound(static_cast<uLong>(tiny.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(tiny.data()),
           static_cast<uLong>(tiny.size()));
  deflated.resize(size);
  std::string png = PNG_SIGNATURE;
  png += png_chunk("IHDR", png_ihdr_data(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), false));
  png += png_chunk("IDAT", deflated);
  png += png_chunk("IEND", "");
  return png;
}

std::string make_jpeg(int width, int height, int quality, Fill fill, bool progressive) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) throw std::runtime_error("tjInitCompress failed");
  std::vector<unsigned char> pixels = make_pixels(width, height, 3, fill);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &out, &out_size, TJSAMP_420, quality,
                  progressive ? TJFLAG_PROGRESSIVE : 0) != 0) {
    tjFree(out);
    throw std::runtime_error(std::string("tjCompress2 failed: ") + tjGetErrorStr2(handle.get()));
  }
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  return jpeg;
}

std::string make_webp(int width, int height, bool lossless, Fill fill, bool alpha) {
  const int channels = alpha ? 4 : 3;
  std::vector<unsigned char> pixels = make_pixels(width, height, channels, fill);
  std::uint8_t* out = nullptr;
  const int stride = width * channels;
  std::size_t size = 0;
  if (alpha) {
    size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), width, height, stride, &out)
                    : WebPEncodeRGBA(pixels.data(), width, height, stride, 80.0f, &out);
  } else {
    size = lossless ? WebPEncodeLosslessRGB(pixels.data(), width, height, stride, &out)
                    : WebPEncodeRGB(pixels.data(), width, height, stride, 80.0f, &out);
  }
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return webp;
}

std::string make_animated_webp(int width, int height, int frames, bool lossy_with_alpha) {
  WebPAnimEncoderOptions encoder_options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&encoder_options) || !WebPConfigInit(&config)) {
    throw std::runtime_error("WebP version mismatch");
  }
  config.lossless = lossy_with_alpha ? 0 : 1;
  const int channels = lossy_with_alpha ? 4 : 3;
  std::unique_ptr<WebPAnimEncoder, WebpAnimEncoderDeleter> encoder(
      WebPAnimEncoderNew(width, height, &encoder_options));
  if (!encoder) throw std::runtime_error("WebPAnimEncoderNew failed");
  int timestamp = 0;
  for (int frame = 0; frame < frames; ++frame, timestamp += 100) {
    std::vector<unsigned char> pixels = make_pixels(width, height, channels, Fill::gradient, frame);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    const bool imported = lossy_with_alpha ? WebPPictureImportRGBA(&picture, pixels.data(), width * channels)
                                           : WebPPictureImportRGB(&picture, pixels.data(), width * channels);
    const bool added = imported && WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    WebPPictureFree(&picture);
    if (!added) throw std::runtime_error("WebPAnimEncoderAdd failed");
  }
  WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder.get(), &data)) throw std::runtime_error("WebPAnimEncoderAssemble failed");
  std::string webp(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return webp;
}

std::string make_sparse_animated_webp(int canvas_width, int canvas_height, int frames, int frame_width,
                                      int frame_height) {
  const std::string two_frames = animation_of_two_frames(canvas_width, canvas_height, frame_width, frame_height);
  // The mux rescans its frame list on every push; repeating the first ANMF chunk builds even a
  // million frames at once.
  auto chunk_end = [&](std::size_t at) { return at + 8 + ((get_u32_le(two_frames, at + 4) + 1) & ~1u); };
  std::size_t frame_at = 12;
  while (two_frames.compare(frame_at, 4, "ANMF") != 0) frame_at = chunk_end(frame_at);
  const std::string_view frame_chunk = std::string_view(two_frames).substr(frame_at, chunk_end(frame_at) - frame_at);
  std::string webp = two_frames.substr(0, frame_at);
  webp.reserve(frame_at + frame_chunk.size() * static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) webp += frame_chunk;
  std::string riff_size;
  put_u32_le(riff_size, static_cast<std::uint32_t>(webp.size() - 8));
  return webp.replace(4, 4, riff_size);
}

std::string make_gif_header(int width, int height) {
  std::string gif = "GIF89a";
  put_u16_le(gif, static_cast<std::uint16_t>(width));
  put_u16_le(gif, static_cast<std::uint16_t>(height));
  gif += '\x80';  // global colour table of 2 entries
  gif += '\0';    // background colour
  gif += '\0';    // aspect ratio
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
  gif += ',';
  put_u16_le(gif, 0);
  put_u16_le(gif, 0);
  put_u16_le(gif, static_cast<std::uint16_t>(width));
  put_u16_le(gif, static_cast<std::uint16_t>(height));
  gif += '\0';  // no local colour table, not interlaced
  // LZW with a minimum code size of 2: a clear code before every two pixels keeps every code at
  // 3 bits, so no code table needs to be tracked.
  gif += '\x02';
  std::string packed;
  std::uint32_t bits = 0;
  int bit_count = 0;
  auto emit = [&](std::uint32_t code) {
    bits |= code << bit_count;
    bit_count += 3;
    while (bit_count >= 8) {
      packed += static_cast<char>(bits & 0xff);
      bits >>= 8;
      bit_count -= 8;
    }
  };
  std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  for (std::int64_t i = 0; i < pixels; ++i) {
    if (i % 2 == 0) emit(4);
    emit(0);
  }
  emit(5);
  if (bit_count > 0) packed += static_cast<char>(bits & 0xff);
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    std::string block = packed.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  gif += '\0';
  gif += ';';
  return gif;
}

std::string make_bmp(int width, int height) {
  std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  std::uint32_t pixel_bytes = row_bytes * static_cast<std::uint32_t>(height);
  std::string bmp = "BM";
  put_u32_le(bmp, 54 + pixel_bytes);
  put_u32_le(bmp, 0);
  put_u32_le(bmp, 54);
  put_u32_le(bmp, 40);
  put_u32_le(bmp, static_cast<std::uint32_t>(width));
  put_u32_le(bmp, static_cast<std::uint32_t>(height));
  put_u16_le(bmp, 1);   // planes
  put_u16_le(bmp, 24);  // bits per pixel
  put_u32_le(bmp, 0);   // no compression
  put_u32_le(bmp, pixel_bytes);
  put_u32_le(bmp, 2835);
  put_u32_le(bmp, 2835);
  put_u32_le(bmp, 0);
  put_u32_le(bmp, 0);
  std::vector<unsigned char> row;
  for (int y = 0; y < height; ++y) {
    fill_row(row, width, y, 3, Fill::gradient, 0);
    bmp.append(reinterpret_cast<const char*>(row.data()), row.size());
    bmp.append(row_bytes - row.size(), '\0');
  }
  return bmp;
}

std::string deflate_png_rows(int height, int level, const RowFiller& fill_row) {
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string out;
  std::vector<unsigned char> row;
  std::vector<unsigned char> buffer(1 << 16);
  auto pump = [&](int flush) {
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  for (int y = 0; y < height; ++y) {
    fill_row(row, y);
    row.insert(row.begin(), 0);  // filter type: none
    stream.next_in = row.data();
    stream.avail_in = static_cast<uInt>(row.size());
    pump(Z_NO_FLUSH);
  }
  pump(Z_FINISH);
  deflateEnd(&stream);
  return out;
}

std::string png_ihdr_data(std::uint32_t width, std::uint32_t height, bool alpha) {
  std::string data;
  put_u32_be(data, width);
  put_u32_be(data, height);
  data += '\x08';                  // bit depth
  data += alpha ? '\x06' : '\x02';  // colour type: RGBA or RGB
  data += std::string(3, '\0');   // compression, filter, interlace
  return data;
}

}  // namespace quen_mark::testing
