/*
 * Keeps translation records as one JSON line each, in one file per local day. An append goes to
 * today's file, then trims that file if it has grown too long and, once per day, prunes old days.
 * Listing, deleting and statistics read the day files from newest to oldest and skip those that
 * cannot be read. Lines are never edited in place: trimming and deleting build the new text in
 * memory and replace the whole file. The store object holds the folder lookup, the clock, the
 * cached line count and the last pruned day; the rt_rec_ commands use the one process-wide store.
 */
#include "realtime/rt_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"

namespace realtime {

using vorelin::err;
using vorelin::fill;
using vorelin::Json;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

// The gap to kTrimKeep spares rewrites: after a trim to 2000 lines it takes 51 more appends to
// reach 2051 and cause the next one.
constexpr uint64_t kTrimAbove = 2050;  // a day file is cut back once it holds more lines than this
constexpr uint64_t kTrimKeep = 2000;   // ... to its last this many
constexpr int64_t kKeepDays = 60;      // day files older than this many days are pruned
constexpr uint32_t kPageDefault = 500;
constexpr uint32_t kPageMax = 2000;
constexpr std::string_view kDayExt = ".jsonl";

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows meanwhile is still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The part already read is thrown away. delete_record writes back what it gets from here, so a
    // partial text would cost the file its remaining lines.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Calls f(line) for each line of the text that is UTF-8 and not blank: split
// at line feeds, a carriage return before one dropped; `trimmed` gives f the
// line without the white space around it. A line that is not UTF-8 is
// skipped here and hides nothing else.
template <class F>
void each_line(std::string_view text, bool trimmed, F&& f) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed the rest of the text is the last line, so an unfinished end is still
    // handed on, and the text becomes empty to stop the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!vorelin::is_valid_utf8(line)) continue;
    std::string_view core = vorelin::trim_unicode_view(line);
    if (core.empty()) continue;
    f(trimmed ? core : line);
  }
}

// Counts by the same rules as trim_day_file, so blank and non-UTF-8 lines do not bring a trim
// nearer.
uint64_t count_lines(std::string_view text) {
  uint64_t n = 0;
  each_line(text, false, [&](std::string_view) { ++n; });
  return n;
}

// Replaces a day file through a flushed, exclusively created temporary
// sibling and flushes the folder after the rename.
Result<void> replace_day_file(const fs::path& path, std::string_view content) {
  auto failure = store::replace_file(path, content, /*sync_parent=*/true);
  if (!failure) return {};
  // A failed rename names the day file. An earlier failure names the temporary file, or the folder
  // when there is no temporary name to show.
  if (failure->stage == store::ReplaceFailure::kRename)
    return err(fill("替换 {} 失败: {}", path_text(path), os_error_text(failure->error)));
  fs::path named = failure->temp.empty() ? path.parent_path() : failure->temp;
  return err(fill("写临时文件 {} 失败: {}", path_text(named), os_error_text(failure->error)));
}

// Appends the bytes to the file in one go; 0, or the errno and a word of
// which step failed.
struct AppendFailure {
  // True when the file could not be opened, false when writing or closing failed; append_record
  // picks its message by this.
  bool opening;
  int error;
};
std::optional<AppendFailure> append_line(const fs::path& path, std::string line) {
  // Opened for reading too, because the last byte is read below. O_APPEND puts each write at the
  // end of the file whatever was read before.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return AppendFailure{true, errno};
  // A file that does not end in a line feed holds the torn end of a failed
  // append: the new record starts a line of its own.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // Example: a file ending in `{"id` gets a line feed and then the record, so only the torn line
    // is lost and the new one still reads.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  size_t off = 0;
  // A write may take only part of the bytes, so the rest is sent again from `off`; an interrupted
  // call is simply repeated.
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return AppendFailure{false, e};
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so this counts as a failed append.
  if (::close(fd) != 0) return AppendFailure{false, errno};
  return std::nullopt;
}

