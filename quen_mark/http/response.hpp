#pragma once
// What a handler answers: a JSON value with a status, or a file streamed from disk.
//
// A file answer names the file only; the server opens it when it builds the answer (on a pool
// thread), adds Content-Type, Content-Length, Last-Modified, ETag and Accept-Ranges, and honours a
// single byte range (206, or 416 when unsatisfiable). A file that is missing or not a regular file
// at that moment makes the answer the plain 500. Plain data, owned by one request.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quen_mark/http/header_list.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark::http {

class Response {
 public:
  // Compact UTF-8 JSON (non-ASCII written as itself), Content-Type "application/json".
  static Response json(int status, const Json& value);
  // {"detail": detail} with that status, as an HTTP error is answered.
  static Response detail(int status, const std::string& detail);
  // The file at `path` with status 200. `media_type` gets "; charset=utf-8" appended when it is a
  // text/* type or "application/javascript". `extra_headers` are sent as given (Cache-Control,
  // Content-Security-Policy, ...).
  static Response file(std::filesystem::path path, std::string media_type,
                       HeaderList extra_headers = {});
  // 500 "Internal Server Error" in plain text, without the guard headers.
  static Response internal_error();

  int status = 200;
  HeaderList headers;
  std::string body;                           // unused for a file answer
  std::optional<std::filesystem::path> file_path;  // set for a file answer
  bool guarded = true;  // false: the guard headers are not added (the plain 500)
  // For a file answer: what to answer instead of the plain 500 when the file no longer exists by the
  // time it is opened (another request removed it after the handler looked). Null: the plain 500.
  std::shared_ptr<const Response> if_file_missing;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

}  // namespace quen_mark::http
