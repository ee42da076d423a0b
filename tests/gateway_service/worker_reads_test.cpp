// The worker's job and reference reads, their refusals in order, and the extension bootstrap.

#include "quen_mark/gateway_service/worker_reads.hpp"

#include <gtest/gtest.h>

#include "quen_mark/job_store/image_reference.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/gateway_service/served_gateway.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::bearer;
using testing::ServedGateway;
using testing::with;
using testing::WORKER_KEY;

template <class Call>
void expect_refusal(Call call, int status, const std::string& detail) {
  try {
    call();
    ADD_FAILURE() << "no refusal, expected " << status << " " << detail;
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), status);
    EXPECT_EQ(error.detail(), detail);
  }
}

struct Session {
  std::string id;
  std::string token;
};

class WorkerReadsTest : public ::testing::Test {
 protected:
  WorkerReadsTest() : store(dir / "state", clock, dir / "profiles") {}

  Session register_worker(bool references = false) {
    RegisterWorker data;
    data.provider = "gemini";
    data.supports_reference_image = references;
    const Json answer = store.register_worker(data);
    return {answer["worker_id"], answer["worker_token"]};
  }

  std::string create_job(const std::string& key, bool with_reference = false) {
    NewJob job;
    job.prompt = "a boat";
    job.provider = "gemini";
    job.scene_id = "s1";
    if (with_reference) job.reference_image = ReferenceImage{base64_encode(reference_picture)};
    return store.create(job, key)["job_id"];
  }

  // Claims the oldest queued job; answers its attempt id.
  std::string claim(const Session& worker) { return store.claim(worker.id, worker.token)["job"]["attempt_id"]; }

  Json event(const Session& worker, const std::string& job_id, const std::string& attempt, const std::string& notice) {
    WorkerEvent data;
    data.attempt_id = attempt;
    data.event = notice;
    return store.event(worker.id, worker.token, job_id, data);
  }

