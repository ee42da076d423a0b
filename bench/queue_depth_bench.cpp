// The cost of one store operation as the queue fills: a job read, a worker heartbeat, a claim and
// a submission, with 0, 100 and 1000 jobs queued (1000 is the most the store lets wait). Every
// operation runs the expiry pass, whose updates should find their few rows without reading every
// queued one. The second argument is 1 for the store as built and 0 for the same database with
// its job_deadline index dropped, as a file of an earlier version has it.
//
// A submission adds a queued job and a claim takes one; both are undone outside the timed part, so
// the queue keeps its size (at 1000 the submission is refused with 429, which still runs the pass).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <utility>
#include <memory>
#include <string>

#include "sample_job.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using quen_mark::bench::sample_job;
using quen_mark::Db;
using quen_mark::JobStore;

struct Queue {
  quen_mark::testing::TempDir folder;
  JobStore store{folder.path()};
  std::string job_id;
  std::string worker_id;
  std::string worker_token;
  std::string claimer_id;
  std::string claimer_token;
  long submitted = 0;

  Queue(int queued, bool deadline_index) {
    if (!deadline_index) store.transaction([](Db& db) { db.exec("DROP INDEX job_deadline"); });
    for (int n = 0; n < queued; ++n) job_id = store.create(sample_job(), "queued-" + std::to_string(n))["job_id"];
    // A job outside the queue to read when the queue is empty.
    if (queued == 0) {
      job_id = store.create(sample_job(), "read-me")["job_id"];
      cancel(job_id);
    }
    const auto worker = store.register_worker(quen_mark::RegisterWorker{"chatgpt", "Bench tab", false});
    worker_id = worker["worker_id"];
    worker_token = worker["worker_token"];
    const auto claimer = store.register_worker(quen_mark::RegisterWorker{"gemini", "Bench tab", false});
    claimer_id = claimer["worker_id"];
    claimer_token = claimer["worker_token"];
  }

  void cancel(const std::string& id) {
    store.transaction(
        [&](Db& db) { db.execute("UPDATE jobs SET status = 'cancelled' WHERE id = ?", {id}); });
  }

  void release(const std::string& id) {
    store.transaction([&](Db& db) {
      db.execute(
          "UPDATE jobs SET status = 'queued', worker_id = NULL, attempt_id = NULL, lease_until = NULL, "
          "submission_status = 'pending' WHERE id = ?",
          {id});
    });
  }
};

Queue& queue_of(const benchmark::State& state) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Queue>> queues;
  const std::pair<int, bool> shape{static_cast<int>(state.range(0)), state.range(1) != 0};
  auto& queue = queues[shape];
  if (!queue) queue = std::make_unique<Queue>(shape.first, shape.second);
  return *queue;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_JobRead(benchmark::State& state) {
  Queue& queue = queue_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(queue.store.get(queue.job_id));
}

void BM_Heartbeat(benchmark::State& state) {
  Queue& queue = queue_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(queue.store.heartbeat(queue.worker_id, queue.worker_token, {}));
}

void BM_Submission(benchmark::State& state) {
  Queue& queue = queue_of(state);
  for (auto _ : state) {
    const std::string key = "bench-" + std::to_string(++queue.submitted);
    const auto start = std::chrono::steady_clock::now();
    std::string created;
    try {
      created = queue.store.create(sample_job(), key)["job_id"];
    } catch (const quen_mark::HttpError&) {
      // 429 with a full queue: the pass and the count ran all the same.
    }
    state.SetIterationTime(seconds_since(start));
    if (!created.empty()) queue.cancel(created);
  }
}

void BM_Claim(benchmark::State& state) {
  Queue& queue = queue_of(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = queue.store.claim(queue.claimer_id, queue.claimer_token);
    state.SetIterationTime(seconds_since(start));
    if (!answer["job"].is_null()) queue.release(answer["job"]["job_id"]);
  }
}

void queue_shapes(benchmark::internal::Benchmark* bench) {
  bench->ArgsProduct({{0, 100, 1000}, {0, 1}})->ArgNames({"queued", "deadline_index"});
}

BENCHMARK(BM_JobRead)->Apply(queue_shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Heartbeat)->Apply(queue_shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Submission)->Apply(queue_shapes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Claim)->Apply(queue_shapes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
