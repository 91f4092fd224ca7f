// The clipboard on GTK: requests go to GtkClipboard on the main loop and are
// answered through its callbacks; only the asking thread waits.
#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <memory>

#include "host/clipboard.h"
#include "host/host.h"

namespace host {

namespace {

using Answer = std::optional<std::string>;

// Held by the request and by the waiting thread: an answer that arrives after
// the wait gave up still has somewhere to go.
struct TextRequest {
  std::promise<Answer> answer;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<TextRequest>> req(static_cast<std::shared_ptr<TextRequest>*>(data));
  (*req)->answer.set_value(text ? Answer(std::string(text)) : std::nullopt);
}

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `work` on the main loop and waits for its answer at most `wait`;
// `fallback` when it did not come or the caller is the main thread.
template <class T, class F>
T on_main_within(std::chrono::milliseconds wait, T fallback, const char* what, F work) {
  if (on_main_thread()) {
    std::fprintf(stderr, "[clipboard] %s was asked for on the main thread; nothing done\n", what);
    return fallback;
  }
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  dispatch([done, work = std::move(work)]() mutable { done->set_value(work()); });
  if (result.wait_for(wait) != std::future_status::ready) {
    std::fprintf(stderr, "[clipboard] the clipboard did not answer within %lld ms\n", static_cast<long long>(wait.count()));
    return fallback;
  }
  return result.get();
}

// What we serve while we own the clipboard; freed when we lose it.
struct Offer {
  std::vector<ClipboardFormat> formats;  // served by index (the target entry's info)
  std::string text;                      // for the text targets, when `is_text`
  bool is_text = false;
};

void serve_offer(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  if (offer->is_text) {
    gtk_selection_data_set_text(sel, offer->text.data(), static_cast<gint>(offer->text.size()));
    return;
  }
  if (info >= offer->formats.size()) return;
  const ClipboardFormat& f = offer->formats[info];
  gtk_selection_data_set(sel, gdk_atom_intern(f.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(f.bytes.data()), static_cast<gint>(f.bytes.size()));
}

void drop_offer(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

// On the main loop: takes the clipboard with the offer (owned by GTK from here).
bool take_with(Offer* offer) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (offer->is_text) {
    gtk_target_list_add_text_targets(list, 0);
  } else {
    for (guint i = 0; i < offer->formats.size(); ++i)
      gtk_target_list_add(list, gdk_atom_intern(offer->formats[i].target.c_str(), FALSE), 0, i);
  }
  gint n = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  gboolean taken = gtk_clipboard_set_with_data(system_clipboard(), entries, static_cast<guint>(n), serve_offer,
                                               drop_offer, offer);
  gtk_target_table_free(entries, n);
  if (!taken) delete offer;  // GTK keeps it only once the clipboard is ours
  return taken != FALSE;
}

ClipboardTake take(std::unique_ptr<Offer> offer, std::chrono::milliseconds wait) {
  std::shared_ptr<Offer> pending(offer.release());
  return on_main_within<ClipboardTake>(wait, ClipboardTake::NoAnswer, "taking the clipboard", [pending]() mutable {
    Offer* o = new Offer(std::move(*pending));
    return take_with(o) ? ClipboardTake::Taken : ClipboardTake::Refused;
  });
}

}  // namespace

std::optional<std::string> read_clipboard_text(std::chrono::milliseconds wait) {
  if (on_main_thread()) {
    std::fprintf(stderr, "[clipboard] a clipboard read was asked for on the main thread; nothing read\n");
    return std::nullopt;
  }
  auto req = std::make_shared<TextRequest>();
  auto result = req->answer.get_future();
  dispatch([req] { gtk_clipboard_request_text(system_clipboard(), on_text, new std::shared_ptr<TextRequest>(req)); });
  if (result.wait_for(wait) != std::future_status::ready) {
    std::fprintf(stderr, "[clipboard] the clipboard did not answer within %lld ms\n", static_cast<long long>(wait.count()));
    return std::nullopt;
  }
  return result.get();
}

ClipboardTake take_clipboard(std::vector<ClipboardFormat> formats, std::chrono::milliseconds wait) {
  auto offer = std::make_unique<Offer>();
  offer->formats = std::move(formats);
  return take(std::move(offer), wait);
}

ClipboardTake take_clipboard_text(std::string text, std::chrono::milliseconds wait) {
  auto offer = std::make_unique<Offer>();
  offer->text = std::move(text);
  offer->is_text = true;
  return take(std::move(offer), wait);
}

bool clear_clipboard(std::chrono::milliseconds wait) {
  return on_main_within<bool>(wait, false, "emptying the clipboard", [] {
    GtkClipboard* clipboard = system_clipboard();
    // Ours: GTK gives it up. Someone else's: the selection is taken from its
    // owner and left without one.
    gtk_clipboard_clear(clipboard);
    gdk_selection_owner_set_for_display(gdk_display_get_default(), nullptr, GDK_SELECTION_CLIPBOARD,
                                        GDK_CURRENT_TIME, FALSE);
    gdk_display_flush(gdk_display_get_default());
    return true;
  });
}

}  // namespace host
