// The assembled application over real HTTP: key checks, the order of checks, the route table's
// answers, the result download and the dashboard files.

#include "quen_mark/gateway_service/image_gateway.hpp"

#include <gtest/gtest.h>

#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/gateway_service/served_gateway.hpp"
#include "tests/test_support/test_images.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::ADMIN_KEY;
using testing::bearer;
using testing::CLIENT_KEY;
using testing::HttpFields;
using testing::ServedGateway;
using testing::with;
using testing::WORKER_KEY;

// A complete job body used by several tests. Sending the same body under the same Idempotency-Key
// is what lets a repeat return the same job.
constexpr const char* NEW_JOB = R"({"prompt":"a red boat","provider":"gemini","scene_id":"scene-1"})";

// The client key plus the Idempotency-Key header that job creation takes.
HttpFields job_fields(const std::string& idempotency_key) {
  return with(bearer(CLIENT_KEY), "Idempotency-Key", idempotency_key);
}

TEST(CreateAppTest, RefusesKeysBeforeCreatingAnything) {
  testing::TempDir dir;
  // Keys of 24 single-byte characters are the shortest that are accepted, and k23 sits one below
  // that limit.
  const std::string k24a(24, 'a');
  const std::string k24b(24, 'b');
  const std::string k24c(24, 'c');
  const std::string k23(23, 'd');
  const std::string wide(12, ' ');
  std::string two_byte_chars;
  for (int i = 0; i < 12; ++i) two_byte_chars += "\xC3\xA9";  // 24 bytes, 12 characters
  struct Case {
    const char* name;
    std::string client, worker, admin;
  };
  // Each refused set breaks one rule: a key under 24 characters, two equal keys, or a key of 24
  // bytes that is only 12 characters. The last case shows that length is counted in characters,
  // not bytes.
  const std::vector<Case> refused = {
      {"client key of 23", k23, k24b, k24c},
      {"worker key of 23", k24a, k23, k24c},
      {"admin key of 23", k24a, k24b, k23},
      {"client equals worker", k24a, k24a, k24c},
      {"worker equals admin", k24a, k24b, k24b},
      {"client equals admin", k24a, k24b, k24a},
      {"12 two-byte characters", two_byte_chars, k24b, k24c},
  };
  for (const Case& keys : refused) {
    try {
      create_app(dir / "state", keys.client, keys.worker, keys.admin);
      ADD_FAILURE() << keys.name << " accepted";
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(), "Use three distinct keys of at least 24 characters") << keys.name;
    }
    // Refusal must come before the state folder is created, so nothing is left on disk after any
    // refused case.
    EXPECT_FALSE(fs::exists(dir / "state")) << keys.name;
  }
  // With valid keys the store file is created inside state, the profiles share one root with the
  // store, and both objects are registered on the app under the names store and profiles.
  AppOptions options;
  options.profile_root = dir / "profiles";
  const auto gateway = create_app(dir / "state", k24a, k24b, k24c, options);
  EXPECT_TRUE(fs::exists(dir / "state" / "jobs.sqlite3"));
  EXPECT_EQ(gateway->profiles->root(), gateway->store->profile_root());
  EXPECT_EQ(gateway->app.state<JobStore>("store"), gateway->store);
  EXPECT_EQ(gateway->app.state<BrowserProfiles>("profiles"), gateway->profiles);
}

// Holds a reference to one of the shared key strings, so a route list must not outlive those
// strings.
struct KeyedRoute {
  const char* method;
  const char* target;
  const std::string& key;
};

