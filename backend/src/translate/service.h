// The local translation service process: its record, its log and its stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/slot.h"
#include "platform/process.h"

namespace translate {

struct TranslateServiceState {
  platform::Child child;
  std::string token;  // 32 lowercase hex digits; never logged
  std::vector<std::pair<std::string, std::string>> pairs;
  std::chrono::steady_clock::time_point last_used;
  uint16_t port = 0;
};

// The service slot: written by the start and the stop; read by the
// endpoint copy, the touch and the components' status command.
inline vorelin::Slot<TranslateServiceState> translate_service;

// Stops the recorded service: its shutdown request, up to 3 s for it to end,
// then a kill. Returns at once when nothing is recorded.
void stop_translate_service();

// One line of "translate.log" (rotated to "translate.log.1" past 2 MiB).
void translate_log(std::string_view message);

}  // namespace translate
