// The short soak: a real `image-gateway serve` child, 8 workers and 8 clients over loopback for
// QUEN_MARK_SOAK_SECONDS (default 30), with the gateway's promises checked throughout (every
// answer, and the database every half second) and once more at rest. The long form with figures
// is bench/soak_bench.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability_support.hpp"
#include "tests/reliability/state_checks.hpp"
#include "tests/reliability/workload.hpp"

namespace quen_mark::testing {
namespace {

TEST(Soak, EightWorkersAndEightClientsKeepEveryPromise) {
  ServedGateway gateway;
  // Workers and clients each; fewer for a sanitizer build on a small machine.
  const int actors = count_from_environment("QUEN_MARK_SOAK_ACTORS", 8);
  Workload workload(gateway.port(), gateway.keys(), {.workers = actors, .clients = actors});
  workload.start();
  std::vector<std::string> live_problems;
  // The run lasts its time, and beyond it only until a first delivery: a loaded machine or a
  // sanitizer build may take long to make one. The longer bound only stops a hang.
  const int seconds = count_from_environment("QUEN_MARK_SOAK_SECONDS", 30);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto give_up = end + std::chrono::seconds(180);
  for (auto now = std::chrono::steady_clock::now();
       now < end || (workload.consumed_so_far() == 0 && now < give_up); now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& problem : check_holds(gateway.state())) live_problems.push_back(problem);
  }
  workload.stop();
  const WorkloadReport report = workload.report();
  const auto peak_kib = gateway.peak_resident_kib();
  EXPECT_EQ(gateway.stop(), 0) << "the gateway must stop cleanly on SIGTERM";

  EXPECT_EQ(report.violations, std::vector<std::string>{}) << joined(report.violations);
  EXPECT_EQ(live_problems, std::vector<std::string>{}) << joined(live_problems);
  StateCheckOptions at_rest;
  at_rest.consumed = report.consumed_jobs;
  at_rest.latest_attempt = report.latest_attempt;
  const auto problems = check_state_folder(gateway.state(), at_rest);
  EXPECT_EQ(problems, std::vector<std::string>{}) << joined(problems);

  // The run must have made progress, not merely avoided failing. How much it delivers depends on the
  // machine and the build (bench/soak_bench measures that), so no rate is asserted here.
  EXPECT_GT(report.consumed, 0);
  // With a hundred jobs every scenario of the workers has come up, so every road was taken.
  if (report.consumed >= 100) {
    for (const char* route : {"submit", "claim", "event", "complete", "recover-image", "resolve", "consume", "image"}) {
      EXPECT_TRUE(report.routes.count(route)) << route << " was never called";
    }
  }
  if (::testing::Test::HasFailure()) std::cout << "gateway output:\n" << gateway.log_tail() << "\n";
  std::cout << "soak: " << report.submitted << " jobs submitted, " << report.consumed << " delivered, "
            << report.failed << " failed or cancelled; gateway peak RSS " << peak_kib / 1024 << " MiB\n";
}

}  // namespace
}  // namespace quen_mark::testing
