#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/job_store/store_ops_fixture.hpp"

namespace quen_mark::testing {
namespace {

using EventTest = StoreOpsTest;
using SendPermitTest = StoreOpsTest;
using RecoverImageTest = StoreOpsTest;

TEST_F(SendPermitTest, SendingWithARequestIdGrantsAPermit) {
  const HeldJob held = held_job("claimed");
  const Row before = job_row(held.job_id);
  clock_.advance(5);
  const std::string request_id = random_uuid_hex();
  const Json job = notice(held.worker, held.job_id, held.attempt_id, "sending", request_id);

  EXPECT_EQ(job.at("status"), "sending");
  EXPECT_EQ(job.at("submission_status"), "submitting");
  EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + 180);
  const Row row = job_row(held.job_id);
  EXPECT_EQ(row.at("send_permit_hash"), digest(request_id));
  EXPECT_EQ(row.at("send_permit_until").get<double>(), clock_.now() + 60);
  EXPECT_EQ(row.at("lease_until"), before.at("lease_until"));
  EXPECT_EQ(row.at("attempt_count"), 1);
}

TEST_F(SendPermitTest, RepeatedSendIsAnsweredUnchangedOnlyUnderItsPermit) {
  const HeldJob held = held_job("claimed");
  const std::string request_id = random_uuid_hex();
  const Json first = notice(held.worker, held.job_id, held.attempt_id, "sending", request_id);

  clock_.advance(30);
  EXPECT_EQ(notice(held.worker, held.job_id, held.attempt_id, "sending", request_id), first);
  EXPECT_EQ(job_row(held.job_id).at("updated_at"), first.at("updated_at"));
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "sending", random_uuid_hex()); }, 409,
                    "Invalid transition from sending to sending");
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "sending"); }, 409,
                    "Invalid transition from sending to sending");

  clock_.advance(30);  // the permit ends exactly now: "later than the clock" no longer holds
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "sending", request_id); }, 409,
                    "Invalid transition from sending to sending");
}

TEST_F(SendPermitTest, SendingWithoutARequestIdGrantsNoPermit) {
  const HeldJob held = held_job("claimed");
  notice(held.worker, held.job_id, held.attempt_id, "sending");
  const Row row = job_row(held.job_id);
  EXPECT_TRUE(row.at("send_permit_hash").is_null());
  EXPECT_TRUE(row.at("send_permit_until").is_null());
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "sending"); }, 409,
                    "Invalid transition from sending to sending");
}

TEST_F(SendPermitTest, PermitOfAShortJobEndsAtItsOldDeadline) {
  const HeldJob held = held_job("claimed", {.timeout_seconds = 30});
  const double submitted_at = clock_.now();
  clock_.advance(20);
  notice(held.worker, held.job_id, held.attempt_id, "sending", random_uuid_hex());
  const Row row = job_row(held.job_id);
  EXPECT_EQ(row.at("send_permit_until").get<double>(), submitted_at + 30);
  EXPECT_EQ(row.at("deadline").get<double>(), clock_.now() + 180);
}

TEST_F(SendPermitTest, SendNotDeliveredNeedsTheValidPermitOfTheSameSend) {
  const HeldJob held = held_job("claimed");
  const std::string request_id = random_uuid_hex();
  notice(held.worker, held.job_id, held.attempt_id, "sending", request_id);
  const Row sending = job_row(held.job_id);
  const std::string refused = "Invalid transition from sending to failed";
  expect_http_error(
      [&] { notice(held.worker, held.job_id, held.attempt_id, "failed", random_uuid_hex(), "send_not_delivered"); },
      409, refused);
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "failed", request_id); }, 409, refused);
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "failed", request_id, "tab_crashed"); },
                    409, refused);
  EXPECT_EQ(job_row(held.job_id), sending);

  clock_.advance(10);
  const Json job =
      notice(held.worker, held.job_id, held.attempt_id, "failed", request_id, "send_not_delivered", "Send button gone");
  EXPECT_EQ(job.at("status"), "failed");
  EXPECT_EQ(job.at("submission_status"), "failed");
  EXPECT_EQ(job.at("error_type"), "send_not_delivered");
  EXPECT_EQ(job.at("error"), "Send button gone");
  EXPECT_EQ(job.at("deadline"), sending.at("deadline"));
  const Row row = job_row(held.job_id);
  EXPECT_TRUE(row.at("send_permit_hash").is_null());
  EXPECT_TRUE(row.at("send_permit_until").is_null());
}

