#pragma once
// A loopback listener in the test process that answers every connection with fixed bytes (or, when
// the answer is none, keeps it open in silence) and records what it received.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quen_mark::testing {

class ScriptedListener {
 public:
  // Listens on an ephemeral port of 127.0.0.1 at once; throws std::runtime_error when it cannot.
  explicit ScriptedListener(std::optional<std::string> answer);
  ~ScriptedListener();
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  int port() const { return port_; }
  // The first request's bytes; read it only after the connection was answered.
  std::string request() const { return request_; }
  // Every byte read so far from every answered connection, in order of arrival.
  std::string received() const;

 private:
  void serve();

  std::optional<std::string> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  mutable std::mutex received_mutex_;
  std::string received_;  // guarded by received_mutex_
  std::vector<int> silent_;
  std::thread thread_;
};

}  // namespace quen_mark::testing
