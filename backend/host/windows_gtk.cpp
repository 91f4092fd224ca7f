// The GTK host's windows: each a GTK window holding one web view, with its
// shapes, focus, drag and drop, life cycle and the public window operations.
// The host is GTK 3 and WebKitGTK 4.1; its other parts are app_gtk.cpp (start
// and run), scheme_gtk.cpp (the page scheme) and bridge_gtk.cpp (the bridge).
//
// Every GTK and WebKit call in this file runs on the main thread. Public
// operations called from other threads are carried there by run_on_main().
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "host/bridge_script.h"
#include "host/host.h"
#include "host/host_gtk_internal.h"
#include "host/host_internal.h"
#include "host/web_views_gtk.h"
#include "platform/platform.h"

namespace host {

using vorelin::err;
using vorelin::fill;
using namespace gtk;

namespace gtk {

WindowRec* find_rec(const std::string& label) {
  auto it = S().windows.find(label);
  return it == S().windows.end() ? nullptr : it->second;
}

}  // namespace gtk

GtkWindow* toplevel_of(const std::string& label) {
  WindowRec* rec = find_rec(label);
  return rec ? rec->window : nullptr;
}

std::string label_of(GtkWindow* window) {
  for (auto& [label, rec] : S().windows)
    if (rec->window == window) return label;
  return "";
}

namespace {

// Runs fn(rec) on the main thread for the window with this label.
template <class T, class F>
Result<T> with_window(const std::string& label, F fn) {
  std::optional<Result<T>> out;
  run_on_main([&] {
    WindowRec* rec = find_rec(label);
    if (!rec || !rec->window) {
      out.emplace(err(fill("window not found: {}", label)));
      return;
    }
    out.emplace(fn(*rec));
  });
  return std::move(*out);
}

// Runs a void window operation; the only failure is a missing window.
template <class F>
Result<void> window_op(const std::string& label, F f) {
  auto r = with_window<std::monostate>(label, [&](WindowRec& rec) -> Result<std::monostate> {
    f(rec);
    return std::monostate{};
  });
  if (!r) return r.take_error();
  return {};
}

int scale_of(WindowRec& r) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(r.window))); }

// A region in the window's own units from rectangles in physical pixels.
cairo_region_t* region_of(WindowRec& r, const std::vector<Rect>& rects) {
  const int s = scale_of(r);
  cairo_region_t* region = cairo_region_create();
  for (const Rect& p : rects) {
    if (p.w == 0 || p.h == 0) continue;
    // grown outwards to whole units, so that nothing painted is cut off
    const int x0 = int(std::floor(double(p.x) / s)), y0 = int(std::floor(double(p.y) / s));
    const int x1 = int(std::ceil(double(p.x + int64_t(p.w)) / s)), y1 = int(std::ceil(double(p.y + int64_t(p.h)) / s));
    cairo_rectangle_int_t c{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(region, &c);
  }
  return region;
}

// Puts the window's X shapes (bounding and input) in line with its

}  // namespace

