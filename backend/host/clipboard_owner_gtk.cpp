// The clipboard's owner changes on GTK, and handing our text on at exit.
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>

#include "host/clipboard_owner.h"
#include "host/host.h"
#include "platform/clipboard_watch.h"

namespace host {

namespace {

std::atomic<uint64_t> g_sequence{0};
std::once_flag g_watch;

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer) { g_sequence.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t clipboard_sequence() {
  // The server's own count first: it does not wait for the main loop to
  // dispatch the notices, so a change made before the call is always in it.
  if (auto changes = platform::clipboard_owner_changes()) return *changes;
  std::call_once(g_watch, [] {
    run_on_main([] {
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change),
                       nullptr);
    });
  });
  return g_sequence.load(std::memory_order_relaxed);
}

void keep_clipboard_at_exit() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkWindow* owner = gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD);
  if (!owner) return;  // not ours: nothing of ours to keep
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
}

}  // namespace host
