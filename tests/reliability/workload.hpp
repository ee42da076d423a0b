#pragma once
// A whole-system workload over HTTP on loopback: simulated browser workers (register, heartbeat,
// claim, attempt notices with send request ids, result pictures, recoveries, failures) and client
// applications (idempotent submissions, repeats, polls, downloads, acknowledgements), plus an admin
// who settles the jobs the workers hand over. Every answer is checked against what the gateway
// promises while the run goes on: only the statuses each route may give, the job a worker holds is
// its own, each job's attempts strictly ordered, a repeated key answers the same job, a download is
// exactly the picture uploaded for that job. Broken promises are collected as violations.
//
// With `outages` set the gateway may vanish at any moment (the crash test kills it): a call that
// cannot reach it is retried later and each actor resumes from what the gateway then says.
//
// Thread-safety: start() and stop() from one owner thread; report() after stop().

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/json.hpp"
#include "tests/reliability/gateway_process.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark::testing {

struct WorkloadOptions {
  int workers = 8;
  int clients = 8;
  int outstanding_per_client = 3;  // jobs a client keeps in flight
  bool outages = false;            // the gateway may disappear; unreachable calls are retried
  std::uint32_t seed = 12345;
};

// Latencies of one route in microseconds, and how often each status came back.
struct RouteFigures {
  std::vector<double> micros;
  std::map<int, long> statuses;
};

struct WorkloadReport {
  std::vector<std::string> violations;
  std::map<std::string, RouteFigures> routes;
  long submitted = 0;  // distinct jobs the gateway accepted
  long consumed = 0;   // jobs whose picture was downloaded, checked and acknowledged
  long failed = 0;     // jobs seen ending failed or cancelled
  long unreachable = 0;
  std::set<std::string> consumed_jobs;
  std::map<std::string, long> latest_attempt;  // per job, the highest attempt count a claim answered
};