namespace gtk {

void apply_shapes(WindowRec& r) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
  if (!gw) return;
  const bool cut = r.has_painted && !compositor_running();
  // The bounding shape goes to the server directly: GDK would also clip its
  // own drawing to a shape it knows of, and then leaves parts of the page
  // undrawn when the shape grows.
  if (GDK_IS_X11_WINDOW(gw)) {
    Display* d = GDK_WINDOW_XDISPLAY(gw);
    ::Window xid = GDK_WINDOW_XID(gw);
    if (cut) {
      cairo_region_t* region = region_of(r, r.painted);
      const int s = scale_of(r);
      std::vector<XRectangle> rects(size_t(cairo_region_num_rectangles(region)));
      for (size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t c;
        cairo_region_get_rectangle(region, int(i), &c);
        rects[i] = XRectangle{short(c.x * s), short(c.y * s), (unsigned short)(c.width * s), (unsigned short)(c.height * s)};
      }
      cairo_region_destroy(region);
      XShapeCombineRectangles(d, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
    } else {
      XShapeCombineMask(d, xid, ShapeBounding, 0, 0, None, ShapeSet);
    }
  }
  if (r.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else if (r.has_painted && (r.painted_input || cut)) {
    cairo_region_t* region = region_of(r, r.painted_input ? *r.painted_input : r.painted);
    gdk_window_input_shape_combine_region(gw, region, 0, 0);
    cairo_region_destroy(region);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
  // What the shape lets through afresh (or what a compositing manager that
  // went left undrawn) is painted from the page again.
  gtk_widget_queue_draw(GTK_WIDGET(r.window));
}

// A key grab on the root (a global shortcut, ours or the window manager's)
// does not move the focus, yet the server tells the focused window that it
// lost it to the grab, and GDK counts that as a loss: the page blurs, and a
// window that closes on blur closes on every such key press. So the loss to
// an ancestor's grab is dropped, and a focus change made while a grab is held

}  // namespace gtk

namespace {

GdkFilterReturn keep_focus_through_root_grabs(GdkXEvent* raw, GdkEvent*, gpointer opcode) {
  auto* e = static_cast<XEvent*>(raw);
  if (e->type != GenericEvent || e->xcookie.extension != GPOINTER_TO_INT(opcode) || !e->xcookie.data)
    return GDK_FILTER_CONTINUE;
  if (e->xcookie.evtype != XI_FocusIn && e->xcookie.evtype != XI_FocusOut) return GDK_FILTER_CONTINUE;
  auto* f = static_cast<XIFocusOutEvent*>(e->xcookie.data);
  const bool to_ancestor = f->detail == XINotifyAncestor || f->detail == XINotifyVirtual;
  if (e->xcookie.evtype == XI_FocusOut && (f->mode == XINotifyGrab || f->mode == XINotifyPassiveGrab) && to_ancestor)
    return GDK_FILTER_REMOVE;
  if (f->mode == XINotifyWhileGrabbed) f->mode = XINotifyNormal;
  return GDK_FILTER_CONTINUE;
}

}  // namespace

namespace gtk {

void watch_focus_grabs() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &opcode, &event, &error)) return;
  gdk_window_add_filter(nullptr, keep_focus_through_root_grabs, GINT_TO_POINTER(opcode));
}

}  // namespace gtk

namespace {

// it from the server itself, when it accepts focus at all.
void focus_unmanaged(WindowRec& r, GdkWindow* gw, guint32 time) {
  if (!gtk_window_get_accept_focus(r.window) || !gtk_widget_get_visible(GTK_WIDGET(r.window))) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(gw), RevertToParent, time);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (r.view) gtk_widget_grab_focus(GTK_WIDGET(r.view));
}

}  // namespace

