// The daily records of real-time translation: one JSON Lines file per local
// day ("2024-03-07.jsonl") in the folder "realtime-records" of the data
// directory, one RtRecord a line. The store bounds itself: a day file is cut
// back to its last 2000 lines once it grows past 2050, and day files more
// than 60 days old go on the first append of each day.
//
// Reading is line by line: a line that is not UTF-8, blank or not a record
// is skipped and hides nothing else. A day file is only ever replaced
// through a flushed temporary sibling that is renamed over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/slot.h"
#include "realtime/rt_types.h"

namespace realtime {

namespace fs = std::filesystem;

// A local calendar date.
struct CivilDay {
  int32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  bool operator==(const CivilDay&) const = default;
};

// "2024-03-07": the year at least four digits, month and day two.
std::string day_key(const CivilDay& d);
// Days since 1970-01-01 of the proleptic Gregorian calendar (negative before).
int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day);
// A day key read back ("2024-3-7", "+2024-03-07" and a 31st of any month
// read too); nothing unless it is year-month-day with month 1-12, day 1-31.
std::optional<int64_t> parse_day_stem(std::string_view stem);

// The store: where it lives, its clock, and what it remembers between
// appends. The process has one (`records_store()`); tests make their own
// over a temporary folder and a clock they move.
struct RecordsStore {
  // The records folder's parent (the data directory), or its error text.
  std::function<vorelin::Result<fs::path>()> data_dir;
  // Now, as a local calendar date (the day an append lands in).
  std::function<CivilDay()> today;

  struct DayCount {
    std::string day;
    uint64_t lines = 0;
  };
  // Non-blank lines of today's file as far as appending knows; written and
  // read by appending only (deleting and clearing leave it high, which only
  // brings the next trim check earlier).
  vorelin::Slot<DayCount> cache;
  // The day whose pruning has run; appending only.
  vorelin::Slot<std::string> last_prune_day;
};

// The program's store: the resolved data directory and the local clock.
RecordsStore& records_store();
// The local date of a moment, by the system's time zone (localtime_r).
CivilDay local_day(std::chrono::system_clock::time_point t);

struct ListQuery {
  std::optional<int64_t> from = {};  // ts at least (inclusive)
  std::optional<int64_t> to = {};    // ts at most (inclusive)
  std::optional<std::string> query = {};
  std::optional<uint32_t> limit = {};  // 500 when absent, at most 2000
  std::optional<uint32_t> offset = {};
};

struct RecordPage {
  std::vector<RtRecord> items;
  uint64_t total = 0;
};

struct RecordStats {
  uint64_t count = 0;
  uint64_t days = 0;
  uint64_t bytes = 0;
  int64_t oldest = 0;
  int64_t newest = 0;
};

vorelin::Result<fs::path> records_dir(RecordsStore& store);
// The day files (names ending in ".jsonl"), newest name first.
std::vector<fs::path> list_day_files(const fs::path& dir);

vorelin::Result<void> append_record(RecordsStore& store, const RtRecord& entry);
vorelin::Result<RecordPage> list_records(RecordsStore& store, const ListQuery& q);
vorelin::Result<bool> delete_record(RecordsStore& store, const std::string& id);
vorelin::Result<void> clear_records(RecordsStore& store, const std::optional<std::string>& date);
vorelin::Result<RecordStats> record_stats(RecordsStore& store);

vorelin::Json to_reply(const RecordPage& page);
vorelin::Json to_reply(const RecordStats& stats);

// Commands, over the program's store.
vorelin::Result<void> rt_rec_append(RtRecord entry);
vorelin::Result<vorelin::Json> rt_rec_list(std::optional<int64_t> from, std::optional<int64_t> to,
                                           std::optional<std::string> query, std::optional<uint32_t> limit,
                                           std::optional<uint32_t> offset);
vorelin::Result<bool> rt_rec_delete(std::string id);
vorelin::Result<void> rt_rec_clear(std::optional<std::string> date);
vorelin::Result<vorelin::Json> rt_rec_stats();

}  // namespace realtime
