#pragma once
// How the HTTP layer writes JSON answers: compact, UTF-8, non-ASCII as itself. Internal.

#include <string>

#include "quen_mark/support/json.hpp"

namespace quen_mark::http {

std::string write_json(const Json& value);

}  // namespace quen_mark::http
