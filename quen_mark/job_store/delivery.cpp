// Delivery of a result image, the client's acknowledgement, and the admin's retry or cancel.

#include <filesystem>
#include <string>
#include <system_error>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

namespace {

namespace fs = std::filesystem;

// An empty image_path counts as no image, just as a missing one does.
bool holds_image_path(const JobRow& row) { return row.image_path && !row.image_path->empty(); }

// Tells a consumed or expired image (410) apart from one that is simply gone (404).
[[noreturn]] void refuse_missing_image(const std::string& artifact_status) {
  if (artifact_status == "consumed") throw HttpError(410, "Image was delivered and removed");
  if (artifact_status == "expired") throw HttpError(410, "Temporary image expired and was removed");
  throw HttpError(404, "Image artifact is missing");
}

}  // namespace

fs::path JobStore::image(const std::string& job_id) {
  return transaction([&](Db& db) {
    // Runs the changes that time alone causes before the status checks, inside the same
    // transaction.
    expire(db);
    const JobRow row = get_row(db, job_id);
    if (row.status != job_status::SUCCEEDED) throw HttpError(409, "Image is not ready");
    if (!holds_image_path(row)) refuse_missing_image(row.artifact_status);
    // value() cannot be empty here, since holds_image_path passed. A path that leads out of images
    // throws 409 from _artifact_target.
    const fs::path target = _artifact_target(row).value();
    std::error_code error;
    // An error_code is passed, so a path that cannot be inspected reads as missing (404) rather
    // than throwing.
    if (!fs::is_regular_file(target, error)) throw HttpError(404, "Image artifact is missing");
    return target;
  });
}

Json JobStore::consume(const std::string& job_id, const ConsumeImage& data) {
  return transaction([&](Db& db) {
    expire(db);
    const JobRow row = get_row(db, job_id);
    if (row.status != job_status::SUCCEEDED) {
      throw HttpError(409, "Image is not ready for delivery acknowledgement");
    }
    // Before the delivery status: every later answer, too, requires the right checksum.
    if (!row.image_sha256 || !constant_time_equal(*row.image_sha256, data.image_sha256)) {
      throw HttpError(409, "Image checksum does not match this job");
    }
    const std::string& delivery = row.artifact_status;
    // A repeated acknowledgement with the right checksum answers the job as it is rather than
    // failing.
    if (delivery == "consumed" || delivery == "expired") return public_job(row);
    if (delivery != "available" || !holds_image_path(row)) throw HttpError(409, "Image artifact is not available");
    // The file goes before the row changes; if removal throws HttpError 500, the UPDATE is never
    // reached.
    _remove_artifact(row);
    const double consumed_at = now();
    db.execute(
        "UPDATE jobs SET image_path = NULL, artifact_status = 'consumed', consumed_at = ?, updated_at = ? "
        "WHERE id = ?",
        {consumed_at, consumed_at, job_id});
    return public_job(get_row(db, job_id));
  });
}

Json JobStore::resolve(const std::string& job_id, const Resolution& data) {
  return transaction([&](Db& db) {
    expire(db);
    const JobRow row = get_row(db, job_id);
    const std::string& status = row.status;
    const bool retry = data.action == "retry";
    const bool retryable = status == job_status::NEEDS_ATTENTION || status == job_status::FAILED;
    // Any action other than "retry" is a cancel, and a cancel is allowed from any status except
    // succeeded. For example, retrying a failed job sets queued/pending, while cancelling a queued
    // one sets cancelled/cancelled.
    if (status == job_status::SUCCEEDED || (retry && !retryable)) {
      throw HttpError(409, "Only failed/unknown jobs can be retried; successful images cannot be cancelled");
    }
    if (retry && !data.confirm_no_image_will_arrive) {
      throw HttpError(409, "Inspect the browser and confirm the previous attempt cannot still produce an image");
    }
    const double resolved_at = now();
    // The retried or cancelled job gets a new deadline, counted from now with the job's stored
    // timeout.
    const double deadline = resolved_at + static_cast<double>(stored_timeout_seconds(row));
    // message_id stays: a job bound to a provider response keeps that binding through a retry.
    db.execute(
        "UPDATE jobs SET status = ?, submission_status = ?, worker_id = NULL, attempt_id = NULL, "
        "lease_until = NULL, error = NULL, error_type = NULL, deadline = ?, updated_at = ? WHERE id = ?",
        {std::string(retry ? job_status::QUEUED : job_status::CANCELLED), std::string(retry ? "pending" : "cancelled"),
         deadline, resolved_at, job_id});
    return public_job(get_row(db, job_id));
  });
}

}  // namespace quen_mark
