#include "shell/setup.h"

#include <cstdlib>
#include <thread>

#include "app/global_shortcuts.h"
#include "capture/capture_overlay.h"
#include "capture/dxgi_grab.h"
#include "capture/ocr_window.h"
#include "common/test_switches.h"
#include "realtime/capture_exclusion.h"
#include "shell/seed.h"
#include "shell/tray.h"
#include "translate/http_proxy.h"
#include "window/main_frame.h"

namespace shell {

vorelin::Result<void> setup_app(const host::App& app) {
  // Lets the end-to-end tests see how a failed start-up ends.
  if (const char* fail = vorelin::test_switch("VORELIN_TEST_FAIL_SETUP")) return vorelin::err(fail);

  // A data directory without saves gets the factory save and its images.
  seed_factory_data();

  // The page shows `main` when it is ready; this shows it anyway after 8 s.
  std::thread(window::main_show_fallback, app).detach();

  // Every window is undecorated and draws its own dark title bar; the host
  // asks GTK for its dark theme at start, so dialogs are dark too.

  if (auto tray = create_tray(app); !tray) return tray;

  // The eight global shortcuts, with their default accelerators; the user's
  // own come later through zq_apply_global_shortcuts. Failures here are not
  // reported: the page's first apply reports what still fails.
  app::register_global_shortcuts(app, {});

  // The OCR result window tells us through "ocrResult:pageReady" that its
  // page can take the result.
  host::listen("ocrResult:pageReady", [app](const std::string&, const vorelin::Json&) {
    capture::ocr_page_ready_listener(app);
  });

  // The capture overlay's page tells through "ocrOverlay:pageReady" that it
  // listens for openings; the window itself is built ahead, hidden.
  host::listen("ocrOverlay:pageReady", [app](const std::string&, const vorelin::Json&) {
    capture::overlay_page_ready_listener(app);
  });
  capture::prebuild_capture_overlay(app);

  // One tiny capture 2 s after start, so that the capture worker is running
  // before the user's first capture.
  std::thread(capture::capture_warmup).detach();
  realtime::exclude_windows_named_in_env(app);
  // The tests' fakes of the translation vendors, when the tests name them.
  translate::load_test_vendor_hosts();
  return {};
}

}  // namespace shell
