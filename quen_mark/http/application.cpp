#include "quen_mark/http/application.hpp"

#include <exception>

#include "quen_mark/http/body_reading.hpp"
#include "quen_mark/http/route_template.hpp"
#include "quen_mark/http/url_text.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark::http {

struct Application::Route {
  std::string method;
  RouteTemplate path;
  KeyCheck key_check;
  BodyMode body;
  Handler handler;
  std::optional<Response> constant;  // the whole answer of a constant route, made at registration
};

namespace {

void add_guard_headers(Response& response) {
  replace_header(response.headers, "Cache-Control", "no-store");
  replace_header(response.headers, "X-Content-Type-Options", "nosniff");
}

// The key check's refusal, or null when the request may pass.
std::exception_ptr refusal_of(const KeyCheck& key_check, const Request& request) {
  if (!key_check) return nullptr;
  try {
    key_check(request);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

void Application::add_route(std::string method, std::string path, KeyCheck key_check, BodyMode body,
                            Handler handler) {
  RouteTemplate compiled(path);
  routes_.push_back(std::make_shared<const Route>(
      Route{std::move(method), std::move(compiled), std::move(key_check), body, std::move(handler), std::nullopt}));
}

void Application::add_constant_route(std::string method, std::string path, KeyCheck key_check, Response answer) {
  if (answer.file_path) throw InvalidArgument("A constant route cannot answer a file: " + path);
  RouteTemplate compiled(path);
  routes_.push_back(std::make_shared<const Route>(Route{std::move(method), std::move(compiled), std::move(key_check),
                                                        BodyMode::none, Handler(), std::move(answer)}));
}

void Application::set_state(const std::string& name, std::shared_ptr<void> object) {
  state_[name] = std::move(object);
}

Application::Routing Application::route(const Request& request) const {
  Routing routing;
  for (const auto& route : routes_) {
    if (route->method == request.method) {
      if (route->path.match(request.path, &routing.params)) {
        routing.route = route.get();
        routing.key_refusal = refusal_of(route->key_check, request);
        return routing;
      }
    } else if (!routing.other_method && route->path.match(request.path, nullptr)) {
      routing.other_method = route.get();
    }
  }
  return routing;
}

Response Application::handle(Routing routing, Request request, std::string* failure) const {
  return answered(routing, request, failure);
}

Response Application::handle(Request request, std::string* failure) const {
  Routing routing = route(request);
  return answered(routing, request, failure);
}

std::optional<Response> Application::answer_without_handler(Routing& routing, Request& request,
                                                            std::string* failure) const {
  if (const Route* route = routing.route) {
    // On a route with a body even a refused request's body is checked first (see run_route): that
    // is parsing, left to the pool.
    const bool refused = route->body == BodyMode::none && routing.key_refusal;
    if (!route->constant && !refused) return std::nullopt;
  }
  return answered(routing, request, failure);
}

bool Application::passes_key_check(const Routing& routing) {
  return routing.route && routing.route->key_check && !routing.key_refusal;
}

Response Application::answered(Routing& routing, Request& request, std::string* failure) const {
  Response response;
  try {
    response = dispatch(routing, request);
  } catch (const HttpError& error) {
    response = Response::detail(error.status(), error.detail());
  } catch (ValidationFailed& failed) {
    // The entries echo their inputs, which may be as large as the body: the parsed body goes before
    // the answer is written, and the entries move into it.
    request.body.reset();
    Json value = Json::object();
    value["detail"] = failed.take_errors();
    response = Response::json(422, value);
  } catch (const std::exception& error) {
    if (failure) *failure = error.what();
    response = Response::internal_error();
  } catch (...) {
    if (failure) *failure = "unknown exception";
    response = Response::internal_error();
  }
  if (response.guarded) add_guard_headers(response);
  return response;
}

Response Application::dispatch(Routing& routing, Request& request) const {
  if (routing.route) {
    request.path_params = std::move(routing.params);
    return run_route(*routing.route, routing.key_refusal, request);
  }
  if (routing.other_method) {
    Response response = Response::detail(405, "Method Not Allowed");
    response.headers.emplace_back("Allow", routing.other_method->method);
    return response;
  }
  if (auto location = slash_redirect(request)) {
    Response response;
    response.status = 307;
    response.headers.emplace_back("Location", std::move(*location));
    return response;
  }
  return Response::detail(404, "Not Found");
}

std::optional<std::string> Application::slash_redirect(const Request& request) const {
  const std::string_view path = request.path;
  if (path == "/" || !path.ends_with('/')) return std::nullopt;
  const std::string_view stripped = path.substr(0, path.find_last_not_of('/') + 1);
  if (stripped.empty()) return std::nullopt;
  for (const auto& route : routes_) {
    if (!route->path.match(stripped, nullptr)) continue;
    std::string location = "http://" + request.header("host").value_or(request.server_authority);
    location += percent_encode_path(stripped);
    if (!request.query.empty()) location += "?" + request.query;
    return location;
  }
  return std::nullopt;
}

Response Application::run_route(const Route& route, const std::exception_ptr& key_refusal, Request& request) const {
  if (route.body != BodyMode::none) {
    // A body error is answered before a wrong key, but a request whose key is wrong is refused
    // anyway: its body is only checked, never built, so a key-less client cannot make the
    // gateway build a large document for nothing.
    if (key_refusal) {
      check_json_body(request);
      std::rethrow_exception(key_refusal);
    }
    request.body = read_json_body(request);
    // Parsed, the bytes are a second copy of a body that may be tens of megabytes.
    std::string().swap(request.raw_body);
  } else if (key_refusal) {
    std::rethrow_exception(key_refusal);
  }
  if (route.constant) return *route.constant;
  if (route.body == BodyMode::required && !request.body) throw ValidationFailed::missing(Json::array({"body"}));
  return route.handler(request);
}

}  // namespace quen_mark::http
