// The bare limit of a job read: the store's transaction pattern written directly against SQLite
// (fresh connection, busy timeout, PRAGMA synchronous=NORMAL, BEGIN IMMEDIATE, the five expiry
// UPDATEs, one SELECT of the job row, COMMIT, close), beside JobStore::get doing the same through
// the store. bench/http_bench.sh compares the gateway's GET /v1/image-jobs/{id} over HTTP with the
// 8-thread bare figure.
//
// Counters: ops (reads per second over all threads) and p99_ms (99th percentile of one read).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/clock.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The same statements as the store's expiry pass; at a quiet moment they change no row.
constexpr const char* EXPIRY_UPDATES[] = {
    "UPDATE jobs SET status = 'queued', worker_id = NULL, attempt_id = NULL, lease_until = NULL, "
    "submission_status = 'pending', updated_at = ?1 WHERE status = 'claimed' AND lease_until <= ?1 AND deadline > ?1",
    "UPDATE jobs SET status = 'needs_attention', error = 'x', error_type = 'submission_unknown', "
    "submission_status = 'unknown', updated_at = ?1 WHERE status = 'sending' AND (lease_until <= ?1 OR deadline <= ?1)",
    "UPDATE jobs SET status = 'failed', error = 'x', error_type = 'attention_timeout', submission_status = 'failed', "
    "updated_at = ?1 WHERE status = 'needs_attention' AND (deadline <= ?1 OR updated_at <= ?1 - 180)",
    "UPDATE jobs SET status = 'failed', error = 'x', error_type = 'generation_timeout', submission_status = 'failed', "
    "updated_at = ?1 WHERE status = 'waiting_image' AND deadline <= ?1",
    "UPDATE jobs SET status = 'failed', error = 'x', error_type = 'pre_send_timeout', submission_status = 'not_sent', "
    "updated_at = ?1 WHERE status IN ('queued', 'claimed') AND deadline <= ?1",
};

struct Fixture {
  quen_mark::testing::TempDir folder;
  quen_mark::JobStore store{folder.path()};
  std::string job_id;

  Fixture() {
    quen_mark::NewJob job;
    job.prompt = "a red boat on a calm lake";
    job.provider = "gemini";
    job.scene_id = "scene-1";
    job.timeout_seconds = 1800;
    job_id = store.create(job, "bench-job")["job_id"];
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void check(sqlite3* handle, int code) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(handle));
}

void run_statement(sqlite3* handle, const char* sql, double now, const std::string* text = nullptr) {
  sqlite3_stmt* statement = nullptr;
  check(handle, sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr));
  if (text) {
    sqlite3_bind_text(statement, 1, text->c_str(), static_cast<int>(text->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_double(statement, 1, now);
  }
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(statement); ++column) sqlite3_column_text(statement, column);
  }
  sqlite3_finalize(statement);
  check(handle, code);
}

void bare_read(const std::string& file, const std::string& job_id) {
  sqlite3* handle = nullptr;
  check(handle, sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
  sqlite3_busy_timeout(handle, 15000);
  check(handle, sqlite3_exec(handle, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
  check(handle, sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const double now = quen_mark::wall_clock();
  for (const char* sql : EXPIRY_UPDATES) run_statement(handle, sql, now);
  run_statement(handle, "SELECT * FROM jobs WHERE id = ?1", now, &job_id);
  check(handle, sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close_v2(handle);
}

std::mutex latencies_mutex;
std::vector<double> latencies_ms;
std::atomic<int> finished{0};

template <class Read>
void measure(benchmark::State& state, Read&& read) {
  Fixture& shared = fixture();
  if (state.thread_index() == 0) {
    std::lock_guard lock(latencies_mutex);
    latencies_ms.clear();
    finished = 0;
  }
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = Clock::now();
    read(shared);
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  {
    std::lock_guard lock(latencies_mutex);
    latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    ++finished;
  }
  if (state.thread_index() != 0) return;
  while (finished.load() < state.threads()) std::this_thread::yield();
  std::lock_guard lock(latencies_mutex);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const std::size_t n = latencies_ms.size();
  state.counters["p99_ms"] = n == 0 ? 0.0 : latencies_ms[std::min(n - 1, n * 99 / 100)];
}

void BM_BareJobRead(benchmark::State& state) {
  measure(state, [](Fixture& shared) { bare_read(shared.store.db_path().string(), shared.job_id); });
}

void BM_StoreGet(benchmark::State& state) {
  measure(state, [](Fixture& shared) { benchmark::DoNotOptimize(shared.store.get(shared.job_id)); });
}

BENCHMARK(BM_BareJobRead)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
