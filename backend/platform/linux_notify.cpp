// The desktop's notification service: org.freedesktop.Notifications on the
// session bus, called through GDBus.
#include <gio/gio.h>

#include "platform/platform.h"

namespace platform {

std::optional<std::string> send_desktop_notification(const std::string& app_name, const std::string& title,
                                                      const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return why;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout): the server's own timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return why;
  }
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace platform
