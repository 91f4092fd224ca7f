// Screen capture on X11: connections of our own, MIT-SHM images per RandR
// monitor, XDamage for the change record, XGetImage on the root window for
// the plain copy, and XComposite to see beneath our excluded windows.
//
// Every connection opened here routes its protocol errors into the trap of
// x11_internal.h, so an error on a foreign window never ends the process.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "common/text.h"
#include "platform/cover_plan.h"
#include "platform/screen_capture.h"
#include "platform/x11_internal.h"

namespace platform {

using vorelin::err;
using vorelin::fill;
using vorelin::Result;

namespace {

using x11::reset_trap;
using x11::trapped;

std::string x_error_text(Display* d, const XErrorEvent& e) { return x11::error_text(d, e); }

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

PixelLayout layout_of(const XImage* img, const Visual* fallback) {
  PixelLayout l;
  l.bits_per_pixel = static_cast<uint32_t>(img->bits_per_pixel);
  l.red_mask = static_cast<uint32_t>(img->red_mask);
  l.green_mask = static_cast<uint32_t>(img->green_mask);
  l.blue_mask = static_cast<uint32_t>(img->blue_mask);
  // Images of pixmaps carry no masks; they share the screen's visual.
  if (!l.red_mask && !l.green_mask && !l.blue_mask && fallback) {
    l.red_mask = static_cast<uint32_t>(fallback->red_mask);
    l.green_mask = static_cast<uint32_t>(fallback->green_mask);
    l.blue_mask = static_cast<uint32_t>(fallback->blue_mask);
  }
  l.msb_first = img->byte_order == MSBFirst;
  return l;
}

// Writes the image's pixels into a BGRA frame of width fw whose top-left is
// (fx, fy) on the screen; the image shows `area` of the screen. False when
// the image's pixel layout cannot be read.
bool paste_image(const XImage* img, const Visual* visual, const Box& area, uint8_t* frame, int64_t fx, int64_t fy,
                 uint32_t fw) {
  PixelLayout l = layout_of(img, visual);
  if (!layout_supported(l)) return false;
  for (int64_t r = 0; r < area.h; ++r) {
    const auto* src = reinterpret_cast<const uint8_t*>(img->data) + r * img->bytes_per_line;
    uint8_t* dst = frame + ((area.y - fy + r) * int64_t(fw) + (area.x - fx)) * 4;
    convert_to_bgra(src, l, size_t(area.w), dst);
  }
  return true;
}

void fill_black(const Box& area, uint8_t* frame, int64_t fx, int64_t fy, uint32_t fw) {
  for (int64_t r = 0; r < area.h; ++r) {
    uint8_t* dst = frame + ((area.y - fy + r) * int64_t(fw) + (area.x - fx)) * 4;
    for (int64_t c = 0; c < area.w; ++c) {
      dst[c * 4 + 0] = dst[c * 4 + 1] = dst[c * 4 + 2] = 0;
      dst[c * 4 + 3] = 255;
    }
  }
}

// ---------------------------------------------------------------- a connection

class XConnection {
 public:
  static Result<std::unique_ptr<XConnection>> open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      const char* name = std::getenv("DISPLAY");
      return err(fill("打开显示 {} 失败", name ? name : "(DISPLAY 未设置)"));
    }
    auto c = std::unique_ptr<XConnection>(new XConnection(d));
    c->probe();
    return c;
  }

  ~XConnection() {
    drop_piece_shm();
    if (region_) XFixesDestroyRegion(d_, region_);
    if (damage_) XDamageDestroy(d_, damage_);
    XCloseDisplay(d_);
  }

  Display* display() const { return d_; }
  ::Window root() const { return root_; }
  Visual* visual() const { return visual_; }
  int depth() const { return depth_; }
  bool has_shm() const { return shm_; }

  // The root's size; while the stack is watched, asked again only after the
  // display reported a change of it.
  Box root_box() {
    if (watching_ && root_box_) return *root_box_;
    ScreenArea r = x11::root_area(d_, root_);
    Box b{0, 0, int64_t(r.width), int64_t(r.height)};
    if (watching_ && !b.empty()) root_box_ = b;
    return b;
  }

