// The desktop's notification service: org.freedesktop.Notifications on the
// session bus, called through GDBus on a connection of its own: the shared one
// GLib hands out would end the process (SIGTERM) when the bus goes away.
#include <gio/gio.h>

#include "platform/platform.h"

namespace platform {

std::optional<std::string> send_desktop_notification(const std::string& app_name, const std::string& title,
                                                     const std::string& body) {
  GError* error = nullptr;
  auto failed = [&](const char* otherwise) {
    std::string why = error && error->message ? error->message : otherwise;
    if (error) g_error_free(error);
    return std::optional<std::string>(why);
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return failed("no session bus");
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return failed("no session bus");
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout): the server's own timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return failed("no answer");
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace platform
