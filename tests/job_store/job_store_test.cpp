/*
 * Tests JobStore: what construction does to a state folder (creating or upgrading the SQLite
 * schema, resolving paths, removing leftovers from cut-off writes), how transaction runs a body
 * with commit on return and rollback on exceptions, and how rows become JobRow, WorkerRow and the
 * public job JSON. The transaction tests also build Transaction directly from a db path, a
 * FairQueue and a StatementMemory, to observe which statements are recalled and how turns are
 * granted. Assertions open their own Db on store.db_path() to read the file independently of the
 * store.
 */
#include "quen_mark/job_store/job_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "quen_mark/job_store/fair_queue.hpp"
#include "quen_mark/job_store/statement_memory.hpp"
#include "quen_mark/job_store/transaction.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/job_store/json_keys.hpp"
#include "tests/job_store/table_rows.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/symlinks.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::insert_job;
using testing::keys_of;
using testing::TempDir;

std::vector<std::string> column_names(Db& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& column : db.query("PRAGMA table_info(" + table + ")")) names.push_back(column["name"]);
  return names;
}

std::vector<std::string> index_columns(Db& db, const std::string& index) {
  std::vector<std::string> names;
  for (const auto& column : db.query("PRAGMA index_info(" + index + ")")) names.push_back(column["name"]);
  return names;
}

// After consumed_at come the five columns a file of the older shape lacks; the upgrade tests below
// expect them in this order.
const std::vector<std::string> JOB_COLUMNS = {
    "id",           "idempotency_key", "request_hash",    "request_json",     "provider",
    "status",       "created_at",      "updated_at",      "deadline",         "worker_id",
    "attempt_id",   "lease_until",     "error",           "image_path",       "image_sha256",
    "message_id",   "artifact_status", "consumed_at",     "send_permit_hash", "send_permit_until",
    "attempt_count", "submission_status", "error_type"};
// The columns after last_seen are those the older workers table lacks, and the upgrade test checks
// each one's backfilled value.
const std::vector<std::string> WORKER_COLUMNS = {
    "id",        "token_hash", "provider",   "label",     "last_seen",               "readiness",
    "phase",     "profile_id", "auth_state", "last_poll", "supports_reference_image"};

// Everything a construction could change: the schema text and every row of both tables.
Json snapshot(const fs::path& db_file) {
  // Reads through a separate Db so the comparison sees what is on disk. Each query is ordered, so
  // two snapshots of an unchanged file compare equal.
  Db db(db_file);
  Json all = Json::object();
  all["schema"] = db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  all["jobs"] = db.query("SELECT * FROM jobs ORDER BY id");
  all["workers"] = db.query("SELECT * FROM workers ORDER BY id");
  return all;
}

TEST(JobStoreConstruction, NewFolderGetsDatabaseTablesAndIndexButNoOtherFolders) {
  TempDir temp;
  const fs::path root = temp / "a/b/state";
  // The root is three missing levels deep. Construction creates it and the database, but leaves
  // images, references and browser-profiles to be made when first needed.
  JobStore store(root, FakeClock());

  EXPECT_EQ(store.root(), root);
  EXPECT_TRUE(store.root().is_absolute());
  EXPECT_EQ(store.db_path(), root / "jobs.sqlite3");
  EXPECT_EQ(store.profile_root(), root / "browser-profiles");
  EXPECT_TRUE(fs::is_regular_file(store.db_path()));
  EXPECT_FALSE(fs::exists(root / "images"));
  EXPECT_FALSE(fs::exists(root / "references"));
  EXPECT_FALSE(fs::exists(root / "browser-profiles"));

  Db db(store.db_path());
  EXPECT_EQ(column_names(db, "jobs"), JOB_COLUMNS);
  EXPECT_EQ(column_names(db, "workers"), WORKER_COLUMNS);
  // WAL mode is stored in the database file, so a fresh connection still reports it.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->at("journal_mode"), "wal");
  auto index = db.query_one("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = 'job_queue'");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("tbl_name"), "jobs");
  // Column order matters: with status and provider first, matching rows can be read in created_at
  // order.
  EXPECT_EQ(index_columns(db, "job_queue"), (std::vector<std::string>{"status", "provider", "created_at"}));
  EXPECT_EQ(index_columns(db, "job_deadline"), (std::vector<std::string>{"status", "deadline"}));

  // dflt_value holds the SQL text of the default, so the empty-string default reads as two quote
  // characters.
  auto defaults = db.query_one("SELECT dflt_value FROM pragma_table_info('workers') WHERE name = 'profile_id'");
  EXPECT_EQ(defaults->at("dflt_value"), "''");
}

