// The window, run and second-launch callbacks of the application.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/slot.h"
#include "host/host.h"

namespace shell {

// The paths dropped last on any window, canonical, in the host's order.
// Replaced at every drop, emptied by every other drag event. Read by the
// path guard so that a file just dropped may be read from outside the roots.
inline vorelin::Slot<std::vector<std::filesystem::path>> dropped_paths;

void on_window_event(const host::Window& window, host::WindowEvent& event);
void on_run_event(const host::App& app, host::RunEventKind kind);
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace shell
