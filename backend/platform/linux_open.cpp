#include <gio/gio.h>

#include "platform/platform.h"

namespace platform {

std::string content_type_of(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string out;
  if (info) {
    const char* t = g_file_info_get_content_type(info);
    if (t) out = t;
    g_object_unref(info);
  }
  g_object_unref(f);
  return out;
}

bool content_type_is_a(const std::string& type, const std::string& of) {
  return !type.empty() && g_content_type_is_a(type.c_str(), of.c_str());
}

std::optional<OpenRefusal> open_uri_with_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  OpenRefusal refusal;
  // GIO's answer when no application handles the scheme or the file's type.
  refusal.no_handler = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                 g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  refusal.detail = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return refusal;
}

}  // namespace platform
