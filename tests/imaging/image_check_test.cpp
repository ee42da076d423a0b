#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quen_mark/imaging/image_check.hpp"
#include "tests/test_support/temp_dir.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark {
namespace {

using testing::Fill;
using testing::PngOptions;

// Runs the whole check as the callers do (open, verify, open again, decode) and answers the first
// failure's text, or "" when the picture passes.
std::string check_failure(const std::string& bytes) {
  try {
    ImageInfo info = open_image(bytes);
    verify_image(bytes, info);
    info = open_image(bytes);
    decode_image(bytes, info);
    return "";
  } catch (const ImageCheckError& error) {
    std::string text = error.what();
    return text.empty() ? "(empty reason)" : text;
  }
}

struct OpenCase {
  const char* name;
  std::string bytes;
  ImageFormat format;
  std::string format_name;
  std::int64_t width, height, frames;
};

TEST(OpenImageTest, IdentifiesFormatSizeAndFramesFromContent) {
  const OpenCase cases[] = {
      {"png rgb", testing::make_png(256, 256), ImageFormat::png, "PNG", 256, 256, 1},
      {"png rgba", testing::make_png(40, 33, PngOptions{true, 0, Fill::noise}), ImageFormat::png, "PNG", 40, 33, 1},
      {"jpeg", testing::make_jpeg(300, 257), ImageFormat::jpeg, "JPEG", 300, 257, 1},
      {"webp lossy", testing::make_webp(320, 256), ImageFormat::webp, "WEBP", 320, 256, 1},
      {"webp lossless", testing::make_webp(64, 48, true), ImageFormat::webp, "WEBP", 64, 48, 1},
      {"animated webp", testing::make_animated_webp(64, 48, 3), ImageFormat::webp, "WEBP", 64, 48, 3},
      {"apng", testing::make_apng(64, 48, 4), ImageFormat::png, "PNG", 64, 48, 4},
      {"apng of one frame", testing::make_apng(64, 48, 1), ImageFormat::png, "PNG", 64, 48, 1},
      {"gif", testing::make_gif_header(300, 280), ImageFormat::other, "GIF", 300, 280, 1},
      {"bmp", testing::make_bmp(40, 30), ImageFormat::other, "BMP", 40, 30, 1},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), ImageFormat::other, "TIFF", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageInfo info = open_image(c.bytes);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.format_name, c.format_name);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.frames, c.frames);
  }
}

TEST(OpenImageTest, UnknownContentCannotBeIdentified) {
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("<svg></svg>"),
                                  std::string("\x89PNG", 4), std::string("RIFF\0\0\0\0WAVE", 12)}) {
    try {
      open_image(bytes);
      ADD_FAILURE() << "opened " << bytes;
    } catch (const ImageCheckError& error) {
      EXPECT_STREQ(error.what(), "cannot identify image file");
    }
  }
}

TEST(OpenImageTest, DecompressionBombFailsWhileOpeningWithPixelCountAndLimit) {
  try {
    open_image(testing::png_with_header_size(10000, 10000));
    ADD_FAILURE() << "a 10000 x 10000 header was opened";
  } catch (const ImageCheckError& error) {
    EXPECT_STREQ(error.what(),
                 "Image size (100000000 pixels) exceeds limit of 89478485 pixels, could be decompression bomb DOS attack.");
  }
  // The limit itself opens (the tiny data then fails to decode); one pixel more does not.
  EXPECT_EQ(open_image(testing::png_with_header_size(17895697, 5)).width, 17895697);
  EXPECT_THROW(open_image(testing::png_with_header_size(2, 44739243)), ImageCheckError);
  std::string huge_gif = testing::make_gif_header(1, 1);
  huge_gif.replace(6, 4, "\x10\x27\x10\x27");  // logical screen 10000 x 10000
  EXPECT_THROW(open_image(huge_gif), ImageCheckError);
}

TEST(DecodeImageTest, RechecksTheSizeWhateverInfoTheCallerPasses) {
  ImageInfo forged;
  forged.format = ImageFormat::png;
  forged.width = forged.height = 1;
  try {
    decode_image(testing::png_with_header_size(10000, 10000), forged);
    ADD_FAILURE() << "decoded a bomb";
  } catch (const ImageCheckError& error) {
    EXPECT_NE(std::string(error.what()).find("decompression bomb"), std::string::npos) << error.what();
  }
}

