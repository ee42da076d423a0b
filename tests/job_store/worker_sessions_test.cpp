/*
 * Tests worker sessions in JobStore: registration, the shared session check, claiming, heartbeats
 * with and without a body, profile binding and disconnect. Every suite reuses StoreOpsTest, whose
 * helpers submit jobs, register workers, claim, send notices and read rows back by column. HeldJob
 * tests drive one job into a status through a claim and notices before checking. Times move only
 * through the fake clock, and lease checks use LEASE_SECONDS and the 90-second lease the store
 * reports. HeartbeatProfilesTest adds profile folders, one of them a link leading outside the
 * profile root, and is skipped where symlinks cannot be made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/test_support/symlinks.hpp"
#include "tests/job_store/store_ops_fixture.hpp"

namespace quen_mark::testing {
namespace {

namespace fs = std::filesystem;

using RegisterTest = StoreOpsTest;
using AuthorizeTest = StoreOpsTest;
using ClaimTest = StoreOpsTest;
using HeartbeatTest = StoreOpsTest;
using DisconnectTest = StoreOpsTest;

// Also true for an empty string; callers check the length separately.
bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The answer holds exactly three members in this order. The row keeps the sha256 of the token,
// never the token itself.
TEST_F(RegisterTest, AnswersIdTokenAndLeaseAndStoresOnlyTheTokenDigest) {
  const Json answer = store_.register_worker(RegisterWorker{"chatgpt", "Tab 7", true});
  std::vector<std::string> keys;
  for (const auto& member : answer.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "worker_token", "lease_seconds"}));
  const auto id = answer.at("worker_id").get<std::string>();
  const auto token = answer.at("worker_token").get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(id));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(answer.at("lease_seconds"), 90);

  const Row worker = worker_row(id);
  EXPECT_EQ(worker.at("token_hash"), sha256_hex(token));
  EXPECT_EQ(worker.at("provider"), "chatgpt");
  EXPECT_EQ(worker.at("label"), "Tab 7");
  // A new worker counts as seen now but has never polled, so last_poll starts at 0.
  EXPECT_EQ(worker.at("last_seen").get<double>(), clock_.now());
  EXPECT_EQ(worker.at("supports_reference_image"), 1);
  EXPECT_EQ(worker.at("readiness"), "unknown");
  EXPECT_EQ(worker.at("last_poll").get<double>(), 0.0);
  // The reference flag is stored as the integer 0 or 1.
  EXPECT_EQ(worker_row(register_worker("gemini", false).id).at("supports_reference_image"), 0);
}

// An unknown id and a missing, empty or wrong token all get the same 401 text from claim,
// heartbeat and disconnect, so the answer does not say which part failed. Five seconds later the
// row still shows its registration values, so no refused call wrote anything.
TEST_F(AuthorizeTest, BadSessionsAreRefusedAlikeAndWriteNothing) {
  const WorkerSession worker = register_worker();
  const double registered_at = clock_.now();
  clock_.advance(5);
  struct Case {
    const char* name;
    std::string worker_id;
    OptionalText token;
  };
  const std::vector<Case> cases = {
      {"unknown worker id", random_uuid_hex(), worker.token},
      {"missing token", worker.id, std::nullopt},
      {"empty token", worker.id, std::string()},
      {"wrong token", worker.id, worker.token.substr(1) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_http_error([&] { store_.claim(c.worker_id, c.token); }, 401, "Invalid worker session");
    expect_http_error([&] { store_.heartbeat(c.worker_id, c.token, WorkerHeartbeat{}); }, 401,
                      "Invalid worker session");
    expect_http_error([&] { store_.disconnect(c.worker_id, c.token); }, 401, "Invalid worker session");
  }
  const Row row = worker_row(worker.id);
  EXPECT_EQ(row.at("last_seen").get<double>(), registered_at);
  EXPECT_EQ(row.at("last_poll").get<double>(), 0.0);
  EXPECT_EQ(row.at("readiness"), "unknown");
}

// A claim three seconds after submission sets updated_at and last_poll to now, lease_until to now
// + 90, attempt_count to 1 and submission_status to preparing. The deadline fixed at submission is
// unchanged.
TEST_F(ClaimTest, LeaseStartsANewAttempt) {
  const std::string job_id = submit();
  const double deadline = job_row(job_id).at("deadline").get<double>();
  const WorkerSession worker = register_worker();
  clock_.advance(3);
  const Json job = claim(worker);

  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("job_id"), job_id);
  EXPECT_EQ(job.at("status"), "claimed");
  EXPECT_EQ(job.at("worker_id"), worker.id);
  const auto attempt_id = job.at("attempt_id").get<std::string>();
  EXPECT_EQ(attempt_id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(attempt_id));
  EXPECT_EQ(job.at("attempt_count"), 1);
  EXPECT_EQ(job.at("submission_status"), "preparing");
  EXPECT_TRUE(job.at("error").is_null());
  EXPECT_TRUE(job.at("error_type").is_null());
  EXPECT_EQ(job.at("updated_at").get<double>(), clock_.now());
  EXPECT_EQ(job.at("deadline").get<double>(), deadline);
  const Row row = job_row(job_id);
  EXPECT_EQ(row.at("lease_until").get<double>(), clock_.now() + 90);
  EXPECT_EQ(worker_row(worker.id).at("last_poll").get<double>(), clock_.now());
}

// A worker holding a job gets that same job back on every claim, even while it reports busy or
// paused, and no second job is leased to it.
TEST_F(ClaimTest, HeldJobIsAnsweredAgainWhateverTheReadiness) {
  const std::string first = submit();
  submit();
  const WorkerSession worker = register_worker();
  const Json leased = claim(worker);
  ASSERT_EQ(leased.at("job_id"), first);
  const std::string attempt_id = leased.at("attempt_id").get<std::string>();

  WorkerHeartbeat busy;
  busy.readiness = "busy";
  store_.heartbeat(worker.id, worker.token, busy);
  clock_.advance(1);
  // The answer is compared whole, so a repeat claim one second later leaves updated_at and
  // everything else as first answered.
  EXPECT_EQ(claim(worker), leased);

  notice(worker, first, attempt_id, "needs_attention");
  WorkerHeartbeat paused;
  paused.readiness = "paused";
  store_.heartbeat(worker.id, worker.token, paused);
  // After the needs_attention notice, the job keeps its attempt id and attempt_count 1.
  const Json again = claim(worker);
  EXPECT_EQ(again.at("job_id"), first);
  EXPECT_EQ(again.at("status"), "needs_attention");
  EXPECT_EQ(again.at("attempt_id"), attempt_id);
  EXPECT_EQ(again.at("attempt_count"), 1);
}

// With readiness no_editor the claim answers null, yet last_poll still moves to now and the job
// stays queued.
TEST_F(ClaimTest, WorkerThatIsNotReadyGetsNoJobButItsPollIsRecorded) {
  const std::string job_id = submit();
  const WorkerSession worker = register_worker();
  WorkerHeartbeat no_editor;
  no_editor.readiness = "no_editor";
  store_.heartbeat(worker.id, worker.token, no_editor);
  clock_.advance(7);

  EXPECT_TRUE(claim(worker).is_null());
  EXPECT_EQ(worker_row(worker.id).at("last_poll").get<double>(), clock_.now());
  EXPECT_EQ(job_row(job_id).at("status"), "queued");
}

// All six jobs share one submission time, so order falls back to insertion. Each claim uses a new
// worker because a holding worker only gets its own job back.
TEST_F(ClaimTest, EqualSubmissionTimesAreLeasedInInsertionOrder) {
  std::vector<std::string> submitted;
  for (int i = 0; i < 6; ++i) submitted.push_back(submit());  // the clock does not move
  std::vector<std::string> leased;
  for (int i = 0; i < 6; ++i) leased.push_back(claim(register_worker()).at("job_id").get<std::string>());
  EXPECT_EQ(leased, submitted);
}

// A gemini worker takes the auto and gemini jobs oldest first and skips the older chatgpt job,
// which stays queued until a chatgpt worker claims it.
TEST_F(ClaimTest, WorkerLeasesItsOwnProviderAndAutoOnly) {
  const std::string chatgpt = submit({.provider = "chatgpt"});
  clock_.advance(1);
  const std::string automatic = submit({.provider = "auto"});
  clock_.advance(1);
  const std::string gemini = submit({.provider = "gemini"});

  EXPECT_EQ(claim(register_worker("gemini")).at("job_id"), automatic);
  EXPECT_EQ(claim(register_worker("gemini")).at("job_id"), gemini);
  EXPECT_TRUE(claim(register_worker("gemini")).is_null());
  EXPECT_EQ(job_row(chatgpt).at("status"), "queued");
  EXPECT_EQ(claim(register_worker("chatgpt")).at("job_id"), chatgpt);
}

// A worker registered without reference support skips the older reference job; only a worker with
// support takes it.
TEST_F(ClaimTest, WorkerWithoutReferenceSupportPassesOverReferenceJobs) {
  const std::string with_reference = submit({.with_reference = true});
  clock_.advance(1);
  const std::string plain = submit();

  EXPECT_EQ(claim(register_worker("gemini", false)).at("job_id"), plain);
  EXPECT_TRUE(claim(register_worker("gemini", false)).is_null());
  EXPECT_EQ(job_row(with_reference).at("status"), "queued");
  EXPECT_EQ(claim(register_worker("gemini", true)).at("job_id"), with_reference);
}

// The worker's own jobs and the "auto" jobs are two queues merged by submission time and then by
// insertion: ties across the two, a later insertion with an earlier time (the time is read before
// the write lock) and reference jobs a worker must pass over all sit in one queue here.
TEST_F(ClaimTest, OwnAndAutoJobsAreLeasedAsOneQueueByTimeThenInsertion) {
  struct Queued {
    const char* name;
    const char* provider;
    double submitted_at;
    bool with_reference;
  };
  // Traced for a worker without reference support. At time 5 it gets auto-5 (inserted before
  // gemini-5) and then gemini-5. At time 10 it gets gemini-10 (inserted before auto-10) and then
  // auto-10. At time 20 it gets gemini-20. It skips gemini-5-ref and auto-20-ref, and never sees
  // chatgpt-1. A worker with support then gets the two remaining reference jobs.
  const std::vector<Queued> queue = {
      {"gemini-10", "gemini", 10, false},  {"auto-10", "auto", 10, false},     {"auto-5", "auto", 5, false},
      {"gemini-5-ref", "gemini", 5, true}, {"chatgpt-1", "chatgpt", 1, false}, {"gemini-5", "gemini", 5, false},
      {"auto-20-ref", "auto", 20, true},   {"gemini-20", "gemini", 20, false},
  };
  const double start = clock_.now();
  std::map<std::string, std::string> name_of;
  for (const auto& job : queue) {
    // The clock is set rather than advanced, so submission times go back and forth and insertion
    // order differs from time order.
    clock_.set(start + job.submitted_at);
    name_of[submit({.provider = job.provider, .with_reference = job.with_reference})] = job.name;
  }
  // Claims happen at start + 30: after every submission and well inside the 600-second deadline.
  clock_.set(start + 30);

  // Each claim needs a new worker because a holding worker only gets its own job back; the loop
  // ends at the first null answer.
  auto leased_by = [&](bool supports_reference) {
    std::vector<std::string> leased;
    for (Json job = claim(register_worker("gemini", supports_reference)); !job.is_null();
         job = claim(register_worker("gemini", supports_reference))) {
      leased.push_back(name_of.at(job.at("job_id").get<std::string>()));
    }
    return leased;
  };
  EXPECT_EQ(leased_by(false), (std::vector<std::string>{"auto-5", "gemini-5", "gemini-10", "auto-10", "gemini-20"}));
  EXPECT_EQ(leased_by(true), (std::vector<std::string>{"gemini-5-ref", "auto-20-ref"}));
}

// After LEASE_SECONDS + 1 the lease has lapsed, so the pass in the next claim requeues the job. A
// new worker then gets it with a new attempt id and attempt_count 2.
TEST_F(ClaimTest, RequeuedJobIsLeasedAfreshAndTheOldAttemptIsRefused) {
  const std::string job_id = submit();
  const WorkerSession first = register_worker();
  const std::string old_attempt = claim(first).at("attempt_id").get<std::string>();

  clock_.advance(LEASE_SECONDS + 1);  // the lease runs out long before the 600-second deadline
  const WorkerSession second = register_worker();
  const Json job = claim(second);
  ASSERT_EQ(job.at("job_id"), job_id);
  EXPECT_EQ(job.at("worker_id"), second.id);
  EXPECT_NE(job.at("attempt_id"), old_attempt);
  EXPECT_EQ(job.at("attempt_count"), 2);

  // A notice must match both the worker and the job's current attempt id.
  expect_http_error([&] { notice(first, job_id, old_attempt, "sending", random_uuid_hex()); }, 409,
                    "This attempt is no longer assigned to this worker");
  // The holder's own id with a stale attempt is refused the same way.
  expect_http_error([&] { notice(second, job_id, old_attempt, "sending"); }, 409,
                    "This attempt is no longer assigned to this worker");
  // The first worker holds nothing, and the only job is taken, so its claim answers null.
  EXPECT_TRUE(claim(first).is_null());
}

// With a random job id no row exists, so the answer is 404 rather than the attempt 409.
TEST_F(ClaimTest, UnknownJobIsRefusedByTheAttemptCheck) {
  const WorkerSession worker = register_worker();
  expect_http_error([&] { notice(worker, random_uuid_hex(), random_uuid_hex(), "sending"); }, 404, "Unknown job");
}

class HeartbeatProfilesTest : public StoreOpsTest {
 protected:
  // Creates profiles for gemini-1, gemini-2 and chatgpt-1, plus gemini-4 as a link to a folder
  // outside profiles. gemini-3 is not created, which gives the missing-folder case.
  void SetUp() override {
    QUEN_MARK_SKIP_WITHOUT_SYMLINKS();  // a linked profile folder is one of the refused cases
    fs::create_directories(dir_ / "profiles" / "gemini-1");
    fs::create_directories(dir_ / "profiles" / "gemini-2");
    fs::create_directories(dir_ / "profiles" / "chatgpt-1");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "profiles" / "gemini-4");
  }

  // Readiness is set as well, so a refused heartbeat that wrote anything would show ready in the
  // row.
  static WorkerHeartbeat reporting(const std::string& profile_id) {
    WorkerHeartbeat body;
    body.readiness = "ready";
    body.profile_id = profile_id;
    return body;
  }
};

// A heartbeat without a body answers {"status":"ok"}, moves last_seen and renews the held job's
// lease to now + 90. Readiness, phase, auth_state and the reference flag stay as the last body set
// them.
TEST_F(HeartbeatTest, WithoutBodyOnlyMovesLastSeenAndRenewsTheLease) {
  submit();
  const WorkerSession worker = register_worker("gemini", true);
  WorkerHeartbeat body;
  body.readiness = "ready";
  body.phase = "composing";
  body.auth_state = "authenticated";
  body.supports_reference_image = true;
  store_.heartbeat(worker.id, worker.token, body);
  const std::string job_id = claim(worker).at("job_id").get<std::string>();

  clock_.advance(60);
  EXPECT_EQ(store_.heartbeat(worker.id, worker.token, std::nullopt), (Json{{"status", "ok"}}));
  const Row row = worker_row(worker.id);
  EXPECT_EQ(row.at("last_seen").get<double>(), clock_.now());
  EXPECT_EQ(row.at("readiness"), "ready");
  EXPECT_EQ(row.at("phase"), "composing");
  EXPECT_EQ(row.at("auth_state"), "authenticated");
  EXPECT_EQ(row.at("supports_reference_image"), 1);
  EXPECT_EQ(job_row(job_id).at("lease_until").get<double>(), clock_.now() + 90);
}

// A body replaces every reported field, so leaving out the flag resets supports_reference_image to
// 0. Leaving out profile_id keeps the profile already bound.
TEST_F(HeartbeatProfilesTest, BodyIsWrittenAndBindsTheProfile) {
  const WorkerSession worker = register_worker("gemini", true);
  store_.heartbeat(worker.id, worker.token, reporting("gemini-1"));
  Row row = worker_row(worker.id);
  EXPECT_EQ(row.at("profile_id"), "gemini-1");
  EXPECT_EQ(row.at("readiness"), "ready");
  EXPECT_EQ(row.at("phase"), "idle");
  EXPECT_EQ(row.at("supports_reference_image"), 0);  // a body without the flag clears it

  WorkerHeartbeat without_profile;
  without_profile.readiness = "draft";
  without_profile.phase = "typing";
  without_profile.supports_reference_image = true;
  store_.heartbeat(worker.id, worker.token, without_profile);
  row = worker_row(worker.id);
  EXPECT_EQ(row.at("profile_id"), "gemini-1");
  EXPECT_EQ(row.at("readiness"), "draft");
  EXPECT_EQ(row.at("phase"), "typing");
  EXPECT_EQ(row.at("supports_reference_image"), 1);
}

// Each refused profile answers its own error and rolls back the whole heartbeat. The refused cases
// are another provider's folder, a missing folder, a linked folder, and a second profile for a
// bound worker. last_seen, readiness and the bound profile stay, and so does the lapsed job, which
// a committed pass would have requeued.
TEST_F(HeartbeatProfilesTest, RefusedProfileChangesNothing) {
  const WorkerSession bound = register_worker("gemini");
  store_.heartbeat(bound.id, bound.token, reporting("gemini-1"));
  const WorkerSession unbound = register_worker("gemini");
  // A claimed job whose lease has run out: a pass that committed would queue it again.
  const std::string job_id = submit();
  claim(unbound);
  const double seen_at = clock_.now();
  clock_.advance(LEASE_SECONDS + 5);

  struct Case {
    const char* name;
    const WorkerSession& worker;
    std::string profile_id;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"another provider's profile", unbound, "chatgpt-1", 400, "Unknown profile or wrong provider"},
      {"no such folder", unbound, "gemini-3", 400, "Unknown profile or wrong provider"},
      {"a link leading out of the profile root", unbound, "gemini-4", 400, "Unknown profile or wrong provider"},
      {"bound to another profile", bound, "gemini-2", 409, "Worker already belongs to another profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_http_error([&] { store_.heartbeat(c.worker.id, c.worker.token, reporting(c.profile_id)); }, c.status,
                      c.detail);
    const Row row = worker_row(c.worker.id);
    EXPECT_EQ(row.at("last_seen").get<double>(), seen_at);
    // The bound worker reported ready when it bound gemini-1; the unbound worker never sent a
    // body.
    EXPECT_EQ(row.at("readiness"), &c.worker == &bound ? "ready" : "unknown");
  }
  // A worker that never bound a profile reads as an empty string.
  EXPECT_EQ(worker_row(unbound.id).at("profile_id"), "");
  EXPECT_EQ(worker_row(bound.id).at("profile_id"), "gemini-1");
  EXPECT_EQ(job_row(job_id).at("status"), "claimed");
}

// Thirty seconds on, a heartbeat without a body moves the sending and waiting_image leases to now
// + 90. The needs_attention lease stays where it was before the advance.
TEST_F(HeartbeatTest, RenewsLiveJobsButNotOneThatNeedsAttention) {
  const HeldJob sending = held_job("sending");
  const HeldJob waiting = held_job("waiting_image");
  const HeldJob attention = held_job("needs_attention");
  const double attention_lease = job_row(attention.job_id).at("lease_until").get<double>();
  clock_.advance(30);
  for (const HeldJob* held : {&sending, &waiting, &attention}) {
    store_.heartbeat(held->worker.id, held->worker.token, std::nullopt);
  }
  EXPECT_EQ(job_row(sending.job_id).at("lease_until").get<double>(), clock_.now() + 90);
  EXPECT_EQ(job_row(waiting.job_id).at("lease_until").get<double>(), clock_.now() + 90);
  EXPECT_EQ(job_row(attention.job_id).at("lease_until").get<double>(), attention_lease);
}

// At exactly LEASE_SECONDS the lease has ended. The pass inside the heartbeat marks the sending
// job needs_attention with submission_unknown instead of renewing it, and the lease value is left
// as it was.
TEST_F(HeartbeatTest, LateHeartbeatDoesNotSaveASendingJob) {
  const HeldJob held = held_job("sending");
  const double lease = job_row(held.job_id).at("lease_until").get<double>();
  clock_.advance(LEASE_SECONDS);  // lease_until <= now, deadline still ahead
  store_.heartbeat(held.worker.id, held.worker.token, std::nullopt);
  const Row row = job_row(held.job_id);
  EXPECT_EQ(row.at("status"), "needs_attention");
  EXPECT_EQ(row.at("error_type"), "submission_unknown");
  EXPECT_EQ(row.at("lease_until").get<double>(), lease);
}

// Disconnect zeroes last_seen and last_poll but leaves the job claimed with its lease, and the
// token stays valid. The same worker can claim again and gets its job back, which sets last_poll
// to now.
TEST_F(DisconnectTest, ShowsTheWorkerOfflineAndKeepsItsLeaseAndSession) {
  const HeldJob held = held_job("claimed");
  const double lease = job_row(held.job_id).at("lease_until").get<double>();
  clock_.advance(10);
  EXPECT_EQ(store_.disconnect(held.worker.id, held.worker.token), (Json{{"status", "disconnected"}}));
  const Row row = worker_row(held.worker.id);
  EXPECT_EQ(row.at("last_seen").get<double>(), 0.0);
  EXPECT_EQ(row.at("last_poll").get<double>(), 0.0);
  EXPECT_EQ(job_row(held.job_id).at("lease_until").get<double>(), lease);
  EXPECT_EQ(job_row(held.job_id).at("status"), "claimed");

  EXPECT_EQ(claim(held.worker).at("job_id"), held.job_id);
  EXPECT_EQ(worker_row(held.worker.id).at("last_poll").get<double>(), clock_.now());
}

}  // namespace
}  // namespace quen_mark::testing
