/*
 * Parses a JSON payload into notes, writes each note to a file in a new folder, and pastes those
 * files into the window under the pointer. The pure helpers (parsing, naming, format building)
 * know nothing of the desktop. ghost_drop_into_target fixes the order of the steps and reaches
 * windows, clipboard and delays through DropIo, which system_drop_io binds to the real ones. The
 * order matters: the files must exist before the clipboard names them, and the user's text is
 * saved before the clipboard is taken and put back after the paste.
 */
#include "app/ghost_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "app/ghost_drag.h"
#include "common/json.h"
#include "common/outside_json.h"
#include "common/text.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "store/path_guard.h"
#include "translate/clipboard.h"

namespace editor {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::Result;

namespace {

using std::chrono::milliseconds;

constexpr size_t kNameMax = 255;  // bytes in one file name
// Kept free in a stem for a number " (n)" of up to seven digits.
constexpr size_t kNumberRoom = 10;

// ---------------------------------------------------------------- the payload

// Follows the parser through the document to find a known field given
// twice: `nodes` in the payload, the three fields in a node.
class DuplicateWatch {
 public:
  // Tracks nesting on its own stack and ignores the parser's depth argument. It returns true on
  // every event because false would make the parser discard the value.
  bool on(int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The new container takes the key it is the value of, and the key is then cleared so that
        // array elements do not inherit it. {"nodes":[{"text":"a"}]} thus stacks an object with no
        // key, an array under "nodes" and an object with no key.
        stack_.push_back({event == E::object_start, pending_, {}});
        pending_.clear();
        break;
      case E::object_end:
      case E::array_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case E::key: {
        pending_ = parsed.get<std::string>();
        Frame& f = stack_.back();
        if (is_known(pending_)) {
          if (f.seen.contains(pending_) && !duplicate) duplicate = pending_;
          f.seen.insert(pending_);
        }
        break;
      }
      // A scalar uses up its key. Were it kept, in [{"nodes":1},[{}]] the second array would be
      // taken to sit under "nodes".
      case E::value:
        pending_.clear();
        break;
    }
    return true;
  }
  std::optional<std::string> duplicate;

 private:
  struct Frame {
    bool object;
    std::string key;  // the key it sits under in its parent object
    std::set<std::string> seen;
  };
  // One open container means the key belongs to the root; three mean root, `nodes` array, node. A
  // "text" nested deeper inside a node is therefore not watched and may repeat.
  bool is_known(const std::string& key) const {
    if (stack_.size() == 1) return key == "nodes";
    bool in_node = stack_.size() == 3 && stack_[2].object && !stack_[1].object && stack_[1].key == "nodes";
    return in_node && (key == "text" || key == "note" || key == "noteFormat");
  }
  std::vector<Frame> stack_;
  std::string pending_;
};

std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fill("boolean `{}`", v.get<bool>());
  if (v.is_number()) return fill("number `{}`", v.dump());
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

// Only an absent key reads as empty; an explicit null is found by the lookup and fails the string
// test.
Result<std::string> string_field(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::string();
  if (!it->is_string()) return err(fill("invalid type: {}, expected a string (field `{}`)", kind_of(*it), key));
  return it->get<std::string>();
}

// ---------------------------------------------------------------- names

// The longest start of `s` of at most `max` bytes that ends at a character.
std::string cut_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so n moves back to that character's lead byte: a two-byte character at bytes 4 and
  // 5 with max 5 gives n = 4.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return vorelin::trim_unicode(s.substr(0, n));
}

// n = 1 gives the plain name and n = 2 gives "a (2).txt". drop_file_names has already cut the stem
// to 241 bytes for "txt", and 241 + 10 + 4 = 255, so up to seven digits the numbered names share
// one stem.
std::string numbered(const std::string& stem, const std::string& ext, uint64_t n) {
  std::string suffix = n < 2 ? "" : fill(" ({})", n);
  std::string tail = suffix + "." + ext;
  return cut_utf8(stem, kNameMax - tail.size()) + tail;
}

std::string errno_text() { return vorelin::os_error_text(errno); }

// A write may take only part of the bytes, so it goes on with the rest, and repeats when a signal
// interrupts it. On false, errno still holds the write's error.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