TEST(CheckImageTest, ValidPicturesPassEveryStep) {
  const std::vector<std::pair<const char*, std::string>> pictures = {
      {"png", testing::make_png(256, 256)},
      {"png rgba stored", testing::make_png(300, 260, PngOptions{true, 0, Fill::noise})},
      {"jpeg", testing::make_jpeg(256, 300)},
      {"progressive jpeg", testing::make_jpeg(256, 300, 90, Fill::noise, true)},
      {"webp lossy", testing::make_webp(256, 256)},
      {"webp lossy with alpha", testing::make_webp(256, 256, false, Fill::gradient, true)},
      {"webp lossless with alpha", testing::make_webp(256, 256, true, Fill::noise, true)},
      {"animated webp", testing::make_animated_webp(256, 256, 3)},
      {"animated webp, lossy frames with alpha", testing::make_animated_webp(256, 256, 3, true)},
      {"apng", testing::make_apng(256, 256, 3)},
      {"png with a private chunk", testing::pad_png_to(testing::make_png(64, 64), 10000)},
  };
  for (const auto& [name, bytes] : pictures) EXPECT_EQ(check_failure(bytes), "") << name;
}

TEST(CheckImageTest, DamagedPicturesFailWithAReason) {
  const std::string png = testing::make_png(256, 256, PngOptions{false, 1, Fill::noise});
  const std::string jpeg = testing::make_jpeg(256, 256, 90, Fill::noise);
  const std::string progressive = testing::make_jpeg(256, 256, 90, Fill::noise, true);
  const std::string webp = testing::make_webp(256, 256);
  std::string bad_ancillary_crc = testing::insert_png_chunk(png, "tEXt", std::string("Comment\0hi", 10));
  bad_ancillary_crc[bad_ancillary_crc.size() - 13] ^= 1;  // the tEXt CRC, just before IEND
  const std::vector<std::pair<const char*, std::string>> pictures = {
      {"png idat crc", testing::corrupt_png_idat_crc(png)},
      {"png ancillary crc", bad_ancillary_crc},
      {"png cut in its data", testing::truncate(png, png.size() / 2)},
      {"png without IEND", testing::truncate(png, png.size() - 12)},
      {"jpeg cut in its data", testing::truncate(jpeg, jpeg.size() * 2 / 3)},
      {"jpeg without end marker", testing::truncate(jpeg, jpeg.size() - 2)},
      {"jpeg header only", testing::truncate(jpeg, 200)},
      {"progressive jpeg cut", testing::truncate(progressive, progressive.size() * 3 / 4)},
      {"webp cut", testing::truncate(webp, webp.size() - 10)},
      {"animated webp cut", testing::truncate(testing::make_animated_webp(64, 64, 3), 200)},
      {"gif", testing::make_gif_header(300, 300)},
      {"bmp", testing::make_bmp(300, 300)},
  };
  for (const auto& [name, bytes] : pictures) EXPECT_NE(check_failure(bytes), "") << name;
}

TEST(DecodeImageTest, FailsOnDamageThatOnlyVerifyWouldOtherwiseSee) {
  // Decoding must stand on its own: a caller that skips the verification still learns of the
  // damage, including after the last row (the last IDAT's CRC, the chunks before IEND).
  const std::string png = testing::make_png(256, 256);
  std::string bad_trailing_crc = testing::insert_png_chunk(png, "tEXt", std::string("Comment\0hi", 10));
  bad_trailing_crc[bad_trailing_crc.size() - 13] ^= 1;
  const std::string jpeg = testing::make_jpeg(256, 256);
  const std::vector<std::pair<const char*, std::string>> pictures = {
      {"png idat crc", testing::corrupt_png_idat_crc(png)},
      {"png crc after the image data", bad_trailing_crc},
      {"png without IEND", testing::truncate(png, png.size() - 12)},
      {"jpeg without end marker", testing::truncate(jpeg, jpeg.size() - 2)},
  };
  for (const auto& [name, bytes] : pictures) {
    const ImageInfo info = open_image(bytes);
    EXPECT_THROW(decode_image(bytes, info), ImageCheckError) << name;
  }
}