namespace gtk {

void deliver_event(WindowRec& r, std::string_view event, const Json& payload) {
  if (!r.view) return;
  std::string js = "window.__vorelinDeliver&&window.__vorelinDeliver(" + Json(std::string(event)).dump() + "," +
                   payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(r.view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace gtk

namespace {

// ---------------------------------------------------------------- web-view policy

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_our_page_uri(uri)) return FALSE;
  std::string_view u = uri ? uri : "";
  // Blank and generated documents (inner frames, downloads of our own data)
  // may load; nothing from another origin does.
  if (u == "about:blank" || u == "about:srcdoc" || u.starts_with("blob:") || u.starts_with("data:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A link the user followed goes to the system's handler, web and mail only.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:"))) {
    platform::open_uri_with_default(uri);
  }
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  std::fputs("[webview2] 已拦截脚本对话框（alert/confirm/prompt）：前端不应再使用浏览器原生框\n", stderr);
  std::fflush(stderr);
  auto t = webkit_script_dialog_get_dialog_type(dialog);
  if (t == WEBKIT_SCRIPT_DIALOG_CONFIRM || t == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;  // handled: nothing is shown, the dialog ends as cancelled
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit puts its last frame on the screen only in a draw of the whole view,
// which every new frame asks for. A draw of part of the view comes out empty:
// without a compositor that is what the X server asks for when a window above
// it goes away (a quick-translate window hidden, an overlay dragged across), so
// the uncovered area stayed grey until the page drew again (a focus change is
// one). A partial draw therefore asks for the whole view to be drawn again; that
// paints the frame WebKit already has, and no new frame is needed.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer) {
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  GtkAllocation all;
  gtk_widget_get_allocation(view, &all);
  bool whole = clip.x <= 0 && clip.y <= 0 && clip.x + clip.width >= all.width && clip.y + clip.height >= all.height;
  if (!whole) gtk_widget_queue_draw(view);
  return FALSE;  // WebKit draws as usual
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* req, gpointer) {
  bool ours = is_our_page_uri(webkit_web_view_get_uri(view));
  if (ours && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req))
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (ev == WEBKIT_LOAD_FINISHED && S().builder.on_page_load) S().builder.on_page_load(Window(rec->label));
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // Web processes end with the display, and a new one could not start: a
  // round trip to the display first (a broken connection never returns).
  gdk_display_sync(gdk_display_get_default());
  if (display_lost()) return TRUE;
  std::fprintf(stderr, "[host] web process of %s ended (%d); reloading\n", rec->label.c_str(), int(reason));
  webkit_web_view_reload(view);
  return TRUE;
}

// ---------------------------------------------------------------- drag and drop

std::vector<std::string> uris_to_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

void fire_window_event(WindowRec& rec, WindowEvent ev) {
  if (S().builder.on_window_event) S().builder.on_window_event(Window(rec.label), ev);
}

unsigned long drag_source_xid(GdkDragContext* context) {
  GdkWindow* source = context ? gdk_drag_context_get_source_window(context) : nullptr;
  return source && GDK_IS_X11_WINDOW(source) ? gdk_x11_window_get_xid(source) : 0;
}

gboolean drag_cancel_timeout(gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->leave_timer = 0;
  if (rec->drop_pending) return G_SOURCE_REMOVE;
  rec->drag_hovering = false;
  rec->left_paths = std::move(rec->hover_paths);
  rec->left_source = rec->hover_source;
  rec->hover_paths.clear();
  fire_window_event(*rec, WindowEvent{WindowEventKind::DragCancel, {}, nullptr});
  (void)Window(rec->label).emit("host:file-drop-cancelled", Json());
  return G_SOURCE_REMOVE;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (rec->leave_timer) {
    g_source_remove(rec->leave_timer);
    rec->leave_timer = 0;
  }
  // The hover event goes out on every motion, so that a page can follow the
  // pointer over its parts (the page throttles it).
  if (rec->drag_hovering && !rec->hover_paths.empty())
    (void)Window(rec->label).emit("host:file-drop-hover", Json{{"paths", rec->hover_paths}});
  return FALSE;  // WebKit carries on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (!rec->drag_hovering || rec->leave_timer) return;
  // GTK sends a leave before every drop; only a leave without a drop cancels.
  rec->leave_timer = g_timeout_add(150, drag_cancel_timeout, rec);
}

void finish_drop(WindowRec* rec, std::vector<std::string> paths) {
  rec->drop_pending = false;
  rec->drag_hovering = false;
  if (rec->leave_timer) {
    g_source_remove(rec->leave_timer);
    rec->leave_timer = 0;
  }
  rec->hover_paths.clear();
  rec->left_paths.clear();
  if (paths.empty()) return;
  fire_window_event(*rec, WindowEvent{WindowEventKind::DragDrop, paths, nullptr});
  (void)Window(rec->label).emit("host:file-drop", Json{{"paths", paths}});
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // WebKit asked for the data while the drag hovered and does not ask
  // again; when it is already here the drop is complete.
  if (!rec->hover_paths.empty())
    finish_drop(rec, rec->hover_paths);
  else if (!rec->left_paths.empty() && rec->left_source != 0 && drag_source_xid(context) == rec->left_source)
    finish_drop(rec, rec->left_paths);
  else
    rec->drop_pending = true;
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* sel, guint, guint,
                           gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto paths = uris_to_paths(sel);
  if (rec->drop_pending) {
    finish_drop(rec, paths);
    return;
  }
  if (paths.empty()) return;
  rec->left_paths.clear();
  if (!rec->drag_hovering || paths != rec->hover_paths) {
    rec->drag_hovering = true;
    rec->hover_paths = paths;
    rec->hover_source = drag_source_xid(context);
    fire_window_event(*rec, WindowEvent{WindowEventKind::DragHover, paths, nullptr});
    (void)Window(rec->label).emit("host:file-drop-hover", Json{{"paths", paths}});
  }
}

// ---------------------------------------------------------------- window lifecycle

void maybe_request_exit() {
  if (!S().windows.empty() || S().exit_requested) return;
  S().exit_requested = true;
  if (S().builder.on_run_event) S().builder.on_run_event(App{}, RunEventKind::ExitRequested);
  if (S().loop_running) gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  bool prevent = false;
  WindowEvent ev{WindowEventKind::CloseRequested, {}, &prevent};
  fire_window_event(*rec, ev);
  return prevent ? TRUE : FALSE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (!rec->window) return;
  bool active = gtk_window_is_active(rec->window);
  fire_window_event(*rec, WindowEvent{active ? WindowEventKind::Focused : WindowEventKind::Blurred, {}, nullptr});
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (rec->leave_timer) g_source_remove(rec->leave_timer);
  if (rec->window) g_signal_handlers_disconnect_by_func(rec->window, (gpointer)on_active_changed, rec);
  std::string label = rec->label;
  S().windows.erase(label);
  rec->window = nullptr;
  rec->view = nullptr;
  WindowEvent ev{WindowEventKind::Destroyed, {}, nullptr};
  if (S().builder.on_window_event) S().builder.on_window_event(Window(label), ev);
  delete rec;
  maybe_request_exit();
}

// The 2D canvas: WebKit draws it through OpenGL by default. Without a GPU that
// OpenGL is a software rasteriser, and a canvas frame of a large graph takes many
// times longer than the same drawing on the CPU (the compositor itself stays on:
// it is cheaper than painting the page without it). VORELIN_2D_CANVAS_ACCELERATION
// ("1" or "0") decides instead of the machine.
bool want_2d_canvas_acceleration(bool webkit_default) {
  const char* forced = std::getenv("VORELIN_2D_CANVAS_ACCELERATION");
  if (forced && *forced) return std::strcmp(forced, "0") != 0;
  static const bool gpu = platform::has_gpu_render_node();
  return webkit_default && gpu;
}

}  // namespace

