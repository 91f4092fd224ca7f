/*
 * Converts the real-time value types between JSON and C++ structs and checks overlay slot numbers.
 * Each struct reader binds a table of keys to the members of a local struct, lets one shared
 * walker fill it from an object or an array, and returns the struct only if every step succeeded.
 * A day-file line first goes through a strict scanner; whatever that declines is parsed in full
 * and passed to the ordinary record reader. Failures travel back as message texts in a Result, and
 * the first one ends the read.
 */
#include "realtime/rt_types.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <set>

#include "capture/capture_frame.h"
#include "common/outside_json.h"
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
  // In the array form the key is not looked at: a field's position in its table is its index in
  // the array.
  const char* key;
  std::function<Result<void>(const Json&)> read;
};

// Binds a reader to one member. The closure keeps a reference to `slot`, so the table must not be
// used after the struct it points into is gone; the readers below keep both as locals of one call.
// On a refusal the member keeps its earlier value.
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
  // Members are read in the object's own order, so with several bad values the first one met gives
  // the message. Missing fields are looked for only afterwards: a wrong type is reported ahead of
  // an absent key.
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
    // Elements are read before the length is judged. With the 8 required of 9 fields of RtUnit, an
    // array of 8 stops at i = 8 and leaves `align` empty, while one of 7 fails at i = 7 with
    // "invalid length 7".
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
  // The order of the table is the order of the array form, so moving an entry changes what an
  // array means.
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
  // The 8 leaves only the last entry, `align`, optional. An optional field has to stay behind the
  // required ones, because `required` counts from the front of the table.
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

namespace {

// A quick reader for the lines the store itself writes: one flat object
// holding each of the seven fields once, strings and plain integers only.
// It answers nothing for anything else (other keys, other value kinds,
// escapes it does not know, a malformed line), and the full JSON reader then
// decides, so both readers always agree. Day files are read whole on every
// listing, which makes this the store's hot path.
class QuickLine {
 public:
  // Keeps only a view, so the line must outlive the reader. The position is never reset, so one
  // object reads one line.
  explicit QuickLine(std::string_view s) : s_(s) {}

