#pragma once
// RAII over one SQLite connection, and rows read by column name.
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

// One row: a JSON object from column name to value (null, integer, real or text), in column order.
using Row = Json;

// The text held in `column` of `row`; throws nlohmann's error when the column is missing or not a text.
inline const std::string& text_of(const Row& row, const char* column) {
  return row.at(column).get_ref<const std::string&>();
}

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// An optional text as a bound parameter: null when absent.
SqlValue nullable(const std::optional<std::string>& text);

// Stops SQLite's allocation statistics, which the program never reads: it counts every allocation
// under one process-wide mutex, and with a connection opened per operation that was the most
// contended lock. Call once at program start, before any thread uses SQLite.
void stop_sqlite_memory_statistics();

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

}  // namespace quen_mark