TEST(JobStoreConstruction, PathsAreAbsoluteWithLinksResolved) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  TempDir temp;
  fs::create_directories(temp / "real/state");
  fs::create_directories(temp / "profiles-real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  fs::create_directory_symlink(temp / "profiles-real", temp / "profiles-link");

  // The root goes through a directory link plus '.' and '..' parts, and both it and the separately
  // given profile root must come back fully resolved.
  JobStore store(temp / "link/./state/../state", FakeClock(), temp / "profiles-link");
  EXPECT_EQ(store.root(), temp / "real/state");
  EXPECT_EQ(store.profile_root(), temp / "profiles-real");
}

// Builds the older jobs and workers tables with one job per status, then lets construction upgrade
// them in place.
TEST(JobStoreConstruction, LegacyDatabaseGainsColumnsAndBackFills) {
  TempDir temp;
  const fs::path root = temp.path();
  {
    Db db(root / "jobs.sqlite3");
    db.exec(
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, idempotency_key TEXT UNIQUE NOT NULL, request_hash TEXT NOT "
        "NULL, request_json TEXT NOT NULL, provider TEXT NOT NULL, status TEXT NOT NULL, created_at REAL NOT "
        "NULL, updated_at REAL NOT NULL, deadline REAL NOT NULL, worker_id TEXT, attempt_id TEXT, lease_until "
        "REAL, error TEXT, image_path TEXT, image_sha256 TEXT, message_id TEXT, artifact_status TEXT NOT NULL "
        "DEFAULT 'pending', consumed_at REAL);"
        "CREATE TABLE workers (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, provider TEXT NOT NULL, label "
        "TEXT NOT NULL, last_seen REAL NOT NULL);"
        "INSERT INTO workers VALUES ('w1', 'h', 'gemini', 'tab', 5.0);");
    struct Legacy {
      const char* id;
      const char* status;
      const char* attempt_id;
      const char* image_path;
      const char* consumed_at;
    };
    const Legacy rows[] = {
        {"queued", "queued", nullptr, nullptr, nullptr},
        {"claimed", "claimed", "a1", nullptr, nullptr},
        {"sending", "sending", "a2", nullptr, nullptr},
        {"waiting", "waiting_image", "a3", nullptr, nullptr},
        {"attention", "needs_attention", "a4", nullptr, nullptr},
        {"failed", "failed", nullptr, nullptr, nullptr},
        {"cancelled", "cancelled", nullptr, nullptr, nullptr},
        {"available", "succeeded", "a5", "images/available/a5.png", nullptr},
        {"consumed", "succeeded", "a6", nullptr, "9.0"},
        {"expired", "succeeded", "a7", nullptr, nullptr},
        {"odd", "mystery", nullptr, nullptr, nullptr},
    };
    for (const auto& row : rows) {
      db.execute(
          "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
          "updated_at, deadline, attempt_id, image_path, consumed_at) VALUES (?, ?, 'h', '{}', 'gemini', ?, 1, "
          "1, 1, ?, ?, ?)",
          {std::string(row.id), std::string(row.id), std::string(row.status),
           row.attempt_id ? SqlValue(std::string(row.attempt_id)) : SqlValue(nullptr),
           row.image_path ? SqlValue(std::string(row.image_path)) : SqlValue(nullptr),
           row.consumed_at ? SqlValue(std::stod(row.consumed_at)) : SqlValue(nullptr)});
    }
  }

  JobStore store(root, FakeClock());

  Db db(store.db_path());
  EXPECT_EQ(column_names(db, "jobs"), JOB_COLUMNS);
  EXPECT_EQ(column_names(db, "workers"), WORKER_COLUMNS);
  auto worker = db.query_one("SELECT * FROM workers");
  EXPECT_EQ(worker->at("readiness"), "unknown");
  EXPECT_EQ(worker->at("phase"), "idle");
  EXPECT_EQ(worker->at("profile_id"), "");
  EXPECT_EQ(worker->at("auth_state"), "unknown");
  EXPECT_EQ(worker->at("last_poll"), 0.0);
  // A legacy worker is given the defaults: unknown readiness and auth state, idle phase, empty
  // profile_id, zero last_poll and no reference-image support.
  EXPECT_EQ(worker->at("supports_reference_image"), 0);

  struct Expected {
    const char* id;
    const char* submission_status;
    int attempt_count;
    const char* artifact_status;
  };
  // submission_status follows status (claimed→preparing, sending→submitting,
  // waiting_image→generating, needs_attention→unknown, succeeded→completed, anything
  // unknown→pending). attempt_count is 1 exactly for the rows with an attempt_id. A succeeded row
  // becomes available with an image_path, consumed with a consumed_at, and expired otherwise.
  const Expected expected[] = {
      {"queued", "pending", 0, "pending"},       {"claimed", "preparing", 1, "pending"},
      {"sending", "submitting", 1, "pending"},   {"waiting", "generating", 1, "pending"},
      {"attention", "unknown", 1, "pending"},    {"failed", "failed", 0, "pending"},
      {"cancelled", "cancelled", 0, "pending"},  {"available", "completed", 1, "available"},
      {"consumed", "completed", 1, "consumed"},  {"expired", "completed", 1, "expired"},
      {"odd", "pending", 0, "pending"},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.id);
    auto row = db.query_one("SELECT * FROM jobs WHERE id = ?", {std::string(want.id)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("submission_status"), want.submission_status);
    EXPECT_EQ(row->at("attempt_count"), want.attempt_count);
    EXPECT_EQ(row->at("artifact_status"), want.artifact_status);
    EXPECT_TRUE(row->at("send_permit_hash").is_null());
    EXPECT_TRUE(row->at("error_type").is_null());
  }
}

