// The probe of a running gateway: one GET with the client key, bounded as a whole by one deadline.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string_view>

#include "quen_mark/desktop_launcher/gateway_main.hpp"

namespace quen_mark {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A key holding a line break or another control character cannot travel in a header; sending it
// anyway could split the request.
bool fits_in_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool running_gateway_accepts(int port, const std::string& client_key, std::chrono::milliseconds timeout) noexcept {
  try {
    if (port < 1 || port > 65535 || !fits_in_header(client_key)) return false;
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/v1/image-pool", 11};
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(beast::http::field::authorization, "Bearer " + client_key);

    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    std::optional<unsigned> status;
    // One deadline for connect, write and read together: the probe must not outlast it.
    const auto deadline = asio::steady_timer::clock_type::now() + timeout;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

    stream.expires_at(deadline);
    stream.async_connect(endpoint, [&](beast::error_code error) {
      if (error) return;
      stream.expires_at(deadline);
      beast::http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
        if (error) return;
        stream.expires_at(deadline);
        beast::http::async_read_header(stream, buffer, parser, [&](beast::error_code error, std::size_t) {
          if (!error) status = parser.get().result_int();
        });
      });
    });
    io.run();
    return status == 200u;
  } catch (...) {
    return false;
  }
}

}  // namespace quen_mark
