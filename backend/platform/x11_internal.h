// What the X11 files of the OS layer share: the error trap of our own
// connections and the RandR monitor read.
//
// Each connection we open routes its protocol errors into a trap of the
// thread that uses it (per-connection wire-to-error hooks), so an error on a
// foreign window neither reaches the process-wide handler nor ends the
// process; the call that caused it reports it. A connection is used by one
// thread at a time.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/monitors.h"

namespace platform::x11 {

// Sends every protocol error of this connection to the trap.
void route_errors_to_trap(Display* d);
// Forgets what the trap caught; call it before the calls whose errors matter.
void reset_trap();
// The first error the calling thread's connection reported since reset_trap().
std::optional<XErrorEvent> trapped();
std::string error_text(Display* d, const XErrorEvent& e);

// The size of the root window (the whole virtual screen); zero when unreadable.
ScreenArea root_area(Display* d, ::Window root);

// The active RandR monitors (RandR 1.5), in the server's order; the root
// window alone when RandR has none to tell.
vorelin::Result<std::vector<ScreenArea>> read_monitors(Display* d, ::Window root, bool randr15);

}  // namespace platform::x11
