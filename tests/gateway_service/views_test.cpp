// The status, pool and profile views over rows written straight into the tables at the fake clock's time.

#include "quen_mark/gateway_service/views.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <system_error>

#include "quen_mark/support/errors.hpp"
#include "tests/job_store/table_rows.hpp"
#include "tests/test_support/fake_clock.hpp"
#include "tests/test_support/scoped_env.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

using testing::insert_job;
using testing::insert_worker;
using testing::PlantedJob;
using testing::PlantedWorker;

class EndlessProcess : public platform::ProcessHandle {
 public:
  bool running() override { return true; }
};

class ViewsTest : public ::testing::Test {
 protected:
  ViewsTest()
      : store(dir / "state", clock, dir / "profiles"),
        profiles(store.profile_root(), [this](const std::vector<std::string>& args) {
          launches.push_back(args);
          if (launch_error) throw std::system_error(*launch_error, "cannot start the browser");
          return std::make_shared<EndlessProcess>();
        }) {}

  double now() const { return clock.now(); }

  testing::TempDir dir;
  testing::FakeClock clock;
  JobStore store;
  std::vector<std::vector<std::string>> launches;
  std::optional<std::error_code> launch_error;
  BrowserProfiles profiles;
};

Json entry_for(const Json& entries, const std::string& id) {
  for (const Json& entry : entries) {
    if (entry["id"] == id) return entry;
  }
  ADD_FAILURE() << "no entry " << id;
  return nullptr;
}

TEST_F(ViewsTest, EmptyDatabaseAnswersZeros) {
  const Json status = status_view(store);
  EXPECT_EQ(status, Json::parse(R"({"jobs":[],"summary":{"total":0,"completed":0,"failed":0,"needs_review":0,
      "running":0,"queued":0},"workers":[]})"));
  EXPECT_EQ(pool_view(store), Json::parse(R"({"workers":[],"online_workers":0,"ready_workers":0,"queued_jobs":0})"));
}

TEST_F(ViewsTest, StatusSummaryCountsEachStatusInItsPlace) {
  const std::map<std::string, int> jobs = {{"queued", 2},          {"claimed", 1},   {"sending", 1},
                                           {"waiting_image", 1},   {"needs_attention", 2}, {"failed", 3},
                                           {"succeeded", 4},       {"cancelled", 5}};
  int n = 0;
  for (const auto& [status, count] : jobs) {
    for (int i = 0; i < count; ++i) {
      const bool held = status != "queued" && status != "cancelled";
      insert_job(store, {.id = "job" + std::to_string(n), .status = status, .created_at = now() - n,
                         .worker_id = held ? SqlValue("w" + std::to_string(n)) : SqlValue(nullptr)});
      ++n;
    }
  }
  const Json summary = status_view(store)["summary"];
  EXPECT_EQ(summary, Json::parse(R"({"total":19,"completed":4,"failed":3,"needs_review":2,"running":3,"queued":2})"));
}

TEST_F(ViewsTest, StatusListsTheNewestHundredJobsAndCountsAll) {
  for (int i = 0; i < 150; ++i) {
    insert_job(store, {.id = "job" + std::to_string(i), .created_at = now() - 1000 + i});
  }
  insert_worker(store, {.id = "w1", .last_seen = now(), .readiness = "ready", .last_poll = now()});
  const Json status = status_view(store);
  ASSERT_EQ(status["jobs"].size(), 100u);
  EXPECT_EQ(status["jobs"][0]["job_id"], "job149");
  EXPECT_EQ(status["jobs"][99]["job_id"], "job50");
  EXPECT_EQ(status["summary"]["total"], 150);
  EXPECT_EQ(status["summary"]["queued"], 150);
  ASSERT_EQ(status["workers"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : status["workers"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "label", "last_seen", "readiness", "phase",
                                            "auth_state", "last_poll"}));
}

struct PoolCase {
  const char* name;
  PlantedWorker worker;
  std::vector<std::pair<std::string, double>> held;  // status, age of created_at
  const char* state;
  bool online;
  bool polling_recent;
};

