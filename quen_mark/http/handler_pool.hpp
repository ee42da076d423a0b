#pragma once
// The threads that run key checks and handlers, fed from every event loop. Internal.
//
// With `stay_awake`, a thread that has just finished a handler stays awake for a short while,
// looking for the next one, before it sleeps. On virtual processors a wake-up, and the cold caches of a core that went
// idle, cost more than a whole store operation; a busy connection's next request then finds a
// warm thread instead. While a thread is looking, new work wakes no sleeper unless there is more
// of it than there are threads looking.
//
// Thread-safety: post() from any thread; stop() and join() from the owner.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quen_mark::http {

class HandlerPool {
 public:
  HandlerPool(std::size_t threads, bool stay_awake);
  // Stops and joins.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void post(std::function<void()> work);
  // Work already running finishes; queued work is dropped, unrun, and new work is refused.
  void stop();
  // Waits for every thread to end; call after stop().
  void join();

 private:
  void run();
  bool look_for_work(std::unique_lock<std::mutex>& lock);

  const bool stay_awake_;
  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::atomic<std::size_t> queued_{0};       // queue_.size(), readable without the lock
  std::size_t looking_ = 0;                  // threads awake without work; guarded by mutex_
  std::size_t sleeping_ = 0;                 // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace quen_mark::http
