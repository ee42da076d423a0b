#include "quen_mark/job_store/database_file.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quen_mark/job_store/db.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

// The columns the first version of each table had; later versions only added columns.
struct KnownTable {
  const char* name;
  std::vector<const char*> columns;
};

const std::array<KnownTable, 2> KNOWN_TABLES = {{
    {"jobs",
     {"id", "idempotency_key", "request_hash", "request_json", "provider", "status", "created_at", "updated_at",
      "deadline", "worker_id", "attempt_id", "lease_until", "error", "image_path", "image_sha256", "message_id"}},
    {"workers", {"id", "token_hash", "provider", "label", "last_seen"}},
}};

constexpr std::array<const char*, 2> KNOWN_INDEXES = {"job_queue", "job_deadline"};

// How many of the integrity check's findings a refusal quotes.
constexpr std::size_t PROBLEMS_QUOTED = 3;

struct ConnectionCloser {
  void operator()(sqlite3* handle) const noexcept { sqlite3_close_v2(handle); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// A failure of SQLite on this file: its message, with the operating system's reason when the
// failure came from the file system (a folder that cannot be written, a path that is a folder).
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  bool damaged() const noexcept { return (code_ & 0xff) == SQLITE_CORRUPT; }

 private:
  int code_;
};

// Control characters (the integrity check's lines, a file name) would break the one-line message.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

[[noreturn]] void fail(sqlite3* handle, int code) {
  std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  const int primary = code & 0xff;
  const int os_error = handle != nullptr ? sqlite3_system_errno(handle) : 0;
  if (primary == SQLITE_READONLY) {
    // Also met while only reading: a file in WAL mode needs its companion files beside it.
    message += " (the file or the state folder is read-only)";
  } else if (os_error != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_PERM)) {
    message += " (" + std::system_category().message(os_error) + ")";
  }
  throw Failure(code, one_line(message));
}

Connection open(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(platform::path_to_utf8(file).c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(raw);
  if (code != SQLITE_OK) fail(raw, code);
  sqlite3_busy_timeout(raw, static_cast<int>(BUSY_TIMEOUT.count()));
  return connection;
}

// Every row of `sql`, each as its columns' texts (null as the empty text).
std::vector<std::vector<std::string>> rows_of(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
  if (prepared != SQLITE_OK) fail(handle, prepared);
  std::vector<std::vector<std::string>> rows;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int column = 0; column < sqlite3_column_count(raw); ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
      row.emplace_back(text != nullptr ? text : "");
    }
    rows.push_back(std::move(row));
  }
  if (code != SQLITE_DONE) fail(handle, code);
  return rows;
}

void run(sqlite3* handle, const char* sql) {
  const int code = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) fail(handle, code);
}

struct SchemaObject {
  std::string type;
  std::string table;
};

// Answers why the schema is not the gateway's, or an empty text when it is (or when there is none).
std::string foreign_schema(sqlite3* handle) {
  std::map<std::string, SchemaObject> objects;
  std::vector<std::string> tables;
  for (const auto& row : rows_of(handle, "SELECT type, name, tbl_name FROM sqlite_master")) {
    objects[row[1]] = {row[0], row[2]};
    if (row[0] == "table" && !row[1].starts_with("sqlite_")) tables.push_back(row[1]);
  }
  bool holds_known = false;
  for (const auto& known : KNOWN_TABLES) {
    const auto found = objects.find(known.name);
    if (found == objects.end()) continue;
    if (found->second.type != "table") return std::string(known.name) + " is a " + found->second.type + ", not a table";
    holds_known = true;
    // The name is one of this file's constants, never outside input.
    std::set<std::string> present;
    for (const auto& column : rows_of(handle, std::string("SELECT name FROM pragma_table_info('") + known.name + "')")) {
      present.insert(column[0]);
    }
    for (const char* column : known.columns) {
      if (present.count(column) == 0) return std::string("its table ") + known.name + " has no column " + column;
    }
  }
  for (const char* index : KNOWN_INDEXES) {
    const auto found = objects.find(index);
    if (found != objects.end() && (found->second.type != "index" || found->second.table != "jobs")) {
      return std::string("its ") + found->second.type + " " + index + " is not an index on jobs";
    }
  }
  if (!holds_known && !tables.empty()) {
    std::string names;
    for (const auto& table : tables) names += (names.empty() ? "" : ", ") + table;
    return "it holds other tables (" + names + ") and none of the gateway's";
  }
  return {};
}

