/*
 * Tests the reference-picture path from a base64 request to a stored file and back.
 * validate_reference decodes and checks the picture, then answers its bytes with a four-member
 * metadata object. reference_path turns that metadata into a file name under the root's references
 * folder, save_reference writes the bytes there, and load_reference reads them back and checks
 * them against the metadata. Each refusal is an HttpError, and http_failure reduces a call to its
 * status and detail so each case is a single comparison. Every validation failure shares one 422
 * message, while identity, path and missing-file failures each carry their own 409 detail.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "quen_mark/job_store/image_reference.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/job_store/json_keys.hpp"
#include "tests/test_support/symlinks.hpp"
#include "tests/test_support/temp_dir.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::Fill;
using testing::keys_of;
using testing::PngOptions;

// Wraps raw bytes the way a request carries them, base64-encoded inside a ReferenceImage, so each
// test can start from real picture bytes.
ReferenceImage reference_of(const std::string& bytes) { return ReferenceImage{base64_encode(bytes)}; }

// The HTTP status and detail that `call` fails with, or {0, ""}.
template <typename Call>
std::pair<int, std::string> http_failure(Call call) {
  // Only HttpError is turned into a pair; any other exception passes through and fails the test on
  // its own.
  try {
    call();
  } catch (const HttpError& error) {
    return {error.status(), error.detail()};
  }
  // The pair {0, ""} means the call returned normally, so a comparison with REFUSED or with a 409
  // pair fails visibly when nothing was thrown.
  return {0, ""};
}

// Every validation failure must carry exactly this status and detail, whatever the cause, so the
// refusal cases below cannot tell which check rejected them.
const std::pair<int, std::string> REFUSED{422, REFERENCE_REFUSAL};

TEST(ValidateReferenceTest, AnswersTheBytesAndMetadataOfEachFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime_type;
    const char* extension;
  };
  // There is one case per accepted format. The single-frame apng reports as image/png with
  // extension png, and jpeg maps to the extension jpg. The 32 by 32 png sits at the side limit,
  // because a shorter side of 31 is refused below.
  const Case cases[] = {
      {"png of the smallest size", testing::make_png(32, 32), "image/png", "png"},
      {"jpeg", testing::make_jpeg(64, 48), "image/jpeg", "jpg"},
      {"still webp", testing::make_webp(64, 48), "image/webp", "webp"},
      {"apng of one frame", testing::make_apng(40, 40, 1), "image/png", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answered bytes must equal the decoded input exactly, so validation neither re-encodes
    // nor strips the picture.
    auto [bytes, metadata] = validate_reference(reference_of(c.bytes));
    EXPECT_EQ(bytes, c.bytes);
    // keys_of gives members in insertion order, so this pins the order sha256, size_bytes,
    // mime_type, extension and not just the set of members.
    EXPECT_EQ(keys_of(metadata), (std::vector<std::string>{"sha256", "size_bytes", "mime_type", "extension"}));
    EXPECT_EQ(metadata["sha256"], sha256_hex(c.bytes));
    EXPECT_EQ(metadata["size_bytes"], static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(metadata["mime_type"], c.mime_type);
    EXPECT_EQ(metadata["extension"], c.extension);
  }
}

TEST(ValidateReferenceTest, AcceptsPicturesAtTheLimits) {
  // Exactly MAX_REFERENCE_BYTES: a private chunk pads a valid picture to the byte.
  const std::string three_mib = testing::pad_png_to(testing::make_png(64, 64), MAX_REFERENCE_BYTES);
  // The refusal list pads the same picture to one byte more, so together the two cases make
  // MAX_REFERENCE_BYTES an inclusive limit.
  EXPECT_EQ(validate_reference(reference_of(three_mib)).second["size_bytes"], MAX_REFERENCE_BYTES);
  // 5000 x 4000 is 20,000,000 pixels and is accepted. The refusal list adds one row, 5000 x 4001 =
  // 20,005,000, which is refused, so the pixel limit is also inclusive.
  const std::string twenty_mp = testing::make_png(5000, 4000, PngOptions{false, 9, Fill::solid});
  EXPECT_EQ(validate_reference(reference_of(twenty_mp)).first.size(), twenty_mp.size());
}

TEST(ValidateReferenceTest, RefusesEveryFailureWithOneMessage) {
  // With a noise fill, the encoded text is long enough to have an index 76, and the ASSERT below
  // confirms it holds a '+' or a '/'.
  const std::string png = testing::make_png(64, 64, PngOptions{false, 0, Fill::noise});
  std::string with_line_break = base64_encode(png);
  // A newline where wrapped base64 would put one must be refused, so decoding allows no whitespace
  // at all.
  with_line_break.insert(76, "\n");
  std::string url_safe = base64_encode(png);
  // Replacing '+' with '-' and '/' with '_' gives the URL-safe alphabet, which must be refused.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Without at least one changed character, the url-safe case would just be a valid picture and
  // would prove nothing.
  ASSERT_NE(url_safe, base64_encode(png));
  const std::string jpeg = testing::make_jpeg(64, 64);
  const struct {
    const char* name;
    std::string data_base64;
  } cases[] = {
      {"decodes to nothing", "=="},
      {"line break", with_line_break},
      {"url-safe alphabet", url_safe},
      {"not a picture", base64_encode("hello, world")},
      {"one byte over 3 MiB", base64_encode(testing::pad_png_to(testing::make_png(64, 64), MAX_REFERENCE_BYTES + 1))},
      {"shorter side 31", base64_encode(testing::make_png(31, 2000))},
      {"shorter side 31 across", base64_encode(testing::make_png(2000, 31))},
      {"one row over 20 MP", base64_encode(testing::make_png(5000, 4001, PngOptions{false, 9, Fill::solid}))},
      {"gif", base64_encode(testing::make_gif_header(64, 64))},
      {"bmp", base64_encode(testing::make_bmp(64, 64))},
      {"animated png", base64_encode(testing::make_apng(64, 64, 2))},
      {"animated webp", base64_encode(testing::make_animated_webp(64, 64, 2))},
      {"png with a bad IDAT crc", base64_encode(testing::corrupt_png_idat_crc(png))},
      {"jpeg cut short", base64_encode(testing::truncate(jpeg, jpeg.size() - 40))},
      {"decompression bomb header", base64_encode(testing::png_with_header_size(10000, 10000))},
  };
  // Each entry breaks one rule: base64 form, a decodable picture, the byte limit, a shorter side
  // of at least 32, the pixel limit, the allowed formats, stillness, or intact data. The last
  // entry's header alone declares 10000 x 10000 = 100,000,000 pixels.
  for (const auto& c : cases) {
    EXPECT_EQ(http_failure([&] { validate_reference(ReferenceImage{c.data_base64}); }), REFUSED) << c.name;
  }
}

// Builds metadata by hand in the member order validate_reference answers, without any picture, so
// path tests can hash plain text and choose any extension.
Json metadata_for(const std::string& bytes, const char* extension = "png") {
  Json metadata = Json::object();
  metadata["sha256"] = sha256_hex(bytes);
  metadata["size_bytes"] = static_cast<std::int64_t>(bytes.size());
  metadata["mime_type"] = "image/png";
  metadata["extension"] = extension;
  return metadata;
}

TEST(ReferencePathTest, NamesTheFileInTheResolvedFolder) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  testing::TempDir dir;
  const Json metadata = metadata_for("picture");
  // The expected name is the lowercase sha256 hex of the bytes plus the metadata's extension,
  // under root/references.
  const fs::path expected = dir.path() / "state" / "references" / (sha256_hex("picture") + ".png");
  EXPECT_EQ(reference_path(dir / "state", metadata), expected);  // the folder need not exist
  // A references folder that is itself a link is followed, and its files are inside it.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "linked");
  // root/linked/references is a link to elsewhere, so the answer is expected in the resolved
  // folder and not under the link's path.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked" / "references");
  EXPECT_EQ(reference_path(dir / "linked", metadata), dir / "elsewhere" / (sha256_hex("picture") + ".png"));
}

TEST(ReferencePathTest, RefusesMalformedIdentities) {
  testing::TempDir dir;
  const std::string sha = sha256_hex("picture");
  std::string upper = sha;
  // Upper-cases the hex digest. The ASSERT checks that at least one letter changed, otherwise this
  // case would be a valid identity.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, sha);
  // Copies the valid metadata and replaces one member, so each case differs from a valid identity
  // in exactly one way.
  auto with = [&](const char* key, Json value) {
    Json metadata = metadata_for("picture");
    metadata[key] = std::move(value);
    return metadata;
  };
  Json without_sha = metadata_for("picture");
  without_sha.erase("sha256");
  // sha256 must be exactly 64 lowercase hex characters and text, the extension must be a lowercase
  // allowed form (jpeg is refused here), and the metadata must be an object.
  const std::pair<const char*, Json> cases[] = {
      {"uppercase hex", with("sha256", upper)},
      {"63 characters", with("sha256", sha.substr(1))},
      {"65 characters", with("sha256", sha + "a")},
      {"non-hex character", with("sha256", "g" + sha.substr(1))},
      {"path in sha256", with("sha256", "../" + sha.substr(3))},
      {"sha256 not text", with("sha256", 12)},
      {"no sha256", without_sha},
      {"extension jpeg", with("extension", "jpeg")},
      {"extension upper case", with("extension", "PNG")},
      {"extension with a path", with("extension", "png/../x")},
      {"not an object", Json::array()},
  };
  for (const auto& [name, metadata] : cases) {
    EXPECT_EQ(http_failure([&] { reference_path(dir.path(), metadata); }),
              (std::pair<int, std::string>{409, "Reference identity invalid"}))
        << name;
  }
}

// Only a link whose target lies inside the references folder is allowed at the picture's name.
// Absolute links out of it, dangling links and loops all give 'Reference path invalid'.
TEST(ReferencePathTest, RefusesALinkAtTheNameThatLeadsOutside) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  testing::TempDir dir;
  const Json metadata = metadata_for("picture");
  const fs::path name = dir / "references" / (sha256_hex("picture") + ".png");
  fs::create_directories(dir / "references");
  fs::create_directories(dir / "outside");
  testing::write_file(dir / "outside" / "file.png", "picture");
  const std::pair<int, std::string> invalid{409, "Reference path invalid"};

  fs::create_symlink(dir / "outside" / "file.png", name);
  EXPECT_EQ(http_failure([&] { reference_path(dir.path(), metadata); }), invalid);
  fs::remove(name);
  fs::create_symlink("../outside/missing.png", name);  // dangling, relative
  EXPECT_EQ(http_failure([&] { reference_path(dir.path(), metadata); }), invalid);
  fs::remove(name);
  fs::create_symlink(name, name);  // a loop
  EXPECT_EQ(http_failure([&] { reference_path(dir.path(), metadata); }), invalid);
  fs::remove(name);
  testing::write_file(dir / "references" / "other.png", "picture");
  fs::create_symlink("other.png", name);  // leads to a file inside the folder
  // The answer is the link's own path, not other.png, so callers keep using the name derived from
  // the identity.
  EXPECT_EQ(reference_path(dir.path(), metadata), name);
}

TEST(SaveReferenceTest, TwoSavesOfOnePictureLeaveOneFile) {
  testing::TempDir dir;
  const std::string picture = testing::make_png(32, 32);
  auto [bytes, metadata] = validate_reference(reference_of(picture));
  // Two levels of root are missing, so the save has to create the folders. Saving the same bytes
  // twice must leave exactly one file.
  const fs::path root = dir / "state" / "nested";
  save_reference(root, bytes, metadata);
  save_reference(root, bytes, metadata);
  std::vector<fs::path> files;
  // Only file names are collected, so the ASSERT would also catch a stray temporary file left
  // beside the picture.
  for (const auto& entry : fs::directory_iterator(root / "references")) files.push_back(entry.path().filename());
  ASSERT_EQ(files, std::vector<fs::path>{sha256_hex(picture) + ".png"});
  EXPECT_EQ(testing::read_file(root / "references" / files[0]), picture);
}

// A save never writes through a link at the picture's name that leads out of the folder: the file
// there stays as it was, and no temporary file is left beside the link.
TEST(SaveReferenceTest, LinkAtTheNameLeadingOutsideIsRefusedAndNothingIsWrittenThroughIt) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  testing::TempDir dir;
  const std::string picture = testing::make_png(32, 32);
  auto [bytes, metadata] = validate_reference(reference_of(picture));
  fs::create_directories(dir / "references");
  testing::write_file(dir / "outside" / "file.png", "not ours");
  fs::create_symlink(dir / "outside" / "file.png", dir / "references" / (sha256_hex(picture) + ".png"));

  EXPECT_EQ(http_failure([&] { save_reference(dir.path(), bytes, metadata); }),
            (std::pair<int, std::string>{409, "Reference path invalid"}));
  EXPECT_EQ(testing::read_file(dir / "outside" / "file.png"), "not ours");
  // The single entry is the link itself; a temporary file left by the refused write would make the
  // count two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "references"), fs::directory_iterator()), 1);
}

TEST(SaveReferenceTest, IdentityErrorsPassThroughBeforeAnythingIsCreated) {
  testing::TempDir dir;
  // jpeg is not an accepted extension, and the references folder must still be absent afterwards,
  // so the identity is checked before any folder is made.
  Json metadata = metadata_for("picture", "jpeg");
  EXPECT_EQ(http_failure([&] { save_reference(dir.path(), "picture", metadata); }),
            (std::pair<int, std::string>{409, "Reference identity invalid"}));
  EXPECT_FALSE(fs::exists(dir / "references"));
}

TEST(LoadReferenceTest, AnswersTheMetadataInItsOrderThenTheBytes) {
  testing::TempDir dir;
  const std::string picture = testing::make_jpeg(64, 64);
  auto [bytes, validated] = validate_reference(reference_of(picture));
  save_reference(dir.path(), bytes, validated);
  // The stored request keeps the members sorted; the answer follows whatever order it is given.
  Json sorted = Json::object();
  for (const char* key : {"extension", "mime_type", "sha256", "size_bytes"}) sorted[key] = validated[key];
  // load_reference answers the members of the metadata it is given, in that order, and appends
  // data_base64 last.
  const Json answer = load_reference(dir.path(), sorted);
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"extension", "mime_type", "sha256", "size_bytes", "data_base64"}));
  // The strict decoder must give back exactly the saved bytes, so the answer is plain standard
  // base64.
  EXPECT_EQ(strict_base64_decode(answer["data_base64"].get<std::string>()).bytes, picture);
  EXPECT_EQ(answer["sha256"], validated["sha256"]);
}

TEST(LoadReferenceTest, RefusesAMissingOrChangedFile) {
  testing::TempDir dir;
  const std::string picture = testing::make_png(32, 32);
  auto [bytes, metadata] = validate_reference(reference_of(picture));
  // reference_path needs no file to exist, so the path is known before anything is saved.
  const fs::path file = reference_path(dir.path(), metadata);
  // Every way the file can differ from its metadata gives this one detail.
  const std::pair<int, std::string> missing{409, "Reference missing or changed; no prompt may be sent"};

  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }), missing) << "never saved";
  save_reference(dir.path(), bytes, metadata);
  std::string same_length = picture;
  // Flipping the lowest bit of the middle byte keeps the length, so a size comparison alone could
  // not notice the change.
  same_length[same_length.size() / 2] ^= 1;
  testing::write_file(file, same_length);
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }), missing) << "same length, other bytes";
  // The original bytes with one extra byte appended must also fail, so the whole file is compared
  // and not just its first size_bytes bytes.
  testing::write_file(file, picture + "x");
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }), missing) << "longer";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }), missing) << "a folder at the name";
  fs::remove(file);
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }), missing) << "deleted";
  Json bad_size = metadata;
  // A size_bytes that is not a number counts as a change even though the file is intact; the
  // closing EXPECT_NO_THROW with the untouched metadata shows the file itself is fine.
  bad_size["size_bytes"] = "many";
  save_reference(dir.path(), bytes, metadata);
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), bad_size); }), missing) << "size not a number";
  EXPECT_NO_THROW(load_reference(dir.path(), metadata));
}

// Errors from the path step reach load_reference's caller with their own detail instead of the
// missing-or-changed one.
TEST(LoadReferenceTest, PathErrorsPassThroughUnchanged) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  testing::TempDir dir;
  const std::string picture = testing::make_png(32, 32);
  auto [bytes, metadata] = validate_reference(reference_of(picture));
  save_reference(dir.path(), bytes, metadata);
  const fs::path file = reference_path(dir.path(), metadata);
  testing::write_file(dir / "outside" / "copy.png", picture);
  fs::remove(file);
  fs::create_symlink(dir / "outside" / "copy.png", file);
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }),
            (std::pair<int, std::string>{409, "Reference path invalid"}));
  // jpeg fails the identity check, so this error comes before any path is examined.
  metadata["extension"] = "jpeg";
  EXPECT_EQ(http_failure([&] { load_reference(dir.path(), metadata); }),
            (std::pair<int, std::string>{409, "Reference identity invalid"}));
}

}  // namespace
}  // namespace quen_mark
