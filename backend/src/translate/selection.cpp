#include "translate/selection.h"

#include <mutex>
#include <thread>

#include "common/slot.h"
#include "common/text.h"
#include "host/clipboard_owner.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/keys_held.h"
#include "shell/main_window.h"
#include "translate/clipboard.h"

namespace translate {

namespace {

using vorelin::Json;

// Serialises the flows and the clipboard commands: each holds it from its
// first clipboard step to its last.
std::mutex g_flow;

// The replace backup: the user's clipboard text from before a replace press
// (nothing when the clipboard held no text), and the window that was active
// when the selection was copied, where the paste must go. Written by the
// replace flow, taken by clipboard_restore; empty while no replace is pending.
struct ReplaceBackup {
  std::optional<std::string> previous;
  std::optional<uint64_t> window;
};
vorelin::Slot<ReplaceBackup> g_backup;

constexpr const char* kCapture = "quickTranslate:capture";
constexpr const char* kReplaceFlow = "quickTranslate:replaceFlow";
constexpr const char* kToast = "quickTranslate:toast";

Json no_selection() { return Json{{"reason", "no-selection"}}; }
Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }
Json accepted() { return Json{{"ok", true}}; }

void put_back(const std::optional<std::string>& previous, const SelectionDesk& desk) {
  if (previous) desk.write_text(*previous);
}

// The blocking pool runs the flow; the application handle travels by value.
void on_blocking_pool(const host::App& app, void (*flow)(const EmitToMain&, const SelectionDesk&)) {
  host::spawn_blocking([app, flow] { flow(emit_to_main_of(app), system_selection_desk()); });
}

}  // namespace

const SelectionDesk& system_selection_desk() {
  static const SelectionDesk desk{
      [] { return clipboard_read_text(); },
      [](std::string_view text) { return clipboard_write_text(text); },
      [] { return clipboard_empty(); },
      [] { return host::clipboard_sequence(); },
      [](char key) {
        // Until the hotkey's key is up, the keyboard is grabbed by us and
        // the keys would come back to us instead of the application.
        platform::wait_keys_released(std::chrono::milliseconds(500));
        platform::send_ctrl_chord(key == 'v' ? platform::kKeyV : platform::kKeyC);
      },
      [] { return platform::active_window(); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return desk;
}

EmitToMain emit_to_main_of(const host::App& app) {
  return [app](std::string_view event, const Json& payload) { shell::emit_to_main(app, event, payload); };
}

SelectionCopy copy_selection(bool restore, const SelectionDesk& desk) {
  SelectionCopy out;
  out.previous = desk.read_text();
  uint64_t seq = desk.sequence();
  desk.send_ctrl('c');
  auto start = desk.now();
  for (;;) {
    if (desk.now() - start >= kCopyWait) {
      put_back(out.previous, desk);
      return out;
    }
    desk.sleep(kCopyPoll);
    if (desk.sequence() != seq) break;
  }
  std::optional<std::string> copied = desk.read_text();
  bool usable = copied && !vorelin::trim_unicode_view(*copied).empty();
  if (!usable || restore) put_back(out.previous, desk);
  if (usable) out.text = std::move(copied);
  return out;
}

void clipboard_restore(const SelectionDesk& desk) {
  std::optional<ReplaceBackup> backup = g_backup.take();
  if (backup && backup->previous && !backup->previous->empty())
    desk.write_text(*backup->previous);
  else
    desk.empty();
}

void quick_translate_toast_flow(const EmitToMain& emit, const SelectionDesk& desk) {
  std::lock_guard lock(g_flow);
  SelectionCopy copy = copy_selection(true, desk);
  if (copy.text)
    emit(kCapture, Json{{"text", *copy.text}});
  else
    emit(kToast, no_selection());
}

void quick_translate_replace_flow(const EmitToMain& emit, const SelectionDesk& desk) {
  std::lock_guard lock(g_flow);
  std::optional<uint64_t> target = desk.active_window();
  SelectionCopy copy = copy_selection(false, desk);
  if (!copy.text) {
    // A pending replace keeps its backup: the user's text is still in it.
    emit(kToast, no_selection());
    return;
  }
  g_backup.with([&](std::optional<ReplaceBackup>& slot) {
    // A second press before the paste: the clipboard held the first
    // selection, not the user's text, so the first backup stays.
    if (slot)
      slot->window = target;
    else
      slot = ReplaceBackup{copy.previous, target};
  });
  emit(kReplaceFlow, Json{{"text", *copy.text}});
}

void quick_translate_capture_flow(const EmitToMain& emit) {
  std::lock_guard lock(g_flow);
  emit(kCapture, Json{{"text", ""}});
}

void start_quick_translate_toast_flow(const host::App& app) { on_blocking_pool(app, quick_translate_toast_flow); }
void start_quick_translate_replace_flow(const host::App& app) { on_blocking_pool(app, quick_translate_replace_flow); }
void start_quick_translate_capture_flow(const host::App& app) {
  host::spawn_blocking([app] { quick_translate_capture_flow(emit_to_main_of(app)); });
}

Json quick_translate_capture(const EmitToMain& emit, const SelectionDesk& desk) {
  std::lock_guard lock(g_flow);
  SelectionCopy copy = copy_selection(true, desk);
  if (!copy.text) return refused("no-selection");
  emit(kCapture, Json{{"text", *copy.text}});
  return accepted();
}

Json replace_selection_with(std::string_view text, const SelectionDesk& desk) {
  std::lock_guard lock(g_flow);
  // Keys go only where the user copied from: with no pending replace, or
  // with another window active now, nothing is typed anywhere.
  std::optional<ReplaceBackup> backup = g_backup.get();
  if (!backup || desk.active_window() != backup->window) {
    clipboard_restore(desk);
    return refused("focus-changed");
  }
  if (!desk.write_text(text)) {
    clipboard_restore(desk);
    return refused("clipboard-write-failed");
  }
  desk.send_ctrl('v');
  desk.sleep(kPasteWait);
  clipboard_restore(desk);
  return accepted();
}

Json zq_quick_translate_capture(host::App app) {
  return quick_translate_capture(emit_to_main_of(app), system_selection_desk());
}

Json zq_replace_selection_with(std::string text) { return replace_selection_with(text, system_selection_desk()); }

Json zq_restore_clipboard_from_backup() {
  std::lock_guard lock(g_flow);
  clipboard_restore(system_selection_desk());
  return nullptr;
}

bool replace_backup_held() { return g_backup.get().has_value(); }

}  // namespace translate
