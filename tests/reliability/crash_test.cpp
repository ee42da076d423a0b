// Crash consistency: the gateway child is killed with SIGKILL at random moments of a running
// workload, the state folder is checked while it is down (database integrity, every named result
// file whole and matching its checksum, no partial final-named file), then the gateway is restarted
// on the same folder and port and the workload must go on. What a kill leaves that no row names
// must be gone once the restarted gateway serves: an upload's temporary file in a job folder, a
// submission's temporary file in the references folder, and a result picture moved into place by
// an upload whose commit never came.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/support/secrets.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/reliability/state_checks.hpp"
#include "tests/reliability/workload.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {
namespace {

TEST(CrashConsistency, SigkillAtRandomMomentsLosesNothing) {
  ServedGateway gateway;
  Workload workload(gateway.port(), gateway.keys(), {.outages = true, .seed = 777});
  workload.start();

  std::mt19937 rng(4242);
  StateCheckOptions down;
  down.allow_stale_temp = true;  // a kill during an upload leaves its temporary file behind
  down.allow_unnamed_results = true;
  std::vector<std::string> problems;
  const int kills = count_from_environment("QUEN_MARK_CRASH_ROUNDS", 24);
  int rounds = 0;
  long stalled = 0;
  std::size_t leftovers_seen = 0;
  std::size_t reference_leftovers_seen = 0;
  for (; rounds < kills; ++rounds) {
    const long before = workload.consumed_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    gateway.kill_hard();
    if (workload.consumed_so_far() == before) ++stalled;
    // Let the calls cut off by the kill come back to their actors before judging the folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    down.interrupted_consumes = workload.interrupted_consumes();
    for (auto& problem : check_state_folder(gateway.state(), down)) {
      problems.push_back("round " + std::to_string(rounds) + ": " + problem);
    }
    // Kills at those moments are rare, so every round also leaves one of each of its own: the
    // picture of an upload of a job's attempt that no row names.
    write_file(gateway.state() / "images" / random_uuid_hex() / (random_uuid_hex() + ".tmp"), "half a picture");
    write_file(gateway.state() / "references" / (random_uuid_hex() + ".tmp"), "half a reference");
    const std::string job_id = some_job_id(gateway.state()).value_or(random_uuid_hex());
    const std::filesystem::path unnamed = gateway.state() / "images" / job_id / (random_uuid_hex() + ".png");
    write_file(unnamed, result_picture(job_id));
    auto leftovers = temporary_files(gateway.state() / "images");
    const auto reference_leftovers = temporary_files(gateway.state() / "references");
    leftovers_seen += leftovers.size();
    reference_leftovers_seen += reference_leftovers.size();
    leftovers.insert(leftovers.end(), reference_leftovers.begin(), reference_leftovers.end());
    leftovers.push_back(unnamed);
    ASSERT_NO_THROW(gateway.start()) << "restart " << rounds;
    // Fresh uploads may have files of their own by now, but never under these names.
    for (const auto& file : leftovers) {
      if (std::filesystem::exists(file)) problems.push_back("round " + std::to_string(rounds) + ": left " + file.string());
    }
  }

  // After the last restart the workload goes on: jobs are still delivered. The wait only bounds a
  // hang; a loaded machine or a sanitizer build may take long for the first delivery.
  const long before = workload.consumed_so_far();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (workload.consumed_so_far() <= before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  workload.stop();
  EXPECT_GT(workload.consumed_so_far(), before) << "the workload did not resume after the last restart";
  EXPECT_EQ(gateway.stop(), 0);

  const WorkloadReport report = workload.report();
  EXPECT_EQ(report.violations, std::vector<std::string>{}) << joined(report.violations);
  EXPECT_EQ(problems, std::vector<std::string>{}) << joined(problems);
  StateCheckOptions at_rest = down;
  at_rest.allow_unnamed_results = false;  // the last start removed those of the kills before it
  at_rest.consumed = report.consumed_jobs;
  at_rest.latest_attempt = report.latest_attempt;
  at_rest.interrupted_consumes = workload.interrupted_consumes();
  const auto final_problems = check_state_folder(gateway.state(), at_rest);
  EXPECT_EQ(final_problems, std::vector<std::string>{}) << joined(final_problems);
  if (::testing::Test::HasFailure()) std::cout << "gateway output:\n" << gateway.log_tail() << "\n";
  std::cout << "crash: " << rounds << " kills survived; " << report.submitted << " jobs submitted, "
            << report.consumed << " delivered, " << report.unreachable << " calls found the gateway down, "
            << stalled << " rounds without a delivery, "
            << leftovers_seen << " temporary result files and " << reference_leftovers_seen
            << " temporary reference files removed at restarts\n";
}

}  // namespace
}  // namespace quen_mark::testing
