/*
 * Exercises JobStore::create and get on a fresh state folder, with a fake clock that starts at
 * SUBMISSION_CLOCK_START. The tests cover idempotency-key bounds, blank prompts, repeats of one
 * key, the queue limit, reference-image storage and the expiry pass that runs during a submission.
 * The fixture reads and writes the jobs table directly through store_.transaction, so tests can
 * set statuses or plant rows with testing::insert_job without using the store's operations. Key,
 * prompt and reference checks refuse before the transaction opens; the pass, the key lookup and
 * the queue limit run inside it and are undone by a refusal there.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/job_store/table_rows.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/temp_dir.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

constexpr double SUBMISSION_CLOCK_START = 2'000'000.0;

// A minimal valid request: aspect ratio, project and timeout are left out, so the store's defaults
// appear in the answer as 16:9, default and 600.
NewJob job(const std::string& prompt = "a red fox") {
  NewJob data;
  data.prompt = prompt;
  data.provider = "gemini";
  data.scene_id = "scene-1";
  return data;
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// The status of the HTTP error `action` raises, or 0 when it raises none.
template <class Action>
int refusal_status(Action&& action, std::string* detail = nullptr) {
  // Only HttpError is caught; any other exception propagates and fails the test rather than
  // counting as a refusal.
  try {
    action();
    return 0;
  } catch (const HttpError& error) {
    if (detail != nullptr) *detail = error.detail();
    return error.status();
  }
}

class SubmissionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ and clock_ exist before store_ is constructed
  // with them.
  SubmissionTest() : clock_(SUBMISSION_CLOCK_START), store_(temp_.path(), clock_) {}

  // Counts every row whatever its status, so rows planted by fill are included.
  std::int64_t count_rows() {
    return store_.transaction(
        [](Db& db) { return db.query_one("SELECT COUNT(*) AS n FROM jobs")->at("n").get<std::int64_t>(); });
  }
  Row row(const std::string& id) {
    return store_.transaction([&](Db& db) { return *db.query_one("SELECT * FROM jobs WHERE id = ?", {id}); });
  }
  void set_status(const std::string& id, const std::string& status) {
    store_.transaction(
        [&](Db& db) { db.execute("UPDATE jobs SET status = ? WHERE id = ?", {status, id}); });
  }
  // `count` jobs in `status`, with a lease and deadline far enough ahead that the pass keeps them.
  void fill(int count, const std::string& status) {
    store_.transaction([&](Db& db) {
      for (int i = 0; i < count; ++i) {
        // Ten thousand seconds covers both the deadline and the lease, so a pass at the current
        // time neither fails nor requeues these rows.
        const double far = clock_.now() + 10'000;
        // Ids are the status plus an index, e.g. queued-0, and insert_job derives the key
        // key-queued-0, so ids and keys stay distinct across fills of different statuses.
        testing::insert_job(db, {.id = status + "-" + std::to_string(i), .status = status, .created_at = clock_.now(),
                                 .updated_at = clock_.now(), .deadline = far, .lease_until = far});
      }
    });
  }

  TempDir temp_;
  FakeClock clock_;
  JobStore store_;
};

// The id is 32 lowercase hex digits. The dump pins the answer's member order and every default,
// and the deadline is created_at + 600 = 2000600.0.
TEST_F(SubmissionTest, NewJobIsQueuedWithItsCanonicalRequest) {
  Json record = store_.create(job(), std::string("key-1"));
  const std::string id = record["job_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(record.dump(),
            R"({"job_id":")" + id +
                R"(","status":"queued","aspect_ratio":"16:9","project_id":"default","prompt":"a red fox",)"
                R"("provider":"gemini","scene_id":"scene-1","timeout_seconds":600,"created_at":2000000.0,)"
                R"("updated_at":2000000.0,"deadline":2000600.0,"worker_id":null,"attempt_id":null,"error":null,)"
                R"("attempt_count":0,"submission_status":"pending","error_type":null,"image_url":null,)"
                R"("image_sha256":null,"delivery_status":"pending","consumed_at":null})");

  // The stored request is the canonical text the idempotency check compares: keys in alphabetical
  // order, defaults filled in, and ", " and ": " separators. request_hash is the digest of exactly
  // this text.
  Row stored = row(id);
  const std::string canonical =
      R"({"aspect_ratio": "16:9", "project_id": "default", "prompt": "a red fox", "provider": "gemini", )"
      R"("scene_id": "scene-1", "timeout_seconds": 600})";
  EXPECT_EQ(stored["request_json"], canonical);
  EXPECT_EQ(stored["request_hash"], digest(canonical));
  EXPECT_EQ(stored["idempotency_key"], "key-1");
  EXPECT_EQ(stored["provider"], "gemini");
  // A queued job holds no lease yet.
  EXPECT_TRUE(stored["lease_until"].is_null());
  EXPECT_EQ(store_.get(id), record);
}

// Lengths count characters, not bytes: 200 two-byte characters (400 bytes) pass and 201 fail. A
// key of white space alone is accepted, but an empty or absent key gets the same 400 as an
// over-long one.
TEST_F(SubmissionTest, IdempotencyKeyBounds) {
  struct Case {
    const char* name;
    OptionalText key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"200 characters", repeat("k", 200), true},
      {"200 two-byte characters", repeat("\xC3\xA9", 200), true},
      {"spaces only", std::string("   "), true},
      {"201 characters", repeat("k", 201), false},
      {"201 two-byte characters", repeat("\xC3\xA9", 201), false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    const int status = refusal_status([&] { store_.create(job(), c.key); }, &detail);
    if (c.accepted) {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(detail, "A stable Idempotency-Key (1-200 characters) is required");
    }
  }
}

TEST_F(SubmissionTest, BlankPromptsAreRefusedAfterTheKeyCheck) {
  // Tested before the prompt: both faults answer the key's 400.
  EXPECT_EQ(refusal_status([&] { store_.create(job("   "), std::nullopt); }), 400);

  // Each entry is made only of white-space characters, some of them multi-byte. Once a valid key
  // is given, each must be refused with 422.
  const std::vector<std::string> blank = {
      " ", "   \t", "\n\r\n", "\xC2\xA0\xC2\xA0",  // no-break spaces
      "\xE2\x80\xA8\xE3\x80\x80\xC2\x85\x1C\x0B\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"};
  for (const auto& prompt : blank) {
    SCOPED_TRACE(Json(prompt).dump());
    std::string detail;
    EXPECT_EQ(refusal_status([&] { store_.create(job(prompt), std::string("k")); }, &detail), 422);
    EXPECT_EQ(detail, "Prompt cannot be blank");
  }
  // A zero-width space is no white space; surrounding white space is kept as sent.
  Json zero_width = store_.create(job("\xE2\x80\x8B"), std::string("zw"));
  EXPECT_EQ(zero_width["prompt"], "\xE2\x80\x8B");
  Json padded = store_.create(job("\n  fox \xC2\xA0"), std::string("padded"));
  EXPECT_EQ(padded["prompt"], "\n  fox \xC2\xA0");
  // Only the two accepted prompts were stored; every refusal left no row.
  EXPECT_EQ(count_rows(), 2);
}

// set_status changes the row behind the store's back. A repeat with the same key and identical
// input answers the stored job as it now stands, even after it finished or was cancelled.
TEST_F(SubmissionTest, SameKeyAndInputAnswersTheExistingJobWhateverItsState) {
  Json first = store_.create(job(), std::string("again"));
  const std::string id = first["job_id"];
  for (const char* status : {"queued", "failed", "cancelled", "succeeded"}) {
    SCOPED_TRACE(status);
    set_status(id, status);
    Json repeated = store_.create(job(), std::string("again"));
    EXPECT_EQ(repeated["job_id"], id);
    EXPECT_EQ(repeated["status"], status);
  }
  // With QUEUE_LIMIT live jobs planted, a new job would be refused, but the repeat still answers
  // because it inserts nothing.
  fill(static_cast<int>(QUEUE_LIMIT), "queued");
  EXPECT_EQ(store_.create(job(), std::string("again"))["job_id"], id);  // no queue test for a repeat
  // The original row plus the planted ones; the repeats added none.
  EXPECT_EQ(count_rows(), 1 + QUEUE_LIMIT);
}

// Keys are compared on the canonical request, so omitted fields and fields sent with their default
// values match. Here the timeout even arrives as the string "600" and still matches.
TEST_F(SubmissionTest, LeftOutDefaultsAndSentDefaultsAreTheSameInput) {
  const NewJob left_out =
      parse_record<NewJob>(Json::parse(R"({"prompt":"p","provider":"auto","scene_id":"s"})"));
  const NewJob sent = parse_record<NewJob>(Json::parse(
      R"({"prompt":"p","provider":"auto","scene_id":"s","project_id":"default","aspect_ratio":"16:9",)"
      R"("timeout_seconds":"600","reference_image":null})"));
  Json first = store_.create(left_out, std::string("k"));
  Json second = store_.create(sent, std::string("k"));
  EXPECT_EQ(first["job_id"], second["job_id"]);
  EXPECT_EQ(count_rows(), 1);
}

// Changing any single field (prompt, aspect ratio or timeout) makes the canonical request differ,
// so reusing the key answers 409.
TEST_F(SubmissionTest, SameKeyWithOtherInputIsRefused) {
  store_.create(job(), std::string("k"));
  NewJob other_prompt = job("another prompt");
  NewJob other_ratio = job();
  other_ratio.aspect_ratio = "1:1";
  NewJob other_timeout = job();
  other_timeout.timeout_seconds = 601;
  NewJob key_case = job();
  for (const NewJob* changed : {&other_prompt, &other_ratio, &other_timeout}) {
    std::string detail;
    EXPECT_EQ(refusal_status([&] { store_.create(*changed, std::string("k")); }, &detail), 409);
    EXPECT_EQ(detail, "Idempotency-Key was already used with different input");
  }
  // Keys are compared exactly: another letter case is another key.
  EXPECT_EQ(refusal_status([&] { store_.create(key_case, std::string("K")); }), 0);
  // The first job plus the one under key "K"; the 409 refusals inserted nothing.
  EXPECT_EQ(count_rows(), 2);
}

// Only queued, claimed, sending and waiting_image rows count: 400 + 200 + 200 + 199 = 999, so one
// more job fits. With that job the count is 1000, and the next submission gets 429. The 1000
// needs_attention and 500 failed rows are ignored.
TEST_F(SubmissionTest, QueueLimitCountsOnlyLiveAndQueuedJobs) {
  fill(1000, "needs_attention");
  fill(500, "failed");
  fill(400, "queued");
  fill(200, "claimed");
  fill(200, "sending");
  fill(199, "waiting_image");
  EXPECT_EQ(refusal_status([&] { store_.create(job(), std::string("999th")); }), 0);  // 999 counted

  std::string detail;
  EXPECT_EQ(refusal_status([&] { store_.create(job(), std::string("1000th")); }, &detail), 429);
  EXPECT_EQ(detail, "Image queue is full");
}

// After 600 seconds the queued job is at its deadline. Because the pass runs before the key
// lookup, the repeat sees the job already failed with pre_send_timeout rather than queued.
TEST_F(SubmissionTest, PassRunsBeforeTheKeyLookup) {
  Json first = store_.create(job(), std::string("k"));
  clock_.advance(600);
  Json repeated = store_.create(job(), std::string("k"));
  EXPECT_EQ(repeated["job_id"], first["job_id"]);
  EXPECT_EQ(repeated["status"], "failed");
  EXPECT_EQ(repeated["error_type"], "pre_send_timeout");
}

TEST_F(SubmissionTest, RefusalInsideTheTransactionLeavesNoTraceOfThePass) {
  Json late = store_.create(job(), std::string("late"));
  testing::write_file(temp_ / "images/old/a.png", "picture");
  // Both updated_at and deadline sit 600 seconds before the start, so after the advance they lie
  // 1200 seconds back.
  testing::insert_job(store_, {.id = "old", .status = "succeeded", .created_at = 0, .updated_at = clock_.now() - 600,
                                .deadline = clock_.now() - 600, .image_path = std::string("images/old/a.png"),
                                .artifact_status = "available"});
  clock_.advance(600);  // `late` is now past its deadline, the picture past its time

  // The 409 rolls back the whole transaction, including the pass's row changes. A file the pass
  // removed on disk is not restored.
  EXPECT_EQ(refusal_status([&] { store_.create(job("changed"), std::string("late")); }), 409);
  EXPECT_EQ(row(late["job_id"])["status"], "queued");
  EXPECT_EQ(row("old")["artifact_status"], "available");
  EXPECT_FALSE(fs::exists(temp_ / "images/old/a.png"));  // deleted files stay deleted
}

// A bad reference, a blank prompt and a missing key are each refused before the transaction opens,
// so the overdue job is still queued afterwards.
TEST_F(SubmissionTest, RefusalsBeforeTheTransactionDoNotRunThePass) {
  Json late = store_.create(job(), std::string("late"));
  clock_.advance(600);
  NewJob bad_reference = job();
  bad_reference.reference_image = ReferenceImage{"bad picture"};
  EXPECT_EQ(refusal_status([&] { store_.create(bad_reference, std::string("r")); }), 422);
  EXPECT_EQ(refusal_status([&] { store_.create(job(" "), std::string("r")); }), 422);
  EXPECT_EQ(refusal_status([&] { store_.create(job(), std::nullopt); }), 400);
  EXPECT_EQ(row(late["job_id"])["status"], "queued");
}

// Reference files are named by SHA-256 and extension, so two jobs with the same picture share one
// file, references/<sha>.png, and report the same metadata.
TEST_F(SubmissionTest, JobsWithTheSamePictureShareOneReferenceFile) {
  const std::string picture = testing::make_png(40, 40);
  NewJob with_reference = job();
  with_reference.reference_image = ReferenceImage{base64_encode(picture)};
  Json first = store_.create(with_reference, std::string("one"));
  NewJob second_job = with_reference;
  second_job.prompt = "another prompt";
  Json second = store_.create(second_job, std::string("two"));

  const std::string sha = sha256_hex(picture);
  EXPECT_EQ(first["reference_image"], second["reference_image"]);
  EXPECT_EQ(first["reference_image"]["sha256"], sha);
  EXPECT_EQ(first["reference_image"]["size_bytes"], picture.size());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(temp_ / "references")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), sha + ".png");
  EXPECT_TRUE(testing::read_file(files[0]) == picture);

  // The same key without the picture is other input.
  EXPECT_EQ(refusal_status([&] { store_.create(job(), std::string("one")); }), 409);
  // The canonical request records the reference by its metadata (extension, mime type, sha256 and
  // size), sorted after provider.
  const std::string canonical = row(first["job_id"])["request_json"];
  EXPECT_NE(canonical.find(R"("provider": "gemini", "reference_image": {"extension": "png", )"
                           R"("mime_type": "image/png", "sha256": ")" + sha + R"(", "size_bytes": )"),
            std::string::npos);
}

// Claims the job by hand with a lease ending exactly 90 seconds later. After advancing 90 seconds,
// the pass inside get requeues the job, clearing worker_id but keeping attempt_count at 1.
TEST_F(SubmissionTest, GetAnswersTheJobAsThePassLeftItOr404) {
  Json created = store_.create(job(), std::string("k"));
  const std::string id = created["job_id"];
  store_.transaction([&](Db& db) {
    db.execute("UPDATE jobs SET status = 'claimed', worker_id = 'w', attempt_id = 'a', lease_until = ?, "
               "attempt_count = 1 WHERE id = ?",
               {clock_.now() + 90, id});
  });
  clock_.advance(90);
  Json read = store_.get(id);
  EXPECT_EQ(read["status"], "queued");
  EXPECT_TRUE(read["worker_id"].is_null());
  EXPECT_EQ(read["attempt_count"], 1);

  std::string detail;
  // A well-formed id with no row gets 404.
  EXPECT_EQ(refusal_status([&] { store_.get("0123456789abcdef0123456789abcdef"); }, &detail), 404);
  EXPECT_EQ(detail, "Unknown job");
}

// Sixteen threads submit the same key and input at once. Every thread gets the same job id and the
// table ends with one row, so concurrent creates of one key insert once.
TEST(SubmissionConcurrency, SameKeyFromManyThreadsInsertsOneJob) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock(SUBMISSION_CLOCK_START));
  constexpr int THREADS = 16;
  std::vector<std::string> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] { ids[t] = store.create(job(), std::string("shared-key"))["job_id"]; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  const auto rows = store.transaction(
      [](Db& db) { return db.query_one("SELECT COUNT(*) AS n FROM jobs")->at("n").get<std::int64_t>(); });
  EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace quen_mark
