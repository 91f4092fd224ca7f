// The desktop queries on X11, over one connection of the OS layer's own.
// Calls on other programs' windows run under the connection's error trap
// (x11_internal.h): a window that vanished gives "nothing".
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/desktop.h"
#include "platform/x11_internal.h"

namespace platform {

namespace {

using x11::reset_trap;
using x11::trapped;

// Desktop's constructor fills this by position, so a field added or moved here needs the same
// change in its list of intern calls.
struct Atoms {
  Atom supported, active, stacking, client_list, pid, net_name, utf8, frame, wm_state, net_state, hidden, fullscreen, type,
      type_desktop, type_dock, desktop, current_desktop, motif;
};

// Owns one connection and what was learned about the server when it opened. Its reads leave
// protocol errors in the calling thread's trap, so a caller that must tell "nothing there" from
// "window gone" asks trapped() afterwards.
class Desktop {
 public:
  static std::unique_ptr<Desktop> open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    return std::unique_ptr<Desktop>(new Desktop(d));
  }
  ~Desktop() { XCloseDisplay(d_); }

  Display* d() const { return d_; }
  ::Window root() const { return root_; }
  bool randr15() const { return randr15_; }
  const Atoms& atoms() const { return a_; }

  // The 32-bit items of a property (as longs), at most `max`; empty when
  // the property is missing, of another type, or the window is gone.
  std::vector<unsigned long> cardinals(::Window w, Atom prop, Atom type, long max = 64) {
    std::vector<unsigned long> out;
    Atom actual;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    // The limit counts four-byte units, so for 32-bit items it equals the number of items. Xlib
    // can return a buffer even when the type differs or there are no items, so it is freed outside
    // the type check.
    if (XGetWindowProperty(d_, w, prop, 0, max, False, type, &actual, &format, &n, &left, &data) == Success && data) {
      if (actual == type && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + n);
      }
      XFree(data);
    }
    return out;
  }

  std::optional<unsigned long> cardinal(::Window w, Atom prop, Atom type) {
    auto v = cardinals(w, prop, type, 1);
    if (v.empty()) return std::nullopt;
    return v[0];
  }

  bool has_property(::Window w, Atom prop) {
    int n = 0;
    Atom* props = XListProperties(d_, w, &n);
    bool found = false;
    for (int i = 0; props && i < n; ++i) found = found || props[i] == prop;
    if (props) XFree(props);
    return found;
  }