TEST_F(ViewsTest, PoolDerivesEachWorkerState) {
  const double t = now();
  const std::vector<PoolCase> cases = {
      {"offline at exactly 90 s", {.last_seen = t - 90, .readiness = "ready", .last_poll = t - 1}, {}, "offline", false, true},
      {"online at 89.9 s", {.last_seen = t - 89.9, .readiness = "ready", .last_poll = t - 1}, {}, "idle", true, true},
      {"blocked by needs_attention", {.last_seen = t, .readiness = "ready", .last_poll = t}, {{"needs_attention", 5}}, "blocked", true, true},
      {"busy without heartbeat", {.last_seen = t, .readiness = "unknown"}, {{"claimed", 5}}, "busy", true, false},
      {"oldest held job decides", {.last_seen = t, .readiness = "ready"}, {{"sending", 9}, {"needs_attention", 3}}, "busy", true, false},
      {"stalled after 61 s", {.last_seen = t, .readiness = "ready", .last_poll = t - 61}, {}, "stalled", true, false},
      {"stalled at exactly 60 s", {.last_seen = t, .readiness = "ready", .last_poll = t - 60}, {}, "stalled", true, false},
      {"never polled", {.last_seen = t, .readiness = "ready", .last_poll = 0}, {}, "stalled", true, false},
      {"paused is not ready", {.last_seen = t, .readiness = "paused", .last_poll = t}, {}, "not_ready", true, true},
      {"unknown is not ready", {.last_seen = t, .readiness = "unknown", .last_poll = t}, {}, "not_ready", true, true},
      {"disconnected holder", {.last_seen = 0, .readiness = "ready", .last_poll = 0}, {{"claimed", 1}}, "offline", false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PlantedWorker worker = cases[i].worker;
    worker.id = "worker" + std::to_string(i);
    insert_worker(store, worker);
    for (std::size_t j = 0; j < cases[i].held.size(); ++j) {
      const auto& [status, age] = cases[i].held[j];
      insert_job(store, {.id = worker.id + "-job" + std::to_string(j), .status = status, .created_at = t - age,
                         .worker_id = worker.id});
    }
  }
  insert_job(store, {.id = "waiting-in-queue", .created_at = t});

  const Json pool = pool_view(store);
  ASSERT_EQ(pool["workers"].size(), cases.size());
  double previous_seen = 1e300;
  for (const Json& entry : pool["workers"]) {
    EXPECT_LE(entry["last_seen"].get<double>(), previous_seen) << "ordered by last_seen descending";
    previous_seen = entry["last_seen"].get<double>();
    const std::size_t i = std::stoul(entry["id"].get<std::string>().substr(6));
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entry["state"], cases[i].state);
    EXPECT_EQ(entry["online"], cases[i].online);
    EXPECT_EQ(entry["polling_recent"], cases[i].polling_recent);
    const std::string oldest = entry["id"].get<std::string>() + "-job0";
    EXPECT_EQ(entry["job_id"], cases[i].held.empty() ? Json(nullptr) : Json(oldest));
  }
  EXPECT_EQ(pool["online_workers"], 9);
  EXPECT_EQ(pool["ready_workers"], 1);  // only "online at 89.9 s" is idle
  EXPECT_EQ(pool["queued_jobs"], 1);
  std::vector<std::string> keys;
  for (const auto& item : pool["workers"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "label", "last_seen", "readiness", "phase", "last_poll",
                                            "supports_reference_image", "online", "state", "polling_recent", "job_id"}));
}

