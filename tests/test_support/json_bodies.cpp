#include "tests/test_support/json_bodies.hpp"

#include <string_view>

namespace quen_mark::testing {
namespace {

// Printable ASCII without '"' and '\', the two characters a key would have to escape.
constexpr std::string_view KEY_ALPHABET =
    " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";

void append_member(std::string& body, std::size_t index) {
  if (body.size() > 1) body += ',';
  body += '"';
  body += nth_member_key(index);
  body += "\":0";
}

}  // namespace

std::string nth_member_key(std::size_t index) {
  // Bijective numbering: every length is used up before the next one starts.
  std::string key;
  for (std::size_t rest = index + 1; rest > 0; rest = (rest - 1) / KEY_ALPHABET.size()) {
    key += KEY_ALPHABET[(rest - 1) % KEY_ALPHABET.size()];
  }
  return key;
}

std::string object_with_members(std::size_t members) {
  std::string body = "{";
  for (std::size_t i = 0; i < members; ++i) append_member(body, i);
  return body + "}";
}

std::string widest_object(std::size_t bytes) {
  std::string body = "{";
  body.reserve(bytes);
  for (std::size_t i = 0;; ++i) {
    // A comma, two quotes, the key, ":0", and room for the closing brace.
    const std::size_t next = (body.size() > 1 ? 1 : 0) + nth_member_key(i).size() + 5;
    if (body.size() + next > bytes) break;
    append_member(body, i);
  }
  body += '}';
  body.resize(bytes, ' ');
  return body;
}

std::string longest_string(std::size_t bytes) { return '"' + std::string(bytes - 2, 'a') + '"'; }

}  // namespace quen_mark::testing
