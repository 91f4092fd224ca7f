// The selection flows: copying the text selected in another application
// (a synthetic Ctrl+C, then the clipboard), handing it to the main window,
// and pasting a translation back over it (the clipboard, then Ctrl+V). The
// user's own clipboard text is put back afterwards.
//
// Three global hotkeys start a flow each, on the blocking pool; four async
// commands offer the same to the pages. One lock serialises the flows and
// the clipboard commands, so a copy never interleaves with a paste or a
// restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "host/host.h"

namespace translate {

// What the flows use of the desktop; tests put a scripted one in its place.
struct SelectionDesk {
  std::function<std::optional<std::string>()> read_text;  // clipboard_read_text
  std::function<bool(std::string_view)> write_text;       // clipboard_write_text
  std::function<bool()> empty;                            // clipboard_empty
  std::function<uint64_t()> sequence;                     // the clipboard's owner changes so far
  // Sends Ctrl+key ('c' or 'v') to the focused application, once the
  // hotkey's own key is released (at most 500 ms).
  std::function<void(char key)> send_ctrl;
  std::function<std::optional<uint64_t>()> active_window;  // _NET_ACTIVE_WINDOW
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const SelectionDesk& system_selection_desk();

// Where the flows' events go: "main".
using EmitToMain = std::function<void(std::string_view event, const vorelin::Json& payload)>;
EmitToMain emit_to_main_of(const host::App& app);

struct SelectionCopy {
  std::optional<std::string> text;      // the copied selection, untrimmed; nothing when none was usable
  std::optional<std::string> previous;  // the clipboard's text before the copy
};

inline constexpr std::chrono::milliseconds kCopyPoll{20};
inline constexpr std::chrono::milliseconds kCopyWait{500};
inline constexpr std::chrono::milliseconds kPasteWait{300};

// Sends Ctrl+C and waits for the clipboard's owner to change (500 ms at
// most). A text of white space only counts as none. The user's text is
// written back when nothing usable came, and also when `restore`; else the
// clipboard keeps the copy. Call it under the flow lock (the flows do).
SelectionCopy copy_selection(bool restore, const SelectionDesk& desk);

// Puts the replace backup back and ends it: its text is written; an empty
// or absent text, or no backup at all, empties the clipboard.
void clipboard_restore(const SelectionDesk& desk);

// The hotkey flows, run on the caller's thread.
void quick_translate_toast_flow(const EmitToMain& emit, const SelectionDesk& desk);
void quick_translate_replace_flow(const EmitToMain& emit, const SelectionDesk& desk);
void quick_translate_capture_flow(const EmitToMain& emit);

// Each hotkey press starts its flow on the blocking pool.
void start_quick_translate_toast_flow(const host::App& app);
void start_quick_translate_replace_flow(const host::App& app);
void start_quick_translate_capture_flow(const host::App& app);

// The commands (async): {ok: true} or {ok: false, reason}.
vorelin::Json quick_translate_capture(const EmitToMain& emit, const SelectionDesk& desk);
vorelin::Json replace_selection_with(std::string_view text, const SelectionDesk& desk);
vorelin::Json zq_quick_translate_capture(host::App app);
vorelin::Json zq_replace_selection_with(std::string text);
vorelin::Json zq_restore_clipboard_from_backup();

// Whether a replace backup is held now (tests and the notes of the flows).
bool replace_backup_held();

}  // namespace translate