// Cuts today's file back to its last lines when it has grown past the bound.
Result<void> trim_day_file(const fs::path& path) {
  // A file that cannot be read gives no lines and is left alone. The views in `lines` point into
  // `text`, which must outlive them.
  std::string text = read_file(path).value_or("");
  std::vector<std::string_view> lines;
  each_line(text, false, [&](std::string_view l) { lines.push_back(l); });
  // Counted afresh because the cached count can be too high: deleting and clearing do not lower
  // it. The rewrite below also drops blank and non-UTF-8 lines.
  if (lines.size() <= kTrimKeep) return {};
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = lines.size() - kTrimKeep; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  return replace_day_file(path, kept);
}

// Deletes the day files more than kKeepDays old; names that are not dates stay.
void prune_old_days(const fs::path& dir, const CivilDay& today) {
  // With today as day 20000 the cutoff is 19940: the file of day 19940 stays and that of day 19939
  // goes. The age comes from the file's name, not from its modification time.
  int64_t cutoff = days_from_civil(today.year, today.month, today.day) - kKeepDays;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = path_text(it->path().filename());
    if (!name.ends_with(kDayExt) || it->is_directory(ec)) continue;
    auto day = parse_day_stem(std::string_view(name).substr(0, name.size() - kDayExt.size()));
    if (day && *day < cutoff) fs::remove(it->path(), ec);
  }
}

// True only if the number takes up the whole text: an empty text, trailing characters or a value
// too large for the type all fail.
template <class I>
bool parse_whole(std::string_view s, I& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The zero padding matters: it makes the order of names the order of days, which list_day_files
// relies on.
std::string day_key(const CivilDay& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is taken to start in March, which puts
// the leap day at its end, so January and February belong to the year before. 1970-01-01 becomes
// year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day) {
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;                                       // [0, 399]
  int64_t mp = (static_cast<int64_t>(month) + 9) % 12;               // March is 0
  int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;  // [0, 365]
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // [0, 146096]
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_day_stem(std::string_view stem) {
  std::string_view parts[3];
  size_t n = 0;
  while (true) {
    size_t dash = stem.find('-');
    // Tested before the store, so a fourth part ends the parse instead of running past the array.
    if (n == 3) return std::nullopt;
    parts[n++] = stem.substr(0, dash);
    if (dash == std::string_view::npos) break;
    stem.remove_prefix(dash + 1);
  }
  if (n != 3) return std::nullopt;
  // each number may carry a leading '+' (the year also a '-', which the
  // split above has already taken)
  auto plus = [](std::string_view s) { return s.starts_with('+') ? s.substr(1) : s; };
  int32_t year = 0;
  uint32_t month = 0, day = 0;
  if (parts[0].starts_with("+-") || !parse_whole(plus(parts[0]), year)) return std::nullopt;
  if (!parse_whole(plus(parts[1]), month) || !parse_whole(plus(parts[2]), day)) return std::nullopt;
  // The day is not checked against its month: the 31st of February passes and counts as a day
  // early in March.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return days_from_civil(year, month, day);
}

// Uses the machine's time zone, so a new day file begins at local midnight. If the conversion
// fails, a default CivilDay comes back.
CivilDay local_day(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return {};
  return {tm.tm_year + 1900, static_cast<uint32_t>(tm.tm_mon + 1), static_cast<uint32_t>(tm.tm_mday)};
}

RecordsStore& records_store() {
  // Created on first use and never destroyed, so a thread still running at process exit does not
  // meet a dead store.
  static RecordsStore& store = *[] {
    auto* s = new RecordsStore();
    s->data_dir = []() -> Result<fs::path> {
      auto info = store::resolve_data_dir(true);
      if (!info) return info.take_error();
      return info->dir;
    };
    s->today = [] { return local_day(std::chrono::system_clock::now()); };
    return s;
  }();
  return store;
}

// Creates the folder when it is missing, so reading from a new installation gives empty results,
// not an error.
Result<fs::path> records_dir(RecordsStore& store) {
  auto base = store.data_dir();
  if (!base) return base.take_error();
  fs::path dir = *base / "realtime-records";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fill("创建实时翻译记录目录失败: {}", os_error_text(ec)));
  return dir;
}

std::vector<fs::path> list_day_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> named;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = path_text(it->path().filename());
      // Temporary files of a replacement are left out, so a leftover one is not read as a day. The
      // name need not be a date here; prune_old_days is stricter.
      if (name.ends_with(kDayExt) && !store::is_temp_name(name) && it->is_regular_file(ec))
        named.emplace_back(std::move(name), it->path());
    }
  }
  // Descending names put the newest day first.
  std::sort(named.begin(), named.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(named.size());
  for (auto& [name, path] : named) out.push_back(std::move(path));
  return out;
}

