/*
 * Wraps one SQLite connection. The constructor opens the file with the shared busy timeout. exec
 * hands its text straight to sqlite3_exec; each_row, query, query_one, query_integer and execute
 * go through prepared(), which compiles each distinct SQL text once and keeps it, keyed by that
 * text, for the life of the connection. Each run binds its parameters from 1 in list order and
 * steps the statement, and ResetOnExit resets and clears it on every way out so the cached
 * statement can be used again. Failures become DatabaseError, with the SQL text or the action as
 * context.
 */
#include "quen_mark/job_store/db.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark {

namespace {

// The one translation of SQLite failures: the library's message, with what was being done.
[[noreturn]] void throw_sqlite(sqlite3* handle, int code, std::string_view context) {
  // With no connection handle there is no connection message, so the text comes from the result
  // code alone; the context is appended in brackets.
  std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  message += " (";
  message += context;
  message += ")";
  throw DatabaseError(code, message);
}

void check(sqlite3* handle, int code, std::string_view context) {
  if (code != SQLITE_OK) throw_sqlite(handle, code, context);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the SqlValue
// living until the step. The last branch takes the only alternative left, std::string.
void bind(sqlite3* handle, sqlite3_stmt* statement, int index, const SqlValue& value) {
  int code = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    code = sqlite3_bind_null(statement, index);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    code = sqlite3_bind_int64(statement, index, *number);
  } else if (const auto* real = std::get_if<double>(&value)) {
    code = sqlite3_bind_double(statement, index, *real);
  } else {
    const auto& text = std::get<std::string>(value);
    code = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  check(handle, code, "binding a parameter");
}

// SQLite numbers parameters from 1, hence the pre-increment: {now, id} binds now to ?1 and id to
// ?2. Placeholders given no value read as null.
void bind_all(sqlite3* handle, sqlite3_stmt* statement, std::initializer_list<SqlValue> params) {
  int index = 0;
  for (const auto& value : params) bind(handle, statement, ++index, value);
}

// A zero-length blob can come back as a null pointer, hence the "" in place of the bytes.
Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      return std::string(bytes == nullptr ? "" : bytes,
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    default:
      return nullptr;
  }
}

// Column names are the keys, so two result columns with the same name keep only the later value.
Row read_row(sqlite3_stmt* statement) {
  Row row = Json::object();
  const int columns = sqlite3_column_count(statement);
  for (int column = 0; column < columns; ++column) {
    row[sqlite3_column_name(statement, column)] = column_value(statement, column);
  }
  return row;
}

// Leaves a cached statement ready for its next use, whatever happened to this one.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  // Also runs when visit throws or stops early; the rows not stepped to are discarded by the
  // reset.
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

void stop_sqlite_memory_statistics() {
  // Refused once the library has started: the statistics then stay on and nothing else changes.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

SqlValue nullable(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

void Db::StatementDeleter::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

Db::Db(const std::filesystem::path& file) {
  // Each connection lives on one thread for one transaction, so SQLite's own mutexes buy nothing.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite takes file names in UTF-8 on every platform; path::c_str() is UTF-16 on Windows.
  const int code = sqlite3_open_v2(platform::path_to_utf8(file).c_str(), &handle_, flags, nullptr);
  // The handle SQLite hands back on failure carries the message, so the message is read before the
  // handle is closed. A constructor that throws never reaches the destructor, so the close has to
  // happen here.
  if (code != SQLITE_OK) {
    const std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw DatabaseError(code, message + " (opening " + platform::path_to_utf8(file) + ")");
  }
  // BUSY_TIMEOUT is 15000 ms, the same wait database_file.cpp gives its connections.
  sqlite3_busy_timeout(handle_, static_cast<int>(BUSY_TIMEOUT.count()));
}

Db::~Db() {
  statements_.clear();  // statements must be finalised before the connection closes
  sqlite3_close_v2(handle_);
}

// The SQL text itself is the error context. Several statements separated by semicolons run in
// order, and the first failure stops the rest.
void Db::exec(const std::string& sql) {
  check(handle_, sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

// The key is the exact text, so two texts that differ only in spacing are compiled and cached
// separately. Only the first statement of the text is compiled.
sqlite3_stmt* Db::prepared(std::string_view sql) {
  std::string key(sql);
  if (auto found = statements_.find(key); found != statements_.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v3(handle_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // Wrapped before the check, so a statement SQLite returned alongside an error is finalised when
  // check throws.
  Statement statement(raw);
  check(handle_, code, sql);
  // Text with no statement in it (empty, or only a comment) compiles without error to no
  // statement; it is refused here rather than a null pointer being cached.
  if (raw == nullptr) throw DatabaseError(SQLITE_MISUSE, "empty statement (" + key + ")");
  return statements_.emplace(std::move(key), std::move(statement)).first->second.get();
}

bool Columns::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Columns::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Columns::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Columns::text(int column) const {
  // A NULL value gives a null pointer, so it reads as the empty text. The length is read after the
  // text so that it counts the converted text's bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void Db::each_row(std::string_view sql, std::initializer_list<SqlValue> params,
                  const std::function<bool(const Columns&)>& visit) {
  sqlite3_stmt* statement = prepared(sql);
  // The guard is placed before binding, so a binding failure still leaves the cached statement
  // reset and cleared.
  ResetOnExit reset(statement);
  bind_all(handle_, statement, params);
  const Columns columns(statement);
  for (;;) {
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) return;
    if (code != SQLITE_ROW) throw_sqlite(handle_, code, sql);
    if (!visit(columns)) return;
  }
}

// A first column that is NULL reads as 0, so only the absence of any row throws. A statement such
// as SELECT COUNT(*) always answers one row.
std::int64_t Db::query_integer(std::string_view sql, std::initializer_list<SqlValue> params) {
  std::optional<std::int64_t> value;
  each_row(sql, params, [&](const Columns& columns) {
    value = columns.integer(0);
    return false;
  });
  if (!value) throw DatabaseError(SQLITE_MISUSE, "no row (" + std::string(sql) + ")");
  return *value;
}

std::vector<Row> Db::query(std::string_view sql, std::initializer_list<SqlValue> params) {
  std::vector<Row> rows;
  each_row(sql, params, [&](const Columns& columns) {
    rows.push_back(read_row(columns.statement_));
    return true;
  });
  return rows;
}

// Answers nullopt when there is no row.
std::optional<Row> Db::query_one(std::string_view sql, std::initializer_list<SqlValue> params) {
  std::optional<Row> row;
  each_row(sql, params, [&](const Columns& columns) {
    row = read_row(columns.statement_);
    return false;
  });
  return row;
}

namespace {

// The log size at which SQLite checkpoints by default.
constexpr int CHECKPOINT_PAGES = 1000;

// SQLite calls this after each commit with the log's total page count, not the pages that commit
// added, so the value compares directly with CHECKPOINT_PAGES.
int remember_log_pages(void* log_pages, sqlite3*, const char*, int pages) {
  *static_cast<int*>(log_pages) = pages;
  return SQLITE_OK;
}

}  // namespace

// The hook keeps the address of log_pages_, which stays valid because the connection closes in the
// destructor of this same Db.
void Db::defer_checkpoints() { sqlite3_wal_hook(handle_, remember_log_pages, &log_pages_); }

// For example, a log of 1200 pages passes the test: the count is zeroed and a passive checkpoint
// runs. Its result is ignored, and the next commit's hook sets the count again.
void Db::checkpoint_if_due() {
  if (log_pages_ < CHECKPOINT_PAGES) return;
  log_pages_ = 0;
  sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

int Db::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
  sqlite3_stmt* statement = prepared(sql);
  ResetOnExit reset(statement);
  bind_all(handle_, statement, params);
  int code = sqlite3_step(statement);
  while (code == SQLITE_ROW) code = sqlite3_step(statement);
  if (code != SQLITE_DONE) throw_sqlite(handle_, code, sql);
  // sqlite3_changes counts the rows of the most recently completed INSERT, UPDATE or DELETE on
  // this connection.
  return sqlite3_changes(handle_);
}

std::vector<std::string> Db::prepared_texts() const {
  std::vector<std::string> texts;
  texts.reserve(statements_.size());
  // The map is unordered, so the texts come in no particular order.
  for (const auto& [text, statement] : statements_) texts.push_back(text);
  return texts;
}

}  // namespace quen_mark
