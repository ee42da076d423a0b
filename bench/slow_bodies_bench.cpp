// Memory and room held by clients that send or read slowly, against a real `image-gateway serve`
// child (QUEN_MARK_GATEWAY_BIN names another build's program to compare):
//   - UnfinishedFullSizeBodies: 25 connections each send a full-size (BODY_LIMIT bytes) body but its
//     last byte, then wait. Reported: the peak resident memory.
//   - TricklersBesideHonestRequests: 18 connections with the worker key send a body a byte every 2 s
//     (2 declaring BODY_LIMIT bytes, 16 declaring 64 KiB); a second later an honest 3 MB result upload
//     and a small job submission are sent. Reported: how long each waited for its answer (target:
//     both within 20 s), their statuses and the peak resident memory.
//   - EchoedAnswers/unread and /read: 16 connections with the worker key each register with a label
//     that fills the body (refused with 422, which echoes it); either they never read their answers
//     or they read them. Reported: the peak resident memory over 25 s (target: under 300 MiB unread,
//     as when read within a small margin).
#include <benchmark/benchmark.h>

#include <atomic>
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
constexpr double KIB_PER_MIB = 1024.0;

double peak_mib(const ServedGateway& gateway) { return static_cast<double>(gateway.peak_resident_kib()) / KIB_PER_MIB; }

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

std::string post_head(const std::string& target, const std::string& key, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void BM_UnfinishedFullSizeBodies(benchmark::State& state) {
  const std::string head = "POST /v1/image-jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(FULL_BODY_BYTES) + "\r\n\r\n";
  const std::string all_but_last(FULL_BODY_BYTES - 1, 'x');
  for (auto _ : state) {
    ServedGateway gateway;
    const double idle_mib = peak_mib(gateway);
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
    state.SetIterationTime(seconds_since(begin));
    state.counters["idle_MiB"] = idle_mib;
    state.counters["peak_MiB"] = peak_mib(gateway);
    clients.clear();
    gateway.stop();
  }
}
BENCHMARK(BM_UnfinishedFullSizeBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Connections that send their body a byte every 2 s until the gateway drops them or `stop` is set.
class Tricklers {
 public:
  Tricklers(const ServedGateway& gateway, const std::string& key) {
    for (int i = 0; i < 18; ++i) {
      const std::size_t declared = i < 2 ? FULL_BODY_BYTES : 64 * 1024;
      auto client = std::make_shared<HttpClient>(gateway.port(), 60);
      client->send(post_head("/v1/workers/register", key, declared));
      threads_.emplace_back([this, client] {
        while (!stop_) {
          if (!client->try_send("{")) break;
          for (int tenth = 0; tenth < 20 && !stop_; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stop_) return;
        try {
          if (client->read_response().status == 408) ++timed_out_;
        } catch (const std::exception&) {
          // Dropped without an answer.
        }
      });
    }
  }
  ~Tricklers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int timed_out() const { return timed_out_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> timed_out_ = 0;
  std::vector<std::thread> threads_;
};

struct Timed {
  int status = 0;
  double seconds = 0;
};

Timed timed_post(const ServedGateway& gateway, const std::string& target, const std::string& key, const std::string& body) {
  const auto begin = std::chrono::steady_clock::now();
  Timed timed;
  try {
    HttpClient client(gateway.port(), 120);
    timed.status = client.request("POST", target, with_key(key), body).status;
  } catch (const std::exception&) {
    timed.status = -1;  // no answer at all
  }
  timed.seconds = seconds_since(begin);
  return timed;
}

void BM_TricklersBesideHonestRequests(benchmark::State& state) {
  const std::string upload_target = "/v1/workers/" + std::string(32, '0') + "/jobs/" + std::string(32, '1') + "/complete";
  const std::string upload = R"({"attempt_id":"a","message_id":"m","data_url":"data:image/png;base64,)" +
                             std::string(3 * 1024 * 1024, 'A') + "\"}";
  const std::string submission = R"({"prompt":"a small picture","provider":"gemini","scene_id":"s"})";
  for (auto _ : state) {
    ServedGateway gateway;
    const GatewayKeys keys = gateway.keys();
    auto tricklers = std::make_unique<Tricklers>(gateway, keys.worker);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Timed uploaded, submitted;
    std::thread upload_thread([&] { uploaded = timed_post(gateway, upload_target, keys.worker, upload); });
    std::thread submit_thread([&] { submitted = timed_post(gateway, "/v1/image-jobs", keys.client, submission); });
    upload_thread.join();
    submit_thread.join();
    state.SetIterationTime(std::max(uploaded.seconds, submitted.seconds));
    state.counters["upload_s"] = uploaded.seconds;
    state.counters["upload_status"] = uploaded.status;
    state.counters["submit_s"] = submitted.seconds;
    state.counters["submit_status"] = submitted.status;
    state.counters["peak_MiB"] = peak_mib(gateway);
    // A trickler learns its answer once the gateway stops discarding what it sends (3 s).
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["tricklers_408"] = tricklers->timed_out();
    tricklers.reset();
    gateway.stop();
  }
}
BENCHMARK(BM_TricklersBesideHonestRequests)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_EchoedAnswers(benchmark::State& state, bool read_answers) {
  const std::string frame = R"({"label":""})";
  const std::string body = R"({"label":")" + std::string(FULL_BODY_BYTES - frame.size(), 'l') + "\"}";
  constexpr int CLIENTS = 16;
  constexpr auto WATCHED = std::chrono::seconds(25);
  for (auto _ : state) {
    ServedGateway gateway;
    const GatewayKeys keys = gateway.keys();
    std::atomic<int> echoed = 0;
    std::vector<std::thread> clients;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < CLIENTS; ++i) {
      clients.emplace_back([&] {
        // A small receive window: an answer left unread stays with the gateway.
        HttpClient client(gateway.port(), 60, read_answers ? 0 : 4096);
        if (!client.try_send(post_head("/v1/workers/register", keys.worker, body.size())) || !client.try_send(body)) return;
        if (read_answers) {
          if (client.read_response().status == 422) ++echoed;
          return;
        }
        std::this_thread::sleep_until(begin + WATCHED);
      });
    }
    for (auto& client : clients) client.join();
    std::this_thread::sleep_until(begin + WATCHED);
    state.SetIterationTime(seconds_since(begin));
    state.counters["peak_MiB"] = peak_mib(gateway);
    if (read_answers) state.counters["echoed"] = echoed.load();
    gateway.stop();
  }
}
BENCHMARK_CAPTURE(BM_EchoedAnswers, unread, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EchoedAnswers, read, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
