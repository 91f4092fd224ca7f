// The tray icon and its menu: show the main window, start or stop real-time
// translation, open the translation records, quit.
#pragma once

#include <atomic>
#include <vector>

#include "common/result.h"
#include "host/host.h"
#include "host/tray.h"

namespace shell {

// Written only by rt_set_running; read by build_tray_menu.
inline std::atomic<bool> realtime_running{false};

std::vector<host::TrayItem> build_tray_menu();
void on_tray_event(const host::App& app, const host::TrayEvent& event);
vorelin::Result<void> create_tray(const host::App& app);

// Command: the page's real-time session started (true) or stopped (false).
void rt_set_running(host::App app, bool running);

}  // namespace shell