Result<void> append_record(RecordsStore& store, const RtRecord& entry) {
  auto dir = records_dir(store);
  if (!dir) return dir.take_error();
  // The day comes from the store's clock, not from the record's ts, so a record with an old ts
  // still lands in today's file.
  std::string key = day_key(store.today());
  fs::path path = *dir / (key + std::string(kDayExt));

  if (auto failed = append_line(path, rt_record_line(entry) + "\n")) {
    const char* tpl = failed->opening ? "打开 {} 失败: {}" : "追加 {} 失败: {}";
    return err(fill(tpl, path_text(path), os_error_text(failed->error)));
  }

  uint64_t count = store.cache.with([&](std::optional<RecordsStore::DayCount>& c) {
    // The record is already in the file, so a fresh count includes it and a cached one needs the +
    // 1. The file is read again only for the first append of a day or of the process.
    uint64_t n = c && c->day == key ? c->lines + 1 : count_lines(read_file(path).value_or(""));
    c = RecordsStore::DayCount{key, n};
    return n;
  });
  if (count > kTrimAbove) {
    // A failed trim leaves the count high, so the next append tries again,
    // and the day's pruning waits for an append that succeeds.
    if (auto trimmed = trim_day_file(path); !trimmed) return trimmed;
    store.cache.set(RecordsStore::DayCount{key, kTrimKeep});
  }

  // The day is marked before the pruning runs, so later appends on the same day skip it.
  bool prune = store.last_prune_day.with([&](std::optional<std::string>& d) {
    if (d == key) return false;
    d = key;
    return true;
  });
  if (prune) prune_old_days(*dir, store.today());
  return {};
}

Result<RecordPage> list_records(RecordsStore& store, const ListQuery& q) {
  auto dir = records_dir(store);
  if (!dir) return dir.take_error();
  std::string needle = q.query ? platform::lowercase_full(vorelin::trim_unicode_view(*q.query)) : std::string();
  // A limit of 5000 becomes 2000 and none becomes 500. A limit of 0 returns no items but still the
  // total. The 64-bit sum with the offset cannot overflow.
  uint64_t page = q.limit ? std::min(*q.limit, kPageMax) : kPageDefault;
  uint64_t skip = q.offset.value_or(0);
  uint64_t wanted = page + skip;

  RecordPage out;
  std::vector<RtRecord> collected;
  std::string haystack;
  for (const auto& path : list_day_files(*dir)) {
    auto text = read_file(path);
    if (!text) continue;
    std::vector<RtRecord> kept;
    each_line(*text, true, [&](std::string_view line) {
      auto r = parse_rt_record_line(line);
      if (!r) return;
      // Both bounds are inclusive.
      if ((q.from && r->ts < *q.from) || (q.to && r->ts > *q.to)) return;
      if (!needle.empty()) {
        // The line feed keeps a needle from matching across the end of the text and the start of
        // the translation.
        haystack.assign(r->text).append("\n").append(r->translated);
        if (platform::lowercase_full(haystack).find(needle) == std::string::npos) return;
      }
      kept.push_back(std::move(*r));
    });
    // Sorts within one file only; between files the order is that of the days. Records with equal
    // ts keep their order in the file.
    std::stable_sort(kept.begin(), kept.end(), [](const RtRecord& a, const RtRecord& b) { return a.ts > b.ts; });
    out.total += kept.size();
    // Files beyond the wanted page are still read and filtered because `total` covers all matches;
    // only their records are not kept.
    if (collected.size() < wanted) std::move(kept.begin(), kept.end(), std::back_inserter(collected));
  }
  for (uint64_t i = skip; i < collected.size() && out.items.size() < page; ++i)
    out.items.push_back(std::move(collected[i]));
  return out;
}

