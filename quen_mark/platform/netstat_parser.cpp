// The owner rule over `netstat -ano -p TCP` output. Pure, so every platform compiles and tests it.

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const std::size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

bool equals_upper(std::string_view field, std::string_view upper) {
  if (field.size() != upper.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(field[i])) != upper[i]) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view after_last_colon(std::string_view address) {
  const auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(colon + 1);
}

}  // namespace

std::optional<long long> parse_netstat_owner(std::string_view output, int port) {
  const std::string wanted = std::to_string(port);
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const auto fields = fields_of(output.substr(start, end - start));
    start = end + 1;
    if (fields.size() < 5 || !equals_upper(fields[0], "TCP") || !equals_upper(fields[3], "LISTENING") ||
        after_last_colon(fields[1]) != wanted || !all_digits(fields[4])) {
      continue;
    }
    long long pid = 0;
    const auto [ptr, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
    if (ec != std::errc()) continue;  // digits beyond the range of a process id
    return pid;
  }
  return std::nullopt;
}

}  // namespace quen_mark::platform
