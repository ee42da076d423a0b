// The bare limits of a job read and a job submission: the store's transaction pattern written
// directly against SQLite (fresh connection, busy timeout, PRAGMA synchronous=NORMAL, the
// operation's statements compiled, BEGIN IMMEDIATE, the expiry pass's check that any change is
// due (its five UPDATEs only when one is, which never happens here), then for a read one SELECT
// of the job row, for a submission the key lookup, the count of live jobs, the INSERT and the
// read-back; COMMIT, close), beside
// JobStore::get doing the same through the store. The database belongs to a JobStore that stays
// alive, so the bare loops share the store's file as the gateway does, idle connection included.
// bench/http_bench.sh compares the gateway's GET and POST on /v1/image-jobs over HTTP with these.
//
// While submissions run, a sweeper cancels the queued jobs every 50 ms, as bench/http_bench.sh
// does beside the gateway, so the live count stays far below the store's limit of 1000.
//
// Counters: ops (operations per second over all threads), p50_ms and p99_ms (percentiles of one
// operation over all threads' samples).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sample_job.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/clock.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using quen_mark::bench::sample_job;
using Clock = std::chrono::steady_clock;

// The same statements as the store's expiry pass: the check, then the updates when it finds a row.
constexpr const char* ANY_EXPIRY_DUE =
    "SELECT EXISTS (SELECT 1 FROM jobs WHERE status = 'claimed' AND lease_until <= ?1 AND deadline > ?1) "
    "OR EXISTS (SELECT 1 FROM jobs WHERE status = 'sending' AND (lease_until <= ?1 OR deadline <= ?1)) "
    "OR EXISTS (SELECT 1 FROM jobs WHERE status = 'needs_attention' AND (deadline <= ?1 OR updated_at <= ?1 - 180)) "
    "OR EXISTS (SELECT 1 FROM jobs WHERE status = 'waiting_image' AND deadline <= ?1) "
    "OR EXISTS (SELECT 1 FROM jobs WHERE status IN ('queued', 'claimed') AND deadline <= ?1) AS due";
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

  Fixture() { job_id = store.create(sample_job(), "bench-job")["job_id"]; }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void check(sqlite3* handle, int code) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(handle));
}

using Value = std::variant<double, std::string>;

// A fresh connection whose statements are compiled before its write transaction begins, as the
// store compiles those its operation used last time.
class Connection {
 public:
  Connection(const std::string& file, std::initializer_list<const char*> statements) {
    check(handle_, sqlite3_open_v2(file.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    sqlite3_busy_timeout(handle_, 15000);
    check(handle_, sqlite3_exec(handle_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
    for (const char* sql : statements) prepared(sql);
  }
  ~Connection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const char* sql) { check(handle_, sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr)); }

  // Reads every column of every row; answers the first row's first column as a number (0 if none).
  std::int64_t run(const char* sql, std::initializer_list<Value> values) {
    sqlite3_stmt* statement = prepared(sql);
    int index = 0;
    for (const auto& value : values) {
      if (const auto* number = std::get_if<double>(&value)) {
        sqlite3_bind_double(statement, ++index, *number);
      } else {
        const auto& text = std::get<std::string>(value);
        sqlite3_bind_text(statement, ++index, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
      }
    }
    int code;
    std::optional<std::int64_t> first;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!first) first = sqlite3_column_int64(statement, 0);
      for (int column = 0; column < sqlite3_column_count(statement); ++column) sqlite3_column_text(statement, column);
    }
    sqlite3_reset(statement);
    check(handle_, code);
    return first.value_or(0);
  }

 private:
  sqlite3_stmt* prepared(const char* sql) {
    sqlite3_stmt*& statement = statements_[sql];
    if (statement == nullptr) check(handle_, sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr));
    return statement;
  }

