// Attempt notices and the send permit (event), and the recovery of an already sent image.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

namespace {

struct Transition {
  std::string_view from;
  std::array<std::string_view, 3> notices;
};

// The ordinary moves of a notice; the repeated Send, the confirmed non-delivery and the repeated
// attention notice are tested beside this table.
constexpr std::array<Transition, 4> TRANSITIONS = {{
    {job_status::CLAIMED, {job_status::SENDING, job_status::FAILED, job_status::NEEDS_ATTENTION}},
    {job_status::SENDING, {job_status::WAITING_IMAGE, job_status::NEEDS_ATTENTION, ""}},
    {job_status::WAITING_IMAGE, {job_status::FAILED, job_status::NEEDS_ATTENTION, ""}},
    {job_status::NEEDS_ATTENTION, {job_status::NEEDS_ATTENTION, "", ""}},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SUBMISSION_STATUS = {{
    {job_status::SENDING, "submitting"},
    {job_status::WAITING_IMAGE, "generating"},
    {job_status::NEEDS_ATTENTION, "unknown"},
    {job_status::FAILED, "failed"},
}};

bool transition_allowed(const std::string& status, const std::string& notice) {
  for (const auto& transition : TRANSITIONS) {
    if (transition.from != status) continue;
    return std::find(transition.notices.begin(), transition.notices.end(), notice) != transition.notices.end();
  }
  return false;
}

std::string submission_status_for(const std::string& notice) {
  for (const auto& [event, submission] : SUBMISSION_STATUS) {
    if (event == notice) return std::string(submission);
  }
  return "pending";  // unreachable for a validated notice
}

// The permit holds for this Send when the digests match and its end still lies ahead.
bool holds_permit(const JobRow& row, const std::optional<std::string>& send_hash, double now) {
  if (!send_hash || !row.send_permit_hash) return false;
  if (!constant_time_equal(*row.send_permit_hash, *send_hash)) return false;
  return row.send_permit_until.value_or(0.0) > now;
}

SqlValue nullable_number(const std::optional<double>& value) {
  if (value) return *value;
  return nullptr;
}

}  // namespace

Json JobStore::event(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                     const WorkerEvent& data) {
  return transaction([&](Db& db) {
    const JobRow row = assigned(db, worker_id, token, job_id, data.attempt_id);
    const std::string& status = row.status;
    const std::string& notice = data.event;
    if (notice == job_status::SENDING && names_reference_image(row.request_json)) {
      const WorkerRow worker = authorize_worker(db, worker_id, token);
      if (worker.supports_reference_image == 0) {
        throw HttpError(409, "Worker no longer supports character attachments; no Send permitted");
      }
    }
    std::optional<std::string> send_hash;
    if (data.send_request_id) send_hash = digest(*data.send_request_id);

    const bool under_permit = holds_permit(row, send_hash, now());
    if (notice == job_status::SENDING && status == job_status::SENDING && under_permit) return public_job(row);
    const bool confirmed_not_sent =
        notice == job_status::FAILED && data.error_type == "send_not_delivered" && status == job_status::SENDING &&
        under_permit;
    const bool repeated_notice = notice == job_status::NEEDS_ATTENTION && status == job_status::NEEDS_ATTENTION;
    if (!confirmed_not_sent && !repeated_notice && !transition_allowed(status, notice)) {
      throw HttpError(409, "Invalid transition from " + status + " to " + notice);
    }

    const double noticed_at = now();
    const double old_deadline = row.deadline;
    std::optional<double> permit_until;
    if (notice == job_status::SENDING && send_hash) {
      permit_until = std::min(noticed_at + SEND_PERMIT_SECONDS, old_deadline);
    }
    const std::optional<std::string> permit_hash = notice == job_status::SENDING ? send_hash : std::nullopt;
    std::optional<std::string> error_type = data.error_type;
    if (!error_type && notice == job_status::NEEDS_ATTENTION) error_type = "submission_unknown";
    const bool starts_stage = notice == job_status::SENDING || notice == job_status::WAITING_IMAGE;
    const double deadline = starts_stage ? noticed_at + GENERATION_TIMEOUT_SECONDS : old_deadline;
    const std::optional<std::string> error =
        data.message.empty() ? std::nullopt : std::optional<std::string>(data.message);

    db.execute(
        "UPDATE jobs SET status = ?, error = ?, error_type = ?, submission_status = ?, updated_at = ?, "
        "send_permit_hash = ?, send_permit_until = ?, deadline = ? WHERE id = ?",
        {notice, nullable(error), nullable(error_type), submission_status_for(notice), noticed_at,
         nullable(permit_hash), nullable_number(permit_until), deadline, job_id});
    return public_job(get_row(db, job_id));
  });
}

Json JobStore::recover_image(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                             const RecoverImage& data) {
  return transaction([&](Db& db) {
    const JobRow row = assigned(db, worker_id, token, job_id, data.attempt_id);
    const std::string& status = row.status;
    if (status != job_status::NEEDS_ATTENTION && status != job_status::WAITING_IMAGE) {
      throw HttpError(409, "Only an existing sent image can be recovered; no new prompt is permitted");
    }
    const std::optional<std::string> bound = bound_message_id(row);
    if (bound && *bound != data.message_id) throw HttpError(409, "Recovery response identity changed");
    if (status == job_status::WAITING_IMAGE && bound) return public_job(row);

    const double recovered_at = now();
    const double deadline = recovered_at + static_cast<double>(stored_timeout_seconds(row));
    db.execute(
        "UPDATE jobs SET status = 'waiting_image', message_id = ?, error = NULL, deadline = ?, lease_until = ?, "
        "updated_at = ? WHERE id = ?",
        {data.message_id, deadline, recovered_at + LEASE_SECONDS, recovered_at, job_id});
    db.execute("UPDATE workers SET last_seen = ? WHERE id = ?", {recovered_at, worker_id});
    return public_job(get_row(db, job_id));
  });
}

}  // namespace quen_mark
