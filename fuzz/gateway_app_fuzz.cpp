// Arbitrary requests through the whole gateway application (routing, body parsing, key checks,
// record validation, handlers and the job store on a real state folder), as the server hands them
// on after the request guard. The gateway never answers an unexpected 500: any input that makes a
// handler fail in an unforeseen way is a fault. The application is built once; a worker, a job and
// a lease are set up so that inputs can name real ids and reach the deeper store paths.
//
// Input layout: byte 0 picks the route, byte 1 the keys, ids and content type; the rest up to the
// first newline is a free text used for path ids and the attempt id, and everything after it is
// the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/http/url_text.hpp"

namespace {

using namespace quen_mark;

const std::string CLIENT_KEY = "fuzz-client-key-0123456789abcdef";
const std::string WORKER_KEY = "fuzz-worker-key-0123456789abcdef";
const std::string ADMIN_KEY = "fuzz-admin-key-0123456789abcdefg";

struct Route {
  const char* method;
  const char* path;
};
constexpr Route ROUTES[] = {
    {"GET", "/health"},
    {"GET", "/v1/image-capabilities"},
    {"POST", "/v1/image-jobs"},
    {"GET", "/v1/image-jobs/{job}"},
    {"GET", "/v1/image-jobs/{job}/image"},
    {"POST", "/v1/image-jobs/{job}/consume"},
    {"POST", "/v1/image-jobs/{job}/resolve"},
    {"GET", "/v1/admin/status"},
    {"GET", "/v1/image-pool"},
    {"POST", "/v1/extension/bootstrap"},
    {"POST", "/v1/workers/register"},
    {"POST", "/v1/workers/{worker}/claim"},
    {"POST", "/v1/workers/{worker}/heartbeat"},
    {"POST", "/v1/workers/{worker}/disconnect"},
    {"GET", "/v1/admin/browser-profiles"},
    {"POST", "/v1/admin/browser-profiles"},
    {"POST", "/v1/admin/browser-profiles/{text}/open"},
    {"POST", "/v1/workers/{worker}/jobs/{job}/event"},
    {"GET", "/v1/workers/{worker}/jobs/{job}"},
    {"GET", "/v1/workers/{worker}/jobs/{job}/reference?attempt_id={attempt}"},
    {"POST", "/v1/workers/{worker}/jobs/{job}/complete"},
    {"POST", "/v1/workers/{worker}/jobs/{job}/recover-image"},
    {"DELETE", "/v1/admin/browser-profiles"},
    {"GET", "/{text}"},
};

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<ImageGateway> gateway;
  std::string worker_id, worker_token, job_id, attempt_id;

  http::Response call(const std::string& method, const std::string& target, http::HeaderList headers,
                      std::string body) {
    return gateway->app.handle(http::Request::from_target(method, target, std::move(headers), std::move(body)));
  }

  ~Fixture() {
    gateway.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("quen_mark_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "image_gateway.html") << "<!doctype html>";
    std::ofstream(dir / "resources" / "image_dashboard.js") << "0;";
    AppOptions options;
    options.profile_root = dir / "profiles";
    options.resource_dir = dir / "resources";
    options.launcher = [](const std::vector<std::string>&) -> std::shared_ptr<BrowserProfiles::ProcessHandle> {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "no browser while fuzzing");
    };
    gateway = create_app(dir / "state", CLIENT_KEY, WORKER_KEY, ADMIN_KEY, std::move(options));
    const Json worker = Json::parse(call("POST", "/v1/workers/register", {{"Authorization", "Bearer " + WORKER_KEY}},
                                         R"({"provider":"gemini","supports_reference_image":true})")
                                        .body);
    worker_id = worker.at("worker_id");
    worker_token = worker.at("worker_token");
    const Json job = Json::parse(call("POST", "/v1/image-jobs",
                                      {{"Authorization", "Bearer " + CLIENT_KEY}, {"Idempotency-Key", "fuzz-1"}},
                                      R"({"prompt":"p","provider":"gemini","scene_id":"s","timeout_seconds":1800})")
                                     .body);
    job_id = job.at("job_id");
    const Json claim = Json::parse(call("POST", "/v1/workers/" + worker_id + "/claim",
                                        {{"Authorization", "Bearer " + WORKER_KEY}, {"X-Worker-Token", worker_token}}, "")
                                       .body);
    attempt_id = claim.at("job").at("attempt_id");
  }
};

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 2) return 0;
  const Route& route = ROUTES[data[0] % (sizeof ROUTES / sizeof ROUTES[0])];
  const std::uint8_t flags = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t newline = rest.find('\n');
  const std::string text(rest.substr(0, newline));
  const std::string body(newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1));

  const bool real_ids = flags & 0x08;
  const std::string id_text = http::percent_encode_path(text.empty() ? "x" : text);
  std::string target = route.path;
  target = replace_all(target, "{worker}", real_ids ? fixture.worker_id : id_text);
  target = replace_all(target, "{job}", real_ids ? fixture.job_id : id_text);
  target = replace_all(target, "{attempt}", real_ids ? fixture.attempt_id : id_text);
  target = replace_all(target, "{text}", id_text);

  http::HeaderList headers;
  static const std::string* const KEYS[] = {&CLIENT_KEY, &WORKER_KEY, &ADMIN_KEY, &CLIENT_KEY};
  if (flags & 0x04) headers.emplace_back("Authorization", "Bearer " + *KEYS[flags & 0x03]);
  if (flags & 0x10) headers.emplace_back("X-Worker-Token", real_ids ? fixture.worker_token : text);
  if (flags & 0x20) headers.emplace_back("Idempotency-Key", text);
  if (flags & 0x40) headers.emplace_back("Content-Type", (flags & 0x80) ? "text/plain" : "application/json");
  if (flags & 0x80) headers.emplace_back("Origin", text);

  std::string failure;
  const http::Response response =
      fixture.gateway->app.handle(http::Request::from_target(route.method, target, std::move(headers), body), &failure);
  if (response.status == 500 || response.status < 200 || response.status > 599) {
    std::fprintf(stderr, "unexpected %d for %s %s: %s\n", response.status, route.method, target.c_str(), failure.c_str());
    std::abort();
  }
  return 0;
}