namespace gtk {

// The page's own layers: without a GPU, WebKit rasterises them through the same
// software OpenGL, and a frame that changes any text (a streamed chat reply) costs
// far more than painting those tiles on the CPU and compositing them as before.
// A WEBKIT_SKIA_ENABLE_CPU_RENDERING already in the environment still decides.
void choose_page_painting() {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (!platform::has_gpu_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace gtk

namespace {

void configure_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(
      settings, want_2d_canvas_acceleration(webkit_settings_get_enable_2d_canvas_acceleration(settings)));
  const char* console = std::getenv("VORELIN_PAGE_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console && *console == '1');
  // A hidden main page must still boot at full speed.
  static const char* const kOff[] = {"HiddenPageDOMTimerThrottling", "DOMTimersThrottling",
                                     "HiddenPageCSSAnimationSuspension"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* off : kOff)
      if (id && std::strcmp(id, off) == 0) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

namespace gtk {

Result<Window> create_window_on_main(const WindowOptions& o) {
  if (find_rec(o.label)) return err(fill("a window labelled {} already exists", o.label));
  auto* rec = new WindowRec();
  rec->label = o.label;
  rec->opts = o;

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(w);
  // A window group of its own: a modal dialog that this window opens blocks
  // this window only, never the program's other windows.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, rec->window);
  g_object_unref(group);
  gtk_window_set_title(rec->window, o.title.c_str());
  gtk_window_set_decorated(rec->window, o.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(rec->window, o.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(rec->window, o.width, o.height);
  gtk_window_set_keep_above(rec->window, o.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(rec->window, o.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(rec->window, o.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(rec->window, o.focus_on_map ? TRUE : FALSE);
  gtk_window_set_accept_focus(rec->window, o.accept_focus ? TRUE : FALSE);
  gtk_widget_set_app_paintable(w, o.transparent ? TRUE : FALSE);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
  }
  // A window without a position is centred; an override-redirect one is
  // placed by its owner and must not be centred again when shown again.
  if (o.x && o.y)
    gtk_window_move(rec->window, *o.x, *o.y);
  else if (!o.override_redirect)
    gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry g{};
    g.min_width = std::max(1, o.min_width);
    g.min_height = std::max(1, o.min_height);
    gtk_window_set_geometry_hints(rec->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = bridge_script(S().key, o.label) + S().builder.page_script;
  std::string pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vorelin", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::vorelin", G_CALLBACK(on_script_message), rec);

  WebKitSettings* settings = webkit_settings_new();
  configure_settings(settings);
  bool auxiliary = o.label != S().builder.main_window.label;
  GtkWidget* view = GTK_WIDGET(new_web_view(S().context, ucm, settings, auxiliary, o.transparent));
  g_object_unref(ucm);
  g_object_unref(settings);
  rec->view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_set_zoom_level(rec->view, 1.0);
  GdkRGBA bg = o.transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{0.11, 0.11, 0.12, 1.0};
  webkit_web_view_set_background_color(rec->view, &bg);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), rec);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), rec);
  g_signal_connect(view, "create", G_CALLBACK(on_create), rec);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), rec);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rec);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), rec);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), rec);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), rec);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), rec);
  g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), nullptr);

  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), rec);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), rec);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(on_active_changed), rec);
  S().windows[o.label] = rec;

  gtk_widget_show(view);
  gtk_widget_realize(w);
  if (o.override_redirect) gdk_window_set_override_redirect(gtk_widget_get_window(w), TRUE);
  std::string url = std::string(kPageOrigin) + "/" + o.page;
  webkit_web_view_load_uri(rec->view, url.c_str());
  if (o.visible) gtk_widget_show(w);
  return Window(o.label);
}

}  // namespace gtk

