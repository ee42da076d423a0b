#include "quen_mark/http/handler_pool.hpp"

#include <chrono>
#include <utility>

namespace quen_mark::http {

namespace {

// Long enough to cover the round trip of a connection's answer and its next request on loopback.
constexpr auto LOOK_TIME = std::chrono::microseconds(300);

}  // namespace

HandlerPool::HandlerPool(std::size_t threads, bool stay_awake) : stay_awake_(stay_awake) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { run(); });
}

HandlerPool::~HandlerPool() {
  stop();
  join();
}

void HandlerPool::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  queue_.push_back(std::move(work));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() > looking_ && sleeping_ > 0) work_arrived_.notify_one();
}

void HandlerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
  work_arrived_.notify_all();
  // Destroyed outside the lock: what the work holds may post again.
}

void HandlerPool::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void HandlerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++sleeping_;
      work_arrived_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --sleeping_;
    }
    if (stopped_) return;
    do {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    } while (look_for_work(lock));
  }
}

// Called with the lock held; answers with it held, true when work is queued and not stopped.
bool HandlerPool::look_for_work(std::unique_lock<std::mutex>& lock) {
  if (stopped_) return false;
  if (!queue_.empty()) return true;
  if (!stay_awake_) return false;
  ++looking_;
  lock.unlock();
  const auto give_up_at = std::chrono::steady_clock::now() + LOOK_TIME;
  while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < give_up_at) {
    // Gives the core to any other thread that needs it: looking must not slow the event loops.
    std::this_thread::yield();
  }
  lock.lock();
  --looking_;
  return !stopped_ && !queue_.empty();
}

}  // namespace quen_mark::http
