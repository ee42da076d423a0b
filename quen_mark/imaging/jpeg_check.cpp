#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <csetjmp>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "quen_mark/imaging/format_checks.hpp"

namespace quen_mark::imaging_detail {
namespace {

// libjpeg reports failures through callbacks that must not return; they longjmp back into the few
// functions below that call setjmp, which hold no C++ objects, and those answer false.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warnings_fail = false;
  char message[JMSG_LENGTH_MAX] = {};
};

// A progressive picture may carry any number of scans, each a pass over every coefficient; real
// encoders write about a dozen.
constexpr int MAX_SCANS = 1000;
// Progressive pictures keep every coefficient in memory: about 6 bytes a pixel in the worst
// sampling, so this covers every picture within the pixel limits that callers accept.
constexpr long MAX_DECODER_MEMORY = 512L * 1024 * 1024;

[[noreturn]] void jump_with(j_common_ptr cinfo, const char* fixed_text) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  if (fixed_text != nullptr) {
    std::snprintf(manager->message, sizeof manager->message, "%s", fixed_text);
  } else {
    (*cinfo->err->format_message)(cinfo, manager->message);
  }
  std::longjmp(manager->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { jump_with(cinfo, nullptr); }

void on_emit_message(j_common_ptr cinfo, int level) {
  // Level -1 is a warning about damaged data (a premature end, a corrupt segment); the higher
  // levels are trace messages.
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  if (level < 0 && manager->warnings_fail) jump_with(cinfo, nullptr);
}

void on_progress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > MAX_SCANS) jump_with(cinfo, "too many progressive scans");
}

// One decompressor over the bytes; destroyed with the object.
class JpegSession {
 public:
  JpegSession(std::string_view bytes, bool warnings_fail) {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = on_error_exit;
    error_.pub.emit_message = on_emit_message;
    error_.warnings_fail = warnings_fail;
    progress_.progress_monitor = on_progress;
    jpeg_create_decompress(&cinfo_);
    cinfo_.progress = &progress_;
    cinfo_.mem->max_memory_to_use = MAX_DECODER_MEMORY;
    jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  }
  ~JpegSession() { jpeg_destroy_decompress(&cinfo_); }
  JpegSession(const JpegSession&) = delete;
  JpegSession& operator=(const JpegSession&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  JpegErrorManager& error() { return error_; }

 private:
  JpegErrorManager error_;
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct cinfo_{};
};

// The one place where libjpeg's failures become our errors.
[[noreturn]] void throw_jpeg_error(JpegSession& session) {
  throw ImageCheckError(std::string("JPEG decoding failed: ") + session.error().message);
}

bool read_header(jpeg_decompress_struct* cinfo, JpegErrorManager* error) {
  if (setjmp(error->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool decode_scanlines(jpeg_decompress_struct* cinfo, JpegErrorManager* error) {
  if (setjmp(error->jump)) return false;
  jpeg_start_decompress(cinfo);
  // One row at a time: the decoder itself keeps only what its sampling and mode need.
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                               cinfo->output_width * cinfo->output_components, 1);
  while (cinfo->output_scanline < cinfo->output_height) jpeg_read_scanlines(cinfo, row, 1);
  jpeg_finish_decompress(cinfo);
  return true;
}

std::uint32_t u16_be(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8 |
         static_cast<unsigned char>(bytes[at + 1]);
}

bool is_frame_marker(unsigned char marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Skips entropy-coded data: answers the offset of the next real marker's 0xFF, or npos.
std::size_t skip_scan_data(std::string_view bytes, std::size_t at) {
  for (; at + 1 < bytes.size(); ++at) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff) continue;
    const auto next = static_cast<unsigned char>(bytes[at + 1]);
    if (next != 0x00 && next != 0xff && !(next >= 0xd0 && next <= 0xd7)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

ImageInfo open_jpeg(std::string_view bytes) {
  JpegSession session(bytes, false);
  if (!read_header(&session.cinfo(), &session.error())) throw_jpeg_error(session);
  ImageInfo info;
  info.format = ImageFormat::jpeg;
  info.format_name = "JPEG";
  info.width = session.cinfo().image_width;
  info.height = session.cinfo().image_height;
  return info;
}

void verify_jpeg(std::string_view bytes) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xff || static_cast<unsigned char>(bytes[1]) != 0xd8) {
    throw ImageCheckError("not a JPEG file");
  }
  bool frame_seen = false;
  bool scan_seen = false;
  std::size_t at = 2;
  while (at + 1 < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff) {
      throw ImageCheckError("broken JPEG file: no marker at offset " + std::to_string(at));
    }
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (marker == 0xff) {  // fill byte before a marker
      --at;
      continue;
    }
    if (marker == 0xd9) {
      if (!scan_seen) throw ImageCheckError("broken JPEG file: no image data before the end marker");
      return;
    }
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
    if (at + 2 > bytes.size() || u16_be(bytes, at) < 2 || u16_be(bytes, at) > bytes.size() - at) {
      throw ImageCheckError("broken JPEG file: truncated segment at offset " + std::to_string(at - 2));
    }
    at += u16_be(bytes, at);
    frame_seen = frame_seen || is_frame_marker(marker);
    if (marker == 0xda) {
      if (!frame_seen) throw ImageCheckError("broken JPEG file: image data before the frame header");
      scan_seen = true;
      at = skip_scan_data(bytes, at);
      if (at == std::string_view::npos) break;
    }
  }
  throw ImageCheckError("broken JPEG file: premature end of data");
}

std::int64_t decode_jpeg(std::string_view bytes) {
  JpegSession session(bytes, true);
  if (!read_header(&session.cinfo(), &session.error())) throw_jpeg_error(session);
  check_pixel_count(session.cinfo().image_width, session.cinfo().image_height);
  if (!decode_scanlines(&session.cinfo(), &session.error())) throw_jpeg_error(session);
  return static_cast<std::int64_t>(session.cinfo().image_width) * session.cinfo().image_height;
}

}  // namespace quen_mark::imaging_detail
