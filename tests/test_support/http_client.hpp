#pragma once
// A small blocking HTTP/1.1 client for tests: sends raw bytes to a loopback port and reads whole
// responses (status, fields, body by Content-Length, chunked or until close). One connection,
// keep-alive capable. Every read gives up after a few seconds so a broken server fails the test
// instead of hanging it. Not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quen_mark/support/json.hpp"

namespace quen_mark::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpFields headers;
  std::string body;

  // First field of that name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields carry that name.
  std::size_t header_count(std::string_view name) const;
  // The body parsed as JSON (throws when it is not).
  Json json() const;
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot. A read or write that waits
  // longer than `timeout_seconds` fails. A `receive_buffer` above 0 sets the socket's receive buffer
  // to that many bytes (a slow reader: the server's sending stalls once it is full).
  explicit HttpClient(std::uint16_t port, int timeout_seconds = 10, int receive_buffer = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends all bytes; throws std::runtime_error when the connection breaks.
  void send(std::string_view bytes);
  // Sends what it can; false when the connection broke on the way (the server closed it).
  bool try_send(std::string_view bytes) noexcept;
  // Reads one response. An interim 1xx response is returned as such. `head` says the request was
  // HEAD (no body follows whatever the fields say). Throws on time-out or an early close.
  HttpResponse read_response(bool head = false);
  // Reads until at least `count` bytes of the answers have arrived; they stay for read_response.
  // Throws on time-out or when the connection ends first.
  void receive_at_least(std::size_t count);
  // Sends a request with "Host: 127.0.0.1:port" (unless `fields` has a Host), a Content-Length
  // when there is a body or the method is POST, PUT or PATCH, then reads its response.
  HttpResponse request(const std::string& method, const std::string& target, const HttpFields& fields = {},
                       const std::string& body = {});
  // Whether the server closes the connection (reads and discards until end of stream or time-out).
  bool closed_by_server();
  // Closes the socket now (a client that goes away).
  void close();
  // Sends nothing more, but can still read (a client that has gone as far as the server can tell).
  void finish_sending();

  std::uint16_t port() const { return port_; }

 private:
  bool fill();  // reads more bytes into buffer_; false at end of stream
  std::string read_line();
  std::string read_exactly(std::size_t count);

  std::intptr_t socket_ = -1;  // a SOCKET (pointer-sized) on Windows
  std::uint16_t port_;
  std::string buffer_;
};

// The raw text of a request, as request() sends it.
std::string format_request(const std::string& method, const std::string& target, const HttpFields& fields,
                           const std::string& body, std::uint16_t port);

}  // namespace quen_mark::testing