TEST_F(ViewsTest, ProfileViewDerivesEachStatusFromTheLatestWorker) {
  const double t = now();
  profiles.prepare("gemini", 5);
  profiles.prepare("chatgpt", 3);
  const std::vector<PlantedWorker> rows = {
      {.id = "a", .last_seen = t - 90, .readiness = "ready", .last_poll = t - 95, .profile_id = "gemini-2",
       .auth_state = "authenticated", .phase = "busy"},
      {.id = "b", .last_seen = t - 1, .readiness = "paused", .last_poll = t - 2, .profile_id = "gemini-3",
       .auth_state = "login_required"},
      {.id = "c", .last_seen = t - 1, .readiness = "paused", .last_poll = t - 70, .profile_id = "gemini-4",
       .auth_state = "authenticated"},
      {.id = "d", .last_seen = t - 1, .readiness = "ready", .last_poll = t - 10, .profile_id = "gemini-5",
       .auth_state = "authenticated", .phase = "watching"},
      {.id = "e", .last_seen = t - 1, .readiness = "ready", .profile_id = "chatgpt-1"},
      // chatgpt-2: equal last_seen, the greater id decides; chatgpt-3: the later last_seen decides.
      {.id = "f1", .last_seen = t - 5, .readiness = "ready", .profile_id = "chatgpt-2", .auth_state = "authenticated"},
      {.id = "f2", .last_seen = t - 5, .readiness = "ready", .profile_id = "chatgpt-2", .auth_state = "login_required"},
      {.id = "z", .last_seen = t - 50, .readiness = "ready", .profile_id = "chatgpt-3", .auth_state = "login_required"},
      {.id = "y", .last_seen = t - 40, .readiness = "ready", .profile_id = "chatgpt-3", .auth_state = "authenticated"},
  };
  for (const PlantedWorker& row : rows) insert_worker(store, row);

  const Json entries = profile_statuses(store, profiles);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0]["id"], "gemini-1");
  EXPECT_EQ(entries[5]["id"], "chatgpt-1");
  Json unobserved = entry_for(entries, "gemini-1");
  unobserved.erase("label");  // BrowserProfiles' own text
  EXPECT_EQ(unobserved, Json::parse(R"({"id":"gemini-1","provider":"gemini","setup_required":true,
      "online":false,"last_seen":null,"auth_state":"unknown","status":"unobserved","readiness":"unknown",
      "last_poll":null,"polling_recent":false,"phase":"unknown"})"));
  const Json offline = entry_for(entries, "gemini-2");
  EXPECT_EQ(offline["status"], "offline");
  EXPECT_EQ(offline["online"], false);
  EXPECT_EQ(offline["auth_state"], "unknown");
  EXPECT_EQ(offline["readiness"], "unknown");
  EXPECT_EQ(offline["phase"], "unknown");
  EXPECT_EQ(offline["last_seen"], t - 90);
  EXPECT_EQ(offline["last_poll"], t - 95);

  const std::map<std::string, std::string> statuses = {
      {"gemini-3", "login_required"}, {"gemini-4", "paused"},         {"gemini-5", "authenticated"},
      {"chatgpt-1", "unknown"},       {"chatgpt-2", "login_required"}, {"chatgpt-3", "authenticated"}};
  for (const auto& [id, status] : statuses) EXPECT_EQ(entry_for(entries, id)["status"], status) << id;

  const Json online = entry_for(entries, "gemini-5");
  EXPECT_EQ(online["polling_recent"], true);
  EXPECT_EQ(online["phase"], "watching");
  EXPECT_EQ(entry_for(entries, "gemini-4")["polling_recent"], false);
  std::vector<std::string> keys;
  for (const auto& item : online.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "label", "setup_required", "online", "last_seen",
                                            "auth_state", "status", "readiness", "last_poll", "polling_recent", "phase"}));
}

// The answers as text: key equality would pass a whole-number time written as an integer, or a
// flag written as a boolean, that a client parsing the text would see.
TEST_F(ViewsTest, AnswersKeepTheirNumberFormsAndNulls) {
  profiles.prepare("gemini", 2);
  insert_worker(store, {.id = "w", .last_seen = now(), .readiness = "ready", .last_poll = 0, .profile_id = "gemini-1",
                        .auth_state = "authenticated", .supports_reference_image = 1});
  insert_job(store, {.id = "j", .status = "claimed", .worker_id = SqlValue("w"), .attempt_id = SqlValue("a"),
                     .lease_until = now() + 90, .submission_status = "preparing", .attempt_count = 1});

  const Json status = status_view(store);
  EXPECT_EQ(status["jobs"][0].dump(),
            R"({"job_id":"j","status":"claimed","aspect_ratio":"16:9","project_id":"default","prompt":"p",)"
            R"("provider":"gemini","scene_id":"s","timeout_seconds":600,"created_at":1000000.0,)"
            R"("updated_at":1000000.0,"deadline":1000600.0,"worker_id":"w","attempt_id":"a","error":null,)"
            R"("attempt_count":1,"submission_status":"preparing","error_type":null,"image_url":null,)"
            R"("image_sha256":null,"delivery_status":"pending","consumed_at":null})");
  EXPECT_EQ(status["workers"].dump(),
            R"([{"id":"w","provider":"gemini","label":"Browser tab","last_seen":1000000.0,"readiness":"ready",)"
            R"("phase":"idle","auth_state":"authenticated","last_poll":0.0}])");
  EXPECT_EQ(pool_view(store).dump(),
            R"({"workers":[{"id":"w","provider":"gemini","label":"Browser tab","last_seen":1000000.0,)"
            R"("readiness":"ready","phase":"idle","last_poll":0.0,"supports_reference_image":1,"online":true,)"
            R"("state":"busy","polling_recent":false,"job_id":"j"}],"online_workers":1,"ready_workers":0,)"
            R"("queued_jobs":0})");
  Json entries = profile_statuses(store, profiles);
  for (Json& entry : entries) entry.erase("label");  // BrowserProfiles' own text
  EXPECT_EQ(entries.dump(),
            R"([{"id":"gemini-1","provider":"gemini","setup_required":true,"online":true,"last_seen":1000000.0,)"
            R"("auth_state":"authenticated","status":"authenticated","readiness":"ready","last_poll":0.0,)"
            R"("polling_recent":false,"phase":"idle"},{"id":"gemini-2","provider":"gemini","setup_required":true,)"
            R"("online":false,"last_seen":null,"auth_state":"unknown","status":"unobserved","readiness":"unknown",)"
            R"("last_poll":null,"polling_recent":false,"phase":"unknown"}])");
}

