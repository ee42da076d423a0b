// Checking a 24-megapixel picture (open, verify, open again, decode) against the bare library
// decode of the same bytes into a whole-image buffer. Reports time and, as counters, the peak
// resident memory that one call adds above what was resident before it (the input included):
// VmHWM after a reset, minus VmRSS before the call. Targets: checking PNG and JPEG within 1.3x
// the bare decode's time, and under 64 MiB of added peak memory.
//
// Then animated WebPs a client can make cheaply, checked whole (CPU time is the figure): 4000
// one-pixel frames on a 4800 x 5000 canvas (about 190 KB), twenty full-canvas frames (each a few
// bytes of lossless data), and 20 MiB of one-pixel frames. Target: each within 1 s of CPU.

#include <benchmark/benchmark.h>
#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "own_memory.hpp"
#include "quen_mark/imaging/image_check.hpp"
#include "tests/test_support/test_images.hpp"

namespace {

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

const std::string& png_bytes() {
  static const std::string bytes = quen_mark::testing::make_png(WIDTH, HEIGHT, {false, 6, quen_mark::testing::Fill::gradient});
  return bytes;
}
const std::string& jpeg_bytes() {
  static const std::string bytes = quen_mark::testing::make_jpeg(WIDTH, HEIGHT, 90);
  return bytes;
}
const std::string& webp_bytes() {
  static const std::string bytes = quen_mark::testing::make_webp(WIDTH, HEIGHT);
  return bytes;
}

const std::string& sparse_animation_bytes() {
  static const std::string bytes = quen_mark::testing::make_sparse_animated_webp(4800, 5000, 4000, 1, 1);
  return bytes;
}
const std::string& full_frame_animation_bytes() {
  static const std::string bytes = quen_mark::testing::make_sparse_animated_webp(4800, 5000, 20, 4800, 5000);
  return bytes;
}
const std::string& many_frame_animation_bytes() {
  static const std::string bytes = quen_mark::testing::make_sparse_animated_webp(4800, 5000, 400'000, 1, 1);
  return bytes;
}

// Runs `call` once per iteration; the peak is measured on the first iteration only, since the
// reset of the high-water mark is a system call that should not be timed.
template <typename Call>
void run_measured(benchmark::State& state, const std::string& bytes, Call call) {
  double peak_mib = -1;
  for (auto _ : state) {
    if (peak_mib < 0) {
      state.PauseTiming();
      reset_own_peak_memory();
      const double before = own_status_kib("VmRSS");
      state.ResumeTiming();
      call();
      state.PauseTiming();
      peak_mib = (own_status_kib("VmHWM") - before) / 1024.0;
      state.ResumeTiming();
    } else {
      call();
    }
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["input_MiB"] = bytes.size() / (1024.0 * 1024.0);
}

void check(const std::string& bytes) {
  quen_mark::ImageInfo info = quen_mark::open_image(bytes);
  quen_mark::verify_image(bytes, info);
  info = quen_mark::open_image(bytes);
  quen_mark::decode_image(bytes, info);
}

// Whole-image decodes with the libraries' plain calls into `out` (WIDTH x HEIGHT x 4 bytes).
void bare_png_decode(unsigned char* out) {
  const std::string& bytes = png_bytes();
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  std::size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
  if (spng_decode_image(ctx, out, size, SPNG_FMT_PNG, 0) != 0) throw std::runtime_error("spng failed");
  spng_ctx_free(ctx);
}

void bare_jpeg_decode(unsigned char* out) {
  const std::string& bytes = jpeg_bytes();
  tjhandle handle = tjInitDecompress();
  if (tjDecompress2(handle, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, WIDTH, 0,
                    HEIGHT, TJPF_RGB, 0) != 0) {
    throw std::runtime_error("turbojpeg failed");
  }
  tjDestroy(handle);
}

void bare_webp_decode(unsigned char* out) {
  const std::string& bytes = webp_bytes();
  const std::size_t size = static_cast<std::size_t>(WIDTH) * HEIGHT * 4;
  if (WebPDecodeRGBAInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out, size, WIDTH * 4) ==
      nullptr) {
    throw std::runtime_error("libwebp failed");
  }
}

// A fresh buffer per call, as a program that decodes a picture has to allocate one. On machines
// where first touches of memory are slow this dominates, so the next variant isolates the decode.
void BM_BareDecodeNewBuffer(benchmark::State& state, void (*decode)(unsigned char*), const std::string& (*bytes)()) {
  run_measured(state, bytes(), [&] {
    std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<std::size_t>(WIDTH) * HEIGHT * 4]);
    decode(out.get());
    benchmark::DoNotOptimize(out.get());
  });
}

// One buffer, touched before timing and reused: the libraries' decode time alone.
void BM_BareDecodeReusedBuffer(benchmark::State& state, void (*decode)(unsigned char*),
                               const std::string& (*bytes)()) {
  static std::vector<unsigned char> out(static_cast<std::size_t>(WIDTH) * HEIGHT * 4, 1);
  run_measured(state, bytes(), [&] {
    decode(out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_Check(benchmark::State& state, const std::string& (*bytes)()) {
  run_measured(state, bytes(), [&] { check(bytes()); });
}

BENCHMARK_CAPTURE(BM_Check, png, png_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeReusedBuffer, png, bare_png_decode, png_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeNewBuffer, png, bare_png_decode, png_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, jpeg, jpeg_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeReusedBuffer, jpeg, bare_jpeg_decode, jpeg_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeNewBuffer, jpeg, bare_jpeg_decode, jpeg_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, webp, webp_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeReusedBuffer, webp, bare_webp_decode, webp_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDecodeNewBuffer, webp, bare_webp_decode, webp_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, animation_4000_pixel_frames, sparse_animation_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, animation_20_full_frames, full_frame_animation_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, animation_20MiB_of_pixel_frames, many_frame_animation_bytes)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
