// Argument readers and reply serializers, and the binding that turns a plain
// body function into a command row:
//
//   files<&store::zq_write_atomic>("zq_write_atomic",
//       Req<std::string>{"root"}, Req<std::string>{"name"}, Req<std::string>{"content"})
//
// Parameters are read in the body's order; the first that fails is the one
// reported, and the body does not run. Rows that run off the main thread
// (files, screen, async) read their arguments inside the task, after the
// dispatcher has returned.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "ipc/dispatcher.h"

namespace ipc {

using vorelin::Result;

// ---------------------------------------------------------------- readers

// How a JSON value is named in a reader's message.
std::string describe_json(const Json& v);
vorelin::Error invalid_type(const Json& v, const char* expected);
vorelin::Error invalid_value(const Json& v, const char* expected);

template <class T>
struct ArgType;  // specialised per argument type: static Result<T> read(const Json&)

// Text may also arrive as its UTF-8 bytes (a page that encoded a long text
// itself uploads the bytes); bytes that are not UTF-8 are no text.
template <>
struct ArgType<std::string> {
  static Result<std::string> read(const Json& v) {
    if (v.is_binary()) {
      const auto& b = v.get_binary();
      std::string text(b.begin(), b.end());
      if (!vorelin::is_valid_utf8(text)) return invalid_value(v, "UTF-8 text");
      return text;
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgType<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct ArgType<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
  }
};

namespace detail {
template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, int32_t>) return "i32";
  if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
  if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  return "integer";
}

// An integer type accepts only numbers written without fraction or exponent.
template <class I>
Result<I> read_int(const Json& v) {
  constexpr const char* name = int_name<I>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return invalid_value(v, name);
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) return invalid_value(v, name);
      if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return invalid_value(v, name);
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return invalid_value(v, name);
    }
    return static_cast<I>(s);
  }
  return invalid_type(v, name);
}
}  // namespace detail

template <>
struct ArgType<uint8_t> {
  static Result<uint8_t> read(const Json& v) { return detail::read_int<uint8_t>(v); }
};
template <>
struct ArgType<int32_t> {
  static Result<int32_t> read(const Json& v) { return detail::read_int<int32_t>(v); }
};
template <>
struct ArgType<uint32_t> {
  static Result<uint32_t> read(const Json& v) { return detail::read_int<uint32_t>(v); }
};
template <>
struct ArgType<int64_t> {
  static Result<int64_t> read(const Json& v) { return detail::read_int<int64_t>(v); }
};
template <>
struct ArgType<uint64_t> {
  static Result<uint64_t> read(const Json& v) { return detail::read_int<uint64_t>(v); }
};

// Any JSON value; a required one may be null.
template <>
struct ArgType<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <>
struct ArgType<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const Json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (auto& [k, item] : v.items()) {
      if (!item.is_string()) return invalid_type(item, "a string");
      out.emplace(k, item.get<std::string>());
    }
    return out;
  }
};

