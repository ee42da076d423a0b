// The cost of one store transaction scope: a fresh connection, the pragmas, BEGIN IMMEDIATE, a few
// statements, COMMIT and close. Compared: the store's own Transaction; the same scope with the
// in-process FairQueue or with SQLite's busy handler alone; with and without a memory-mapped I/O
// size; with and without the checkpoint that closing the last connection runs; the queue's turn
// held around the connection's whole life or around BEGIN IMMEDIATE..COMMIT only.
//
// What the figures showed on the development machine (8 cores, virtual disk, busy): a scope that
// is the only connection pays for a checkpoint and its syncs at close (about 25 ms), whatever the
// variant; holding the turn around the whole connection serialises those closes too (about 40
// operations per second with 8 threads), holding it around BEGIN..COMMIT lets closes overlap
// (about 700-800 per second, p99 about 50 ms, better than the busy handler alone); a memory-mapped
// I/O size changed nothing measurable; skipping the checkpoint on close made it worse, because
// every new sole connection then rebuilds the log index and re-checkpoints the whole log.
//
// Counters: ops (operations per second over all threads) and p99_ms (99th percentile latency of
// one scope, over all threads' samples).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/job_store/db.hpp"
#include "quen_mark/job_store/fair_queue.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using quen_mark::Db;
using quen_mark::FairQueue;
using quen_mark::JobStore;
using Clock = std::chrono::steady_clock;

struct Knobs {
  bool fair_queue = true;
  std::int64_t mmap_size = 0;
  bool checkpoint_on_close = true;
  bool ticket_around_connection = true;  // else the ticket covers BEGIN IMMEDIATE to COMMIT only
};

// One database shared by every thread of one benchmark run, plus the latencies they measured.
struct Shared {
  std::mutex mutex;
  std::optional<quen_mark::testing::TempDir> folder;
  std::optional<JobStore> store;  // creates the schema
  std::optional<FairQueue> queue;
  std::vector<double> latencies_ms;
  std::atomic<int> finished{0};
};
Shared shared;

void run_sql(sqlite3* handle, const char* sql) {
  if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(handle));
  }
}

// The body every variant runs inside its transaction: a queue count, an insert and an update.
template <class Exec>
void statements(Exec&& exec, std::uint64_t n) {
  exec("SELECT COUNT(*) FROM jobs WHERE status IN ('queued', 'claimed', 'sending', 'waiting_image')");
  const std::string id = std::to_string(n) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  exec(("INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
        "updated_at, deadline) VALUES ('" + id + "', '" + id + "', 'h', '{}', 'gemini', 'queued', 1, 1, 2)")
           .c_str());
  exec(("UPDATE jobs SET status = 'failed' WHERE id = '" + id + "'").c_str());
}

// The scope written against the C API with every knob exposed.
void raw_scope(const std::string& file, const Knobs& knobs, std::uint64_t n) {
  std::optional<FairQueue::Ticket> ticket;
  if (knobs.fair_queue && knobs.ticket_around_connection) ticket.emplace(*shared.queue);
  sqlite3* handle = nullptr;
  sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(handle, 15000);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, knobs.checkpoint_on_close ? 0 : 1, nullptr);
  if (knobs.mmap_size > 0) run_sql(handle, ("PRAGMA mmap_size=" + std::to_string(knobs.mmap_size)).c_str());
  run_sql(handle, "PRAGMA synchronous=NORMAL");
  if (knobs.fair_queue && !knobs.ticket_around_connection) ticket.emplace(*shared.queue);
  run_sql(handle, "BEGIN IMMEDIATE");
  statements([&](const char* sql) { run_sql(handle, sql); }, n);
  run_sql(handle, "COMMIT");
  if (!knobs.ticket_around_connection) ticket.reset();
  sqlite3_close_v2(handle);
}

// The store's own scope.
void store_scope(std::uint64_t n) {
  shared.store->transaction([&](Db& db) { statements([&](const char* sql) { db.exec(sql); }, n); });
}

void setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  shared.store.reset();
  shared.folder.emplace();
  shared.store.emplace(shared.folder->path());
  shared.queue.emplace();
  shared.latencies_ms.clear();
  shared.finished = 0;
}

void report(benchmark::State& state, std::vector<double>& mine) {
  std::vector<double> all;
  {
    std::lock_guard lock(shared.mutex);
    shared.latencies_ms.insert(shared.latencies_ms.end(), mine.begin(), mine.end());
    ++shared.finished;
  }
  if (state.thread_index() != 0) return;
  while (shared.finished.load() < state.threads()) std::this_thread::yield();
  all = shared.latencies_ms;
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["p99_ms"] = benchmark::Counter(p99);
  shared.folder.reset();
}

template <class Scope>
void measure(benchmark::State& state, Scope&& scope) {
  std::vector<double> mine;
  std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    const auto start = Clock::now();
    scope(++n);
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  report(state, mine);
}

void BM_StoreTransaction(benchmark::State& state) {
  setup(state);
  measure(state, [](std::uint64_t n) { store_scope(n); });
}

// Arguments: fair queue (0/1), mmap_size in MiB, checkpoint on close (0/1), ticket around the
// connection's whole life (1) or around BEGIN..COMMIT only (0).
void BM_RawTransaction(benchmark::State& state) {
  setup(state);
  const Knobs knobs{state.range(0) != 0, state.range(1) * 1024 * 1024, state.range(2) != 0, state.range(3) != 0};
  measure(state, [&](std::uint64_t n) { raw_scope(shared.store->db_path().string(), knobs, n); });
}

void variants(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"fair", "mmap_mib", "ckpt_close", "ticket_conn"});
  bench->Args({1, 0, 1, 1});    // ticket held from before the open to after the close
  bench->Args({0, 0, 1, 1});    // SQLite's busy handler alone
  bench->Args({1, 0, 1, 0});    // ticket held from BEGIN IMMEDIATE to COMMIT only
  bench->Args({1, 256, 1, 1});  // with a memory-mapped I/O size
  bench->Args({1, 256, 1, 0});
  bench->Args({1, 0, 0, 1});    // no checkpoint on close
  bench->Args({1, 0, 0, 0});
}

BENCHMARK(BM_StoreTransaction)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTransaction)->Apply(variants)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
