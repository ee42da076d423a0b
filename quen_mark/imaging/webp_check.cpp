#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark::imaging_detail {
namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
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

// Parses the container (every chunk, the animation's frames) without decoding a pixel; fails with
// `failure` when it is damaged.
std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(
    std::string_view bytes, const char* failure = "broken WebP file: the container is damaged or truncated") {
  const WebPData data = as_webp_data(bytes);
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemux(&data));
  if (!demuxer) throw ImageCheckError(failure);
  return demuxer;
}

// Calls `visit(fourcc, payload)` for every chunk of the RIFF container, in order, checking that each
// lies within the RIFF size.
template <typename Visit>
void for_each_chunk(std::string_view bytes, Visit visit) {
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
    visit(bytes.substr(at, 4), bytes.substr(at + 8, size));
    at += 8 + size + (size & 1);
  }
}

// Decodes one picture's bitstream (a still file, or an animation frame's ALPH and VP8/VP8L chunks)
// at its own size.
VP8StatusCode decode_bitstream(std::string_view bytes, const WebPBitstreamFeatures& features) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return VP8_STATUS_INVALID_PARAM;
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
  return status;
}

// The frame data of an ANMF chunk follows its offsets, size, duration and flags.
constexpr std::size_t ANMF_HEADER_SIZE = 16;
// Each frame counts as at least this many pixels against the budget: setting up the decoder for
// even a one-pixel frame takes about the work of a few hundred pixels, so a flood of tiny frames
// must stop early too.
constexpr std::int64_t FRAME_COST_FLOOR = 4096;
constexpr const char* BROKEN_ANIMATION = "broken WebP file: the animation is damaged or truncated";
constexpr const char* DAMAGED_FRAME = "WebP decoding failed: a frame of the animation is damaged";

// The features of an ANMF chunk's frame, whose header is checked on the way.
WebPBitstreamFeatures frame_features(std::string_view frame) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), &features) !=
      VP8_STATUS_OK) {
    throw ImageCheckError(DAMAGED_FRAME);
  }
  return features;
}

// Decodes the frames of an animation each on its own, at its own size: the pixels in a frame's data
// are all there is to check, and composing every frame on the canvas would cost the canvas's size
// per frame, however small the frames. The frames are decoded in order while their pixels stay
// within ANIMATION_DECODE_PIXELS (the first one whatever its size, each at least FRAME_COST_FLOOR);
// the headers of all are read.
// The frames are walked here rather than through the demuxer, whose frame look-up starts from the
// first frame every time.
std::int64_t decode_animation(std::string_view bytes) {
  demux(bytes, BROKEN_ANIMATION);
  std::int64_t decoded = 0;
  std::int64_t spent = 0;
  bool within_budget = true;
  for_each_chunk(bytes, [&](std::string_view fourcc, std::string_view payload) {
    if (fourcc != "ANMF") return;
    if (payload.size() < ANMF_HEADER_SIZE) throw ImageCheckError(BROKEN_ANIMATION);
    const std::string_view frame = payload.substr(ANMF_HEADER_SIZE);
    const WebPBitstreamFeatures features = frame_features(frame);
    const std::int64_t pixels = static_cast<std::int64_t>(features.width) * features.height;
    const std::int64_t cost = std::max(pixels, FRAME_COST_FLOOR);
    within_budget = within_budget && (spent == 0 || spent + cost <= ANIMATION_DECODE_PIXELS);
    if (!within_budget) return;
    if (decode_bitstream(frame, features) != VP8_STATUS_OK) throw ImageCheckError(DAMAGED_FRAME);
    decoded += pixels;
    spent += cost;
  });
  return decoded;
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
  for_each_chunk(bytes, [](std::string_view, std::string_view) {});
  demux(bytes);
}

std::int64_t decode_webp(std::string_view bytes) {
  const WebPBitstreamFeatures features = read_features(bytes);
  check_pixel_count(features.width, features.height);
  if (features.has_animation) return decode_animation(bytes);
  const VP8StatusCode status = decode_bitstream(bytes, features);
  if (status != VP8_STATUS_OK) throw_webp_error(status);
  return static_cast<std::int64_t>(features.width) * features.height;
}

}  // namespace quen_mark::imaging_detail
