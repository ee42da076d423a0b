#pragma once
// A store on a fresh state folder with a hand-moved clock, and the short-hands the worker,
// attempt, intake and delivery tests share: submitting jobs, registering workers, driving a job
// into a status, reading rows back and expecting HTTP errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/temp_dir.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark::testing {

struct WorkerSession {
  std::string id;
  std::string token;
};

struct JobOptions {
  std::string provider = "gemini";
  std::int64_t timeout_seconds = 600;
  bool with_reference = false;
};

inline std::string data_url(const std::string& bytes, const std::string& mime = "image/png") {
  return "data:" + mime + ";base64," + base64_encode(bytes);
}

// Runs `call` and expects it to throw HttpError with exactly this status and detail.
inline void expect_http_error(const std::function<void()>& call, int status, const std::string& detail) {
  try {
    call();
    ADD_FAILURE() << "expected HTTP " << status << " \"" << detail << "\", got no error";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), status) << error.detail();
    EXPECT_EQ(error.detail(), detail);
  }
}

class StoreOpsTest : public ::testing::Test {
 protected:
  StoreOpsTest() : store_(dir_ / "state", clock_, dir_ / "profiles") {}

  std::string submit(const JobOptions& options = {}) {
    NewJob job;
    job.prompt = "a lighthouse at dusk";
    job.provider = options.provider;
    job.scene_id = "scene-1";
    job.timeout_seconds = options.timeout_seconds;
    if (options.with_reference) job.reference_image = ReferenceImage{base64_encode(make_png(64, 64))};
    return store_.create(job, random_uuid_hex()).at("job_id").get<std::string>();
  }

  WorkerSession register_worker(const std::string& provider = "gemini", bool supports_reference = false) {
    const Json answer = store_.register_worker(RegisterWorker{provider, "Browser tab", supports_reference});
    return {answer.at("worker_id").get<std::string>(), answer.at("worker_token").get<std::string>()};
  }

  Json claim(const WorkerSession& worker) { return store_.claim(worker.id, worker.token).at("job"); }

  Json notice(const WorkerSession& worker, const std::string& job_id, const std::string& attempt_id,
              const std::string& event, std::optional<std::string> send_request_id = std::nullopt,
              std::optional<std::string> error_type = std::nullopt, const std::string& message = "") {
    WorkerEvent data;
    data.attempt_id = attempt_id;
    data.event = event;
    data.message = message;
    data.error_type = std::move(error_type);
    data.send_request_id = std::move(send_request_id);
    return store_.event(worker.id, worker.token, job_id, data);
  }

  Json recover(const WorkerSession& worker, const std::string& job_id, const std::string& attempt_id,
               const std::string& message_id) {
    RecoverImage data;
    data.attempt_id = attempt_id;
    data.message_id = message_id;
    return store_.recover_image(worker.id, worker.token, job_id, data);
  }

  Json complete(const WorkerSession& worker, const std::string& job_id, const std::string& attempt_id,
                const std::string& url, const std::string& message_id = "message-1") {
    ImageResult data;
    data.attempt_id = attempt_id;
    data.data_url = url;
    data.message_id = message_id;
    return store_.complete(worker.id, worker.token, job_id, data);
  }

  // A job claimed by a fresh worker and moved on by notices. The claim takes the oldest queued
  // job, so a test submits its other queued jobs after this one.
  struct HeldJob {
    std::string job_id;
    std::string attempt_id;
    WorkerSession worker;
  };
  HeldJob held_job(const std::string& status, const JobOptions& options = {}) {
    HeldJob held;
    held.job_id = submit(options);
    held.worker = register_worker(options.provider == "auto" ? "gemini" : options.provider, options.with_reference);
    const Json job = claim(held.worker);
    if (job.is_null() || job.at("job_id") != held.job_id) throw std::logic_error("an older queued job was claimed");
    held.attempt_id = job.at("attempt_id").get<std::string>();
    if (status == "claimed") return held;
    notice(held.worker, held.job_id, held.attempt_id, "sending", random_uuid_hex());
    if (status == "sending") return held;
    if (status == "needs_attention") {
      notice(held.worker, held.job_id, held.attempt_id, "needs_attention");
      return held;
    }
    notice(held.worker, held.job_id, held.attempt_id, "waiting_image");
    return held;
  }

  // Rows as the table holds them, read by column name apart from the store's own reading.
  Row job_row(const std::string& job_id) {
    return store_.transaction([&](Db& db) { return *db.query_one("SELECT * FROM jobs WHERE id = ?", {job_id}); });
  }
  Row worker_row(const std::string& worker_id) {
    return store_.transaction([&](Db& db) { return *db.query_one("SELECT * FROM workers WHERE id = ?", {worker_id}); });
  }
  void set_job_column(const std::string& job_id, const std::string& column, SqlValue value) {
    // Column names here come from the tests themselves.
    store_.transaction([&](Db& db) { db.execute("UPDATE jobs SET " + column + " = ? WHERE id = ?", {value, job_id}); });
  }

  TempDir dir_;
  FakeClock clock_;
  JobStore store_;
};

}  // namespace quen_mark::testing
