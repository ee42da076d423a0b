#pragma once
// RAII over one SQLite connection, rows read by column name, and the store's transaction scope.
// A Db is used by one thread at a time; it never outlives one transaction of the store.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quen_mark/support/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quen_mark {

// One row: a JSON object from column name to value (null, integer, real or text), in column order.
using Row = Json;

// The text held in `column` of `row`; throws nlohmann's error when the column is missing or not a text.
inline const std::string& text_of(const Row& row, const char* column) {
  return row.at(column).get_ref<const std::string&>();
}

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// An optional text as a bound parameter: null when absent.
SqlValue nullable(const std::optional<std::string>& text);

inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{15000};

// Stops SQLite's allocation statistics, which the program never reads: it counts every allocation
// under one process-wide mutex, and with a connection opened per operation that was the most
// contended lock. Call once at program start, before any thread uses SQLite.
void stop_sqlite_memory_statistics();

// Raised for any SQLite failure: the result code and the library's message.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Db {
 public:
  // Opens (creating when missing) the database file with a busy timeout of 15 seconds.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements that answer no rows.
  void exec(const std::string& sql);
  // Runs one statement with bound parameters; answers every row.
  std::vector<Row> query(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Steps only as far as the first row.
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Steps through the rows only until `wanted` accepts one and answers that row; the rows after
  // it are never read.
  std::optional<Row> first_where(std::string_view sql, std::initializer_list<SqlValue> params,
                                 const std::function<bool(const Row&)>& wanted);
  // Runs one statement with bound parameters; answers the number of rows changed.
  int execute(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Compiles a statement for later use on this connection, as its first use would.
  void prepare(std::string_view sql) { prepared(sql); }
  // The texts of the statements compiled on this connection so far.
  std::vector<std::string> prepared_texts() const;
  // From now on a commit leaves the log's checkpoint to checkpoint_if_due(), which SQLite would
  // otherwise run inside the commit once the log has grown past its usual size.
  void defer_checkpoints();
  // The checkpoint a commit deferred, if one is due; passive, so writers go on meanwhile. A failure
  // leaves the log as it was, to be checkpointed by a later commit.
  void checkpoint_if_due();

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
  sqlite3_stmt* prepared(std::string_view sql);

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, Statement> statements_;  // prepared once per connection
  int log_pages_ = 0;  // in the log after the last commit, once checkpoints are deferred
};

// First come, first served admission to the store's transactions inside this process, so that
// threads of one process never spin in SQLite's busy handler against each other; the busy
// handler then only waits for other processes. The holder hands the turn straight to the oldest
// waiter, so no later arrival can take it first. Waiting longer than `timeout` throws the same
// DatabaseError (SQLITE_BUSY) that BEGIN IMMEDIATE would.
class FairQueue {
 public:
  explicit FairQueue(std::chrono::milliseconds timeout = BUSY_TIMEOUT);

  // How many tickets are waiting for their turn now.
  std::size_t waiting();

  // Waits for this thread's turn; the destructor hands the turn on.
  class Ticket {
   public:
    explicit Ticket(FairQueue& queue);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    FairQueue& queue_;
  };

 private:
  // Each waiter sleeps on its own condition, so handing the turn on wakes one thread, not all.
  struct Waiter {
    std::condition_variable called;
    bool served = false;
  };

  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  bool taken_ = false;          // a ticket holds the turn; guarded by mutex_
  std::list<Waiter*> waiting_;  // oldest first; guarded by mutex_
};

// One write transaction on a fresh connection: PRAGMA synchronous=NORMAL then BEGIN IMMEDIATE in
// the constructor; commit() commits; the destructor rolls back unless committed, then closes.
// The queue's turn is held from BEGIN IMMEDIATE to COMMIT or ROLLBACK only, so opening and closing
// connections overlap other transactions (bench/transaction_bench.cpp), and so does the log's
// checkpoint, whose disk syncs would otherwise hold up every operation queued behind it.
// The statements one kind of operation compiled the last time it ran. Each operation runs on a
// fresh connection, which must read the schema and compile its statements again; doing that before
// the turn is waited for keeps it out of the part that other operations queue behind (in-process
// reads at 8 threads: about 2,700 a second without it, 8,000 with it).
class StatementMemory {
 public:
  std::vector<std::string> recalled() const;
  void remember(std::vector<std::string> statements);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;  // guarded by mutex_
};

class Transaction {
 public:
  // `prepare_first` are compiled before the turn is waited for; one that fails is left for the
  // body, which then meets the failure itself.
  Transaction(const std::filesystem::path& file, FairQueue& queue, const std::vector<std::string>& prepare_first = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Db& db() { return db_; }
  void commit();

 private:
  Db db_;
  std::optional<FairQueue::Ticket> ticket_;  // released before db_ closes
  bool open_ = true;
};

}  // namespace quen_mark