// ---------------------------------------------------------------- public: windows

bool compositing_active() {
  bool on = false;
  run_on_main([&] { on = compositor_running(); });
  return on;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> Window::show() const { return window_op(label_, [](WindowRec& r) { gtk_widget_show(GTK_WIDGET(r.window)); }); }
Result<void> Window::hide() const { return window_op(label_, [](WindowRec& r) { gtk_widget_hide(GTK_WIDGET(r.window)); }); }
Result<void> Window::close() const {
  return window_op(label_, [](WindowRec& r) { gtk_widget_destroy(GTK_WIDGET(r.window)); });
}
Result<void> Window::set_focus() const {
  return window_op(label_, [](WindowRec& r) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    if (r.opts.override_redirect && gw && GDK_IS_X11_WINDOW(gw)) {
      focus_unmanaged(r, gw, t);
      return;
    }
    gtk_window_present_with_time(r.window, t);
  });
}
Result<void> Window::present(uint32_t x_time) const {
  return window_op(label_, [x_time](WindowRec& r) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    const bool x11 = gw && GDK_IS_X11_WINDOW(gw);
    guint32 t = x_time != 0 ? x_time : x11 ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    if (r.opts.override_redirect && x11) {
      focus_unmanaged(r, gw, t);
      return;
    }
    gtk_window_present_with_time(r.window, t);
  });
}
Result<void> Window::minimize() const { return window_op(label_, [](WindowRec& r) { gtk_window_iconify(r.window); }); }
Result<void> Window::unminimize() const {
  return window_op(label_, [](WindowRec& r) { gtk_window_deiconify(r.window); });
}
Result<void> Window::maximize() const { return window_op(label_, [](WindowRec& r) { gtk_window_maximize(r.window); }); }
Result<void> Window::unmaximize() const {
  return window_op(label_, [](WindowRec& r) { gtk_window_unmaximize(r.window); });
}
Result<bool> Window::is_visible() const {
  return with_window<bool>(label_, [](WindowRec& r) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(r.window)) != 0; });
}
Result<bool> Window::is_maximized() const {
  return with_window<bool>(label_, [](WindowRec& r) -> Result<bool> { return gtk_window_is_maximized(r.window) != 0; });
}
Result<bool> Window::is_minimized() const {
  return with_window<bool>(label_, [](WindowRec& r) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  });
}
Result<bool> Window::is_active() const {
  return with_window<bool>(label_, [](WindowRec& r) -> Result<bool> { return gtk_window_is_active(r.window) != 0; });
}
Result<void> Window::set_always_on_top(bool on) const {
  return window_op(label_, [on](WindowRec& r) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (r.opts.override_redirect) {
      if (on && gw) gdk_window_raise(gw);
      return;
    }
    gtk_window_set_keep_above(r.window, on ? TRUE : FALSE);
  });
}
Result<void> Window::set_skip_taskbar(bool skip) const {
  return window_op(label_, [skip](WindowRec& r) {
    gtk_window_set_skip_taskbar_hint(r.window, skip ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(r.window, skip ? TRUE : FALSE);
  });
}
Result<void> Window::set_ignore_cursor(bool ignore) const {
  return window_op(label_, [ignore](WindowRec& r) {
    r.ignore_cursor = ignore;
    apply_shapes(r);
  });
}
Result<void> Window::set_painted(std::vector<Rect> painted, std::optional<std::vector<Rect>> input) const {
  return window_op(label_, [painted = std::move(painted), input = std::move(input)](WindowRec& r) {
    r.has_painted = true;
    r.painted = painted;
    r.painted_input = input;
    apply_shapes(r);
  });
}
Result<void> Window::set_accept_focus(bool accept) const {
  return window_op(label_, [accept](WindowRec& r) {
    gtk_window_set_accept_focus(r.window, accept ? TRUE : FALSE);
    gtk_window_set_focus_on_map(r.window, accept ? TRUE : FALSE);
  });
}
Result<double> Window::scale_factor() const {
  return with_window<double>(label_, [](WindowRec& r) -> Result<double> { return double(scale_of(r)); });
}
Result<Size> Window::inner_size() const {
  return with_window<Size>(label_, [](WindowRec& r) -> Result<Size> {
    int w = 0, h = 0, s = scale_of(r);
    gtk_window_get_size(r.window, &w, &h);
    return Size{uint32_t(std::max(0, w * s)), uint32_t(std::max(0, h * s))};
  });
}
Result<Size> Window::outer_size() const {
  return with_window<Size>(label_, [](WindowRec& r) -> Result<Size> {
    int s = scale_of(r);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gw) return err("window not realised");
    GdkRectangle rect;
    gdk_window_get_frame_extents(gw, &rect);
    return Size{uint32_t(std::max(0, rect.width * s)), uint32_t(std::max(0, rect.height * s))};
  });
}
Result<Position> Window::outer_position() const {
  return with_window<Position>(label_, [](WindowRec& r) -> Result<Position> {
    int x = 0, y = 0, s = scale_of(r);
    gtk_window_get_position(r.window, &x, &y);
    return Position{x * s, y * s};
  });
}
Result<Position> Window::inner_position() const {
  return with_window<Position>(label_, [](WindowRec& r) -> Result<Position> {
    GdkWindow* gw = r.view ? gtk_widget_get_window(GTK_WIDGET(r.view)) : nullptr;
    if (!gw) return err("window not realised");
    int x = 0, y = 0, s = scale_of(r);
    gdk_window_get_origin(gw, &x, &y);
    return Position{x * s, y * s};
  });
}
Result<void> Window::set_inner_size(Size physical) const {
  return window_op(label_, [physical](WindowRec& r) {
    int s = scale_of(r);
    int w = std::max(1, int(physical.width) / s), h = std::max(1, int(physical.height) / s);
    gtk_window_resize(r.window, w, h);
    // As with a move: GTK leaves a hidden window that was shown before at
    // its old size until it is shown; one that is left alone by the window
    // manager is resized here, so that it comes up at the size asked for.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (r.opts.override_redirect && gw && !gtk_widget_get_visible(GTK_WIDGET(r.window))) gdk_window_resize(gw, w, h);
  });
}
Result<void> Window::set_outer_position(Position physical) const {
  return window_op(label_, [physical](WindowRec& r) {
    int s = scale_of(r);
    gtk_window_move(r.window, physical.x / s, physical.y / s);
    // GTK applies a move of a hidden window that was shown before only as
    // far as the window manager goes; one that is left alone is moved here,
    // so that it comes up where it was asked to.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (r.opts.override_redirect && gw) gdk_window_move(gw, physical.x / s, physical.y / s);
  });
}

