// Owner changes of the CLIPBOARD selection, counted as the X server makes
// them.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// How many times the CLIPBOARD's owner has changed since the watch began
// (the first call begins it and answers 0). Each call waits for the server's
// reply on a display connection of its own, so every change the server made
// before the call is in the count, however busy the main loop is. Nothing
// without a display or the XFIXES extension. Any thread.
std::optional<uint64_t> clipboard_owner_changes();

}  // namespace platform