TEST(KeyCheckTest, EachKeyedRouteTakesExactlyItsOwnKey) {
  ServedGateway served;
  const std::vector<KeyedRoute> routes = {
      {"GET", "/v1/image-capabilities", CLIENT_KEY},
      {"POST", "/v1/image-jobs", CLIENT_KEY},
      {"GET", "/v1/image-jobs/j1", CLIENT_KEY},
      {"GET", "/v1/image-jobs/j1/image", CLIENT_KEY},
      {"POST", "/v1/image-jobs/j1/consume", CLIENT_KEY},
      {"POST", "/v1/image-jobs/j1/resolve", ADMIN_KEY},
      {"GET", "/v1/admin/status", ADMIN_KEY},
      {"GET", "/v1/image-pool", CLIENT_KEY},
      {"POST", "/v1/workers/register", WORKER_KEY},
      {"POST", "/v1/workers/w1/claim", WORKER_KEY},
      {"POST", "/v1/workers/w1/heartbeat", WORKER_KEY},
      {"POST", "/v1/workers/w1/disconnect", WORKER_KEY},
      {"GET", "/v1/admin/browser-profiles", ADMIN_KEY},
      {"POST", "/v1/admin/browser-profiles", ADMIN_KEY},
      {"POST", "/v1/admin/browser-profiles/gemini-1/open", ADMIN_KEY},
      {"POST", "/v1/workers/w1/jobs/j1/event", WORKER_KEY},
      {"GET", "/v1/workers/w1/jobs/j1", WORKER_KEY},
      {"GET", "/v1/workers/w1/jobs/j1/reference?attempt_id=a1", WORKER_KEY},
      {"POST", "/v1/workers/w1/jobs/j1/complete", WORKER_KEY},
      {"POST", "/v1/workers/w1/jobs/j1/recover-image", WORKER_KEY},
  };
  // The refusal body is compared exactly. The right key must produce some other body, whatever
  // status the route then gives for ids such as j1 or w1.
  const Json refusal = Json{{"detail", "Invalid image gateway key"}};
  for (const KeyedRoute& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    const auto passed = served.call(route.method, route.target, bearer(route.key));
    EXPECT_NE(passed.body, refusal.dump()) << "the right key passes the check";
    // The wrong headers are no header, a lower-case scheme, two spaces after Bearer, an empty
    // token, and the other two keys. Each must get the same 401 without a WWW-Authenticate
    // challenge.
    std::vector<HttpFields> wrong = {{},
                                     {{"Authorization", "bearer " + route.key}},
                                     {{"Authorization", "Bearer  " + route.key}},
                                     {{"Authorization", "Bearer "}}};
    for (const std::string* other : {&CLIENT_KEY, &WORKER_KEY, &ADMIN_KEY}) {
      if (*other != route.key) wrong.push_back(bearer(*other));
    }
    for (const HttpFields& fields : wrong) {
      const auto refused = served.call(route.method, route.target, fields);
      EXPECT_EQ(refused.status, 401) << (fields.empty() ? "no header" : fields[0].second);
      EXPECT_EQ(refused.json(), refusal);
      EXPECT_FALSE(refused.header("WWW-Authenticate"));
    }
  }
}

TEST(KeyCheckTest, FirstAuthorizationHeaderCounts) {
  ServedGateway served;
  // Only the first Authorization header is read. The client key passes the client route, and the
  // admin key in the second header does not open the admin route.
  HttpFields fields = {{"Authorization", "Bearer " + CLIENT_KEY}, {"Authorization", "Bearer " + ADMIN_KEY}};
  EXPECT_EQ(served.call("GET", "/v1/image-pool", fields).status, 200);
  EXPECT_EQ(served.call("GET", "/v1/admin/status", fields).status, 401);
}

TEST(RouteTableTest, OpenRoutesAnswerWithoutAnyKey) {
  ServedGateway served;
  const auto health = served.call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"dodur-ivud-izovuza"})");
  EXPECT_EQ(served.call("GET", "/").status, 200);
  EXPECT_EQ(served.call("GET", "/dashboard.js").status, 200);
  EXPECT_EQ(served.call("POST", "/v1/extension/bootstrap").status, 403);  // refused by origin, not by key
}

TEST(RouteTableTest, CapabilitiesAreConstant) {
  ServedGateway served;
  EXPECT_EQ(served.call("GET", "/v1/image-capabilities", bearer(CLIENT_KEY)).body,
            R"({"reference_image":true,"max_reference_bytes":3145728,)"
            R"("reference_formats":["image/png","image/jpeg","image/webp"]})");
}

