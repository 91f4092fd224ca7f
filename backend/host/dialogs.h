// Native file dialogs: save, open-file and folder. Platform-neutral;
// dialogs_gtk.cpp implements them with GtkFileChooserNative.
//
// A dialog is shown on the main thread and does not block it: the interface
// keeps running while it is open. The caller's thread waits for the answer,
// so these are called from task threads, never from the main thread.
//
// Each dialog is titled by what it does, modal for the window that asked
// (that window only: every window has a window group of its own), transient
// for it and centred on it. Its buttons read in Chinese; GTK's own texts in
// it follow the interface language (host.h, use_interface_language).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class FileDialogKind { Save, OpenFile, Folder };

// A named filter of the open dialog: file-name patterns ("*.[zZ][iI][pP]").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;                                  // what the dialog does ("导出蓝图包"); empty: by its kind
  std::string parent;                                 // the label of the window that asked; none when empty or gone
  std::string default_name;                           // save: the name filled in
  std::optional<std::filesystem::path> start_folder;  // an existing folder, else the system's choice
  std::vector<FileFilter> filters;                    // none: every file
};

// The chosen path, or nothing when the user cancelled. Called on the main
// thread it shows nothing and answers nothing.
std::optional<std::filesystem::path> show_file_dialog(const FileDialogOptions& opts);

}  // namespace host
