#include "quen_mark/gateway_service/host_utilities.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark {
namespace {

constexpr std::chrono::seconds CONNECT_TIMEOUT{1};
constexpr std::chrono::seconds ICACLS_TIMEOUT{10};

}  // namespace

bool port_in_use(int port, const std::string& host) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  asio::io_context io;
  // Resolution and socket creation fail loudly; only the connection attempt answers a result.
  boost::system::error_code error;
  const auto endpoints =
      tcp::resolver(io).resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) throw std::system_error(static_cast<std::error_code>(error), "Cannot resolve " + host);
  tcp::socket socket(io);
  socket.open(tcp::v4(), error);
  if (error) throw std::system_error(static_cast<std::error_code>(error), "Cannot create a socket");
  boost::system::error_code result = asio::error::would_block;
  socket.async_connect(endpoints.begin()->endpoint(),
                       [&result](const boost::system::error_code& error) { result = error; });
  io.run_for(CONNECT_TIMEOUT);
  const bool finished = io.stopped();  // else the second passed with the attempt still under way
  boost::system::error_code ignored;
  socket.close(ignored);  // cancels an attempt still under way
  io.restart();
  io.run();
  return finished && !result;
}

void restrict_to_current_user(const std::filesystem::path& path) noexcept {
  try {
    platform::set_owner_only_permissions(path);
  } catch (...) {
  }
  try {
    const std::string user = platform::environment("USERNAME").value_or("");
    if (user.empty()) return;
    // Drops inherited entries and leaves full control for this user alone; the outcome is not checked.
    platform::run_process({platform::system_program("icacls"), platform::path_to_utf8(path), "/inheritance:r", "/grant:r", user + ":F"},
                          ICACLS_TIMEOUT, false);
  } catch (...) {
  }
}

}  // namespace quen_mark
