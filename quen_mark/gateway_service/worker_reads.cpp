#include "quen_mark/gateway_service/worker_reads.hpp"

#include "quen_mark/job_store/image_reference.hpp"
#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/stored_request.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {

Json worker_job(JobStore& store, const std::string& worker_id, const std::string& job_id,
                const OptionalText& worker_token) {
  return store.transaction([&](Db& db) {
    store.authorize_worker(db, worker_id, worker_token);
    store.expire(db);
    const JobRow row = store.get_row(db, job_id);
    if (row.worker_id != worker_id) throw HttpError(409, "Job is no longer assigned to this worker");
    return JobStore::public_job(row);
  });
}

Json worker_reference(JobStore& store, const std::string& worker_id, const std::string& job_id,
                      const std::string& attempt_id, const OptionalText& worker_token) {
  return store.transaction([&](Db& db) {
    const JobRow row = store.assigned(db, worker_id, worker_token, job_id, attempt_id);
    const std::optional<Json> metadata = stored_reference_metadata(row);
    if (!metadata || !is_one_of(HELD_STATUSES, row.status)) throw HttpError(404, "No reference for this active attempt");
    // Read and hashed under the write lock, so the file cannot change between check and answer.
    return load_reference(store.root(), *metadata);
  });
}

Json extension_bootstrap(const BrowserProfiles& profiles, const std::string& worker_key, const OptionalText& origin) {
  const std::optional<std::string> expected = profiles.extension_origin();
  if (!expected || !origin || origin->empty() || !constant_time_equal(*origin, *expected)) {
    throw HttpError(403, "Only the bundled image extension may bootstrap");
  }
  return Json{{"worker_key", worker_key}};
}

}  // namespace quen_mark
