/*
 * Runs jobs through the store end to end with the fixture's helpers, using a clock the test moves
 * by hand. The first test takes one job through submission, lease, progress notices, completion
 * with a PNG and consumption, which deletes the stored image. The second test has eight threads
 * race to claim two hundred jobs on one queue. It checks that each job is leased by exactly one
 * worker, that a repeated claim returns the held job, and that every job ends failed after one
 * attempt.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/support/digest.hpp"
#include "tests/job_store/store_ops_fixture.hpp"
#include "tests/test_support/start_gate.hpp"

namespace quen_mark::testing {
namespace {

namespace fs = std::filesystem;

using LifecycleTest = StoreOpsTest;

// The job goes submitted, leased, sending, waiting_image, succeeded, then consumed. After
// consumption its image file and the job's image directory are both gone.
TEST_F(LifecycleTest, JobTravelsFromSubmissionToAcknowledgement) {
  const std::string job_id = submit();
  const WorkerSession worker = register_worker();

  // Each stage gets a later timestamp because the clock moves between steps; the consume step
  // compares consumed_at to clock_.now() exactly.
  clock_.advance(2);
  const Json leased = claim(worker);
  ASSERT_EQ(leased.at("job_id"), job_id);
  const std::string attempt_id = leased.at("attempt_id").get<std::string>();

  clock_.advance(3);
  // A fresh random hex id goes with the sending notice only; the later notice omits it.
  const std::string request_id = random_uuid_hex();
  EXPECT_EQ(notice(worker, job_id, attempt_id, "sending", request_id).at("status"), "sending");
  clock_.advance(2);
  EXPECT_EQ(notice(worker, job_id, attempt_id, "waiting_image").at("status"), "waiting_image");
  store_.heartbeat(worker.id, worker.token, std::nullopt);

  clock_.advance(40);
  const std::string png = make_png(640, 480);
  // The completion answer must equal what store_.get returns afterwards, so complete reports the
  // stored record itself.
  const Json done = complete(worker, job_id, attempt_id, data_url(png), "resp-1");
  EXPECT_EQ(done.at("status"), "succeeded");
  EXPECT_EQ(store_.get(job_id), done);

  const fs::path file = store_.image(job_id);
  // The image is stored at root/images/<job_id>/<attempt_id>.png and keeps the exact PNG bytes.
  EXPECT_EQ(file, store_.root() / "images" / job_id / (attempt_id + ".png"));
  EXPECT_TRUE(read_file(file) == png);

  clock_.advance(4);
  // Consumption is given the SHA-256 of the delivered bytes. Afterwards image_url is null, the
  // file and its job directory are removed, and image() answers 410.
  const Json consumed = store_.consume(job_id, {sha256_hex(png)});
  EXPECT_EQ(consumed.at("status"), "succeeded");
  EXPECT_EQ(consumed.at("delivery_status"), "consumed");
  EXPECT_EQ(consumed.at("consumed_at").get<double>(), clock_.now());
  EXPECT_TRUE(consumed.at("image_url").is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(store_.root() / "images" / job_id));
  EXPECT_EQ(store_.get(job_id).at("delivery_status"), "consumed");
  expect_http_error([&] { store_.image(job_id); }, 410, "Image was delivered and removed");

  // The worker holds nothing any more and takes the next job.
  const std::string next = submit();
  // The same worker gets the next job, so a consumed job no longer counts as held by it.
  EXPECT_EQ(claim(worker).at("job_id"), next);
}

// Eight workers poll at once against one queue on a real database file.
TEST_F(LifecycleTest, ConcurrentWorkersLeaseEveryJobExactlyOnce) {
  constexpr int JOBS = 200;
  constexpr int WORKERS = 8;
  for (int i = 0; i < JOBS; ++i) submit();
  std::vector<WorkerSession> workers;
  for (int i = 0; i < WORKERS; ++i) workers.push_back(register_worker());

  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> leases;  // job id -> workers that leased it; guarded by mutex
  std::atomic<int> second_job_seen{0};
  std::atomic<int> failures{0};
  // The gate holds every thread until all eight arrive, so their first claims overlap.
  testing::StartGate start(WORKERS);
  std::vector<std::thread> threads;
  for (const WorkerSession& worker : workers) {
    // Each thread captures its worker by value so it keeps its own session; everything else is
    // shared by reference.
    threads.emplace_back([&, worker] {
      start.arrive_and_wait();
      try {
        for (;;) {
          const Json job = claim(worker);
          // A null claim means the queue has nothing left to lease, so the thread stops.
          if (job.is_null()) return;
          const std::string job_id = job.at("job_id").get<std::string>();
          {
            std::lock_guard lock(mutex);
            leases[job_id].push_back(worker.id);
          }
          // While the job is held, another claim must answer the same job, never a second one.
          if (claim(worker).at("job_id") != job_id) ++second_job_seen;
          // The failed notice ends the held attempt, so the next claim in the loop can lease a new
          // job.
          notice(worker, job_id, job.at("attempt_id").get<std::string>(), "failed");
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(second_job_seen.load(), 0);
  EXPECT_EQ(leases.size(), static_cast<std::size_t>(JOBS));
  for (const auto& [job_id, holders] : leases) EXPECT_EQ(holders.size(), 1u) << job_id;
  // A single grouped row shows that all JOBS jobs share status failed and attempt_count 1, so no
  // job was leased twice.
  const auto counts = store_.transaction([](Db& db) {
    return db.query("SELECT status, attempt_count, COUNT(*) AS n FROM jobs GROUP BY status, attempt_count");
  });
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].at("status"), "failed");
  EXPECT_EQ(counts[0].at("attempt_count"), 1);
  EXPECT_EQ(counts[0].at("n"), JOBS);
}

}  // namespace
}  // namespace quen_mark::testing
