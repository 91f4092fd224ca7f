// Native file dialogs on GTK: a GtkFileChooserNative built and shown on the
// main thread, answered through its "response" signal. The main loop keeps
// running while the dialog is open; only the asking thread waits.
#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <memory>
#include <set>

#include "host/dialogs.h"
#include "host/host.h"
#include "host/host_internal.h"
#include "host/web_views_gtk.h"

namespace host {

namespace {

using Answer = std::optional<std::filesystem::path>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::promise<Answer>*>(data);
  Answer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  answer->set_value(std::move(chosen));
  delete answer;
  g_object_unref(dialog);
}

std::set<GtkWindow*> toplevels() {
  std::set<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) out.insert(GTK_WINDOW(l->data));
  g_list_free(all);
  return out;
}

const char* default_title(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::Save:
      return "保存文件";
    case FileDialogKind::Folder:
      return "选择文件夹";
    case FileDialogKind::OpenFile:
      break;
  }
  return "打开文件";
}

const char* accept_label(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::Save:
      return "保存";
    case FileDialogKind::Folder:
      return "选择";
    case FileDialogKind::OpenFile:
      break;
  }
  return "打开";
}

// Main thread: builds the dialog, modal and transient for the window that
// asked (its own window group keeps the others usable), and shows it.
void open_dialog(const FileDialogOptions& opts, std::promise<Answer>* answer) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (opts.kind == FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (opts.kind == FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWindow* parent = opts.parent.empty() ? nullptr : toplevel_of(opts.parent);
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  const std::string title = opts.title.empty() ? default_title(opts.kind) : opts.title;
  const auto before = toplevels();
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, accept_label(opts.kind), "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Without a desktop portal the chooser is GTK's own dialog, made with the
  // native object: it opens centred on the window that asked.
  for (GtkWindow* w : toplevels())
    if (!before.count(w) && GTK_IS_FILE_CHOOSER_DIALOG(w))
      gtk_window_set_position(w, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (opts.start_folder) gtk_file_chooser_set_current_folder(chooser, opts.start_folder->c_str());
  if (opts.kind == FileDialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, opts.default_name.c_str());
  }
  for (auto& f : opts.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct Texts {
  Json buttons = Json::array();
  Json labels = Json::array();
};

void collect_texts(GtkWidget* w, Texts& t);

void collect_child(GtkWidget* w, gpointer data) { collect_texts(w, *static_cast<Texts*>(data)); }

// The texts a person reads in a dialog: its labels and buttons as drawn.
void collect_texts(GtkWidget* w, Texts& t) {
  if (!gtk_widget_get_mapped(w)) return;
  if (GTK_IS_BUTTON(w)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(w));
    if (text && *text) {
      // as drawn: without the mnemonic's underscore
      std::string shown;
      for (const char* c = text; *c; ++c)
        if (*c != '_' || (gtk_button_get_use_underline(GTK_BUTTON(w)) == FALSE)) shown += *c;
      t.buttons.push_back(shown);
    }
  } else if (GTK_IS_LABEL(w)) {
    const char* text = gtk_label_get_text(GTK_LABEL(w));
    if (text && *text) t.labels.push_back(text);
  }
  // every child, the dialog's own inner parts too
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), collect_child, &t);
}

}  // namespace

std::optional<std::filesystem::path> show_file_dialog(const FileDialogOptions& opts) {
  if (on_main_thread()) {
    // Waiting here would stop the very loop that runs the dialog.
    std::fprintf(stderr, "[dialog] a file dialog was asked for on the main thread; nothing shown\n");
    return std::nullopt;
  }
  auto* answer = new std::promise<Answer>();
  auto result = answer->get_future();
  dispatch([opts, answer] { open_dialog(opts, answer); });
  return result.get();
}

Json open_file_dialogs() {
  Json out = Json::array();
  run_on_main([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
      Texts t;
      collect_texts(GTK_WIDGET(w), t);
      GtkWindow* parent = gtk_window_get_transient_for(w);
      const char* title = gtk_window_get_title(w);
      out.push_back(Json{{"title", title ? title : ""},
                         {"modal", bool(gtk_window_get_modal(w))},
                         {"transientFor", parent ? label_of(parent) : ""},
                         {"buttons", t.buttons},
                         {"labels", t.labels}});
    }
    g_list_free(all);
  });
  return out;
}

}  // namespace host