// The integrity check's findings, a few of them, in one line; empty when the file is whole. The
// check reads every page once, which is what start-up can afford however many jobs the file has
// kept (bench/database_check_bench.cpp); the full integrity_check also compares every index with
// its table and grows faster than the file.
std::string damage(sqlite3* handle) {
  std::vector<std::string> findings;
  for (const auto& row : rows_of(handle, "PRAGMA quick_check")) {
    if (row.empty() || row[0] == "ok") continue;
    // A finding may span lines, headed by the name of the database it concerns.
    std::size_t start = 0;
    while (start <= row[0].size()) {
      const std::size_t end = std::min(row[0].find('\n', start), row[0].size());
      const std::string line = row[0].substr(start, end - start);
      if (!line.empty() && !line.starts_with("***")) findings.push_back(line);
      start = end + 1;
    }
  }
  std::string found;
  for (std::size_t n = 0; n < findings.size() && n < PROBLEMS_QUOTED; ++n) found += (n ? "; " : "") + findings[n];
  if (findings.size() > PROBLEMS_QUOTED) found += "; and " + std::to_string(findings.size() - PROBLEMS_QUOTED) + " more";
  return one_line(found);
}

// Step 1: read-only, so that a file that is refused stays exactly as it was.
void check_existing(const fs::path& file, const std::string& name) {
  std::string foreign;
  std::string damaged;
  try {
    const Connection connection = open(file, SQLITE_OPEN_READONLY);
    foreign = foreign_schema(connection.get());
    if (foreign.empty()) damaged = damage(connection.get());
  } catch (const Failure& failure) {
    // A page so damaged that the check itself stops on it; "file is not a database"; a lock held
    // for longer than the busy timeout.
    if (failure.damaged()) throw DatabaseFileRefused("Database " + name + " is damaged: " + failure.what());
    throw DatabaseFileRefused("Database " + name + " cannot be read: " + failure.what());
  }
  if (!foreign.empty()) throw DatabaseFileRefused("Database " + name + " was not made by this gateway: " + foreign);
  if (!damaged.empty()) throw DatabaseFileRefused("Database " + name + " is damaged: " + damaged);
}

// Step 2. The lock is taken once so that a file the gateway may read but not write is refused now,
// rather than by the first operation of a running gateway.
void open_for_writing(const fs::path& file, const std::string& name) {
  try {
    const Connection connection = open(file, SQLITE_OPEN_READWRITE);
    // SQLite opens a file it may not write read-only without a word, and in WAL mode even takes
    // the write lock on it.
    if (sqlite3_db_readonly(connection.get(), "main") == 1) throw Failure(SQLITE_READONLY, "the file is read-only");
    run(connection.get(), "PRAGMA journal_mode=WAL");
    run(connection.get(), "BEGIN IMMEDIATE");
    run(connection.get(), "ROLLBACK");
  } catch (const Failure& failure) {
    throw DatabaseFileRefused("Database " + name + " cannot be written: " + failure.what());
  }
}

// A new database starts as an empty file, which SQLite takes for an empty database. Made here
// rather than by SQLite, whose failure would not say why the folder refused it.
void create_empty(const fs::path& file, const std::string& name) {
  try {
    platform::write_file_durably(file.parent_path() / (random_uuid_hex() + ".tmp"), file, "",
                                 platform::Publish::exclusive, platform::FileAccess::ordinary);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::file_exists) return;  // made meanwhile by another process
    throw DatabaseFileRefused("Database " + name + " cannot be created in the state folder " +
                              one_line(platform::path_to_utf8(file.parent_path())) + ": " + error.code().message());
  }
}

}  // namespace

void prepare_database_file(const fs::path& file) {
  const std::string name = one_line(platform::path_to_utf8(file));
  std::error_code error;
  if (fs::exists(fs::symlink_status(file, error)) && !error) {
    check_existing(file, name);
  } else {
    create_empty(file, name);
  }
  open_for_writing(file, name);
}

}  // namespace quen_mark
