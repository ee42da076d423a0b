#include "quen_mark/http/request.hpp"

#include <stdexcept>

#include "quen_mark/http/url_text.hpp"

namespace quen_mark::http {

Request Request::from_target(std::string method, std::string target, HeaderList headers,
                             std::string raw_body) {
  Request request;
  const auto question = target.find('?');
  const std::string_view raw_path = std::string_view(target).substr(0, question);
  request.path = percent_decode(raw_path, false);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.raw_body = std::move(raw_body);
  return request;
}

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    // A name without "=" is a parameter with an empty value.
    if (percent_decode(pair.substr(0, equals), true) != name) continue;
    found = equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1), true);
  }
  return found;
}

const std::string& Request::path_param(std::string_view name) const {
  const auto found = path_params.find(name);
  if (found == path_params.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return found->second;
}

}  // namespace quen_mark::http
