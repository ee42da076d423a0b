#pragma once
// Checks of a gateway's state folder from the outside, through the SQLite C API opened read-only
// and the file system: the database's own integrity check, each row's consistency with its status,
// every row's result image against its checksum, no worker holding two jobs, every final-named
// result or reference file complete, and (once the gateway is at rest) no temporary file left.
// Each check answers the problems it found as texts; none throws for a broken promise.

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quen_mark/support/digest.hpp"
#include "tests/reliability/workload.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark::testing {

struct StateCheckOptions {
  bool at_rest = true;             // the gateway is stopped or idle: no upload may be in progress
  bool allow_stale_temp = false;   // a killed gateway may leave an upload's temporary file
  // A gateway killed between moving an upload's picture into place and committing its row leaves
  // a result file that no row names; the next start removes it.
  bool allow_unnamed_results = false;
  std::set<std::string> consumed;  // jobs whose client acknowledged the picture
  // Jobs whose acknowledgement was cut off by a kill: the removal of the file comes before the
  // commit, so such a row may still read "available" without its file until the client repeats
  // the acknowledgement.
  std::set<std::string> interrupted_consumes;
  // Per job, the highest attempt count the workers were handed: the stored count never lags it.
  std::map<std::string, long> latest_attempt;
};

namespace detail {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

inline Database open_read_only(const std::filesystem::path& file, std::vector<std::string>& problems) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    problems.push_back("cannot open " + file.string() + ": " + (raw ? sqlite3_errmsg(raw) : "?"));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 15000);
  return db;
}

// Runs `sql` and hands each row's columns as texts (null as "\x01null").
template <class OnRow>
void each_row(sqlite3* db, const std::string& sql, std::vector<std::string>& problems, OnRow on_row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    problems.push_back("cannot prepare " + sql + ": " + sqlite3_errmsg(db));
    return;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const auto* text = sqlite3_column_text(raw, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "\x01null");
    }
    on_row(row);
  }
  if (rc != SQLITE_DONE) problems.push_back("reading " + sql + ": " + sqlite3_errmsg(db));
}

inline bool is_null(const std::string& value) { return value == "\x01null"; }

// Hands each regular file under `folder` (Iterator: a directory_iterator, or a recursive one) to
// `check`, except the temporary files (".tmp"), which are a problem at rest unless a kill may have
// left them.
template <class Iterator, class Check>
void check_final_files(const std::filesystem::path& folder, const StateCheckOptions& options,
                       std::vector<std::string>& problems, const Check& check) {
  if (!std::filesystem::is_directory(folder)) return;
  std::error_code error;
  for (const auto& entry : Iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path& file = entry.path();
    if (file.extension() == ".tmp") {
      if (options.at_rest && !options.allow_stale_temp) problems.push_back("temporary file left: " + file.string());
      continue;
    }
    check(file);
  }
}

}  // namespace detail

// The temporary files (".tmp") anywhere under `folder`.
inline std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