namespace {
bool pointer_root(GtkWindow* w, int& x, int& y) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}
}  // namespace

Result<void> Window::start_dragging() const {
  auto r = with_window<std::monostate>(label_, [](WindowRec& rec) -> Result<std::monostate> {
    int x = 0, y = 0;
    if (!pointer_root(rec.window, x, y)) return err("no pointer device");
    gtk_window_begin_move_drag(rec.window, 1, x, y, GDK_CURRENT_TIME);
    return std::monostate{};
  });
  if (!r) return r.take_error();
  return {};
}

Result<void> Window::start_resizing(ResizeEdge edge) const {
  auto r = with_window<std::monostate>(label_, [edge](WindowRec& rec) -> Result<std::monostate> {
    static const GdkWindowEdge map[] = {GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_SOUTH,
                                        GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_WEST,
                                        GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
                                        GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
    int x = 0, y = 0;
    pointer_root(rec.window, x, y);
    // Release any grab the web view holds so the window manager can take the pointer.
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(rec.window));
    if (GdkSeat* seat = gdk_display_get_default_seat(d)) gdk_seat_ungrab(seat);
    gtk_window_begin_resize_drag(rec.window, map[int(edge)], 1, x, y, GDK_CURRENT_TIME);
    return std::monostate{};
  });
  if (!r) return r.take_error();
  return {};
}

