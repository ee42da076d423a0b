// The store's write-ahead log: kept between operations (closing an operation's connection must not
// checkpoint and delete it), bounded by SQLite's automatic checkpoint however many writes pass, and
// checkpointed into the database and removed when the store goes away.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "quen_mark/job_store/job_store.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

fs::path log_of(const JobStore& store) { return fs::path(store.db_path().string() + "-wal"); }

void add_worker(JobStore& store, int n) {
  store.transaction([n](Db& db) {
    db.execute("INSERT INTO workers (id, token_hash, provider, label, last_seen) VALUES (?, ?, 'gemini', ?, 1.0)",
               {"w" + std::to_string(n), std::string(64, 'f'), std::string(400, 'x')});
  });
}

TEST(WriteAheadLog, StaysBetweenOperationsIsBoundedAndGoesWithTheStore) {
  TempDir temp;
  fs::path log;
  fs::path database;
  {
    JobStore store(temp.path(), FakeClock());
    log = log_of(store);
    database = store.db_path();
    add_worker(store, 0);
    EXPECT_TRUE(fs::exists(log)) << "closing an operation's connection removed the log";

    // About 3000 writes of a few pages each would leave a log of tens of MiB without checkpoints;
    // the checkpoint at 1000 pages, run after the operation has handed its turn on, lets it restart
    // at about 4 MiB.
    constexpr int WRITES = 3000;
    std::uintmax_t largest = 0;
    for (int n = 1; n <= WRITES; ++n) {
      add_worker(store, n);
      if (n % 100 == 0) largest = std::max(largest, fs::file_size(log));
    }
    EXPECT_LT(largest, 12u * 1024 * 1024);
    EXPECT_TRUE(fs::exists(log));
  }
  EXPECT_FALSE(fs::exists(log)) << "the last close did not checkpoint and remove the log";

  // Every write reached the database file itself.
  Db db(database);
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM workers")->at("n"), 3001);
}

TEST(WriteAheadLog, ASecondStoreOnTheFolderSeesTheFirstOnesWrites) {
  TempDir temp;
  JobStore first(temp.path(), FakeClock());
  add_worker(first, 1);
  {
    JobStore second(temp.path(), FakeClock());
    add_worker(second, 2);
  }
  // The second store's last close was not the file's last: the log and both rows remain.
  EXPECT_TRUE(fs::exists(log_of(first)));
  const auto rows = first.transaction([](Db& db) { return db.query("SELECT id FROM workers ORDER BY id"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("id"), "w2");
}

}  // namespace
}  // namespace quen_mark
