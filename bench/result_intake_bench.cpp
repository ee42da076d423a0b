// The picture half of result intake on the largest picture it accepts: a 6000 x 4000 PNG of about
// 17 MiB, arriving as a data URL of about 23 million Base64 characters.
//
// Targets: the strict Base64 decode under 30 ms; check_result_picture within 1.2 x the bare codec
// decode (BM_BareCodecDecode) plus 30 ms; peak resident memory of a process that holds only the data
// URL, while it runs check_result_picture, under the data URL's size + the decoded bytes + 32 MiB
// (BM_CheckResultPicturePeakMemory reports the figures).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "own_memory.hpp"
#include "quen_mark/job_store/result_picture.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/test_support/test_images.hpp"

namespace {

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
// Noise in the red samples of this many columns; the rest is a gradient. Tuned for about 17 MiB.
constexpr int NOISY_COLUMNS = 1200;

// The picture's rows, deflated row by row so the raw 72 MB never exist at once.
std::string deflated_rows() {
  std::uint32_t state = 2463534242u;
  return quen_mark::testing::deflate_png_rows(HEIGHT, 1, [&](std::vector<unsigned char>& samples, int y) {
    samples.resize(static_cast<std::size_t>(WIDTH) * 3);
    for (int x = 0; x < WIDTH; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      unsigned char* pixel = &samples[static_cast<std::size_t>(x) * 3];
      pixel[0] = x < NOISY_COLUMNS ? static_cast<unsigned char>(state) : static_cast<unsigned char>(x);
      pixel[1] = static_cast<unsigned char>(y);
      pixel[2] = static_cast<unsigned char>((x + y) / 2);
    }
  });
}

std::string make_big_png() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += quen_mark::testing::png_chunk("IHDR", quen_mark::testing::png_ihdr_data(WIDTH, HEIGHT, false));
  const std::string rows = deflated_rows();
  // Several IDAT chunks, as encoders write them.
  constexpr std::size_t CHUNK = 1 << 20;
  for (std::size_t at = 0; at < rows.size(); at += CHUNK) {
    png += quen_mark::testing::png_chunk("IDAT", std::string_view(rows).substr(at, CHUNK));
  }
  png += quen_mark::testing::png_chunk("IEND", "");
  return png;
}

std::string& picture() {
  static std::string bytes = make_big_png();
  return bytes;
}

const std::string& url() {
  static const std::string text = "data:image/png;base64," + quen_mark::base64_encode(picture());
  return text;
}

std::string_view payload() { return std::string_view(url()).substr(url().find(',') + 1); }

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

// The codec alone: libspng inflates and unfilters every row, checking CRCs, into one row buffer.
void bare_codec_decode(std::string_view bytes) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  std::size_t image_size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &image_size);
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) {
    throw std::runtime_error("spng_decode_image failed");
  }
  std::vector<unsigned char> row(image_size / HEIGHT);
  int rc = 0;
  do {
    rc = spng_decode_row(ctx.get(), row.data(), row.size());
  } while (rc == 0);
  if (rc != SPNG_EOI) throw std::runtime_error("spng_decode_row failed");
}

void BM_StrictBase64Decode(benchmark::State& state) {
  const std::string_view text = payload();
  for (auto _ : state) {
    auto decoded = quen_mark::strict_base64_decode(text);
    benchmark::DoNotOptimize(decoded.bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictBase64Decode)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BareCodecDecode(benchmark::State& state) {
  const std::string& bytes = picture();
  for (auto _ : state) bare_codec_decode(bytes);
  state.counters["png_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_BareCodecDecode)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Sha256(benchmark::State& state) {
  const std::string& bytes = picture();
  for (auto _ : state) benchmark::DoNotOptimize(quen_mark::sha256_hex(bytes));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_CheckResultPicture(benchmark::State& state) {
  const std::string& text = url();
  for (auto _ : state) {
    auto checked = quen_mark::check_result_picture(text);
    benchmark::DoNotOptimize(checked.sha256.data());
  }
}
BENCHMARK(BM_CheckResultPicture)->Unit(benchmark::kMillisecond)->MinTime(3);

struct MemoryFigures {
  double rss_before_kib;
  double peak_kib;
};

// In a child that holds only the data URL (the picture and the heap's free memory handed back):
// reset the peak (clear_refs 5), run the check, read the peak.
MemoryFigures measure_in_child() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string().swap(picture());
    malloc_trim(0);  // what earlier benchmarks freed must not pass for free memory of the check
    MemoryFigures figures{};
    reset_own_peak_memory();
    figures.rss_before_kib = own_status_kib("VmRSS");
    auto checked = quen_mark::check_result_picture(url());
    benchmark::DoNotOptimize(checked.sha256.data());
    figures.peak_kib = own_status_kib("VmHWM");
    const bool written = write(pipe_ends[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  MemoryFigures figures{};
  const bool read_all = read(pipe_ends[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return figures;
}

void BM_CheckResultPicturePeakMemory(benchmark::State& state) {
  url();  // made before the child, so the child only reads it
  MemoryFigures figures{};
  for (auto _ : state) figures = measure_in_child();
  const double mib = 1024.0;
  const double url_mib = static_cast<double>(url().size()) / (1 << 20);
  const double decoded_mib = static_cast<double>(picture().size()) / (1 << 20);
  state.counters["data_url_MiB"] = url_mib;
  state.counters["decoded_MiB"] = decoded_mib;
  state.counters["rss_before_MiB"] = figures.rss_before_kib / mib;
  state.counters["peak_rss_MiB"] = figures.peak_kib / mib;
  state.counters["growth_MiB"] = (figures.peak_kib - figures.rss_before_kib) / mib;
  state.counters["budget_MiB"] = url_mib + decoded_mib + 32;
}
BENCHMARK(BM_CheckResultPicturePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
