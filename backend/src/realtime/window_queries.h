// Cheap questions about the screen and its windows, for the real-time
// session: which window lies under a point, in what state a followed window
// is, which application is in front, which monitor holds the cursor, where
// the cursor is, and the average hash of a screen rectangle (a probe).
//
// Coordinates are physical pixels of the virtual screen, except
// zq_cursor_pos, which answers in the calling window's logical pixels. A
// window handle (`hwnd`) is the client window's X id in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "platform/desktop.h"
#include "realtime/rt_types.h"

namespace realtime {

// ------------------------------------------------------------ the rules, as plain functions

// This program as the queries see it: its process id and the lower-cased
// file name of its executable.
struct SelfIdentity {
  uint32_t pid = 0;
  std::string exe;
};
SelfIdentity self_identity();

// A window is ours when its process is this one, or runs an executable of
// the same (non-empty) lower-cased file name: a second instance counts too.
bool is_self(uint32_t pid, const std::string& exe, const SelfIdentity& self);

// The lower-cased file name of an executable path ("" for none).
std::string exe_name(std::string_view image_path);

// At most the first `units` UTF-16 units of the text, never half of a
// surrogate pair; ill-formed UTF-8 is repaired first.
std::string cut_utf16(std::string_view utf8, size_t units);

// A window handle text: trimmed, a signed 64-bit decimal with an optional
// sign; nothing for anything else and for 0.
std::optional<int64_t> parse_hwnd(std::string_view text);

// The window's bounds: the client area plus the window manager's frame
// ("dwm"), else the client area alone ("win"); nothing when empty.
struct WindowBounds {
  platform::ScreenArea rect;
  const char* src = "win";
};
std::optional<WindowBounds> window_bounds(const platform::WindowFacts& f);

// The WindowInfo reply {hwnd, pid, exe, title, rect, minimized, self, src,
// screen}; nothing for the desktop's own windows and for an empty window.
std::optional<Json> window_info(const platform::WindowFacts& f, const std::string& exe, const SelfIdentity& self,
                                const std::vector<platform::ScreenArea>& monitors);

// Whether a foreground window looks full-screen: it is full-screen or
// undecorated (`bare`), its monitor is known, and every edge lies within
// 2 pixels of the monitor's.
bool fs_guess(bool foreground, const std::optional<platform::ScreenArea>& monitor, bool bare,
              const platform::ScreenArea& rect);

// ------------------------------------------------------------ the commands

Result<Json> rt_window_at(int32_t x, int32_t y);
Json rt_window_state(std::string hwnd);
Result<Json> rt_foreground_app();
Result<Json> rt_screen_rect();

struct CursorPos {
  double x = 0, y = 0;
};
Json to_reply(const CursorPos& p);
std::optional<CursorPos> rt_cursor_pos();
// Relative to the calling window's client area, in its logical pixels.
std::optional<CursorPos> zq_cursor_pos(host::Window window);

// The average hash of the rectangle, without the PNG.
Result<std::string> rt_probe(RtRect rect);

}  // namespace realtime