  std::string stored_status(const std::string& job_id) {
    return store.transaction([&](Db& db) { return store.get_row(db, job_id).status; });
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  JobStore store;
  const std::string reference_picture = testing::make_png(64, 64);
};

TEST_F(WorkerReadsTest, WorkerJobRefusalsInTheirOrder) {
  const Session worker = register_worker();
  const Session other = register_worker();
  const std::string held = create_job("held");
  const std::string attempt = claim(worker);
  const std::string queued = create_job("queued");
  const std::string taken = create_job("taken");
  const std::string second_queued = create_job("second");
  claim(other);  // takes "queued", the oldest left
  (void)second_queued;

  expect_refusal([&] { worker_job(store, worker.id, "no-such-job", "wrong-token"); }, 401, "Invalid worker session");
  expect_refusal([&] { worker_job(store, worker.id, held, std::nullopt); }, 401, "Invalid worker session");
  expect_refusal([&] { worker_job(store, worker.id, "no-such-job", worker.token); }, 404, "Unknown job");
  expect_refusal([&] { worker_job(store, worker.id, taken, worker.token); }, 409,
                 "Job is no longer assigned to this worker");
  expect_refusal([&] { worker_job(store, worker.id, queued, worker.token); }, 409,
                 "Job is no longer assigned to this worker");
  const Json record = worker_job(store, worker.id, held, worker.token);
  EXPECT_EQ(record["job_id"], held);
  EXPECT_EQ(record["attempt_id"], attempt);
  EXPECT_EQ(record["status"], "claimed");
}

TEST_F(WorkerReadsTest, WorkerJobAnswersFinishedJobsOfThisWorker) {
  const Session worker = register_worker();
  const std::string job = create_job("k");
  const std::string attempt = claim(worker);
  event(worker, job, attempt, "failed");
  EXPECT_EQ(worker_job(store, worker.id, job, worker.token)["status"], "failed");
}

TEST_F(WorkerReadsTest, LapsedLeaseIsRefusedAndTheRequeueRolledBack) {
  const Session worker = register_worker();
  const std::string job = create_job("k");
  claim(worker);
  clock.advance(91);
  expect_refusal([&] { worker_job(store, worker.id, job, worker.token); }, 409,
                 "Job is no longer assigned to this worker");
  EXPECT_EQ(stored_status(job), "claimed") << "the refusal rolls the expiry pass back";
  EXPECT_EQ(store.get(job)["status"], "queued") << "the next pass requeues it";
}

TEST_F(WorkerReadsTest, ReferenceOfTheActiveAttempt) {
  const Session worker = register_worker(/*references=*/true);
  const std::string job = create_job("k", /*with_reference=*/true);
  const std::string attempt = claim(worker);
  const Json answer = worker_reference(store, worker.id, job, attempt, worker.token);
  EXPECT_EQ(answer["data_base64"], base64_encode(reference_picture));
  EXPECT_EQ(answer["mime_type"], "image/png");
  EXPECT_EQ(answer["size_bytes"], reference_picture.size());
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  // The metadata as stored (sorted members), then the picture.
  EXPECT_EQ(keys, (std::vector<std::string>{"extension", "mime_type", "sha256", "size_bytes", "data_base64"}));

  expect_refusal([&] { worker_reference(store, worker.id, job, "earlier-attempt", worker.token); }, 409,
                 "This attempt is no longer assigned to this worker");
  event(worker, job, attempt, "needs_attention");
  EXPECT_EQ(worker_reference(store, worker.id, job, attempt, worker.token)["data_base64"],
            base64_encode(reference_picture));

  const fs::path file = reference_path(store.root(), Json::parse(worker_reference(store, worker.id, job, attempt,
                                                                                  worker.token).dump()));
  testing::write_file(file, reference_picture + "changed");
  expect_refusal([&] { worker_reference(store, worker.id, job, attempt, worker.token); }, 409,
                 "Reference missing or changed; no prompt may be sent");
}

TEST_F(WorkerReadsTest, NoReferenceWithoutPictureOrOutsideHeldStates) {
  const Session worker = register_worker(/*references=*/true);
  const std::string plain = create_job("plain");
  const std::string plain_attempt = claim(worker);
  expect_refusal([&] { worker_reference(store, worker.id, plain, plain_attempt, worker.token); }, 404,
                 "No reference for this active attempt");
  event(worker, plain, plain_attempt, "failed");

  const std::string with_picture = create_job("picture", /*with_reference=*/true);
  const std::string attempt = claim(worker);
  event(worker, with_picture, attempt, "failed");  // final, still naming this worker and attempt
  expect_refusal([&] { worker_reference(store, worker.id, with_picture, attempt, worker.token); }, 404,
                 "No reference for this active attempt");
}

class BootstrapTest : public ::testing::Test {
 protected:
  testing::TempDir extension;
};

TEST_F(BootstrapTest, OnlyTheExactExtensionOriginReceivesTheWorkerKey) {
  testing::write_file(extension / "manifest.json", "{}");
  testing::ScopedEnv env("QUEN_MARK_EXTENSION_DIR", extension.path().string());
  ServedGateway served;
  const std::string origin = "chrome-extension://" + BrowserProfiles::unpacked_extension_id(extension.path());
  for (int i = 0; i < 2; ++i) {
    const auto accepted = served.call("POST", "/v1/extension/bootstrap", {{"Origin", origin}});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"worker_key":")" + WORKER_KEY + R"("})");
  }
  std::string upper = origin;
  upper[0] = 'C';
  const std::vector<testing::HttpFields> refused = {
      {}, {{"Origin", ""}}, {{"Origin", upper}}, {{"Origin", origin + "/"}}, {{"Origin", "chrome-extension://"}},
      {{"Origin", "http://127.0.0.1:5506"}}};
  for (const auto& fields : refused) {
    const auto answer = served.call("POST", "/v1/extension/bootstrap", fields);
    EXPECT_EQ(answer.status, 403) << (fields.empty() ? "no Origin" : fields[0].second);
    EXPECT_EQ(answer.body, R"({"detail":"Only the bundled image extension may bootstrap"})");
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
  }
}

TEST_F(BootstrapTest, WithoutAnExtensionEveryCallerIsRefused) {
  testing::ScopedEnv env("QUEN_MARK_EXTENSION_DIR", extension.path().string());  // no manifest.json
  ServedGateway served;
  const std::string look_alike = "chrome-extension://" + BrowserProfiles::unpacked_extension_id(extension.path());
  const auto answer = served.call("POST", "/v1/extension/bootstrap", {{"Origin", look_alike}});
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"detail":"Only the bundled image extension may bootstrap"})");
}

}  // namespace
}  // namespace quen_mark
