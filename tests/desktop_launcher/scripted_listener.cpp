/*
 * Runs a loopback TCP server on its own thread for tests. The constructor binds an ephemeral port
 * and starts serve, which accepts connections until the destructor shuts the socket down. With an
 * answer, each connection gets one read of up to 4096 bytes, which is recorded, then the fixed
 * answer and a close. Without one, peers are kept open until destruction.
 */
#include "tests/desktop_launcher/scripted_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quen_mark::testing {

ScriptedListener::ScriptedListener(std::optional<std::string> answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a port, and getsockname then reads the chosen port back
  // into address.
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedListener::~ScriptedListener() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  for (const int peer : silent_) ::close(peer);
  ::close(fd_);
}

std::string ScriptedListener::received() const {
  std::lock_guard lock(received_mutex_);
  return received_;
}

void ScriptedListener::serve() {
  for (;;) {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    if (answer_) {
      char buffer[4096];
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got > 0 && request_.empty()) request_.assign(buffer, static_cast<std::size_t>(got));
      if (got > 0) {
        std::lock_guard lock(received_mutex_);
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      [[maybe_unused]] const ssize_t sent = ::send(peer, answer_->data(), answer_->size(), MSG_NOSIGNAL);
      ::close(peer);
    } else {
      // Kept open so the client waits for an answer that never comes. These peers are closed only
      // by the destructor after the join, so silent_ is touched by one thread at a time.
      silent_.push_back(peer);
    }
  }
}

}  // namespace quen_mark::testing
