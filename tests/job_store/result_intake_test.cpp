/*
 * Tests how a worker's result picture is taken in. check_result_picture decodes a data URL and
 * either returns the bytes, extension and SHA-256, or throws a 422 whose detail starts with
 * "Invalid image: ". complete stores an accepted picture under images/<job>/<attempt>.<ext> in the
 * store root and marks the job succeeded. The StoreOpsTest fixture provides held_job to put a job
 * in a given state with a worker and attempt, complete and recover to act on it, job_row to read
 * it back and clock_ to move time. The tests also pin the order of the checks: picture first, then
 * session, then attempt, and they race two uploads on one attempt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/job_store/result_picture.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/job_store/store_ops_fixture.hpp"
#include "tests/test_support/start_gate.hpp"
#include "tests/test_support/symlinks.hpp"

namespace quen_mark::testing {
namespace {

namespace fs = std::filesystem;

using CompleteTest = StoreOpsTest;

// Returns bare file names in directory_iterator order, which is unspecified, so callers compare it
// only where exactly one file is expected. A missing folder makes the iterator throw
// std::filesystem::filesystem_error.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Answers the 422 detail of check_result_picture, or nothing when the picture passes.
std::optional<std::string> refusal_of(const std::string& url) {
  // Only HttpError is caught, so any other exception fails the calling test. A wrong status is
  // recorded as a failure, but its detail is still returned.
  try {
    check_result_picture(url);
    return std::nullopt;
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 422);
    return error.detail();
  }
}

// Each case is refused, and the detail shows which check refused it. For the checks whose wording
// comes from the decoder, only the prefix and a non-empty reason after it are compared.
TEST(ResultPictureTest, RefusesWithTheReasonOfTheFirstFailedTest) {
  const std::string png = make_png(300, 300);
  struct Case {
    const char* name;
    std::string url;
    std::string detail;  // the whole detail, or only its start when `prefix_only`
    bool prefix_only = false;
  };
  // The two GIF, JPEG and WebP mismatch cases show the order of the checks: a GIF labelled
  // image/png gets the size refusal and not the MIME mismatch. For bounds, MAX_IMAGE_BYTES + 1 is
  // refused while exactly MAX_IMAGE_BYTES is accepted below. 6000 x 4001 is 24,006,000 pixels and
  // is refused, while 6000 x 4000 is 24,000,000 pixels and passes.
  const std::vector<Case> cases = {
      {"no comma", "data:image/png;base64" + base64_encode(png), "Invalid image: ", true},
      {"image/jpg header", data_url(make_jpeg(300, 300), "image/jpg"),
       "Invalid image: Expected a PNG, JPEG or WebP data URL"},
      {"upper-case PNG", data_url(png, "image/PNG"), "Invalid image: Expected a PNG, JPEG or WebP data URL"},
      {"no base64 marker", "data:image/png," + base64_encode(png),
       "Invalid image: Expected a PNG, JPEG or WebP data URL"},
      {"line break in the Base64", "data:image/png;base64," + base64_encode(png).insert(76, "\n"), "Invalid image: ",
       true},
      {"URL-safe Base64", "data:image/png;base64," + base64url_encode_unpadded(png), "Invalid image: ", true},
      {"nothing after the comma", "data:image/png;base64,", "Invalid image: Image is empty or exceeds 20 MB"},
      {"one byte over the limit", data_url(pad_png_to(png, MAX_IMAGE_BYTES + 1)),
       "Invalid image: Image is empty or exceeds 20 MB"},
      {"not a picture", data_url("plain text, no picture"), "Invalid image: ", true},
      {"narrow side 255", data_url(make_png(255, 4000)), "Invalid image: Expected a raster image at least 256 x 256"},
      {"a GIF", data_url(make_gif_header(400, 400), "image/png"),
       "Invalid image: Expected a raster image at least 256 x 256"},
      {"6000 x 4001", data_url(png_with_header_size(6000, 4001)), "Invalid image: Image exceeds 24 megapixels"},
      {"damaged image data", data_url(corrupt_png_idat_crc(png)), "Invalid image: ", true},
      {"cut short", data_url(truncate(png, png.size() / 2)), "Invalid image: ", true},
      {"a JPEG under the PNG header", data_url(make_jpeg(300, 300)),
       "Invalid image: Image MIME type does not match its content"},
      {"a PNG under the WebP header", data_url(png, "image/webp"),
       "Invalid image: Image MIME type does not match its content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto detail = refusal_of(c.url);
    ASSERT_TRUE(detail.has_value());
    if (c.prefix_only) {
      // rfind with position 0 can only match at index 0, so this is a starts-with test.
      EXPECT_EQ(detail->rfind(c.detail, 0), 0u) << *detail;
      EXPECT_GT(detail->size(), c.detail.size()) << "a reason follows the prefix";
    } else {
      EXPECT_EQ(*detail, c.detail);
    }
  }
}

// 20000 x 20000 gives 400,000,000 pixels, and the count must appear as plain digits with no
// separators.
TEST(ResultPictureTest, DecompressionBombReasonNamesThePixelCount) {
  const auto detail = refusal_of(data_url(png_with_header_size(20000, 20000)));
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->rfind("Invalid image: ", 0), 0u);
  EXPECT_NE(detail->find("400000000"), std::string::npos) << *detail;
}

// The inputs sit exactly on the bounds that the refusal cases cross, and include animated WebP and
// PNG, which must not be refused as non-raster.
TEST(ResultPictureTest, AcceptsThePicturesAtTheLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string mime;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"256 x 256", make_png(256, 256), "image/png", "png"},
      {"6000 x 4000", make_png(6000, 4000, {.compression_level = 1, .fill = Fill::solid}), "image/png", "png"},
      {"exactly 20 MiB", pad_png_to(make_png(256, 256), MAX_IMAGE_BYTES), "image/png", "png"},
      {"JPEG", make_jpeg(400, 300), "image/jpeg", "jpg"},
      {"WebP", make_webp(300, 300), "image/webp", "webp"},
      {"animated WebP", make_animated_webp(256, 256, 3), "image/webp", "webp"},
      {"animated PNG", make_apng(256, 256, 3), "image/png", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result must echo the decoded bytes unchanged, map image/jpeg to "jpg", and hash the raw
    // bytes rather than the URL text.
    const CheckedPicture picture = check_result_picture(data_url(c.bytes, c.mime));
    EXPECT_TRUE(picture.bytes == c.bytes);
    EXPECT_EQ(picture.extension, c.extension);
    EXPECT_EQ(picture.sha256, sha256_hex(c.bytes));
  }
}

TEST_F(CompleteTest, StoresTheResultImageAndMarksTheJobSucceeded) {
  const HeldJob held = held_job("waiting_image");
  const std::string png = make_png(1024, 1024);
  // The clock moves after the job is held, so updated_at must show the time of completion and not
  // the time of the hold.
  clock_.advance(20);
  const Json job = complete(held.worker, held.job_id, held.attempt_id, data_url(png), "message-1");

  EXPECT_EQ(job.at("status"), "succeeded");
  EXPECT_EQ(job.at("submission_status"), "completed");
  EXPECT_EQ(job.at("image_url"), "/v1/image-jobs/" + held.job_id + "/image");
  EXPECT_EQ(job.at("image_sha256"), sha256_hex(png));
  EXPECT_EQ(job.at("delivery_status"), "available");
  EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
  EXPECT_EQ(job.at("worker_id"), held.worker.id);
  EXPECT_EQ(job.at("attempt_id"), held.attempt_id);

  const Row row = job_row(held.job_id);
  // The path is stored relative to the store root and named by the attempt id, so each attempt
  // gets its own file.
  const std::string relative = "images/" + held.job_id + "/" + held.attempt_id + ".png";
  EXPECT_EQ(row.at("image_path"), relative);
  EXPECT_EQ(row.at("message_id"), "message-1");
  EXPECT_TRUE(read_file(store_.root() / relative) == png);
  // Exactly one file must remain in the job folder, so no temporary or second copy is left beside
  // it.
  EXPECT_EQ(file_names(store_.root() / "images" / held.job_id),
            std::vector<std::string>{held.attempt_id + ".png"});
}

// A link planted where the job folder belongs would take the picture out of the state folder, where
// delivery refuses it for good. Nothing is written through it and the job stays waiting, so a
// later upload of the same attempt can still succeed once the link is gone.
TEST_F(CompleteTest, LinkPlantedAtTheJobFolderIsRefusedAndNothingIsWrittenThroughIt) {
  // Skips where the platform or account cannot create symlinks.
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  const HeldJob held = held_job("waiting_image");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(store_.root() / "images");
  fs::create_directory_symlink(outside, store_.root() / "images" / held.job_id);
  const std::string png = make_png(300, 300);

  expect_http_error([&] { complete(held.worker, held.job_id, held.attempt_id, data_url(png)); }, 409,
                    "Image artifact path is invalid");
  // The refused upload must leave the job's status and image_path untouched as well as the outside
  // folder.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(job_row(held.job_id).at("status"), "waiting_image");
  EXPECT_TRUE(job_row(held.job_id).at("image_path").is_null());

  fs::remove(store_.root() / "images" / held.job_id);
  // With the link removed and no folder made by the test, complete must create the job folder
  // itself.
  EXPECT_EQ(complete(held.worker, held.job_id, held.attempt_id, data_url(png)).at("status"), "succeeded");
  EXPECT_TRUE(read_file(store_.root() / "images" / held.job_id / (held.attempt_id + ".png")) == png);
}

TEST_F(CompleteTest, JpegAndWebPKeepTheirOwnExtensions) {
  for (const auto& [bytes, mime, extension] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {make_jpeg(512, 300), "image/jpeg", "jpg"}, {make_animated_webp(300, 300, 2), "image/webp", "webp"}}) {
    SCOPED_TRACE(extension);
    // Each format gets a fresh held job, so the second upload does not collide with the first
    // job's result.
    const HeldJob held = held_job("waiting_image");
    complete(held.worker, held.job_id, held.attempt_id, data_url(bytes, mime));
    EXPECT_EQ(job_row(held.job_id).at("image_path"), "images/" + held.job_id + "/" + held.attempt_id + "." + extension);
  }
}

TEST_F(CompleteTest, JobThatIsNotWaitingForAnImageIsRefused) {
  const std::string url = data_url(make_png(300, 300));
  const HeldJob sending = held_job("sending");
  expect_http_error([&] { complete(sending.worker, sending.job_id, sending.attempt_id, url); }, 409,
                    "Job is not waiting for an image; inspect unknown results manually");

  const HeldJob late = held_job("waiting_image");
  clock_.advance(GENERATION_TIMEOUT_SECONDS);  // the generation deadline is reached
  // The refusal text is the same as for a job in "sending", so a job whose wait has run out counts
  // as not waiting.
  expect_http_error([&] { complete(late.worker, late.job_id, late.attempt_id, url); }, 409,
                    "Job is not waiting for an image; inspect unknown results manually");
  // No job folder exists afterwards, so the state check runs before anything is written.
  EXPECT_FALSE(fs::exists(store_.root() / "images" / late.job_id));
}

TEST_F(CompleteTest, SecondIdenticalUploadIsAnsweredWithoutWritingAgain) {
  const HeldJob held = held_job("waiting_image");
  const std::string url = data_url(make_png(400, 400));
  // The second call sends the same bytes and the same message id after the clock moves by 5. It
  // must return the first record unchanged, including updated_at, and the marker shows the file
  // was not written again.
  const Json first = complete(held.worker, held.job_id, held.attempt_id, url, "message-1");
  const fs::path file = store_.root() / job_row(held.job_id).at("image_path").get<std::string>();
  write_file(file, "marker: a second write would replace this");

  clock_.advance(5);
  EXPECT_EQ(complete(held.worker, held.job_id, held.attempt_id, url, "message-1"), first);
  EXPECT_EQ(read_file(file), "marker: a second write would replace this");

  // Changing either the message id or the picture bytes makes the repeat a conflicting result.
  expect_http_error([&] { complete(held.worker, held.job_id, held.attempt_id, url, "message-2"); }, 409,
                    "This job already has a different result");
  expect_http_error(
      [&] { complete(held.worker, held.job_id, held.attempt_id, data_url(make_png(401, 400)), "message-1"); }, 409,
      "This job already has a different result");
}

TEST_F(CompleteTest, JobBoundByARecoveryTakesOnlyThatResponse) {
  const HeldJob held = held_job("needs_attention");
  // After recovery binds the job to message id "m", only an upload carrying that id is accepted,
  // and it succeeds from needs_attention.
  recover(held.worker, held.job_id, held.attempt_id, "m");
  const std::string url = data_url(make_png(300, 300));
  expect_http_error([&] { complete(held.worker, held.job_id, held.attempt_id, url, "m-other"); }, 409,
                    "Image does not match the recovered response");
  EXPECT_EQ(complete(held.worker, held.job_id, held.attempt_id, url, "m").at("status"), "succeeded");
}

TEST_F(CompleteTest, PictureIsTestedBeforeTheSession) {
  const HeldJob held = held_job("waiting_image");
  const WorkerSession impostor{held.worker.id, "not-the-token"};
  const std::string broken = data_url(corrupt_png_idat_crc(make_png(300, 300)));
  // A broken picture sent with a bad token gets the picture's 422, not the 401, so the picture is
  // checked before the session.
  expect_http_error([&] { complete(impostor, held.job_id, held.attempt_id, broken); }, 422, *refusal_of(broken));
  expect_http_error([&] { complete(impostor, held.job_id, held.attempt_id, data_url(make_png(300, 300))); }, 401,
                    "Invalid worker session");
  // A valid session with an attempt id that was never assigned is refused with 409, and the job
  // stays waiting.
  expect_http_error([&] { complete(held.worker, held.job_id, random_uuid_hex(), data_url(make_png(300, 300))); },
                    409, "This attempt is no longer assigned to this worker");
  EXPECT_EQ(job_row(held.job_id).at("status"), "waiting_image");
}

// Two uploads for the same job and attempt race into their transactions on a real database file.
class ConcurrentCompleteTest : public StoreOpsTest {
 protected:
  // Exactly one of the two is set, depending on whether complete returned or threw.
  struct Outcome {
    std::optional<Json> job;
    std::optional<HttpError> error;
  };

  std::vector<Outcome> race(const HeldJob& held, const std::vector<std::string>& urls) {
    std::vector<Outcome> outcomes(urls.size());
    // The gate counts one arrival per upload, so no thread calls complete until all have started,
    // and their transactions overlap.
    testing::StartGate start(static_cast<std::ptrdiff_t>(urls.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // outcomes is sized before any thread starts and each thread writes only its own slot, so no
      // lock is needed. Only HttpError is caught; any other exception escaping a thread ends the
      // process through std::terminate.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          outcomes[i].job = complete(held.worker, held.job_id, held.attempt_id, urls[i]);
        } catch (const HttpError& error) {
          outcomes[i].error = error;
        }
      });
    }
    // Joining before returning is required because the threads hold references to locals of this
    // function.
    for (auto& thread : threads) thread.join();
    return outcomes;
  }
};

TEST_F(ConcurrentCompleteTest, SamePictureTwiceAtOnceIsWrittenOnceAndBothGetTheRecord) {
  const HeldJob held = held_job("waiting_image");
  const std::string png = make_png(800, 600, {.fill = Fill::noise});
  const auto outcomes = race(held, {data_url(png), data_url(png)});
  ASSERT_TRUE(outcomes[0].job && outcomes[1].job);
  // Both uploads succeed with identical records, and only one file exists, so the second upload is
  // answered from the first one's result.
  EXPECT_EQ(*outcomes[0].job, *outcomes[1].job);
  EXPECT_EQ(outcomes[0].job->at("image_sha256"), sha256_hex(png));
  EXPECT_EQ(file_names(store_.root() / "images" / held.job_id), std::vector<std::string>{held.attempt_id + ".png"});
}

TEST_F(ConcurrentCompleteTest, DifferentPicturesAtOnceLeaveOneResult) {
  const HeldJob held = held_job("waiting_image");
  const std::vector<std::string> pictures = {make_png(800, 600, {.fill = Fill::noise}), make_png(600, 800)};
  const auto outcomes = race(held, {data_url(pictures[0]), data_url(pictures[1])});
  // The winner is whichever upload got a job. The two assertions that follow also cover the case
  // where both uploads failed or both succeeded.
  const std::size_t winner = outcomes[0].job ? 0 : 1;
  const Outcome& loser = outcomes[1 - winner];
  ASSERT_TRUE(outcomes[winner].job.has_value());
  ASSERT_TRUE(loser.error.has_value());
  EXPECT_EQ(loser.error->status(), 409);
  EXPECT_EQ(loser.error->detail(), "This job already has a different result");
  const fs::path file = store_.root() / job_row(held.job_id).at("image_path").get<std::string>();
  // Both uploads would use the same attempt-named path, so the file's content is what shows that
  // only the winner's picture was written.
  EXPECT_TRUE(read_file(file) == pictures[winner]);
  EXPECT_EQ(file_names(file.parent_path()), std::vector<std::string>{held.attempt_id + ".png"});
}

}  // namespace
}  // namespace quen_mark::testing
