// What recognising and checking the database costs at every start: prepare_database_file on a
// store's file with a given number of job rows (read-only schema check, SQLite's integrity check,
// WAL mode, the write lock taken once), beside the two checks SQLite offers run alone on the same
// file: integrity_check (also compares every index with its table) and quick_check (pages only).
// The rows are submissions of the store itself, plus a result path and checksum, so the file has
// the size a gateway's file has after that many jobs; no row is ever deleted, so a long-used
// gateway's file holds every job it ever took, not only the live ones.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "sample_job.hpp"
#include "quen_mark/job_store/database_file.hpp"
#include "quen_mark/job_store/db.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/secrets.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using quen_mark::Db;
using quen_mark::JobStore;
namespace fs = std::filesystem;

// Rows as the store writes them for a job that was delivered: its stored request, identifiers,
// checksum and times. The store caps live jobs at 1000, so the history is written directly.
constexpr const char* ADD_DELIVERED_JOBS = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, updated_at,
    deadline, worker_id, attempt_id, image_sha256, message_id, artifact_status, consumed_at, attempt_count,
    submission_status)
  SELECT lower(hex(randomblob(16))), lower(hex(randomblob(16))), lower(hex(randomblob(32))), ?2, 'gemini',
      'succeeded', 1.7e9 + i, 1.7e9 + i + 30, 1.7e9 + i + 1800, lower(hex(randomblob(16))),
      lower(hex(randomblob(16))), lower(hex(randomblob(32))), 'message-' || i, 'consumed', 1.7e9 + i + 40, 1,
      'completed'
  FROM n
)sql";

// One state folder per row count, made once and reused by every benchmark that asks for it.
const fs::path& folder_with(std::int64_t jobs) {
  static std::map<std::int64_t, std::unique_ptr<quen_mark::testing::TempDir>> folders;
  auto& folder = folders[jobs];
  if (!folder) {
    folder = std::make_unique<quen_mark::testing::TempDir>();
    JobStore store(folder->path());
    store.create(quen_mark::bench::sample_job(), quen_mark::random_uuid_hex());
    const std::string request_json = store.transaction([&](Db& db) {
      return db.query_one("SELECT request_json FROM jobs")->at("request_json").get<std::string>();
    });
    store.transaction([&](Db& db) { db.execute(ADD_DELIVERED_JOBS, {jobs - 1, request_json}); });
  }
  return folder->path();
}

void BM_PrepareDatabaseFile(benchmark::State& state) {
  const fs::path file = folder_with(state.range(0)) / "jobs.sqlite3";
  for (auto _ : state) quen_mark::prepare_database_file(file);
  state.counters["MiB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}

void run_check(benchmark::State& state, const char* pragma) {
  const fs::path file = folder_with(state.range(0)) / "jobs.sqlite3";
  for (auto _ : state) {
    Db db(file);
    benchmark::DoNotOptimize(db.query(pragma));
  }
}

void BM_IntegrityCheck(benchmark::State& state) { run_check(state, "PRAGMA integrity_check"); }
void BM_QuickCheck(benchmark::State& state) { run_check(state, "PRAGMA quick_check"); }

}  // namespace

BENCHMARK(BM_PrepareDatabaseFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheck)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCheck)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
