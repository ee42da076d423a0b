#include "quen_mark/http/response.hpp"

#include "quen_mark/support/json_text.hpp"

namespace quen_mark::http {

namespace {

bool takes_charset(std::string_view media_type) {
  return media_type.starts_with("text/") || media_type == "application/javascript";
}

}  // namespace

Response Response::json(int status, const Json& value) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = compact_json(value);
  return response;
}

Response Response::detail(int status, const std::string& detail) {
  Json value = Json::object();
  value["detail"] = detail;
  return json(status, value);
}

Response Response::file(std::filesystem::path path, std::string media_type, HeaderList extra_headers) {
  Response response;
  if (takes_charset(media_type)) media_type += "; charset=utf-8";
  response.headers.emplace_back("Content-Type", std::move(media_type));
  for (auto& field : extra_headers) response.headers.push_back(std::move(field));
  response.file_path = std::move(path);
  return response;
}

Response Response::internal_error() {
  Response response;
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = "Internal Server Error";
  response.guarded = false;
  return response;
}

}  // namespace quen_mark::http
