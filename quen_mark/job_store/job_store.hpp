#pragma once
// JobStore: the single owner of the state folder's jobs, workers, result images and reference files.
//
// Thread-safety: every public operation may be called from many threads at once. Each opens its
// own connection inside one write transaction (BEGIN IMMEDIATE), so operations are serialised by
// the database lock; nothing but `_last_cleanup` changes after construction, and it is touched only
// inside a transaction. Refusals are HttpError; file-system and database failures pass unchanged.
//
// Besides those, the store holds one idle connection for its whole life and never runs an
// operation on it: while it is open, closing an operation's connection is never the last close,
// so it neither checkpoints nor deletes the write-ahead log. SQLite's automatic checkpoint keeps
// the log bounded; destroying the store closes the idle connection last, which checkpoints once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quen_mark/job_store/db.hpp"
#include "quen_mark/job_store/fair_queue.hpp"
#include "quen_mark/job_store/request_records.hpp"
#include "quen_mark/job_store/rows.hpp"
#include "quen_mark/job_store/statement_memory.hpp"
#include "quen_mark/job_store/transaction.hpp"
#include "quen_mark/support/clock.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

using OptionalText = std::optional<std::string>;

class JobStore {
 public:
  // Resolves and creates `root`, settles the profile root (root/browser-profiles by default),
  // recognises and checks the database file and sets WAL mode on it (DatabaseFileRefused, naming the
  // file and the fault, for a file of another program, a damaged one or one that cannot be written),
  // opens the idle connection, creates or migrates the schema, runs the start-up back-fills and
  // removes what writes cut off by a crash left in the job folders and the references folder.
  explicit JobStore(const std::filesystem::path& root, Clock clock = wall_clock,
                    const std::optional<std::filesystem::path>& profile_root = std::nullopt);
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Constant after construction.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& profile_root() const { return profile_root_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  double now() const { return clock_(); }

  // Runs `body(Db&)` inside one write transaction: commit when it returns, rollback when it throws
  // (the exception propagates unchanged), the connection closed in every case.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body, Db&>;

  // Job rows and records.
  JobRow get_row(Db& db, const std::string& job_id) const;  // 404 "Unknown job"
  static Json public_job(const JobRow& row);

  // The expiry pass and, at most once in CLEANUP_INTERVAL_SECONDS, the file clean-up (run only
  // inside an open transaction).
  void expire(Db& db);

  // Submission and reads.
  Json create(const NewJob& data, const OptionalText& idempotency_key);
  Json get(const std::string& job_id);

  // Worker sessions and leasing. (`register` is a C++ keyword, hence register_worker.)
  Json register_worker(const RegisterWorker& data);
  WorkerRow authorize_worker(Db& db, const std::string& worker_id, const OptionalText& token) const;
  Json claim(const std::string& worker_id, const OptionalText& token);
  Json heartbeat(const std::string& worker_id, const OptionalText& token,
                 const std::optional<WorkerHeartbeat>& data);
  Json disconnect(const std::string& worker_id, const OptionalText& token);
  JobRow assigned(Db& db, const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                  const std::string& attempt_id);

  // Attempt notices and recovery.
  Json event(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
             const WorkerEvent& data);
  Json recover_image(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                     const RecoverImage& data);

  // Result intake.
  Json complete(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                const ImageResult& data);

  // The dashboard's reads (run only inside an open transaction).
  std::map<std::string, std::int64_t> job_counts_by_status(Db& db) const;
  std::vector<JobRow> newest_jobs(Db& db, std::int64_t limit) const;  // newest first
  std::vector<WorkerRow> worker_rows(Db& db) const;                   // in table order
  std::vector<WorkerRow> pool_worker_rows(Db& db) const;              // latest seen first
  // The oldest job the worker holds.
  std::optional<JobRow> oldest_held_job(Db& db, const std::string& worker_id) const;
  // The worker that speaks for the profile: the latest seen, the greater id among equals.
  std::optional<WorkerRow> latest_profile_worker(Db& db, const std::string& profile_id) const;
  std::int64_t queued_job_count(Db& db) const;

  // Delivery, acknowledgement and resolution.
  std::filesystem::path image(const std::string& job_id);
  Json consume(const std::string& job_id, const ConsumeImage& data);
  Json resolve(const std::string& job_id, const Resolution& data);

 private:
  void create_schema();

  // The result image's file, resolved: none when the row names none; 409 "Image artifact path is
  // invalid" when the name leads out of `images` or through a link.
  std::optional<std::filesystem::path> _artifact_target(const JobRow& row) const;
  // Removes the result image's file, then its job folder when that is left empty. Refuses as
  // _artifact_target does, and with 500 when the file cannot be removed.
  void _remove_artifact(const JobRow& row) const;
  // Removes the reference files no job that is not final names any more.
  void _remove_inactive_references(Db& db) const;

  std::filesystem::path root_;
  std::filesystem::path profile_root_;
  std::filesystem::path db_path_;
  Clock clock_;
  FairQueue queue_;
  std::optional<double> _last_cleanup;  // guarded by the database write lock
  std::optional<Db> idle_connection_;   // never used after construction; see the contract above
};

template <class Body>
auto JobStore::transaction(Body&& body) -> std::invoke_result_t<Body, Db&> {
  // One memory for each kind of operation: every operation's body is a type of its own.
  static StatementMemory statements;
  Transaction scope(db_path_, queue_, statements);
  if constexpr (std::is_void_v<std::invoke_result_t<Body, Db&>>) {
    body(scope.db());
    scope.commit();
  } else {
    auto result = body(scope.db());
    scope.commit();
    return result;
  }
}

}  // namespace quen_mark
