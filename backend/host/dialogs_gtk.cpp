// Native file dialogs on GTK: a GtkFileChooserNative built and shown on the
// main thread, answered through its "response" signal. The main loop keeps
// running while the dialog is open; only the asking thread waits.
#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <memory>

#include "host/dialogs.h"
#include "host/host.h"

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

// Main thread: builds the dialog and shows it without an owner window, and
// not modal, so that every window of the program stays usable.
void open_dialog(const FileDialogOptions& opts, std::promise<Answer>* answer) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (opts.kind == FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (opts.kind == FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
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

}  // namespace host
