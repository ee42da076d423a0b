// Whether the gateway gives memory back after large requests. A real `image-gateway serve` child
// takes full-size bodies over loopback while its resident memory is read from /proc:
//   - 100 requests of about 27.9 MB from 4 connections: a worker upload of an undecodable picture,
//     one of a valid 20 MiB picture (refused later for its unknown worker), and a job submission
//     whose 27.9 MB prompt is refused with 422 and echoed back. Reported: resident memory when idle
//     before, at the last answer, and 1, 3 and 5 s later (target: under 64 MiB within a few seconds);
//   - 8 valid full-size uploads sent at once: the peak resident memory meanwhile (target: under
//     8 x the body size + 64 MiB).
// QUEN_MARK_GATEWAY_BIN (or the build folder) names the program measured; when
// QUEN_MARK_BASELINE_BIN names another build, it is measured too, so both rows come from one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/base64.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/test_support/test_images.hpp"

namespace {

using namespace quen_mark;
using namespace quen_mark::testing;

constexpr std::size_t FULL_BODY_BYTES = static_cast<std::size_t>(quen_mark::BODY_LIMIT);
constexpr std::size_t PICTURE_BYTES = 20971520;  // the largest picture accepted
constexpr int LARGE_REQUESTS = 100;
constexpr int CONNECTIONS = 4;
constexpr int CONCURRENT_UPLOADS = 8;
constexpr double MIB = 1024.0 * 1024.0;
// Large bodies may queue behind each other on a loaded machine; a slow answer is not what is measured.
constexpr int PATIENCE_SECONDS = 120;

struct LargeRequest {
  std::string target;
  std::string key;
  std::string body;
};

std::string json_text(const Json& value) { return value.dump(); }

std::string random_bytes(std::size_t count) {
  std::mt19937_64 generator(42);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string upload_body(const std::string& picture) {
  return json_text(Json{{"attempt_id", "a"}, {"data_url", "data:image/png;base64," + base64_encode(picture)},
                        {"message_id", "m"}});
}

// A prompt that fills the body to its limit: refused as too long, and echoed in the refusal.
std::string echoed_submission_body() {
  const std::string frame = json_text(Json{{"prompt", ""}, {"provider", "gemini"}, {"scene_id", "s"}});
  Json body{{"prompt", std::string(FULL_BODY_BYTES - frame.size(), 'p')}, {"provider", "gemini"}, {"scene_id", "s"}};
  return json_text(body);
}

std::vector<LargeRequest> large_requests(const GatewayKeys& keys) {
  const std::string upload = "/v1/workers/" + std::string(32, '0') + "/jobs/" + std::string(32, '1') + "/complete";
  const std::string valid_png = pad_png_to(make_png(1024, 1024, {.fill = Fill::noise}), PICTURE_BYTES);
  return {{upload, keys.worker, upload_body(random_bytes(PICTURE_BYTES))},
          {upload, keys.worker, upload_body(valid_png)},
          {"/v1/image-jobs", keys.client, echoed_submission_body()}};
}

int send(HttpClient& client, const LargeRequest& request) {
  return client.request("POST", request.target, {{"Authorization", "Bearer " + request.key}}, request.body).status;
}

// Every answer is a refusal by design; anything else (a 413, a 500, a lost connection) spoils the run.
bool expected_status(int status) { return status == 401 || status == 422; }

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Sends the large requests round-robin from a few keep-alive connections; false on any surprise.
bool send_large_requests(const GatewayProcess& gateway, const std::vector<LargeRequest>& requests) {
  std::atomic<bool> all_expected = true;
  std::atomic<int> next = 0;
  std::vector<std::thread> connections;
  for (int c = 0; c < CONNECTIONS; ++c) {
    connections.emplace_back([&] {
      HttpClient client(gateway.port(), PATIENCE_SECONDS);
      for (int i = next++; i < LARGE_REQUESTS; i = next++) {
        const int status = send(client, requests[static_cast<std::size_t>(i) % requests.size()]);
        if (!expected_status(status)) all_expected = false;
      }
    });
  }
  for (auto& connection : connections) connection.join();
  return all_expected;
}

// The uploads leave together, each on its own connection, so the gateway holds all of them at once.
bool send_concurrent_uploads(const GatewayProcess& gateway, const LargeRequest& upload) {
  std::atomic<bool> all_expected = true;
  std::barrier start(CONCURRENT_UPLOADS);
  std::vector<std::thread> senders;
  for (int i = 0; i < CONCURRENT_UPLOADS; ++i) {
    senders.emplace_back([&] {
      HttpClient client(gateway.port(), PATIENCE_SECONDS);
      start.arrive_and_wait();
      if (!expected_status(send(client, upload))) all_expected = false;
    });
  }
  for (auto& sender : senders) sender.join();
  return all_expected;
}

// Resident memory `seconds` after `since`, sampled by waiting for that moment.
std::int64_t resident_at(const GatewayProcess& gateway, std::chrono::steady_clock::time_point since, double seconds) {
  std::this_thread::sleep_until(since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(seconds)));
  return gateway.resident_kib();
}

void BM_MemoryAfterLargeBodies(benchmark::State& state, const std::filesystem::path& program) {
  for (auto _ : state) {
    ServedGateway gateway(program);
    const std::vector<LargeRequest> requests = large_requests(gateway.keys());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::int64_t idle = gateway.resident_kib();

    const auto begin = std::chrono::steady_clock::now();
    bool ok = send_large_requests(gateway, requests);
    const auto last = std::chrono::steady_clock::now();
    const std::int64_t at_last = gateway.resident_kib();
    const std::int64_t after_1s = resident_at(gateway, last, 1.0);
    const std::int64_t after_3s = resident_at(gateway, last, 3.0);
    const std::int64_t after_5s = resident_at(gateway, last, 5.0);
    const std::int64_t peak_sequential = gateway.peak_resident_kib();

    gateway.reset_peak();
    const auto uploads_begin = std::chrono::steady_clock::now();
    ok = send_concurrent_uploads(gateway, requests[1]) && ok;
    const double uploads_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - uploads_begin).count();
    const std::int64_t peak_concurrent = gateway.peak_resident_kib();
    const std::size_t upload_size = requests[1].body.size();
    gateway.stop();

    state.SetIterationTime(std::chrono::duration<double>(last - begin).count());
    state.counters["idle_MiB"] = mib(idle);
    state.counters["last_MiB"] = mib(at_last);
    state.counters["1s_MiB"] = mib(after_1s);
    state.counters["3s_MiB"] = mib(after_3s);
    state.counters["5s_MiB"] = mib(after_5s);
    state.counters["peak100_MiB"] = mib(peak_sequential);
    state.counters["peak8_MiB"] = mib(peak_concurrent);
    state.counters["upload8_s"] = uploads_seconds;
    state.counters["peak8_cap_MiB"] = (CONCURRENT_UPLOADS * static_cast<double>(upload_size)) / MIB + 64.0;
    if (!ok) state.SkipWithError("an answer other than the expected refusal; see the gateway log");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto register_for = [](const std::string& name, std::filesystem::path program) {
    benchmark::RegisterBenchmark(("BM_MemoryAfterLargeBodies/" + name).c_str(),
                                 [program](benchmark::State& state) { BM_MemoryAfterLargeBodies(state, program); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  };
  if (const char* baseline = std::getenv("QUEN_MARK_BASELINE_BIN"); baseline && *baseline) {
    register_for("baseline", baseline);
  }
  register_for("current", gateway_program());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