  // The monitors, read again only after the display reported a change of
  // its layout.
  Result<std::vector<ScreenArea>> monitors() {
    read_events();
    if (!monitors_.empty() && !layout_changed_) return monitors_;
    layout_changed_ = false;
    auto out = x11::read_monitors(d_, root_, randr15_);
    if (!out) return out;
    monitors_ = *out;
    return out;
  }

  // The damage record, read and emptied with one round trip on every call:
  // waiting for the display's notice instead could miss a change drawn just
  // before a request whose notice is still on its way.
  ScreenChanges take_changes() {
    ScreenChanges c;
    read_events();
    if (!damage_) return c;
    c.everything = false;
    XDamageSubtract(d_, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d_, region_, &n);
    if (!rects) {
      c.everything = true;
      return c;
    }
    for (int i = 0; i < n; ++i) c.areas.push_back(ScreenArea{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    XFree(rects);
    return c;
  }

  bool hide_excluded(uint8_t* frame, int32_t x, int32_t y, uint32_t w, uint32_t h);

 private:
  explicit XConnection(Display* d) : d_(d) {
    x11::route_errors_to_trap(d_);
    int screen = DefaultScreen(d_);
    root_ = RootWindow(d_, screen);
    visual_ = DefaultVisual(d_, screen);
    depth_ = DefaultDepth(d_, screen);
  }

  // Takes in what the display sent: monitor-layout notices and changes of the
  // top-level windows (damage notices are only dropped; take_changes asks for
  // the record itself).
  void read_events() {
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (randr15_ && (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify)) {
        layout_changed_ = true;
        root_box_.reset();
      }
      switch (ev.type) {
        case CreateNotify:
        case DestroyNotify:
        case MapNotify:
        case UnmapNotify:
        case ReparentNotify:
        case ConfigureNotify:
        case GravityNotify:
        case CirculateNotify:
          stack_.valid = false;
          if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) root_box_.reset();
          break;
        default:
          break;
      }
    }
  }

