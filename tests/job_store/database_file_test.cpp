// The state folder's database file is recognised and checked before the store writes to it: a
// damaged file, another program's file and a file that cannot be read are refused with one line
// naming the file and the fault, and stay exactly as they were.
#include "quen_mark/job_store/database_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/resolved_path.hpp"
#include "tests/job_store/table_rows.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// The refusal's text; fails the test when the store was built.
std::string refusal(const fs::path& root) {
  try {
    JobStore store(root, FakeClock());
  } catch (const DatabaseFileRefused& error) {
    return error.what();
  }
  ADD_FAILURE() << "the store was built";
  return {};
}

void expect_one_line_naming(const std::string& message, const fs::path& file, const std::string& fault) {
  EXPECT_NE(message.find(resolved_path(file).string()), std::string::npos) << message;
  EXPECT_NE(message.find(fault), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// The database file and its rollback journal. (A file already in WAL mode may gain SQLite's empty
// companions for its log while it is read; they hold nothing of the database.)
std::vector<std::string> files_of(const fs::path& database) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-journal"}) {
    const fs::path file = database.string() + suffix;
    found.push_back(fs::exists(file) ? sha256_hex(testing::read_file(file)) : "(none)");
  }
  return found;
}

// The index that serves job look-ups by id, with its root page overwritten: the file still opens and
// its schema reads, but the index is garbage.
TEST(DatabaseFile, DamagedDatabaseIsRefusedAndLeftAsItWas) {
  TempDir temp;
  const fs::path file = temp / "jobs.sqlite3";
  std::int64_t root_page = 0;
  std::int64_t page_size = 0;
  {
    JobStore store(temp.path(), FakeClock());
    store.transaction([&](Db& db) {
      for (int n = 0; n < 200; ++n) testing::insert_job(db, {.id = "job-" + std::to_string(n)});
      root_page = db.query_one("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_jobs_1'")
                      ->at("rootpage")
                      .get<std::int64_t>();
      page_size = db.query_one("PRAGMA page_size")->at("page_size").get<std::int64_t>();
    });
  }  // the last close writes the log back into the file
  ASSERT_FALSE(fs::exists(temp / "jobs.sqlite3-wal"));
  std::string bytes = testing::read_file(file);
  ASSERT_GT(root_page, 1);
  for (std::int64_t at = (root_page - 1) * page_size; at < root_page * page_size; ++at) bytes[at] = '\x5a';
  testing::write_file(file, bytes);
  const auto before = files_of(file);

  expect_one_line_naming(refusal(temp.path()), file, "is damaged");
  EXPECT_EQ(files_of(file), before);
}

struct ForeignCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* fault;
};

void with_sql(const fs::path& file, const std::string& sql) {
  Db db(file);
  db.exec(sql);
}

// Files of other programs, and files that are no database at all. None may be changed, not even
// its journal mode: recognition comes before any statement that writes.
TEST(DatabaseFile, OtherProgramsFilesAreRefusedUnchanged) {
  const std::vector<ForeignCase> cases = {
      {"its own jobs table",
       [](const fs::path& file) {
         with_sql(file, "CREATE TABLE jobs (id INTEGER PRIMARY KEY, title TEXT, done INTEGER);"
                        "INSERT INTO jobs (title, done) VALUES ('water the plants', 0)");
       },
       "was not made by this gateway: its table jobs has no column idempotency_key"},
      {"a workers table of its own",
       [](const fs::path& file) { with_sql(file, "CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT)"); },
       "its table workers has no column token_hash"},
      {"other tables only",
       [](const fs::path& file) { with_sql(file, "CREATE TABLE notes (text TEXT); CREATE TABLE tags (name TEXT)"); },
       "it holds other tables (notes, tags) and none of the gateway's"},
      {"a view named jobs",
       [](const fs::path& file) { with_sql(file, "CREATE TABLE t (x); CREATE VIEW jobs AS SELECT x FROM t"); },
       "jobs is a view, not a table"},
      {"a table named like an index",
       [](const fs::path& file) { with_sql(file, "CREATE TABLE job_queue (x)"); },
       "its table job_queue is not an index on jobs"},
      {"no database at all",
       [](const fs::path& file) { testing::write_file(file, std::string(4096, 'x')); },
       "cannot be read: file is not a database"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    TempDir temp;
    const fs::path file = temp / "jobs.sqlite3";
    one.make(file);
    const auto before = files_of(file);
    expect_one_line_naming(refusal(temp.path()), file, one.fault);
    EXPECT_EQ(files_of(file), before);
    EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "switched to WAL mode";
  }
}

TEST(DatabaseFile, FreshEmptyFileAndTheGatewaysOwnFilesOpen) {
  TempDir temp;
  testing::write_file(temp / "jobs.sqlite3", "");
  { JobStore store(temp.path(), FakeClock()); }
  // The store's own file, with an extra table of someone's beside its own, opens again.
  with_sql(temp / "jobs.sqlite3", "CREATE TABLE notes (text TEXT)");
  JobStore again(temp.path(), FakeClock());
  Db db(again.db_path());
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->at("journal_mode"), "wal");
}

// A path the database cannot be opened at: the refusal names it and the operating system's reason.
TEST(DatabaseFile, UnopenableFileIsRefusedWithTheReason) {
  TempDir temp;
  fs::create_directories(temp / "jobs.sqlite3");  // a folder where the file should be
  const std::string message = refusal(temp.path());
  expect_one_line_naming(message, temp / "jobs.sqlite3", "Database ");
  EXPECT_TRUE(fs::is_directory(temp / "jobs.sqlite3"));
}

}  // namespace
}  // namespace quen_mark
