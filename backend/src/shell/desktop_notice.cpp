/*
 * Decides whether a notice must go beyond the main window. The window's three states are read,
 * failed reads become unknown, and a predicate that touches no window turns them into a yes or no.
 * Only after a yes is the text trimmed and sent; a blank text or a failed send falls back to the
 * answer "window".
 */
#include "shell/desktop_notice.h"

#include <cstdio>

#include "common/text.h"
#include "platform/platform.h"

namespace shell {

namespace {

template <class T>
std::optional<bool> known(const vorelin::Result<T>& r) {
  return r ? std::optional<bool>(*r) : std::nullopt;
}

}  // namespace

// Each default is the one that leads to the desktop: visible true, active true and minimized
// unknown count as minimised, so the result is true.
bool notice_needs_desktop(std::optional<bool> visible, std::optional<bool> minimized, std::optional<bool> active) {
  return !(visible.value_or(false) && !minimized.value_or(true) && active.value_or(false));
}

std::string zq_desktop_notice(const host::App& app, const std::string& text) {
  auto main = app.get_window("main");
  std::optional<bool> visible, minimized, active;
  if (main) {
    visible = known(main->is_visible());
    minimized = known(main->is_minimized());
    active = known(main->is_active());
  }
  if (!notice_needs_desktop(visible, minimized, active)) return "window";
  const std::string body = vorelin::trim_unicode(text);
  if (body.empty()) return "window";
  // The call yields a reason on failure and nothing on success, so the branch taken here is the
  // failure.
  if (auto why = platform::send_desktop_notification("Vorelin", "Vorelin", body)) {
    std::string line = vorelin::fill("[notice] the desktop's notification service did not take it: {}\n", *why);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return "window";
  }
  return "desktop";
}

}  // namespace shell