Result<MonitorInfo> Window::current_monitor() const {
  return with_window<MonitorInfo>(label_, [](WindowRec& r) -> Result<MonitorInfo> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(r.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return err("no monitor");
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    return MonitorInfo{g.x * s, g.y * s, uint32_t(g.width * s), uint32_t(g.height * s), double(s)};
  });
}

Result<uint64_t> Window::native_handle() const {
  return with_window<uint64_t>(label_, [](WindowRec& r) -> Result<uint64_t> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return uint64_t(0);
    return uint64_t(gdk_x11_window_get_xid(gw));
  });
}

Result<void> Window::refresh_frame() const {
  // Undecorated X11 windows have no system frame to recompute; the window
  // only has to exist.
  return window_op(label_, [](WindowRec&) {});
}

Result<void> Window::emit(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) return err(fill("invalid event name: {}", std::string(event)));
  std::string ev(event);
  Json copy = payload;
  auto deliver = [label = label_, ev, copy]() -> bool {
    WindowRec* rec = find_rec(label);
    if (!rec) return false;
    deliver_event(*rec, ev, copy);
    return true;
  };
  if (on_main_thread()) {
    if (!deliver()) return err(fill("window not found: {}", label_));
    return {};
  }
  // From another thread the event is queued; it is not worth a wait.
  dispatch([deliver] { deliver(); });
  return {};
}

Result<void> Window::eval(const std::string& js) const {
  return window_op(label_, [&js](WindowRec& r) {
    webkit_web_view_evaluate_javascript(r.view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

std::optional<Window> App::get_window(std::string_view label) const {
  bool found = false;
  std::string l(label);
  run_on_main([&] { found = find_rec(l) != nullptr; });
  if (!found) return std::nullopt;
  return Window(l);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  run_on_main([&] {
    for (auto& [label, rec] : S().windows) out.emplace_back(label);
  });
  return out;
}

void App::emit_all(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) return;
  std::string ev(event);
  auto deliver = [ev, payload] {
    for (auto& [label, rec] : S().windows) deliver_event(*rec, ev, payload);
  };
  if (on_main_thread())
    deliver();
  else
    dispatch(deliver);
}

Result<Window> App::create_window(const WindowOptions& opts) const {
  std::optional<Result<Window>> out;
  run_on_main([&] { out.emplace(create_window_on_main(opts)); });
  return std::move(*out);
}

// ---------------------------------------------------------------- test control (internal)

void eval_in_window(const std::string& label, const std::string& body,
                    std::function<void(bool ok, const Json& value)> done) {
  auto* cb = new std::function<void(bool, const Json&)>(std::move(done));
  // The page serialises the value itself: JSC's own conversion does not keep
  // the order of object keys.
  std::string wrapped = "const __v = await (async () => {\n" + body +
                        "\n})();\nreturn __v === undefined ? null : JSON.stringify(__v);";
  dispatch([label, body = std::move(wrapped), cb] {
    WindowRec* rec = find_rec(label);
    if (!rec || !rec->view) {
      (*cb)(false, Json(fill("window not found: {}", label)));
      delete cb;
      return;
    }
    webkit_web_view_call_async_javascript_function(
        rec->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, "vorelin://localhost/test-control.js",
        nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* cb = static_cast<std::function<void(bool, const Json&)>*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (!v) {
            (*cb)(false, Json(error ? error->message : "script failed"));
            if (error) g_error_free(error);
          } else {
            Json out;
            if (jsc_value_is_string(v)) {
              char* text = jsc_value_to_string(v);
              out = text ? Json::parse(text, nullptr, false) : Json();
              if (out.is_discarded()) out = Json();
              g_free(text);
            }
            (*cb)(true, out);
            g_object_unref(v);
          }
          delete cb;
        },
        cb);
  });
}

}  // namespace host
