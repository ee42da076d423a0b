// The reads behind the dashboard's views: counts, the newest jobs and the worker rows.

#include <string>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"

namespace quen_mark {

namespace {

const std::string OLDEST_HELD_JOB = std::string("SELECT id, status FROM jobs WHERE worker_id = ? AND status IN ") +
                                    SQL_IN_LIST<HELD_STATUSES> + " ORDER BY created_at LIMIT 1";

}  // namespace

std::map<std::string, std::int64_t> JobStore::job_counts_by_status(Db& db) const {
  std::map<std::string, std::int64_t> counts;
  for (const Row& row : db.query("SELECT status, COUNT(*) AS count FROM jobs GROUP BY status")) {
    counts[text_of(row, "status")] = row.at("count").get<std::int64_t>();
  }
  return counts;
}

std::vector<Row> JobStore::newest_jobs(Db& db, std::int64_t limit) const {
  return db.query("SELECT * FROM jobs ORDER BY created_at DESC LIMIT ?", {limit});
}

std::vector<Row> JobStore::worker_rows(Db& db) const {
  return db.query("SELECT id, provider, label, last_seen, readiness, phase, auth_state, last_poll FROM workers");
}

std::vector<Row> JobStore::pool_worker_rows(Db& db) const {
  return db.query(
      "SELECT id, provider, label, last_seen, readiness, phase, last_poll, supports_reference_image "
      "FROM workers ORDER BY last_seen DESC");
}

std::optional<Row> JobStore::oldest_held_job(Db& db, const std::string& worker_id) const {
  return db.query_one(OLDEST_HELD_JOB, {worker_id});
}

std::optional<Row> JobStore::latest_profile_worker(Db& db, const std::string& profile_id) const {
  return db.query_one(
      "SELECT last_seen, auth_state, readiness, phase, last_poll FROM workers WHERE profile_id = ? "
      "ORDER BY last_seen DESC, id DESC LIMIT 1",
      {profile_id});
}

std::int64_t JobStore::queued_job_count(Db& db) const {
  return db.query_one("SELECT COUNT(*) AS count FROM jobs WHERE status = 'queued'")->at("count").get<std::int64_t>();
}

}  // namespace quen_mark
