#include "ipc/flags.h"

namespace ipc {

// Both arguments have been read before anything is stored, so a call that
// fails on either changes nothing.
void zq_set_close_behavior(bool close_to_tray_value, bool asked) {
  close_to_tray.store(close_to_tray_value);
  close_to_tray_asked.store(asked);
  close_prefs_set.store(true);
}

void zq_set_quick_capture_logo(bool show) { quick_capture_logo.store(show); }

bool zq_get_quick_capture_logo() { return quick_capture_logo.load(); }

}  // namespace ipc
