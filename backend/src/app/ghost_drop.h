// The drop at the end of a ghost drag-out: each dragged note becomes a file
// of its own in a fresh folder under the per-user "Kestova_dragout", the
// files go on the clipboard as a file list (text/uri-list and
// x-special/gnome-copied-files), and a click and Ctrl+V at the pointer make
// the application there paste them. The user's clipboard text comes back
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host/clipboard.h"
#include "host/host.h"
#include "platform/desktop.h"

namespace editor {

namespace fs = std::filesystem;

// One dragged note; a missing field reads as "".
struct GhostNode {
  std::string text;
  std::string note;
  std::string noteFormat;
  bool operator==(const GhostNode&) const = default;
};
struct GhostPayload {
  std::vector<GhostNode> nodes;
};

// The payload as the main page writes it: {nodes: [{text, note, noteFormat,
// ...}]}. Other keys are ignored; a payload without `nodes`, a field of the
// wrong type or a known field given twice (the error begins "duplicate
// field" and names it) is an error.
vorelin::Result<GhostPayload> parse_ghost_payload(std::string_view json);

// A file stem from a node's name: the nine characters \ / : * ? " < > |
// become "_", the ends are trimmed of Unicode white space, the control
// characters left become "_"; "节点" when nothing is left.
std::string drop_file_stem(std::string_view text);

// The file names of one drop, in node order: stem and extension ("md" when
// the note's format is exactly "md", else "txt"); a name already used in
// the drop, compared under Unicode case folding, becomes "stem (n).ext"
// with n from 2 up. A long stem is cut at a character boundary so that the
// name, numbered or not, fits 255 bytes.
std::vector<std::string> drop_file_names(const std::vector<GhostNode>& nodes);

// A drop folder's name: the time in milliseconds since 1970, "-", and 8
// lower-case hex digits of (the time's sub-second nanoseconds XOR the
// process id × 0x9e3779b1, wrapping at 32 bits).
std::string drop_folder_name(uint64_t unix_ms, uint32_t subsec_nanos, uint32_t pid);

// The clipboard's file list: "text/uri-list" (file URIs, each ended by CRLF)
// and "x-special/gnome-copied-files" ("copy", then the URIs, one a line).
std::vector<host::ClipboardFormat> file_list_formats(const std::vector<fs::path>& files);

// The per-user drop root made (mode 0700) or checked: a folder of ours,
// never a link. Then a new folder of mode 0700 inside it.
vorelin::Result<fs::path> make_drop_folder(const fs::path& root, const std::string& name);

// Writes each note (UTF-8, as it is) into the folder under its name; the
// paths in node order. Stops at the first failure, keeping what was written.
vorelin::Result<std::vector<fs::path>> write_drop_files(const fs::path& folder, const std::vector<GhostNode>& nodes);

// What the drop does to the world, so that its order and its failures can
// be followed without a display.
struct DropIo {
  std::function<std::optional<platform::PointerState>()> pointer;
  std::function<void()> hide_overlay;  // parked off the screen and hidden
  std::function<void(std::chrono::milliseconds)> sleep;
  // The application window under the point brought to the front; false
  // when no window lies there.
  std::function<bool(int32_t x, int32_t y)> front_window_at;
  std::function<std::optional<std::string>()> read_text;
  std::function<host::ClipboardTake(std::vector<host::ClipboardFormat>)> take_clipboard;
  std::function<void(int32_t x, int32_t y)> click_at;
  std::function<void()> paste;  // Ctrl+V
  std::function<bool(std::string_view)> write_text;
  std::function<bool()> empty_clipboard;
  std::function<void(bool dropped)> end;
  std::function<std::optional<fs::path>()> root;
  std::function<std::string()> folder_name;
};

// The drop of the payload text. Resolves also when there is nothing to drop
// (an unreadable or empty payload ends the drag-out as cancelled).
vorelin::Result<void> ghost_drop_into_target(const std::string& payload, const DropIo& io);
DropIo system_drop_io(const host::App& app);

// Command (async): the drop of the stored payload.
vorelin::Result<void> zq_ghost_drop(host::App app);

}  // namespace editor
