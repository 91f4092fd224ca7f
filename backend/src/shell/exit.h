// The ways out of the program. Every one of them first lets the main page
// write a pending save, and stops the child processes.
#pragma once

#include <functional>

#include "host/host.h"

namespace shell {

// Asks the main page to write its pending save ("app:flushRequested"; the
// page answers with the event "app:flushed") and then runs `then` on the
// main thread: at the answer, after 3 s without one, or at once when no
// ready page is there to ask.
void flush_page_then(const host::App& app, std::function<void()> then);

// Ends the process with code 0 at once: the tray icon goes, the translation
// service and the search server are stopped.
[[noreturn]] void exit_process_now();

// Tray "quit": the page's pending save first, then exit_process_now().
void quit_after_flush(const host::App& app);

// Stops the child processes; the last window's exit request calls it.
void stop_child_processes();

}  // namespace shell
