#include "quen_mark/http/warning_writer.hpp"

#include <ostream>
#include <utility>

namespace quen_mark::http {
namespace {

std::string dropped_notice(std::size_t dropped) {
  return "WARNING: " + std::to_string(dropped) + " warnings were left out: the output did not take them";
}

}  // namespace

WarningWriter::WarningWriter(std::ostream& out, std::size_t max_waiting)
    : out_(out), max_waiting_(max_waiting), thread_([this] { run(); }) {}

WarningWriter::~WarningWriter() {
  {
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) waiting_.push_back(dropped_notice(dropped_));
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WarningWriter::write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= max_waiting_) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      waiting_.push_back(dropped_notice(dropped_));
      dropped_ = 0;
    }
    waiting_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void WarningWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and everything written
    const std::string line = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();  // the stream may block: writers must still get in
    out_ << line << std::endl;
    lock.lock();
  }
}

}  // namespace quen_mark::http