  void probe() {
    int ev, er, major = 0, minor = 0;
    Bool pixmaps;
    shm_ = XShmQueryExtension(d_) && XShmQueryVersion(d_, &major, &minor, &pixmaps);
    randr15_ = XRRQueryExtension(d_, &randr_event_, &er) && XRRQueryVersion(d_, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
    if (randr15_)
      XRRSelectInput(d_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    major = 5, minor = 0;
    bool fixes = XFixesQueryExtension(d_, &ev, &er) && XFixesQueryVersion(d_, &major, &minor) && major >= 2;
    major = 1, minor = 1;
    if (fixes && XDamageQueryExtension(d_, &damage_event_, &er) && XDamageQueryVersion(d_, &major, &minor)) {
      reset_trap();
      damage_ = XDamageCreate(d_, root_, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(d_, nullptr, 0);
      XSync(d_, False);
      if (trapped()) {
        if (region_) XFixesDestroyRegion(d_, region_);
        if (damage_) XDamageDestroy(d_, damage_);
        damage_ = 0;
        region_ = 0;
      }
    }
    major = 0, minor = 4;
    composite_ = XCompositeQueryExtension(d_, &ev, &er) && XCompositeQueryVersion(d_, &major, &minor) &&
                 (major > 0 || minor >= 2);
  }

  // Notices of the top-level windows (and of the root's size) keep the
  // stacking snapshot of hide_excluded current without asking each time.
  // They are asked for only while our excluded windows exist: nothing reads
  // this connection between captures, and the display would keep every
  // notice for us meanwhile.
  void watch_stack(bool on) {
    if (on == watching_) return;
    XSelectInput(d_, root_, on ? StructureNotifyMask | SubstructureNotifyMask : NoEventMask);
    XFlush(d_);
    watching_ = on;
    stack_.valid = false;
    root_box_.reset();
  }

  // The top-level windows as hide_excluded needs them: which hold our
  // excluded windows and where, and the whole stacking order. Taken anew
  // after any notice of a top-level window or a change of the excluded set.
  struct Top {
    ::Window id;
    Box inside;
    Visual* visual;
    int depth;
  };
  struct StackSnapshot {
    bool valid = false;
    std::vector<uint64_t> ids;        // the excluded windows it was taken for, sorted
    std::vector<Box> excluded_boxes;  // viewable top-levels holding them, borders included
    std::vector<Top> tops;            // viewable top-levels, top of the stack first
    std::vector<CoverLayer> layers;   // the same, for plan_cover
  };
  void take_stack(const std::vector<uint64_t>& ids);

  // The pieces beneath our excluded windows are read through a shared-memory
  // segment of their own, grown as needed: a whole viewport's piece would
  // otherwise cross the socket on every capture. `shared` tells the caller
  // the image's data is the segment's (not to be freed with the image).
  XImage* read_piece(const Top& t, const Box& area, bool& shared);
  bool grow_piece_shm(size_t bytes);
  void drop_piece_shm();
  XShmSegmentInfo piece_shm_{};
  size_t piece_shm_bytes_ = 0;
  bool piece_shm_failed_ = false;

  // The top-level window (a child of the root) that holds `w`, or 0 when
  // `w` is gone.
  ::Window top_level_of(::Window w) {
    for (int depth = 0; depth < 32; ++depth) {
      ::Window r = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &r, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root_ || parent == 0) return w;
      w = parent;
    }
    return 0;
  }

  // What lies beneath every window: the root's wallpaper when one is set,
  // else black.
  void paint_background(const Box& area, uint8_t* frame, int64_t fx, int64_t fy, uint32_t fw) {
    Atom prop = XInternAtom(d_, "_XROOTPMAP_ID", True);
    Pixmap pm = 0;
    if (prop != None) {
      Atom type;
      int format;
      unsigned long n = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, root_, prop, 0, 1, False, XA_PIXMAP, &type, &format, &n, &left, &data) == Success &&
          data) {
        if (type == XA_PIXMAP && format == 32 && n == 1) pm = *reinterpret_cast<Pixmap*>(data);
        XFree(data);
      }
    }
    if (pm) {
      reset_trap();
      XImage* img = XGetImage(d_, pm, int(area.x), int(area.y), unsigned(area.w), unsigned(area.h), AllPlanes, ZPixmap);
      if (img) {
        bool ok = paste_image(img, visual_, area, frame, fx, fy, fw);
        XDestroyImage(img);
        if (ok) return;
      }
    }
    fill_black(area, frame, fx, fy, fw);
  }

  Display* d_;
  ::Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  bool shm_ = false;
  bool randr15_ = false;
  bool composite_ = false;
  bool redirected_ = false;
  bool warned_no_composite_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  int randr_event_ = 0;
  bool layout_changed_ = true;  // the monitors must be read again
  std::vector<ScreenArea> monitors_;
  bool watching_ = false;  // the root's structure notices are selected
  std::optional<Box> root_box_;
  StackSnapshot stack_;
};

void XConnection::take_stack(const std::vector<uint64_t>& ids) {
  // Watched before asking, and cleared first: a notice of a change made while
  // we ask makes the next call ask again.
  watch_stack(true);
  stack_ = StackSnapshot{};
  stack_.ids = ids;
  reset_trap();
  std::set<::Window> excluded_tops;
  for (uint64_t id : ids) {
    ::Window top = top_level_of(::Window(id));
    if (!top) {
      set_capture_excluded(id, false);  // destroyed: forget it
      continue;
    }
    excluded_tops.insert(top);
    XWindowAttributes a;
    if (XGetWindowAttributes(d_, top, &a) && a.map_state == IsViewable)
      stack_.excluded_boxes.push_back(Box{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width});
  }
  ::Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d_, root_, &r, &parent, &children, &n)) return;
  for (unsigned i = n; i > 0; --i) {  // top of the stack first
    ::Window c = children[i - 1];
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, c, &a)) continue;
    if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
    Box inside{a.x + a.border_width, a.y + a.border_width, a.width, a.height};
    stack_.tops.push_back(Top{c, inside, a.visual, a.depth});
    stack_.layers.push_back(CoverLayer{inside, excluded_tops.count(c) > 0});
  }
  if (children) XFree(children);
  stack_.valid = true;
}

