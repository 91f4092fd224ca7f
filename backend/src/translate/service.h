// The local translation service process: its record, its log and its stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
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

inline constexpr char kMissingComponentsText[] =
    "本地翻译组件未安装（或缺少运行环境），请先在 设置 → 组件 里下载翻译档";
inline constexpr std::chrono::milliseconds kServiceIdleLimit{55000};
inline constexpr std::chrono::seconds kHandshakeWait{20};

// The clock of the idle rule: the steady clock, plus whatever tests have
// advanced it by.
std::chrono::steady_clock::time_point service_clock_now();
void advance_service_clock(std::chrono::milliseconds by);

// The recorded service's port when it is running and was used less than 55 s
// ago; else stops whatever is recorded, launches the "runtime" component's
// run.py on the "translate" component's models, waits for its handshake line
// and records it. One start runs at a time, so concurrent first requests
// launch one service.
vorelin::Result<uint16_t> start_translate_service(std::chrono::milliseconds handshake_wait = kHandshakeWait);

struct ServiceEndpoint {
  uint16_t port = 0;
  std::string token;
};
// The recorded port and token; nothing when no service is recorded.
std::optional<ServiceEndpoint> translate_service_endpoint();
// Marks the recorded service as used now.
void touch_translate_service();
// Stops the recorded service only when it is still the launch with this
// token: a restart never ends a service another task has just launched.
void stop_translate_service_if(const std::string& token);

// The last 24 lines of a launch's error output, joined by LF and cut to
// their last 500 characters.
std::string stderr_tail_text(const std::vector<std::string>& lines);
// The handshake's "pairs": every array whose first two items are strings.
std::vector<std::pair<std::string, std::string>> handshake_pairs(const vorelin::Json& pairs);

// Stops the recorded service: its shutdown request, up to 3 s for it to end,
// then a kill. Returns at once when nothing is recorded.
void stop_translate_service();

// One line of "translate.log" (rotated to "translate.log.1" past 2 MiB).
void translate_log(std::string_view message);

}  // namespace translate
