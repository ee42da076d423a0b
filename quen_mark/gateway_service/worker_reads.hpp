#pragma once
// What a worker reads about the job it holds, and how the worker extension obtains its key.
//
// Thread-safety: the functions keep no state; the store serialises their transactions.

#include <optional>
#include <string>

#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

// The job record of a job that names `worker_id`, in whatever status. Refusals in check order:
// 401 "Invalid worker session", the expiry pass's errors, 404 "Unknown job",
// 409 "Job is no longer assigned to this worker".
Json worker_job(JobStore& store, const std::string& worker_id, const std::string& job_id,
                const OptionalText& worker_token);

// The reference picture of the worker's active attempt: its metadata followed by data_base64.
// Refusals after those of JobStore::assigned: 404 "No reference for this active attempt",
// 409 "Reference missing or changed; no prompt may be sent".
Json worker_reference(JobStore& store, const std::string& worker_id, const std::string& job_id,
                      const std::string& attempt_id, const OptionalText& worker_token);

// {"worker_key": worker_key} for the bundled extension's exact origin (compared in constant time);
// 403 "Only the bundled image extension may bootstrap" for everything else, no extension included.
Json extension_bootstrap(const BrowserProfiles& profiles, const std::string& worker_key, const OptionalText& origin);

}  // namespace quen_mark