  // Reads up to 4096 four-byte units (16384 bytes) of _NET_WM_NAME and falls back to WM_NAME when
  // that is missing, empty or not of the UTF-8 type.
  std::string title(::Window w) {
    Atom actual;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, a_.net_name, 0, 4096, False, a_.utf8, &actual, &format, &n, &left, &data) ==
            Success &&
        data) {
      if (actual == a_.utf8 && format == 8) out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
      if (!out.empty()) return out;
    }
    XTextProperty tp{};
    if (!XGetWMName(d_, w, &tp) || !tp.value) return out;
    if (tp.encoding == a_.utf8 || tp.encoding == XA_STRING) {
      std::string raw(reinterpret_cast<char*>(tp.value), tp.nitems);
      if (tp.encoding == a_.utf8) {
        out = raw;
      } else {  // Latin-1
        for (unsigned char c : raw) {
          if (c < 0x80) {
            out += char(c);
          } else {
            // Latin-1 bytes equal their code points, so one from 0x80 up becomes two UTF-8 bytes:
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
          }
        }
      }
    } else {
      char** list = nullptr;
      int count = 0;
      // Negative results are failures; a positive one counts characters that could not be
      // converted, and the text is still used.
      if (Xutf8TextPropertyToTextList(d_, &tp, &list, &count) >= Success && list) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
      }
    }
    XFree(tp.value);
    return out;
  }

  // The window's own _NET_WM_PID comes first, if it fits a positive signed 32-bit pid. Otherwise
  // the X server is asked which process owns the window's client; 0 means neither knew.
  uint32_t pid_of(::Window w) {
    if (auto p = cardinal(w, a_.pid, XA_CARDINAL); p && *p > 0 && *p <= 0x7fffffff) return uint32_t(*p);
    if (!xres_) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    uint32_t pid = 0;
    if (XResQueryClientIds(d_, 1, &spec, &n, &ids) == Success && ids) {
      for (long i = 0; i < n; ++i) {
        if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
        pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = uint32_t(p);
      }
      XResClientIdsDestroy(n, ids);
    }
    return pid;
  }

  bool empty_input_shape(::Window w) {
    if (!shape_input_) return false;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    // A failed request also leaves count at 0, so the trap decides whether the shape is really
    // empty. An error caught earlier since the last reset gives false too.
    return !trapped() && count == 0;
  }

  // The window itself when it carries WM_STATE, else its first descendant
  // that does (a window manager's frame holds the client), else itself.
  ::Window client_of(::Window top) {
    // Breadth first, so a shallower match wins over a deeper one. Windows at depth 4 are still
    // tested but not expanded, which limits the round trips.
    std::deque<std::pair<::Window, int>> queue{{top, 0}};
    while (!queue.empty()) {
      auto [w, depth] = queue.front();
      queue.pop_front();
      if (has_property(w, a_.wm_state)) return w;
      if (depth >= 4) continue;
      ::Window r = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &r, &parent, &children, &n)) continue;
      // XQueryTree lists children bottom to top; walking backwards queues the topmost first, so it
      // wins among siblings.
      for (unsigned i = n; i > 0; --i) queue.emplace_back(children[i - 1], depth + 1);
      if (children) XFree(children);
    }
    return top;
  }

 private:
  explicit Desktop(Display* d) : d_(d) {
    // Comes before the first request, so that an error during set-up does not reach Xlib's default
    // handler, which ends the process.
    x11::route_errors_to_trap(d_);
    root_ = DefaultRootWindow(d_);
    auto intern = [&](const char* name) { return XInternAtom(d_, name, False); };
    a_ = Atoms{intern("_NET_SUPPORTED"),
               intern("_NET_ACTIVE_WINDOW"),
               intern("_NET_CLIENT_LIST_STACKING"),
               intern("_NET_CLIENT_LIST"),
               intern("_NET_WM_PID"),
               intern("_NET_WM_NAME"),
               intern("UTF8_STRING"),
               intern("_NET_FRAME_EXTENTS"),
               intern("WM_STATE"),
               intern("_NET_WM_STATE"),
               intern("_NET_WM_STATE_HIDDEN"),
               intern("_NET_WM_STATE_FULLSCREEN"),
               intern("_NET_WM_WINDOW_TYPE"),
               intern("_NET_WM_WINDOW_TYPE_DESKTOP"),
               intern("_NET_WM_WINDOW_TYPE_DOCK"),
               intern("_NET_WM_DESKTOP"),
               intern("_NET_CURRENT_DESKTOP"),
               intern("_MOTIF_WM_HINTS")};
    int ev = 0, er = 0, major = 0, minor = 0;
    // Each flag needs the version that brought its feature: monitors in RandR 1.5, client ids in
    // XRes 1.2, input shapes in Shape 1.1. RandR 1.4 gives false here, 1.5 and 2.0 give true.
    randr15_ = XRRQueryExtension(d_, &ev, &er) && XRRQueryVersion(d_, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
    major = 1, minor = 2;
    xres_ = XResQueryExtension(d_, &ev, &er) && XResQueryVersion(d_, &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 2));
    shape_input_ = XShapeQueryExtension(d_, &ev, &er) && XShapeQueryVersion(d_, &major, &minor) &&
                   (major > 1 || (major == 1 && minor >= 1));
  }

  Display* d_;
  ::Window root_ = 0;
  Atoms a_{};
  bool randr15_ = false;
  bool xres_ = false;
  bool shape_input_ = false;
};

std::mutex g_mu;
Desktop* g_desktop = nullptr;  // opened on first use, kept for the process

// Runs fn(desktop) under the lock with a fresh trap; `fallback` when the
// display cannot be opened.
template <class T, class F>
T with_desktop(T fallback, F fn) {
  // The mutex is not recursive: fn must work on the Desktop it gets and not call a public function
  // that comes back here, or the thread locks itself out.
  std::lock_guard lock(g_mu);
  // A failed open is not remembered, so the next call tries again.
  if (!g_desktop) g_desktop = Desktop::open().release();
  if (!g_desktop) return fallback;
  // The trap belongs to the thread, not the connection; an error left by work on another display
  // would otherwise be taken for fn's own.
  reset_trap();
  return fn(*g_desktop);
}

std::optional<PointerState> query_pointer(Display* d, ::Window root) {
  ::Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return PointerState{rx, ry, (mask & Button1Mask) != 0};
}

// Owns a connection apart from g_desktop, so read() takes no lock and does not wait for the other
// queries. One thread at a time may use a probe.
class X11PointerProbe : public PointerProbe {
 public:
  explicit X11PointerProbe(Display* d) : d_(d) { x11::route_errors_to_trap(d_); }
  ~X11PointerProbe() override { XCloseDisplay(d_); }
  std::optional<PointerState> read() override { return query_pointer(d_, DefaultRootWindow(d_)); }

