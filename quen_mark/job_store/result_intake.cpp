// Result intake: a worker's finished picture becomes the job's result image.

#include <filesystem>
#include <string>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/result_picture.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/support/atomic_file.hpp"
#include "quen_mark/support/errors.hpp"

namespace quen_mark {

namespace {

namespace fs = std::filesystem;

bool is_same_result(const JobRow& row, const CheckedPicture& picture, const std::string& message_id) {
  return row.image_sha256 == picture.sha256 && row.message_id == message_id;
}

}  // namespace

Json JobStore::complete(const std::string& worker_id, const OptionalText& token, const std::string& job_id,
                        const ImageResult& data) {
  // Decoding a picture of up to 20 MiB happens before the write lock is taken.
  const CheckedPicture picture = check_result_picture(data.data_url);
  return transaction([&](Db& db) {
    const JobRow row = assigned(db, worker_id, token, job_id, data.attempt_id);
    const std::string& status = row.status;
    if (status == job_status::SUCCEEDED) {
      if (is_same_result(row, picture, data.message_id)) return public_job(row);
      throw HttpError(409, "This job already has a different result");
    }
    if (status != job_status::WAITING_IMAGE) {
      throw HttpError(409, "Job is not waiting for an image; inspect unknown results manually");
    }
    const auto bound = bound_message_id(row);
    if (bound && *bound != data.message_id) throw HttpError(409, "Image does not match the recovered response");

    // Both names come from the row (identifiers this store made), never from the upload.
    const fs::path relative = fs::path("images") / row.id / (row.attempt_id.value() + "." + picture.extension);
    const fs::path folder = root() / relative.parent_path();
    fs::create_directories(folder);
    // Judged as delivery will judge it: a link planted at the job folder, which would take the
    // picture out of `images` where it could never be delivered, is refused before anything is
    // written, and the job stays waiting.
    JobRow named = row;
    named.image_path = relative.generic_string();
    write_atomically(_artifact_target(named).value(), picture.bytes);
    db.execute(
        "UPDATE jobs SET status = 'succeeded', image_path = ?, image_sha256 = ?, message_id = ?, "
        "artifact_status = 'available', consumed_at = NULL, error = NULL, error_type = NULL, "
        "submission_status = 'completed', updated_at = ? WHERE id = ?",
        {relative.generic_string(), picture.sha256, data.message_id, now(), job_id});  // "/" on every platform
    return public_job(get_row(db, job_id));
  });
}

}  // namespace quen_mark
