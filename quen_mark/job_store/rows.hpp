#pragma once
// The store's two tables as C++ rows: one member per column, named as the column, null columns as
// empty optionals. Statements that read them select row_columns() first, and read_rows() and
// read_first() turn each row into its struct; nowhere else is a column of either table read.
//
// Thread-safety: plain values and free functions; a Db is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quen_mark/job_store/db.hpp"

namespace quen_mark {

// A row of `jobs`.
struct JobRow {
  std::string id;
  std::string idempotency_key;
  std::string request_hash;
  std::string request_json;  // the canonical stored request
  std::string provider;
  std::string status;
  double created_at = 0;
  double updated_at = 0;
  double deadline = 0;
  std::optional<std::string> worker_id;
  std::optional<std::string> attempt_id;
  std::optional<double> lease_until;
  std::optional<std::string> error;
  std::optional<std::string> image_path;  // relative to the state folder, "/" on every platform
  std::optional<std::string> image_sha256;
  std::optional<std::string> message_id;
  std::string artifact_status;
  std::optional<double> consumed_at;
  std::optional<std::string> send_permit_hash;
  std::optional<double> send_permit_until;
  std::int64_t attempt_count = 0;
  std::string submission_status;
  std::optional<std::string> error_type;
};

// A row of `workers`.
struct WorkerRow {
  std::string id;
  std::string token_hash;
  std::string provider;
  std::string label;
  double last_seen = 0;
  std::string readiness;
  std::string phase;
  std::string profile_id;  // empty until the worker reports one
  std::string auth_state;
  double last_poll = 0;
  std::int64_t supports_reference_image = 0;  // 0 or 1
};

// The row's columns as a statement selects them ("id, idempotency_key, ..."), in the order
// read_row() reads them; a statement may select further columns after them, which are not read.
template <class Row>
const std::string& row_columns();
template <>
const std::string& row_columns<JobRow>();
template <>
const std::string& row_columns<WorkerRow>();

// The row at the statement's current step, whose first columns are row_columns().
template <class Row>
Row read_row(const Columns& columns);
template <>
JobRow read_row<JobRow>(const Columns& columns);
template <>
WorkerRow read_row<WorkerRow>(const Columns& columns);

// Every row the statement answers.
template <class Row>
std::vector<Row> read_rows(Db& db, std::string_view sql, std::initializer_list<SqlValue> params = {}) {
  std::vector<Row> rows;
  db.each_row(sql, params, [&](const Columns& columns) {
    rows.push_back(read_row<Row>(columns));
    return true;
  });
  return rows;
}

// The first row that `wanted` accepts (every row when it is not given); the rows after it are
// never stepped to.
template <class Row>
std::optional<Row> read_first(Db& db, std::string_view sql, std::initializer_list<SqlValue> params = {},
                              const std::function<bool(const Row&)>& wanted = {}) {
  std::optional<Row> found;
  db.each_row(sql, params, [&](const Columns& columns) {
    Row row = read_row<Row>(columns);
    if (wanted && !wanted(row)) return true;
    found = std::move(row);
    return false;
  });
  return found;
}

}  // namespace quen_mark
