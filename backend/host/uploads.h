// Large strings a page sends ahead of its invoke message, as UTF-8 bytes over
// the page scheme: copying bytes costs the web view far less than carrying a
// string of millions of characters inside a message. Each upload is kept under
// a number until the message that names it takes it. A page that never sends
// its message leaves nothing behind for long: the table keeps a few recent
// uploads only and forgets them after a minute.
//
// Used on the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace host {

// `Bytes` is std::string (text) or std::vector<uint8_t> (a byte array, which
// becomes a binary argument without another copy).
template <class Bytes>
class BasicUploads {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxEntries = 32;
  static constexpr size_t kMaxBytes = size_t{1} << 30;
  static constexpr std::chrono::seconds kLifetime{60};

  // Keeps the bytes and answers their number (never 0).
  uint64_t put(Bytes bytes, Clock::time_point now = Clock::now());
  // The bytes under `id`, removed from the table; none when unknown, taken
  // already or forgotten.
  std::optional<Bytes> take(uint64_t id, Clock::time_point now = Clock::now());

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t id;
    Bytes bytes;
    Clock::time_point at;
  };
  void forget_old(Clock::time_point now);

  std::deque<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t next_id_ = 1;
};

using Uploads = BasicUploads<std::string>;
using ByteUploads = BasicUploads<std::vector<uint8_t>>;

}  // namespace host