TEST(RouteTableTest, BodyParsingComesBeforeTheKeyAndValidationAfterIt) {
  ServedGateway served;
  // Without any key, invalid JSON still gets 422 json_invalid, so the body is parsed before the
  // key check. A well-formed body with a wrong field type gets 401, so field validation waits
  // until after the key.
  const auto invalid_json = served.call("POST", "/v1/image-jobs", {{"Idempotency-Key", "k"}}, "{\"prompt\": ");
  EXPECT_EQ(invalid_json.status, 422);
  EXPECT_EQ(invalid_json.json()["detail"][0]["type"], "json_invalid");
  const auto breaks_record = served.call("POST", "/v1/image-jobs", {{"Idempotency-Key", "k"}}, R"({"prompt": 5})");
  EXPECT_EQ(breaks_record.status, 401);
  const auto validated = served.call("POST", "/v1/image-jobs", job_fields("k"), R"({"prompt": "x"})");
  EXPECT_EQ(validated.status, 422);
  // With the key, the missing provider is reported at the location body, provider.
  EXPECT_EQ(validated.json()["detail"][0]["loc"], Json::parse(R"(["body","provider"])"));
}

TEST(RouteTableTest, RepeatedIdempotencyKeyAnswersTheSameJobWith202) {
  ServedGateway served;
  const auto first = served.call("POST", "/v1/image-jobs", job_fields("same-key"), NEW_JOB);
  const auto second = served.call("POST", "/v1/image-jobs", job_fields("same-key"), NEW_JOB);
  ASSERT_EQ(first.status, 202);
  ASSERT_EQ(second.status, 202);
  EXPECT_EQ(first.json()["job_id"], second.json()["job_id"]);
  EXPECT_EQ(first.json()["status"], "queued");
  // The same key with a different prompt is a conflict, 409, while the same key and the same body
  // answered the same job twice.
  const auto other = served.call("POST", "/v1/image-jobs", job_fields("same-key"),
                                 R"({"prompt":"another","provider":"gemini","scene_id":"scene-1"})");
  EXPECT_EQ(other.status, 409);
  // Reading the job back gives exactly the body that creation answered.
  const auto read = served.call("GET", "/v1/image-jobs/" + first.json()["job_id"].get<std::string>(), bearer(CLIENT_KEY));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json(), first.json());
}

TEST(RouteTableTest, HeartbeatWithoutARecordLeavesTheReportedStateAlone) {
  ServedGateway served;
  const Json registered =
      served.call("POST", "/v1/workers/register", bearer(WORKER_KEY), R"({"provider":"gemini"})").json();
  const std::string path = "/v1/workers/" + registered["worker_id"].get<std::string>() + "/heartbeat";
  const HttpFields fields = with(bearer(WORKER_KEY), "X-Worker-Token", registered["worker_token"].get<std::string>());
  const auto reported = served.call("POST", path, fields, R"({"readiness":"ready","phase":"watching"})");
  ASSERT_EQ(reported.status, 200);
  EXPECT_EQ(reported.body, R"({"status":"ok"})");
  // An empty body and a JSON null are both accepted as a heartbeat with no report.
  for (const char* body : {"", "null"}) {
    const auto answer = served.call("POST", path, fields, body);
    EXPECT_EQ(answer.status, 200) << body;
    EXPECT_EQ(answer.body, R"({"status":"ok"})");
  }
  // The clock moves so that last_seen can show that the bodiless heartbeat was still recorded
  // while readiness and phase stayed as reported.
  served.clock.advance(5);
  // The request is written by hand so that it carries no body and no Content-Length header.
  testing::HttpClient client(served.server->port());
  client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + WORKER_KEY +
              "\r\nX-Worker-Token: " + registered["worker_token"].get<std::string>() + "\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200) << "no body at all";
  const Json workers = served.call("GET", "/v1/image-pool", bearer(CLIENT_KEY)).json()["workers"];
  EXPECT_EQ(workers[0]["readiness"], "ready") << "a bodiless heartbeat must not reset the report";
  EXPECT_EQ(workers[0]["phase"], "watching");
  EXPECT_EQ(workers[0]["last_seen"], served.clock.now());
}

