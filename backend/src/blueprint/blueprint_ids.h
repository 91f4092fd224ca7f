// Blueprint ids as the package commands accept them, and the ids the bytes
// import makes for itself: "bp_" + milliseconds since 1970 + "_" + six
// characters of [a-z0-9] from a xorshift generator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace blueprint {

inline constexpr const char* kBadId = "蓝图 id 非法";
inline constexpr size_t kIdMaxLength = 64;

// The id with white space trimmed when it is 1 to 64 of [A-Za-z0-9_-]; else
// "蓝图 id 非法". File names are built from this form only.
vorelin::Result<std::string> check_blueprint_id(std::string_view id);

// The generator's seed from a reading of the clock (milliseconds, and the
// nanoseconds within the second) and the process id.
uint64_t id_seed(uint64_t ms, uint64_t nanos, uint64_t pid);
// Six characters of "abcdefghijklmnopqrstuvwxyz0123456789", one xorshift64
// step each; a seed of 0 starts from the 64-bit golden-ratio constant.
std::string id_suffix(uint64_t seed);

// Where the bytes import takes its times and seeds; tests pass their own.
struct IdSource {
  std::function<uint64_t()> now_ms;
  std::function<uint64_t()> seed;
};
IdSource system_id_source();

}  // namespace blueprint