TEST_F(ViewsTest, SetupProfilesKeepsExistingFoldersAndListsBothProviders) {
  profiles.prepare("gemini", 1);
  profiles.prepare("chatgpt", 5);
  const Json answer = setup_profiles(store, profiles, ProfileSetup{.provider = "chatgpt", .count = 3});
  ASSERT_EQ(answer["profiles"].size(), 6u);
  EXPECT_EQ(answer["profiles"][0]["id"], "gemini-1");
  EXPECT_EQ(answer["profiles"][5]["id"], "chatgpt-5");
  EXPECT_EQ(answer["profiles"][5]["status"], "unobserved");
}

TEST_F(ViewsTest, OpenProfileDoesNotLaunchAnOnlineProfile) {
  profiles.prepare("gemini", 1);
  insert_worker(store, {.id = "w", .last_seen = now() - 10, .readiness = "ready", .profile_id = "gemini-1"});
  const Json answer = open_profile(store, profiles, "gemini-1");
  EXPECT_EQ(answer, Json::parse(R"({"profile_id":"gemini-1","opened":false,"already_running":true,
      "readiness":"ready","message":"This profile already has a monitored image tab. No additional tab was opened."})"));
  EXPECT_TRUE(launches.empty());
}

struct OpenRefusal {
  const char* name;
  std::string profile_id;
  bool with_browser;
  bool launch_fails;
  std::string detail;
};

TEST_F(ViewsTest, OpenProfileRefusalsAre400WithTheErrorText) {
  profiles.prepare("gemini", 2);
  insert_worker(store, {.id = "w", .last_seen = now() - 90, .readiness = "ready", .profile_id = "gemini-1"});
  testing::TempDir programs;
  testing::write_file(programs / "Google/Chrome/Application/chrome.exe", "");
  testing::TempDir empty;
  const std::vector<OpenRefusal> cases = {
      {"digit above 5", "gemini-6", true, false, "Invalid dedicated image profile"},
      {"other provider word", "bard-1", true, false, "Invalid dedicated image profile"},
      {"folder missing", "chatgpt-1", true, false, "Prepare the profile first"},
      {"no browser", "gemini-2", false, false, "Microsoft Edge/Chrome not found"},
      {"launch fails", "gemini-1", true, true, "cannot start the browser: Permission denied"},
  };
  for (const OpenRefusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const std::string folder = (refusal.with_browser ? programs : empty).path().string();
    testing::ScopedEnv program_files("PROGRAMFILES", folder);
    testing::ScopedEnv program_files_x86("PROGRAMFILES(X86)", empty.path().string());
    if (refusal.launch_fails) launch_error = std::make_error_code(std::errc::permission_denied);
    try {
      open_profile(store, profiles, refusal.profile_id);
      ADD_FAILURE() << "no refusal";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.detail(), refusal.detail);
    }
    launch_error.reset();
  }
}

TEST_F(ViewsTest, OpenProfileLaunchesAnOfflineProfile) {
  profiles.prepare("gemini", 1);
  testing::TempDir programs;
  testing::write_file(programs / "Google/Chrome/Application/chrome.exe", "");
  testing::ScopedEnv program_files("PROGRAMFILES", programs.path().string());
  const Json answer = open_profile(store, profiles, "gemini-1");
  EXPECT_EQ(answer["opened"], true);
  ASSERT_EQ(launches.size(), 1u);
}

}  // namespace
}  // namespace quen_mark
