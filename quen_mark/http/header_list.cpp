#include "quen_mark/http/header_list.hpp"

#include <algorithm>

namespace quen_mark::http {

namespace {

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (same_header_name(field, name)) return value;
  }
  return std::nullopt;
}

void replace_header(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return same_header_name(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace quen_mark::http