TEST(CheckImageTest, PngDataDamageBehindAValidCrcFailsTheDecode) {
  // Each step must catch what the earlier ones cannot: here every CRC is right and only the
  // compressed pixel data is wrong.
  std::string png = testing::make_png(256, 256, PngOptions{false, 6, Fill::gradient});
  const std::size_t idat = png.find("IDAT");
  std::string idat_data = png.substr(idat + 4, png.size() - 12 - (idat + 4) - 4);
  for (std::size_t i = idat_data.size() / 3; i < idat_data.size() / 3 + 16; ++i) idat_data[i] ^= 0x3c;
  const std::string damaged = png.substr(0, idat - 4) + testing::png_chunk("IDAT", idat_data) + png.substr(png.size() - 12);
  const ImageInfo info = open_image(damaged);
  EXPECT_NO_THROW(verify_image(damaged, info));
  EXPECT_THROW(decode_image(damaged, info), ImageCheckError);
}

// The offset of the `n`th (from 0) ANMF chunk of an animated WebP.
std::size_t animation_frame_at(const std::string& webp, int n) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) at = webp.find("ANMF", at + (i == 0 ? 0 : 1));
  return at;
}

TEST(DecodeImageTest, AnimationWorkFollowsItsFramesNotItsCanvas) {
  // About 14 KB: 300 one-pixel frames on a 4800 x 5000 canvas. Composing each frame on the
  // canvas would handle 7.2 billion pixels.
  const std::string webp = testing::make_sparse_animated_webp(4800, 5000, 300, 1, 1);
  EXPECT_EQ(check_failure(webp), "");
  const ImageInfo info = open_image(webp);
  EXPECT_EQ(info.frames, 300);
  EXPECT_EQ(decode_image(webp, info), 300);
}

TEST(DecodeImageTest, AnimationFramesAreDecodedUpToAPixelBudget) {
  // The picture is accepted either way; the frames past the budget are not decoded.
  struct Case {
    const char* name;
    std::string webp;
    std::int64_t decoded_pixels;
  };
  const Case cases[] = {
      // Four million pixels a frame: six frames fit.
      {"eight big frames", testing::make_sparse_animated_webp(2000, 2000, 8, 2000, 2000), 6 * 2000 * 2000},
      // A one-pixel frame counts as 4096 pixels: 24000000 / 4096 frames fit.
      {"a flood of one-pixel frames", testing::make_sparse_animated_webp(300, 300, 7000, 1, 1), 5859},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_failure(c.webp), "");
    EXPECT_EQ(decode_image(c.webp, open_image(c.webp)), c.decoded_pixels);
  }
}

TEST(DecodeImageTest, DamageInALaterAnimationFrameFails) {
  // The container stays sound; only the third frame's compressed data is wrong.
  std::string webp = testing::make_animated_webp(64, 64, 3);
  const std::size_t third = animation_frame_at(webp, 2);
  ASSERT_NE(third, std::string::npos);
  // Past the ANMF header (16 bytes), the VP8L chunk's header (8) and the bitstream's header (5).
  const std::size_t frame_end =
      third + 8 + (static_cast<unsigned char>(webp[third + 4]) | static_cast<unsigned char>(webp[third + 5]) << 8);
  ASSERT_LE(frame_end, webp.size());
  for (std::size_t i = third + 8 + 16 + 8 + 5 + 4; i < frame_end; ++i) webp[i] ^= 0x5a;
  const ImageInfo info = open_image(webp);
  EXPECT_NO_THROW(verify_image(webp, info));
  try {
    decode_image(webp, info);
    ADD_FAILURE() << "a damaged frame was decoded";
  } catch (const ImageCheckError& error) {
    EXPECT_STREQ(error.what(), "WebP decoding failed: a frame of the animation is damaged");
  }
}

std::vector<std::filesystem::path> corpus(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(testing::corpora_dir() / "png" / folder)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  }
  return files;
}

TEST(CheckImageCorporaTest, EveryValidSuitePicturePasses) {
  for (const char* folder : {"pngsuite", "interlaced", "badpal"}) {
    const auto files = corpus(folder);
    ASSERT_FALSE(files.empty()) << folder;
    for (const auto& file : files) EXPECT_EQ(check_failure(testing::read_file(file)), "") << file;
  }
}

TEST(CheckImageCorporaTest, EveryCrasherIsRefused) {
  const auto files = corpus("crashers");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) EXPECT_NE(check_failure(testing::read_file(file)), "") << file;
}

}  // namespace
}  // namespace quen_mark
