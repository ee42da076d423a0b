// The long soak with figures: a real `image-gateway serve` child under 8 workers and 8 clients
// over loopback for QUEN_MARK_SOAK_SECONDS (default 120). Reports jobs delivered per second end to
// end (submitted, leased, generated, uploaded, downloaded, acknowledged), p50/p99 latency per
// route and the gateway's peak resident memory, and fails the run on any broken promise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/reliability/reliability_support.hpp"
#include "tests/reliability/state_checks.hpp"
#include "tests/reliability/workload.hpp"

namespace {

using namespace quen_mark::testing;

void BM_SoakEndToEnd(benchmark::State& state) {
  for (auto _ : state) {
    ServedGateway gateway;
    Workload workload(gateway.port(), gateway.keys(),
                      {.workers = static_cast<int>(state.range(0)), .clients = static_cast<int>(state.range(1))});
    const auto begin = std::chrono::steady_clock::now();
    workload.start();
    std::vector<std::string> problems;
    const auto end = begin + std::chrono::seconds(count_from_environment("QUEN_MARK_SOAK_SECONDS", 120));
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (auto& problem : check_holds(gateway.state())) problems.push_back(problem);
    }
    workload.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const auto peak_kib = gateway.peak_resident_kib();
    gateway.stop();
    const WorkloadReport report = workload.report();
    StateCheckOptions at_rest;
    at_rest.consumed = report.consumed_jobs;
    at_rest.latest_attempt = report.latest_attempt;
    for (auto& problem : check_state_folder(gateway.state(), at_rest)) problems.push_back(problem);
    problems.insert(problems.end(), report.violations.begin(), report.violations.end());

    state.SetIterationTime(seconds);
    state.counters["jobs_per_s"] = static_cast<double>(report.consumed) / seconds;
    state.counters["delivered"] = static_cast<double>(report.consumed);
    state.counters["submitted"] = static_cast<double>(report.submitted);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    std::printf("\n%-14s %9s %10s %10s  statuses\n", "route", "calls", "p50 ms", "p99 ms");
    for (const auto& [route, figures] : report.routes) {
      std::printf("%-14s %9zu %10.2f %10.2f  ", route.c_str(), figures.micros.size(),
                  percentile(figures.micros, 0.50) / 1000.0, percentile(figures.micros, 0.99) / 1000.0);
      for (const auto& [status, count] : figures.statuses) std::printf("%d:%ld ", status, count);
      std::printf("\n");
    }
    std::printf("%ld submitted, %ld delivered, %ld failed or cancelled in %.1f s; peak RSS %.1f MiB\n",
                report.submitted, report.consumed, report.failed, seconds, static_cast<double>(peak_kib) / 1024.0);
    for (const auto& problem : problems) std::printf("VIOLATION %s\n", problem.c_str());
    if (!problems.empty()) state.SkipWithError("the gateway broke a promise; see the VIOLATION lines");
  }
}
BENCHMARK(BM_SoakEndToEnd)->Args({8, 8})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