// When artifact_status and consumed_at are also missing, they are appended after the other added
// columns, at positions 21 and 22 instead of 16 and 17 as in a fresh file, for 23 columns in all.
TEST(JobStoreConstruction, DatabaseWithoutDeliveryColumnsGainsThemLast) {
  TempDir temp;
  {
    Db db(temp / "jobs.sqlite3");
    db.exec(
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, idempotency_key TEXT UNIQUE NOT NULL, request_hash TEXT NOT "
        "NULL, request_json TEXT NOT NULL, provider TEXT NOT NULL, status TEXT NOT NULL, created_at REAL NOT "
        "NULL, updated_at REAL NOT NULL, deadline REAL NOT NULL, worker_id TEXT, attempt_id TEXT, lease_until "
        "REAL, error TEXT, image_path TEXT, image_sha256 TEXT, message_id TEXT)");
  }
  JobStore store(temp.path(), FakeClock());
  Db db(store.db_path());
  auto names = column_names(db, "jobs");
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(names[21], "artifact_status");
  EXPECT_EQ(names[22], "consumed_at");
}

TEST(JobStoreConstruction, FileWithoutTheDeadlineIndexGainsItAndKeepsItsRows) {
  TempDir temp;
  {
    JobStore store(temp.path(), FakeClock());
    store.transaction([](Db& db) {
      // Dropping the index inside a transaction gives a file of an older shape without leaving the
      // current schema in any other way.
      db.exec("DROP INDEX job_deadline");
      insert_job(db, {.id = "j1", .request_json = "{}"});
    });
  }
  JobStore store(temp.path(), FakeClock());
  Db db(store.db_path());
  EXPECT_EQ(index_columns(db, "job_deadline"), (std::vector<std::string>{"status", "deadline"}));
  EXPECT_EQ(db.query_one("SELECT status FROM jobs WHERE id = 'j1'")->at("status"), "queued");
  EXPECT_EQ(column_names(db, "jobs"), JOB_COLUMNS);
}

