/*
 * Asks GIO for a file's content type and hands URIs to the user's default application, turning a
 * failed launch into a refusal that tells a missing handler from other errors.
 */
#include <gio/gio.h>

#include "platform/display_session.h"
#include "platform/platform.h"

namespace platform {

std::string content_type_of(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string out;
  if (info) {
    const char* t = g_file_info_get_content_type(info);
    // The text belongs to info, so it is copied before info is released. When the query fails the
    // result stays empty, which content_type_is_a answers with false.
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
  // The program opened keeps the session's toolkit, not the one we chose for ourselves.
  GAppLaunchContext* context = g_app_launch_context_new();
  // The child would otherwise inherit our own GDK_BACKEND, so a session that had none needs the
  // variable removed, not just left alone.
  if (const auto& backend = session_toolkit_backend())
    g_app_launch_context_setenv(context, "GDK_BACKEND", backend->c_str());
  else
    g_app_launch_context_unsetenv(context, "GDK_BACKEND");
  GError* error = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (launched) return std::nullopt;
  OpenRefusal refusal;
  // GIO's answer when no application handles the scheme or the file's type.
  refusal.no_handler = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                 g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  // The message is copied here because freeing the error frees it too.
  refusal.detail = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return refusal;
}

}  // namespace platform
