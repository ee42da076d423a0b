#pragma once
// Pictures made in the test, with the formats' own encoders, and ways to damage them. Every maker
// answers the file's bytes. Pixel content is deterministic, so the same call gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quen_mark::testing {

// What the pixels show. Gradients compress well and still exercise every filter; noise does not
// compress (for pictures that must be big in bytes); solid compresses best (for huge, small files).
enum class Fill { gradient, noise, solid };

struct PngOptions {
  bool alpha = false;           // RGBA instead of RGB
  int compression_level = 6;    // zlib level: 0 stores (fast, big), 1 is quick
  Fill fill = Fill::gradient;
};

std::string make_png(int width, int height, const PngOptions& options = {});
std::string make_jpeg(int width, int height, int quality = 90, Fill fill = Fill::gradient, bool progressive = false);
std::string make_webp(int width, int height, bool lossless = false, Fill fill = Fill::gradient, bool alpha = false);
// An animated WebP (ANIM/ANMF chunks) of `frames` frames, each frame a different picture, lossless
// or lossy with an alpha plane (each frame then an ALPH chunk and a VP8 chunk).
std::string make_animated_webp(int width, int height, int frames, bool lossy_with_alpha = false);
// An animated WebP assembled by libwebp's mux: one solid `frame_width` x `frame_height` lossless
// frame repeated `frames` times at the top left of a `canvas_width` x `canvas_height` canvas. Tiny
// files with huge canvases or many frames, made without ever holding a whole canvas.
std::string make_sparse_animated_webp(int canvas_width, int canvas_height, int frames, int frame_width,
                                      int frame_height);
// An animated PNG: acTL after IHDR, the default image as the first frame (fcTL + IDAT), then
// fcTL + fdAT for every further frame, with correct sequence numbers and CRCs.
std::string make_apng(int width, int height, int frames);
// A small but complete GIF89a (one frame, two colours) with the given logical screen size.
std::string make_gif_header(int width, int height);
// A 24-bit uncompressed BMP.
std::string make_bmp(int width, int height);

// PNG building blocks: the zlib stream (at zlib `level`) of `height` rows, each row's samples set by
// `fill_row(samples, y)` and written with filter type 0, made row by row so that big pictures never
// exist whole in memory; the IHDR data of an 8-bit RGB or RGBA picture without interlacing; one chunk
// (length, type, data, CRC); a chunk inserted before IEND.
using RowFiller = std::function<void(std::vector<unsigned char>& samples, int y)>;
std::string deflate_png_rows(int height, int level, const RowFiller& fill_row);
std::string png_ihdr_data(std::uint32_t width, std::uint32_t height, bool alpha);
std::string png_chunk(std::string_view type, std::string_view data);
std::string insert_png_chunk(const std::string& png, std::string_view type, std::string_view data);
// The PNG grown to exactly `total_bytes` by a private ancillary chunk before IEND (the picture
// itself is unchanged and stays valid). `total_bytes` must leave room for the chunk's 12 bytes.
std::string pad_png_to(const std::string& png, std::size_t total_bytes);

// Damage: the first IDAT chunk's CRC flipped; the first `n` bytes only.
std::string corrupt_png_idat_crc(std::string png);
std::string truncate(std::string bytes, std::size_t n);
// A valid-looking PNG whose IHDR claims `width` x `height` (8-bit RGB) with only a few bytes of
// image data: for tests that a size is refused before any pixel is decoded.
std::string png_with_header_size(std::int64_t width, std::int64_t height);

}  // namespace quen_mark::testing
