#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark::imaging_detail {
namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The one place where libwebp's status codes become our errors.
[[noreturn]] void throw_webp_error(VP8StatusCode status) {
  const char* text = "unknown error";
  switch (status) {
    case VP8_STATUS_OK: text = "no error"; break;
    case VP8_STATUS_OUT_OF_MEMORY: text = "out of memory"; break;
    case VP8_STATUS_INVALID_PARAM: text = "invalid parameter"; break;
    case VP8_STATUS_BITSTREAM_ERROR: text = "bitstream error"; break;
    case VP8_STATUS_UNSUPPORTED_FEATURE: text = "unsupported feature"; break;
    case VP8_STATUS_SUSPENDED: text = "decoding suspended"; break;
    case VP8_STATUS_USER_ABORT: text = "decoding aborted"; break;
    case VP8_STATUS_NOT_ENOUGH_DATA: text = "not enough data (the file is truncated)"; break;
  }
  throw ImageCheckError(std::string("WebP decoding failed: ") + text);
}

std::uint32_t u32_le(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

WebPData as_webp_data(std::string_view bytes) {
  return WebPData{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

WebPBitstreamFeatures read_features(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
  if (status != VP8_STATUS_OK) throw_webp_error(status);
  return features;
}

// Parses the container (every chunk, the animation's frames) without decoding a pixel.
std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(std::string_view bytes) {
  const WebPData data = as_webp_data(bytes);
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemux(&data));
  if (!demuxer) throw ImageCheckError("broken WebP file: the container is damaged or truncated");
  return demuxer;
}

void decode_still(std::string_view bytes, const WebPBitstreamFeatures& features) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw_webp_error(VP8_STATUS_INVALID_PARAM);
  // Lossy pictures decode to YUV natively: asking for that skips the colour conversion and needs
  // 1.5 bytes a pixel instead of 4. The alpha plane, when there is one, is decoded too.
  constexpr int LOSSY = 1;
  if (features.format == LOSSY) {
    config.output.colorspace = features.has_alpha ? MODE_YUVA : MODE_YUV;
  } else {
    config.output.colorspace = MODE_RGBA;
  }
  const VP8StatusCode status =
      WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) throw_webp_error(status);
}

void decode_animation(std::string_view bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw_webp_error(VP8_STATUS_INVALID_PARAM);
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data = as_webp_data(bytes);
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) throw ImageCheckError("broken WebP file: the animation is damaged or truncated");
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
      throw ImageCheckError("WebP decoding failed: a frame of the animation is damaged");
    }
  }
}

}  // namespace

ImageInfo open_webp(std::string_view bytes) {
  const WebPBitstreamFeatures features = read_features(bytes);
  ImageInfo info;
  info.format = ImageFormat::webp;
  info.format_name = "WEBP";
  info.width = features.width;
  info.height = features.height;
  check_pixel_count(info.width, info.height);
  if (features.has_animation) {
    info.frames = WebPDemuxGetI(demux(bytes).get(), WEBP_FF_FRAME_COUNT);
  }
  return info;
}

void verify_webp(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP") {
    throw ImageCheckError("not a WebP file");
  }
  const std::uint64_t riff_end = 8 + static_cast<std::uint64_t>(u32_le(bytes, 4));
  if (riff_end > bytes.size()) throw ImageCheckError("broken WebP file: truncated (RIFF size exceeds the data)");
  std::uint64_t at = 12;
  while (at < riff_end) {
    if (at + 8 > riff_end) throw ImageCheckError("broken WebP file: truncated chunk header");
    const std::uint64_t size = u32_le(bytes, at + 4);
    // The pad byte after an odd-sized last chunk is often left out.
    if (at + 8 + size > riff_end) throw ImageCheckError("broken WebP file: chunk exceeds the RIFF size");
    at += 8 + size + (size & 1);
  }
  demux(bytes);
}

void decode_webp(std::string_view bytes) {
  const WebPBitstreamFeatures features = read_features(bytes);
  check_pixel_count(features.width, features.height);
  if (features.has_animation) {
    decode_animation(bytes);
  } else {
    decode_still(bytes, features);
  }
}

}  // namespace quen_mark::imaging_detail
