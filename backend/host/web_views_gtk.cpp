#include "host/web_views_gtk.h"

#include <algorithm>
#include <vector>

namespace host {

namespace {

// The living auxiliary views, oldest first; main thread only. A new
// auxiliary view relates to the oldest, so it joins the process they share.
std::vector<WebKitWebView*> g_auxiliary;

void forget_view(GtkWidget* view, gpointer) {
  auto it = std::find(g_auxiliary.begin(), g_auxiliary.end(), WEBKIT_WEB_VIEW(view));
  if (it != g_auxiliary.end()) g_auxiliary.erase(it);
}

}  // namespace

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm, WebKitSettings* settings,
                            bool auxiliary, bool transparent) {
  WebKitWebView* related = auxiliary && !g_auxiliary.empty() ? g_auxiliary.front() : nullptr;
  // Opaque auxiliary pages draw without accelerated compositing (it would
  // load a software GL stack into the shared process and give each page
  // buffers of its own). Transparent ones keep it: drawn without it, WebKit
  // lays each update over the last one, so pixels that turn transparent
  // (a unit taken off an overlay) never clear on the screen.
  if (auxiliary && !transparent)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GObject* object = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", ucm, "settings", settings, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", ucm, "settings", settings, nullptr));
  auto* view = WEBKIT_WEB_VIEW(object);
  if (auxiliary) {
    g_auxiliary.push_back(view);
    g_signal_connect(view, "destroy", G_CALLBACK(forget_view), nullptr);
  }
  return view;
}

}  // namespace host