Result<GhostPayload> parse_ghost_payload(std::string_view json) {
  DuplicateWatch watch;
  auto parsed = vorelin::parse_outside_json(
      json, [&](int depth, nlohmann::detail::parse_event_t ev, Json& value) { return watch.on(depth, ev, value); });
  if (!parsed) return parsed.take_error();
  const Json& doc = *parsed;
  // Checked on the watch's record because the parsed object holds one value per key and no longer
  // shows the repetition.
  if (watch.duplicate) return err(fill("duplicate field `{}`", *watch.duplicate));
  if (!doc.is_object()) return err(fill("invalid type: {}, expected struct GhostPayload", kind_of(doc)));
  auto nodes = doc.find("nodes");
  if (nodes == doc.end()) return err("missing field `nodes`");
  if (!nodes->is_array()) return err(fill("invalid type: {}, expected a sequence (field `nodes`)", kind_of(*nodes)));
  GhostPayload p;
  for (const Json& n : *nodes) {
    if (!n.is_object()) return err(fill("invalid type: {}, expected struct GhostNode", kind_of(n)));
    GhostNode g;
    auto text = string_field(n, "text");
    if (!text) return text.take_error();
    auto note = string_field(n, "note");
    if (!note) return note.take_error();
    auto format = string_field(n, "noteFormat");
    if (!format) return format.take_error();
    p.nodes.push_back({std::move(*text), std::move(*note), std::move(*format)});
  }
  return p;
}

std::string drop_file_stem(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  // Trimming comes before control characters are replaced, so a tab or line break at either end
  // disappears and one inside becomes "_": "\ta/b\n" gives "a_b".
  s = vorelin::trim_unicode(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Testing single bytes works on UTF-8, since every byte of a multi-byte character is 0x80 or
    // above. U+0080 to U+009F are the pairs C2 80 to C2 9F, and each pair becomes a single "_".
    if (b < 0x20 || b == 0x7F) {
      out += '_';
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      out += '_';  // a C1 control character
      ++i;
    } else {
      out += char(b);
    }
  }
  return out.empty() ? "节点" : out;
}

std::vector<std::string> drop_file_names(const std::vector<GhostNode>& nodes) {
  std::vector<std::string> names;
  std::set<std::string> used;  // case-folded
  for (const GhostNode& node : nodes) {
    std::string ext = node.noteFormat == "md" ? "md" : "txt";
    std::string stem = cut_utf8(drop_file_stem(node.text), kNameMax - kNumberRoom - 1 - ext.size());
    // Counting restarts for each node and passes over names already taken: "A", "a", "A" as text
    // notes become "A.txt", "a (2).txt", "A (3).txt". The extension is part of the comparison, so
    // "A.md" and "A.txt" can stand together.
    uint64_t n = 1;
    std::string name = numbered(stem, ext, n);
    while (used.contains(platform::casefold(name))) name = numbered(stem, ext, ++n);
    used.insert(platform::casefold(name));
    names.push_back(std::move(name));
  }
  return names;
}

std::string drop_folder_name(uint64_t unix_ms, uint32_t subsec_nanos, uint32_t pid) {
  // The product wraps at 32 bits on purpose. For 5 nanoseconds and process 1 the mix is 9e3779b1
  // XOR 5 = 9e3779b4, and eight digits plus the terminator fill `hex` exactly.
  uint32_t mix = subsec_nanos ^ uint32_t(pid * 0x9e3779b1u);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", mix);
  return fill("{}-{}", unix_ms, hex);
}

std::vector<host::ClipboardFormat> file_list_formats(const std::vector<fs::path>& files) {
  std::string uri_list, copied = "copy";
  for (const fs::path& f : files) {
    auto uri = platform::file_uri(f);
    // A path without a URI is left out of both formats, so the two lists name the same files.
    if (!uri) continue;
    uri_list += *uri + "\r\n";
    copied += "\n" + *uri;
  }
  return {{"text/uri-list", uri_list}, {"x-special/gnome-copied-files", copied}};
}

Result<fs::path> make_drop_folder(const fs::path& root, const std::string& name) {
  auto fail = [](std::string why) { return err(fill("创建临时目录失败: {}", why)); };
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  struct stat st {};
  // mkdir's EEXIST does not tell what is there. lstat does not follow a link, so a link to a
  // folder fails the directory test.
  if (::lstat(root.c_str(), &st) != 0) return fail(errno_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fill("{} 不是本用户的文件夹", vorelin::path_text(root)));
  if ((st.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0) return fail(errno_text());
  fs::path folder = root / name;
  // Here an existing folder is an error, unlike for the root: each drop needs a folder of its own.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(errno_text());
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errno_text());  // whatever the umask took away
  return folder;
}

Result<std::vector<fs::path>> write_drop_files(const fs::path& folder, const std::vector<GhostNode>& nodes) {
  auto names = drop_file_names(nodes);
  std::vector<fs::path> paths;
  for (size_t i = 0; i < nodes.size(); ++i) {
    fs::path file = folder / names[i];
    // O_EXCL makes an existing name fail instead of being overwritten.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(fill("写临时文件失败: {}", errno_text()));
    bool ok = write_all(fd, nodes[i].note);
    // Saved before close, which can change errno. A close failure counts only when the writing
    // succeeded, so the first error is the one reported.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) return err(fill("写临时文件失败: {}", vorelin::os_error_text(saved)));
    paths.push_back(std::move(file));
  }
  return paths;
}

