/*
 * Tests how the job store hands out a succeeded job's picture, records the client's
 * acknowledgement of it, and resolves jobs by retry or cancel. The DeliveryTest fixture builds on
 * StoreOpsTest: succeeded_job takes a job that is waiting for its image, completes it with a
 * 300×300 PNG, and reads the row's image_path to learn where the store wrote the file. The consume
 * and resolve helpers wrap the store calls. Each test checks the HTTP status and detail the store
 * answers, then the returned JSON or the row, and whether the files are still on disk. The fake
 * clock is moved to reach expiry and lease times.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/job_store/store_ops_fixture.hpp"

namespace quen_mark::testing {
namespace {

namespace fs = std::filesystem;

class DeliveryTest : public StoreOpsTest {
 protected:
  // One completed job: its held attempt, the PNG bytes sent, their sha256 hex, and the absolute
  // path the store saved them under.
  struct Delivered {
    HeldJob held;
    std::string png;
    std::string sha256;
    fs::path file;
  };

  // held_job("waiting_image") yields an attempt that is waiting for its picture, and complete
  // uploads the bytes as a data URL. sha256 is filled in after the aggregate is built because it
  // is computed from png, which belongs to the same aggregate. The file path is the store root
  // joined with the relative image_path taken from the row.
  Delivered succeeded_job() {
    Delivered delivered{held_job("waiting_image"), make_png(300, 300), "", {}};
    delivered.sha256 = sha256_hex(delivered.png);
    complete(delivered.held.worker, delivered.held.job_id, delivered.held.attempt_id, data_url(delivered.png));
    delivered.file = store_.root() / job_row(delivered.held.job_id).at("image_path").get<std::string>();
    return delivered;
  }

  // The checksum is the one the client says it received; a value that differs from the job's is
  // refused with 409 (see ChecksumIsRequiredWhateverTheDeliveryStatus).
  Json consume(const std::string& job_id, const std::string& sha256) { return store_.consume(job_id, {sha256}); }

  // confirm defaults to false, so a plain retry is refused (see RetryNeedsTheAdminsConfirmation),
  // while cancel is accepted without it.
  Json resolve(const std::string& job_id, const std::string& action, bool confirm = false) {
    return store_.resolve(job_id, Resolution{action, confirm});
  }

  // Past the keeping time, and far enough from the last clean-up for the next pass to run one.
  void let_the_image_expire() { clock_.advance(ARTIFACT_TTL_SECONDS + CLEANUP_INTERVAL_SECONDS); }
};

using ImageTest = DeliveryTest;
using ConsumeTest = DeliveryTest;
using ResolveTest = DeliveryTest;

// Claimed, failed, queued and cancelled jobs all answer 409, but an unknown id answers 404. The
// 409 therefore says that the job exists and has no picture yet.
TEST_F(ImageTest, JobWithoutAPictureIsNotReady) {
  const HeldJob claimed = held_job("claimed");
  const HeldJob failed = held_job("claimed");
  notice(failed.worker, failed.job_id, failed.attempt_id, "failed");
  const std::string queued = submit();
  const std::string cancelled = submit();
  resolve(cancelled, "cancel");
  for (const std::string& job_id : {queued, claimed.job_id, failed.job_id, cancelled}) {
    expect_http_error([&] { store_.image(job_id); }, 409, "Image is not ready");
  }
  expect_http_error([&] { store_.image(random_uuid_hex()); }, 404, "Unknown job");
}

// Reading the image changes nothing. Two calls, made after the clock has moved 10 seconds, return
// the same absolute path, and the row, updated_at included, stays equal to the one read before.
TEST_F(ImageTest, AnswersTheFileAsOftenAsAskedAndChangesNothing) {
  const Delivered delivered = succeeded_job();
  const Row before = job_row(delivered.held.job_id);
  clock_.advance(10);
  EXPECT_EQ(store_.image(delivered.held.job_id), delivered.file);
  EXPECT_TRUE(delivered.file.is_absolute());
  EXPECT_EQ(store_.image(delivered.held.job_id), delivered.file);
  EXPECT_EQ(job_row(delivered.held.job_id), before);
}

// A picture removed by the store answers 410 with the reason, consumed or expired. A file that
// vanished from outside, or was replaced by a directory, answers 404 instead.
TEST_F(ImageTest, PictureThatIsGoneIsAnsweredByWhyItWent) {
  const Delivered consumed = succeeded_job();
  consume(consumed.held.job_id, consumed.sha256);
  expect_http_error([&] { store_.image(consumed.held.job_id); }, 410, "Image was delivered and removed");

  const Delivered expired = succeeded_job();
  let_the_image_expire();
  expect_http_error([&] { store_.image(expired.held.job_id); }, 410, "Temporary image expired and was removed");
  EXPECT_FALSE(fs::exists(expired.file));

  const Delivered deleted = succeeded_job();
  fs::remove(deleted.file);
  expect_http_error([&] { store_.image(deleted.held.job_id); }, 404, "Image artifact is missing");
  fs::create_directory(deleted.file);  // something that is not a regular file
  expect_http_error([&] { store_.image(deleted.held.job_id); }, 404, "Image artifact is missing");
}

// image_path is pointed at the database file beside the images folder. Both image and consume must
// refuse it with 409, and consume must leave that file in place.
TEST_F(ImageTest, PathOutsideTheImagesFolderIsNeitherServedNorDeleted) {
  const Delivered delivered = succeeded_job();
  set_job_column(delivered.held.job_id, "image_path", std::string("jobs.sqlite3"));
  expect_http_error([&] { store_.image(delivered.held.job_id); }, 409, "Image artifact path is invalid");
  expect_http_error([&] { consume(delivered.held.job_id, delivered.sha256); }, 409, "Image artifact path is invalid");
  EXPECT_TRUE(fs::exists(store_.root() / "jobs.sqlite3"));
}

// At T0+25 the acknowledgement stamps consumed_at and updated_at with now, clears image_url and
// the row's image_path, and keeps image_sha256. It deletes the file and its per-job folder.
TEST_F(ConsumeTest, AcknowledgementRemovesTheFileAndItsFolder) {
  const Delivered delivered = succeeded_job();
  clock_.advance(25);
  const Json job = consume(delivered.held.job_id, delivered.sha256);
  EXPECT_EQ(job.at("status"), "succeeded");
  EXPECT_EQ(job.at("delivery_status"), "consumed");
  EXPECT_EQ(job.at("consumed_at").get<double>(), clock_.now());
  EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
  EXPECT_TRUE(job.at("image_url").is_null());
  EXPECT_EQ(job.at("image_sha256"), delivered.sha256);
  EXPECT_FALSE(fs::exists(delivered.file));
  EXPECT_FALSE(fs::exists(delivered.file.parent_path()));
  EXPECT_TRUE(job_row(delivered.held.job_id).at("image_path").is_null());

  clock_.advance(5);
  // A second acknowledgement 5 seconds later returns identical JSON. A repeat therefore succeeds
  // and does not move the times.
  EXPECT_EQ(consume(delivered.held.job_id, delivered.sha256), job);
}

// The checksum is tested before the delivery status. A wrong sum is refused alike for an
// available, a consumed and an expired image, and the refusal leaves the available file and its
// status untouched.
TEST_F(ConsumeTest, ChecksumIsRequiredWhateverTheDeliveryStatus) {
  const std::string wrong = sha256_hex("another picture");
  const Delivered consumed = succeeded_job();
  consume(consumed.held.job_id, consumed.sha256);
  const Delivered expired = succeeded_job();
  let_the_image_expire();
  const Delivered available = succeeded_job();  // its pass marks the older one expired

  EXPECT_EQ(job_row(expired.held.job_id).at("artifact_status"), "expired");
  for (const Delivered* delivered : {&available, &consumed, &expired}) {
    expect_http_error([&] { consume(delivered->held.job_id, wrong); }, 409, "Image checksum does not match this job");
  }
  EXPECT_TRUE(fs::exists(available.file));
  EXPECT_EQ(job_row(available.held.job_id).at("artifact_status"), "available");
}

// An expired image can still be acknowledged with the right sum. It stays expired and consumed_at
// stays null, so no delivery is recorded.
TEST_F(ConsumeTest, ExpiredImageIsAcknowledgedWithoutError) {
  const Delivered delivered = succeeded_job();
  let_the_image_expire();
  const Json job = consume(delivered.held.job_id, delivered.sha256);
  EXPECT_EQ(job.at("delivery_status"), "expired");
  EXPECT_TRUE(job.at("consumed_at").is_null());
}

// A file deleted from outside does not block the acknowledgement. The job is still marked
// consumed, and its emptied folder is removed.
TEST_F(ConsumeTest, FileThatIsAlreadyMissingStillRecordsTheDelivery) {
  const Delivered delivered = succeeded_job();
  fs::remove(delivered.file);
  EXPECT_EQ(consume(delivered.held.job_id, delivered.sha256).at("delivery_status"), "consumed");
  EXPECT_FALSE(fs::exists(delivered.file.parent_path()));
}

// A job with no picture yet and a job whose artifact_status was forced back to pending are both
// refused with 409. The second one's file is kept.
TEST_F(ConsumeTest, JobWithoutAPictureCannotBeAcknowledged) {
  const HeldJob held = held_job("waiting_image");
  expect_http_error([&] { consume(held.job_id, sha256_hex("x")); }, 409,
                    "Image is not ready for delivery acknowledgement");
  const Delivered delivered = succeeded_job();
  set_job_column(delivered.held.job_id, "artifact_status", std::string("pending"));
  expect_http_error([&] { consume(delivered.held.job_id, delivered.sha256); }, 409, "Image artifact is not available");
  EXPECT_TRUE(fs::exists(delivered.file));
}

// Without confirm, the failed job is refused and stays failed. With confirm, 50 seconds later, it
// returns to queued with worker, attempt and error cleared, and its deadline restarts at now plus
// its 120-second timeout.
TEST_F(ResolveTest, RetryNeedsTheAdminsConfirmation) {
  const HeldJob held = held_job("claimed", {.timeout_seconds = 120});
  notice(held.worker, held.job_id, held.attempt_id, "failed", std::nullopt, "tab_crashed", "Tab crashed");
  expect_http_error([&] { resolve(held.job_id, "retry"); }, 409,
                    "Inspect the browser and confirm the previous attempt cannot still produce an image");
  EXPECT_EQ(job_row(held.job_id).at("status"), "failed");

  clock_.advance(50);
  const Json job = resolve(held.job_id, "retry", true);
  EXPECT_EQ(job.at("status"), "queued");
  EXPECT_EQ(job.at("submission_status"), "pending");
  EXPECT_TRUE(job.at("worker_id").is_null());
  EXPECT_TRUE(job.at("attempt_id").is_null());
  EXPECT_TRUE(job.at("error").is_null());
  EXPECT_TRUE(job.at("error_type").is_null());
  EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + 120);
  // attempt_count stays 1 until the next claim, which raises it to 2 and issues a new attempt_id.
  EXPECT_EQ(job.at("attempt_count"), 1);

  const Json leased = claim(register_worker());
  EXPECT_EQ(leased.at("job_id"), held.job_id);
  EXPECT_EQ(leased.at("attempt_count"), 2);
  EXPECT_NE(leased.at("attempt_id"), held.attempt_id);
}

// Each refusal carries the same text, whether it is a retry of a queued, waiting or succeeded job
// or a cancel of a succeeded one.
TEST_F(ResolveTest, RetryIsOnlyForFailedOrUncertainJobs) {
  const std::string refused = "Only failed/unknown jobs can be retried; successful images cannot be cancelled";
  const HeldJob waiting = held_job("waiting_image");
  const Delivered succeeded = succeeded_job();
  const std::string queued = submit();
  expect_http_error([&] { resolve(queued, "retry", true); }, 409, refused);
  expect_http_error([&] { resolve(waiting.job_id, "retry", true); }, 409, refused);
  expect_http_error([&] { resolve(succeeded.held.job_id, "retry", true); }, 409, refused);
  expect_http_error([&] { resolve(succeeded.held.job_id, "cancel"); }, 409, refused);
}

// The lease runs out after LEASE_SECONDS. The expiry pass inside the resolve call turns the
// sending job into needs_attention before its status is checked, so the retry is allowed.
TEST_F(ResolveTest, RetryOfASendingJobWhoseLeaseRanOutIsAccepted) {
  const HeldJob held = held_job("sending");
  clock_.advance(LEASE_SECONDS);  // the pass of the same call moves it to needs_attention first
  EXPECT_EQ(resolve(held.job_id, "retry", true).at("status"), "queued");
}

// Each status is reached the shortest way. Queued and cancelled jobs are only submitted. A failed
// job is claimed and then reported failed. The other statuses come from held_job, all with a
// 300-second timeout.
TEST_F(ResolveTest, CancelIsAcceptedFromEveryStatusButSucceeded) {
  for (const char* status : {"queued", "claimed", "sending", "waiting_image", "needs_attention", "failed",
                             "cancelled"}) {
    SCOPED_TRACE(status);
    HeldJob held;
    const std::string target = status;
    if (target == "queued" || target == "cancelled") {
      held.job_id = submit({.timeout_seconds = 300});
      if (target == "cancelled") resolve(held.job_id, "cancel");
    } else {
      held = held_job(target == "failed" ? "claimed" : target, {.timeout_seconds = 300});
      if (target == "failed") notice(held.worker, held.job_id, held.attempt_id, "failed");
    }
    ASSERT_EQ(job_row(held.job_id).at("status"), target);

    clock_.advance(3);
    const Json job = resolve(held.job_id, "cancel");
    EXPECT_EQ(job.at("status"), "cancelled");
    EXPECT_EQ(job.at("submission_status"), "cancelled");
    EXPECT_TRUE(job.at("worker_id").is_null());
    EXPECT_TRUE(job.at("attempt_id").is_null());
    EXPECT_TRUE(job.at("error").is_null());
    // Cancel restarts the deadline at now plus the timeout, here T+3+300, and clears lease_until.
    EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + 300);
    EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
    EXPECT_TRUE(job_row(held.job_id).at("lease_until").is_null());
    // This applies only to jobs that had an attempt. The old worker can no longer report on it,
    // and a fresh claim gives it nothing, so the cancel released the attempt.
    if (!held.attempt_id.empty()) {
      expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "needs_attention"); }, 409,
                        "This attempt is no longer assigned to this worker");
      EXPECT_TRUE(claim(held.worker).is_null());
    }
  }
}

// The message id bound by recover survives failure and retry. A later attempt that completes with
// another message id, m-2, is refused with 409.
TEST_F(ResolveTest, RetryKeepsTheRecoveredResponseBinding) {
  const HeldJob held = held_job("needs_attention");
  recover(held.worker, held.job_id, held.attempt_id, "m-1");
  notice(held.worker, held.job_id, held.attempt_id, "failed");
  resolve(held.job_id, "retry", true);
  EXPECT_EQ(job_row(held.job_id).at("message_id"), "m-1");

  const WorkerSession worker = register_worker();
  const std::string attempt_id = claim(worker).at("attempt_id").get<std::string>();
  notice(worker, held.job_id, attempt_id, "sending", random_uuid_hex());
  notice(worker, held.job_id, attempt_id, "waiting_image");
  expect_http_error([&] { complete(worker, held.job_id, attempt_id, data_url(make_png(300, 300)), "m-2"); }, 409,
                    "Image does not match the recovered response");
}

}  // namespace
}  // namespace quen_mark::testing