bool XConnection::hide_excluded(uint8_t* frame, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  std::vector<uint64_t> ids = capture_excluded_windows();
  if (ids.empty()) {
    watch_stack(false);
    if (redirected_) {
      XCompositeUnredirectSubwindows(d_, root_, CompositeRedirectAutomatic);
      redirected_ = false;
    }
    return false;
  }
  std::sort(ids.begin(), ids.end());
  const Box target{x, y, w, h};
  // One round trip brings every notice of what changed before this capture;
  // only then is the snapshot of the window stack trusted.
  XSync(d_, False);
  read_events();
  if (!stack_.valid || stack_.ids != ids) take_stack(ids);

  // Does any of our excluded windows show inside the target at all?
  bool touches = false;
  for (const Box& b : stack_.excluded_boxes)
    if (!intersect(target, b).empty()) touches = true;
  if (!touches) return false;
  if (!composite_) {
    if (!warned_no_composite_) std::fprintf(stderr, "[capture] no XComposite: excluded windows stay visible\n");
    warned_no_composite_ = true;
    return false;
  }
  if (!redirected_) {
    // Automatic redirection keeps every top-level window's content in a
    // pixmap of its own, also where another window covers it.
    reset_trap();
    XCompositeRedirectSubwindows(d_, root_, CompositeRedirectAutomatic);
    XSync(d_, False);
    redirected_ = !trapped();
    if (!redirected_) return false;
  }
  const std::vector<Top>& tops = stack_.tops;
  const std::vector<CoverLayer>& layers = stack_.layers;

  CoverPlan plan = plan_cover(target, layers);
  if (!plan.needed) return false;
  Box screen = root_box();
  for (auto& piece : plan.pieces) {
    Box area = intersect(piece.area, screen);
    if (area.empty()) continue;
    const Top& t = tops[piece.layer];
    bool shared = false;
    XImage* img = read_piece(t, area, shared);
    if (!img) {
      fill_black(area, frame, x, y, w);  // gone meanwhile; never show ours
      continue;
    }
    if (!paste_image(img, t.visual, area, frame, x, y, w)) fill_black(area, frame, x, y, w);
    if (shared) img->data = nullptr;
    XDestroyImage(img);
  }
  for (auto& b : plan.background) {
    Box area = intersect(b, screen);
    if (!area.empty()) paint_background(area, frame, x, y, w);
  }
  return true;
}

