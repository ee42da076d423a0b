#include "quen_mark/gateway_service/views.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quen_mark/job_store/job_statuses.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/errors.hpp"

namespace quen_mark {
namespace {

constexpr std::int64_t RECENT_JOBS = 100;
constexpr const char* ALREADY_ONLINE_MESSAGE =
    "This profile already has a monitored image tab. No additional tab was opened.";

Json summary_of(const std::map<std::string, std::int64_t>& counts) {
  const auto count = [&](std::string_view status) {
    const auto found = counts.find(std::string(status));
    return found == counts.end() ? std::int64_t{0} : found->second;
  };
  std::int64_t total = 0;
  for (const auto& [status, n] : counts) total += n;
  std::int64_t running = 0;
  for (std::string_view status : LIVE_STATUSES) running += count(status);
  return Json{{"total", total},
              {"completed", count(job_status::SUCCEEDED)},
              {"failed", count(job_status::FAILED)},
              {"needs_review", count(job_status::NEEDS_ATTENTION)},
              {"running", running},
              {"queued", count(job_status::QUEUED)}};
}

Json recent_jobs(const JobStore& store, Db& db) {
  Json jobs = Json::array();
  for (const JobRow& row : store.newest_jobs(db, RECENT_JOBS)) {
    jobs.push_back(JobStore::public_job(row));
  }
  return jobs;
}

// The members that both listings of a worker begin with.
Json worker_entry(const WorkerRow& row) {
  return Json{{"id", row.id},
              {"provider", row.provider},
              {"label", row.label},
              {"last_seen", row.last_seen},
              {"readiness", row.readiness},
              {"phase", row.phase}};
}

// A worker as the status view lists it.
Json status_worker(const WorkerRow& row) {
  Json entry = worker_entry(row);
  entry["auth_state"] = row.auth_state;
  entry["last_poll"] = row.last_poll;
  return entry;
}

bool is_online(double now, double last_seen) { return now - last_seen < LEASE_SECONDS; }

bool polled_recently(double now, double last_poll) { return last_poll > 0 && now - last_poll < POLL_FRESH_SECONDS; }

std::string worker_state(bool online, const std::optional<JobRow>& held, const std::string& readiness,
                         bool polling_recent) {
  if (!online) return "offline";
  if (held && held->status == job_status::NEEDS_ATTENTION) return "blocked";
  if (held) return "busy";
  if (readiness == "ready") return polling_recent ? "idle" : "stalled";
  return "not_ready";
}

Json pool_entry(const JobStore& store, Db& db, const WorkerRow& row, double now) {
  const bool online = is_online(now, row.last_seen);
  const bool polling_recent = polled_recently(now, row.last_poll);
  const std::optional<JobRow> held = store.oldest_held_job(db, row.id);
  Json entry = worker_entry(row);
  entry["last_poll"] = row.last_poll;
  entry["supports_reference_image"] = row.supports_reference_image;
  entry["online"] = online;
  entry["state"] = worker_state(online, held, row.readiness, polling_recent);
  entry["polling_recent"] = polling_recent;
  entry["job_id"] = held ? Json(held->id) : Json(nullptr);
  return entry;
}

std::string profile_status(const std::optional<WorkerRow>& latest, bool online) {
  if (!latest) return "unobserved";
  if (!online) return "offline";
  if (latest->auth_state == "login_required") return "login_required";
  if (latest->readiness == "paused") return "paused";
  if (latest->auth_state == "authenticated") return "authenticated";
  return "unknown";
}

void add_profile_status(Json& entry, const std::optional<WorkerRow>& latest, double now) {
  const bool online = latest && is_online(now, latest->last_seen);
  // What the worker reports counts only while it is online; its times show whenever there is one.
  const std::string unknown = "unknown";
  entry["online"] = online;
  entry["last_seen"] = latest ? Json(latest->last_seen) : Json(nullptr);
  entry["auth_state"] = online ? latest->auth_state : unknown;
  entry["status"] = profile_status(latest, online);
  entry["readiness"] = online ? latest->readiness : unknown;
  entry["last_poll"] = latest ? Json(latest->last_poll) : Json(nullptr);
  entry["polling_recent"] = online && polled_recently(now, latest->last_poll);
  entry["phase"] = online ? latest->phase : unknown;
}

Json already_online_answer(const std::string& profile_id, const Json& entry) {
  return Json{{"profile_id", profile_id},
              {"opened", false},
              {"already_running", true},
              {"readiness", entry["readiness"]},
              {"message", ALREADY_ONLINE_MESSAGE}};
}

}  // namespace

Json status_view(JobStore& store) {
  return store.transaction([&](Db& db) {
    store.expire(db);
    const auto counts = store.job_counts_by_status(db);
    Json jobs = recent_jobs(store, db);
    Json workers = Json::array();
    for (const WorkerRow& row : store.worker_rows(db)) workers.push_back(status_worker(row));
    return Json{{"jobs", std::move(jobs)}, {"summary", summary_of(counts)}, {"workers", std::move(workers)}};
  });
}

Json pool_view(JobStore& store) {
  return store.transaction([&](Db& db) {
    store.expire(db);
    const double now = store.now();
    Json workers = Json::array();
    std::int64_t online_workers = 0;
    std::int64_t ready_workers = 0;
    for (const WorkerRow& row : store.pool_worker_rows(db)) {
      Json entry = pool_entry(store, db, row, now);
      online_workers += entry["online"].get<bool>() ? 1 : 0;
      ready_workers += entry["state"] == "idle" ? 1 : 0;
      workers.push_back(std::move(entry));
    }
    return Json{{"workers", std::move(workers)},
                {"online_workers", online_workers},
                {"ready_workers", ready_workers},
                {"queued_jobs", store.queued_job_count(db)}};
  });
}

Json profile_statuses(JobStore& store, const BrowserProfiles& profiles) {
  Json entries = profiles.list();  // outside the transaction: folders only, no database lock needed
  store.transaction([&](Db& db) {
    const double now = store.now();
    for (Json& entry : entries) {
      add_profile_status(entry, store.latest_profile_worker(db, entry["id"].get<std::string>()), now);
    }
  });
  return entries;
}

Json setup_profiles(JobStore& store, BrowserProfiles& profiles, const ProfileSetup& setup) {
  profiles.prepare(setup.provider, setup.count);
  return Json{{"profiles", profile_statuses(store, profiles)}};
}

Json open_profile(JobStore& store, BrowserProfiles& profiles, const std::string& profile_id) {
  try {
    const Json entries = profile_statuses(store, profiles);
    for (const Json& entry : entries) {
      if (entry["id"] != profile_id) continue;
      if (entry["online"].get<bool>()) return already_online_answer(profile_id, entry);
      break;
    }
    return profiles.open(profile_id);
  } catch (const InvalidArgument& error) {
    throw HttpError(400, error.what());
  } catch (const NotFoundError& error) {
    throw HttpError(400, error.what());
  } catch (const std::system_error& error) {
    throw HttpError(400, error.what());
  }
}

}  // namespace quen_mark
