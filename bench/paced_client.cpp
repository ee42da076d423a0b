// A client that sends requests at a fixed rate, as a desktop's callers do, rather than as fast as
// it can (which is wrk's job): CONNECTIONS keep-alive connections on 127.0.0.1:PORT, each on a
// thread of its own, share RATE requests a second between them on a fixed schedule for SECONDS.
// A request that falls behind its time is sent at once and the schedule does not catch up.
//
//   paced_client PORT RATE SECONDS CONNECTIONS METHOD TARGET [-H "Name: value"]... [-d BODY] [--unique-key]
//
// --unique-key gives each request an Idempotency-Key of its own. Prints one line:
//   requests p50_ms p99_ms failures
// where a failure is an answer outside 2xx or a broken connection (which is opened again).

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Plan {
  std::string port;
  double rate = 0;
  double seconds = 0;
  int connections = 1;
  http::verb method = http::verb::get;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  bool unique_key = false;
};

std::atomic<long> key_counter{0};

void connect(asio::io_context& io, beast::tcp_stream& stream, const std::string& port) {
  tcp::resolver resolver(io);
  stream.connect(resolver.resolve("127.0.0.1", port));
  stream.socket().set_option(tcp::no_delay(true));
}

// Sends connection `index`'s share of the schedule; appends the latencies in ms; counts failures.
void run_connection(const Plan& plan, int index, Clock::time_point start, std::vector<double>& latencies,
                    long& failures) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  connect(io, stream, plan.port);
  beast::flat_buffer buffer;
  const auto total = static_cast<long>(plan.rate * plan.seconds);
  const std::chrono::duration<double> interval(1.0 / plan.rate);
  for (long n = index; n < total; n += plan.connections) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * n));
    http::request<http::string_body> request(plan.method, plan.target, 11);
    request.set(http::field::host, "127.0.0.1:" + plan.port);
    for (const auto& [name, value] : plan.headers) request.set(name, value);
    if (plan.unique_key) request.set("Idempotency-Key", "paced-" + std::to_string(++key_counter));
    if (plan.has_body) request.body() = plan.body;
    request.prepare_payload();
    const auto sent = Clock::now();
    try {
      http::write(stream, request);
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (response.result_int() / 100 != 2) ++failures;
    } catch (const std::exception&) {
      ++failures;
      beast::error_code ignored;
      stream.socket().close(ignored);
      buffer.clear();
      connect(io, stream, plan.port);
    }
  }
}

int usage() {
  std::cerr << "usage: paced_client PORT RATE SECONDS CONNECTIONS METHOD TARGET [-H \"Name: value\"]... "
               "[-d BODY] [--unique-key]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return usage();
  Plan plan;
  plan.port = argv[1];
  plan.rate = std::atof(argv[2]);
  plan.seconds = std::atof(argv[3]);
  plan.connections = std::atoi(argv[4]);
  plan.method = http::string_to_verb(argv[5]);
  plan.target = argv[6];
  if (plan.rate <= 0 || plan.seconds <= 0 || plan.connections < 1 || plan.method == http::verb::unknown) {
    return usage();
  }
  for (int i = 7; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--unique-key") {
      plan.unique_key = true;
    } else if (option == "-H" && i + 1 < argc) {
      const std::string header = argv[++i];
      const auto colon = header.find(':');
      if (colon == std::string::npos) return usage();
      const auto value_start = header.find_first_not_of(' ', colon + 1);
      plan.headers.emplace_back(header.substr(0, colon),
                                value_start == std::string::npos ? "" : header.substr(value_start));
    } else if (option == "-d" && i + 1 < argc) {
      plan.body = argv[++i];
      plan.has_body = true;
    } else {
      return usage();
    }
  }

  std::vector<std::vector<double>> latencies(plan.connections);
  std::vector<long> failures(plan.connections, 0);
  std::vector<std::thread> threads;
  // Every connection's schedule starts together, a little after all are started.
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  for (int i = 0; i < plan.connections; ++i) {
    threads.emplace_back([&, i] { run_connection(plan, i, start, latencies[i], failures[i]); });
  }
  for (auto& thread : threads) thread.join();

  std::vector<double> all;
  long failed = 0;
  for (int i = 0; i < plan.connections; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failed += failures[i];
  }
  std::sort(all.begin(), all.end());
  const std::size_t n = all.size();
  const double p50 = n == 0 ? 0 : all[n / 2];
  const double p99 = n == 0 ? 0 : all[std::min(n - 1, n * 99 / 100)];
  std::printf("%zu %.3f %.3f %ld\n", n, p50, p99, failed);
  return 0;
}
