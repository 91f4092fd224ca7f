// The tray on libayatana-appindicator: a StatusNotifier item where the
// desktop has a host for it, else the library's own fallback.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/text.h"
#include "host/host.h"
#include "host/tray.h"
#include "platform/platform.h"

// The two symbols mark the first byte of the icon and the place just past its last, so their
// distance is its length.
extern "C" const unsigned char vorelin_icon_png[];
extern "C" const unsigned char vorelin_icon_png_end[];

namespace host {

namespace {

// Has no lock: it is reached only from GTK callbacks and from closures run through run_on_main or
// dispatch. A null indicator means there is no tray.
struct TrayState {
  AppIndicator* indicator = nullptr;
  std::vector<TrayItem> items;
  std::function<void(const TrayEvent&)> on_event;
};

// Never deleted, so the state stays valid while static objects are destroyed at exit.
TrayState& T() {
  static TrayState* t = new TrayState();
  return *t;
}

// Calls a copy of the handler, so that one which creates the tray anew, and so replaces on_event,
// does not destroy the function it is running in.
void fire(TrayEvent ev) {
  auto handler = T().on_event;
  if (handler) handler(ev);
}

void on_item_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vorelin-id"));
  // The event takes its own copy of the id, which outlives the menu item if the handler replaces
  // the menu.
  if (id) fire(TrayEvent{TrayEvent::Kind::MenuItem, id});
}

void on_icon_activate(GtkMenuItem*, gpointer) { fire(TrayEvent{TrayEvent::Kind::Activate, ""}); }

GtkWidget* build_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (auto& it : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(it.label.c_str());
    // Each item owns a copy of its id, freed along with it, so the menu does not depend on `items`
    // after this returns.
    g_object_set_data_full(G_OBJECT(mi), "vorelin-id", g_strdup(it.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(on_item_activate), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (!first) first = mi;
  }
  // GTK 3 widgets start hidden; without this the entries would not show.
  gtk_widget_show_all(menu);
  return menu;
}

// The icon goes to a private folder because the indicator takes icons by name.
std::optional<std::filesystem::path> icon_dir() {
  auto tmp = platform::user_temp_dir();
  // Not fatal: tray_create then goes on without a theme path.
  if (!tmp) return std::nullopt;
  auto dir = *tmp / "vorelin-tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the caller gets the folder. The file's stem must match the icon name given to the indicator.
  std::ofstream(dir / "vorelin.png", std::ios::binary) << app_icon_png();
  return dir;
}

}  // namespace

std::string app_icon_png() {
  // The length is passed explicitly because PNG data contains zero bytes, where a C string would
  // end.
  return std::string(reinterpret_cast<const char*>(vorelin_icon_png),
                     static_cast<size_t>(vorelin_icon_png_end - vorelin_icon_png));
}

Result<void> tray_create(const std::string& tooltip, const std::vector<TrayItem>& items,
                         std::function<void(const TrayEvent&)> on_event) {
  // Each path through the closure must fill this, and the closure must have finished before the
  // result is read below.
  std::optional<Result<void>> out;
  run_on_main([&] {
    if (T().indicator) {
      out.emplace(vorelin::err("the tray already exists"));
      return;
    }
    auto dir = icon_dir();
    AppIndicator* ind = app_indicator_new("com.vorelin.app", "vorelin", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) {
      out.emplace(vorelin::err("托盘图标创建失败"));
      return;
    }
    if (dir) app_indicator_set_icon_theme_path(ind, dir->c_str());
    app_indicator_set_icon_full(ind, "vorelin", tooltip.c_str());
    app_indicator_set_title(ind, tooltip.c_str());
    GtkWidget* menu = build_menu(items);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // Hosts that offer a direct click on the icon report it as a secondary
    // activation of this item.
    GtkWidget* click = gtk_menu_item_new();
    g_signal_connect(click, "activate", G_CALLBACK(on_icon_activate), nullptr);
    // The item sits in no menu that would own it, so this takes over its floating reference and
    // keeps it alive.
    g_object_ref_sink(click);
    app_indicator_set_secondary_activate_target(ind, click);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    // Recorded only after the indicator is set up, so both failures above leave the state as it
    // was.
    T().indicator = ind;
    T().items = items;
    T().on_event = std::move(on_event);
    out.emplace();
  });
  return std::move(*out);
}

Result<void> tray_set_menu(const std::vector<TrayItem>& items) {
  std::optional<Result<void>> out;
  run_on_main([&] {
    if (!T().indicator) {
      out.emplace(vorelin::err("no tray"));
      return;
    }
    app_indicator_set_menu(T().indicator, GTK_MENU(build_menu(items)));
    // Keeps tray_menu() in step with what is shown; the handler given to tray_create stays in use.
    T().items = items;
    out.emplace();
  });
  return std::move(*out);
}

void tray_remove() {
  run_on_main([] {
    if (!T().indicator) return;
    app_indicator_set_status(T().indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(T().indicator);
    T().indicator = nullptr;
    T().items.clear();
  });
}

bool tray_exists() {
  bool exists = false;
  run_on_main([&] { exists = T().indicator != nullptr; });
  return exists;
}

std::vector<TrayItem> tray_menu() {
  std::vector<TrayItem> items;
  // Copied on the main thread, so a caller elsewhere does not read the list while it is being
  // replaced.
  run_on_main([&] { items = T().items; });
  return items;
}

void tray_activate(const std::string& id) {
  // Unlike the calls above, this does not wait for a result, so the closure holds its own copy of
  // the id. The id is not checked against the menu: an unknown one still reaches the handler.
  dispatch([id] {
    if (!T().indicator) return;
    fire(id.empty() ? TrayEvent{TrayEvent::Kind::Activate, ""} : TrayEvent{TrayEvent::Kind::MenuItem, id});
  });
}

}  // namespace host