// A current file must come through a second construction with identical schema text and rows. The
// failed row's attempt_id, attempt_count of 2 and not_sent status differ from what the backfill
// mapping above would give, so any re-backfill would show.
TEST(JobStoreConstruction, SecondConstructionChangesNothing) {
  TempDir temp;
  {
    JobStore store(temp.path(), FakeClock());
    store.transaction([](Db& db) {
      insert_job(db, {.id = "not-sent", .status = "failed", .attempt_id = std::string("a"),
                      .submission_status = "not_sent", .attempt_count = 2});
      insert_job(db, {.id = "kept-pending"});
    });
  }
  const Json before = snapshot(temp / "jobs.sqlite3");
  JobStore again(temp.path(), FakeClock());
  EXPECT_EQ(snapshot(temp / "jobs.sqlite3"), before);
}

// Only the writers' leftovers are taken: temporary files in job folders and in the references
// folder, and result pictures that no row names (moved into place by an upload whose row update
// was never committed). A job folder left empty by that goes too. Everything else stays as it was.
TEST(JobStoreConstruction, RemovesWhatWritesCutOffByACrashLeft) {
  TempDir temp;
  const fs::path images = temp / "images";
  const fs::path references = temp / "references";
  // Job folders are named by 32 lowercase hex characters, and the writer's temporary files are 32
  // lowercase hex characters plus .tmp; the kept list holds near misses of each form.
  const std::string job = "0123456789abcdef0123456789abcdef";
  const std::string other_job = "fedcba9876543210fedcba9876543210";
  const std::string named = "11111111111111111111111111111111.png";
  const std::string temporary = "aaaaaaaabbbbccccddddeeeeeeeeeeee.tmp";
  {
    JobStore store(temp.path(), FakeClock());
    // The job's row names no image_path, so a picture named after its attempt counts as an upload
    // whose row update was never committed.
    insert_job(store, {.id = job, .status = "waiting_image", .attempt_id = std::string("22222222222222222222222222222222")});
    insert_job(store, {.id = other_job, .status = "succeeded", .image_path = "images/" + other_job + "/" + named,
                       .artifact_status = "available"});
  }
  const std::vector<fs::path> removed = {
      images / job / temporary,
      images / job / "22222222222222222222222222222222.png",  // its row was never updated
      images / other_job / temporary,
      images / other_job / "33333333333333333333333333333333.webp",  // another attempt's, named by no row
      images / "44444444444444444444444444444444" / "55555555555555555555555555555555.jpg",  // a job without a row
      images / "99999999999999999999999999999999.removed",  // removed on Windows while it was downloaded
      references / temporary,
  };
  for (const fs::path& file : removed) testing::write_file(file, "half a picture");
  const std::vector<fs::path> kept = {
      images / other_job / named,
      images / temporary,                                           // not inside a job folder
      images / "not-a-job" / temporary,                             // folder not named like a job
      images / "not-a-job" / named,
      images / job.substr(0, 31) / temporary,
      images / other_job / "AAAAAAAABBBBCCCCDDDDFFFFFFFFFFFF.tmp",  // not the writer's form (and no other name in another case)
      images / other_job / "aaaaaaaabbbbccccddddeeeeeeeeeee.tmp",
      images / other_job / "notes.tmp",
      images / other_job / "11111111111111111111111111111111.gif",
      images / "notes.removed",
      images / other_job / "99999999999999999999999999999999.removed",  // only beside the job folders
      references / ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png"),
      references / "notes.tmp",
      references / "not-a-job" / temporary,
  };
  for (const fs::path& file : kept) testing::write_file(file, "keep");
  fs::create_directories(images / other_job / "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.tmp");  // a folder, not a file
#ifndef _WIN32  // MinGW's std::filesystem cannot make links
  fs::create_symlink(images / other_job / "notes.tmp", images / other_job / "cccccccccccccccccccccccccccccccc.tmp");
  fs::create_symlink(images / other_job / "notes.tmp", images / other_job / "dddddddddddddddddddddddddddddddd.png");
  // A job folder that is a link: what lies behind it is not the store's.
  testing::write_file(temp / "elsewhere" / named, "keep");
  fs::create_directory_symlink(temp / "elsewhere", images / "66666666666666666666666666666666");
#endif

  // This second construction over the same folder is the one that sweeps.
  JobStore store(temp.path(), FakeClock());

  for (const fs::path& file : removed) EXPECT_FALSE(fs::exists(file)) << file;
  // The job folder held only leftovers, so it is removed, while other_job keeps its named picture
  // and stays.
  EXPECT_FALSE(fs::exists(images / job)) << "a job folder that held only leftovers goes";
  EXPECT_FALSE(fs::exists(images / "44444444444444444444444444444444"));
  for (const fs::path& file : kept) EXPECT_EQ(testing::read_file(file), "keep") << file;
  EXPECT_TRUE(fs::is_directory(images / other_job / "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.tmp"));
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(images / other_job / "cccccccccccccccccccccccccccccccc.tmp"));
  EXPECT_TRUE(fs::is_symlink(images / other_job / "dddddddddddddddddddddddddddddddd.png"));
  EXPECT_EQ(testing::read_file(temp / "elsewhere" / named), "keep");
