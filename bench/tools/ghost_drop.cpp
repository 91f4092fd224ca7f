// Times the drop of a drag-out up to the file list on the clipboard, without
// its fixed pauses: the payload read, the drop folder, one file per note and
// the clipboard's formats, into a temporary folder of its own. The window,
// pointer and key steps do nothing here; the clipboard is not touched (its
// take is one round trip to the main loop).
//
//   bench_ghost_drop NOTES ROUNDS
//
// Prints one JSON line: {"drop_ms": [...]}.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ghost_drop.h"
#include "common/json.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NOTES ROUNDS\n", argv[0]);
    return 2;
  }
  const int notes = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
  vorelin::Json nodes = vorelin::Json::array();
  for (int i = 0; i < notes; ++i)
    nodes.push_back({{"text", "笔记 " + std::to_string(i % 10)},
                     {"note", std::string(2000, char('a' + i % 26))},
                     {"noteFormat", i % 3 ? "txt" : "md"},
                     {"color", "#4d86c8"}});
  const std::string payload = vorelin::Json{{"nodes", nodes}}.dump();

  char tmpl[] = "/tmp/bench-ghost-drop-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = fs::path(tmpl) / "Kestova_dragout";

  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    double took = -1;
    editor::DropIo io;
    io.pointer = [] { return platform::PointerState{100, 100, false}; };
    io.hide_overlay = [] {};
    io.sleep = [](std::chrono::milliseconds) {};
    io.front_window_at = [](int32_t, int32_t) { return true; };
    io.read_text = [] { return std::optional<std::string>("hello"); };
    io.take_clipboard = [&](std::vector<host::ClipboardFormat> formats) {
      took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return formats.size() == 2 ? host::ClipboardTake::Taken : host::ClipboardTake::Refused;
    };
    io.click_at = [](int32_t, int32_t) {};
    io.paste = [] {};
    io.write_text = [](std::string_view) { return true; };
    io.empty_clipboard = [] { return true; };
    io.end = [](bool) {};
    io.root = [&] { return std::optional<fs::path>(root); };
    io.folder_name = [r] { return "round-" + std::to_string(r); };
    auto done = editor::ghost_drop_into_target(payload, io);
    if (!done || took < 0) {
      std::fprintf(stderr, "the drop failed: %s\n", done ? "no clipboard" : done.error().c_str());
      return 1;
    }
    times.push_back(took);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  std::string out = "{\"drop_ms\": [";
  for (size_t i = 0; i < times.size(); ++i) out += (i ? "," : "") + std::to_string(times[i]);
  std::printf("%s]}\n", out.c_str());
  return 0;
}
