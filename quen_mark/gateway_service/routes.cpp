/*
 * Registers the gateway's HTTP routes on the application in a fixed sequence: public routes, then
 * job, session and attempt routes. Each route pairs a method and path template with one of the
 * three key checks from the RouteContext, or none, plus a body mode and a handler. Handlers
 * capture shared pointers to the store or profiles, read path parameters, headers and the parsed
 * body, and wrap the store's answer as JSON. Where a handler takes the request by non-const
 * reference, the body is moved into the parsed record.
 */
#include "quen_mark/gateway_service/routes.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "quen_mark/gateway_service/image_gateway.hpp"
#include "quen_mark/gateway_service/views.hpp"
#include "quen_mark/gateway_service/worker_reads.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/job_store/request_records.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using http::BodyMode;
using http::Request;
using http::Response;

Response ok(const Json& value) { return Response::json(200, value); }

// Moves the body's texts into the record (a data URL is tens of megabytes); the handler is the last
// reader of the request.
template <class Record>
Record body_of(Request& request) {
  return parse_record<Record>(std::move(request.body.value()));  // present: the application refuses a missing body
}

std::optional<WorkerHeartbeat> optional_heartbeat(const Request& request) {
  // With BodyMode::optional a missing body means no heartbeat data rather than an error.
  if (!request.body) return std::nullopt;
  return parse_record<WorkerHeartbeat>(*request.body);
}

// A missing header is passed on as an empty optional.
OptionalText worker_token(const Request& request) { return request.header("X-Worker-Token"); }

const std::string& job_id(const Request& request) { return request.path_param("job_id"); }
const std::string& worker_id(const Request& request) { return request.path_param("worker_id"); }

std::string required_attempt_id(const Request& request) {
  std::optional<std::string> value = request.query_param("attempt_id");
  // A missing attempt_id fails validation at query.attempt_id rather than reaching the store as an
  // empty id.
  if (!value) throw ValidationFailed::missing(Json::array({"query", "attempt_id"}));
  return std::move(*value);
}

