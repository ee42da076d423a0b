// The reads behind the dashboard's views: counts, the newest jobs and the worker rows.

#include <string>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"

namespace quen_mark {

namespace {

const std::string OLDEST_HELD_JOB =
    "SELECT " + row_columns<JobRow>() + " FROM jobs WHERE worker_id = ? AND status IN " +
    SQL_IN_LIST<HELD_STATUSES> + " ORDER BY created_at LIMIT 1";
const std::string NEWEST_JOBS = "SELECT " + row_columns<JobRow>() + " FROM jobs ORDER BY created_at DESC LIMIT ?";
const std::string WORKERS_IN_TABLE_ORDER = "SELECT " + row_columns<WorkerRow>() + " FROM workers";
const std::string WORKERS_LATEST_SEEN_FIRST = "SELECT " + row_columns<WorkerRow>() + " FROM workers ORDER BY last_seen DESC";
const std::string LATEST_PROFILE_WORKER =
    "SELECT " + row_columns<WorkerRow>() + " FROM workers WHERE profile_id = ? ORDER BY last_seen DESC, id DESC LIMIT 1";

}  // namespace

std::map<std::string, std::int64_t> JobStore::job_counts_by_status(Db& db) const {
  std::map<std::string, std::int64_t> counts;
  db.each_row("SELECT status, COUNT(*) FROM jobs GROUP BY status", {}, [&](const Columns& columns) {
    counts[columns.text(0)] = columns.integer(1);
    return true;
  });
  return counts;
}

std::vector<JobRow> JobStore::newest_jobs(Db& db, std::int64_t limit) const {
  return read_rows<JobRow>(db, NEWEST_JOBS, {limit});
}

std::vector<WorkerRow> JobStore::worker_rows(Db& db) const { return read_rows<WorkerRow>(db, WORKERS_IN_TABLE_ORDER); }

std::vector<WorkerRow> JobStore::pool_worker_rows(Db& db) const {
  return read_rows<WorkerRow>(db, WORKERS_LATEST_SEEN_FIRST);
}

std::optional<JobRow> JobStore::oldest_held_job(Db& db, const std::string& worker_id) const {
  return read_first<JobRow>(db, OLDEST_HELD_JOB, {worker_id});
}

std::optional<WorkerRow> JobStore::latest_profile_worker(Db& db, const std::string& profile_id) const {
  return read_first<WorkerRow>(db, LATEST_PROFILE_WORKER, {profile_id});
}

std::int64_t JobStore::queued_job_count(Db& db) const {
  return db.query_integer("SELECT COUNT(*) FROM jobs WHERE status = 'queued'");
}

}  // namespace quen_mark