inline std::size_t count_files(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

inline const char* const HELD_STATES = "('claimed','sending','waiting_image','needs_attention')";

// The checks that hold at every moment, also while the gateway serves: no worker holds two jobs,
// and a held job names its worker and attempt.
inline std::vector<std::string> check_holds(const std::filesystem::path& state) {
  std::vector<std::string> problems;
  auto db = detail::open_read_only(state / "jobs.sqlite3", problems);
  if (!db) return problems;
  detail::each_row(db.get(),
                   std::string("SELECT worker_id, count(*) FROM jobs WHERE status IN ") + HELD_STATES +
                       " GROUP BY worker_id HAVING count(*) > 1",
                   problems, [&](const auto& row) { problems.push_back("worker " + row[0] + " holds " + row[1] + " jobs"); });
  detail::each_row(db.get(),
                   std::string("SELECT id, status FROM jobs WHERE status IN ") + HELD_STATES +
                       " AND (worker_id IS NULL OR attempt_id IS NULL OR attempt_count < 1)",
                   problems, [&](const auto& row) { problems.push_back("held job " + row[0] + " (" + row[1] + ") names no worker"); });
  return problems;
}

// The id of some job of the folder, or none before the first submission.
inline std::optional<std::string> some_job_id(const std::filesystem::path& state) {
  std::vector<std::string> problems;
  std::optional<std::string> found;
  auto db = detail::open_read_only(state / "jobs.sqlite3", problems);
  if (!db) return found;
  detail::each_row(db.get(), "SELECT id FROM jobs ORDER BY random() LIMIT 1", problems,
                   [&](const auto& row) { found = row[0]; });
  return found;
}

// The full check of a state folder.
inline std::vector<std::string> check_state_folder(const std::filesystem::path& state, const StateCheckOptions& options) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems = check_holds(state);
  auto db = detail::open_read_only(state / "jobs.sqlite3", problems);
  if (!db) return problems;

  detail::each_row(db.get(), "PRAGMA integrity_check", problems, [&](const auto& row) {
    if (row[0] != "ok") problems.push_back("integrity_check: " + row[0]);
  });

  static const std::set<std::string> statuses = {"queued", "claimed", "sending", "waiting_image",
                                                 "needs_attention", "failed", "succeeded", "cancelled"};
  std::set<std::string> named_files;
  detail::each_row(
      db.get(),
      "SELECT id, status, image_path, image_sha256, artifact_status, consumed_at, submission_status, attempt_count "
      "FROM jobs",
      problems, [&](const auto& row) {
        const std::string& id = row[0];
        const std::string& status = row[1];
        const bool has_path = !detail::is_null(row[2]) && !row[2].empty();
        const std::string& delivery = row[4];
        if (!statuses.count(status)) problems.push_back("job " + id + " has status " + status);
        if (const auto seen = options.latest_attempt.find(id);
            seen != options.latest_attempt.end() && std::stol(row[7]) < seen->second) {
          problems.push_back("job " + id + " stores attempt count " + row[7] + " after attempt " +
                             std::to_string(seen->second) + " was handed out");
        }
        if (status == "succeeded") {
          if (detail::is_null(row[3])) problems.push_back("succeeded job " + id + " has no checksum");
          if (row[6] != "completed") problems.push_back("succeeded job " + id + " submission " + row[6]);
          if (has_path != (delivery == "available")) problems.push_back("job " + id + " delivery " + delivery + " vs path");
          if (delivery == "consumed" && detail::is_null(row[5])) problems.push_back("consumed job " + id + " has no time");
        } else if (has_path || delivery != "pending") {
          problems.push_back("job " + id + " in " + status + " has delivery " + delivery);
        }
        if (has_path) {
          const fs::path file = state / row[2];
          named_files.insert(fs::weakly_canonical(file).string());
          if (row[2].rfind("images/" + id + "/", 0) != 0) problems.push_back("job " + id + " image path " + row[2]);
          std::error_code error;
          if (!fs::is_regular_file(file, error)) {
            if (!options.interrupted_consumes.count(id)) problems.push_back("job " + id + " names missing file " + row[2]);
          } else if (sha256_hex(read_file(file)) != row[3]) {
            problems.push_back("job " + id + " file " + row[2] + " does not match its checksum");
          }
        }
        if (options.consumed.count(id) && fs::exists(state / "images" / id)) {
          // Only an upload's temporary file left by a kill may keep the folder alive.
          const auto left = temporary_files(state / "images" / id);
          if (!options.allow_stale_temp || left.size() != count_files(state / "images" / id)) {
            problems.push_back("consumed job " + id + " still has its folder");
          }
        }
      });

  // Every final-named result file is the complete picture of its job; temporary files only while
  // an upload may be running (or after a kill, when asked to tolerate them).
  const auto check_result = [&](const fs::path& file) {
    const std::string job_id = file.parent_path().filename().string();
    if (sha256_hex(read_file(file)) != sha256_hex(result_picture(job_id))) {
      problems.push_back("result file " + file.string() + " is not the complete picture of its job");
    }
    if (options.at_rest && !options.allow_unnamed_results && !named_files.count(fs::weakly_canonical(file).string())) {
      problems.push_back("result file " + file.string() + " is named by no row");
    }
  };
  const auto check_reference = [&](const fs::path& file) {
    if (sha256_hex(read_file(file)) != file.stem().string()) {
      problems.push_back("reference file " + file.string() + " does not match its name");
    }
  };
  detail::check_final_files<fs::recursive_directory_iterator>(state / "images", options, problems, check_result);
  detail::check_final_files<fs::directory_iterator>(state / "references", options, problems, check_reference);
  return problems;
}

}  // namespace quen_mark::testing
