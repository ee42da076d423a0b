#pragma once
// The web application: routes in registration order, the order of checks behind the request
// guard, and the answers of the framework itself (404, 405, 307, body-parsing errors, 500).
//
// A request is routed once, from its method, target and headers (route()): the route it matches
// and the outcome of that route's key check travel with it (Routing) to whatever answers it. Key
// checks read headers only, so their outcome does not depend on when they run or on the body.
//
// For one request, handle() answers, in this order:
//   1. routing: 404 {"detail":"Not Found"}; 405 {"detail":"Method Not Allowed"} with Allow holding
//      the method of the first route whose path matches; 307 to the path without its trailing
//      slashes when that path would match a route. HEAD and OPTIONS are only answered by routes
//      registered for them (none, in this system).
//   2. body parsing, on routes with a body: JSON when there is no Content-Type, or application/json,
//      or application/...+json; other content types give the raw text as a JSON string. An empty
//      body is no body. Invalid JSON: 422 json_invalid; bytes that are not text: 400
//      {"detail":"There was an error parsing the body"}. JSON null is no body.
//   3. the route's key check's refusal (HttpError, e.g. 401): a refused request's body is only
//      checked for the errors of step 2, never built;
//   4. a missing required body: 422 [{"type":"missing","loc":["body"],"msg":"Field required","input":null}];
//   5. the handler, which validates its own parameters and record (throwing ValidationFailed).
// HttpError becomes its status and {"detail": text}; ValidationFailed 422 {"detail": errors}; any
// other exception the plain 500. Every answer except the plain 500 gets Cache-Control "no-store"
// and X-Content-Type-Options "nosniff" (replacing earlier values).
//
// answer_without_handler() gives the same answer as handle() for the requests that need neither a
// handler nor body parsing: routing's own answers, a key refused on a route without a body, and the
// routes registered with a constant answer. It makes no blocking call, so the server makes these
// answers on its event loop; everything else reaches handle() on the worker pool. Only a constant
// route is answered without a handler, and it holds no code, so no store or file call can run there.
//
// passes_key_check() tells the server, from the head alone, whether a request holds a key its route
// accepts, so the server knows whose body it is about to hold.
//
// Thread-safety: register routes and state before the server starts; afterwards route() and
// handle() may run on many threads at once (they read the route table).

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quen_mark/http/request.hpp"
#include "quen_mark/http/response.hpp"

namespace quen_mark::http {

// A route's body: none (the body is not read as JSON), required (no body is a 422), or optional
// (no body, an empty body and JSON null reach the handler as Request::body == none).
enum class BodyMode { none, required, optional };

// Refuses a request by throwing (HttpError 401); returns normally to let it through. Reads headers
// only and never blocks: it may run on the server's event loop.
using KeyCheck = std::function<void(const Request&)>;
// A handler may take what it needs out of the request (a large body, say): nothing reads it after.
using Handler = std::function<Response(Request&)>;

class Application {
  struct Route;

 public:
  // Where one request goes: the route whose method and path match it, with the path's parameters
  // and its key check's refusal (null when the check passed or there is none); or else the first
  // route whose path matches (for 405). Plain data; valid while the application lives.
  struct Routing {
    const Route* route = nullptr;
    const Route* other_method = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::exception_ptr key_refusal;
  };

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers a route. `path` is a template of literal segments and one-segment parameters
  // ("/v1/workers/{worker_id}/claim"); a parameter matches a non-empty segment without "/".
  // `key_check` may be empty (no key). Throws InvalidArgument for a malformed template.
  void add_route(std::string method, std::string path, KeyCheck key_check, BodyMode body,
                 Handler handler);
  // Registers a route without a body that always answers `answer` once its key check passes; the
  // server answers it on its event loop. Throws InvalidArgument for a file answer (files are read on
  // the pool) or a malformed template.
  void add_constant_route(std::string method, std::string path, KeyCheck key_check, Response answer);

  // Keeps an object alive for the application's life under a name (the application state).
  void set_state(const std::string& name, std::shared_ptr<void> object);
  // The object kept under `name`, or null.
  template <typename T>
  std::shared_ptr<T> state(const std::string& name) const {
    auto found = state_.find(name);
    return found == state_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

  // Routes a request and runs its route's key check. Reads the method, target and headers only;
  // never throws or blocks.
  Routing route(const Request& request) const;
  // Answers one request that has passed the request guard (see the order above), routed by
  // route(request). Never throws. When the answer is the plain 500, `failure` (if given) receives
  // the error's text for a log.
  Response handle(Routing routing, Request request, std::string* failure = nullptr) const;
  // Routes the request, then answers it as above.
  Response handle(Request request, std::string* failure = nullptr) const;
  // The answer handle() would give, when the request needs no handler and no body parsing (see
  // above); none otherwise. Never throws or blocks; `failure` as for handle().
  std::optional<Response> answer_without_handler(Routing& routing, Request& request,
                                                 std::string* failure = nullptr) const;
  // Whether the request's route takes a key and the request's key passes it.
  static bool passes_key_check(const Routing& routing);

 private:
  Response answered(Routing& routing, Request& request, std::string* failure) const;
  Response dispatch(Routing& routing, Request& request) const;
  Response run_route(const Route& route, const std::exception_ptr& key_refusal, Request& request) const;
  std::optional<std::string> slash_redirect(const Request& request) const;

  std::vector<std::shared_ptr<const Route>> routes_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> state_;
};

}  // namespace quen_mark::http
