// The ways out of the program. Every one of them first lets the main page
// write a pending save, and stops the child processes.
#pragma once

#include <chrono>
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

// SIGKILL to the process groups of the translation service and the search
// server, without waiting for them.
void kill_child_groups_now();

// How long a termination from outside may take: the page's save and the
// services' stop (3 s at most each, side by side), and a margin.
inline constexpr std::chrono::seconds kTerminationLimit{6};

// SIGTERM, SIGHUP or SIGINT: the way out of the tray's "quit", with the
// services stopped while the page writes, ending with code 0 (at the latest
// after kTerminationLimit). A second signal ends the process at once, with
// 128 + its number. The loss of the display (on any thread) stops the
// services and ends with code 0: the pages went with the display.
void end_on_termination(const host::App& app, const host::Termination& t);

}  // namespace shell