  sqlite3* handle_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// One write transaction on a fresh connection, the expiry pass first, as every store operation.
template <class Body>
void bare_transaction(const std::string& file, std::initializer_list<const char*> statements, Body&& body) {
  Connection connection(file, statements);
  connection.exec("BEGIN IMMEDIATE");
  const double now = quen_mark::wall_clock();
  if (connection.run(ANY_EXPIRY_DUE, {now}) != 0) {
    for (const char* sql : EXPIRY_UPDATES) connection.run(sql, {now});
  }
  body(connection, now);
  connection.exec("COMMIT");
}

constexpr const char* SELECT_BY_ID = "SELECT * FROM jobs WHERE id = ?1";
constexpr const char* SELECT_BY_KEY = "SELECT * FROM jobs WHERE idempotency_key = ?1";
constexpr const char* COUNT_LIVE =
    "SELECT COUNT(*) AS n FROM jobs WHERE status IN ('queued', 'claimed', 'sending', 'waiting_image')";
constexpr const char* INSERT_JOB =
    "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
    "updated_at, deadline) VALUES (?1, ?2, ?3, ?4, 'gemini', 'queued', ?5, ?5, ?6)";

void bare_read(const std::string& file, const std::string& job_id) {
  bare_transaction(file, {ANY_EXPIRY_DUE, SELECT_BY_ID},
                   [&](Connection& connection, double) { connection.run(SELECT_BY_ID, {job_id}); });
}

constexpr const char* BENCH_REQUEST =
    R"({"aspect_ratio": "1:1", "project_id": "default", "prompt": "a red boat on a calm lake", )"
    R"("provider": "gemini", "scene_id": "scene-1", "timeout_seconds": 1800})";

std::atomic<long> submissions{0};

void bare_submission(const std::string& file) {
  const std::string n = std::to_string(++submissions);
  const std::string key = "bare-" + n;
  const std::string id = std::string(32 - std::min<std::size_t>(32, n.size()), '0') + n;
  bare_transaction(file, {ANY_EXPIRY_DUE, SELECT_BY_KEY, COUNT_LIVE, INSERT_JOB, SELECT_BY_ID},
                   [&](Connection& connection, double now) {
                     connection.run(SELECT_BY_KEY, {key});
                     connection.run(COUNT_LIVE, {});
                     connection.run(INSERT_JOB, {id, key, std::string(64, 'a'), std::string(BENCH_REQUEST), now,
                                                 now + 1800});
                     connection.run(SELECT_BY_ID, {id});
                   });
}

// The sweep runs `sweep_once` every 50 ms until stopped.
class Sweeper {
 public:
  explicit Sweeper(std::function<void()> sweep_once)
      : thread_([this, sweep_once = std::move(sweep_once)] {
          while (!stop_) {
            sweep_once();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~Sweeper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr const char* CANCEL_QUEUED = "UPDATE jobs SET status = 'cancelled' WHERE status = 'queued'";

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
  state.counters["p50_ms"] = n == 0 ? 0.0 : latencies_ms[n / 2];
  state.counters["p99_ms"] = n == 0 ? 0.0 : latencies_ms[std::min(n - 1, n * 99 / 100)];
}

void BM_BareJobRead(benchmark::State& state) {
  measure(state, [](Fixture& shared) { bare_read(shared.store.db_path().string(), shared.job_id); });
}

void BM_StoreGet(benchmark::State& state) {
  measure(state, [](Fixture& shared) { benchmark::DoNotOptimize(shared.store.get(shared.job_id)); });
}

void BM_BareJobSubmission(benchmark::State& state) {
  std::optional<Sweeper> sweeper;
  if (state.thread_index() == 0) {
    sweeper.emplace([file = fixture().store.db_path().string()] {
      bare_transaction(file, {CANCEL_QUEUED}, [](Connection& connection, double) { connection.run(CANCEL_QUEUED, {}); });
    });
  }
  measure(state, [](Fixture& shared) { bare_submission(shared.store.db_path().string()); });
}

// Its sweeper takes its turn in the store's queue: one that only has SQLite's busy handler is
// starved by the store's threads, which pass the lock from one to the next, and the queue fills.
void BM_StoreSubmission(benchmark::State& state) {
  std::optional<Sweeper> sweeper;
  if (state.thread_index() == 0) {
    sweeper.emplace([] { fixture().store.transaction([](quen_mark::Db& db) { db.exec(CANCEL_QUEUED); }); });
  }
  measure(state, [](Fixture& shared) {
    benchmark::DoNotOptimize(shared.store.create(sample_job(), "store-" + std::to_string(++submissions)));
  });
}

BENCHMARK(BM_BareJobRead)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BareJobSubmission)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StoreSubmission)->Threads(1)->Threads(8)->UseRealTime();

// Paced mode: the store's own operation at a fixed rate, shared by THREADS threads on a fixed
// schedule, as bench/http_bench.sh drives the gateway. Prints "operations cpu_us_per_op p50_ms
// p99_ms": the CPU is that of the operating threads alone (a submission run's sweeper, which
// cancels the queued jobs every 500 ms, is not counted).
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int paced(const std::string& kind, double rate, double seconds, int threads) {
  Fixture& shared = fixture();
  const auto worker = shared.store.register_worker({.provider = "gemini", .label = "paced"});
  const std::string worker_id = worker["worker_id"];
  const std::string token = worker["worker_token"];
  quen_mark::WorkerHeartbeat beat;
  beat.readiness = "ready";
  std::function<void()> operation;
  if (kind == "read") {
    operation = [&] { benchmark::DoNotOptimize(shared.store.get(shared.job_id)); };
  } else if (kind == "submit") {
    operation = [&] { benchmark::DoNotOptimize(shared.store.create(sample_job(), "paced-" + std::to_string(++submissions))); };
  } else if (kind == "heartbeat") {
    operation = [&] { benchmark::DoNotOptimize(shared.store.heartbeat(worker_id, token, beat)); };
  } else {
    std::cerr << "paced: KIND is read, submit or heartbeat\n";
    return 2;
  }
  std::optional<Sweeper> sweeper;
  if (kind == "submit") {
    sweeper.emplace([] {
      fixture().store.transaction([](quen_mark::Db& db) { db.exec(CANCEL_QUEUED); });
      std::this_thread::sleep_for(std::chrono::milliseconds(450));
    });
  }
  const auto total = static_cast<long>(rate * seconds);
  const std::chrono::duration<double> interval(1.0 / rate);
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  std::vector<std::vector<double>> latencies(threads);
  std::vector<double> cpu(threads, 0.0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const double cpu_start = thread_cpu_seconds();
      for (long n = t; n < total; n += threads) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * n));
        const auto begun = Clock::now();
        operation();
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
      cpu[t] = thread_cpu_seconds() - cpu_start;
    });
  }
  for (auto& thread : running) thread.join();
  std::vector<double> all;
  double cpu_total = 0;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    cpu_total += cpu[t];
  }
  std::sort(all.begin(), all.end());
  const std::size_t n = all.size();
  std::printf("%zu %.1f %.3f %.3f\n", n, n == 0 ? 0.0 : cpu_total * 1e6 / static_cast<double>(n),
              n == 0 ? 0.0 : all[n / 2], n == 0 ? 0.0 : all[std::min(n - 1, n * 99 / 100)]);
  return 0;
}

}  // namespace

// The allocator and SQLite are set up as the gateway sets them up, so that the store and the bare
// loops pay what they pay inside the gateway.
//   job_read_bench [benchmark options]
//   job_read_bench --paced read|submit|heartbeat RATE SECONDS THREADS
int main(int argc, char** argv) {
  quen_mark::platform::return_large_blocks_to_system();
  quen_mark::stop_sqlite_memory_statistics();
  if (argc == 6 && std::string(argv[1]) == "--paced") {
    return paced(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
