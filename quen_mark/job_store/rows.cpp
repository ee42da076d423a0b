/*
 * Maps the job and worker tables to their row structs through a single column list per table.
 * columns_of pairs each column name with its member. column_list walks that list on an empty row
 * to build the select list, which row_columns keeps after building it once. read_columns walks the
 * same list with a counter, so column i of the statement fills the i-th member listed. Reordering
 * columns_of therefore changes the selected names and the reading together.
 */
#include "quen_mark/job_store/rows.hpp"

namespace quen_mark {

namespace {

// Each table's columns, named beside the member that holds them: the one list from which both the
// selected column names and their reading follow, so the two cannot drift apart.
template <class Visit>
void columns_of(JobRow& row, Visit&& visit) {
  visit("id", row.id);
  visit("idempotency_key", row.idempotency_key);
  visit("request_hash", row.request_hash);
  visit("request_json", row.request_json);
  visit("provider", row.provider);
  visit("status", row.status);
  visit("created_at", row.created_at);
  visit("updated_at", row.updated_at);
  visit("deadline", row.deadline);
  visit("worker_id", row.worker_id);
  visit("attempt_id", row.attempt_id);
  visit("lease_until", row.lease_until);
  visit("error", row.error);
  visit("image_path", row.image_path);
  visit("image_sha256", row.image_sha256);
  visit("message_id", row.message_id);
  visit("artifact_status", row.artifact_status);
  visit("consumed_at", row.consumed_at);
  visit("send_permit_hash", row.send_permit_hash);
  visit("send_permit_until", row.send_permit_until);
  visit("attempt_count", row.attempt_count);
  visit("submission_status", row.submission_status);
  visit("error_type", row.error_type);
}

template <class Visit>
void columns_of(WorkerRow& row, Visit&& visit) {
  visit("id", row.id);
  visit("token_hash", row.token_hash);
  visit("provider", row.provider);
  visit("label", row.label);
  visit("last_seen", row.last_seen);
  visit("readiness", row.readiness);
  visit("phase", row.phase);
  visit("profile_id", row.profile_id);
  visit("auth_state", row.auth_state);
  visit("last_poll", row.last_poll);
  // The member is a plain integer, so this column is read through the integer overload and holds 0
  // or 1 rather than a bool.
  visit("supports_reference_image", row.supports_reference_image);
}

void read_column(const Columns& columns, int column, std::string& member) { member = columns.text(column); }
void read_column(const Columns& columns, int column, double& member) { member = columns.real(column); }
void read_column(const Columns& columns, int column, std::int64_t& member) { member = columns.integer(column); }

template <class T>
void read_column(const Columns& columns, int column, std::optional<T>& member) {
  // A null column leaves the optional empty. Any other value goes into a freshly emplaced T and is
  // read through T's own overload.
  if (columns.is_null(column)) {
    member.reset();
    return;
  }
  read_column(columns, column, member.emplace());
}

template <class Row>
std::string column_list() {
  std::string list;
  // This row exists only to supply the names; its values are never used.
  Row names;
  columns_of(names, [&](const char* name, const auto&) {
    if (!list.empty()) list += ", ";
    list += name;
  });
  return list;
}

template <class Row>
Row read_columns(const Columns& columns) {
  Row row;
  // Columns are counted from 0, which is why a statement must select row_columns() before any
  // other column.
  int column = 0;
  columns_of(row, [&](const char*, auto& member) { read_column(columns, column++, member); });
  return row;
}

}  // namespace

template <>
const std::string& row_columns<JobRow>() {
  // This static is built once and is safe even when several threads make the first call together.
  // Later calls return the same text.
  static const std::string list = column_list<JobRow>();
  return list;
}

template <>
const std::string& row_columns<WorkerRow>() {
  static const std::string list = column_list<WorkerRow>();
  return list;
}

template <>
JobRow read_row<JobRow>(const Columns& columns) {
  return read_columns<JobRow>(columns);
}

template <>
WorkerRow read_row<WorkerRow>(const Columns& columns) {
  return read_columns<WorkerRow>(columns);
}

}  // namespace quen_mark