TEST_F(SendPermitTest, SendNotDeliveredAfterThePermitRanOutIsRefused) {
  const HeldJob held = held_job("claimed");
  const std::string request_id = random_uuid_hex();
  notice(held.worker, held.job_id, held.attempt_id, "sending", request_id);
  clock_.advance(SEND_PERMIT_SECONDS + 1);
  expect_http_error(
      [&] { notice(held.worker, held.job_id, held.attempt_id, "failed", request_id, "send_not_delivered"); }, 409,
      "Invalid transition from sending to failed");
  EXPECT_EQ(job_row(held.job_id).at("status"), "sending");
}

TEST_F(SendPermitTest, WorkerThatDroppedReferenceSupportMayNotSendEvenUnderItsPermit) {
  const HeldJob held = held_job("claimed", {.with_reference = true});
  const std::string request_id = random_uuid_hex();
  notice(held.worker, held.job_id, held.attempt_id, "sending", request_id);
  store_.heartbeat(held.worker.id, held.worker.token, WorkerHeartbeat{});  // the flag defaults to false
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "sending", request_id); }, 409,
                    "Worker no longer supports character attachments; no Send permitted");
  EXPECT_EQ(job_row(held.job_id).at("status"), "sending");
}

TEST_F(EventTest, WaitingImageStartsTheGenerationClockAndClearsThePermit) {
  const HeldJob held = held_job("sending");
  clock_.advance(12);
  const Json job = notice(held.worker, held.job_id, held.attempt_id, "waiting_image", std::nullopt, std::nullopt,
                          "Generating in tab 3");
  EXPECT_EQ(job.at("status"), "waiting_image");
  EXPECT_EQ(job.at("submission_status"), "generating");
  EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + GENERATION_TIMEOUT_SECONDS);
  EXPECT_EQ(job.at("error"), "Generating in tab 3");
  EXPECT_TRUE(job.at("error_type").is_null());
  const Row row = job_row(held.job_id);
  EXPECT_TRUE(row.at("send_permit_hash").is_null());
  EXPECT_TRUE(row.at("send_permit_until").is_null());
}

TEST_F(EventTest, FailedClaimedJobReleasesTheWorker) {
  const HeldJob held = held_job("claimed");
  const std::string next = submit();
  const Json job = notice(held.worker, held.job_id, held.attempt_id, "failed");
  EXPECT_EQ(job.at("status"), "failed");
  EXPECT_EQ(job.at("submission_status"), "failed");
  EXPECT_TRUE(job.at("error_type").is_null());
  EXPECT_TRUE(job.at("error").is_null());
  EXPECT_EQ(claim(held.worker).at("job_id"), next);
}

TEST_F(EventTest, AttentionNoticeDefaultsItsErrorTypeAndMayBeRepeated) {
  const HeldJob held = held_job("sending");
  const double deadline = job_row(held.job_id).at("deadline").get<double>();
  clock_.advance(20);
  Json job = notice(held.worker, held.job_id, held.attempt_id, "needs_attention");
  EXPECT_EQ(job.at("status"), "needs_attention");
  EXPECT_EQ(job.at("error_type"), "submission_unknown");
  EXPECT_EQ(job.at("submission_status"), "unknown");
  EXPECT_EQ(job.at("deadline").get<double>(), deadline);

  clock_.advance(20);
  job = notice(held.worker, held.job_id, held.attempt_id, "needs_attention", std::nullopt, "response_hidden");
  EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
  EXPECT_EQ(job.at("error_type"), "response_hidden");
  EXPECT_EQ(job.at("deadline").get<double>(), deadline);
}

