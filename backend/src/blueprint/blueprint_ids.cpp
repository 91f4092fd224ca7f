/*
 * Checks blueprint ids that come from outside and supplies the parts for new ones. A clock reading
 * and the process id are mixed into a seed, which a xorshift generator turns into a short suffix.
 * Callers reach the clock through a pair of functions, so the times and seeds can be replaced.
 */
#include "blueprint/blueprint_ids.h"

#include <unistd.h>

#include <chrono>

#include "common/text.h"

namespace blueprint {

using vorelin::err;

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

vorelin::Result<std::string> check_blueprint_id(std::string_view id) {
  std::string t = vorelin::trim_unicode(id);
  // The length is measured after trimming. No dot or slash passes below, so an id cannot lead a
  // file name out of its folder.
  if (t.empty() || t.size() > kIdMaxLength) return err(kBadId);
  for (char c : t)
    if (!id_char(c)) return err(kBadId);
  return t;
}

uint64_t id_seed(uint64_t ms, uint64_t nanos, uint64_t pid) {
  // The products wrap modulo 2^64, which is fine for mixing. For ms 1, nanos 5 and pid 0 the seed
  // is 1000000007 ^ 5 = 1000000002.
  return (ms * 1000000007ULL) ^ nanos ^ (pid * 2654435761ULL);
}

std::string id_suffix(uint64_t seed) {
  // Xorshift never leaves 0, so without the replacement a zero seed would always give "aaaaaa".
  // Seed 1 becomes 1082269761 after one step, and its remainder by 36 is 33, the character '7'.
  uint64_t s = seed == 0 ? 0x9e3779b97f4a7c15ULL : seed;
  std::string out;
  for (int i = 0; i < 6; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out.push_back(kAlphabet[s % kAlphabet.size()]);
  }
  return out;
}

IdSource system_id_source() {
  return {
      [] { return vorelin::unix_now_ms(); },
      [] {
        using namespace std::chrono;
        auto since = system_clock::now().time_since_epoch();
        // Both parts come from one reading, so they belong to the same moment.
        auto ms = static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
        auto nanos = static_cast<uint64_t>(duration_cast<nanoseconds>(since).count() % 1000000000);
        return id_seed(ms, nanos, static_cast<uint64_t>(::getpid()));
      },
  };
}

}  // namespace blueprint
