/*
 * Turns a client's reference image into stored bytes plus metadata, and finds and reloads them
 * later. validate_reference decodes the base64 and runs the picture through the imaging checks,
 * then derives sha256, size, MIME type and extension. reference_path builds
 * references/<sha256>.<ext> from that metadata and refuses any name that resolves outside the
 * folder; save_reference and load_reference both go through it. Internal failures throw the empty
 * Refused type, which the public functions turn into one fixed HttpError.
 */
#include "quen_mark/job_store/image_reference.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "quen_mark/imaging/image_check.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/ascii_text.hpp"
#include "quen_mark/support/atomic_file.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr const char* IDENTITY_INVALID = "Reference identity invalid";
constexpr const char* PATH_INVALID = "Reference path invalid";
constexpr const char* MISSING_OR_CHANGED = "Reference missing or changed; no prompt may be sent";

struct FormatNames {
  ImageFormat format;
  const char* extension;
  const char* mime_type;
};

// names_of and is_reference_extension both read this one table, so a format is nameable exactly
// when its extension is accepted back.
constexpr FormatNames FORMAT_NAMES[] = {
    {ImageFormat::png, "png", "image/png"},
    {ImageFormat::jpeg, "jpg", "image/jpeg"},
    {ImageFormat::webp, "webp", "image/webp"},
};

const FormatNames& names_of(ImageFormat format) {
  for (const auto& names : FORMAT_NAMES) {
    if (names.format == format) return names;
  }
  // Thrown outside validate_reference's catch, so it surfaces as a logic_error, not as a 422.
  throw std::logic_error("a refused format passed the reference test");
}

// The guard that keeps every refusal alike: callers learn nothing of the underlying failure.
struct Refused {};

std::string decode_reference_bytes(const std::string& text) {
  Base64Result decoded = strict_base64_decode(text);
  if (!decoded.bytes) throw Refused{};
  const auto size = static_cast<std::int64_t>(decoded.bytes->size());
  // An empty decode or one above MAX_REFERENCE_BYTES is refused before the image library sees any
  // byte.
  if (size < 1 || size > MAX_REFERENCE_BYTES) throw Refused{};
  return std::move(*decoded.bytes);
}

bool acceptable_reference(const ImageInfo& info) {
  const bool known_format = info.format != ImageFormat::other;
  // A 32x32 picture passes, while 31x4000 fails on its shorter side; more than one frame is
  // refused.
  return known_format && std::min(info.width, info.height) >= 32 && info.width * info.height <= MAX_REFERENCE_PIXELS &&
         info.frames == 1;
}

// Opens, tests, verifies and then decodes the picture on a second opening; answers its format.
ImageFormat check_reference_picture(std::string_view bytes) {
  ImageInfo info = open_image(bytes);
  if (!acceptable_reference(info)) throw Refused{};
  verify_image(bytes, info);
  info = open_image(bytes);
  decode_image(bytes, info);
  return info.format;
}

bool is_lower_hex_sha256(const Json& value) {
  if (!value.is_string()) return false;
  return is_lower_hex(value.get_ref<const std::string&>(), 64);
}

bool is_reference_extension(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::any_of(std::begin(FORMAT_NAMES), std::end(FORMAT_NAMES),
                     [&](const FormatNames& names) { return text == names.extension; });
}

// Made absolute and canonical so that reference_path compares it with a resolved parent.
fs::path references_folder(const fs::path& root) { return fs::weakly_canonical(fs::absolute(root / "references")); }

// Where the name leads: a link at the name is followed even when its target does not exist, so a
// dangling link that points elsewhere is seen for what it is.
fs::path resolve_name(const fs::path& path) {
  std::error_code ignored;
  // With the error ignored, a missing name reads as no link and falls through to weakly_canonical
  // below.
  if (fs::is_symlink(fs::symlink_status(path, ignored))) {
    fs::path target = fs::read_symlink(path);
    // A relative link target counts from the link's own folder, not from the working directory.
    if (target.is_relative()) target = path.parent_path() / target;
    return fs::weakly_canonical(target);
  }
  return fs::weakly_canonical(path);
}

std::string read_reference_file(const fs::path& file, std::int64_t size_bytes) {
  const auto size_on_disk = static_cast<std::int64_t>(fs::file_size(file));
  // The recorded size is checked before reading, so a replaced file of another length is refused
  // unread.
  if (size_on_disk != size_bytes || size_on_disk > MAX_REFERENCE_BYTES) throw Refused{};
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw Refused{};
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Checked again after reading, in case the file changed between file_size and the read.
  if (stream.bad() || static_cast<std::int64_t>(bytes.size()) != size_bytes) throw Refused{};
  return bytes;
}

}  // namespace

std::pair<std::string, Json> validate_reference(const ReferenceImage& value) {
  std::string bytes;
  ImageFormat format = ImageFormat::other;
  try {
    bytes = decode_reference_bytes(value.data_base64);
    format = check_reference_picture(bytes);
  } catch (...) {
    // Whatever failed (the decoder, a test, the image library, a bomb), the answer is the same.
    throw HttpError(422, REFERENCE_REFUSAL);
  }
  const FormatNames& names = names_of(format);
  Json metadata = Json::object();
  metadata["sha256"] = sha256_hex(bytes);
  metadata["size_bytes"] = static_cast<std::int64_t>(bytes.size());
  metadata["mime_type"] = names.mime_type;
  metadata["extension"] = names.extension;
  return {std::move(bytes), std::move(metadata)};
}

fs::path reference_path(const fs::path& root, const Json& metadata) {
  const fs::path folder = references_folder(root);
  // A missing member becomes null, which both tests reject; sha256 must be 64 lowercase hex
  // characters and the extension must come from FORMAT_NAMES, so get<std::string> below cannot
  // fail.
  if (!metadata.is_object() || !is_lower_hex_sha256(metadata.value("sha256", Json())) ||
      !is_reference_extension(metadata.value("extension", Json()))) {
    throw HttpError(409, IDENTITY_INVALID);
  }
  const fs::path path =
      folder / (metadata["sha256"].get<std::string>() + "." + metadata["extension"].get<std::string>());
  fs::path resolved;
  try {
    resolved = resolve_name(path);
  } catch (const fs::filesystem_error&) {
    throw HttpError(409, PATH_INVALID);  // a link loop at the name leads nowhere inside
  }
  // If references/abc.png is a link to /tmp/x, the resolved parent is /tmp, not the folder, so the
  // call answers 409; on success the unresolved path is returned.
  if (resolved.parent_path() != folder) throw HttpError(409, PATH_INVALID);
  return path;
}

void save_reference(const fs::path& root, std::string_view data, const Json& metadata) {
  const fs::path target = reference_path(root, metadata);
  // Creates the folder on the first save.
  fs::create_directories(target.parent_path());
  write_atomically(target, data);
}

Json load_reference(const fs::path& root, const Json& metadata) {
  std::string bytes;
  try {
    const fs::path file = reference_path(root, metadata);
    bytes = read_reference_file(file, metadata.at("size_bytes").get<std::int64_t>());
    if (sha256_hex(bytes) != metadata.at("sha256").get<std::string>()) throw Refused{};
  } catch (const HttpError&) {
    throw;
  } catch (...) {
    throw HttpError(409, MISSING_OR_CHANGED);
  }
  Json answer = metadata;
  answer["data_base64"] = base64_encode(bytes);
  return answer;
}

}  // namespace quen_mark
