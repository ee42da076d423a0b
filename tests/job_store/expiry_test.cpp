/*
 * Tests the expiry pass that store_.expire runs inside one transaction. It covers timed status
 * changes, the removal of result images 600 seconds after completion behind a clean-up gate that
 * opens every 30 seconds, the keeping of image paths inside the images folder, and the removal of
 * reference images once only final jobs name them. The ExpiryTest fixture owns a temp folder, a
 * fake clock starting at T0 and a JobStore built on both, declared in that order so they exist
 * before the store. Rows are planted directly with insert_job, so any state can be set up. Each
 * test sets the clock, plants rows and files, runs a pass, and reads rows and files back.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/job_store/table_rows.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/symlinks.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::PlantedJob;
using testing::PLAIN_REQUEST;
using testing::TempDir;

// The fake clock's start, from which these tests count the 30-second clean-up intervals.
constexpr double T0 = testing::FAKE_CLOCK_START;

// Wraps a literal as std::string so the PlantedJob fields of SqlValue or optional type receive
// text.
std::string text(const char* value) { return value; }

class ExpiryTest : public ::testing::Test {
 protected:
  ExpiryTest() : clock_(T0), store_(temp_.path(), clock_) {}

  void add(const PlantedJob& row) { testing::insert_job(store_, row); }
  // Dereferences query_one's result, so the id must already exist.
  Row row(const std::string& id) {
    return store_.transaction([&](Db& db) { return *db.query_one("SELECT * FROM jobs WHERE id = ?", {id}); });
  }
  // One operation that runs nothing but the pass.
  void pass() {
    store_.transaction([&](Db& db) { store_.expire(db); });
  }
  // Turns one pass into an HTTP status: 200 when it completes, otherwise the status of the
  // HttpError thrown.
  int pass_status() {
    try {
      pass();
      return 200;
    } catch (const HttpError& error) {
      return error.status();
    }
  }
  // A succeeded job whose result image is on disk at images/<id>/<attempt>.png.
  fs::path add_image(const std::string& id, double completed_at) {
    // The row stores this relative path. updated_at is set to completed_at, which is the time the
    // 600-second image lifetime counts from.
    const std::string relative = "images/" + id + "/a1.png";
    testing::write_file(temp_ / relative, "picture");
    PlantedJob job{.id = id, .status = "succeeded", .updated_at = completed_at, .attempt_id = text("a1"),
               .image_path = relative, .image_sha256 = text("sha"), .artifact_status = "available",
               .submission_status = "completed"};
    add(job);
    return temp_ / relative;
  }
  // The pass has already run its clean-up at T0, so the gate is measured from there.
  void open_gate_at_t0() {
    // Sets the clock to T0 and runs one pass, so the last clean-up is recorded at T0 and the next
    // can run from T0+30.
    clock_.set(T0);
    pass();
  }

  TempDir temp_;
  FakeClock clock_;
  JobStore store_;
};

// Every row is checked after one pass at now = T0+1000. The bounds are inclusive: a lease_until
// equal to now counts as run out, a deadline equal to now counts as past, and needs_attention
// lasting 180 seconds fails while 179.9 seconds stays. updated_at moves to now only when the
// status changed; deadline and attempt_count never move.
TEST_F(ExpiryTest, TimedStatusChanges) {
  const double now = T0 + 1000;
  // keeps_worker is false for the requeued claimed row and for rows that never had a worker.
  struct Case {
    PlantedJob row;
    std::string status;
    SqlValue error_type;
    std::string submission_status;
    bool keeps_worker;
  };
  std::vector<Case> cases = {
      // Lease lost before sending: back to the queue, worker and attempt released.
      {{.id = "claimed-lease-out", .status = "claimed", .deadline = now + 1, .worker_id = text("w"),
        .attempt_id = text("a"), .lease_until = now, .submission_status = "preparing", .attempt_count = 3},
       "queued", nullptr, "pending", false},
      {{.id = "claimed-lease-ahead", .status = "claimed", .deadline = now + 1, .worker_id = text("w"),
        .attempt_id = text("a"), .lease_until = now + 0.5, .submission_status = "preparing"},
       "claimed", nullptr, "preparing", true},
      {{.id = "claimed-no-lease", .status = "claimed", .deadline = now + 1, .worker_id = text("w"),
        .submission_status = "preparing"},
       "claimed", nullptr, "preparing", true},
      // Lease and deadline both out: not re-queued, failed before sending.
      {{.id = "claimed-both-out", .status = "claimed", .deadline = now, .worker_id = text("w"),
        .attempt_id = text("a"), .lease_until = now - 1, .submission_status = "preparing"},
       "failed", text("pre_send_timeout"), "not_sent", true},
      {{.id = "sending-lease-out", .status = "sending", .deadline = now + 1, .worker_id = text("w"),
        .attempt_id = text("a"), .lease_until = now, .submission_status = "submitting"},
       "needs_attention", text("submission_unknown"), "unknown", true},
      // Deadline past: moved to attention and failed by the next step of the same pass.
      {{.id = "sending-deadline-out", .status = "sending", .deadline = now, .worker_id = text("w"),
        .attempt_id = text("a"), .lease_until = now + 50, .submission_status = "submitting"},
       "failed", text("attention_timeout"), "failed", true},
      {{.id = "attention-180s", .status = "needs_attention", .updated_at = now - 180, .deadline = now + 100,
        .worker_id = text("w"), .submission_status = "unknown"},
       "failed", text("attention_timeout"), "failed", true},
      {{.id = "attention-179s", .status = "needs_attention", .updated_at = now - 179.9, .deadline = now + 100,
        .worker_id = text("w"), .submission_status = "unknown"},
       "needs_attention", nullptr, "unknown", true},
      {{.id = "attention-deadline", .status = "needs_attention", .updated_at = now - 1, .deadline = now,
        .worker_id = text("w"), .submission_status = "unknown"},
       "failed", text("attention_timeout"), "failed", true},
      {{.id = "waiting-deadline", .status = "waiting_image", .deadline = now, .worker_id = text("w"),
        .lease_until = now - 500, .submission_status = "generating"},
       "failed", text("generation_timeout"), "failed", true},
      {{.id = "waiting-ahead", .status = "waiting_image", .deadline = now + 0.1, .worker_id = text("w"),
        .lease_until = now - 500, .submission_status = "generating"},
       "waiting_image", nullptr, "generating", true},
      {{.id = "queued-deadline", .status = "queued", .deadline = now}, "failed", text("pre_send_timeout"),
       "not_sent", false},
      {{.id = "queued-ahead", .status = "queued", .deadline = now + 0.1}, "queued", nullptr, "pending", false},
      {{.id = "failed-stays", .status = "failed", .deadline = now - 900, .submission_status = "failed"},
       "failed", nullptr, "failed", false},
      {{.id = "cancelled-stays", .status = "cancelled", .deadline = now - 900, .submission_status = "cancelled"},
       "cancelled", nullptr, "cancelled", false},
  };
  // The error text the store must write for each error_type the pass sets.
  const std::map<std::string, std::string> texts = {
      {"submission_unknown", "Browser stopped responding while Send was uncertain. Do not resend blindly."},
      {"attention_timeout", "No confirmed result within 180 seconds; the worker was released."},
      {"generation_timeout", "Provider returned no image within 180 seconds."},
      {"pre_send_timeout", "Deadline expired before sending"}};
  const auto expect_outcome = [&](const Case& c) {
    SCOPED_TRACE(c.row.id);
    Row after = row(c.row.id);
    EXPECT_EQ(after["status"], c.status);
    EXPECT_EQ(after["submission_status"], c.submission_status);
    // An unchanged status must leave updated_at as planted. For example, claimed-lease-ahead keeps
    // its original value, while claimed-lease-out gets now.
    const bool changed = c.status != c.row.status;
    EXPECT_EQ(after["updated_at"], changed ? now : c.row.updated_at);
    EXPECT_EQ(after["deadline"], c.row.deadline);
    EXPECT_EQ(after["attempt_count"], c.row.attempt_count);
    if (const auto* type = std::get_if<std::string>(&c.error_type)) {
      EXPECT_EQ(after["error_type"], *type);
      EXPECT_EQ(after["error"], texts.at(*type));
    } else {
      EXPECT_TRUE(after["error_type"].is_null());
      EXPECT_TRUE(after["error"].is_null());
    }
    if (c.keeps_worker) {
      EXPECT_EQ(after["worker_id"], "w");
    } else if (c.row.status == "claimed") {
      EXPECT_TRUE(after["worker_id"].is_null());
      EXPECT_TRUE(after["attempt_id"].is_null());
      EXPECT_TRUE(after["lease_until"].is_null());
    }
  };

  clock_.set(now);
  for (const auto& c : cases) add(c.row);
  pass();
  for (const auto& c : cases) expect_outcome(c);

  // Each row alone: the pass must see every kind of due row without another one to set it off.
  for (const auto& c : cases) {
    // Clears the table so only the current case's row is there.
    store_.transaction([](Db& db) { db.exec("DELETE FROM jobs"); });
    add(c.row);
    pass();
    expect_outcome(c);
  }
}

// The gate last ran at T0 and now is T0+30, so the clean-up runs. The row completed at now-600
// reaches exactly 600 seconds and expires, while the one at now-599.9 is kept.
TEST_F(ExpiryTest, ResultImageExpiresAtExactly600Seconds) {
  open_gate_at_t0();
  const double now = T0 + 30;
  const fs::path due = add_image("due", now - 600);
  const fs::path young = add_image("young", now - 599.9);
  clock_.set(now);
  pass();

  EXPECT_FALSE(fs::exists(due));
  // The job folder goes but images itself stays. The row keeps its status and sha256, loses
  // image_path, and get reports image_url as null.
  EXPECT_FALSE(fs::exists(due.parent_path()));
  EXPECT_TRUE(fs::exists(temp_ / "images"));
  Row expired = row("due");
  EXPECT_EQ(expired["status"], "succeeded");
  EXPECT_EQ(expired["artifact_status"], "expired");
  EXPECT_TRUE(expired["image_path"].is_null());
  EXPECT_EQ(expired["image_sha256"], "sha");
  EXPECT_EQ(expired["updated_at"], now);
  EXPECT_EQ(store_.get("due")["image_url"], nullptr);

  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(row("young")["artifact_status"], "available");
}

// Every image is planted 10000 seconds old, so only the gate decides whether the clean-up runs.
TEST_F(ExpiryTest, CleanupGateOpensEvery30SecondsAndWhenTheClockGoesBack) {
  open_gate_at_t0();
  auto image_removed_at = [&](const std::string& id, double when) {
    const fs::path file = add_image(id, when - 10'000);
    clock_.set(when);
    pass();
    return !fs::exists(file);
  };
  // The pass at T0+29.9 is 0.1 seconds short of the interval, so nothing is removed.
  EXPECT_FALSE(image_removed_at("at-29.9", T0 + 29.9));
  EXPECT_TRUE(image_removed_at("at-30", T0 + 30));  // the gate now counts from T0 + 30
  // Back before the last clean-up: it runs at once and the gate counts from the earlier time.
  EXPECT_TRUE(image_removed_at("back", T0 + 10));
  EXPECT_FALSE(image_removed_at("at-39", T0 + 39));
  EXPECT_TRUE(image_removed_at("at-40", T0 + 40));
}

// A new store has no recorded clean-up, so its first pass runs one. The image completed at T0-600
// is exactly 600 seconds old at T0.
TEST_F(ExpiryTest, FirstPassAfterConstructionRunsTheCleanup) {
  const fs::path file = add_image("old", T0 - 600);
  pass();
  EXPECT_FALSE(fs::exists(file));
}

// An empty image_path is treated as naming no file. The row is expired and its path cleared, and
// nothing under images is deleted.
TEST_F(ExpiryTest, EmptyImagePathIsMarkedExpiredWithoutTouchingFiles) {
  testing::write_file(temp_ / "images/keep.png", "x");
  add({.id = "empty", .status = "succeeded", .updated_at = T0 - 700, .image_path = text(""),
       .artifact_status = "available"});
  pass();
  Row after = row("empty");
  EXPECT_EQ(after["artifact_status"], "expired");
  EXPECT_TRUE(after["image_path"].is_null());
  EXPECT_TRUE(fs::exists(temp_ / "images/keep.png"));
}

// A row whose file is gone is still expired, and the empty folder its path points into is removed.
TEST_F(ExpiryTest, MissingFileIsMarkedExpiredAndItsEmptyFolderRemoved) {
  fs::create_directories(temp_ / "images/gone");
  add({.id = "gone", .status = "succeeded", .updated_at = T0 - 700, .image_path = text("images/gone/a.png"),
       .artifact_status = "available"});
  pass();
  EXPECT_EQ(row("gone")["artifact_status"], "expired");
  EXPECT_FALSE(fs::exists(temp_ / "images/gone"));
}

// Only the image is deleted. The job folder stays because it still holds another file, yet the row
// is expired.
TEST_F(ExpiryTest, JobFolderHoldingAnotherFileStays) {
  const fs::path image = add_image("busy", T0 - 600);
  testing::write_file(image.parent_path() / "upload.tmp", "partial");
  pass();
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(image.parent_path() / "upload.tmp"));
  EXPECT_EQ(row("busy")["artifact_status"], "expired");
}

// Each image_path is resolved against the store root, with absolute paths taken as they are, and
// with dots and links followed. It is served only if the result lies below images. The alias
// folder leads back inside and is accepted; link-out leads outside and is refused. images itself,
// and any path that collapses to it, is refused, and imagesX shares only a name prefix.
TEST_F(ExpiryTest, ArtifactTargetStaysInsideTheImagesFolder) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  fs::create_directories(temp_ / "outside");
  fs::create_directories(temp_ / "images");
  fs::create_directory_symlink(temp_ / "outside", temp_ / "images/link-out");
  fs::create_directory_symlink(temp_ / "images", temp_ / "images-alias");
  const std::string elsewhere = (temp_ / "outside/x.png").string();
  const std::string inside_absolute = (temp_ / "images/j/a.png").string();

  struct Case {
    std::string image_path;
    std::optional<fs::path> target;  // none: refused
  };
  const std::vector<Case> cases = {
      {"images/j/a.png", temp_ / "images/j/a.png"},
      {inside_absolute, temp_ / "images/j/a.png"},
      {"images/j/../k/./a.png", temp_ / "images/k/a.png"},
      {"images-alias/j/a.png", temp_ / "images/j/a.png"},
      {"../x.png", std::nullopt},
      {"images/../jobs.sqlite3", std::nullopt},
      {elsewhere, std::nullopt},
      {"images/link-out/x.png", std::nullopt},
      {"images", std::nullopt},
      {"images/", std::nullopt},
      {"images/.", std::nullopt},
      {"images/j/..", std::nullopt},
      {"imagesX/a.png", std::nullopt},
  };
  // Each path as a succeeded job's result image, asked for as a client would.
  const auto delivered = [&](const std::string& id, const SqlValue& image_path) {
    // Every case plants a fresh succeeded row, so the ids must differ (see the counter below).
    add({.id = id, .status = "succeeded", .attempt_id = text("a1"), .image_path = image_path,
         .image_sha256 = text("sha"), .artifact_status = "available", .submission_status = "completed"});
    return store_.image(id);
  };
  const auto expect_refusal = [&](const std::string& id, const SqlValue& image_path, int status,
                                  const std::string& detail) {
    try {
      delivered(id, image_path);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.detail(), detail);
    }
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_path);
    const std::string id = "case-" + std::to_string(n++);
    if (c.target) {
      // The target file is written first because a path that resolves inside images but names no
      // file answers 404, not the 200 expected here.
      testing::write_file(*c.target, "picture");
      EXPECT_EQ(delivered(id, c.image_path), *c.target);
    } else {
      expect_refusal(id, c.image_path, 409, "Image artifact path is invalid");
    }
  }
  // No path names no file.
  expect_refusal("null-path", nullptr, 404, "Image artifact is missing");
  // An empty string is treated like null: 404, not the 409 an invalid path gets.
  expect_refusal("empty-path", std::string(), 404, "Image artifact is missing");
}

// A row whose picture lies outside `images` (a path climbing out, a link planted at its job folder)
// was never deliverable. Its file is left alone; the row expires with the others, and neither the
// clean-up nor the operation that runs it stops on it.
TEST_F(ExpiryTest, ImagePathLeadingOutExpiresWithoutTouchingTheFileAndThePassGoesOn) {
  testing::write_file(temp_ / "outside/x.png", "not ours");
  add({.id = "escape", .status = "succeeded", .updated_at = T0 - 700, .image_path = text("../outside/x.png"),
       .artifact_status = "available"});
  bool linked = false;
#ifndef _WIN32  // MinGW's std::filesystem cannot make links
  testing::write_file(temp_ / "elsewhere/a1.png", "not ours either");
  fs::create_directories(temp_ / "images");
  fs::create_directory_symlink(temp_ / "elsewhere", temp_ / "images/linked");
  add({.id = "linked", .status = "succeeded", .updated_at = T0 - 700, .image_path = text("images/linked/a1.png"),
       .artifact_status = "available"});
  linked = true;
#endif
  // An ordinary old image and an overdue queued job show that the rest of the pass ran despite the
  // escaping rows.
  const fs::path kept_too_long = add_image("ordinary", T0 - 700);
  // With the deadline equal to T0, the queued job is due at this pass.
  add({.id = "late", .status = "queued", .deadline = T0});

  EXPECT_EQ(pass_status(), 200);
  EXPECT_EQ(testing::read_file(temp_ / "outside/x.png"), "not ours");
  EXPECT_EQ(row("escape")["artifact_status"], "expired");
  EXPECT_TRUE(row("escape")["image_path"].is_null());
  if (linked) {
    EXPECT_EQ(testing::read_file(temp_ / "elsewhere/a1.png"), "not ours either");
    EXPECT_EQ(row("linked")["artifact_status"], "expired");
  }
  EXPECT_FALSE(fs::exists(kept_too_long));
  EXPECT_EQ(row("ordinary")["artifact_status"], "expired");
  EXPECT_EQ(row("late")["status"], "failed");
}

// The clean-up's failure throws 500 and rolls back the whole transaction, so late stays queued
// even though its deadline has passed, and stuck stays available.
TEST_F(ExpiryTest, UndeletableImageFailsOneOperationThenTheIntervalSucceeds) {
  // A non-empty directory where the image should be cannot be unlinked, even by root.
  const fs::path stuck = temp_ / "images/stuck/a1.png";
  testing::write_file(stuck / "inside", "x");
  add({.id = "stuck", .status = "succeeded", .updated_at = T0 - 700, .image_path = text("images/stuck/a1.png"),
       .artifact_status = "available"});
  add({.id = "late", .status = "queued", .deadline = T0});

  try {
    pass();
    FAIL() << "the pass succeeded";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.detail(), "Could not remove the temporary image artifact");
  }
  EXPECT_EQ(row("late")["status"], "queued");
  EXPECT_EQ(row("stuck")["artifact_status"], "available");

  // The failed clean-up at T0 still counts for the gate. At T0+29.9 the pass skips the file,
  // commits, and fails the late job.
  clock_.set(T0 + 29.9);
  EXPECT_EQ(pass_status(), 200);
  EXPECT_EQ(row("late")["status"], "failed");
  clock_.set(T0 + 30);
  EXPECT_EQ(pass_status(), 500);  // the next clean-up tries the file again

  // Once the directory is gone, the clean-up at T0+60 can expire the row.
  fs::remove_all(stuck);
  clock_.set(T0 + 60);
  EXPECT_EQ(pass_status(), 200);
  EXPECT_EQ(row("stuck")["artifact_status"], "expired");
}

// The pass deletes the file and then the transaction is aborted. The deletion cannot be undone,
// but the row changes roll back: late stays queued, and old stays available with its path.
TEST_F(ExpiryTest, RefusalAfterThePassKeepsDeletedFilesDeletedAndUndoesTheRest) {
  const fs::path image = add_image("old", T0 - 600);
  add({.id = "late", .status = "queued", .deadline = T0});
  EXPECT_THROW(store_.transaction([&](Db& db) {
    store_.expire(db);
    throw HttpError(409, "refused after the pass");
  }),
               HttpError);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(row("late")["status"], "queued");
  Row kept = row("old");
  EXPECT_EQ(kept["artifact_status"], "available");
  EXPECT_EQ(kept["image_path"], "images/old/a1.png");

  // Within the interval nothing marks it; the next clean-up finds no file and marks it.
  clock_.set(T0 + 29);
  // The gate counts from the clean-up at T0, so at T0+29 it stays shut and the row keeps saying
  // available.
  pass();
  EXPECT_EQ(row("old")["artifact_status"], "available");
  clock_.set(T0 + 30);
  pass();
  EXPECT_EQ(row("old")["artifact_status"], "expired");
}

// --- reference clean-up ---

std::string sha_of(char digit) { return std::string(64, digit); }

// Adds a reference_image block with the given sha and extension. The matching file lives at
// references/<sha>.<extension>.
std::string request_with_reference(const std::string& sha, const std::string& extension) {
  Json request = Json::parse(PLAIN_REQUEST);
  request["reference_image"] = {
      {"extension", extension}, {"mime_type", "image/png"}, {"sha256", sha}, {"size_bytes", 5}};
  return request.dump();
}

// The shared file is named by a failed and a queued job, so it stays while the queued job can
// still use it. The lonely file is named only by a succeeded job and goes. The unnamed file is
// named only through a sha written in capitals, and it stays. Empty and null reference blocks stop
// nothing.
TEST_F(ExpiryTest, ReferenceRemovedOnlyWhenEveryJobNamingItIsFinal) {
  const fs::path shared = temp_ / ("references/" + sha_of('a') + ".png");
  const fs::path lonely = temp_ / ("references/" + sha_of('b') + ".png");
  const fs::path unnamed = temp_ / ("references/" + sha_of('c') + ".png");
  for (const auto& file : {shared, lonely, unnamed}) testing::write_file(file, "bytes");
  add({.id = "failed-a", .status = "failed", .request_json = request_with_reference(sha_of('a'), "png")});
  add({.id = "queued-a", .status = "queued", .request_json = request_with_reference(sha_of('a'), "png")});
  add({.id = "done-b", .status = "succeeded", .request_json = request_with_reference(sha_of('b'), "png")});
  add({.id = "bad-identity", .status = "failed", .request_json = request_with_reference(sha_of('C'), "png")});
  add({.id = "empty", .status = "failed", .request_json = R"({"reference_image": {}})"});
  add({.id = "null", .status = "failed", .request_json = R"({"reference_image": null})"});

  pass();
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_FALSE(fs::exists(lonely));
  EXPECT_TRUE(fs::exists(unnamed));

  // Cancelling the last pending job makes every job that names the shared file final. The file
  // then goes at the next clean-up at T0+30, not at T0+29.
  store_.transaction([](Db& db) { db.execute("UPDATE jobs SET status = 'cancelled' WHERE id = 'queued-a'"); });
  clock_.set(T0 + 29);
  pass();
  EXPECT_TRUE(fs::exists(shared));
  clock_.set(T0 + 30);
  pass();
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(unnamed));
}

// The reference path is a directory that holds a file. The pass still answers 200 and leaves it in
// place.
TEST_F(ExpiryTest, ReferenceThatIsNotARegularFileStays) {
  const fs::path folder = temp_ / ("references/" + sha_of('d') + ".webp");
  testing::write_file(folder / "inside", "x");
  add({.id = "done", .status = "succeeded", .request_json = request_with_reference(sha_of('d'), "webp")});
  EXPECT_EQ(pass_status(), 200);
  EXPECT_TRUE(fs::exists(folder / "inside"));
}

}  // namespace
}  // namespace quen_mark
