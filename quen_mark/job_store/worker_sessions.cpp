// Worker sessions and leasing: register, the session checks, claim, heartbeat and disconnect.

#include <cstdint>
#include <string>
#include <system_error>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/profile_rules/profile_rules.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

namespace {

namespace fs = std::filesystem;

constexpr const char* INVALID_SESSION = "Invalid worker session";
constexpr const char* UNKNOWN_PROFILE = "Unknown profile or wrong provider";

const std::string HELD_JOB_SQL =
    "SELECT " + row_columns<JobRow>() + " FROM jobs WHERE worker_id = ? AND status IN " + SQL_IN_LIST<HELD_STATUSES> +
    " LIMIT 1";

const std::string WORKER_BY_ID = "SELECT " + row_columns<WorkerRow>() + " FROM workers WHERE id = ?";

const std::string EXTEND_LEASES_SQL =
    std::string("UPDATE jobs SET lease_until = ? WHERE worker_id = ? AND status IN ") + SQL_IN_LIST<LIVE_STATUSES>;

// Queued jobs of the worker's provider and of "auto", oldest first, equal times in insertion order
// (the rowid). Each half comes in that order straight from job_queue, whose entries end with the
// rowid, and SQLite merges the two halves as it steps: no sort of the whole queue, and the scan
// ends at the first job taken.
const std::string QUEUE_IN_ORDER =
    "SELECT " + row_columns<JobRow>() + ", rowid AS queue_order FROM jobs WHERE status = 'queued' AND provider = ?1 " +
    "UNION ALL SELECT " + row_columns<JobRow>() + ", rowid FROM jobs WHERE status = 'queued' AND provider = 'auto' " +
    "ORDER BY created_at, queue_order";

bool is_serving_readiness(const std::string& readiness) { return readiness == "ready" || readiness == "unknown"; }

// A folder the profile rule refuses (a link leading out of the profile root) is as unknown to the
// worker as a missing one, so both answer 400 rather than 500.
bool is_known_profile_folder(const fs::path& profile_root, const std::string& profile_id) {
  fs::path folder;
  try {
    folder = profile_folder(profile_root, profile_id);
  } catch (const InvalidArgument&) {
    return false;
  }
  std::error_code error;
  return fs::is_directory(folder, error);
}

void check_reported_profile(const fs::path& profile_root, const WorkerRow& worker, const std::string& profile_id) {
  const std::string provider = profile_id.substr(0, profile_id.find('-'));
  if (provider != worker.provider || !is_known_profile_folder(profile_root, profile_id)) {
    throw HttpError(400, UNKNOWN_PROFILE);
  }
  const std::string& bound = worker.profile_id;
  if (!bound.empty() && bound != profile_id) throw HttpError(409, "Worker already belongs to another profile");
}

// The oldest queued job this worker may serve, or an empty text. Only a worker without reference
// support needs the stored requests parsed.
std::string first_servable_job(Db& db, const WorkerRow& worker) {
  const bool serves_any_job = worker.supports_reference_image != 0;
  const auto job = read_first<JobRow>(db, QUEUE_IN_ORDER, {worker.provider}, [&](const JobRow& candidate) {
    return serves_any_job || !names_reference_image(candidate.request_json);
  });
  return job ? job->id : std::string();
}

}  // namespace

Json JobStore::register_worker(const RegisterWorker& data) {
  const std::string worker_id = random_uuid_hex();
  const std::string token = random_token();
  transaction([&](Db& db) {
    db.execute(
        "INSERT INTO workers (id, token_hash, provider, label, last_seen, supports_reference_image) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {worker_id, digest(token), data.provider, data.label, now(),
         std::int64_t{data.supports_reference_image ? 1 : 0}});
  });
  Json answer = Json::object();
  answer["worker_id"] = worker_id;
  answer["worker_token"] = token;
  answer["lease_seconds"] = static_cast<std::int64_t>(LEASE_SECONDS);
  return answer;
}

WorkerRow JobStore::authorize_worker(Db& db, const std::string& worker_id, const OptionalText& token) const {
  auto worker = read_first<WorkerRow>(db, WORKER_BY_ID, {worker_id});
  if (!worker) throw HttpError(401, INVALID_SESSION);
  if (!token || token->empty()) throw HttpError(401, INVALID_SESSION);
  if (!constant_time_equal(worker->token_hash, digest(*token))) throw HttpError(401, INVALID_SESSION);
  return std::move(*worker);
}

Json JobStore::claim(const std::string& worker_id, const OptionalText& token) {
  return transaction([&](Db& db) {
    const WorkerRow worker = authorize_worker(db, worker_id, token);
    db.execute("UPDATE workers SET last_poll = ? WHERE id = ?", {now(), worker_id});
    expire(db);
    if (auto held = read_first<JobRow>(db, HELD_JOB_SQL, {worker_id})) return Json{{"job", public_job(*held)}};
    if (!is_serving_readiness(worker.readiness)) return Json{{"job", nullptr}};
    const std::string job_id = first_servable_job(db, worker);
    if (job_id.empty()) return Json{{"job", nullptr}};
    const double leased_at = now();
    db.execute(
        "UPDATE jobs SET status = 'claimed', worker_id = ?, attempt_id = ?, lease_until = ?, updated_at = ?, "
        "attempt_count = attempt_count + 1, submission_status = 'preparing', error = NULL, error_type = NULL "
        "WHERE id = ?",
        {worker_id, random_uuid_hex(), leased_at + LEASE_SECONDS, leased_at, job_id});
    return Json{{"job", public_job(get_row(db, job_id))}};
  });
}

Json JobStore::heartbeat(const std::string& worker_id, const OptionalText& token,
                         const std::optional<WorkerHeartbeat>& data) {
  return transaction([&](Db& db) {
    const WorkerRow worker = authorize_worker(db, worker_id, token);
    // Checked before the pass and before any write, so a refused heartbeat changes nothing.
    if (data && data->profile_id) check_reported_profile(profile_root(), worker, *data->profile_id);
    expire(db);
    const double seen_at = now();
    db.execute("UPDATE workers SET last_seen = ? WHERE id = ?", {seen_at, worker_id});
    if (data) {
      db.execute("UPDATE workers SET readiness = ?, phase = ?, auth_state = ?, profile_id = ? WHERE id = ?",
                 {data->readiness, data->phase, data->auth_state,
                  data->profile_id.value_or(worker.profile_id), worker_id});
      db.execute("UPDATE workers SET supports_reference_image = ? WHERE id = ?",
                 {std::int64_t{data->supports_reference_image ? 1 : 0}, worker_id});
    }
    // After the pass: a lease that already ran out is not saved by a late heartbeat.
    db.execute(EXTEND_LEASES_SQL, {seen_at + LEASE_SECONDS, worker_id});
    return Json{{"status", "ok"}};
  });
}

Json JobStore::disconnect(const std::string& worker_id, const OptionalText& token) {
  return transaction([&](Db& db) {
    authorize_worker(db, worker_id, token);
    db.execute("UPDATE workers SET last_seen = 0, last_poll = 0 WHERE id = ?", {worker_id});
    return Json{{"status", "disconnected"}};
  });
}

JobRow JobStore::assigned(Db& db, const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                          const std::string& attempt_id) {
  authorize_worker(db, worker_id, token);
  expire(db);
  JobRow row = get_row(db, job_id);
  if (row.worker_id != worker_id || row.attempt_id != attempt_id) throw HttpError(409, "This attempt is no longer assigned to this worker");
  return row;
}

}  // namespace quen_mark
