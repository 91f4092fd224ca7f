/*
 * Opens, resizes and hides the quick-capture window and passes data between pages through three
 * slots: the snapshot, the pending image and the prefill text. Data for an opening goes into its
 * slot before the window is looked up, so a page that is just being created can fetch it, while an
 * existing page also gets an event. The pending image also decides the height the hotkey uses, and
 * hiding the window drops it. A snapshot sent in columns is spliced into one JSON text without
 * being parsed into values.
 */
#include "app/quick_capture.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/monitors.h"
#include "platform/platform.h"
#include "store/path_guard.h"

namespace app {

namespace {

namespace fs = std::filesystem;
using vorelin::Json;

std::string slot_text(const vorelin::Slot<std::string>& slot) { return slot.get().value_or(std::string()); }

// Falls back to 1 when the main window is absent or reports no positive scale, because the result
// is used as a divisor.
double main_scale(const host::App& app) {
  if (auto w = app.get_window("main"))
    if (auto s = w->scale_factor(); s && *s > 0) return *s;
  return 1.0;
}

// The window's logical outer position: centred on the monitor under the
// pointer (the first monitor without a pointer).
std::optional<std::pair<int, int>> centred_on_pointer_monitor(double scale, int width, int height) {
  auto monitors = platform::list_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  auto pointer = platform::pointer_state();
  // A pointer that lies on no monitor gives no position at all; the first monitor stands in only
  // when the pointer itself is unknown.
  auto m = pointer ? platform::monitor_at_point(*monitors, pointer->x, pointer->y) : monitors->front();
  if (!m) return std::nullopt;
  // Monitor areas are divided by the scale because the window's size is in logical units. A 3840 ×
  // 2160 monitor at 0,0 with scale 2 becomes 1920 × 1080, so a 420 × 380 window goes to (1920 -
  // 420) / 2 = 750 and (1080 - 380) / 2 = 350.
  const double left = m->left / scale, top = m->top / scale;
  const double w = m->width / scale, h = m->height / scale;
  return std::pair<int, int>{int(std::lround(left + (w - width) / 2)), int(std::lround(top + (h - height) / 2))};
}

void build_quick_capture(const host::App& app, int height, uint32_t x_time) {
  host::WindowOptions o;
  o.label = kQuickCaptureLabel;
  o.page = "quick-capture.html";
  o.title = "快捷记录";
  o.width = kQuickCaptureWidth;
  o.height = height;
  // Without a position x and y stay unset and the window is still built.
  if (auto at = centred_on_pointer_monitor(main_scale(app), o.width, o.height)) {
    o.x = at->first;
    o.y = at->second;
  }
  o.visible = true;
  o.decorations = false;
  o.resizable = true;  // GTK would hold a fixed-size window to its page's size
  o.always_on_top = true;
  o.skip_taskbar = true;
  auto made = app.create_window(o);
  if (!made) return;  // a build error is dropped
  (void)made->present(x_time);
}

// Multiplies by the window's own scale, as the size is handed over in physical pixels: at 1.5 a
// height of 480 gives 630 × 720.
void resize_logical(const host::Window& w, int height) {
  auto s = w.scale_factor();
  const double scale = s && *s > 0 ? *s : 1.0;
  (void)w.set_inner_size(host::Size{uint32_t(std::lround(kQuickCaptureWidth * scale)),
                                    uint32_t(std::lround(height * scale))});
}

// Shows a hidden window, unminimises and brings it forward.
void bring_forward(const host::Window& w, uint32_t x_time) {
  if (auto visible = w.is_visible(); visible && !*visible) (void)w.show();
  (void)w.unminimize();
  (void)w.present(x_time);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Compares the exact text, so another spelling of the same file does not match. An empty slot
// matches nothing, not even an empty path.
bool is_pending_quick_capture_image(const std::string& path) {
  auto pending = quick_capture_image.get();
  return pending && !pending->empty() && *pending == path;
}

void open_quick_capture(const host::App& app, int height, uint32_t x_time) {
  auto w = app.get_window(kQuickCaptureLabel);
  // A window built here gets no "quickCapture:focus"; the event is for a page that already exists.
  if (!w) {
    build_quick_capture(app, height, x_time);
    return;
  }
  resize_logical(*w, height);
  bring_forward(*w, x_time);
  (void)w->emit("quickCapture:focus", Json());
}

void quick_capture_hotkey(const host::App& app, uint32_t x_time) {
  const bool image = !slot_text(quick_capture_image).empty();
  open_quick_capture(app, image ? kQuickCaptureImageHeight : kQuickCaptureHeight, x_time);
}

void show_quick_capture_image(const host::App& app, const std::string& path, uint32_t x_time) {
  // Set before the window is looked up: a new page gets no event from here and has to find the
  // path in the slot.
  quick_capture_image.set(path);
  auto w = app.get_window(kQuickCaptureLabel);
  if (!w) {
    open_quick_capture(app, kQuickCaptureImageHeight, x_time);
    return;
  }
  resize_logical(*w, kQuickCaptureImageHeight);
  bring_forward(*w, x_time);
  (void)w->emit("quickCapture:image", Json{{"path", path}});
}

vorelin::Result<void> zq_quick_capture_hide(const host::App& app) {
  // Cleared first, so the image is dropped even when there is no window or hiding it fails. The
  // snapshot and the prefill stay.
  quick_capture_image.clear();
  auto w = app.get_window(kQuickCaptureLabel);
  if (!w) return {};
  if (auto r = w->hide(); !r) return vorelin::err(vorelin::fill("隐藏快捷记录窗失败: {}", r.error()));
  return {};
}

void zq_open_quick_capture_with(const host::App& app, const std::string& text) {
  quick_capture_prefill.set(text);
  auto w = app.get_window(kQuickCaptureLabel);
  if (!w) {
    // Goes through the hotkey's path to get the height for a pending image; the new page takes the
    // text from the slot.
    quick_capture_hotkey(app, 0);
    return;
  }
  // A hidden window opens afresh, as the hotkey opens it: its height and its
  // page follow what is pending now, not the opening it was hidden from (an
  // image the user cancelled, a half-typed name).
  if (auto visible = w->is_visible(); visible && !*visible) {
    quick_capture_hotkey(app, 0);
  } else {
    // A visible window keeps its size and gets no focus event, only the text below.
    bring_forward(*w, 0);
  }
  (void)w->emit("quickCapture:prefill", Json{{"text", text}});
}

vorelin::Result<void> zq_open_quick_capture_with_image(const host::App& app, const std::string& path) {
  if (!platform::is_absolute_path_text(path)) return vorelin::err("图片路径必须是绝对路径");
  if (!is_regular_file(path)) return vorelin::err(vorelin::fill("图片不存在: {}", path));
  if (!store::is_image_ext(fs::path(path))) return vorelin::err("只能附加图片文件");
  show_quick_capture_image(app, path);
  return {};
}

std::string zq_get_quick_capture_image() { return slot_text(quick_capture_image); }
void zq_clear_quick_capture_image() { quick_capture_image.clear(); }
std::string zq_get_quick_capture_payload() { return slot_text(quick_capture_payload); }
void zq_set_quick_capture_payload(const std::string& json) { quick_capture_payload.set(json); }

namespace {

// The elements of a JSON array's text, as views into it; nothing when the
// text is not one array of well-nested values (strings are skipped whole,
// escapes included, so that brackets and commas inside them do not count).
std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string_view> out;
  if (text.size() == 2) return out;
  int depth = 0;
  size_t begin = 1;
  // The loop stops before the closing bracket, which the first check has already matched. For
  // ["a,b",[1,2],3] it cuts at the two commas of depth 0 and yields "a,b", [1,2] and 3.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Ends on the closing quote, and the outer loop then steps past it. A backslash skips the
      // next character, so \" does not end the string.
      for (++i; i + 1 < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i + 1 >= text.size()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      // Two commas in a row, or one right after the opening bracket, leave an empty element and
      // refuse the text.
      if (i == begin) return std::nullopt;
      out.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // Catches unclosed brackets and a trailing comma: in [1,] begin is 3 and the size 4, so no last
  // element is left.
  if (depth != 0 || begin + 1 >= text.size()) return std::nullopt;
  out.push_back(text.substr(begin, text.size() - 1 - begin));
  return out;
}

}  // namespace

vorelin::Result<std::string> quick_capture_payload_from_columns(std::string_view columns) {
  std::string_view part[4];
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    // The first three parts end at a line break and the fourth takes the rest. This works because
    // JSON strings hold line breaks only in escaped form, so the senders' texts must not be
    // pretty-printed.
    size_t end = k < 3 ? columns.find('\n', at) : columns.size();
    if (end == std::string_view::npos) return vorelin::err("快照分列缺行");
    part[k] = columns.substr(at, end - at);
    at = end + 1;
  }
  const std::string_view head = part[0];
  if (head.size() < 2 || head.front() != '{' || head.back() != '}') return vorelin::err("快照分列的头不是对象");
  auto ids = array_elements(part[1]), names = array_elements(part[2]), notes = array_elements(part[3]);
  // The three columns are read by one index below, so unequal lengths must be refused here.
  if (!ids || !names || !notes || names->size() != ids->size() || notes->size() != ids->size())
    return vorelin::err("快照分列的节点列不齐");
  std::string out;
  // Each node adds 23 bytes of keys and braces and at most one comma, hence 24; the 16 cover the
  // "nodes" key and the closing brackets.
  out.reserve(columns.size() + ids->size() * 24 + 16);
  out.append(head.substr(0, head.size() - 1));
  // The head has lost its closing brace. {"v":1} goes on with a comma and becomes
  // {"v":1,"nodes":[…]}, while {} has no member to separate and becomes {"nodes":[…]}.
  out.append(head.size() > 2 ? ",\"nodes\":[" : "\"nodes\":[");
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"id\":").append((*ids)[i]);
    out.append(",\"name\":").append((*names)[i]);
    out.append(",\"note\":").append((*notes)[i]);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

vorelin::Result<void> zq_set_quick_capture_columns(const std::string& columns) {
  auto text = quick_capture_payload_from_columns(columns);
  if (!text) return text.take_error();
  quick_capture_payload.set(std::move(*text));
  return {};
}

std::optional<std::string> zq_take_quick_capture_prefill() {
  auto text = quick_capture_prefill.take();
  // An empty text counts as no prefill, so the page has one case to handle.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace app
