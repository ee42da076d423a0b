#include "tests/test_support/http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quen_mark::testing {

namespace {


#ifdef _WIN32
// Winsock spellings of the few calls below; errors come from WSAGetLastError, not errno.
using ssize_t = int;
constexpr int MSG_NOSIGNAL = 0;
int close_socket(std::intptr_t socket) { return ::closesocket(static_cast<SOCKET>(socket)); }
int last_error() { return ::WSAGetLastError(); }
bool timed_out(int error) { return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK; }
std::string describe(int error) { return "socket error " + std::to_string(error); }
void set_timeout(std::intptr_t socket, int option, int seconds) {
  const DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
}
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
int close_socket(std::intptr_t socket) { return ::close(static_cast<int>(socket)); }
int last_error() { return errno; }
bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
std::string describe(int error) { return std::strerror(error); }
void set_timeout(std::intptr_t socket, int option, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, option, &timeout, sizeof timeout);
}
#endif

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool has_field(const HttpFields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (same_name(field.first, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (same_name(field.first, name)) return field.second;
  }
  return std::nullopt;
}

std::size_t HttpResponse::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += same_name(field.first, name) ? 1 : 0;
  return count;
}

Json HttpResponse::json() const { return Json::parse(body); }

HttpClient::HttpClient(std::uint16_t port, int timeout_seconds, int receive_buffer) : port_(port) {
#ifdef _WIN32
  static const WinsockStartup winsock;
  const SOCKET created = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = created == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(created);
#else
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  if (socket_ < 0) throw std::runtime_error("socket: " + describe(last_error()));
  set_timeout(socket_, SO_RCVTIMEO, timeout_seconds);
  set_timeout(socket_, SO_SNDTIMEO, timeout_seconds);
  int one = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (receive_buffer > 0) {  // before connecting: the window offered is fixed then
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = describe(last_error());
    close_socket(socket_);
    throw std::runtime_error("connect: " + reason);
  }
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (socket_ >= 0) close_socket(socket_);
  socket_ = -1;
}

void HttpClient::finish_sending() {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
#else
  ::shutdown(static_cast<int>(socket_), SHUT_WR);
#endif
}

bool HttpClient::try_send(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL);
    if (sent < 0 && last_error() == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void HttpClient::send(std::string_view bytes) {
  if (!try_send(bytes)) throw std::runtime_error("send: " + describe(last_error()));
}

bool HttpClient::fill() {
  char block[65536];
  while (true) {
    const ssize_t got = ::recv(socket_, block, sizeof block, 0);
    if (got < 0 && last_error() == EINTR) continue;
    if (got < 0 && timed_out(last_error())) throw std::runtime_error("read timed out");
    if (got <= 0) return false;
    buffer_.append(block, static_cast<std::size_t>(got));
    return true;
  }
}

void HttpClient::receive_at_least(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) throw std::runtime_error("connection closed after " + std::to_string(buffer_.size()) + " bytes");
  }
}

std::string HttpClient::read_line() {
  while (true) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection closed inside a response head");
  }
}

std::string HttpClient::read_exactly(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) throw std::runtime_error("connection closed inside a response body");
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

HttpResponse HttpClient::read_response(bool head) {
  HttpResponse response;
  const std::string status_line = read_line();
  const auto first_space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || first_space == std::string::npos) {
    throw std::runtime_error("not a status line: " + status_line);
  }
  response.status = std::stoi(status_line.substr(first_space + 1, 3));
  if (status_line.size() > first_space + 5) response.reason = status_line.substr(first_space + 5);
  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    const auto colon = line.find(':');
    response.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  if (head || response.status < 200 || response.status == 204 || response.status == 304) return response;
  if (const auto coding = response.header("transfer-encoding"); coding && same_name(*coding, "chunked")) {
    while (true) {
      const std::size_t size = std::stoul(read_line(), nullptr, 16);
      if (size == 0) break;
      response.body += read_exactly(size);
      read_line();
    }
    while (!read_line().empty()) {
    }
  } else if (const auto length = response.header("content-length")) {
    response.body = read_exactly(std::stoull(*length));
  } else {
    while (fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
  }
  return response;
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target, const HttpFields& fields,
                                 const std::string& body) {
  send(format_request(method, target, fields, body, port_));
  return read_response(method == "HEAD");
}

bool HttpClient::closed_by_server() {
  try {
    while (fill()) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string format_request(const std::string& method, const std::string& target, const HttpFields& fields,
                           const std::string& body, std::uint16_t port) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!has_field(fields, "host")) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  const bool has_body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if ((!body.empty() || has_body_method) && !has_field(fields, "content-length") &&
      !has_field(fields, "transfer-encoding")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

}  // namespace quen_mark::testing
