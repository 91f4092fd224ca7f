// The main window's frame commands: its own title bar moves, resizes,
// minimises, maximises, pins and closes the borderless window.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "host/host.h"

namespace window {

// The geometry from before pin mode: inner size and outer position in
// physical pixels. Filled by the first pin, emptied by the next unpin.
struct PinSnapshot {
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
};
inline vorelin::Slot<PinSnapshot> pin_restore;

// The result of an unpin: the pinned window's inner size and outer position
// as measured just before it is restored, in logical pixels.
struct PinGeometry {
  double width = 0, height = 0, x = 0, y = 0;
};
vorelin::Json to_reply(const PinGeometry& g);

vorelin::Result<void> zq_window_start_dragging(host::Window window);
vorelin::Result<void> zq_window_start_resizing(host::Window window, std::string direction);
vorelin::Result<void> zq_window_minimize(host::Window window);
vorelin::Result<bool> zq_window_toggle_maximize(host::Window window);
vorelin::Result<void> zq_window_close(host::Window window);
void zq_main_window_show(host::App app);
vorelin::Result<void> zq_resolve_close(host::App app, std::string action);
// Null when pinning; the PinGeometry when unpinning.
vorelin::Result<vorelin::Json> zq_set_pin_mode(host::Window window, bool pinned, std::optional<double> width,
                                               std::optional<double> height, std::optional<double> x,
                                               std::optional<double> y);

}  // namespace window
