// Addressing the main window without caring whether it still exists.
#pragma once

#include <string_view>

#include "common/json.h"
#include "host/host.h"

namespace shell {

// Pushes one named event to the main page; nothing when `main` is gone.
void emit_to_main(const host::App& app, std::string_view event, const vorelin::Json& payload);
// Shows `main` when hidden, unminimises it and gives it the focus; errors dropped.
void show_main_window(const host::App& app);

}  // namespace shell