TEST(RouteTableTest, WrongMethodListsTheFirstMatchingRoutesMethod) {
  ServedGateway served;
  // For each wrong method, Allow names the method of the first route whose path matches, and the
  // guard headers are present even on the 405.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"DELETE", "/v1/admin/browser-profiles", "GET"},
      {"GET", "/v1/image-jobs", "POST"},
      {"HEAD", "/health", "GET"},
      {"PUT", "/v1/workers/w1/jobs/j1", "GET"},
  };
  for (const auto& [method, target, allow] : cases) {
    testing::HttpClient client(served.server->port());
    client.send(testing::format_request(method, target, bearer(ADMIN_KEY), "", served.server->port()));
    // The flag is set only for HEAD, whose answer carries no body.
    const auto answer = client.read_response(std::string(method) == "HEAD");
    EXPECT_EQ(answer.status, 405) << method << " " << target;
    EXPECT_EQ(answer.header("Allow"), allow) << method << " " << target;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  }
  // The guard reads no DELETE body, even one past the body limit: routing answers from the head.
  testing::HttpClient oversize(served.server->port());
  oversize.send("DELETE /v1/admin/browser-profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto answer = oversize.read_response();
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.header("Allow"), "GET");
  // The hex chunk-size line declares the whole run of x that follows. try_send is used because the
  // server may close before all of it is written.
  oversize.try_send("1aacaab\r\n" + std::string(27970219, 'x') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(oversize.closed_by_server()) << "the unread body is never taken for a next request";
}

TEST(RouteTableTest, EveryRouteAnswerCarriesTheGuardHeaders) {
  ServedGateway served;
  const auto created = served.call("POST", "/v1/image-jobs", job_fields("k"), NEW_JOB);
  const std::string job = "/v1/image-jobs/" + created.json()["job_id"].get<std::string>();
  // Each entry pairs the expected status with a real answer: a created job, a read, a bad profile
  // name, the wrong key, a refused bootstrap, two kinds of not found, an image not yet ready, and
  // an invalid consume body.
  const std::vector<std::pair<int, testing::HttpResponse>> answers = {
      {202, created},
      {200, served.call("GET", job, bearer(CLIENT_KEY))},
      {400, served.call("POST", "/v1/admin/browser-profiles/gemini-9/open", bearer(ADMIN_KEY))},
      {401, served.call("GET", job, bearer(ADMIN_KEY))},
      {403, served.call("POST", "/v1/extension/bootstrap")},
      {404, served.call("GET", "/v1/image-jobs/no-such-job", bearer(CLIENT_KEY))},
      {404, served.call("GET", "/openapi.json")},
      {409, served.call("GET", job + "/image", bearer(CLIENT_KEY))},
      {422, served.call("POST", job + "/consume", bearer(CLIENT_KEY), R"({"image_sha256":"nope"})")},
  };
  for (const auto& [status, answer] : answers) {
    EXPECT_EQ(answer.status, status) << answer.body;
    // Cache-Control must appear exactly once, not once from the guard and again from the route.
    EXPECT_EQ(answer.header_count("Cache-Control"), 1u) << status;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << status;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << status;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << status;
  }
}

TEST(RouteTableTest, ReferenceRouteNeedsItsAttemptIdAfterTheKey) {
  ServedGateway served;
  // With the right key but no attempt_id the answer is the 422 missing-field body. With the wrong
  // key it is 401, so the key is checked first.
  const auto with_key = served.call("GET", "/v1/workers/w1/jobs/j1/reference", bearer(WORKER_KEY));
  EXPECT_EQ(with_key.status, 422);
  EXPECT_EQ(with_key.body,
            R"({"detail":[{"type":"missing","loc":["query","attempt_id"],"msg":"Field required","input":null}]})");
  EXPECT_EQ(served.call("GET", "/v1/workers/w1/jobs/j1/reference", bearer(CLIENT_KEY)).status, 401);
}

TEST(RouteTableTest, OpenProfileRefusalIs400WithTheErrorText) {
  ServedGateway served;
  // gemini-6 is refused with 400 and the error text as detail. Preparing two chatgpt profiles
  // succeeds, while a body with only a count fails validation with 422.
  const auto answer = served.call("POST", "/v1/admin/browser-profiles/gemini-6/open", bearer(ADMIN_KEY));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"detail":"Invalid dedicated image profile"})");
  const auto prepared = served.call("POST", "/v1/admin/browser-profiles", bearer(ADMIN_KEY), R"({"provider":"chatgpt","count":2})");
  ASSERT_EQ(prepared.status, 200);
  EXPECT_EQ(prepared.json()["profiles"].size(), 2u);
  EXPECT_EQ(served.call("POST", "/v1/admin/browser-profiles", bearer(ADMIN_KEY), R"({"count":9})").status, 422);
}