XImage* XConnection::read_piece(const Top& t, const Box& area, bool& shared) {
  const int px = int(area.x - t.inside.x), py = int(area.y - t.inside.y);
  shared = false;
  if (shm_ && !piece_shm_failed_ && t.depth == depth_) {
    XImage* img = XShmCreateImage(d_, t.visual, unsigned(t.depth), ZPixmap, nullptr, &piece_shm_, unsigned(area.w),
                                  unsigned(area.h));
    if (img) {
      const size_t need = size_t(img->bytes_per_line) * size_t(img->height);
      if (need <= piece_shm_bytes_ || grow_piece_shm(need)) {
        img->data = piece_shm_.shmaddr;
        reset_trap();
        if (XShmGetImage(d_, t.id, img, px, py, AllPlanes) && !trapped()) {
          shared = true;
          return img;
        }
      }
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
  reset_trap();
  return XGetImage(d_, t.id, px, py, unsigned(area.w), unsigned(area.h), AllPlanes, ZPixmap);
}

bool XConnection::grow_piece_shm(size_t bytes) {
  drop_piece_shm();
  bytes = (bytes + 65535) / 65536 * 65536;
  piece_shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (piece_shm_.shmid < 0) {
    piece_shm_failed_ = true;
    return false;
  }
  piece_shm_.shmaddr = static_cast<char*>(shmat(piece_shm_.shmid, nullptr, 0));
  // marked for removal at once: the segment goes with its last user
  shmctl(piece_shm_.shmid, IPC_RMID, nullptr);
  if (piece_shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    piece_shm_ = XShmSegmentInfo{};
    piece_shm_failed_ = true;
    return false;
  }
  piece_shm_.readOnly = False;
  reset_trap();
  XShmAttach(d_, &piece_shm_);
  XSync(d_, False);
  if (trapped()) {
    shmdt(piece_shm_.shmaddr);
    piece_shm_ = XShmSegmentInfo{};
    piece_shm_failed_ = true;
    return false;
  }
  piece_shm_bytes_ = bytes;
  return true;
}

void XConnection::drop_piece_shm() {
  if (!piece_shm_bytes_) return;
  XShmDetach(d_, &piece_shm_);
  XSync(d_, False);
  shmdt(piece_shm_.shmaddr);
  piece_shm_ = XShmSegmentInfo{};
  piece_shm_bytes_ = 0;
}

// ---------------------------------------------------------------- the capture thread's connection

class ShmMonitorImage : public MonitorImage {
 public:
  static Result<std::unique_ptr<MonitorImage>> open(XConnection& c, const ScreenArea& area) {
    if (env_on("VORELIN_CAPTURE_NO_SHM")) return err("MIT-SHM 已关闭（VORELIN_CAPTURE_NO_SHM）");
    if (!c.has_shm()) return err("MIT-SHM 不可用");
    auto m = std::unique_ptr<ShmMonitorImage>(new ShmMonitorImage(c, area));
    if (auto r = m->attach(); !r) return r.take_error();
    return std::unique_ptr<MonitorImage>(std::move(m));
  }

  ~ShmMonitorImage() override {
    Display* d = c_.display();
    if (attached_) {
      XShmDetach(d, &info_);
      XSync(d, False);
    }
    if (img_) {
      img_->data = nullptr;
      XDestroyImage(img_);
    }
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }

  const ScreenArea& area() const override { return area_; }
  const PixelLayout& layout() const override { return layout_; }

  Result<ImageView> grab() override {
    if (auto r = read_into(img_, area_.left, area_.top); !r) return r.take_error();
    return view();
  }

  // A part goes through the scratch image after the kept one in the same
  // segment (the server writes a part's rows packed), then into place.
  Result<ImageView> grab_part(const ScreenArea& part) override {
    Display* d = c_.display();
    const int64_t px = int64_t(part.left) - area_.left, py = int64_t(part.top) - area_.top;
    const size_t bpp = size_t(img_->bits_per_pixel / 8);
    if (px < 0 || py < 0 || px + part.width > area_.width || py + part.height > area_.height || part.width == 0 ||
        part.height == 0 || size_t(part.width) * part.height * bpp > scratch_bytes_)
      return grab();
    XImage* scratch = XShmCreateImage(d, c_.visual(), unsigned(c_.depth()), ZPixmap, info_.shmaddr + image_bytes_,
                                      &info_, part.width, part.height);
    if (!scratch) return grab();
    auto r = read_into(scratch, part.left, part.top);
    if (r) {
      const size_t row = size_t(part.width) * bpp;
      for (uint32_t y = 0; y < part.height; ++y)
        std::memcpy(img_->data + size_t(py + y) * img_->bytes_per_line + size_t(px) * bpp,
                    scratch->data + size_t(y) * scratch->bytes_per_line, row);
    }
    scratch->data = nullptr;
    XDestroyImage(scratch);
    if (!r) return r.take_error();
    return view();
  }

 private:
  ShmMonitorImage(XConnection& c, const ScreenArea& area) : c_(c), area_(area) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }

  Result<void> read_into(XImage* img, int32_t x, int32_t y) {
    Display* d = c_.display();
    reset_trap();
    if (!XShmGetImage(d, c_.root(), img, x, y, AllPlanes)) {
      auto e = trapped();
      // BadMatch: the area no longer lies inside the screen.
      if (e && e->error_code == BadMatch) return err("ACCESS_LOST_REBUILD");
      return err(fill("XShmGetImage: {}", e ? x_error_text(d, *e) : std::string("失败")));
    }
    return {};
  }

  ImageView view() const {
    return ImageView{reinterpret_cast<const uint8_t*>(img_->data), area_.width, area_.height,
                     size_t(img_->bytes_per_line), layout_};
  }

  Result<void> attach() {
    Display* d = c_.display();
    img_ = XShmCreateImage(d, c_.visual(), unsigned(c_.depth()), ZPixmap, nullptr, &info_, area_.width, area_.height);
    if (!img_) return err("XShmCreateImage 失败");
    layout_ = layout_of(img_, c_.visual());
    // The kept image, then a scratch area a quarter of its size for parts.
    image_bytes_ = size_t(img_->bytes_per_line) * size_t(img_->height);
    scratch_bytes_ = (image_bytes_ / 4 + 63) / 64 * 64;
    size_t bytes = image_bytes_ + scratch_bytes_;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return err(fill("shmget: {}", vorelin::os_error_text(errno)));
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      img_->data = nullptr;
      return err(fill("shmat: {}", vorelin::os_error_text(errno)));
    }
    info_.readOnly = False;
    reset_trap();
    XShmAttach(d, &info_);
    XSync(d, False);
    // Marked for removal now, so the segment goes with the last user even
    // when the process ends abruptly.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    if (auto e = trapped()) return err(fill("XShmAttach: {}", x_error_text(d, *e)));
    attached_ = true;
    return {};
  }

  XConnection& c_;
  ScreenArea area_;
  PixelLayout layout_;
  XImage* img_ = nullptr;
  size_t image_bytes_ = 0, scratch_bytes_ = 0;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  bool removed_ = false;
};

