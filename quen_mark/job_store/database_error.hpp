#pragma once
// The one error the store's database layer raises, and how long it waits for the database before
// raising it: SQLite's busy handler and the in-process turn give up after the same time.

#include <chrono>
#include <stdexcept>
#include <string>

namespace quen_mark {

inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{15000};

// Raised for any SQLite failure: the result code and the library's message.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace quen_mark
