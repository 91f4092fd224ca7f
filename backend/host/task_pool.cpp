// The async task runtime: a fixed pool for short tasks (one worker per
// logical processor), a growing pool for bodies that block, and strands
// (serial lines of tasks) on the first.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host/host.h"

namespace host {

namespace {

class Pool {
 public:
  // `max_threads` workers at most; idle workers above `min_threads` leave
  // after a while, so a burst of blocking calls does not pin threads forever.
  Pool(size_t min_threads, size_t max_threads) : min_(min_threads), max_(max_threads) {}

  void post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ == 0 && threads_ < max_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        if (threads_ > min_) {
          --threads_;
          return;
        }
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t min_, max_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

Pool& short_pool() {
  static Pool* p = [] {
    size_t n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
    return new Pool(0, n);
  }();
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool(0, 128);
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> fn) { short_pool().post(std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { blocking_pool().post(std::move(fn)); }

void Strand::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  if (running_) return;
  running_ = true;
  spawn_task([this] { drain(); });
}

// One pool task runs the queue until it is empty; the next post starts another.
void Strand::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace host
