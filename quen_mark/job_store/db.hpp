#pragma once
// RAII over one SQLite connection, and rows read column by column or, for statements of no fixed
// shape, by column name.
// A Db is used by one thread at a time; it never outlives one transaction of the store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quen_mark/job_store/database_error.hpp"
#include "quen_mark/support/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quen_mark {

// One row of a statement of no fixed shape: a JSON object from column name to value (null,
// integer, real or text), in column order. The store's own tables are read as typed rows (rows.hpp).
using Row = Json;

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// An optional text as a bound parameter: null when absent.
SqlValue nullable(const std::optional<std::string>& text);

// Stops SQLite's allocation statistics, which the program never reads: it counts every allocation
// under one process-wide mutex, and with a connection opened per operation that was the most
// contended lock. Call once at program start, before any thread uses SQLite.
void stop_sqlite_memory_statistics();

// The row a statement has stepped to, read by column number (from 0). Valid only inside the call
// it is handed to. A value of another type is converted as SQLite converts it; null reads as 0 or "".
class Columns {
 public:
  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;  // a blob's bytes as they are

 private:
  friend class Db;
  explicit Columns(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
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
  // Runs one statement with bound parameters, handing each row to `visit` until it answers false;
  // the rows after that are never stepped to.
  void each_row(std::string_view sql, std::initializer_list<SqlValue> params,
                const std::function<bool(const Columns&)>& visit);
  // The first column of the first row, for a statement that answers one integer (a count, an
  // EXISTS); DatabaseError (SQLITE_MISUSE) when it answers no row.
  std::int64_t query_integer(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Runs one statement with bound parameters; answers every row.
  std::vector<Row> query(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Steps only as far as the first row.
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Runs one statement with bound parameters; answers the number of rows changed.
  int execute(std::string_view sql, std::initializer_list<SqlValue> params = {});
  // Compiles a statement for later use on this connection, as its first use would.
  void prepare(std::string_view sql) { prepared(sql); }
  // The texts of the statements compiled on this connection so far, and how many there are.
  std::vector<std::string> prepared_texts() const;
  std::size_t prepared_count() const { return statements_.size(); }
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

}  // namespace quen_mark