template <class T>
struct ArgType<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& item : v) {
      auto r = ArgType<T>::read(item);
      if (!r) return r.take_error();
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// How each argument type is named in the command table.
template <class T>
struct ArgName {
  static std::string get() { return "record"; }
};
template <>
struct ArgName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct ArgName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct ArgName<double> {
  static std::string get() { return "f64"; }
};
template <>
struct ArgName<uint8_t> {
  static std::string get() { return "u8"; }
};
template <>
struct ArgName<int32_t> {
  static std::string get() { return "i32"; }
};
template <>
struct ArgName<uint32_t> {
  static std::string get() { return "u32"; }
};
template <>
struct ArgName<int64_t> {
  static std::string get() { return "i64"; }
};
template <>
struct ArgName<uint64_t> {
  static std::string get() { return "u64"; }
};
template <>
struct ArgName<Json> {
  static std::string get() { return "json"; }
};
template <>
struct ArgName<std::map<std::string, std::string>> {
  static std::string get() { return "map<string,string>"; }
};
template <class T>
struct ArgName<std::vector<T>> {
  static std::string get() { return ArgName<T>::get() + "[]"; }
};

// ---------------------------------------------------------------- parameter specs

template <class T>
struct Req {
  const char* key;
  using value_type = T;
  ParamInfo describe() const { return {key, ArgName<T>::get(), false}; }
};
template <class T>
struct Opt {
  const char* key;
  using value_type = std::optional<T>;
  ParamInfo describe() const { return {key, ArgName<T>::get(), true}; }
};
// Context parameters: they come from the call, never from its arguments.
struct CallingWindow {
  using value_type = host::Window;
  ParamInfo describe() const { return {"", "window", false}; }
};
struct AppHandle {
  using value_type = host::App;
  ParamInfo describe() const { return {"", "app", false}; }
};
template <class T>
struct Managed {
  using value_type = std::shared_ptr<T>;
  ParamInfo describe() const { return {"", "state", false}; }
};

// The application handle of the calling window.
inline host::App app_handle_from_invoke(const CommandCall&) { return host::App{}; }

namespace detail {
const Json* find_key(const Json& args, const char* key);

template <class T>
Result<T> read_spec(const CommandCall& call, const Req<T>& s) {
  const Json* v = find_key(call.args, s.key);
  if (!v) return vorelin::err(invalid_args_text(s.key, call.command, missing_key_text(call.command, s.key)));
  auto r = ArgType<T>::read(*v);
  if (!r) return vorelin::err(invalid_args_text(s.key, call.command, r.error()));
  return r;
}
template <class T>
Result<std::optional<T>> read_spec(const CommandCall& call, const Opt<T>& s) {
  const Json* v = find_key(call.args, s.key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = ArgType<T>::read(*v);
  if (!r) return vorelin::err(invalid_args_text(s.key, call.command, r.error()));
  return std::optional<T>(std::move(*r));
}
inline Result<host::Window> read_spec(const CommandCall& call, const CallingWindow&) { return call.window; }
inline Result<host::App> read_spec(const CommandCall& call, const AppHandle&) { return app_handle_from_invoke(call); }
template <class T>
Result<std::shared_ptr<T>> read_spec(const CommandCall&, const Managed<T>&) {
  return host::state<T>();
}
}  // namespace detail

// ---------------------------------------------------------------- serializers

inline Json to_reply(const Json& v) { return v; }
inline Json to_reply(const std::string& v) { return Json(v); }
inline Json to_reply(bool v) { return Json(v); }
inline Json to_reply(uint64_t v) { return Json(v); }
inline Json to_reply(uint32_t v) { return Json(v); }
inline Json to_reply(int32_t v) { return Json(v); }
inline Json to_reply(int64_t v) { return Json(v); }
// A double that is not finite is written as null.
Json to_reply(double v);
template <class T>
Json to_reply(const std::optional<T>& v);
template <class T>
Json to_reply(const std::vector<T>& v);

template <class T>
Json to_reply(const std::optional<T>& v) {
  return v ? to_reply(*v) : Json();
}
template <class T>
Json to_reply(const std::vector<T>& v) {
  Json out = Json::array();
  for (auto& item : v) out.push_back(to_reply(item));
  return out;
}

namespace detail {
template <class T>
void reply_value(CommandCall& call, T&& v) {
  send_invoke_response(call.responder, CommandReply{true, to_reply(std::forward<T>(v))});
}
inline void reply_error(CommandCall& call, const std::string& text) {
  send_invoke_response(call.responder, CommandReply{false, to_invoke_error(text)});
}
template <class T>
void reply_result(CommandCall& call, Result<T>&& r) {
  if (r)
    reply_value(call, std::move(*r));
  else
    reply_error(call, r.error());
}
inline void reply_result(CommandCall& call, vorelin::Result<void>&& r) {
  if (r)
    send_invoke_response(call.responder, CommandReply{true, Json()});
  else
    reply_error(call, r.error());
}
template <class T>
void reply_result(CommandCall& call, T&& v) {
  reply_value(call, std::forward<T>(v));
}

template <class V, class S>
bool read_into(CommandCall& call, const S& spec, std::optional<V>& out) {
  auto r = read_spec(call, spec);
  if (!r) {
    reply_error(call, r.error());
    return false;
  }
  out.emplace(std::move(*r));
  return true;
}

template <auto Fn, class Specs, size_t... I>
void run_body(CommandCall& call, const Specs& specs, std::index_sequence<I...>) {
  std::tuple<std::optional<typename std::tuple_element_t<I, Specs>::value_type>...> vals;
  bool ok = true;
  ((ok = ok && read_into(call, std::get<I>(specs), std::get<I>(vals))), ...);
  if (!ok) return;
  using R = decltype(Fn(std::move(*std::get<I>(vals))...));
  if constexpr (std::is_void_v<R>) {
    Fn(std::move(*std::get<I>(vals))...);
    send_invoke_response(call.responder, CommandReply{true, Json()});
  } else {
    reply_result(call, Fn(std::move(*std::get<I>(vals))...));
  }
}
}  // namespace detail

namespace detail {
template <auto Fn, class... Specs>
Command row(std::string_view name, Mode mode, Lane lane, Specs... specs) {
  std::tuple<Specs...> t{specs...};
  return Command{name,
                 mode,
                 [t](CommandCall& call) { run_body<Fn>(call, t, std::index_sequence_for<Specs...>{}); },
                 {specs.describe()...},
                 lane};
}
}  // namespace detail

// How a row says where its body runs (backend/README.md, "Where a command runs"):
//
// files: the body reads or writes files or folders. It runs on the task pool
// after every earlier call of the files lane, so that the page's writes,
// appends and reads of one file keep the order in which the page sent them.
template <auto Fn, class... Specs>
Command files(std::string_view name, Specs... specs) {
  return detail::row<Fn>(name, Mode::Queued, Lane::Files, specs...);
}

// screen: the body reads the screen's pixels. It runs on the task pool, one
// capture at a time.
template <auto Fn, class... Specs>
Command screen(std::string_view name, Specs... specs) {
  return detail::row<Fn>(name, Mode::Queued, Lane::Screen, specs...);
}

// async: the body waits on something outside (a dialog, HTTP, a child
// process, the clipboard). It runs in a task of its own on the blocking pool;
// such calls overlap and may answer in any order.
template <auto Fn, class... Specs>
Command async(std::string_view name, Specs... specs) {
  return detail::row<Fn>(name, Mode::Async, Lane::NotQueued, specs...);
}

// sync: short work on windows, flags and slots, and nothing that waits. The
// body runs on the main thread, at once, where GTK, WebKit and the main X
// connection live; every frame and every input event of every window waits
// while it runs.
template <auto Fn, class... Specs>
Command sync(std::string_view name, Specs... specs) {
  return detail::row<Fn>(name, Mode::Sync, Lane::NotQueued, specs...);
}

}  // namespace ipc
