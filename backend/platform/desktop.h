// The desktop as the windows on it make it up: the pointer, the foreground
// window, the window under a point, the stacking order, and what one
// top-level window tells about itself. These back the real-time window
// queries and the drag loops.
//
// Every call here goes through a display connection of the OS layer's own,
// shared under a lock, so any thread may call it; GTK's connection is not
// touched. Window ids are X window ids; a window that is gone, or an id that
// never named one, gives "nothing", never an X error that ends the process.
// Coordinates are physical pixels of the virtual screen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/monitors.h"

namespace platform {

using WindowId = uint64_t;

struct PointerState {
  int32_t x = 0, y = 0;
  bool primary_down = false;  // the left button is held
};

// The pointer's position and the left button; nothing when it cannot be read.
std::optional<PointerState> pointer_state();

// A connection of its own, for a thread that polls the pointer many times
// a second (a drag loop); used by that thread only.
class PointerProbe {
 public:
  virtual ~PointerProbe() = default;
  virtual std::optional<PointerState> read() = 0;
  // Nothing when the display cannot be opened.
  static std::unique_ptr<PointerProbe> open();
};

// The window manager's frame around a client: _NET_FRAME_EXTENTS.
struct FrameExtents {
  int32_t left = 0, right = 0, top = 0, bottom = 0;
};

// What one top-level client window says about itself, read in one go.
struct WindowFacts {
  WindowId id = 0;
  // The root window, or a window typed DESKTOP or DOCK: the desktop's own.
  bool shell = false;
  uint32_t pid = 0;   // _NET_WM_PID, else the X-Resource client id; 0 when unknown
  std::string title;  // _NET_WM_NAME, else WM_NAME; UTF-8, whole
  ScreenArea client;  // the client area on the root
  std::optional<FrameExtents> frame;
  bool mapped = false;          // viewable now
  bool managed = false;         // WM_STATE normal or iconic: shown or minimised by the window manager
  bool iconic = false;          // minimised (WM_STATE iconic)
  bool hidden = false;          // _NET_WM_STATE_HIDDEN, or on another desktop
  bool takes_no_focus = false;  // WM_HINTS input false, or an empty input shape
  bool fullscreen = false;      // _NET_WM_STATE_FULLSCREEN
  bool undecorated = false;     // the client asked for no decorations (_MOTIF_WM_HINTS)
};

// Which facts to read (each costs round trips to the display): the place
// (client area and frame), the state (WM_STATE, _NET_WM_STATE, desktop,
// focus hints, input shape, decorations, window type), the process id, the
// title. Whether the window is viewable is always read.
enum WindowFactParts : unsigned { kFactPlace = 1, kFactState = 2, kFactPid = 4, kFactTitle = 8, kAllFacts = 15 };

// Nothing when the id names no window (any more).
std::optional<WindowFacts> window_facts(WindowId id, unsigned parts = kAllFacts);

// The root window's id.
WindowId root_window();
// The top-level client under the point (the window that carries WM_STATE,
// or the top-level itself when none does); the root window when no window
// lies there. Windows whose input shape leaves the point out do not count.
WindowId client_at(int32_t x, int32_t y);
// _NET_ACTIVE_WINDOW; nothing when no window is active.
std::optional<WindowId> active_window();
// The managed clients, top of the stack first (_NET_CLIENT_LIST_STACKING,
// else the root's children mapped to their clients).
std::vector<WindowId> clients_top_first();
// Asks the window manager to activate the window (raise and focus it), as a
// pager would. False when the request could not be sent.
bool request_activation(WindowId id);
// Brings the window to the front with the keyboard focus: through the window
// manager (request_activation) when it supports _NET_ACTIVE_WINDOW, else
// raised and focused directly. False when the window is gone or the request
// failed.
bool bring_to_foreground(WindowId id);

}  // namespace platform
