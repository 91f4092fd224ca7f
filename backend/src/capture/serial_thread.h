// One plain thread that runs jobs one at a time, in the order they were
// posted, from an unbounded queue. Callers that wait for a job's answer use
// `call`, which never waits longer than its limit: a job that hangs costs
// its caller the limit once, and later callers are told at once while it
// still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace capture {

class SerialThread {
 public:
  using Clock = std::chrono::steady_clock;

  SerialThread() : s_(std::make_shared<Shared>()) {}
  // The thread is detached: a job that never returns does not hold up the
  // owner's end. The thread stops after its current job.
  ~SerialThread() {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->cv.notify_all();
  }
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Queues a job, starting the thread on first use; false when the thread
  // cannot be started.
  bool post(std::function<void()> job) {
    std::lock_guard lock(s_->mu);
    if (!s_->started) {
      try {
        std::thread([s = s_] { loop(*s); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      s_->started = true;
    }
    s_->jobs.push_back(std::move(job));
    s_->cv.notify_all();
    return true;
  }

  // How long the job now running has been at it (zero when idle).
  Clock::duration busy_for() const {
    std::lock_guard lock(s_->mu);
    if (!s_->busy_since) return Clock::duration::zero();
    return Clock::now() - *s_->busy_since;
  }

  enum class Failure { NotStarted, TimedOut, Dropped };

  // Runs fn on the thread and waits at most `limit` for its value. A job
  // already running for longer than `limit` makes the call fail at once,
  // without queueing anything behind it.
  template <class T>
  std::variant<T, Failure> call(std::function<T()> fn, Clock::duration limit) {
    if (busy_for() > limit) return Failure::TimedOut;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    bool posted = post([promise = std::move(promise), fn = std::move(fn)]() mutable {
      try {
        promise->set_value(fn());
      } catch (...) {
        // the promise goes unanswered: the caller sees a dropped job
      }
    });
    if (!posted) return Failure::NotStarted;
    if (future.wait_for(limit) != std::future_status::ready) return Failure::TimedOut;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return Failure::Dropped;
    }
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::optional<Clock::time_point> busy_since;
    bool started = false;
    bool stop = false;
  };

  static void loop(Shared& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
        if (s.stop) return;
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
        s.busy_since = Clock::now();
      }
      job();
      {
        std::lock_guard lock(s.mu);
        s.busy_since.reset();
      }
    }
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace capture
