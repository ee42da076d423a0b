#pragma once
// A body, query or header value that breaks its declared record. The HTTP layer answers it with
// 422 and {"detail": errors}, each entry holding type, loc, msg, input and, for a failed constraint, ctx.

#include <exception>

#include "quen_mark/support/json.hpp"

namespace quen_mark {

class ValidationFailed : public std::exception {
 public:
  explicit ValidationFailed(Json errors) : errors_(std::move(errors)) {}
  // A required value that is absent: [{"type":"missing","loc":loc,"msg":"Field required","input":null}].
  static ValidationFailed missing(Json loc) {
    Json entry = Json::object();
    entry["type"] = "missing";
    entry["loc"] = std::move(loc);
    entry["msg"] = "Field required";
    entry["input"] = nullptr;
    return ValidationFailed(Json::array({std::move(entry)}));
  }
  const Json& errors() const noexcept { return errors_; }
  // Moves the entries out (they can be large); errors() is empty afterwards.
  Json take_errors() noexcept { return std::move(errors_); }
  const char* what() const noexcept override { return "Request validation failed"; }

 private:
  Json errors_;  // a JSON array of error entries
};

}  // namespace quen_mark