class X11ScreenConnection : public ScreenConnection {
 public:
  explicit X11ScreenConnection(std::unique_ptr<XConnection> c) : c_(std::move(c)) {}

  Result<std::vector<ScreenArea>> monitors() override { return c_->monitors(); }
  Result<std::unique_ptr<MonitorImage>> open_monitor(const ScreenArea& area) override {
    return ShmMonitorImage::open(*c_, area);
  }
  ScreenChanges take_changes() override { return c_->take_changes(); }
  bool hide_excluded(uint8_t* bgra, int32_t x, int32_t y, uint32_t w, uint32_t h) override {
    return c_->hide_excluded(bgra, x, y, w, h);
  }

 private:
  std::unique_ptr<XConnection> c_;
};

// ---------------------------------------------------------------- the exclusion registry

std::mutex g_excluded_mu;
std::set<uint64_t> g_excluded;

}  // namespace

Result<std::unique_ptr<ScreenConnection>> open_screen_connection() {
  auto c = XConnection::open();
  if (!c) return c.take_error();
  return std::unique_ptr<ScreenConnection>(new X11ScreenConnection(std::move(*c)));
}

Result<PixelBytes> copy_screen_rect(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // The plain copy keeps a connection of its own, apart from the capture
  // thread's, so that one stuck connection does not take both paths down.
  static std::unique_ptr<XConnection> conn;
  if (!conn) {
    auto c = XConnection::open();
    if (!c) return err(fill("连接屏幕失败: {}", c.error()));
    conn = std::move(*c);
  }
  PixelBytes frame;
  try {
    frame.assign(size_t(w) * size_t(h) * 4, 0);
  } catch (const std::bad_alloc&) {
    return err("创建位图失败");
  }
  for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
  Display* d = conn->display();
  Box area = intersect(Box{x, y, w, h}, conn->root_box());
  if (!area.empty()) {
    reset_trap();
    XImage* img =
        XGetImage(d, conn->root(), int(area.x), int(area.y), unsigned(area.w), unsigned(area.h), AllPlanes, ZPixmap);
    if (!img) {
      auto e = trapped();
      return err(fill("抓屏失败（XGetImage）: {}", e ? x_error_text(d, *e) : std::string("无图像")));
    }
    bool ok = paste_image(img, conn->visual(), area, frame.data(), x, y, w);
    int bpp = img->bits_per_pixel;
    XDestroyImage(img);
    if (!ok) return err(fill("CAPTURE_FORMAT_UNSUPPORTED {}", bpp));
  }
  conn->hide_excluded(frame.data(), x, y, w, h);
  return frame;
}

void set_capture_excluded(uint64_t window, bool excluded) {
  std::lock_guard lock(g_excluded_mu);
  if (excluded)
    g_excluded.insert(window);
  else
    g_excluded.erase(window);
}

bool is_capture_excluded(uint64_t window) {
  std::lock_guard lock(g_excluded_mu);
  return g_excluded.count(window) > 0;
}

std::vector<uint64_t> capture_excluded_windows() {
  std::lock_guard lock(g_excluded_mu);
  return {g_excluded.begin(), g_excluded.end()};
}

}  // namespace platform
