#pragma once
// The answer a session writes: a Beast message and its serializer, written a piece at a time so
// that a time-out can measure pauses rather than the whole transfer. Internal.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quen_mark/http/file_range_body.hpp"
#include "quen_mark/http/response.hpp"

namespace quen_mark::http {

class Outgoing {
 public:
  using WriteHandler = std::function<void(boost::beast::error_code, std::size_t)>;
  virtual ~Outgoing() = default;
  virtual void async_write_some(boost::asio::ip::tcp::socket& socket, WriteHandler handler) = 0;
  virtual bool done() = 0;  // non-const: Beast's serializer reports it so
  virtual bool keep_alive() const = 0;
  // Bytes of the answer held in memory until it is written (a file's are read a piece at a time).
  virtual std::uint64_t held_bytes() const = 0;
};

// What the request says about the answer's form.
struct ReplyContext {
  unsigned version = 11;        // 10 or 11
  bool keep_alive = true;       // what the request allows
  bool head = false;            // HEAD: headers only
  std::optional<std::string> range;     // the Range field
  std::optional<std::string> if_range;  // the If-Range field
};

// The message for an answer. A file answer's file is opened here (call it off the event loop);
// throws when it is missing, not a regular file or unreadable.
std::unique_ptr<Outgoing> make_outgoing(Response response, const ReplyContext& context);

// A plain message that closes the connection: the guard's 403/413/431 and the 400 of a request
// that cannot be parsed. `body` is sent as given.
std::unique_ptr<Outgoing> make_refusal(int status, std::string content_type, std::string body, unsigned version);

}  // namespace quen_mark::http