// Drives a new job over HTTP, as a worker would, to the result `picture` of MIME type image/`type`;
// answers the job's id and the worker's route prefix and fields.
struct FinishedJob {
  std::string id;
  // The route prefix /v1/workers/<worker_id> of the worker that ran the job.
  std::string worker;
  // The worker key plus that worker's X-Worker-Token, as sent on each worker call here.
  HttpFields fields;
};

FinishedJob finish_job(ServedGateway& served, const std::string& idempotency_key, const std::string& type,
                       const std::string& picture) {
  const std::string job_id = served.call("POST", "/v1/image-jobs", job_fields(idempotency_key), NEW_JOB)
                                 .json()["job_id"]
                                 .get<std::string>();
  const Json registered =
      served.call("POST", "/v1/workers/register", bearer(WORKER_KEY), R"({"provider":"gemini"})").json();
  const std::string worker = "/v1/workers/" + registered["worker_id"].get<std::string>();
  const HttpFields fields = with(bearer(WORKER_KEY), "X-Worker-Token", registered["worker_token"].get<std::string>());
  // The freshly registered worker is expected to be handed exactly the job created above.
  const Json job = served.call("POST", worker + "/claim", fields).json()["job"];
  EXPECT_EQ(job["job_id"], job_id);
  const std::string attempt = job["attempt_id"];
  const std::string events = worker + "/jobs/" + job_id + "/event";
  // Events move the attempt to sending, with a 32-character send request id, and then to
  // waiting_image before completion.
  EXPECT_EQ(served.call("POST", events, fields,
                        R"({"attempt_id":")" + attempt + R"(","event":"sending","send_request_id":")" +
                            std::string(32, 'a') + R"("})")
                .status,
            200);
  EXPECT_EQ(served.call("POST", events, fields, R"({"attempt_id":")" + attempt + R"(","event":"waiting_image"})").status,
            200);
  // The result goes as a data URL whose MIME subtype is type and whose payload is the base64 of
  // picture.
  const Json result = {{"attempt_id", attempt},
                       {"data_url", "data:image/" + type + ";base64," + base64_encode(picture)},
                       {"message_id", "m1"}};
  const auto completed = served.call("POST", worker + "/jobs/" + job_id + "/complete", fields, result.dump());
  EXPECT_EQ(completed.status, 200) << completed.body;
  return {job_id, worker, fields};
}

// A job driven over HTTP to a WebP result, as a worker and the client would.
TEST(ResultDownloadTest, WebpResultIsServedWithItsTypeAndRanges) {
  ServedGateway served;
  const std::string picture = testing::make_webp(256, 256);
  const auto [job_id, worker, fields] = finish_job(served, "webp", "webp", picture);

  const auto image = served.call("GET", "/v1/image-jobs/" + job_id + "/image", bearer(CLIENT_KEY));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/webp");
  EXPECT_EQ(image.body, picture);
  EXPECT_TRUE(image.header("ETag"));
  EXPECT_TRUE(image.header("Last-Modified"));
  // A Range of bytes 0-99 returns the first 100 bytes with 206 and a Content-Range that names the
  // full size.
  const auto range = served.call("GET", "/v1/image-jobs/" + job_id + "/image",
                                 with(bearer(CLIENT_KEY), "Range", "bytes=0-99"));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, picture.substr(0, 100));
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-99/" + std::to_string(picture.size()));

  // The worker still reads the finished job it produced.
  const auto as_worker = served.call("GET", worker + "/jobs/" + job_id, fields);
  EXPECT_EQ(as_worker.status, 200);
  EXPECT_EQ(as_worker.json()["status"], "succeeded");
}