#endif
}

// The same body each time, so that each run recalls the statements of the one before.
std::int64_t count_after_insert(JobStore& store) {
  // IF NOT EXISTS lets the same body run on any store. On a fresh database, a recalled INSERT or
  // SELECT on notes cannot compile until the body has created the table.
  return store.transaction([](Db& db) {
    db.exec("CREATE TABLE IF NOT EXISTS notes (text TEXT)");
    db.execute("INSERT INTO notes (text) VALUES (?)", {"a note"});
    return db.query_one("SELECT count(*) AS n FROM notes")->at("n").get<std::int64_t>();
  });
}

TEST(JobStoreTransaction, StatementsRecalledFromAnEarlierRunThatNoLongerCompileAreLeftToTheBody) {
  TempDir first_folder;
  JobStore first(first_folder.path(), FakeClock());
  EXPECT_EQ(count_after_insert(first), 1);
  EXPECT_EQ(count_after_insert(first), 2);
  // A database without the table: the recalled statements cannot be compiled before the body
  // has created it.
  TempDir second_folder;
  JobStore second(second_folder.path(), FakeClock());
  EXPECT_EQ(count_after_insert(second), 1);
}

TEST(JobStoreTransaction, StatementMemoryHoldsWhatTheLastRunCompiled) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  FairQueue queue;
  StatementMemory memory;
  // Each run opens a Transaction directly with its own queue and memory, and reads recalled()
  // after commit, so the result reflects this run alone.
  const auto run = [&](const std::vector<std::string>& statements) {
    Transaction scope(store.db_path(), queue, memory);
    for (const auto& sql : statements) scope.db().query(sql);
    scope.commit();
    const StatementMemory::Texts recalled = memory.recalled();
    // A set is used because only membership is checked, not the order of the recalled texts.
    return std::set<std::string>(recalled->begin(), recalled->end());
  };
  using Texts = std::set<std::string>;
  const std::string a = "SELECT count(*) FROM jobs";
  const std::string b = "SELECT id FROM jobs";
  const std::string c = "SELECT text FROM notes";
  EXPECT_EQ(run({a}), (Texts{a}));
  EXPECT_EQ(run({a, b}), (Texts{a, b})) << "what the body compiled besides the recalled ones";
  EXPECT_EQ(run({}), (Texts{a, b})) << "the recalled ones are compiled before the body";
  // notes is created outside any transaction, so statement c compiles in the next run.
  Db(store.db_path()).exec("CREATE TABLE notes (text TEXT)");
  EXPECT_EQ(run({c}), (Texts{a, b, c}));
  Db(store.db_path()).exec("DROP TABLE notes");
  EXPECT_EQ(run({}), (Texts{a, b})) << "a recalled statement that no longer compiles is forgotten";
}


TEST(JobStoreTransaction, CommitsWhenTheBodyReturnsAndAnswersItsValue) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  int answer = store.transaction([](Db& db) {
    insert_job(db, {.id = "j1"});
    return 42;
  });
  EXPECT_EQ(answer, 42);
  Db db(store.db_path());
  EXPECT_TRUE(db.query_one("SELECT id FROM jobs WHERE id = 'j1'"));
}

TEST(JobStoreTransaction, RefusalRollsBackAndPropagatesUnchanged) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  try {
    store.transaction([](Db& db) {
      insert_job(db, {.id = "j1"});
      // The exception comes after a write; the write must be gone, and the caller must still see
      // the same status and detail.
      throw HttpError(409, "refused");
    });
    FAIL() << "no exception";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.detail(), "refused");
  }
  Db db(store.db_path());
  EXPECT_FALSE(db.query_one("SELECT id FROM jobs"));
  // The connection was closed and the lock released: the next scope gets it at once.
  store.transaction([](Db& db) { insert_job(db, {.id = "j2"}); });
}