TEST_F(EventTest, NoticesOutsideTheTableAreRefusedAndWriteNothing) {
  struct Case {
    const char* status;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"claimed", "waiting_image"},        {"needs_attention", "failed"}, {"needs_attention", "sending"},
      {"waiting_image", "sending"},        {"waiting_image", "waiting_image"},
      {"sending", "sending"},  // a Send without a permit to repeat
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " -> " + c.event);
    const HeldJob held = held_job(c.status);
    const Row before = job_row(held.job_id);
    clock_.advance(1);
    expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, c.event); }, 409,
                      std::string("Invalid transition from ") + c.status + " to " + c.event);
    EXPECT_EQ(job_row(held.job_id), before);
  }
}

TEST_F(EventTest, JobThatLeftTheHeldStatesTakesNoMoreNotices) {
  const HeldJob held = held_job("claimed");
  notice(held.worker, held.job_id, held.attempt_id, "failed");
  expect_http_error([&] { notice(held.worker, held.job_id, held.attempt_id, "needs_attention"); }, 409,
                    "Invalid transition from failed to needs_attention");
}

TEST_F(RecoverImageTest, OnlyAJobThatMaySendNoMoreCanBeRecovered) {
  for (const char* status : {"claimed", "sending"}) {
    SCOPED_TRACE(status);
    const HeldJob held = held_job(status);
    expect_http_error([&] { recover(held.worker, held.job_id, held.attempt_id, "m-1"); }, 409,
                      "Only an existing sent image can be recovered; no new prompt is permitted");
  }
}

TEST_F(RecoverImageTest, BindsAnUncertainJobToItsResponse) {
  const HeldJob held = held_job("needs_attention");
  clock_.advance(40);
  const Json job = recover(held.worker, held.job_id, held.attempt_id, "m-1");
  EXPECT_EQ(job.at("status"), "waiting_image");
  EXPECT_EQ(job.at("submission_status"), "unknown");
  EXPECT_EQ(job.at("error_type"), "submission_unknown");
  EXPECT_TRUE(job.at("error").is_null());
  EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + 600);
  const Row row = job_row(held.job_id);
  EXPECT_EQ(row.at("message_id"), "m-1");
  EXPECT_EQ(row.at("lease_until").get<double>(), clock_.now() + 90);
  EXPECT_EQ(worker_row(held.worker.id).at("last_seen").get<double>(), clock_.now());

  // The same response again writes nothing, not even the worker's presence.
  const double seen_at = clock_.now();
  clock_.advance(10);
  EXPECT_EQ(recover(held.worker, held.job_id, held.attempt_id, "m-1"), job);
  EXPECT_EQ(worker_row(held.worker.id).at("last_seen").get<double>(), seen_at);

  expect_http_error([&] { recover(held.worker, held.job_id, held.attempt_id, "m-2"); }, 409,
                    "Recovery response identity changed");
  EXPECT_EQ(worker_row(held.worker.id).at("last_seen").get<double>(), seen_at);
}

TEST_F(RecoverImageTest, BindsAWaitingJobAndGivesItItsOwnTimeLimit) {
  const HeldJob held = held_job("waiting_image", {.timeout_seconds = 300});
  clock_.advance(15);
  const Json job = recover(held.worker, held.job_id, held.attempt_id, "m-9");
  EXPECT_EQ(job.at("status"), "waiting_image");
  EXPECT_EQ(job.at("submission_status"), "generating");
  EXPECT_EQ(job.at("deadline").get<double>(), clock_.now() + 300);
  EXPECT_EQ(job_row(held.job_id).at("message_id"), "m-9");
}

TEST_F(RecoverImageTest, RebindingAfterAnotherAttentionNoticeKeepsTheResponse) {
  const HeldJob held = held_job("needs_attention");
  recover(held.worker, held.job_id, held.attempt_id, "m-1");
  notice(held.worker, held.job_id, held.attempt_id, "needs_attention");
  expect_http_error([&] { recover(held.worker, held.job_id, held.attempt_id, "m-2"); }, 409,
                    "Recovery response identity changed");
  clock_.advance(5);
  const Json job = recover(held.worker, held.job_id, held.attempt_id, "m-1");
  EXPECT_EQ(job.at("status"), "waiting_image");
  EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
}

}  // namespace
}  // namespace quen_mark::testing
