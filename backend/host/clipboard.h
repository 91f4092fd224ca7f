// The system clipboard: the X CLIPBOARD selection. Platform-neutral;
// clipboard_gtk.cpp implements it with GtkClipboard.
//
// GtkClipboard belongs to the main thread. Other threads post their request
// to the main loop and wait for its answer at most `wait`; an answer that
// does not come in time counts as none. The main thread itself cannot wait
// for an answer that only its own loop would deliver, so these are called
// from task threads (the clipboard commands run on the blocking pool).
//
// Taking the clipboard makes this process its owner: our main loop then
// serves what we put there to every application that pastes, until another
// owner takes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace host {

inline constexpr std::chrono::milliseconds kClipboardWait{1000};

// The clipboard's text as UTF-8, as its owner converts it (UTF8_STRING,
// text/plain;charset=utf-8, STRING); nothing when the clipboard has no
// owner, offers no text, or does not answer in time. Called on the main
// thread it answers nothing.
std::optional<std::string> read_clipboard_text(std::chrono::milliseconds wait = kClipboardWait);

// How taking the clipboard went.
enum class ClipboardTake {
  Taken,     // we own it now, with what was given
  Refused,   // the display did not give us the selection
  NoAnswer,  // the main loop did not answer in time (or asked on the main thread)
};

// One format offered on the clipboard: its target name ("text/uri-list")
// and the bytes served for it.
struct ClipboardFormat {
  std::string target;
  std::string bytes;
};

// Takes the clipboard with these formats and nothing else.
ClipboardTake take_clipboard(std::vector<ClipboardFormat> formats,
                             std::chrono::milliseconds wait = kClipboardWait);
// Takes the clipboard with the text in every text format the toolkit knows
// (UTF8_STRING, text/plain;charset=utf-8, STRING, ...).
ClipboardTake take_clipboard_text(std::string text, std::chrono::milliseconds wait = kClipboardWait);
// Leaves the clipboard empty: gives up what we own, or takes it from its
// owner without offering anything. False when the main loop did not answer.
bool clear_clipboard(std::chrono::milliseconds wait = kClipboardWait);

}  // namespace host
