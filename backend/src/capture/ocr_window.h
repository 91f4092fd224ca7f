// The OCR result window: a small focusable window that shows the text OCR
// read from an image node or a screen region, editable, with copy and
// export. OCR runs in the main window, which hands the result over with
// zq_set_ocr_payload; the back end keeps it in a slot, forwards it to the
// page, and shows the window only when the page has reported ready and a
// result is held, so the window is never seen without its text.
//
// The window is built hidden on a builder thread the first time it is
// needed, hidden (never destroyed) when it closes, and comes back where it
// was last. It closes on "×", Escape and the loss of the focus; a header
// drag, whose window-manager grab takes the focus for a moment, does not
// close it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"

namespace capture {

inline constexpr const char* kOcrResultLabel = "ocr-result-window";
inline constexpr const char* kOcrResultPage = "ocr-result-window.html";
inline constexpr const char* kOcrResultTitle = "OCR 字符提取";
// Inner size, logical pixels.
inline constexpr int kOcrResultWidth = 640;
inline constexpr int kOcrResultHeight = 520;

// One result for the window.
struct OcrPayload {
  std::string source;     // "node" or "screenshot", as the main window sends it
  std::string node_name;  // the image node's trimmed name; "" for a screenshot
  std::string text;       // what the text area shows
};

// {source, nodeName, text}, in that order.
vorelin::Json ocr_payload_json(const OcrPayload& p);

// The pending result. Written by zq_set_ocr_payload, cleared by
// zq_open_ocr_result_window at the start of each run; read (never cleared)
// by zq_get_ocr_payload and the ready listener.
inline vorelin::Slot<OcrPayload> ocr_payload;
// Whether the page of the current window has reported ready. Set by the
// ready listener; reset only when zq_open_ocr_result_window builds a window.
inline std::atomic<bool> ocr_page_ready{false};

host::WindowOptions ocr_result_window_options();

// Whether a step may show the window: a ready page holding a result that the
// user has not closed yet. A result closed once comes back only as a new
// result, never through a late "ocrResult:pageReady" (a reloaded page).
bool ocr_window_may_show(bool page_ready, bool has_payload, bool payload_dismissed);

// What is known about the window a moment after it lost the focus.
struct OcrFocusFacts {
  bool same_showing = true;  // neither hidden nor shown again since
  bool visible = false;
  bool active = false;          // it holds the focus again
  bool wm_says_active = false;  // _NET_ACTIVE_WINDOW still names it
};
enum class OcrFocusVerdict {
  Keep,   // nothing to do
  Wait,   // the window manager holds the focus for a move: look again later
  Close,  // another window (or none) has the focus: hide
};
OcrFocusVerdict ocr_focus_verdict(const OcrFocusFacts& f);

// Whether a close request is the page's blur under a header drag: a drag
// began and the left button is still held (the window manager is moving the
// window). "×" and Escape never come with the button held over a drag.
bool ocr_close_is_drag_blur(bool drag_begun, bool primary_down);

// Commands (sync, main thread).
void zq_open_ocr_result_window(host::App app);
void zq_set_ocr_payload(host::App app, std::string source, std::string node_name, std::string text);
std::optional<vorelin::Json> zq_get_ocr_payload();
vorelin::Result<void> zq_close_ocr_result_window(host::App app);
vorelin::Result<void> zq_drag_ocr_result_window(host::Window calling);

// The listener of "ocrResult:pageReady" (registered by the setup hook); the
// event's payload is not used.
void ocr_page_ready_listener(host::App app);

// The window's focus changes, from the window-event hook (main thread).
void ocr_result_window_event(const host::Window& w, host::WindowEventKind kind);

// Shows a result that came while the capture overlay was open, once it has
// closed: the window would have taken the focus, and so closed the overlay
// under the user's drag. Main thread.
void show_held_ocr_result(const host::App& app);

// Hides the window, keeping its place for the next show; the result it
// showed counts as closed. Main thread.
vorelin::Result<void> hide_ocr_result(const host::Window& w);

}  // namespace capture
