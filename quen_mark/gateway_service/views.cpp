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
  for (const Row& row : store.newest_jobs(db, RECENT_JOBS)) {
    jobs.push_back(JobStore::public_job(row));
  }
  return jobs;
}

bool is_online(double now, const Json& last_seen) { return now - last_seen.get<double>() < LEASE_SECONDS; }

bool polled_recently(double now, const Json& last_poll) {
  const double polled = last_poll.get<double>();
  return polled > 0 && now - polled < POLL_FRESH_SECONDS;
}

std::string worker_state(bool online, const std::optional<Row>& held, const Json& readiness, bool polling_recent) {
  if (!online) return "offline";
  if (held && (*held)["status"] == job_status::NEEDS_ATTENTION) return "blocked";
  if (held) return "busy";
  if (readiness == "ready") return polling_recent ? "idle" : "stalled";
  return "not_ready";
}

Json pool_entry(const JobStore& store, Db& db, Row row, double now) {
  const bool online = is_online(now, row["last_seen"]);
  const bool polling_recent = polled_recently(now, row["last_poll"]);
  const std::optional<Row> held = store.oldest_held_job(db, row["id"].get<std::string>());
  row["online"] = online;
  row["state"] = worker_state(online, held, row["readiness"], polling_recent);
  row["polling_recent"] = polling_recent;
  row["job_id"] = held ? (*held)["id"] : Json(nullptr);
  return row;
}

std::string profile_status(const std::optional<Row>& latest, bool online) {
  if (!latest) return "unobserved";
  if (!online) return "offline";
  if ((*latest)["auth_state"] == "login_required") return "login_required";
  if ((*latest)["readiness"] == "paused") return "paused";
  if ((*latest)["auth_state"] == "authenticated") return "authenticated";
  return "unknown";
}

void add_profile_status(Json& entry, const std::optional<Row>& latest, double now) {
  const bool online = latest && is_online(now, (*latest)["last_seen"]);
  const auto shown = [&](const char* column) { return online ? (*latest)[column] : Json("unknown"); };
  const auto stored = [&](const char* column) { return latest ? (*latest)[column] : Json(nullptr); };
  entry["online"] = online;
  entry["last_seen"] = stored("last_seen");
  entry["auth_state"] = shown("auth_state");
  entry["status"] = profile_status(latest, online);
  entry["readiness"] = shown("readiness");
  entry["last_poll"] = stored("last_poll");
  entry["polling_recent"] = online && polled_recently(now, (*latest)["last_poll"]);
  entry["phase"] = shown("phase");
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
    Json workers = store.worker_rows(db);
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
    for (Row& row : store.pool_worker_rows(db)) {
      Json entry = pool_entry(store, db, std::move(row), now);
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
