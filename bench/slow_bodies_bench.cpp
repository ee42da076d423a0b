// Memory held by unfinished request bodies: 25 connections each send a full-size (BODY_LIMIT bytes)
// body but its last byte, then wait. Reports the `image-gateway serve` child's peak resident memory;
// run it against another build's program with QUEN_MARK_GATEWAY_BIN to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quen_mark/job_store/limits.hpp"
#include "tests/reliability/reliability_support.hpp"

namespace {

using namespace quen_mark::testing;

constexpr std::size_t FULL_BODY_BYTES = static_cast<std::size_t>(quen_mark::BODY_LIMIT);
constexpr int CONNECTIONS = 25;

void BM_UnfinishedFullSizeBodies(benchmark::State& state) {
  const std::string head = "POST /v1/image-jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(FULL_BODY_BYTES) + "\r\n\r\n";
  const std::string all_but_last(FULL_BODY_BYTES - 1, 'x');
  for (auto _ : state) {
    ServedGateway gateway;
    const double idle_mib = static_cast<double>(gateway.peak_resident_kib()) / 1024;
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<std::thread> senders;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < CONNECTIONS; ++i) {
      clients.push_back(std::make_unique<HttpClient>(gateway.port()));
      // A connection left waiting for its share is not read: its send gives up after a time-out.
      senders.emplace_back([&, client = clients.back().get()] {
        if (client->try_send(head)) client->try_send(all_but_last);
      });
    }
    for (auto& sender : senders) sender.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double peak_mib = static_cast<double>(gateway.peak_resident_kib()) / 1024;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.counters["idle_MiB"] = idle_mib;
    state.counters["peak_MiB"] = peak_mib;
    clients.clear();
    gateway.stop();
  }
}
BENCHMARK(BM_UnfinishedFullSizeBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
