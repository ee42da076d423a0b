#pragma once
// An ordered list of header fields, as received or as to be sent. Names match in any letter case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quen_mark::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality of two header names.
bool same_header_name(std::string_view a, std::string_view b) noexcept;

// The value of the first field named `name`, or none.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// Removes every field named `name`, then appends one with `value`.
void replace_header(HeaderList& headers, std::string_view name, std::string value);

}  // namespace quen_mark::http
