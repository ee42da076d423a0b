// Parsing hostile request bodies. The worst case for member bookkeeping is one object with as many
// distinct members as fit in the body limit (about 3.2 million); its yardstick is a body of the same
// size holding one long text, which costs the parser almost nothing beyond reading each byte.
//
// Targets: BM_RefuseWidestObjectWithoutKey (the whole application path of a key-less POST: parse,
// then 401) under 1 s and under 2 x BM_ParseLongString. BM_ParseWidestObject over growing sizes
// shows the cost per member staying flat (linear time).
// BM_RefuseWidestObjectWithKey is the path with the right key: every member is refused as an
// undeclared key of the job record, so the 422 answer holds one entry per member.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/json_body.hpp"
#include "tests/test_support/json_bodies.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace {

using namespace quen_mark;

constexpr std::size_t FULL_SIZE = static_cast<std::size_t>(BODY_LIMIT);
const std::string CLIENT_KEY = "bench-client-key-0123456789abcdef";

const std::string& body_of_size(std::size_t bytes) {
  static std::size_t made_for = 0;
  static std::string body;
  if (made_for != bytes) {
    body = testing::widest_object(bytes);
    made_for = bytes;
  }
  return body;
}

void BM_ParseLongString(benchmark::State& state) {
  const std::string body = testing::longest_string(FULL_SIZE);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLongString)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseWidestObject(benchmark::State& state) {
  const std::string& body = body_of_size(static_cast<std::size_t>(state.range(0)));
  std::size_t members = 0;
  for (auto _ : state) {
    Json parsed = parse_json_body(body);
    members = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["time_per_member"] = benchmark::Counter(
      static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseWidestObject)
    ->Arg(1 << 18)
    ->Arg(1 << 19)
    ->Arg(1 << 20)
    ->Arg(1 << 23)
    ->Arg(FULL_SIZE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A gateway on a fresh state folder, built once for all runs.
ImageGateway& gateway() {
  static testing::TempDir dir;
  static const std::unique_ptr<ImageGateway> app = create_app(dir / "state", CLIENT_KEY,
                                                              "bench-worker-key-0123456789abcdef",
                                                              "bench-admin-key-0123456789abcdefg");
  return *app;
}

void refuse_widest_object(benchmark::State& state, http::HeaderList headers, int expected_status) {
  const std::string& body = body_of_size(static_cast<std::size_t>(state.range(0)));
  const http::Application& app = gateway().app;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    http::Request request = http::Request::from_target("POST", "/v1/image-jobs", headers, body);
    state.ResumeTiming();
    const http::Response response = app.handle(std::move(request));
    if (response.status != expected_status) state.SkipWithError("unexpected status");
    answer_bytes = response.body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void BM_RefuseWidestObjectWithoutKey(benchmark::State& state) { refuse_widest_object(state, {}, 401); }
BENCHMARK(BM_RefuseWidestObjectWithoutKey)->Arg(1 << 20)->Arg(FULL_SIZE)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseWidestObjectWithKey(benchmark::State& state) {
  refuse_widest_object(state, {{"Authorization", "Bearer " + CLIENT_KEY}, {"Idempotency-Key", "bench"}}, 422);
}
BENCHMARK(BM_RefuseWidestObjectWithKey)->Arg(1 << 20)->Arg(FULL_SIZE)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
