#include "quen_mark/http/json_text_writer.hpp"

namespace quen_mark::http {

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quen_mark::http
