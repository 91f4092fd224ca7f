// The notification-area icon with its menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace host {

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayEvent {
  enum class Kind { Activate, MenuItem } kind;  // Activate: the icon itself was clicked
  std::string id;                               // the menu item's id
};

// Creates the tray icon (main thread). No tray host on the desktop is not an
// error: the icon then simply does not show.
vorelin::Result<void> tray_create(const std::string& tooltip, const std::vector<TrayItem>& items,
                                  std::function<void(const TrayEvent&)> on_event);
// Replaces the whole menu.
vorelin::Result<void> tray_set_menu(const std::vector<TrayItem>& items);
void tray_remove();
bool tray_exists();
// The current menu, for tests and diagnostics.
std::vector<TrayItem> tray_menu();
// Runs the handler as if the user had picked the item (empty id: the icon).
void tray_activate(const std::string& id);

// The application icon (PNG bytes compiled into the program).
std::string app_icon_png();

}  // namespace host
