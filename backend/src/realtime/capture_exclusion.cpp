/*
 * Hides windows from screen capture, or shows them again, by native id, host window or label. The
 * functions for this all end in set_excluded, which writes the registration and reports success
 * only when it reads back as asked. Keeping a window from taking focus is a separate setting that
 * does not touch the registration.
 */
#include "realtime/capture_exclusion.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "common/test_switches.h"
#include "platform/screen_capture.h"

namespace realtime {

namespace {

// Sets the window's registration and reads it back, up to 8 tries 12 ms apart.
bool set_excluded(uint64_t id, bool excluded, const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (id == 0) return false;
  // Each try writes again before reading. The pause also follows the eighth failed read, so giving
  // up takes about 96 ms.
  for (int attempt = 0; attempt < 8; ++attempt) {
    platform::set_capture_excluded(id, excluded);
    if (platform::is_capture_excluded(id) == excluded) return true;
    auto pause = std::chrono::milliseconds(12);
    if (sleep)
      sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace

bool exclude_window_id(uint64_t id, const std::function<void(std::chrono::milliseconds)>& sleep) {
  return set_excluded(id, true, sleep);
}

bool allow_window_id(uint64_t id, const std::function<void(std::chrono::milliseconds)>& sleep) {
  return set_excluded(id, false, sleep);
}

void exclude_from_capture(const host::Window& window) {
  auto id = window.native_handle();
  if (!id || *id == 0) return;
  (void)exclude_window_id(*id);
}

void add_no_activate_style(const host::Window& window) { (void)window.set_accept_focus(false); }

void exclude_windows_named_in_env(const host::App& app) {
  const char* list = vorelin::test_switch("VORELIN_TEST_EXCLUDE_FROM_CAPTURE");
  if (!list) return;
  std::stringstream in(list);
  std::string label;
  // Labels are not trimmed: "a, b" looks up "a" and " b". Unknown labels are skipped.
  while (std::getline(in, label, ','))
    if (auto w = app.get_window(label)) exclude_from_capture(*w);
}

}  // namespace realtime