  std::optional<RtRecord> read() {
    RtRecord r;
    unsigned seen = 0;
    skip_ws();
    if (!eat('{')) return std::nullopt;
    // Seven rounds that each need a known key not seen before can only end with all seven fields
    // present, so no separate check for a missing field is needed.
    for (int n = 0; n < 7; ++n) {
      skip_ws();
      int field = key();
      skip_ws();
      if (!eat(':')) return std::nullopt;
      skip_ws();
      // The test for a negative field comes first because shifting by -1 would be undefined.
      if (field < 0 || (seen & (1u << field))) return std::nullopt;
      seen |= 1u << field;
      bool ok = field == 1 ? integer(r.ts) : string(*string_field(r, field));
      if (!ok) return std::nullopt;
      skip_ws();
      // A comma must follow each of the first six values and the closing brace the seventh, so an
      // eighth member or a trailing comma ends the quick read.
      if (!eat(n == 6 ? '}' : ',')) return std::nullopt;
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return r;
  }

 private:
  // The field a key names (-1 for any other key, or one with escapes).
  int key() {
    static constexpr std::string_view kKeys[] = {"id", "ts", "from", "to", "engine", "text", "translated"};
    if (!eat('"')) return -1;
    // An escaped quote ends the search early, but the piece cut off then holds a backslash and
    // matches no key.
    size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return -1;
    std::string_view k = s_.substr(i_, end - i_);
    i_ = end + 1;
    for (int i = 0; i < 7; ++i)
      if (k == kKeys[i]) return i;
    return -1;
  }
  // Index 1 is `ts`, which `read` sends to `integer` instead, so the default case stands for index
  // 6 alone.
  static std::string* string_field(RtRecord& r, int field) {
    switch (field) {
      case 0:
        return &r.id;
      case 2:
        return &r.from;
      case 3:
        return &r.to;
      case 4:
        return &r.engine;
      case 5:
        return &r.text;
      default:
        return &r.translated;
    }
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A plain JSON integer in the signed 64-bit range.
  bool integer(int64_t& out) {
    bool neg = eat('-');
    size_t start = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      unsigned d = static_cast<unsigned>(s_[i_] - '0');
      // Checks before multiplying that v * 10 + d still fits. UINT64_MAX ends in ...1615: with v =
      // 1844674407370955161 a digit 5 passes, since (UINT64_MAX - 5) / 10 equals v, and a digit 6
      // is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    size_t digits = i_ - start;
    // Refuses a lone "-" and leading zeros such as "07", neither of which is JSON; "0" itself
    // passes.
    if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
    // Numbers like 1.5 or 1e3 are left to the full reader; stopping here keeps their leading
    // digits from being taken as the value.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (neg) {
      if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
      // The magnitude of INT64_MIN is one more than int64_t can hold as a positive number, so it
      // cannot be reached by negating and is set directly.
      out = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    } else {
      if (v > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(v);
    }
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& out) {
    // `i_` never passes the end of the line, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_ + k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }
  // A JSON string of well-formed UTF-8 (the caller checked the line) with
  // no raw control characters.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (true) {
      // Plain text is copied as a whole run up to the next quote, backslash or control byte. The
      // cast to unsigned matters where char is signed: bytes of multi-byte characters would
      // otherwise be negative and count as control characters.
      size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      // The stopping byte is consumed either way; if it was not the quote, it was a backslash and
      // an escape follows.
      if (s_[i_++] == '"') return true;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, so one standing first is
          // refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          vorelin::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<RtRecord> parse_rt_record_line(std::string_view line) {
  // The UTF-8 check has to come first, since the quick reader copies string bytes without checking
  // them. An empty answer from it is not an error; the line just goes on to the full parse.
  if (vorelin::is_valid_utf8(line))
    if (auto quick = QuickLine(line).read()) return std::move(*quick);
  static const std::set<std::string, std::less<>> kFields = {"id", "ts", "from", "to", "engine", "text", "translated"};
  // The parsed object keeps one value per key, so a repeated field is caught
  // while parsing: the record's own keys are the members at depth 1.
  std::set<std::string> seen;
  std::string duplicate;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The depth test keeps a key such as "id" inside a nested value from counting as a repeat.
    // Keys outside `kFields` may repeat, as the record reader skips them, and only the first
    // repeated field is remembered for the message.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (kFields.count(key) && !seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    // Returning true keeps the parsed element; the callback only watches and filters nothing out.
    return true;
  };
  auto v = vorelin::parse_outside_json(line, watch);
  // Only the too-deep message is passed on as it is; other parse failures share one text. Both
  // come before the duplicate check, which would otherwise judge a line that was only partly
  // parsed.
  if (!v) return err(vorelin::is_json_too_deep(v.error()) ? v.error() : "not one JSON value");
  if (!duplicate.empty()) return err(fill("duplicate field `{}`", duplicate));
  return read_rt_record(*v);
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
  // The indent of -1 puts everything on one line, and line breaks inside strings are written as
  // escapes, so a record cannot spill over into a second line. Non-ASCII text stays as UTF-8, and
  // invalid bytes become U+FFFD where the default handler would throw.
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

// Writes `align` even when it is empty, so a unit read without one comes back with an empty
// string, not a missing key.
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
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (auto& u : units) out.push_back(rt_unit_json(u));
  return out;
}

Result<uint32_t> check_overlay_slot(std::optional<uint32_t> slot) {
  uint32_t s = slot.value_or(0);
  // The slot is unsigned, so the upper bound is the only check needed: 5 passes and 6 is refused.
  if (s >= kOverlaySlots) return err("SLOT_INVALID");
  return s;
}

Result<uint32_t> check_overlay_target(std::optional<uint32_t> slot, const RtRect& rect) {
  auto s = check_overlay_slot(slot);
  if (!s) return s;
  // The rectangle is only checked, not changed; on success the caller gets the resolved slot
  // number, with 0 filled in for an absent one.
  if (auto ok = capture::validate_rect(rect); !ok) return ok.take_error();
  return s;
}

}  // namespace realtime
