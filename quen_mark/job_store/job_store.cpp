#include "quen_mark/job_store/job_store.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>

#include "quen_mark/job_store/database_file.hpp"
#include "quen_mark/job_store/upload_leftovers.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/resolved_path.hpp"

namespace quen_mark {

namespace {

namespace fs = std::filesystem;

// The tables as the first versions made them; later columns arrive through the additions below.
// job_deadline lets the expiry pass, which every operation runs, find jobs past their deadline
// without reading every queued row; made on any file that lacks it, it changes no column, and
// programs without it still open the file.
constexpr const char* CREATE_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  idempotency_key TEXT UNIQUE NOT NULL,
  request_hash TEXT NOT NULL,
  request_json TEXT NOT NULL,
  provider TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  deadline REAL NOT NULL,
  worker_id TEXT,
  attempt_id TEXT,
  lease_until REAL,
  error TEXT,
  image_path TEXT,
  image_sha256 TEXT,
  message_id TEXT,
  artifact_status TEXT NOT NULL DEFAULT 'pending',
  consumed_at REAL
);
CREATE TABLE IF NOT EXISTS workers (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  provider TEXT NOT NULL,
  label TEXT NOT NULL,
  last_seen REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS job_queue ON jobs(status, provider, created_at);
CREATE INDEX IF NOT EXISTS job_deadline ON jobs(status, deadline);
)sql";

struct ColumnAddition {
  const char* name;
  const char* definition;
};

constexpr std::array<ColumnAddition, 6> WORKER_ADDITIONS = {{
    {"readiness", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"phase", "TEXT NOT NULL DEFAULT 'idle'"},
    {"profile_id", "TEXT NOT NULL DEFAULT ''"},
    {"auth_state", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"last_poll", "REAL NOT NULL DEFAULT 0"},
    {"supports_reference_image", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::array<ColumnAddition, 7> JOB_ADDITIONS = {{
    {"send_permit_hash", "TEXT"},
    {"send_permit_until", "REAL"},
    {"attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"submission_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"error_type", "TEXT"},
    {"artifact_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"consumed_at", "REAL"},
}};

constexpr const char* BACKFILL_SUBMISSION_STATUS = R"sql(
UPDATE jobs SET submission_status = CASE status
    WHEN 'succeeded' THEN 'completed'
    WHEN 'failed' THEN 'failed'
    WHEN 'needs_attention' THEN 'unknown'
    WHEN 'claimed' THEN 'preparing'
    WHEN 'sending' THEN 'submitting'
    WHEN 'waiting_image' THEN 'generating'
    WHEN 'cancelled' THEN 'cancelled'
    ELSE 'pending' END
  WHERE submission_status IS NULL OR submission_status = 'pending'
)sql";

constexpr const char* BACKFILL_ATTEMPT_COUNT =
    "UPDATE jobs SET attempt_count = 1 WHERE attempt_count = 0 AND attempt_id IS NOT NULL";

constexpr const char* BACKFILL_ARTIFACT_STATUS = R"sql(
UPDATE jobs SET artifact_status = CASE
    WHEN image_path IS NOT NULL THEN 'available'
    WHEN status = 'succeeded' AND consumed_at IS NOT NULL THEN 'consumed'
    WHEN status = 'succeeded' THEN 'expired'
    ELSE 'pending' END
  WHERE artifact_status IS NULL OR artifact_status = 'pending'
)sql";

// The table names come from this file only, never from outside input.
template <std::size_t N>
void add_missing_columns(Db& db, const std::string& table, const std::array<ColumnAddition, N>& additions) {
  std::set<std::string> present;
  db.each_row("SELECT name FROM pragma_table_info('" + table + "')", {}, [&](const Columns& columns) {
    present.insert(columns.text(0));
    return true;
  });
  for (const auto& addition : additions) {
    if (present.count(addition.name) > 0) continue;
    db.exec("ALTER TABLE " + table + " ADD COLUMN " + addition.name + " " + addition.definition);
    present.insert(addition.name);
  }
}

}  // namespace

JobStore::JobStore(const std::filesystem::path& root, Clock clock,
                   const std::optional<std::filesystem::path>& profile_root)
    : root_(resolved_path(root)), clock_(std::move(clock)) {
  fs::create_directories(root_);
  profile_root_ = profile_root ? resolved_path(*profile_root) : root_ / "browser-profiles";
  db_path_ = root_ / "jobs.sqlite3";
  // Recognised and checked before anything writes to it; also sets the journal mode, a property
  // of the file. The read afterwards makes the idle connection join the log, which is what keeps
  // other connections' closes from deleting it.
  prepare_database_file(db_path_);
  idle_connection_.emplace(db_path_);
  idle_connection_->exec("SELECT count(*) FROM sqlite_master");
  create_schema();
  // Under the write lock: another process on this folder writes its files only while holding it.
  transaction([this](Db& db) { remove_upload_leftovers(root_, db); });
}

void JobStore::create_schema() {
  transaction([](Db& db) {
    db.exec(CREATE_TABLES);
    add_missing_columns(db, "workers", WORKER_ADDITIONS);
    add_missing_columns(db, "jobs", JOB_ADDITIONS);
    db.exec(BACKFILL_SUBMISSION_STATUS);
    db.exec(BACKFILL_ATTEMPT_COUNT);
    db.exec(BACKFILL_ARTIFACT_STATUS);
  });
}

JobRow JobStore::get_row(Db& db, const std::string& job_id) const {
  static const std::string sql = "SELECT " + row_columns<JobRow>() + " FROM jobs WHERE id = ?";
  auto row = read_first<JobRow>(db, sql, {job_id});
  if (!row) throw HttpError(404, "Unknown job");
  return std::move(*row);
}

Json JobStore::public_job(const JobRow& row) {
  Json job = Json::object();
  job["job_id"] = row.id;
  job["status"] = row.status;
  const Json request = Json::parse(row.request_json);
  for (const auto& member : request.items()) job[member.key()] = member.value();
  job["created_at"] = row.created_at;
  job["updated_at"] = row.updated_at;
  job["deadline"] = row.deadline;
  job["worker_id"] = json_or_null(row.worker_id);
  job["attempt_id"] = json_or_null(row.attempt_id);
  job["error"] = json_or_null(row.error);
  job["attempt_count"] = row.attempt_count;
  job["submission_status"] = row.submission_status;
  job["error_type"] = json_or_null(row.error_type);
  const bool holds_image = row.image_path && !row.image_path->empty();
  job["image_url"] = holds_image ? Json("/v1/image-jobs/" + row.id + "/image") : Json();
  job["image_sha256"] = json_or_null(row.image_sha256);
  job["delivery_status"] = row.artifact_status;
  job["consumed_at"] = json_or_null(row.consumed_at);
  return job;
}

}  // namespace quen_mark
