// The GTK host's bridge: the pages' invoke and emit messages (checked against
// the per-launch key), the replies with their large strings beside the JSON
// text, and the listeners of the pages' events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/host_gtk_internal.h"

namespace host {

using namespace gtk;

namespace {

std::mutex g_listeners_mu;
std::unordered_map<std::string, std::vector<EventListener>> g_listeners;

// One page call's reply handle, with the script context its value is made in. The command that answers it may
// finish on a worker thread and drop the last reference there; the script context and the reply belong to the
// main thread, so they are let go there.
struct ReplyBox {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> sent{false};
  ~ReplyBox() {
    auto release = [reply = reply, context = context] {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    };
    if (on_main_thread())
      release();
    else
      dispatch(release);
  }
};

// Strings longer than this cross beside the JSON text (see the bridge script).
constexpr size_t kBigString = 65536;

Json blob_marker(size_t index) {
  Json m = Json::object();
  m[std::string(1, '\0') + "blob"] = index;
  return m;
}

// Moves the large top-level strings of a reply value out into `blobs`.
Json extract_blobs(Json value, std::vector<std::string>& blobs) {
  auto take = [&](Json& v) {
    if (v.is_string() && v.get_ref<const std::string&>().size() > kBigString) {
      blobs.push_back(std::move(v.get_ref<std::string&>()));
      v = blob_marker(blobs.size() - 1);
    }
  };
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) take(v);
  } else {
    take(value);
  }
  return value;
}

void send_reply(const std::shared_ptr<ReplyBox>& box, bool ok, const Json& value) {
  if (box->sent.exchange(true)) return;
  std::vector<std::string> blobs;
  Json packed = extract_blobs(value, blobs);
  std::string text = "[" + std::string(ok ? "1" : "0") + "," +
                     packed.dump(-1, ' ', false, Json::error_handler_t::replace) + "]";
  auto post = [box, text = std::move(text), blobs = std::move(blobs)] {
    JSCValue* v;
    if (blobs.empty()) {
      v = jsc_value_new_string(box->context, text.c_str());
    } else {
      GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
      g_ptr_array_add(items, jsc_value_new_string(box->context, text.c_str()));
      for (auto& b : blobs) {
        GBytes* bytes = g_bytes_new(b.data(), b.size());
        g_ptr_array_add(items, jsc_value_new_string_from_bytes(box->context, bytes));
        g_bytes_unref(bytes);
      }
      v = jsc_value_new_array_from_garray(box->context, items);
      g_ptr_array_unref(items);
    }
    webkit_script_message_reply_return_value(box->reply, v);
    g_object_unref(v);
  };
  if (on_main_thread())
    post();
  else
    dispatch(std::move(post));
}

void run_listeners(const std::string& event, const std::string& window, const Json& payload) {
  std::vector<EventListener> fns;
  {
    std::lock_guard lock(g_listeners_mu);
    auto it = g_listeners.find(event);
    if (it != g_listeners.end()) fns = it->second;
  }
  for (auto& fn : fns) fn(window, payload);
}

}  // namespace

namespace gtk {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto box = std::make_shared<ReplyBox>();
  box->reply = webkit_script_message_reply_ref(reply);
  box->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto refuse = [&](const char* why) { send_reply(box, false, Json(why)); };

  // Only our own pages may speak to the back end.
  if (!rec->view || !is_our_page_uri(webkit_web_view_get_uri(rec->view))) {
    refuse("refused: not our page");
    return TRUE;
  }
  // A message is its JSON text, or {m: text, b: [large strings]}.
  JSCValue* text_value = value;
  std::vector<std::string> blobs;
  if (jsc_value_is_object(value) && !jsc_value_is_string(value)) {
    text_value = jsc_value_object_get_property(value, "m");
    JSCValue* list = jsc_value_object_get_property(value, "b");
    if (jsc_value_is_array(list)) {
      JSCValue* len = jsc_value_object_get_property(list, "length");
      int n = jsc_value_to_int32(len);
      g_object_unref(len);
      for (int i = 0; i < n; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
        if (jsc_value_is_string(item)) {
          GBytes* bytes = jsc_value_to_string_as_bytes(item);
          gsize size = 0;
          const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          blobs.emplace_back(data ? data : "", size);
          g_bytes_unref(bytes);
        }
        g_object_unref(item);
      }
    }
    g_object_unref(list);
  } else {
    g_object_ref(text_value);
  }
  if (!jsc_value_is_string(text_value)) {
    g_object_unref(text_value);
    refuse("refused: malformed message");
    return TRUE;
  }
  GBytes* raw = jsc_value_to_string_as_bytes(text_value);
  g_object_unref(text_value);
  gsize raw_size = 0;
  const char* raw_data = static_cast<const char*>(g_bytes_get_data(raw, &raw_size));
  Json msg = Json::parse(raw_data, raw_data + raw_size, nullptr, false);
  g_bytes_unref(raw);
  if (!msg.is_object() || !msg["k"].is_string() || msg["k"].get<std::string>() != S().key) {
    refuse("refused: bad key");
    return TRUE;
  }
  std::string kind = msg.value("t", "");
  if (kind == "invoke") {
    InvokeMessage m;
    m.window = rec->label;
    m.command = msg["c"].is_string() ? msg["c"].get<std::string>() : "";
    m.args = msg.contains("a") ? std::move(msg["a"]) : Json::object();
    if (m.args.is_object()) {
      // Put the large strings back where the page's JSON text marked them:
      // beside the text in this message, or uploaded ahead of it; uploaded
      // byte arrays become binary values.
      const std::string blob_key = std::string(1, '\0') + "blob";
      const std::string upload_key = std::string(1, '\0') + "upload";
      const std::string bytes_key = std::string(1, '\0') + "bytes";
      for (auto& [k, v] : m.args.items()) {
        if (!v.is_object() || v.size() != 1) continue;
        if (v.contains(blob_key) && v[blob_key].is_number_unsigned()) {
          size_t i = v[blob_key].get<size_t>();
          if (i < blobs.size()) v = std::move(blobs[i]);
        } else if (v.contains(upload_key) && v[upload_key].is_number_unsigned()) {
          auto bytes = S().uploads.take(v[upload_key].get<uint64_t>());
          if (!bytes) {
            refuse("refused: the uploaded argument is gone");
            return TRUE;
          }
          v = std::move(*bytes);
        } else if (v.contains(bytes_key) && v[bytes_key].is_number_unsigned()) {
          auto bytes = S().byte_uploads.take(v[bytes_key].get<uint64_t>());
          if (!bytes) {
            refuse("refused: the uploaded argument is gone");
            return TRUE;
          }
          v = Json::binary(std::move(*bytes));
        }
      }
    }
    m.reply = [box](bool ok, const Json& v) { send_reply(box, ok, v); };
    if (S().builder.invoke_handler)
      S().builder.invoke_handler(std::move(m));
    else
      send_reply(box, false, Json("no invoke handler"));
    return TRUE;
  }
  if (kind == "emit") {
    std::string event = msg["e"].is_string() ? msg["e"].get<std::string>() : "";
    if (!valid_event_name(event)) {
      refuse("invalid event name");
      return TRUE;
    }
    Json payload = msg.contains("p") ? msg["p"] : Json();
    send_reply(box, true, Json());
    run_listeners(event, rec->label, payload);
    App{}.emit_all(event, payload);
    return TRUE;
  }
  refuse("refused: unknown message");
  return TRUE;
}

}  // namespace gtk

void listen(const std::string& event, EventListener fn) {
  std::lock_guard lock(g_listeners_mu);
  g_listeners[event].push_back(std::move(fn));
}

}  // namespace host
