#pragma once
// Helpers shared by the gateway's tests: keys, rows written straight into the store's tables (so a
// view can be shown any state at a fake time), and environment variables set for one test.

#include <cstdlib>
#include <optional>
#include <string>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/json.hpp"
#include "tests/test_support/scoped_env.hpp"

namespace quen_mark::testing {

inline const std::string CLIENT_KEY = "client-key-0123456789abcdefghij";
inline const std::string WORKER_KEY = "worker-key-0123456789abcdefghij";
inline const std::string ADMIN_KEY = "admin-key-0123456789abcdefghijk";

struct WorkerRow {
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

inline void insert_worker(JobStore& store, const WorkerRow& row) {
  store.transaction([&](Db& db) {
    db.execute(
        "INSERT INTO workers (id, token_hash, provider, label, last_seen, readiness, phase, profile_id, "
        "auth_state, last_poll, supports_reference_image) VALUES (?, 'x', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {row.id, row.provider, row.label, row.last_seen, row.readiness, row.phase, row.profile_id, row.auth_state,
         row.last_poll, static_cast<std::int64_t>(row.supports_reference_image)});
  });
}

// A job row whose times keep the expiry pass away from it at `now`.
struct JobRow {
  std::string id{};
  std::string status = "queued";
  double created_at = 0;
  std::optional<std::string> worker_id{};
  double now = 0;
};

inline void insert_job(JobStore& store, const JobRow& row) {
  const Json request = {{"prompt", "p"},         {"provider", "gemini"}, {"project_id", "default"},
                        {"scene_id", "s"},       {"aspect_ratio", "16:9"}, {"timeout_seconds", 600},
                        {"reference_image", nullptr}};
  store.transaction([&](Db& db) {
    db.execute(
        "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
        "updated_at, deadline, worker_id, attempt_id, lease_until) VALUES (?, ?, 'h', ?, 'gemini', ?, ?, ?, ?, ?, ?, ?)",
        {row.id, "key-" + row.id, request.dump(), row.status, row.created_at, row.now, row.now + 1000,
         nullable(row.worker_id), row.worker_id ? SqlValue(std::string("attempt-" + row.id)) : SqlValue(nullptr),
         row.now + 1000});
  });
}


}  // namespace quen_mark::testing
