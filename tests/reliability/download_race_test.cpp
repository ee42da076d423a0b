// A picture downloaded while its client acknowledges it: the acknowledgement removes the file, so
// a download may find it gone between the store's answer and the sending of the file. Each
// download must then be the whole picture or a clear refusal (404 or 410), never a 500 or a
// partial body.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/test_support/http_client.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark::testing {
namespace {

TEST(ConcurrentDownload, DuringAcknowledgementIsWholeOrRefused) {
  ServedGateway gateway;
  const GatewayKeys keys = gateway.keys();
  HttpClient api(gateway.port());

  const Json worker = api.request("POST", "/v1/workers/register", with_key(keys.worker), R"({"provider":"gemini"})").json();
  const std::string worker_id = worker.at("worker_id");
  const HttpFields worker_fields = with_key(keys.worker, {{"X-Worker-Token", worker.at("worker_token")}});
  const std::string base = make_png(512, 512, {.compression_level = 0});

  std::map<int, int> statuses;
  for (int round = 0; round < 40; ++round) {
    const std::string body = R"({"prompt":"race","provider":"gemini","scene_id":"s)" + std::to_string(round) + R"("})";
    const std::string job_id =
        api.request("POST", "/v1/image-jobs", with_key(keys.client, {{"Idempotency-Key", "race-" + std::to_string(round)}}), body)
            .json()
            .at("job_id");
    const Json job = api.request("POST", "/v1/workers/" + worker_id + "/claim", worker_fields).json().at("job");
    ASSERT_EQ(job.at("job_id"), job_id);
    const std::string attempt = job.at("attempt_id");
    const std::string prefix = "/v1/workers/" + worker_id + "/jobs/" + job_id;
    ASSERT_EQ(api.request("POST", prefix + "/event", worker_fields, Json{{"attempt_id", attempt}, {"event", "sending"}}.dump()).status, 200);
    ASSERT_EQ(api.request("POST", prefix + "/event", worker_fields, Json{{"attempt_id", attempt}, {"event", "waiting_image"}}.dump()).status, 200);
    const std::string picture = insert_png_chunk(base, "jbIs", job_id);
    const Json result = {{"attempt_id", attempt}, {"data_url", "data:image/png;base64," + base64_encode(picture)}, {"message_id", "m"}};
    ASSERT_EQ(api.request("POST", prefix + "/complete", worker_fields, result.dump()).status, 200);

    std::atomic<bool> acknowledged{false};
    std::vector<std::thread> downloaders;
    std::mutex mutex;
    for (int i = 0; i < 4; ++i) {
      downloaders.emplace_back([&] {
        HttpClient client(gateway.port());
        for (int tries = 0; tries < 400; ++tries) {
          const HttpResponse answer = client.request("GET", "/v1/image-jobs/" + job_id + "/image", with_key(keys.client));
          {
            std::lock_guard lock(mutex);
            ++statuses[answer.status];
          }
          if (answer.status == 200) {
            EXPECT_EQ(answer.body, picture) << "a download that succeeds carries the whole picture";
          } else {
            EXPECT_TRUE(answer.status == 404 || answer.status == 410) << answer.status << " " << answer.body;
            if (answer.status != 404 || acknowledged) return;
          }
          if (answer.header("Connection").value_or("") == "close") return;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const HttpResponse consumed = api.request("POST", "/v1/image-jobs/" + job_id + "/consume", with_key(keys.client),
                                              Json{{"image_sha256", sha256_hex(picture)}}.dump());
    acknowledged = true;
    EXPECT_EQ(consumed.status, 200) << consumed.body;
    for (auto& thread : downloaders) thread.join();
  }
  for (const auto& [status, count] : statuses) std::cout << "download status " << status << ": " << count << "\n";
  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace quen_mark::testing
