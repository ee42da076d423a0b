#include "quen_mark/job_store/stored_request.hpp"

namespace quen_mark {

namespace {

// An empty value is one a dynamic language would read as false: null, false, zero, "", [] and {}.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();  // arrays and objects by their size
}

}  // namespace

std::optional<Json> stored_reference_metadata(const std::string& request_json) {
  const Json request = Json::parse(request_json);
  const auto member = request.find("reference_image");  // end() for anything but an object
  if (member == request.end() || is_empty_value(*member)) return std::nullopt;
  return *member;
}

std::optional<Json> stored_reference_metadata(const JobRow& row) { return stored_reference_metadata(row.request_json); }

bool names_reference_image(const std::string& request_json) {
  return stored_reference_metadata(request_json).has_value();
}

std::optional<std::string> bound_message_id(const JobRow& row) {
  if (!row.message_id || row.message_id->empty()) return std::nullopt;
  return row.message_id;
}

std::int64_t stored_timeout_seconds(const JobRow& row) {
  return Json::parse(row.request_json).at("timeout_seconds").get<std::int64_t>();
}

}  // namespace quen_mark