 private:
  Display* d_;
};

}  // namespace

std::optional<PointerState> pointer_state() {
  return with_desktop<std::optional<PointerState>>(std::nullopt,
                                                   [](Desktop& x) { return query_pointer(x.d(), x.root()); });
}

std::unique_ptr<PointerProbe> PointerProbe::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11PointerProbe>(d);
}

vorelin::Result<std::vector<ScreenArea>> list_monitors() {
  return with_desktop<vorelin::Result<std::vector<ScreenArea>>>(vorelin::err("打开显示失败"), [](Desktop& x) {
    auto r = x11::read_monitors(x.d(), x.root(), x.randr15());
    // An error from RandR fails the whole call, even if read_monitors then fell back to the root
    // size and returned a list.
    if (auto e = trapped()) return vorelin::Result<std::vector<ScreenArea>>(vorelin::err(x11::error_text(x.d(), *e)));
    return r;
  });
}

WindowId root_window() {
  return with_desktop<WindowId>(0, [](Desktop& x) { return WindowId(x.root()); });
}

std::optional<WindowFacts> window_facts(WindowId id, unsigned parts) {
  // X ids are 32 bits on the wire; a wider value would be cut down and name another window, as
  // 0x100000001 would become 1.
  if (id == 0 || id > 0xffffffffu) return std::nullopt;
  return with_desktop<std::optional<WindowFacts>>(std::nullopt, [id, parts](Desktop& x) -> std::optional<WindowFacts> {
    Display* d = x.d();
    const Atoms& a = x.atoms();
    ::Window w = ::Window(id);
    XWindowAttributes attr;
    if (!XGetWindowAttributes(d, w, &attr) || trapped()) return std::nullopt;
    WindowFacts f;
    f.id = id;
    // IsViewable also requires mapped ancestors, so a mapped client inside an unmapped frame
    // counts as unmapped.
    f.mapped = attr.map_state == IsViewable;
    // The root is answered from its attributes alone, whatever `parts` asks for.
    if (w == x.root()) {
      f.shell = true;
      f.client = ScreenArea{0, 0, uint32_t(attr.width), uint32_t(attr.height)};
      return f;
    }
    if (parts & kFactPlace) {
      int rx = 0, ry = 0;
      ::Window child = 0;
      // attr.x and attr.y are relative to the parent, often a window manager's frame, so the
      // window's own origin is translated to root coordinates instead.
      if (!XTranslateCoordinates(d, w, x.root(), 0, 0, &rx, &ry, &child) || trapped()) return std::nullopt;
      f.client = ScreenArea{rx, ry, uint32_t(std::max(0, attr.width)), uint32_t(std::max(0, attr.height))};
      auto extents = x.cardinals(w, a.frame, XA_CARDINAL, 4);
      if (extents.size() == 4)
        f.frame = FrameExtents{int32_t(extents[0]), int32_t(extents[1]), int32_t(extents[2]), int32_t(extents[3])};
    }
    if (parts & kFactState) {
      for (unsigned long t : x.cardinals(w, a.type, XA_ATOM))
        if (t == a.type_desktop || t == a.type_dock) f.shell = true;
      auto wm_state = x.cardinals(w, a.wm_state, a.wm_state, 2);
      f.iconic = !wm_state.empty() && wm_state[0] == IconicState;
      f.managed = !wm_state.empty() && (wm_state[0] == NormalState || wm_state[0] == IconicState);
      for (unsigned long st : x.cardinals(w, a.net_state, XA_ATOM)) {
        if (st == a.hidden) f.hidden = true;
        if (st == a.fullscreen) f.fullscreen = true;
      }
      if (auto desk = x.cardinal(w, a.desktop, XA_CARDINAL); desk && *desk != 0xffffffffu) {
        // A window on desktop 2 while the root reports desktop 0 is marked hidden, even without
        // the hidden state above.
        auto current = x.cardinal(x.root(), a.current_desktop, XA_CARDINAL);
        if (current && *current != *desk) f.hidden = true;
      }
      if (XWMHints* hints = XGetWMHints(d, w)) {
        if ((hints->flags & InputHint) && !hints->input) f.takes_no_focus = true;
        XFree(hints);
      }
      if (!f.takes_no_focus) f.takes_no_focus = x.empty_input_shape(w);
      auto motif = x.cardinals(w, a.motif, a.motif, 5);
      // The third item counts only when the flags in the first contain 2: the items 2, 0, 0 mean
      // undecorated, 0, 0, 0 do not.
      f.undecorated = motif.size() >= 3 && (motif[0] & 2) && motif[2] == 0;
    }
    if (parts & kFactPid) f.pid = x.pid_of(w);
    if (parts & kFactTitle) f.title = x.title(w);
    // An error in the reads above does not by itself void the answer. The trap keeps only the
    // first error, so it is reset before the window is probed again; if the window still exists,
    // failed reads simply keep their defaults.
    if (trapped()) {
      // It went away while we read it; only a live window is worth an answer.
      reset_trap();
      XGetWindowAttributes(d, w, &attr);
      if (trapped()) return std::nullopt;
    }
    return f;
  });
}

