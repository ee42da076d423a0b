#pragma once
// Two host checks shared by the launcher and the service command line. Both keep no state; call them
// from one thread at a time (start-up paths).

#include <filesystem>
#include <string>

namespace quen_mark {

// True when a TCP connection to host:port (IPv4) is accepted within one second; the connection is
// closed at once without sending anything. Refused, timed out or unreachable answers false. Throws
// std::invalid_argument for a port outside 0..65535 and std::system_error when the host cannot be
// resolved or the socket cannot be created.
bool port_in_use(int port, const std::string& host = "127.0.0.1");

// Limits an existing file to the current user: permission bits 0600, then (when USERNAME is set and
// an `icacls` program can be started) its access list reset to full control for that user only,
// waiting at most 10 seconds. Every failure is ignored; never throws.
void restrict_to_current_user(const std::filesystem::path& path) noexcept;

}  // namespace quen_mark
