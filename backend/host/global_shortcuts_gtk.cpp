// Global shortcuts on X11: passive key grabs on the root window of GDK's own
// connection, and a GDK filter on that window that turns their presses into
// callbacks. Everything here runs on the main thread.
#include <X11/Xlibint.h>  // XESetWireToError
#undef min
#undef max
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "common/text.h"
#include "host/global_shortcuts.h"
#include "host/host.h"

namespace host {

using vorelin::err;
using vorelin::Result;

namespace {

struct Grab {
  std::string accelerator;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  std::vector<unsigned> lock_variants;  // the CapsLock / NumLock combinations grabbed with it
  ShortcutCallback on_press;
  bool down = false;  // pressed and not yet released: the keyboard's repeats are not new presses
};

// Which modifier bits stand for Alt, Super and NumLock on this keyboard.
struct ModifierBits {
  unsigned alt = Mod1Mask, super = Mod4Mask, num_lock = 0;
};

// Main thread only: written by register and unregister, read by the filter.
std::vector<Grab> g_grabs;
ModifierBits g_bits;
bool g_filter_installed = false;

Display* main_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

ModifierBits read_modifier_bits(Display* d) {
  ModifierBits bits;
  bool alt = false, super = false;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return bits;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (!code) continue;
      KeySym sym = XkbKeycodeToKeysym(d, code, 0, 0);
      unsigned bit = 1u << mod;
      if (sym == XK_Num_Lock) bits.num_lock |= bit;
      if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R)) bits.alt = bit, alt = true;
      if (!super && (sym == XK_Super_L || sym == XK_Super_R)) bits.super = bit, super = true;
    }
  }
  XFreeModifiermap(map);
  return bits;
}

// A scoped trap for protocol errors on the main connection: the host's
// process-wide handler would only print them. Reports the first error code.
int g_trapped_error = 0;
Bool trap_wire_error(Display*, XErrorEvent* e, xError*) {
  if (!g_trapped_error) g_trapped_error = e->error_code;
  return False;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : d_(d) {
    XSync(d_, False);
    g_trapped_error = 0;
    for (int code = 1; code < 256; ++code) previous_[code] = XESetWireToError(d_, code, trap_wire_error);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap() { end(); }
  // Waits for the server's answer to everything sent so far; the first error code, 0 for none.
  int end() {
    if (!open_) return g_trapped_error;
    XSync(d_, False);
    for (int code = 1; code < 256; ++code) XESetWireToError(d_, code, previous_[code]);
    open_ = false;
    return g_trapped_error;
  }

 private:
  using Hook = Bool (*)(Display*, XErrorEvent*, xError*);
  Display* d_;
  Hook previous_[256] = {};
  bool open_ = true;
};

std::vector<unsigned> lock_variants(unsigned num_lock) {
  std::vector<unsigned> v = {0, LockMask};
  if (num_lock) {
    v.push_back(num_lock);
    v.push_back(num_lock | LockMask);
  }
  return v;
}

void ungrab(Display* d, const Grab& g) {
  ::Window root = DefaultRootWindow(d);
  for (unsigned v : g.lock_variants) XUngrabKey(d, g.keycode, g.modifiers | v, root);
}

// The press's modifiers without the lock keys and the pointer buttons.
unsigned key_modifiers(unsigned state) {
  return state & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) &
         ~(LockMask | g_bits.num_lock);
}

// Without detectable auto-repeat the keyboard's repeats arrive as a release
// followed by a press of the same key at the same time.
bool release_is_repeat(Display* d, const XKeyEvent& release) {
  if (!XEventsQueued(d, QueuedAfterReading)) return false;
  XEvent next;
  XPeekEvent(d, &next);
  return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
}

GdkFilterReturn on_root_event(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(raw);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = e->xkey;
  if (e->type == KeyRelease) {
    bool ours = false;
    for (Grab& g : g_grabs) {
      if (g.keycode != key.keycode) continue;
      ours = true;
      if (!release_is_repeat(key.display, key)) g.down = false;
    }
    return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }
  unsigned mods = key_modifiers(key.state);
  for (Grab& g : g_grabs) {
    if (g.keycode != key.keycode || g.modifiers != mods) continue;
    if (g.down) return GDK_FILTER_REMOVE;  // held down: a repeat
    g.down = true;
    ShortcutCallback fire = g.on_press;  // the callback may replace the grabs
    if (fire) fire(static_cast<uint32_t>(key.time));
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

void install_filter(Display* d) {
  if (g_filter_installed) return;
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
  g_filter_installed = true;
}

Result<void> register_on_main(const std::string& accelerator, ShortcutCallback on_press) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return parsed.take_error();
  Display* d = main_display();
  if (!d) return err("没有可用的 X 显示，无法注册全局快捷键");
  KeyCode code = XKeysymToKeycode(d, parsed->keysym);
  if (!code) return err(accelerator_unreadable_text(accelerator));
  g_bits = read_modifier_bits(d);
  unsigned mods = (parsed->ctrl ? ControlMask : 0) | (parsed->shift ? ShiftMask : 0) | (parsed->alt ? g_bits.alt : 0) |
                  (parsed->super ? g_bits.super : 0);
  for (const Grab& g : g_grabs)
    if (g.keycode == code && g.modifiers == mods) return err(accelerator_taken_text(accelerator));
  install_filter(d);

  Grab grab{accelerator, code, mods, lock_variants(g_bits.num_lock), std::move(on_press)};
  ::Window root = DefaultRootWindow(d);
  ErrorTrap trap(d);
  for (unsigned v : grab.lock_variants) XGrabKey(d, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
  if (int error = trap.end()) {
    // A variant another program holds: give back the ones we got. Ungrabbing
    // touches only this client's grabs, so theirs stay as they are.
    ErrorTrap release(d);
    ungrab(d, grab);
    release.end();
    if (error == BadAccess) return err(accelerator_taken_text(accelerator));
    char text[128] = {0};
    XGetErrorText(d, error, text, sizeof text - 1);
    return err(vorelin::fill("注册全局快捷键失败：{}（{}）", accelerator, text));
  }
  g_grabs.push_back(std::move(grab));
  return {};
}

}  // namespace

Result<void> global_shortcut_register(const std::string& accelerator, ShortcutCallback on_press) {
  Result<void> r;
  run_on_main([&] { r = register_on_main(accelerator, std::move(on_press)); });
  return r;
}

void global_shortcut_unregister(const std::string& accelerator) {
  run_on_main([&] {
    Display* d = main_display();
    auto it = std::find_if(g_grabs.begin(), g_grabs.end(), [&](const Grab& g) { return g.accelerator == accelerator; });
    if (it == g_grabs.end()) return;
    if (d) {
      ErrorTrap trap(d);
      ungrab(d, *it);
      trap.end();
    }
    g_grabs.erase(it);
  });
}

void global_shortcut_unregister_all() {
  run_on_main([] {
    Display* d = main_display();
    if (d && !g_grabs.empty()) {
      ErrorTrap trap(d);
      for (const Grab& g : g_grabs) ungrab(d, g);
      trap.end();
    }
    g_grabs.clear();
  });
}

std::vector<std::string> global_shortcuts_held() {
  std::vector<std::string> out;
  run_on_main([&] {
    for (const Grab& g : g_grabs) out.push_back(g.accelerator);
  });
  return out;
}

}  // namespace host
