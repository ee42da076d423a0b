#include "quen_mark/gateway_service/credentials.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "quen_mark/gateway_service/host_utilities.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/json.hpp"
#include "quen_mark/support/json_body.hpp"
#include "quen_mark/support/secrets.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> MEMBERS = {"client_key", "worker_key", "admin_key"};

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string member(const Json& object, const char* name, const fs::path& path) {
  const auto found = object.find(name);
  if (found == object.end()) {
    throw std::runtime_error(platform::path_to_utf8(path) + " lacks the member \"" + name + "\"");
  }
  if (!found->is_string()) {
    throw std::runtime_error("The member \"" + std::string(name) + "\" of " + platform::path_to_utf8(path) + " is not a text");
  }
  return found->get<std::string>();
}

// "line L, column C" of the character after the first `characters` of `text`, both counted from 1.
std::string line_and_column(std::string_view text, std::size_t characters) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < text.size() && characters > 0; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    --characters;
    column = text[i] == '\n' ? 1 : column + 1;
    line += text[i] == '\n' ? 1 : 0;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own message quotes the text it read last, which in this file may be part of a key:
// only the place of the fault is told.
Json parse_credentials_text(std::string_view text, const fs::path& path) {
  try {
    return parse_json_body(text);
  } catch (const BodyNotText&) {
    throw std::runtime_error(platform::path_to_utf8(path) + " is not UTF-8 text");
  } catch (const JsonBodyInvalid& invalid) {
    throw std::runtime_error(platform::path_to_utf8(path) + " is not valid JSON (" +
                             line_and_column(text, invalid.position()) + ")");
  }
}

}  // namespace

Credentials new_credentials() { return {random_token(), random_token(), random_token()}; }

std::string format_credentials(const Credentials& credentials) {
  Json object = Json::object();
  object[MEMBERS[0]] = credentials.client_key;
  object[MEMBERS[1]] = credentials.worker_key;
  object[MEMBERS[2]] = credentials.admin_key;
  // A text file of the platform, with its line ends (the keys and names hold no line break).
  std::string text;
  for (const char c : object.dump(2, ' ', false, Json::error_handler_t::strict)) {
    if (c == '\n') {
      text += platform::text_line_end();
    } else {
      text += c;
    }
  }
  return text;
}

void create_credentials_file(const fs::path& path, const Credentials& credentials) {
  // Appended in place: GCC 12 at -O3 reports an impossible overlap in "literal" + std::string&&.
  std::string name = ".";
  name.append(platform::path_to_utf8(path.filename())).append(".").append(random_uuid_hex()).append(".tmp");
  // Owner-only from its creation on, so the keys are never exposed; published only when complete.
  platform::write_file_durably(path.parent_path() / platform::path_from_utf8(name), path,
                               format_credentials(credentials),
                               platform::Publish::exclusive,
                               platform::FileAccess::owner_only);
  restrict_to_current_user(path);
}

Credentials read_credentials(const fs::path& path, bool exact_members) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read the credentials file", path, errno ? errno : ENOENT);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Json object = parse_credentials_text(text, path);
  if (!object.is_object()) throw std::runtime_error(platform::path_to_utf8(path) + " does not hold a JSON object");
  if (exact_members && object.size() != MEMBERS.size()) {
    throw std::runtime_error(platform::path_to_utf8(path) + " must hold exactly client_key, worker_key and admin_key");
  }
  return {member(object, MEMBERS[0], path), member(object, MEMBERS[1], path), member(object, MEMBERS[2], path)};
}

}  // namespace quen_mark
