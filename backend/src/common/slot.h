// A process-wide slot: one value under its own mutex.
//
// Each slot is declared next to the functions that own it, with a comment
// naming who writes it and who reads it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vorelin {

template <class T>
class Slot {
 public:
  // A copy of the current value (nothing when empty).
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Takes the value out, leaving the slot empty.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    value_.reset();
  }
  // Runs f(std::optional<T>&) under the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace vorelin
