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

}  // namespace

std::optional<std::string> read_clipboard_text(std::chrono::milliseconds wait) {
  if (on_main_thread()) {
    std::fprintf(stderr, "[clipboard] a clipboard read was asked for on the main thread; nothing read\n");
    return std::nullopt;
  }
  auto req = std::make_shared<TextRequest>();
  auto result = req->answer.get_future();
  dispatch([req] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<TextRequest>(req));
  });
  if (result.wait_for(wait) != std::future_status::ready) {
    std::fprintf(stderr, "[clipboard] the clipboard did not answer within %lld ms\n", static_cast<long long>(wait.count()));
    return std::nullopt;
  }
  return result.get();
}

}  // namespace host