TEST(JobStoreTransaction, SqlErrorsCarryTheirCodeAndParametersAreNeverSql) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  store.transaction([](Db& db) {
    // This text would end the statement if it were spliced into SQL, so storing it verbatim shows
    // values are bound as parameters.
    const std::string hostile = "x'); DROP TABLE jobs; --";
    insert_job(db, {.id = hostile});
    EXPECT_EQ(db.query_one("SELECT id FROM jobs")->at("id"), hostile);
    try {
      // Reinserting the same id breaks the primary key, and DatabaseError keeps SQLite's result
      // code.
      insert_job(db, {.id = hostile});
      ADD_FAILURE() << "duplicate id accepted";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.code(), 19);  // SQLITE_CONSTRAINT
    }
  });
}

TEST(JobStoreTransaction, RowsReadValuesByKind) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  store.transaction([](Db& db) {
    // nullable turns an empty optional into SQL NULL and a set one into text. The dump shows that
    // null, integer, real and text keep their JSON kinds, in column order.
    auto row = db.query_one("SELECT NULL AS a, 7 AS b, 2.5 AS c, 'text' AS d, ? AS e, ? AS f",
                            {nullable(std::nullopt), nullable(std::string("given"))});
    EXPECT_EQ(row->dump(), R"({"a":null,"b":7,"c":2.5,"d":"text","e":null,"f":"given"})");
    // query_one answers an empty optional when no row comes back.
    EXPECT_FALSE(db.query_one("SELECT 1 WHERE 0"));
  });
}

