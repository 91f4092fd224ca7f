/*
 * Answers questions about windows, monitors and the pointer by reading the platform layer afresh
 * on each call and shaping the result as a JSON reply, a position or a hash. The commands fetch
 * the facts and hand them to plain rule functions, which touch no window themselves and so can be
 * tested on made-up records. For a window, the path runs from its facts through window_bounds to
 * the monitor it lies on and then to the reply. The one thing kept between calls is this process's
 * own identity.
 */
#include "realtime/window_queries.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

#include "capture/capture_frame.h"
#include "capture/frame_codec.h"
#include "capture/region_capture.h"
#include "common/text.h"
#include "platform/platform.h"

namespace realtime {

using platform::ScreenArea;
using platform::WindowFacts;
using platform::WindowId;
using vorelin::err;
using vorelin::fill;

namespace {

constexpr const char* kNoWindow = "没有可跟随的窗口";

Json area_json(const ScreenArea& a) { return rect_json(a.left, a.top, a.width, a.height); }

// A missing monitor and one with an empty area both come back as nothing, which callers turn into
// a null "screen".
std::optional<ScreenArea> screen_of(const std::vector<ScreenArea>& monitors, const ScreenArea& rect) {
  auto m = platform::monitor_for_area(monitors, rect);
  if (!m || m->empty()) return std::nullopt;
  return m;
}

// Failure gives an empty name rather than an error; is_self then decides by process id alone.
std::string exe_of_pid(uint32_t pid) {
  if (pid == 0) return "";
  auto image = platform::process_image(pid);
  return image ? exe_name(*image) : "";
}

// A failed listing is treated as no monitors, so a window reply loses its "screen" but is still
// sent.
std::vector<ScreenArea> monitors_or_none() {
  auto m = platform::list_monitors();
  return m ? *m : std::vector<ScreenArea>{};
}

}  // namespace

// ------------------------------------------------------------ the rules

SelfIdentity self_identity() {
  // Worked out on the first call and kept, since neither the pid nor the executable name is
  // expected to change while the process runs. Initialising a function-local static is
  // thread-safe.
  static const SelfIdentity self = [] {
    SelfIdentity s;
    s.pid = uint32_t(::getpid());
    s.exe = exe_of_pid(s.pid);
    return s;
  }();
  return self;
}

bool is_self(uint32_t pid, const std::string& exe, const SelfIdentity& self) {
  // Id 0 means the process is unknown, so it must not match even a zero in self.
  if (pid != 0 && pid == self.pid) return true;
  return !exe.empty() && !self.exe.empty() && exe == self.exe;
}

std::string exe_name(std::string_view image_path) {
  // Both kinds of slash end a folder name. With a slash at the very end, substr starts at the end
  // of the text and gives "".
  size_t slash = image_path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? image_path : image_path.substr(slash + 1));
  // Lowers ASCII letters only, whatever the locale, and leaves the bytes of multi-byte characters
  // as they are.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return name;
}

