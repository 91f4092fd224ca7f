// Making the web views of the host's windows, and finding the windows' GTK
// toplevels (GTK side only).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace host {

// The toplevel of the window with this label (null when there is none), and
// the label of a toplevel ("" for one that is not ours). Main thread only.
GtkWindow* toplevel_of(const std::string& label);
std::string label_of(GtkWindow* window);

// A new web view in the context. The main window's view (`auxiliary`
// false) has its web process alone; every other view is created related to
// a living auxiliary view, so all auxiliary pages share one second web
// process, which ends with the last of them. Opaque auxiliary views draw
// without accelerated compositing; transparent ones need it. Main thread only.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm, WebKitSettings* settings,
                            bool auxiliary, bool transparent);

}  // namespace host