TEST(JobStoreTransaction, ConcurrentScopesNeverOverlap) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  // Eight threads each run 20 read-modify-write transactions on one counter. An overlap would show
  // as inside being above zero on entry, and lost updates would leave the total below 8 x 20 =
  // 160.
  store.transaction([](Db& db) { db.exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"); });
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        store.transaction([&](Db& db) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          auto n = db.query_one("SELECT n FROM counter")->at("n").get<std::int64_t>();
          db.execute("UPDATE counter SET n = ?", {n + 1});
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  Db db(store.db_path());
  EXPECT_EQ(db.query_one("SELECT n FROM counter")->at("n"), 160);
}

TEST(FairQueueTest, WaiterThatGivesUpDoesNotBlockLaterTickets) {
  // With a 50 ms wait limit, a second ticket taken while the first is held gives up with SQLite's
  // busy code and message.
  FairQueue queue(std::chrono::milliseconds(50));
  std::optional<FairQueue::Ticket> first;
  first.emplace(queue);

  try {
    FairQueue::Ticket impatient(queue);
    FAIL() << "got a turn while the first ticket is held";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.code(), 5);  // SQLITE_BUSY
    EXPECT_STREQ(error.what(), "database is locked");
  }
  first.reset();
  // The abandoned ticket lies between the first and this one; it must be skipped.
  FairQueue::Ticket next(queue);
  SUCCEED();
}

TEST(FairQueueTest, TurnsComeInArrivalOrder) {
  FairQueue queue;
  std::optional<FairQueue::Ticket> first;
  first.emplace(queue);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int n = 0; n < 4; ++n) {
    // A waiter records its number only once its ticket's turn has come, so order lists turns as
    // they were granted.
    waiters.emplace_back([&, n] {
      FairQueue::Ticket mine(queue);
      std::lock_guard lock(order_mutex);
      order.push_back(n);
    });
    // Each waiter takes its ticket before the next one starts.
    while (queue.waiting() < static_cast<std::size_t>(n + 1)) std::this_thread::yield();
  }
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Each column lands in its own member: distinct values in every column, then a row that leaves the
// nullable ones null and the others at their defaults.
TEST(JobStoreRows, EachColumnIsReadIntoItsMember) {
  TempDir temp;
  JobStore store(temp.path(), FakeClock());
  store.transaction([&](Db& db) {
    db.execute(
        "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
        "updated_at, deadline, worker_id, attempt_id, lease_until, error, image_path, image_sha256, message_id, "
        "artifact_status, consumed_at, send_permit_hash, send_permit_until, attempt_count, submission_status, "
        "error_type) VALUES ('j1', 'k', 'h', '{}', 'gemini', 'succeeded', 1.5, 2.5, 3.5, 'w', 'a', 4.5, 'e', "
        "'images/j1/a.png', 'ff', 'm', 'available', 5.5, 'p', 6.5, 7, 'completed', 't')");
    // get_row reads inside the same transaction, so the uncommitted insert is visible to it.
    const JobRow row = store.get_row(db, "j1");
    EXPECT_EQ(row.id, "j1");
    EXPECT_EQ(row.idempotency_key, "k");
    EXPECT_EQ(row.request_hash, "h");
    EXPECT_EQ(row.request_json, "{}");
    EXPECT_EQ(row.provider, "gemini");
    EXPECT_EQ(row.status, "succeeded");
    EXPECT_EQ(row.created_at, 1.5);
    EXPECT_EQ(row.updated_at, 2.5);
    EXPECT_EQ(row.deadline, 3.5);
    EXPECT_EQ(row.worker_id, "w");
    EXPECT_EQ(row.attempt_id, "a");
    EXPECT_EQ(row.lease_until, 4.5);
    EXPECT_EQ(row.error, "e");
    EXPECT_EQ(row.image_path, "images/j1/a.png");
    EXPECT_EQ(row.image_sha256, "ff");
    EXPECT_EQ(row.message_id, "m");
    EXPECT_EQ(row.artifact_status, "available");
    EXPECT_EQ(row.consumed_at, 5.5);
    EXPECT_EQ(row.send_permit_hash, "p");
    EXPECT_EQ(row.send_permit_until, 6.5);
    EXPECT_EQ(row.attempt_count, 7);
    EXPECT_EQ(row.submission_status, "completed");
    EXPECT_EQ(row.error_type, "t");

    db.execute(
        "INSERT INTO jobs (id, idempotency_key, request_hash, request_json, provider, status, created_at, "
        "updated_at, deadline) VALUES ('j2', 'k2', 'h', '{}', 'auto', 'queued', 1, 2, 3)");
    // Only the NOT NULL columns are set, so every nullable member is an empty optional, and
    // artifact_status, submission_status and attempt_count take their table defaults.
    const JobRow bare = store.get_row(db, "j2");
    EXPECT_EQ(bare.deadline, 3.0);
    for (const auto* text : {&bare.worker_id, &bare.attempt_id, &bare.error, &bare.image_path, &bare.image_sha256,
                             &bare.message_id, &bare.send_permit_hash, &bare.error_type}) {
      EXPECT_FALSE(text->has_value());
    }
    for (const auto* time : {&bare.lease_until, &bare.consumed_at, &bare.send_permit_until}) {
      EXPECT_FALSE(time->has_value());
    }
    EXPECT_EQ(bare.artifact_status, "pending");
    EXPECT_EQ(bare.submission_status, "pending");
    EXPECT_EQ(bare.attempt_count, 0);

    // An unknown id is refused with 404 'Unknown job' instead of answering an empty row.
    try {
      store.get_row(db, "missing");
      ADD_FAILURE() << "no refusal";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.detail(), "Unknown job");
    }
  });

  // No token_hash is given here, so the 'x' checked below is the value insert_worker fills in.
  testing::insert_worker(store, {.id = "w", .last_seen = 1.5, .readiness = "ready", .last_poll = 2.5,
                                 .profile_id = "chatgpt-1", .auth_state = "authenticated", .phase = "busy",
                                 .provider = "chatgpt", .label = "Tab", .supports_reference_image = 1});
  // pool_worker_rows needs a Db, so it runs inside a transaction whose answer is the vector.
  const std::vector<WorkerRow> workers = store.transaction([&](Db& db) { return store.pool_worker_rows(db); });
  ASSERT_EQ(workers.size(), 1u);
  const WorkerRow& worker = workers[0];
  EXPECT_EQ(worker.id, "w");
  EXPECT_EQ(worker.token_hash, "x");
  EXPECT_EQ(worker.provider, "chatgpt");
  EXPECT_EQ(worker.label, "Tab");
  EXPECT_EQ(worker.last_seen, 1.5);
  EXPECT_EQ(worker.readiness, "ready");
  EXPECT_EQ(worker.phase, "busy");
  EXPECT_EQ(worker.profile_id, "chatgpt-1");
  EXPECT_EQ(worker.auth_state, "authenticated");
  EXPECT_EQ(worker.last_poll, 2.5);
  EXPECT_EQ(worker.supports_reference_image, 1);
}

