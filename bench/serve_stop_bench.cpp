// Time for `image-gateway serve` to end after SIGTERM under load: eight connections streaming
// full-size (BODY_LIMIT bytes) bodies and one result upload stuck behind the database lock. Run it
// against another build's program with QUEN_MARK_GATEWAY_BIN to compare.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "tests/reliability/gateway_process.hpp"
#include "tests/reliability/stuck_upload.hpp"

namespace {

using namespace quen_mark::testing;

constexpr std::size_t FULL_BODY_BYTES = static_cast<std::size_t>(quen_mark::BODY_LIMIT);
constexpr int STREAMS = 8;

// Sends keyless full-size bodies over and over until told to stop or the gateway goes away.
void stream_bodies(std::uint16_t port, const std::string& request, const std::atomic<bool>& done) {
  while (!done) {
    try {
      HttpClient client(port);
      // A body left waiting for its share can outlast the client's send time-out: try again.
      if (client.try_send(request)) client.read_response();
    } catch (const std::exception&) {
      return;
    }
  }
}

void BM_StopUnderLoad(benchmark::State& state) {
  const std::string request =
      format_request("POST", "/v1/image-jobs", {}, "{\"prompt\":\"" + std::string(FULL_BODY_BYTES - 13, 'x') + "\"}", 0);
  for (auto _ : state) {
    StuckUpload stuck;
    GatewayProcess& gateway = stuck.gateway;
    stuck.stick();
    std::atomic<bool> done{false};
    std::vector<std::thread> streams;
    for (int i = 0; i < STREAMS; ++i) streams.emplace_back(stream_bodies, gateway.port(), std::cref(request), std::cref(done));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const GatewayProcess::Stopped stopped = gateway.stop_within(std::chrono::seconds(120));
    done = true;
    for (auto& stream : streams) stream.join();
    stuck.unstick();
    if (!stopped.in_time || stopped.status != 0) state.SkipWithError("the gateway did not stop cleanly in 120 s");
    state.SetIterationTime(stopped.seconds);
    state.counters["stop_seconds"] = stopped.seconds;
  }
}
BENCHMARK(BM_StopUnderLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
