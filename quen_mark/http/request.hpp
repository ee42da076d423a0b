#pragma once
// One request as the application sees it, after the request guard has read its whole body.
//
// The server fills method, target, path, query, headers and raw_body; the application fills
// path_params (from the matched route's template) and body (the parsed JSON body) before the key
// check and the handler see the request. Plain data: not synchronised, owned by one request.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quen_mark/http/header_list.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark::http {

class Request {
 public:
  // Builds a request from a raw target ("/path?query"), splitting and decoding it. For tests and
  // for the server; headers and body are taken as given.
  static Request from_target(std::string method, std::string target, HeaderList headers = {},
                             std::string raw_body = {});

  std::string method;    // as sent, e.g. "GET" (case-sensitive)
  std::string target;    // the raw request target, e.g. "/v1/image-jobs/ab%20c?x=1"
  std::string path;      // the target's path, percent-decoded (invalid UTF-8 replaced by U+FFFD)
  std::string query;     // the raw text after the first "?", empty when there is none
  HeaderList headers;    // every field in arrival order
  // The body bytes the guard counted (empty for GET and friends); emptied once the application has
  // parsed them for a route with a JSON body.
  std::string raw_body;
  // Where the server listens ("127.0.0.1:port"); stands in for a missing Host in redirects.
  std::string server_authority = "127.0.0.1";

  // Filled by the application.
  std::map<std::string, std::string, std::less<>> path_params;  // decoded segment per {name}
  std::optional<Json> body;  // the JSON body; none for no body, an empty body or JSON null

  // The first field of that name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value ("+" is a space, %XX escapes; invalid UTF-8 replaced by U+FFFD) of the query
  // parameter `name`; when it occurs more than once the last occurrence counts. None when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  // The value of a path parameter of the matched route; throws std::out_of_range for an unknown name.
  const std::string& path_param(std::string_view name) const;
};

}  // namespace quen_mark::http
