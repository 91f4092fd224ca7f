#include "host/uploads.h"

#include <algorithm>

namespace host {

template <class Bytes>
void BasicUploads<Bytes>::forget_old(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > kLifetime) {
    bytes_ -= entries_.front().bytes.size();
    entries_.pop_front();
  }
}

template <class Bytes>
uint64_t BasicUploads<Bytes>::put(Bytes bytes, Clock::time_point now) {
  forget_old(now);
  // The oldest make room; a single upload larger than the whole budget is
  // still kept, alone, so that its message can take it.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes.size() > kMaxBytes)) {
    bytes_ -= entries_.front().bytes.size();
    entries_.pop_front();
  }
  uint64_t id = next_id_++;
  bytes_ += bytes.size();
  entries_.push_back(Entry{id, std::move(bytes), now});
  return id;
}

template <class Bytes>
std::optional<Bytes> BasicUploads<Bytes>::take(uint64_t id, Clock::time_point now) {
  forget_old(now);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  Bytes bytes = std::move(it->bytes);
  bytes_ -= bytes.size();
  entries_.erase(it);
  return bytes;
}

template class BasicUploads<std::string>;
template class BasicUploads<std::vector<uint8_t>>;

}  // namespace host
