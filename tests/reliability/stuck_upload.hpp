#pragma once
// A result upload that gets stuck in its handler: a job brought to "waiting_image" over HTTP, and
// the database's write lock held from outside, as a long transaction of another process would, so
// the upload's handler waits in the store for up to its busy time-out. Used by the serve-stop test
// and benchmark. Not thread-safe.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "quen_mark/support/base64.hpp"
#include "tests/reliability/gateway_process.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark::testing {

// A job leased to a fresh worker and brought to "waiting_image", with the upload that completes it.
struct PendingUpload {
  std::string job_id;
  std::string target;  // the complete route
  HttpFields fields;
  std::string body;
};

inline PendingUpload job_waiting_for_its_image(HttpClient& api, const GatewayKeys& keys) {
  const Json worker = api.request("POST", "/v1/workers/register", with_key(keys.worker), R"({"provider":"gemini"})").json();
  const std::string worker_id = worker.at("worker_id");
  const HttpFields fields = with_key(keys.worker, {{"X-Worker-Token", worker.at("worker_token")}});
  const std::string job_id = api.request("POST", "/v1/image-jobs", with_key(keys.client, {{"Idempotency-Key", "stop-1"}}),
                                         R"({"prompt":"stop","provider":"gemini","scene_id":"s"})")
                                 .json()
                                 .at("job_id");
  const std::string attempt = api.request("POST", "/v1/workers/" + worker_id + "/claim", fields).json().at("job").at("attempt_id");
  const std::string prefix = "/v1/workers/" + worker_id + "/jobs/" + job_id;
  for (const char* event : {"sending", "waiting_image"}) {
    const int status = api.request("POST", prefix + "/event", fields, Json{{"attempt_id", attempt}, {"event", event}}.dump()).status;
    if (status != 200) throw std::runtime_error(std::string("event ") + event + " answered " + std::to_string(status));
  }
  const std::string picture = make_png(256, 256, {.compression_level = 0});
  const Json result = {{"attempt_id", attempt}, {"data_url", "data:image/png;base64," + base64_encode(picture)}, {"message_id", "m"}};
  return {job_id, prefix + "/complete", fields, result.dump()};
}

// Holds the database's write lock, as a long transaction of another process would.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database) {
    // The gateway waits up to 15 s for the lock; so does this, should one of its writes be running.
    sqlite3_open(database.c_str(), &db_);
    sqlite3_busy_timeout(db_, 15000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A served gateway with a job waiting for its image, whose upload stick() makes wait in its handler
// behind the write lock until unstick().
class StuckUpload {
 public:
  StuckUpload() : keys(gateway.keys()) {
    HttpClient api(gateway.port());
    upload = job_waiting_for_its_image(api, keys);
  }

  void stick() {
    lock_.emplace(gateway.state() / "jobs.sqlite3");
    if (!lock_->held()) throw std::runtime_error("cannot take the database's write lock");
    uploader_.emplace(gateway.port());
    uploader_->send(format_request("POST", upload.target, upload.fields, upload.body, gateway.port()));
  }
  void unstick() {
    uploader_.reset();
    lock_.reset();
  }

  ServedGateway gateway;
  GatewayKeys keys;
  PendingUpload upload;

 private:
  std::optional<WriteLock> lock_;
  std::optional<HttpClient> uploader_;
};

}  // namespace quen_mark::testing