// The picture a worker uploads for a job: one 1024 x 1024 PNG with the job id in a private chunk,
// so every job's bytes differ and anyone can recompute them from the id.
inline const std::string& base_result_picture() {
  static const std::string picture = make_png(1024, 1024);
  return picture;
}
inline std::string result_picture(const std::string& job_id) {
  return insert_png_chunk(base_result_picture(), "jbIs", job_id);
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

class Workload {
 public:
  Workload(std::uint16_t port, GatewayKeys keys, WorkloadOptions options)
      : port_(port), keys_(std::move(keys)), options_(options) {
    (void)base_result_picture();
    for (int i = 0; i < 3; ++i) references_.push_back(base64_encode(make_png(48 + i, 64)));
  }
  ~Workload() { stop(); }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  void start() {
    running_ = true;
    for (int i = 0; i < options_.workers; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
    for (int i = 0; i < options_.clients; ++i) threads_.emplace_back([this, i] { client_loop(i); });
    threads_.emplace_back([this] { admin_loop(); });
  }

  void stop() {
    running_ = false;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  long consumed_so_far() const { return consumed_count_.load(); }

  // Jobs whose acknowledgement was sent but never answered (the gateway went away meanwhile).
  std::set<std::string> interrupted_consumes() const {
    std::lock_guard lock(mutex_);
    return interrupted_consumes_;
  }

  WorkloadReport report() const {
    std::lock_guard lock(mutex_);
    WorkloadReport report = report_;
    report.submitted = static_cast<long>(jobs_by_key_.size());
    report.consumed = consumed_count_.load();
    for (const auto& [job_id, ledger] : attempts_) report.latest_attempt[job_id] = ledger.latest;
    return report;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One actor's connection; reconnects after any failure.
  class Connection {
   public:
    Connection(Workload& owner, std::string actor) : owner_(owner), actor_(std::move(actor)) {}
    std::optional<HttpResponse> call(const std::string& route, const std::string& method, const std::string& target,
                                     const HttpFields& fields, const std::string& body,
                                     std::initializer_list<int> allowed) {
      for (int tries = 0;; ++tries) {
        const bool reused = client_ != nullptr;
        const double idle = std::chrono::duration<double>(Clock::now() - last_answer_).count();
        const auto begin = Clock::now();
        try {
          if (!client_) client_ = std::make_unique<HttpClient>(owner_.port_);
          HttpResponse response = client_->request(method, target, fields, body);
          last_answer_ = Clock::now();
          const double micros = std::chrono::duration<double, std::micro>(last_answer_ - begin).count();
          owner_.record(route, response.status, micros);
          if (std::find(allowed.begin(), allowed.end(), response.status) == allowed.end()) {
            owner_.violation(actor_ + " " + method + " " + target + ": status " + std::to_string(response.status) +
                             " " + response.body.substr(0, 300));
          }
          if (response.header("Connection").value_or("") == "close") client_.reset();
          return response;
        } catch (const std::exception& error) {
          client_.reset();
          // A server may close a keep-alive connection that has been idle (5 s here) just as the
          // next request goes out; like any HTTP client, send it again on a new connection. A
          // connection closed sooner than that is the server's fault.
          if (reused && tries == 0 && (idle >= IDLE_CLOSE_SECONDS || owner_.options_.outages)) continue;
          if (!owner_.options_.outages) {
            owner_.violation(actor_ + " " + method + " " + target + " (connection idle " + std::to_string(idle) +
                             " s): " + error.what());
          }
          owner_.unreachable();
          return std::nullopt;
        }
      }
    }

   private:
    // The server's keep-alive wait for the next request, less a margin for a slow machine.
    static constexpr double IDLE_CLOSE_SECONDS = 4.0;

    Workload& owner_;
    std::string actor_;
    std::unique_ptr<HttpClient> client_;
    Clock::time_point last_answer_ = Clock::now();
  };

  // ---- shared bookkeeping -------------------------------------------------------------------

  void record(const std::string& route, int status, double micros) {
    std::lock_guard lock(mutex_);
    RouteFigures& figures = report_.routes[route];
    figures.micros.push_back(micros);
    ++figures.statuses[status];
  }
  void violation(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (report_.violations.size() < 200) report_.violations.push_back(text);
  }
  void unreachable() {
    std::lock_guard lock(mutex_);
    ++report_.unreachable;
  }

  // Every lease the workers were told of: a job's attempt ids with their counts, in order.
  struct AttemptLedger {
    std::map<std::string, long> count_of;
    long latest = 0;
    Clock::time_point latest_seen{};
  };

  // A worker learned from a claim that it holds `job` under `attempt` (count `count`).
  void note_lease(const std::string& worker, const Json& job) {
    const std::string id = job.at("job_id");
    const std::string attempt = job.at("attempt_id").is_string() ? job.at("attempt_id").get<std::string>() : "";
    const long count = job.at("attempt_count");
    if (job.at("worker_id") != worker || attempt.empty()) {
      violation("claim for " + worker + " answered job " + id + " held by " + job.at("worker_id").dump());
      return;
    }
    std::lock_guard lock(mutex_);
    AttemptLedger& ledger = attempts_[id];
    const auto known = ledger.count_of.find(attempt);
    if (known != ledger.count_of.end()) {
      if (known->second != count) report_.violations.push_back("attempt " + attempt + " of " + id + " changed its count");
      return;
    }
    if (count <= ledger.latest) {
      report_.violations.push_back("job " + id + ": new attempt " + attempt + " has count " + std::to_string(count) +
                                   " after count " + std::to_string(ledger.latest));
    }
    ledger.count_of[attempt] = count;
    ledger.latest = std::max(ledger.latest, count);
    ledger.latest_seen = Clock::now();
  }

  // A notice or result for (job, attempt), sent at `sent`, was accepted: no newer lease of the job
  // may have been handed out before it was sent.
  void check_accepted(const std::string& worker, const std::string& job_id, const std::string& attempt,
                      Clock::time_point sent, const Json& record) {
    if (record.at("worker_id") != worker || record.at("attempt_id") != attempt) {
      violation("job " + job_id + " accepted a notice of " + worker + "/" + attempt + " but names " +
                record.at("worker_id").dump() + "/" + record.at("attempt_id").dump());
    }
    std::lock_guard lock(mutex_);
    const AttemptLedger& ledger = attempts_[job_id];
    const auto known = ledger.count_of.find(attempt);
    if (known != ledger.count_of.end() && ledger.latest > known->second && ledger.latest_seen < sent) {
      report_.violations.push_back("job " + job_id + " accepted stale attempt " + attempt + " after a newer lease");
    }
  }

  // ---- workers ------------------------------------------------------------------------------

  struct WorkerSession {
    std::string id;
    std::string token;
    std::string provider;
    bool references = false;
    Clock::time_point last_heartbeat{};
  };

  HttpFields worker_fields(const WorkerSession& session) const {
    return {{"Authorization", "Bearer " + keys_.worker}, {"X-Worker-Token", session.token}};
  }
  std::string worker_path(const WorkerSession& session, const std::string& job_id, const std::string& tail) const {
    return "/v1/workers/" + session.id + "/jobs/" + job_id + tail;
  }

  bool register_worker(Connection& connection, WorkerSession& session, int index) {
    session.provider = index % 2 == 0 ? "gemini" : "chatgpt";
    session.references = index % 4 < 2;
    const Json body = {{"provider", session.provider},
                       {"label", "Soak tab " + std::to_string(index)},
                       {"supports_reference_image", session.references}};
    auto answer = connection.call("register", "POST", "/v1/workers/register",
                                  {{"Authorization", "Bearer " + keys_.worker}}, body.dump(), {200});
    if (!answer || answer->status != 200) return false;
    const Json result = answer->json();
    session.id = result.at("worker_id");
    session.token = result.at("worker_token");
    return true;
  }

  void heartbeat(Connection& connection, WorkerSession& session) {
    if (Clock::now() - session.last_heartbeat < std::chrono::milliseconds(500)) return;
    session.last_heartbeat = Clock::now();
    const Json body = {{"readiness", "ready"}, {"phase", "soak"}, {"supports_reference_image", session.references}};
    connection.call("heartbeat", "POST", "/v1/workers/" + session.id + "/heartbeat", worker_fields(session),
                    body.dump(), {200});
  }

  // `body` (naming `attempt`) posted to the held job's `route` (event, complete, recover-image);
  // answers the job record, checked to be the attempt's, when it was accepted.
  std::optional<Json> attempt_call(Connection& connection, const WorkerSession& session, const std::string& job_id,
                                   const std::string& attempt, const std::string& route, const Json& body,
                                   std::initializer_list<int> allowed = {200, 409}) {
    const auto sent = Clock::now();
    auto answer = connection.call(route, "POST", worker_path(session, job_id, "/" + route), worker_fields(session),
                                  body.dump(), allowed);
    if (!answer || answer->status != 200) return std::nullopt;
    Json record = answer->json();
    check_accepted(session.id, job_id, attempt, sent, record);
    return record;
  }

  // A notice for the held job; answers the job record when it was accepted.
  std::optional<Json> notice(Connection& connection, const WorkerSession& session, const std::string& job_id,
                             const std::string& attempt, Json body, std::initializer_list<int> allowed = {200, 409}) {
    body["attempt_id"] = attempt;
    std::optional<Json> record = attempt_call(connection, session, job_id, attempt, "event", body, allowed);
    if (record && record->at("status") != body.at("event")) {
      violation("event " + body.at("event").dump() + " on " + job_id + " left status " + record->at("status").dump());
    }
    return record;
  }

  std::optional<Json> upload(Connection& connection, const WorkerSession& session, const std::string& job_id,
                             const std::string& attempt, const std::string& picture) {
    const Json body = {{"attempt_id", attempt},
                       {"data_url", "data:image/png;base64," + base64_encode(picture)},
                       {"message_id", "msg-" + job_id}};
    std::optional<Json> record = attempt_call(connection, session, job_id, attempt, "complete", body);
    if (record && (record->at("status") != "succeeded" || record->at("image_sha256") != sha256_hex(picture))) {
      violation("complete of " + job_id + " answered " + record->dump().substr(0, 300));
    }
    return record;
  }

  std::optional<Json> recover(Connection& connection, const WorkerSession& session, const std::string& job_id,
                              const std::string& attempt) {
    const Json body = {{"attempt_id", attempt}, {"message_id", "msg-" + job_id}};
    std::optional<Json> record = attempt_call(connection, session, job_id, attempt, "recover-image", body);
    if (record && record->at("status") != "waiting_image") {
      violation("recover-image of " + job_id + " left " + record->dump());
    }
    return record;
  }

  void fetch_reference(Connection& connection, const WorkerSession& session, const Json& job,
                       const std::string& attempt) {
    const std::string job_id = job.at("job_id");
    auto answer = connection.call("reference", "GET", worker_path(session, job_id, "/reference?attempt_id=" + attempt),
                                  worker_fields(session), {}, {200, 409});
    if (!answer || answer->status != 200) return;
    const Json reference = answer->json();
    const auto bytes = strict_base64_decode(reference.at("data_base64").get<std::string>()).bytes;
    if (!bytes || sha256_hex(*bytes) != job.at("reference_image").at("sha256") ||
        reference.at("sha256") != job.at("reference_image").at("sha256")) {
      violation("reference of " + job_id + " is not the submitted picture");
    }
  }

  std::string send_request_id(std::mt19937& rng) const {
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) id += hex[rng() % 16];
    return id;
  }

  // Drives a freshly claimed job through one scenario, or resumes one found in a later state.
  void work_on(Connection& connection, WorkerSession& session, const Json& job, std::mt19937& rng) {
    const std::string job_id = job.at("job_id");
    const std::string attempt = job.at("attempt_id");
    const std::string status = job.at("status");
    const std::string picture = result_picture(job_id);
    if (status == "needs_attention") {
      if (handed_to_admin(job_id)) return;
      if (recover(connection, session, job_id, attempt)) upload(connection, session, job_id, attempt, picture);
      return;
    }
    if (status == "waiting_image") {
      upload(connection, session, job_id, attempt, picture);
      return;
    }
    if (status == "sending") {
      if (notice(connection, session, job_id, attempt, {{"event", "waiting_image"}})) {
        upload(connection, session, job_id, attempt, picture);
      }
      return;
    }
    if (status != "claimed") {
      violation("claim answered job " + job_id + " in status " + status);
      return;
    }
    if (job.contains("reference_image") && !job.at("reference_image").is_null()) {
      fetch_reference(connection, session, job, attempt);
    }
    const int scenario = static_cast<int>(rng() % 100);
    if (scenario < 4) {  // the attempt fails before anything was sent
      notice(connection, session, job_id, attempt, {{"event", "failed"}, {"message", "Editor vanished"}});
      return;
    }
    const std::string request_id = send_request_id(rng);
    auto sending = notice(connection, session, job_id, attempt, {{"event", "sending"}, {"send_request_id", request_id}});
    if (!sending) return;
    if (scenario < 12) {  // the Send was provably not delivered
      notice(connection, session, job_id, attempt,
             {{"event", "failed"}, {"error_type", "send_not_delivered"}, {"send_request_id", request_id}});
      return;
    }
    if (scenario < 20) {  // uncertain: hand the job to the admin and wait for the verdict
      if (notice(connection, session, job_id, attempt, {{"event", "needs_attention"}, {"message", "Tab crashed"}})) {
        hand_to_admin(job_id, scenario < 17 ? "retry" : "cancel");
      }
      return;
    }
    if (scenario < 30) {  // uncertain, then the picture is found in the conversation
      if (notice(connection, session, job_id, attempt, {{"event", "needs_attention"}}) &&
          recover(connection, session, job_id, attempt)) {
        upload(connection, session, job_id, attempt, picture);
      }
      return;
    }
    if (scenario < 38) {  // the extension repeats its Send notice: answered unchanged
      auto again = notice(connection, session, job_id, attempt, {{"event", "sending"}, {"send_request_id", request_id}});
      if (again && again->at("updated_at") != sending->at("updated_at")) {
        violation("repeated Send of " + job_id + " changed the job");
      }
    }
    if (!notice(connection, session, job_id, attempt, {{"event", "waiting_image"}})) return;
    if (scenario >= 90) {  // a damaged picture first: refused, nothing lost
      const Json body = {{"attempt_id", attempt},
                         {"data_url", "data:image/png;base64," + base64_encode(corrupt_png_idat_crc(picture))},
                         {"message_id", "msg-" + job_id}};
      connection.call("complete", "POST", worker_path(session, job_id, "/complete"), worker_fields(session),
                      body.dump(), {422});
    }
    auto done = upload(connection, session, job_id, attempt, picture);
    if (done && scenario >= 80 && scenario < 90) {  // the same result again: answered unchanged
      auto again = upload(connection, session, job_id, attempt, picture);
      // The client may acknowledge in between; the result itself must not change.
      if (again && (again->at("image_sha256") != done->at("image_sha256") || again->at("attempt_id") != attempt)) {
        violation("repeated result changed " + job_id);
      }
    }
  }

  void worker_loop(int index) {
    std::mt19937 rng(options_.seed * 7919 + static_cast<std::uint32_t>(index));
    Connection connection(*this, "worker" + std::to_string(index));
    WorkerSession session;
    while (running_ && !register_worker(connection, session, index)) pause(50);
    while (running_) {
      heartbeat(connection, session);
      auto answer = connection.call("claim", "POST", "/v1/workers/" + session.id + "/claim", worker_fields(session),
                                    {}, {200});
      if (!answer || answer->status != 200) {
        pause(20);
        continue;
      }
      const Json job = answer->json().at("job");
      if (job.is_null()) {
        pause(5);
        continue;
      }
      note_lease(session.id, job);
      work_on(connection, session, job, rng);
      if (job.at("status") == "needs_attention" && handed_to_admin(job.at("job_id"))) pause(5);
    }
  }

  // ---- admin --------------------------------------------------------------------------------

  void hand_to_admin(const std::string& job_id, const std::string& action) {
    std::lock_guard lock(mutex_);
    admin_queue_.emplace_back(job_id, action);
    with_admin_.insert(job_id);
  }
  bool handed_to_admin(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    return with_admin_.count(job_id) > 0;
  }

  void admin_loop() {
    Connection connection(*this, "admin");
    const HttpFields admin = {{"Authorization", "Bearer " + keys_.admin}};
    auto last_views = Clock::now();
    while (running_) {
      std::optional<std::pair<std::string, std::string>> next;
      {
        std::lock_guard lock(mutex_);
        if (!admin_queue_.empty()) {
          next = admin_queue_.front();
          admin_queue_.erase(admin_queue_.begin());
        }
      }
      if (next) {
        const auto& [job_id, action] = *next;
        const Json body = {{"action", action}, {"confirm_no_image_will_arrive", true}};
        auto answer = connection.call("resolve", "POST", "/v1/image-jobs/" + job_id + "/resolve", admin, body.dump(),
                                      {200, 409});
        if (!answer) {
          std::lock_guard lock(mutex_);
          admin_queue_.push_back(*next);
          continue;
        }
        if (answer->status == 200) {
          const std::string expected = action == "retry" ? "queued" : "cancelled";
          if (answer->json().at("status") != expected) violation("resolve " + action + " of " + job_id + " answered " + answer->body);
        }
        std::lock_guard lock(mutex_);
        with_admin_.erase(job_id);
        continue;
      }
      if (Clock::now() - last_views > std::chrono::milliseconds(250)) {
        last_views = Clock::now();
        connection.call("status", "GET", "/v1/admin/status", admin, {}, {200});
        connection.call("image-pool", "GET", "/v1/image-pool", {{"Authorization", "Bearer " + keys_.client}}, {}, {200});
      }
      pause(5);
    }
  }

  // ---- clients ------------------------------------------------------------------------------

  struct Submission {
    std::string key;
    Json body;
    std::string job_id;  // empty until the gateway accepted it
    Clock::time_point next_poll{};
  };

  Json new_job_body(std::mt19937& rng, int client, long serial) const {
    static const char* providers[] = {"gemini", "chatgpt", "auto"};
    Json body = {{"prompt", "Soak scene " + std::to_string(client) + "-" + std::to_string(serial) + ": a lighthouse"},
                 {"provider", providers[rng() % 3]},
                 {"project_id", "soak"},
                 {"scene_id", "scene-" + std::to_string(serial)},
                 {"aspect_ratio", "16:9"},
                 {"timeout_seconds", 1800}};
    if (rng() % 5 == 0) body["reference_image"] = {{"data_base64", references_[rng() % references_.size()]}};
    return body;
  }

  HttpFields client_fields() const { return {{"Authorization", "Bearer " + keys_.client}}; }

  // Submits (or resubmits after an outage) under the submission's key; the key must always name
  // the same job.
  void submit(Connection& connection, Submission& submission, std::mt19937& rng) {
    HttpFields fields = client_fields();
    fields.emplace_back("Idempotency-Key", submission.key);
    if (rng() % 40 == 0) {  // bad input first: a clear refusal, and the real submission still works
      const std::string body = submission.body.dump();
      connection.call("submit", "POST", "/v1/image-jobs", fields, body.substr(0, body.size() / 2), {422});
      HttpFields foreign = fields;
      foreign.emplace_back("Host", "images.example.com");
      connection.call("submit", "POST", "/v1/image-jobs", foreign, body, {403});
    }
    auto answer = connection.call("submit", "POST", "/v1/image-jobs", fields, submission.body.dump(), {202});
    if (!answer || answer->status != 202) return;
    const std::string job_id = answer->json().at("job_id");
    remember_key(submission.key, job_id);
    submission.job_id = job_id;
    if (rng() % 10 == 0) {  // the client repeats itself: the same job comes back
      auto again = connection.call("submit", "POST", "/v1/image-jobs", fields, submission.body.dump(), {202});
      if (again && again->status == 202 && again->json().at("job_id") != job_id) {
        violation("key " + submission.key + " answered two jobs");
      }
    }
    if (rng() % 50 == 0) {  // the same key with other input is refused
      Json other = submission.body;
      other["prompt"] = "Something else entirely";
      connection.call("submit", "POST", "/v1/image-jobs", fields, other.dump(), {409});
    }
  }

  void remember_key(const std::string& key, const std::string& job_id) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = jobs_by_key_.emplace(key, job_id);
    if (!inserted && it->second != job_id) {
      report_.violations.push_back("key " + key + " named job " + it->second + " and then " + job_id);
    }
  }

  // Downloads, checks and acknowledges a succeeded job's picture; true when the job is done with.
  bool deliver(Connection& connection, const Json& record) {
    const std::string job_id = record.at("job_id");
    const std::string expected = sha256_hex(result_picture(job_id));
    if (record.at("image_sha256") != expected) {
      violation("job " + job_id + " succeeded with a picture that is not its own");
      return true;
    }
    const std::string delivery = record.at("delivery_status");
    // An acknowledgement whose answer was lost may already have removed the file while its
    // transaction never committed; the client holds the picture and simply acknowledges again.
    if (delivery == "available" && !consume_interrupted(job_id)) {
      auto file = connection.call("image", "GET", "/v1/image-jobs/" + job_id + "/image", client_fields(), {}, {200});
      if (!file || file->status != 200) return false;
      if (sha256_hex(file->body) != expected) violation("download of " + job_id + " is not its picture");
      HttpFields ranged = client_fields();
      ranged.emplace_back("Range", "bytes=0-99");
      auto part = connection.call("image", "GET", "/v1/image-jobs/" + job_id + "/image", ranged, {}, {206});
      if (part && part->status == 206 && part->body != file->body.substr(0, 100)) violation("range of " + job_id);
    } else if (delivery != "consumed" && delivery != "available") {
      violation("job " + job_id + " delivery " + delivery + " before its client acknowledged it");
      return true;
    }
    const Json ack = {{"image_sha256", expected}};
    auto consumed = connection.call("consume", "POST", "/v1/image-jobs/" + job_id + "/consume", client_fields(),
                                    ack.dump(), {200});
    if (!consumed) {
      std::lock_guard lock(mutex_);
      interrupted_consumes_.insert(job_id);
      return false;
    }
    if (consumed->status != 200) return false;
    {
      std::lock_guard lock(mutex_);
      interrupted_consumes_.erase(job_id);
    }
    const Json after = consumed->json();
    if (after.at("delivery_status") != "consumed" || !after.at("image_url").is_null()) {
      violation("consume of " + job_id + " answered " + consumed->body.substr(0, 300));
    }
    connection.call("image", "GET", "/v1/image-jobs/" + job_id + "/image", client_fields(), {}, {410});
    std::lock_guard lock(mutex_);
    if (report_.consumed_jobs.insert(job_id).second) ++consumed_count_;
    return true;
  }

  bool consume_interrupted(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return interrupted_consumes_.count(job_id) > 0;
  }

  void client_loop(int index) {
    std::mt19937 rng(options_.seed * 104729 + static_cast<std::uint32_t>(index));
    Connection connection(*this, "client" + std::to_string(index));
    std::vector<Submission> pending;
    long serial = 0;
    while (running_) {
      while (static_cast<int>(pending.size()) < options_.outstanding_per_client) {
        Submission submission;
        submission.key = "soak-" + std::to_string(options_.seed) + "-" + std::to_string(index) + "-" + std::to_string(serial);
        submission.body = new_job_body(rng, index, serial++);
        pending.push_back(std::move(submission));
      }
      for (auto it = pending.begin(); it != pending.end() && running_;) {
        if (it->job_id.empty()) {
          submit(connection, *it, rng);
          ++it;
          continue;
        }
        if (Clock::now() < it->next_poll) {
          ++it;
          continue;
        }
        it->next_poll = Clock::now() + std::chrono::milliseconds(20);
        auto answer = connection.call("get", "GET", "/v1/image-jobs/" + it->job_id, client_fields(), {}, {200});
        if (!answer || answer->status != 200) {
          ++it;
          continue;
        }
        const Json record = answer->json();
        const std::string status = record.at("status");
        bool done = false;
        if (status == "succeeded") {
          done = deliver(connection, record);
        } else if (status == "failed" || status == "cancelled") {
          std::lock_guard lock(mutex_);
          ++report_.failed;
          done = true;
        }
        it = done ? pending.erase(it) : it + 1;
      }
      pause(2);
    }
  }

  void pause(int millis) const { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }

  std::uint16_t port_;
  GatewayKeys keys_;
  WorkloadOptions options_;
  std::vector<std::string> references_;
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;
  std::atomic<long> consumed_count_{0};

  mutable std::mutex mutex_;
  WorkloadReport report_;
  std::map<std::string, AttemptLedger> attempts_;
  std::map<std::string, std::string> jobs_by_key_;
  std::vector<std::pair<std::string, std::string>> admin_queue_;
  std::set<std::string> with_admin_;
  std::set<std::string> interrupted_consumes_;
};

}  // namespace quen_mark::testing