std::string cut_utf16(std::string_view utf8, size_t units) {
  // The repair must come first: the loop below trusts each lead byte to tell the length of its
  // character.
  std::string text = vorelin::lossy_utf8(utf8);
  size_t used = 0, at = 0;
  while (at < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // Length in bytes from the lead byte: below 0x80 one, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t cost = len == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    // Stops before a character that does not fit whole. For "a😀b" and 2 units, "a" uses one, the
    // emoji would bring it to 3, and the cut stays at byte 1.
    if (used + cost > units) break;
    used += cost;
    at += len;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

std::optional<int64_t> parse_hwnd(std::string_view text) {
  std::string t = vorelin::trim_unicode(text);
  // A view into t, which therefore has to live until the number is parsed.
  std::string_view digits = t;
  size_t first = 0;
  // std::from_chars reads a minus but not a plus, so the plus is removed and the minus is kept,
  // with the digit check starting after it.
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  else if (!digits.empty() && digits.front() == '-')
    first = 1;
  // Catches the empty text and a sign with nothing behind it.
  if (digits.size() <= first) return std::nullopt;
  for (size_t i = first; i < digits.size(); ++i)
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow shows up in ec. Zero is refused because it names no window.
  if (ec != std::errc() || end != digits.data() + digits.size() || v == 0) return std::nullopt;
  return v;
}

std::optional<WindowBounds> window_bounds(const WindowFacts& f) {
  WindowBounds b;
  b.rect = f.client;
  if (f.frame) {
    const auto& e = *f.frame;
    // Summed in 64 bits, so that a large unsigned width plus the extents cannot wrap around before
    // the sign is checked.
    int64_t w = int64_t(f.client.width) + e.left + e.right, h = int64_t(f.client.height) + e.top + e.bottom;
    if (w > 0 && h > 0) {
      // The frame's left and top extents move the corner outwards; the size grows by both sides.
      b.rect = ScreenArea{f.client.left - e.left, f.client.top - e.top, uint32_t(w), uint32_t(h)};
      b.src = "dwm";
      return b;
    }
  }
  // Reached without a frame, or when the framed size is not positive; then the client area has to
  // stand on its own.
  if (b.rect.empty()) return std::nullopt;
  return b;
}

std::optional<Json> window_info(const WindowFacts& f, const std::string& exe, const SelfIdentity& self,
                                const std::vector<ScreenArea>& monitors) {
  // The desktop's own windows and windows without a known process are refused before any bounds
  // are worked out.
  if (f.shell || f.pid == 0) return std::nullopt;
  auto bounds = window_bounds(f);
  if (!bounds) return std::nullopt;
  auto screen = screen_of(monitors, bounds->rect);
  Json j = Json::object();
  // Sent as decimal text, the form parse_hwnd reads back when the handle returns in
  // rt_window_state.
  j["hwnd"] = std::to_string(f.id);
  j["pid"] = f.pid;
  j["exe"] = exe;
  j["title"] = cut_utf16(f.title, 120);
  j["rect"] = area_json(bounds->rect);
  j["minimized"] = f.iconic;
  j["self"] = is_self(f.pid, exe, self);
  j["src"] = bounds->src;
  j["screen"] = screen ? area_json(*screen) : Json();
  return j;
}

bool fs_guess(bool foreground, const std::optional<ScreenArea>& monitor, bool bare, const ScreenArea& r) {
  if (!foreground || !monitor || !bare) return false;
  // Distance taken in 64 bits, larger minus smaller, so it neither overflows nor goes negative.
  // Exactly 2 still counts as near.
  auto near = [](int64_t a, int64_t b) { return (a > b ? a - b : b - a) <= 2; };
  const ScreenArea& m = *monitor;
  // Right and bottom edges are compared as left + width and top + height. A window at 962 that is
  // 956 wide ends at 1918, within 2 of a monitor ending at 1920.
  return near(r.left, m.left) && near(r.top, m.top) && near(int64_t(r.left) + r.width, int64_t(m.left) + m.width) &&
         near(int64_t(r.top) + r.height, int64_t(m.top) + m.height);
}

// ------------------------------------------------------------ the commands

Result<Json> rt_window_at(int32_t x, int32_t y) {
  // Identity and monitors are read once, so all candidates in this call are judged against the
  // same picture.
  const SelfIdentity self = self_identity();
  const auto monitors = monitors_or_none();
  auto info_of = [&](WindowId id) -> std::optional<Json> {
    auto f = platform::window_facts(id);
    if (!f) return std::nullopt;
    return window_info(*f, exe_of_pid(f->pid), self, monitors);
  };
  auto inside = [x, y](const Json& info) {
    const Json& r = info["rect"];
    return ScreenArea{r["x"].get<int32_t>(), r["y"].get<int32_t>(), r["w"].get<uint32_t>(), r["h"].get<uint32_t>()}
        .contains(x, y);
  };
  // The window under the point, unless it is ours or the desktop's.
  const WindowId hit = platform::client_at(x, y);
  // No check against the bounds here: this window was picked by the point itself.
  if (auto info = info_of(hit); info && !(*info)["self"].get<bool>()) return *info;
  // The window in front, when the point lies on it.
  if (auto fg = platform::active_window(); fg && *fg != hit) {
    // The front window was not picked by the point, so its bounds, frame included, must be shown
    // to hold it.
    if (auto info = info_of(*fg); info && !(*info)["self"].get<bool>() && inside(*info)) return *info;
  }
  // The topmost suitable window that holds the point. Where a window lies
  // is cheap to read; the rest is read only for one that holds the point.
  // Our pass-through windows (overlays, bar, button) take no focus and are
  // looked through; one of our ordinary windows (the main window, a note)
  // hides whatever lies below it, so the answer is that window, ours.
  for (WindowId id : platform::clients_top_first()) {
    auto place = platform::window_facts(id, platform::kFactPlace);
    if (!place || !place->mapped) continue;
    if (auto b = window_bounds(*place); !b || !b->rect.contains(x, y)) continue;
    // A second, full read: the window may have closed or been unmapped since its place was read,
    // so mapped and the bounds are checked again on the new facts.
    auto f = platform::window_facts(id);
    if (!f || !f->mapped || f->takes_no_focus || f->hidden) continue;
    auto info = window_info(*f, exe_of_pid(f->pid), self, monitors);
    if (!info || (*info)["minimized"].get<bool>() || !inside(*info)) continue;
    return *info;
  }
  return err(kNoWindow);
}

Json rt_window_state(std::string hwnd) {
  const Json gone = Json{{"alive", false}};
  auto id = parse_hwnd(hwnd);
  // X window ids fit in 32 bits. A larger or negative number would be cut down by the cast below
  // and could name some other window.
  if (!id || *id < 0 || *id > int64_t(0xffffffff)) return gone;
  auto f = platform::window_facts(WindowId(*id), platform::kFactPlace | platform::kFactState | platform::kFactPid);
  // A minimised window, or one on another desktop, is unmapped but still
  // the window manager's: alive.
  if (!f || !(f->mapped || f->managed)) return gone;
  const SelfIdentity self = self_identity();
  const std::string exe = exe_of_pid(f->pid);

  bool foreground = false, fg_self = false;
  if (auto fg = platform::active_window()) {
    // Reuses the facts already read when the followed window is itself in front.
    auto fg_facts = *fg == f->id ? f : platform::window_facts(*fg, platform::kFactPid);
    uint32_t fg_pid = fg_facts ? fg_facts->pid : 0;
    if (*fg == f->id) {
      foreground = true;
      fg_self = fg_pid != 0 && fg_pid == self.pid;
    } else if (fg_pid != 0) {
      // Another window of the same process in front, such as a dialog, also counts as foreground.
      // An unknown pid leaves both flags false, so two unknowns do not match.
      foreground = fg_pid == f->pid;
      fg_self = fg_pid == self.pid;
    }
  }
  auto bounds = window_bounds(*f);
  // A window without usable bounds is still reported alive, with an empty rectangle and "win" as
  // the source.
  ScreenArea rect = bounds ? bounds->rect : ScreenArea{};
  const char* src = bounds ? bounds->src : "win";
  auto screen = screen_of(monitors_or_none(), rect);

  Json j = Json::object();
  j["alive"] = true;
  j["minimized"] = f->iconic;
  j["foreground"] = foreground;
  j["fgSelf"] = fg_self;
  j["fsGuess"] = fs_guess(foreground, screen, f->fullscreen || f->undecorated, rect);
  j["rect"] = area_json(rect);
  j["exe"] = exe;
  j["src"] = src;
  j["screen"] = screen ? area_json(*screen) : Json();
  return j;
}

Result<Json> rt_foreground_app() {
  auto fg = platform::active_window();
  if (!fg) return err("取前台应用失败：没有前台窗口");
  auto f = platform::window_facts(*fg, platform::kFactPid | platform::kFactTitle);
  if (!f || f->pid == 0) return err("取前台应用失败：拿不到进程号");
  // Asked before the path is read, so that a process that has ended and a path that cannot be read
  // give different errors.
  if (!platform::process_exists(f->pid)) return err(fill("取前台应用失败：打不开进程 {}", f->pid));
  auto image = platform::process_image(f->pid);
  if (!image || image->empty()) return err(fill("取前台应用失败：读不到进程路径 {}", f->pid));
  std::string exe = exe_name(*image);
  if (exe.empty()) return err("取前台应用失败：进程名为空");
  Json j = Json::object();
  j["exe"] = exe;
  j["pid"] = f->pid;
  j["title"] = cut_utf16(f->title, 200);
  // Compares the lower-cased name, the same form self_identity holds.
  j["is_self"] = is_self(f->pid, exe, self_identity());
  return j;
}

Result<Json> rt_screen_rect() {
  auto cursor = platform::pointer_state();
  if (!cursor) return err("CURSOR_UNAVAILABLE");
  // Unlike the window queries, this one has nothing to answer without monitors, so a failed
  // listing is an error of its own, apart from a pointer that lies on none of them.
  auto monitors = platform::list_monitors();
  if (!monitors) return err("MONITOR_INFO_FAILED");
  auto m = platform::monitor_at_point(*monitors, cursor->x, cursor->y);
  if (!m) return err("MONITOR_NOT_FOUND");
  if (m->empty()) return err("MONITOR_RECT_INVALID");
  return area_json(*m);
}

Json to_reply(const CursorPos& p) {
  Json j = Json::object();
  // Each coordinate is checked separately, because JSON has no number for NaN or infinity.
  j["x"] = std::isfinite(p.x) ? Json(p.x) : Json();
  j["y"] = std::isfinite(p.y) ? Json(p.y) : Json();
  return j;
}

std::optional<CursorPos> rt_cursor_pos() {
  auto p = platform::pointer_state();
  if (!p) return std::nullopt;
  return CursorPos{double(p->x), double(p->y)};
}

std::optional<CursorPos> zq_cursor_pos(host::Window window) {
  auto origin = window.inner_position();
  auto scale = window.scale_factor();
  auto p = platform::pointer_state();
  if (!origin || !scale || !p) return std::nullopt;
  // Pointer and origin are both physical, so the difference is taken first and then scaled. With
  // the pointer at 500, the origin at 200 and a scale of 1.5, x is 300 / 1.5 = 200. Left of or
  // above the client area the result is negative.
  return CursorPos{(p->x - double(origin->x)) / *scale, (p->y - double(origin->y)) / *scale};
}

Result<std::string> rt_probe(RtRect rect) {
  // The rectangle is checked before anything is captured, and the error is passed on as it is.
  if (auto ok = capture::validate_rect(rect); !ok) return ok.take_error();
  auto frame = capture::capture_rect(rect.x, rect.y, rect.w, rect.h);
  if (!frame) return frame.take_error();
  const auto& px = frame->pixels;
  // A black frame is reported as an error instead of being hashed, so a caller does not take it
  // for real screen content.
  if (capture::is_black_frame(px.data(), px.size())) return err("CAPTURE_BLACK");
  return capture::average_hash(px.data(), px.size(), frame->width, frame->height);
}

}  // namespace realtime
