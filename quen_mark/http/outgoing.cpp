#include "quen_mark/http/outgoing.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "quen_mark/http/byte_range.hpp"
#include "quen_mark/platform/platform.hpp"

namespace quen_mark::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

template <class Body>
class OutgoingMessage final : public Outgoing {
 public:
  explicit OutgoingMessage(bhttp::response<Body> message)
      : message_(std::move(message)), serializer_(message_), keep_alive_(message_.keep_alive()) {}

  void async_write_some(boost::asio::ip::tcp::socket& socket, WriteHandler handler) override {
    bhttp::async_write_some(socket, serializer_, std::move(handler));
  }
  bool done() override { return serializer_.is_done(); }
  bool keep_alive() const override { return keep_alive_; }
  std::uint64_t held_bytes() const override {
    if constexpr (std::is_same_v<Body, bhttp::string_body>) return message_.body().size();
    return 0;
  }

 private:
  bhttp::response<Body> message_;
  bhttp::response_serializer<Body> serializer_;
  bool keep_alive_;
};

template <class Body>
std::unique_ptr<Outgoing> wrap(bhttp::response<Body> message) {
  return std::make_unique<OutgoingMessage<Body>>(std::move(message));
}

template <class Body>
void copy_fields(const Response& response, bhttp::response<Body>& message, const ReplyContext& context) {
  message.result(static_cast<unsigned>(response.status));
  message.version(context.version);
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(context.keep_alive);
}

// HEAD gets the fields of the answer with its length, and nothing after them.
std::unique_ptr<Outgoing> headers_only(const Response& response, std::uint64_t length, const ReplyContext& context) {
  bhttp::response<bhttp::string_body> message;
  copy_fields(response, message, context);
  message.content_length(length);
  return wrap(std::move(message));
}

std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return text;
}

struct OpenedFile {
  beast::file file;
  std::uint64_t size = 0;
  std::string last_modified;
  std::string etag;
};

// The platform's handle as Beast's file keeps it: a descriptor, or a pointer-sized HANDLE.
template <class Native = beast::file::native_handle_type>
Native beast_handle(std::intptr_t handle) {
  if constexpr (std::is_pointer_v<Native>) {
    return reinterpret_cast<Native>(handle);
  } else {
    return static_cast<Native>(handle);
  }
}

OpenedFile open_file(const std::filesystem::path& path) {
  OpenedFile opened;
  // Opened so that the picture can still be removed (acknowledged, expired) while it is sent.
  opened.file.native_handle(beast_handle(platform::open_for_reading(path)));
  beast::error_code ec;
  opened.size = opened.file.size(ec);
  if (ec) throw std::system_error(ec, "Cannot open " + platform::path_to_utf8(path));
  const auto modified = std::filesystem::last_write_time(path);
  opened.last_modified = http_date(std::chrono::file_clock::to_sys(modified));
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"",
                static_cast<unsigned long long>(modified.time_since_epoch().count()),
                static_cast<unsigned long long>(opened.size));
  opened.etag = tag;
  return opened;
}

// A file can vanish between the handler's answer and its opening here (a result image acknowledged
// or expired meanwhile by another request). A handler that expects this names the answer to give
// then; it gets the guard headers of the answer it replaces. Otherwise the failure stands (500).
Response vanished_file(const Response& response) {
  Response answer = *response.if_file_missing;
  for (const char* name : {"Cache-Control", "X-Content-Type-Options"}) {
    if (auto value = find_header(response.headers, name)) replace_header(answer.headers, name, *value);
  }
  return answer;
}

std::unique_ptr<Outgoing> file_outgoing(Response response, const ReplyContext& context) {
  OpenedFile opened;
  try {
    opened = open_file(*response.file_path);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory || !response.if_file_missing) throw;
    return make_outgoing(vanished_file(response), context);
  }
  replace_header(response.headers, "Last-Modified", opened.last_modified);
  replace_header(response.headers, "ETag", opened.etag);
  replace_header(response.headers, "Accept-Ranges", "bytes");

  ByteRangeRequest wanted = ByteRangeRequest::whole();
  if (context.range && (!context.if_range || *context.if_range == opened.etag ||
                        *context.if_range == opened.last_modified)) {
    wanted = parse_byte_range(*context.range, opened.size);
  }
  std::uint64_t offset = 0, length = opened.size;
  if (wanted.kind == ByteRangeRequest::Kind::unsatisfiable) {
    response.status = 416;
    replace_header(response.headers, "Content-Range", "bytes */" + std::to_string(opened.size));
    length = 0;
  } else if (wanted.kind == ByteRangeRequest::Kind::partial) {
    response.status = 206;
    offset = wanted.first;
    length = wanted.last - wanted.first + 1;
    replace_header(response.headers, "Content-Range", "bytes " + std::to_string(wanted.first) + "-" +
                                                          std::to_string(wanted.last) + "/" +
                                                          std::to_string(opened.size));
  }
  if (context.head) return headers_only(response, length, context);

  bhttp::response<FileRangeBody> message;
  copy_fields(response, message, context);
  message.body().file = std::move(opened.file);
  message.body().offset = offset;
  message.body().length = length;
  message.content_length(length);
  return wrap(std::move(message));
}

}  // namespace

std::unique_ptr<Outgoing> make_outgoing(Response response, const ReplyContext& context) {
  if (response.file_path) return file_outgoing(std::move(response), context);
  if (context.head) return headers_only(response, response.body.size(), context);
  bhttp::response<bhttp::string_body> message;
  copy_fields(response, message, context);
  message.body() = std::move(response.body);
  message.prepare_payload();
  return wrap(std::move(message));
}

std::unique_ptr<Outgoing> make_refusal(int status, std::string content_type, std::string body, unsigned version) {
  bhttp::response<bhttp::string_body> message;
  message.result(static_cast<unsigned>(status));
  message.version(version >= 11 ? 11 : version);
  if (!content_type.empty()) message.set(bhttp::field::content_type, content_type);
  message.body() = std::move(body);
  message.prepare_payload();
  message.keep_alive(false);
  return wrap(std::move(message));
}

}  // namespace quen_mark::http
