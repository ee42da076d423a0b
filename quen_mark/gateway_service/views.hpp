#pragma once
// The read-only views of the gateway and the dashboard's two profile actions.
//
// Thread-safety: each function may run on many threads at once; the store serialises their
// transactions, and BrowserProfiles takes its own lock inside prepare() and open().

#include <string>

#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/job_store/request_records.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

// {"jobs": the newest 100 job records, "summary": counts, "workers": rows}, after an expiry pass.
Json status_view(JobStore& store);

// {"workers": pool entries by last_seen descending, "online_workers", "ready_workers", "queued_jobs"},
// after an expiry pass.
Json pool_view(JobStore& store);

// The profile entries of profiles.list(), each extended by its latest worker's eight keys. No expiry.
Json profile_statuses(JobStore& store, const BrowserProfiles& profiles);

// {"profiles": profile_statuses} after creating the missing folders of `setup`.
Json setup_profiles(JobStore& store, BrowserProfiles& profiles, const ProfileSetup& setup);

// The already-online answer when a worker of the profile is online, else profiles.open(profile_id).
// Invalid-argument, not-found and operating-system errors become HttpError 400 with their text.
Json open_profile(JobStore& store, BrowserProfiles& profiles, const std::string& profile_id);

}  // namespace quen_mark
