// The system clipboard: the X CLIPBOARD selection, as text. Platform-neutral;
// clipboard_gtk.cpp implements it with GtkClipboard.
//
// GtkClipboard belongs to the main thread. Other threads post their request
// to the main loop and wait for its answer at most `wait`; an answer that
// does not come in time counts as none. The main thread itself cannot wait
// for an answer that only its own loop would deliver, so these are called
// from task threads (the clipboard commands run on the blocking pool).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace host {

inline constexpr std::chrono::milliseconds kClipboardWait{1000};

// The clipboard's text as UTF-8, as its owner converts it (UTF8_STRING,
// text/plain;charset=utf-8, STRING); nothing when the clipboard has no
// owner, offers no text, or does not answer in time. Called on the main
// thread it answers nothing.
std::optional<std::string> read_clipboard_text(std::chrono::milliseconds wait = kClipboardWait);

}  // namespace host
