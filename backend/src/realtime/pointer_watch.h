// The pointer for the hover watch of the real-time session. While a session
// runs, a thread of ours reads the pointer every 150 ms on a display
// connection of its own and tells the main window "rt:pointer" {x, y}
// (physical pixels, as rt_cursor_pos answers) whenever it moved, so that the
// page need not ask the back end on every tick while the pointer rests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "host/host.h"
#include "platform/desktop.h"

namespace realtime {

inline constexpr std::chrono::milliseconds kPointerWatchPoll{150};

// What the watch needs of the world; the session's switch fills it with a
// display connection and emit_to_main, tests with fakes.
struct PointerWatchIo {
  std::function<std::optional<platform::PointerState>()> pointer;
  std::function<void(std::string_view event, const vorelin::Json& payload)> emit_main;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> wanted;  // false once the watch is to end
};

// Reads the pointer, sends its position when it differs from the last one
// sent (an unreadable pointer sends nothing), sleeps, and again while wanted.
void pointer_watch_loop(PointerWatchIo& io);

// Starts the watch (a running session) or ends it; a new start ends the
// previous watch.
void set_pointer_watch(host::App app, bool on);

}  // namespace realtime