// Removes each line with this id from the newest file that has one and stops there; older files
// are not searched further. False means that no readable file holds the id.
Result<bool> delete_record(RecordsStore& store, const std::string& id) {
  auto dir = records_dir(store);
  if (!dir) return dir.take_error();
  for (const auto& path : list_day_files(*dir)) {
    auto text = read_file(path);
    if (!text) continue;
    bool marked = false;
    std::string kept;
    kept.reserve(text->size());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = vorelin::trim_unicode_view(rest.substr(0, lf));
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (line.empty()) continue;
      // Lines that do not read (not UTF-8, not a record) are kept as they are.
      if (vorelin::is_valid_utf8(line)) {
        auto r = parse_rt_record_line(line);
        if (r && r->id == id) {
          marked = true;
          continue;
        }
      }
      kept.append(line);
      kept.push_back('\n');
    }
    // Files without the id are not rewritten. One that loses its last record stays as an empty
    // file.
    if (!marked) continue;
    if (auto written = replace_day_file(path, kept); !written) return written.take_error();
    return true;
  }
  return false;
}

Result<void> clear_records(RecordsStore& store, const std::optional<std::string>& date) {
  auto dir = records_dir(store);
  if (!dir) return dir.take_error();
  std::error_code ec;
  if (!date) {
    // Failures are ignored: a file that cannot be removed stays, and the call still succeeds.
    for (const auto& path : list_day_files(*dir)) fs::remove(path, ec);
    return {};
  }
  // The date is the file's name as given: a date that reads but is not
  // written four-two-two names no file the store writes.
  if (!parse_day_stem(*date)) return err("日期格式应为 YYYY-MM-DD");
  fs::path path = *dir / (*date + std::string(kDayExt));
  // symlink_status looks at the entry itself, so a link with a missing target counts as present
  // and is removed. A day without a file is a success.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  if (!fs::remove(path, ec) && ec) return err(fill("删除 {} 失败: {}", path_text(path), os_error_text(ec)));
  return {};
}

Result<RecordStats> record_stats(RecordsStore& store) {
  auto dir = records_dir(store);
  if (!dir) return dir.take_error();
  RecordStats s;
  for (const auto& path : list_day_files(*dir)) {
    auto text = read_file(path);
    if (!text) continue;
    // Counts each readable file, even one without records, and `bytes` covers whole files,
    // including lines that do not parse.
    s.days += 1;
    s.bytes += text->size();
    each_line(*text, true, [&](std::string_view line) {
      auto r = parse_rt_record_line(line);
      if (!r) return;
      // The first record sets both ends; a plain minimum would compare with the initial value
      // instead of a real ts.
      s.oldest = s.count == 0 ? r->ts : std::min(s.oldest, r->ts);
      s.newest = s.count == 0 ? r->ts : std::max(s.newest, r->ts);
      s.count += 1;
    });
  }
  return s;
}

Json to_reply(const RecordPage& page) {
  Json items = Json::array();
  for (const auto& r : page.items) items.push_back(rt_record_json(r));
  Json j = Json::object();
  j["items"] = std::move(items);
  // The number of all matches, which can exceed the items on this page.
  j["total"] = page.total;
  return j;
}

Json to_reply(const RecordStats& s) {
  Json j = Json::object();
  j["count"] = s.count;
  j["days"] = s.days;
  j["bytes"] = s.bytes;
  j["oldest"] = s.oldest;
  j["newest"] = s.newest;
  return j;
}

Result<void> rt_rec_append(RtRecord entry) { return append_record(records_store(), entry); }

Result<Json> rt_rec_list(std::optional<int64_t> from, std::optional<int64_t> to, std::optional<std::string> query,
                         std::optional<uint32_t> limit, std::optional<uint32_t> offset) {
  auto page = list_records(records_store(), ListQuery{from, to, std::move(query), limit, offset});
  if (!page) return page.take_error();
  return to_reply(*page);
}

Result<bool> rt_rec_delete(std::string id) { return delete_record(records_store(), id); }

Result<void> rt_rec_clear(std::optional<std::string> date) { return clear_records(records_store(), date); }

Result<Json> rt_rec_stats() {
  auto s = record_stats(records_store());
  if (!s) return s.take_error();
  return to_reply(*s);
}

}  // namespace realtime
