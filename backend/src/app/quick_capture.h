// The quick-capture window: a small window above the others for jotting a
// note into the graph without the main window. It never sees the graph:
// the main page leaves it a snapshot in a slot here, and it answers with
// broadcasts the main page listens to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"

namespace app {

inline constexpr const char* kQuickCaptureLabel = "quick-capture";
inline constexpr int kQuickCaptureWidth = 420;
inline constexpr int kQuickCaptureHeight = 380;
inline constexpr int kQuickCaptureImageHeight = 480;

// The snapshot as JSON text. Written by zq_set_quick_capture_payload (main
// page), read by zq_get_quick_capture_payload (quick-capture page).
inline vorelin::Slot<std::string> quick_capture_payload;
// The absolute path of the image attached to the next capture. Written by
// show_quick_capture_image; emptied by zq_clear_quick_capture_image and
// zq_quick_capture_hide; read by zq_get_quick_capture_image, the hotkey's
// height rule and the path guard (the pages may read this one file while it
// is pending).
inline vorelin::Slot<std::string> quick_capture_image;
// Text for the note box of a window being created. Written by
// zq_open_quick_capture_with, taken by zq_take_quick_capture_prefill.
inline vorelin::Slot<std::string> quick_capture_prefill;

// Whether `path` is the pending quick-capture image.
bool is_pending_quick_capture_image(const std::string& path);

// Opens the window at logical 420 × `height` (built on the main loop,
// centred on the pointer's monitor, the first time), or resizes, shows and
// brings forward the existing one and tells its page "quickCapture:focus".
// `x_time` is the X server time of the user's action (0: now).
void open_quick_capture(const host::App& app, int height, uint32_t x_time);
// The global hotkey: 480 high while an image is pending, else 380.
void quick_capture_hotkey(const host::App& app, uint32_t x_time);
// Attaches an image to the next capture and shows the window 480 high.
void show_quick_capture_image(const host::App& app, const std::string& path, uint32_t x_time = 0);

// Commands.
vorelin::Result<void> zq_quick_capture_hide(const host::App& app);
void zq_open_quick_capture_with(const host::App& app, const std::string& text);
// Only an absolute path to an existing regular image file is accepted.
vorelin::Result<void> zq_open_quick_capture_with_image(const host::App& app, const std::string& path);
std::string zq_get_quick_capture_image();
void zq_clear_quick_capture_image();
std::string zq_get_quick_capture_payload();
void zq_set_quick_capture_payload(const std::string& json);
// The snapshot sent in columns, about half the text: four JSON texts, one
// per line: the snapshot without its nodes (an object), then three arrays of
// one length, the nodes' ids, names and notes. Stored as the text of the
// whole snapshot: the object's members, then "nodes" with one
// {"id","name","note"} per index, each value's text as it came. Refused,
// the slot unchanged, when the texts are not of that shape.
vorelin::Result<void> zq_set_quick_capture_columns(const std::string& columns);
// The splice of zq_set_quick_capture_columns.
vorelin::Result<std::string> quick_capture_payload_from_columns(std::string_view columns);
std::optional<std::string> zq_take_quick_capture_prefill();

}  // namespace app
