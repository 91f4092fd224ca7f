// The ghost drag-out: the selected notes carried out of the main window on a
// transparent overlay that covers the monitor under the pointer, until a
// click drops them into the application beneath (ghost_drop.h) or the user
// cancels. The main page stores the payload and starts; the overlay page
// pulls the payload and the pointer, paints its cards and shows itself.
//
// Every command here is short window work on the main thread; the overlay
// is made there the first time and afterwards only moved, hidden and shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"
#include "platform/desktop.h"

namespace editor {

inline constexpr const char* kGhostOverlayLabel = "ghost-drag-overlay";
inline constexpr const char* kGhostOverlayPage = "ghost-drag-overlay.html";

// The pointer at the start of a drag-out and the origin of its monitor
// (physical pixels), and the main window's scale factor.
struct GhostMonitor {
  int32_t x = 0, y = 0, left = 0, top = 0;
  double scale = 1.0;
  bool operator==(const GhostMonitor&) const = default;
};

// The drag payload as JSON text, stored as the main page gave it. Written by
// zq_set_ghost_payload; read by zq_get_ghost_payload (the overlay) and the drop.
inline vorelin::Slot<std::string> ghost_payload;
// Written by zq_ghost_drag_start; read by zq_get_ghost_cursor.
inline vorelin::Slot<GhostMonitor> ghost_monitor;
// Raised at each start, drop and end: a delayed show acts only while it
// still holds the value of its own start.
inline std::atomic<uint32_t> ghost_generation{0};
// A drag-out is in progress (the tray ends it before showing `main`).
inline std::atomic<bool> ghost_active{false};

// Where a drag-out starts: the monitor nearest the pointer (0, 0, 1920 x
// 1080 when the pointer or the monitors cannot be read, or the monitor is
// empty) and the pointer record, read again after the scale (the monitor's
// origin when that read fails). A missing scale is 1.
struct GhostPlace {
  platform::ScreenArea monitor;
  GhostMonitor cursor;
};
GhostPlace ghost_place(const std::optional<platform::PointerState>& pointer,
                       const vorelin::Result<std::vector<platform::ScreenArea>>& monitors,
                       std::optional<double> scale, const std::optional<platform::PointerState>& pointer_again);

// {x, y, left, top, scale}; scale is null when not finite.
vorelin::Json ghost_cursor_json(const GhostMonitor& m);

// Commands.
void zq_set_ghost_payload(std::string json);
std::string zq_get_ghost_payload();
void zq_ghost_drag_start(host::App app);
vorelin::Json zq_get_ghost_cursor();
void zq_ghost_cancel(host::App app);

// The one way to end a drag-out: the overlay parked off the screen and
// hidden, `main` back (minimised after a drop, so the target keeps the
// front; shown and focused after a cancel), "ghost:dropped" or
// "ghost:cancelled" to every window. Any thread.
void end_ghost_drag(const host::App& app, bool dropped);

// Moves the overlay to -32000, -32000 and hides it, when it exists.
void park_ghost_overlay(const host::App& app);

}  // namespace editor