// A client slow to read its picture keeps the file open while the answer is sent. Neither its
// acknowledgement nor the expiry may fail because of that, nor may an unrelated request: the picture
// goes at once, and the download ends whole or cut off, never with other bytes.
TEST(ResultDownloadTest, PictureBeingDownloadedIsRemovedAllTheSame) {
  ServedGateway served;
  // Stored uncompressed: far more than the sockets between server and client hold.
  const std::string base = testing::make_png(2048, 2048, {.compression_level = 0});
  // Each picture gets a different chunk, so the two bodies differ and a download cannot pass while
  // carrying the other's bytes.
  const std::string acknowledged = testing::insert_png_chunk(base, "jbIs", "acknowledged");
  const std::string expiring = testing::insert_png_chunk(base, "jbIs", "expiring");
  const std::string consumed_id = finish_job(served, "acknowledged", "png", acknowledged).id;
  const std::string expiring_id = finish_job(served, "expiring", "png", expiring).id;
  const fs::path images = served.dir / "state" / "images";

  // Both downloads are begun before any removal, so each file is open on the server when its job
  // is consumed or expires.
  std::vector<std::unique_ptr<testing::HttpClient>> downloads;
  for (const std::string& job_id : {consumed_id, expiring_id}) {
    downloads.push_back(std::make_unique<testing::HttpClient>(served.server->port(), 30, 16 * 1024));
    downloads.back()->send(testing::format_request("GET", "/v1/image-jobs/" + job_id + "/image", bearer(CLIENT_KEY),
                                                   "", served.server->port()));
    downloads.back()->receive_at_least(64 * 1024);  // the answer has started: the file is open
  }

  const auto consumed = served.call("POST", "/v1/image-jobs/" + consumed_id + "/consume", bearer(CLIENT_KEY),
                                    Json{{"image_sha256", sha256_hex(acknowledged)}}.dump());
  EXPECT_EQ(consumed.status, 200) << consumed.body;
  // After consumption the image route answers 410 and the stored file is gone, though a download
  // of it is still in flight.
  EXPECT_EQ(served.call("GET", "/v1/image-jobs/" + consumed_id + "/image", bearer(CLIENT_KEY)).status, 410);
  EXPECT_FALSE(fs::exists(images / consumed_id));

  served.clock.advance(601);  // past the picture's time, and a clean-up is due
  // An unrelated job creation must succeed even though it arrives when a clean-up is due and the
  // expiring file is still open.
  const auto unrelated = served.call("POST", "/v1/image-jobs", job_fields("unrelated"), NEW_JOB);
  ASSERT_EQ(unrelated.status, 202) << unrelated.body;
  const auto expired = served.call("GET", "/v1/image-jobs/" + expiring_id + "/image", bearer(CLIENT_KEY));
  EXPECT_EQ(expired.status, 410);
  EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;
  EXPECT_FALSE(fs::exists(images / expiring_id));

  const std::vector<std::string> pictures = {acknowledged, expiring};
  // Each download is then read to its end. A whole answer must be the exact picture it began with,
  // and a runtime_error from the reader counts as cut off.
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    try {
      const auto download = downloads[i]->read_response();
      EXPECT_EQ(download.status, 200);
      EXPECT_TRUE(download.body == pictures[i]) << "download " << i << " is not the picture it began";
    } catch (const std::runtime_error&) {
      // cut off: the client sees a short body, never a wrong one
    }
  }
}

TEST(DashboardTest, PageAndScriptCarryTheirHeaders) {
  ServedGateway served;
  const auto page = served.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, testing::DASHBOARD_HTML);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header_count("Cache-Control"), 1u);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // The page's policy lets it load scripts, connections and forms only from its own origin, blocks
  // images and forbids framing; the script carries no policy.
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'none'; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");

  const auto script = served.call("GET", "/dashboard.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, testing::DASHBOARD_JS);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header_count("Cache-Control"), 1u);
  EXPECT_EQ(script.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(script.header("Content-Security-Policy"));
}

TEST(DashboardTest, FilesAreReadAtEachRequest) {
  ServedGateway served;
  // Editing the script file on disk changes the next answer, so the files are not cached at start.
  testing::write_file(served.dir / "resources" / "image_dashboard.js", "edited();\n");
  EXPECT_EQ(served.call("GET", "/dashboard.js").body, "edited();\n");
  // With the page file removed the request fails with a plain 500 that carries none of the guard
  // headers.
  fs::remove(served.dir / "resources" / "image_gateway.html");
  const auto missing = served.call("GET", "/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "Internal Server Error");
  EXPECT_FALSE(missing.header("Cache-Control"));
  EXPECT_FALSE(missing.header("X-Content-Type-Options"));
}

TEST(DashboardTest, ResourcePathIsBesideTheProgram) {
  // Resources resolve against the program's folder, and the server options for a port take
  // BODY_LIMIT as their body limit.
  EXPECT_EQ(resource_path("image_gateway.html"), platform::program_folder() / "image_gateway.html");
  EXPECT_EQ(gateway_server_options(5506).body_limit, static_cast<std::uint64_t>(BODY_LIMIT));
}

}  // namespace
}  // namespace quen_mark
