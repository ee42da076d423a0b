#pragma once
// Rows written straight into the store's tables, for tests that need a job or a worker in a state
// (or at a time) that no short run of operations reaches. Each field has the column's value unless
// the test names it; the times sit at the fake clock's start, so the expiry pass leaves an unnamed
// row alone there.

#include <cstdint>
#include <string>

#include "quen_mark/job_store/job_store.hpp"
#include "tests/test_support/fake_clock.hpp"

namespace quen_mark::testing {

// The canonical stored request of a plain job without a reference image.
inline const std::string PLAIN_REQUEST =
    R"({"aspect_ratio": "16:9", "project_id": "default", "prompt": "p", "provider": "gemini", )"
    R"("scene_id": "s", "timeout_seconds": 600})";

struct PlantedJob {
  std::string id;
  std::string status = "queued";
  double created_at = FAKE_CLOCK_START;
  double updated_at = FAKE_CLOCK_START;
  double deadline = FAKE_CLOCK_START + 600;
  SqlValue worker_id = nullptr;
  SqlValue attempt_id = nullptr;
  SqlValue lease_until = nullptr;
  SqlValue image_path = nullptr;
  SqlValue image_sha256 = nullptr;
  std::string artifact_status = "pending";
  std::string submission_status = "pending";
  std::string request_json = PLAIN_REQUEST;
  std::int64_t attempt_count = 0;
};

// The idempotency key is "key-" and the id, so rows never share one.
inline void insert_job(Db& db, const PlantedJob& row) {
  db.execute(
      "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
      "updated_at, deadline, worker_id, attempt_id, lease_until, image_path, image_sha256, artifact_status, "
      "submission_status, attempt_count) VALUES (?, ?, 'h', ?, 'gemini', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.id, "key-" + row.id, row.request_json, row.status, row.created_at, row.updated_at, row.deadline,
       row.worker_id, row.attempt_id, row.lease_until, row.image_path, row.image_sha256, row.artifact_status,
       row.submission_status, row.attempt_count});
}

inline void insert_job(JobStore& store, const PlantedJob& row) {
  store.transaction([&](Db& db) { insert_job(db, row); });
}

struct PlantedWorker {
  std::string id{};
  double last_seen = 0;
  std::string readiness = "unknown";
  double last_poll = 0;
  std::string profile_id{};
  std::string auth_state = "unknown";
  std::string phase = "idle";
  std::string provider = "gemini";
  std::string label = "Browser tab";
  int supports_reference_image = 0;
};

inline void insert_worker(JobStore& store, const PlantedWorker& row) {
  store.transaction([&](Db& db) {
    db.execute(
        "INSERT INTO workers (id, token_hash, provider, label, last_seen, readiness, phase, profile_id, "
        "auth_state, last_poll, supports_reference_image) VALUES (?, 'x', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {row.id, row.provider, row.label, row.last_seen, row.readiness, row.phase, row.profile_id, row.auth_state,
         row.last_poll, static_cast<std::int64_t>(row.supports_reference_image)});
  });
}

}  // namespace quen_mark::testing