Result<void> ghost_drop_into_target(const std::string& payload, const DropIo& io) {
  auto parsed = parse_ghost_payload(payload);
  if (!parsed || parsed->nodes.empty()) {
    if (!parsed) std::fprintf(stderr, "[ghost] the drag payload cannot be read: %s\n", parsed.error().c_str());
    io.end(false);
    return {};
  }
  // Where the user clicked: read before the overlay goes.
  auto pointer = io.pointer();
  ++ghost_generation;  // a pending show must not bring the overlay back
  io.hide_overlay();
  // The window lookup comes after this wait because an overlay still on the screen could be what
  // lies under the point. The second wait is needed only when a window was found.
  io.sleep(milliseconds(120));
  if (pointer && io.front_window_at(pointer->x, pointer->y)) io.sleep(milliseconds(100));

  auto saved = io.read_text();
  auto root = io.root();
  if (!root) return err("创建临时目录失败: 没有本用户的临时文件夹");
  auto folder = make_drop_folder(*root, io.folder_name());
  if (!folder) return folder.take_error();
  auto files = write_drop_files(*folder, parsed->nodes);
  if (!files) return files.take_error();

  auto taken = io.take_clipboard(file_list_formats(*files));
  if (taken != host::ClipboardTake::Taken) {
    // The clipboard was not touched: nothing of the user's to put back.
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot hide the clipboard error
    // returned below.
    fs::remove_all(*folder, ec);
    io.end(false);
    return err(taken == host::ClipboardTake::Refused ? "SetClipboardData failed" : "OpenClipboard failed");
  }
  // Without a pointer position there is no click, and the paste goes to whatever has the focus.
  if (pointer) {
    io.click_at(pointer->x, pointer->y);  // focuses the spot to paste at
    io.sleep(milliseconds(50));
  }
  io.paste();
  io.sleep(milliseconds(1000));  // the target reads the list before it changes again
  if (saved && !saved->empty())
    io.write_text(*saved);
  else
    io.empty_clipboard();
  // The folder stays on disk after a drop, because the target may still be copying from the paths
  // it was given.
  io.end(true);
  return {};
}

DropIo system_drop_io(const host::App& app) {
  DropIo io;
  io.pointer = [] { return platform::pointer_state(); };
  io.hide_overlay = [app] {
    park_ghost_overlay(app);
    host::flush_display();
  };
  io.sleep = [](milliseconds ms) { std::this_thread::sleep_for(ms); };
  io.front_window_at = [](int32_t x, int32_t y) {
    platform::WindowId id = platform::client_at(x, y);
    // The root window counts as no window, so a drop on the bare desktop is clicked without
    // raising anything.
    if (id == 0 || id == platform::root_window()) return false;
    (void)platform::bring_to_foreground(id);  // a window that refuses is not reported
    return true;
  };
  io.read_text = [] { return translate::clipboard_read_text(); };
  io.take_clipboard = [](std::vector<host::ClipboardFormat> formats) {
    return host::take_clipboard(std::move(formats));
  };
  io.click_at = [](int32_t x, int32_t y) {
    // The click is sent only if the move succeeded; otherwise it would land elsewhere. A failure
    // is logged and the drop goes on.
    if (!platform::move_pointer(x, y) || !platform::click_primary())
      std::fprintf(stderr, "[ghost] the click at %d,%d could not be sent\n", int(x), int(y));
  };
  io.paste = [] {
    if (!platform::send_ctrl_chord(platform::kKeyV)) std::fprintf(stderr, "[ghost] Ctrl+V could not be sent\n");
  };
  io.write_text = [](std::string_view text) { return translate::clipboard_write_text(text); };
  io.empty_clipboard = [] { return translate::clipboard_empty(); };
  io.end = [app](bool dropped) { end_ghost_drag(app, dropped); };
  io.root = [] { return store::dragout_dir(); };
  io.folder_name = [] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Both values come from one clock reading: 1700000000123456789 ns gives 1700000000123 ms and
    // 123456789 ns within the second.
    return drop_folder_name(uint64_t(ns / 1000000), uint32_t(ns % 1000000000), uint32_t(::getpid()));
  };
  return io;
}

// Blocks its thread for the drop's waits, up to 120 + 100 + 50 + 1000 = 1270 ms besides the work
// itself.
Result<void> zq_ghost_drop(host::App app) {
  return ghost_drop_into_target(ghost_payload.get().value_or(std::string()), system_drop_io(app));
}

}  // namespace editor
