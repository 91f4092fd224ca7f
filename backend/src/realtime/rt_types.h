// The small value types of real-time translation: the screen rectangle that
// the capture and window commands take, the painted text unit of an overlay
// and the translation record of the daily records store. Their readers
// follow the pages' argument rules; their writers keep the key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace realtime {

using vorelin::Json;
using vorelin::Result;

// A screen rectangle in physical pixels of the virtual screen.
struct RtRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const RtRect&) const = default;
};

// One painted text unit; the numbers are physical pixels relative to the
// painted area and are carried to the painting page unchanged.
struct RtUnit {
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;
  std::string fg;
  std::string bg;
  double font_px = 0;
  std::string align;  // empty when the page sent none
  bool operator==(const RtUnit&) const = default;
};

// One real-time translation record, one line of a day file.
struct RtRecord {
  std::string id;
  int64_t ts = 0;  // milliseconds since 1970, from the page
  std::string from;
  std::string to;
  std::string engine;
  std::string text;
  std::string translated;
  bool operator==(const RtRecord&) const = default;
};

// Readers: an object read field by field in its own key order (other keys
// skipped), or an array of the values in declaration order. A refusal is
// the reader's message, which the dispatcher wraps in its argument error.
Result<RtRect> read_rt_rect(const Json& v);
Result<RtUnit> read_rt_unit(const Json& v);
Result<RtRecord> read_rt_record(const Json& v);

// One day-file line: exactly one JSON value (whitespace around it allowed)
// read as an RtRecord. A field key given twice makes the line unreadable.
Result<RtRecord> parse_rt_record_line(std::string_view line);

// Writers, keys in declaration order.
Json rt_record_json(const RtRecord& r);
// The compact one-line form of a day file (no trailing newline).
std::string rt_record_line(const RtRecord& r);
Json rt_unit_json(const RtUnit& u);
// A rectangle in a reply or an event: {x, y, w, h}.
Json rect_json(int32_t x, int32_t y, uint32_t w, uint32_t h);
inline Json rect_json(const RtRect& r) { return rect_json(r.x, r.y, r.w, r.h); }
Json rt_units_json(const std::vector<RtUnit>& units);

// The real-time overlay windows are numbered 0 to 5; an absent slot is 0.
constexpr uint32_t kOverlaySlots = 6;
Result<uint32_t> check_overlay_slot(std::optional<uint32_t> slot);
// The overlay commands that take a slot and a rectangle check the slot
// first: "SLOT_INVALID" wins over "RECT_INVALID".
Result<uint32_t> check_overlay_target(std::optional<uint32_t> slot, const RtRect& rect);

}  // namespace realtime