// A succeeded row holding an image path; each test varies only request_json and the fields it
// changes afterwards.
JobRow sample_row(const std::string& request_json) {
  return JobRow{.id = "abc",
                .idempotency_key = "k",
                .request_hash = "h",
                .request_json = request_json,
                .provider = "gemini",
                .status = "succeeded",
                .created_at = 1.5,
                .updated_at = 2.5,
                .deadline = 3.5,
                .worker_id = "w",
                .attempt_id = "a",
                .lease_until = 9.0,
                .error = std::nullopt,
                .image_path = "images/abc/a.png",
                .image_sha256 = "ff",
                .message_id = "m",
                .artifact_status = "available",
                .consumed_at = std::nullopt,
                .send_permit_hash = "p",
                .send_permit_until = 8.0,
                .attempt_count = 1,
                .submission_status = "completed",
                .error_type = std::nullopt};
}

TEST(JobRecord, MembersInOrderWithReferenceBetweenProviderAndScene) {
  const std::string request =
      R"({"aspect_ratio": "16:9", "project_id": "default", "prompt": "a cat", "provider": "gemini", )"
      R"("reference_image": {"extension": "png", "mime_type": "image/png", "sha256": "00", "size_bytes": 5}, )"
      R"("scene_id": "s1", "timeout_seconds": 600})";
  // public_job puts job_id and status first, then the request's members in their stored order,
  // then the row's fields. image_url is built from the id, and delivery_status is taken from
  // artifact_status.
  Json job = JobStore::public_job(sample_row(request));
  EXPECT_EQ(keys_of(job),
            (std::vector<std::string>{"job_id", "status", "aspect_ratio", "project_id", "prompt", "provider",
                                      "reference_image", "scene_id", "timeout_seconds", "created_at",
                                      "updated_at", "deadline", "worker_id", "attempt_id", "error",
                                      "attempt_count", "submission_status", "error_type", "image_url",
                                      "image_sha256", "delivery_status", "consumed_at"}));
  // The nested reference_image keeps the member order of the stored request.
  EXPECT_EQ(keys_of(job["reference_image"]),
            (std::vector<std::string>{"extension", "mime_type", "sha256", "size_bytes"}));
  EXPECT_EQ(job["job_id"], "abc");
  EXPECT_EQ(job["image_url"], "/v1/image-jobs/abc/image");
  EXPECT_EQ(job["delivery_status"], "available");
  EXPECT_EQ(job["created_at"], 1.5);
  EXPECT_EQ(job["timeout_seconds"], 600);
}

TEST(JobRecord, WithoutReferenceHasNoReferenceMemberAndImageUrlOnlyWhileAPathIsHeld) {
  const std::string request =
      R"({"aspect_ratio": "1:1", "project_id": "p", "prompt": "x", "provider": "auto", "scene_id": "s", )"
      R"("timeout_seconds": 30})";
  JobRow row = sample_row(request);
  Json job = JobStore::public_job(row);
  EXPECT_FALSE(job.contains("reference_image"));
  // Without reference_image, scene_id moves up to index 6, right after provider.
  EXPECT_EQ(keys_of(job)[6], "scene_id");

  // An empty image_path counts as no path, so image_url is null just as with std::nullopt.
  row.image_path = "";
  row.artifact_status = "expired";
  EXPECT_TRUE(JobStore::public_job(row)["image_url"].is_null());
  row.image_path = std::nullopt;
  row.artifact_status = "consumed";
  row.consumed_at = 7.0;
  job = JobStore::public_job(row);
  EXPECT_TRUE(job["image_url"].is_null());
  EXPECT_EQ(job["delivery_status"], "consumed");
  EXPECT_EQ(job["consumed_at"], 7.0);
  // image_sha256 is still answered after the picture is consumed and its path cleared.
  EXPECT_EQ(job["image_sha256"], "ff");
}

}  // namespace
}  // namespace quen_mark
