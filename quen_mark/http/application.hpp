#pragma once
// The web application: routes in registration order, the order of checks behind the request
// guard, and the answers of the framework itself (404, 405, 307, body-parsing errors, 500).
//
// For one request, handle() runs, in this order:
//   1. routing: 404 {"detail":"Not Found"}; 405 {"detail":"Method Not Allowed"} with Allow holding
//      the method of the first route whose path matches; 307 to the path without its trailing
//      slashes when that path would match a route. HEAD and OPTIONS are only answered by routes
//      registered for them (none, in this system).
//   2. body parsing, on routes with a body: JSON when there is no Content-Type, or application/json,
//      or application/...+json; other content types give the raw text as a JSON string. An empty
//      body is no body. Invalid JSON: 422 json_invalid; bytes that are not text: 400
//      {"detail":"There was an error parsing the body"}. JSON null is no body.
//   3. the route's key check (may throw HttpError, e.g. 401). Key checks read headers only: on a
//      route with a body the check runs first, and a refused request's body is only checked for
//      the errors of step 2, never built;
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
// Thread-safety: register routes and state before the server starts; afterwards handle() may run
// on many threads at once (it reads the route table).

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
 public:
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

  // Answers one request that has passed the request guard (see the order above). Never throws.
  // When the answer is the plain 500, `failure` (if given) receives the error's text for a log.
  Response handle(Request request, std::string* failure = nullptr) const;
  // The answer handle() would give, when the request needs no handler and no body parsing (see
  // above); none otherwise. Never throws or blocks; `failure` as for handle().
  std::optional<Response> answer_without_handler(Request& request, std::string* failure = nullptr) const;
  // Whether the request's route takes a key and the request's key passes it. Reads the method,
  // target and headers only; never throws or blocks.
  bool passes_key_check(const Request& request) const;

 private:
  struct Route;
  struct Match;
  Match find_route(const Request& request) const;
  Response answered(Match& match, Request& request, std::string* failure) const;
  Response dispatch(Match& match, Request& request) const;
  Response run_route(const Route& route, Request& request) const;
  std::optional<std::string> slash_redirect(const Request& request) const;

  std::vector<std::shared_ptr<const Route>> routes_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> state_;
};

}  // namespace quen_mark::http
