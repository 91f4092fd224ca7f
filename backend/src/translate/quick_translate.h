// The quick-translate window: a small frameless window next to the pointer,
// built the first time it is opened and afterwards shown and hidden; its
// pin; and the two text slots that carry its payload and its latest result
// between the main window and its page.
//
// The main window opens it in this order: the result slot set to "", the
// payload slot set, the pin set, then zq_open_quick_translate. The page
// pulls the payload when it starts and again on each "quickTranslate:focus".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "host/host.h"
#include "platform/monitors.h"

namespace translate {

inline constexpr const char* kQuickTranslateLabel = "quick-translate";
inline constexpr int32_t kParkedAt = -32000;

// Where the window goes for the pointer: 12 pixels right of and below it,
// each axis kept on the monitor under the pointer (the whole window when it
// fits, else its top-left corner). No monitors or no size: unclamped.
host::Position quick_translate_position(host::Position pointer, const std::vector<platform::ScreenArea>& monitors,
                                        std::optional<host::Size> outer);

// Commands (sync, main thread). Window errors are dropped, except the drag's.
void zq_open_quick_translate(host::App app);
void zq_close_quick_translate(host::App app);
vorelin::Result<void> zq_drag_quick_translate(host::Window caller);
void zq_set_quick_translate_pinned(host::App app, bool pinned);
std::string zq_get_quick_translate_payload();
void zq_set_quick_translate_payload(std::string json);
// Reading clears the slot.
std::string zq_get_quick_translate_result();
void zq_set_quick_translate_result(std::string json);

}  // namespace translate
