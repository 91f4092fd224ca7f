#include "realtime/rt_types.h"

#include <functional>
#include <set>

#include "capture/capture_frame.h"
#include "common/text.h"
#include "ipc/args.h"

namespace realtime {

using vorelin::err;
using vorelin::fill;

namespace {

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return ipc::invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return ipc::invalid_type(v, "f64");
  return v.get<double>();
}

// One field of a record type: its key and how its value is stored.
struct Field {
  const char* key;
  std::function<Result<void>(const Json&)> read;
};

template <class T, class R>
std::function<Result<void>(const Json&)> into(T& slot, R (*reader)(const Json&)) {
  return [&slot, reader](const Json& v) -> Result<void> {
    auto r = reader(v);
    if (!r) return r.take_error();
    slot = std::move(*r);
    return {};
  };
}

template <class I>
Result<I> read_int(const Json& v) {
  return ipc::detail::read_int<I>(v);
}

// Reads an object or an array into the fields; `required` leading fields
// must be present, the rest keep their defaults when absent.
Result<void> read_fields(const Json& v, std::vector<Field>& fields, size_t required, const char* name,
                         const char* seq_desc) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, value] : v.items()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        if (seen[i]) return err(fill("duplicate field `{}`", key));
        seen[i] = true;
        if (auto r = fields[i].read(value); !r) return r;
        break;
      }
    }
    for (size_t i = 0; i < required; ++i)
      if (!seen[i]) return err(fill("missing field `{}`", fields[i].key));
    return {};
  }
  if (v.is_array()) {
    size_t n = v.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (i < required) return err(fill("invalid length {}, expected {}", n, seq_desc));
        break;
      }
      if (auto r = fields[i].read(v[i]); !r) return r;
    }
    if (n > fields.size()) return err(fill("invalid length {}, expected {}", n, "fewer elements in array"));
    return {};
  }
  return ipc::invalid_type(v, name);
}

}  // namespace

Result<RtRect> read_rt_rect(const Json& v) {
  RtRect r;
  std::vector<Field> f = {{"x", into(r.x, &read_int<int32_t>)},
                          {"y", into(r.y, &read_int<int32_t>)},
                          {"w", into(r.w, &read_int<uint32_t>)},
                          {"h", into(r.h, &read_int<uint32_t>)}};
  if (auto ok = read_fields(v, f, 4, "struct RtRect", "struct RtRect with 4 elements"); !ok) return ok.take_error();
  return r;
}

Result<RtUnit> read_rt_unit(const Json& v) {
  RtUnit u;
  std::vector<Field> f = {{"x", into(u.x, &read_f64)},           {"y", into(u.y, &read_f64)},
                          {"w", into(u.w, &read_f64)},           {"h", into(u.h, &read_f64)},
                          {"text", into(u.text, &read_string)},  {"fg", into(u.fg, &read_string)},
                          {"bg", into(u.bg, &read_string)},      {"font_px", into(u.font_px, &read_f64)},
                          {"align", into(u.align, &read_string)}};
  if (auto ok = read_fields(v, f, 8, "struct RtUnit", "struct RtUnit with 9 elements"); !ok) return ok.take_error();
  return u;
}

Result<RtRecord> read_rt_record(const Json& v) {
  RtRecord r;
  std::vector<Field> f = {{"id", into(r.id, &read_string)},
                          {"ts", into(r.ts, &read_int<int64_t>)},
                          {"from", into(r.from, &read_string)},
                          {"to", into(r.to, &read_string)},
                          {"engine", into(r.engine, &read_string)},
                          {"text", into(r.text, &read_string)},
                          {"translated", into(r.translated, &read_string)}};
  if (auto ok = read_fields(v, f, 7, "struct RtRecord", "struct RtRecord with 7 elements"); !ok) return ok.take_error();
  return r;
}

Result<RtRecord> parse_rt_record_line(std::string_view line) {
  static const std::set<std::string, std::less<>> kFields = {"id", "ts", "from", "to", "engine", "text", "translated"};
  // The parsed object keeps one value per key, so a repeated field is caught
  // while parsing: the record's own keys are the members at depth 1.
  std::set<std::string> seen;
  std::string duplicate;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (kFields.count(key) && !seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  Json v = Json::parse(line.begin(), line.end(), watch, /*allow_exceptions=*/false);
  if (v.is_discarded()) return err("not one JSON value");
  if (!duplicate.empty()) return err(fill("duplicate field `{}`", duplicate));
  return read_rt_record(v);
}

Json rt_record_json(const RtRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["ts"] = r.ts;
  j["from"] = r.from;
  j["to"] = r.to;
  j["engine"] = r.engine;
  j["text"] = r.text;
  j["translated"] = r.translated;
  return j;
}

std::string rt_record_line(const RtRecord& r) {
  return rt_record_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json rect_json(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  Json j = Json::object();
  j["x"] = x;
  j["y"] = y;
  j["w"] = w;
  j["h"] = h;
  return j;
}

Json rt_unit_json(const RtUnit& u) {
  Json j = Json::object();
  j["x"] = u.x;
  j["y"] = u.y;
  j["w"] = u.w;
  j["h"] = u.h;
  j["text"] = u.text;
  j["fg"] = u.fg;
  j["bg"] = u.bg;
  j["font_px"] = u.font_px;
  j["align"] = u.align;
  return j;
}

Json rt_units_json(const std::vector<RtUnit>& units) {
  Json out = Json::array();
  for (auto& u : units) out.push_back(rt_unit_json(u));
  return out;
}

Result<uint32_t> check_overlay_slot(std::optional<uint32_t> slot) {
  uint32_t s = slot.value_or(0);
  if (s >= kOverlaySlots) return err("SLOT_INVALID");
  return s;
}

Result<uint32_t> check_overlay_target(std::optional<uint32_t> slot, const RtRect& rect) {
  auto s = check_overlay_slot(slot);
  if (!s) return s;
  if (auto ok = capture::validate_rect(rect); !ok) return ok.take_error();
  return s;
}

}  // namespace realtime
