#include "quen_mark/support/json_text.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "quen_mark/support/utf8.hpp"

namespace quen_mark {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0x0F];
    }
  }
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

void append_text(std::string& out, const std::string& text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, to_valid_utf8(text));
  }
}

void append_canonical(std::string& out, const Json& value);

void append_sorted_object(std::string& out, const Json& object) {
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(object.size());
  for (const auto& [key, member] : object.items()) members.emplace_back(&key, &member);
  // std::string compares its chars as unsigned, and UTF-8 byte order is code-point order.
  std::sort(members.begin(), members.end(),
            [](const auto& left, const auto& right) { return *left.first < *right.first; });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ", ";
    append_text(out, *members[i].first);
    out += ": ";
    append_canonical(out, *members[i].second);
  }
  out += '}';
}

void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      append_sorted_object(out, value);
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ", ";
        first = false;
        append_canonical(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      append_text(out, value.get_ref<const std::string&>());
      break;
    default:
      out += compact_json(value);
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quen_mark