WindowId client_at(int32_t px, int32_t py) {
  return with_desktop<WindowId>(0, [px, py](Desktop& x) -> WindowId {
    int dx = 0, dy = 0;
    ::Window child = 0;
    // Translating from root to root leaves the point alone; the call is made for `child`, the
    // mapped top-level window under it. Bare desktop has no child and gives the root.
    if (!XTranslateCoordinates(x.d(), x.root(), x.root(), px, py, &dx, &dy, &child) || !child || trapped())
      return x.root();
    ::Window c = x.client_of(child);
    // If a window vanished during the search, its result is not used and the top-level window
    // stands in.
    return trapped() ? WindowId(child) : WindowId(c);
  });
}

std::optional<WindowId> active_window() {
  return with_desktop<std::optional<WindowId>>(std::nullopt, [](Desktop& x) -> std::optional<WindowId> {
    auto v = x.cardinal(x.root(), x.atoms().active, XA_WINDOW);
    if (!v || *v == 0) return std::nullopt;
    return WindowId(*v);
  });
}

std::vector<WindowId> clients_top_first() {
  return with_desktop<std::vector<WindowId>>({}, [](Desktop& x) {
    std::vector<WindowId> out;
    auto stack = x.cardinals(x.root(), x.atoms().stacking, XA_WINDOW, 4096);
    if (!stack.empty()) {
      // The property lists windows bottom to top, hence the reverse walk.
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) out.push_back(WindowId(*it));
      return out;
    }
    ::Window r = 0, parent = 0, *children = nullptr;
    // Without a stacking list the root's children are used, also from the top down. These can
    // include unmapped windows and ones without WM_STATE, which client_of returns as they are.
    unsigned n = 0;
    if (!XQueryTree(x.d(), x.root(), &r, &parent, &children, &n)) return out;
    std::vector<::Window> tops(children, children + n);
    if (children) XFree(children);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      // Reset for each window, so that one that vanished drops only itself and not those after it.
      reset_trap();
      ::Window c = x.client_of(*it);
      if (!trapped()) out.push_back(WindowId(c));
    }
    return out;
  });
}

namespace {

// Runs inside with_desktop, which has reset the trap. True means the message went out without an
// error, not that the window became active.
bool send_activation(Desktop& x, WindowId id) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = ::Window(id);
    e.xclient.message_type = x.atoms().active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager obeys without second thoughts
    e.xclient.data.l[1] = CurrentTime;
    // The message names the window but goes to the root with the substructure masks, which is
    // where a window manager listens for such requests.
    Status sent = XSendEvent(x.d(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // Requests are buffered and errors arrive later; without this round trip trapped() would be
    // asked too early.
    XSync(x.d(), False);
    return sent != 0 && !trapped();
}

}  // namespace

// Sends without looking whether _NET_SUPPORTED lists the request, unlike bring_to_foreground.
bool request_activation(WindowId id) {
  if (id == 0 || id > 0xffffffffu) return false;
  return with_desktop<bool>(false, [id](Desktop& x) { return send_activation(x, id); });
}

bool bring_to_foreground(WindowId id) {
  if (id == 0 || id > 0xffffffffu) return false;
  return with_desktop<bool>(false, [id](Desktop& x) {
    auto supported = x.cardinals(x.root(), x.atoms().supported, XA_ATOM, 1024);
    bool wm_activates = std::find(supported.begin(), supported.end(), x.atoms().active) != supported.end();
    if (wm_activates) return send_activation(x, id);
    // No window manager that takes the request: raise and focus it ourselves.
    XRaiseWindow(x.d(), ::Window(id));
    // The server refuses focus for a window that is not viewable. That error makes the result
    // false, though the raise may already have taken effect.
    XSetInputFocus(x.d(), ::Window(id), RevertToParent, CurrentTime);
    XSync(x.d(), False);
    return !trapped();
  });
}

}  // namespace platform
