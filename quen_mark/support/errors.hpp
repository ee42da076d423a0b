#pragma once
// The error kinds every component raises. An HttpError reaches a client as its status and
// {"detail": text}; the other two are answered by the callers that name them (the profile routes).

#include <stdexcept>
#include <string>

namespace quen_mark {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }
  std::string detail() const { return what(); }

 private:
  int status_;
};

// A caller passed something the operation refuses (a bad profile id, bad keys).
class InvalidArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Something the operation needs is not there (no browser installed).
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quen_mark