std::string image_media_type(const fs::path& file) {
  // The extension is compared case-sensitively, so ".PNG" falls through to
  // application/octet-stream.
  const std::string extension = file.extension().string();
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

Json capabilities() {
  Json answer = Json::object();
  answer["reference_image"] = true;
  answer["max_reference_bytes"] = MAX_REFERENCE_BYTES;
  answer["reference_formats"] = Json::array({"image/png", "image/jpeg", "image/webp"});
  return answer;
}

void register_public_routes(http::Application& app, const RouteContext& context) {
  const fs::path page = context.resource_dir / DASHBOARD_PAGE;
  const fs::path script = context.resource_dir / DASHBOARD_SCRIPT;
  // The answer is built once at registration and needs no key.
  app.add_constant_route("GET", "/health", {}, ok(Json{{"status", "ok"}, {"service", SERVICE_NAME}}));
  // The page path is fixed at registration; each answer sets no-store and the dashboard's content
  // security policy.
  app.add_route("GET", "/", {}, BodyMode::none, [page](const Request&) {
    return Response::file(page, "text/html", {{"Cache-Control", "no-store"}, {"Content-Security-Policy", DASHBOARD_POLICY}});
  });
  app.add_route("GET", "/dashboard.js", {}, BodyMode::none, [script](const Request&) {
    return Response::file(script, "text/javascript", {{"Cache-Control", "no-store"}});
  });
}

// Routes 4 to 12: the client's jobs, the admin's job views and the extension bootstrap.
void register_job_routes(http::Application& app, const RouteContext& context) {
  auto store = context.store;
  // The capabilities object is built once at registration and guarded by the client key.
  app.add_constant_route("GET", "/v1/image-capabilities", context.client_auth, ok(capabilities()));
  app.add_route("POST", "/v1/image-jobs", context.client_auth, BodyMode::required, [store](Request& request) {
    // Answers 202 with the store's result; the Idempotency-Key header, when present, is passed to
    // create along with the parsed job.
    return Response::json(202, store->create(body_of<NewJob>(request), request.header("Idempotency-Key")));
  });
  app.add_route("GET", "/v1/image-jobs/{job_id}", context.client_auth, BodyMode::none,
                [store](const Request& request) { return ok(store->get(job_id(request))); });
  app.add_route("GET", "/v1/image-jobs/{job_id}/image", context.client_auth, BodyMode::none,
                [store](const Request& request) {
                  fs::path file = store->image(job_id(request));
                  std::string media_type = image_media_type(file);
                  Response answer = Response::file(std::move(file), std::move(media_type));
                  // An acknowledgement or expiry may remove the file before it is sent.
                  answer.if_file_missing =
                      std::make_shared<const Response>(Response::detail(404, "Image artifact is missing"));
                  return answer;
                });
  app.add_route("POST", "/v1/image-jobs/{job_id}/consume", context.client_auth, BodyMode::required,
                [store](Request& request) {
                  return ok(store->consume(job_id(request), body_of<ConsumeImage>(request)));
                });
  // Resolving a job takes the admin key, unlike the other job routes under /v1/image-jobs, which
  // take the client key.
  app.add_route("POST", "/v1/image-jobs/{job_id}/resolve", context.admin_auth, BodyMode::required,
                [store](Request& request) {
                  return ok(store->resolve(job_id(request), body_of<Resolution>(request)));
                });
  app.add_route("GET", "/v1/admin/status", context.admin_auth, BodyMode::none,
                [store](const Request&) { return ok(status_view(*store)); });
  app.add_route("GET", "/v1/image-pool", context.client_auth, BodyMode::none,
                [store](const Request&) { return ok(pool_view(*store)); });
  // No key check here; extension_bootstrap receives the profiles, the worker key and the Origin
  // header, and its answer decides what the caller gets.
  app.add_route("POST", "/v1/extension/bootstrap", {}, BodyMode::none,
                [profiles = context.profiles, worker_key = context.worker_key](const Request& request) {
                  return ok(extension_bootstrap(*profiles, worker_key, request.header("Origin")));
                });
}

// Routes 13 to 19: worker sessions and the dedicated profiles.
void register_session_routes(http::Application& app, const RouteContext& context) {
  auto store = context.store;
  auto profiles = context.profiles;
  app.add_route("POST", "/v1/workers/register", context.worker_auth, BodyMode::required,
                [store](Request& request) { return ok(store->register_worker(body_of<RegisterWorker>(request))); });
  // Claim takes no body: the worker is named by the path and its token comes from the
  // X-Worker-Token header.
  app.add_route("POST", "/v1/workers/{worker_id}/claim", context.worker_auth, BodyMode::none,
                [store](const Request& request) { return ok(store->claim(worker_id(request), worker_token(request))); });
  app.add_route("POST", "/v1/workers/{worker_id}/heartbeat", context.worker_auth, BodyMode::optional,
                [store](const Request& request) {
                  return ok(store->heartbeat(worker_id(request), worker_token(request), optional_heartbeat(request)));
                });
  app.add_route("POST", "/v1/workers/{worker_id}/disconnect", context.worker_auth, BodyMode::none,
                [store](const Request& request) {
                  return ok(store->disconnect(worker_id(request), worker_token(request)));
                });
  // The admin profile routes take both the store and the profiles, so the answers can combine
  // session data with folder state.
  app.add_route("GET", "/v1/admin/browser-profiles", context.admin_auth, BodyMode::none,
                [store, profiles](const Request&) {
                  return ok(Json{{"profiles", profile_statuses(*store, *profiles)}});
                });
  app.add_route("POST", "/v1/admin/browser-profiles", context.admin_auth, BodyMode::required,
                [store, profiles](Request& request) {
                  return ok(setup_profiles(*store, *profiles, body_of<ProfileSetup>(request)));
                });
  app.add_route("POST", "/v1/admin/browser-profiles/{profile_id}/open", context.admin_auth, BodyMode::none,
                [store, profiles](const Request& request) {
                  return ok(open_profile(*store, *profiles, request.path_param("profile_id")));
                });
}

// Routes 20 to 24: one job as its worker drives it (worker id, token, job id, record).
void register_attempt_routes(http::Application& app, const RouteContext& context) {
  auto store = context.store;
  // Shared prefix: the GET on the bare path and the POST suffixes differ by method and last
  // segment.
  const std::string job = "/v1/workers/{worker_id}/jobs/{job_id}";
  app.add_route("POST", job + "/event", context.worker_auth, BodyMode::required, [store](Request& request) {
    return ok(store->event(worker_id(request), worker_token(request), job_id(request), body_of<WorkerEvent>(request)));
  });
  app.add_route("GET", job, context.worker_auth, BodyMode::none, [store](const Request& request) {
    return ok(worker_job(*store, worker_id(request), job_id(request), worker_token(request)));
  });
  // The attempt id comes from the required query parameter, while the POST routes here take their
  // data from the body.
  app.add_route("GET", job + "/reference", context.worker_auth, BodyMode::none, [store](const Request& request) {
    return ok(worker_reference(*store, worker_id(request), job_id(request), required_attempt_id(request),
                               worker_token(request)));
  });
  app.add_route("POST", job + "/complete", context.worker_auth, BodyMode::required, [store](Request& request) {
    return ok(
        store->complete(worker_id(request), worker_token(request), job_id(request), body_of<ImageResult>(request)));
  });
  app.add_route("POST", job + "/recover-image", context.worker_auth, BodyMode::required,
                [store](Request& request) {
                  return ok(store->recover_image(worker_id(request), worker_token(request), job_id(request),
                                                 body_of<RecoverImage>(request)));
                });
}

}  // namespace

// The call order fixes registration order, which the application uses for its 405 Allow lists.
void register_routes(http::Application& app, const RouteContext& context) {
  register_public_routes(app, context);
  register_job_routes(app, context);
  register_session_routes(app, context);
  register_attempt_routes(app, context);
}

}  // namespace quen_mark
