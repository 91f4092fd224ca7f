// The daily records store over a temporary folder and a clock the tests
// move: where appends land, the trim and the prune, listing with its limits,
// filters and order, deleting, clearing, the figures, and damaged files
// (a torn last line, a byte that is not UTF-8) that hide only their line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>

#include "realtime/rt_records.h"
#include "temp_dir.h"

using namespace realtime;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// Language pair and engine are fixed, so tests tell records apart by id, ts and the two texts. The
// default translation is not ASCII, which puts multi-byte characters through the files of nearly
// all the tests here.
RtRecord rec(const std::string& id, int64_t ts, const std::string& text = "source",
             const std::string& translated = "译文") {
  return RtRecord{id, ts, "en", "zh", "cloud", text, translated};
}

// Expected file content comes from the store's own line writer plus a line feed, so a test can
// compare a whole day file as text.
std::string lines_of(const std::vector<RtRecord>& rs) {
  std::string out;
  for (auto& r : rs) out += rt_record_line(r) + "\n";
  return out;
}

std::vector<std::string> ids(const std::vector<RtRecord>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.id);
  return out;
}

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// An append writes into the existing file and keeps its inode, while a replacement by rename
// brings a new one. Equal numbers before and after a call therefore show that the file was not
// swapped, even where its content alone would not tell.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// A date `days` after 2024-03-07 (negative: before), through the calendar.
CivilDay shifted(int days) {
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  // The day may fall outside the month on purpose: shifted(-60) sets it to -53, which timegm turns
  // into 2024-01-07.
  tm.tm_mday = 7 + days;
  tm.tm_hour = 12;
  // Called for its side effect: it normalises the fields of tm in place, and the return value is
  // not needed. Working in UTC keeps the result independent of the machine's time zone and of
  // clock changes.
  timegm(&tm);
  return {tm.tm_year + 1900, static_cast<uint32_t>(tm.tm_mon + 1), static_cast<uint32_t>(tm.tm_mday)};
}

// Gives each test its own temporary folder, a store with nothing cached and a date that starts at
// 2024-03-07. GoogleTest builds a new fixture for each TEST_F, so neither files nor cached line
// counts pass from one test to the next.
class Records : public ::testing::Test {
 protected:
  Records() {
    store_.data_dir = [this]() -> vorelin::Result<fs::path> { return tmp_.path(); };
    // The lambda reads today_ at the moment of the call, so a test moves the store past midnight
    // by assigning today_.
    store_.today = [this] { return today_; };
  }
  fs::path dir() const { return tmp_.path() / "realtime-records"; }
  fs::path day_file(const CivilDay& d) const { return dir() / (day_key(d) + ".jsonl"); }
  // ASSERT_TRUE needs a function returning void and leaves only this helper, so after a failed
  // append the test itself runs on.
  void append(const RtRecord& r) {
    auto ok = append_record(store_, r);
    ASSERT_TRUE(ok) << ok.error();
  }
  // A failed listing is reported and then replaced by an empty page, so the caller never reads the
  // value of a failed result.
  RecordPage list(ListQuery q = {}) {
    auto page = list_records(store_, q);
    EXPECT_TRUE(page) << page.error();
    return page ? *page : RecordPage{};
  }
  RecordStats stats() {
    auto s = record_stats(store_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : RecordStats{};
  }

  TempDir tmp_;
  RecordsStore store_;
  CivilDay today_ = shifted(0);
};

}  // namespace

// Day numbers count from 1970-01-01 and go negative before it. They make ages a plain subtraction
// across months, leap days and year zero, while the key pads the year to four digits.
TEST(RecordDays, KeysAndDayNumbers) {
  EXPECT_EQ(day_key({2024, 3, 7}), "2024-03-07");
  EXPECT_EQ(day_key({987, 12, 31}), "0987-12-31");
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 3, 7), 19789);
  EXPECT_EQ(days_from_civil(2000, 2, 29) + 1, days_from_civil(2000, 3, 1));
  EXPECT_EQ(days_from_civil(-1, 1, 1), days_from_civil(0, 1, 1) - 365);

  // Parts need no padding and may carry one plus sign, but there must be exactly three. The day is
  // checked against 31 and not against the month's length: 2024-02-31 gives 19784, the same number
  // as 2024-03-02. A month of 0 or 13, a leading space and a year past the 32-bit signed range are
  // refused.
  struct Case {
    const char* stem;
    std::optional<int64_t> day;
  } cases[] = {
      {"2024-03-07", 19789},
      {"+2024-3-7", 19789},
      {"2024-+03-07", 19789},
      {"2024-02-31", 19784},
      {"2024-00-10", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024-01-01-01", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024--1-01", std::nullopt},
      {"notes", std::nullopt},
      {"+-2024-01-01", std::nullopt},
      {"2147483648-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_day_stem(c.stem), c.day) << c.stem;
}

TEST(RecordDays, TheLocalDayFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, because the pointer from getenv may no longer be valid once
  // the variable changes.
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709830800000));  // 2024-03-07 17:00 UTC
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(local_day(t), (CivilDay{2024, 3, 7}));
  // POSIX zone strings count westward, so the minus sign means east of Greenwich. 17:00 UTC
  // becomes 01:00 on the next day, while the instant itself stays the same.
  setenv("TZ", "CST-8", 1);  // eight hours ahead: already the 8th
  tzset();
  EXPECT_EQ(local_day(t), (CivilDay{2024, 3, 8}));
  // The variable belongs to the whole process, so it goes back to its old value, or is removed if
  // it was not set. The tzset after it is needed for the C library to take up the change.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The file is chosen by the store's date at the time of the append. Records with the tiny ts
// values 1 and 2 land in the file for 2024-03-07, and changing today_ sends the next one to a new
// file without touching the old.
TEST_F(Records, AppendsLandInTheFileOfTheDayTheyAreMade) {
  append(rec("a", 1));  // the record's own ts does not choose the file
  ASSERT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(read_text(day_file(today_)), rt_record_line(rec("a", 1)) + "\n");

  append(rec("b", 2));
  CivilDay before = today_;
  today_ = shifted(1);  // past midnight
  append(rec("c", 3));
  EXPECT_EQ(read_text(day_file(before)), lines_of({rec("a", 1), rec("b", 2)}));
  EXPECT_EQ(read_text(day_file(today_)), lines_of({rec("c", 3)}));
  EXPECT_EQ(ids(list().items), (std::vector<std::string>{"c", "b", "a"}));
}

// Covers the slack in the trim: a file may grow to 2050 lines, and the append that makes it 2051
// cuts it to 2000. Most appends can thus go by a cached count and leave the file unread.
TEST_F(Records, TheDayFileIsCutBackToItsLastLinesFromTheCachedCount) {
  std::vector<RtRecord> first;
  for (int i = 0; i < 2050; ++i) first.push_back(rec("r" + std::to_string(i), i));
  write_text(day_file(today_), lines_of(first));

  append(rec("n0", 5000));  // counted from the file: 2051 lines, the oldest 51 go
  std::string text = read_text(day_file(today_));
  ASSERT_EQ(line_count(text), 2000u);
  // The cut is made at the front: 2051 - 2000 = 51 lines go, r0 to r50, so r51 now comes first and
  // the new record stays last.
  EXPECT_EQ(text.substr(0, text.find('\n')), rt_record_line(first[51]));
  EXPECT_TRUE(text.ends_with(rt_record_line(rec("n0", 5000)) + "\n"));

  // Another writer adds 100 lines: the next 50 appends follow the cached
  // count (2001 … 2050) and leave them; the 51st reads the file and trims.
  std::ofstream(day_file(today_), std::ios::app) << lines_of(std::vector<RtRecord>(100, rec("other", 1)));
  for (int i = 1; i <= 50; ++i) append(rec("n" + std::to_string(i), 5000 + i));
  // 2000 lines after the trim, 100 from the other writer and 50 appends make 2150. The cached
  // count stands at 2050 and knows nothing of the foreign lines, so no trim has run yet.
  EXPECT_EQ(line_count(read_text(day_file(today_))), 2150u);
  append(rec("n51", 6000));
  EXPECT_EQ(line_count(read_text(day_file(today_))), 2000u);

  // Count above the bound but the file shorter (records deleted meanwhile):
  // nothing is rewritten, and the count starts again from 2000.
  write_text(day_file(today_), lines_of(std::vector<RtRecord>(1500, rec("kept", 1))));
  ino_t before = inode(day_file(today_));
  // The cached count goes from 2000 to 2051 and makes the store read the file, which holds only
  // 1500 + 51 = 1551 lines. With fewer than 2000 there is nothing to cut.
  for (int i = 0; i < 51; ++i) append(rec("m", 1));
  EXPECT_EQ(inode(day_file(today_)), before);
  EXPECT_EQ(line_count(read_text(day_file(today_))), 1551u);
  // Fifty more bring the restarted count to 2050, still within the slack. Had it not restarted,
  // each of these appends would have read the file again.
  for (int i = 0; i < 50; ++i) append(rec("m", 1));
  EXPECT_EQ(line_count(read_text(day_file(today_))), 1601u);
  EXPECT_EQ(inode(day_file(today_)), before);
}

TEST_F(Records, TheFirstAppendOfADayPrunesFilesOlderThanSixtyDays) {
  fs::create_directories(dir());
  for (auto* name : {"notes.jsonl", "2024-3-1.jsonl.bak", "x-y-z.jsonl"}) write_text(dir() / name, "");
  write_text(day_file(shifted(-60)), lines_of({rec("sixty", 1)}));
  write_text(day_file(shifted(-61)), lines_of({rec("sixty-one", 1)}));
  write_text(dir() / ("+" + day_key(shifted(-200)) + ".jsonl"), "");  // parses, so it goes too

  append(rec("a", 1));
  EXPECT_TRUE(fs::exists(day_file(shifted(-60))));
  EXPECT_FALSE(fs::exists(day_file(shifted(-61))));
  EXPECT_FALSE(fs::exists(dir() / ("+" + day_key(shifted(-200)) + ".jsonl")));
  for (auto* name : {"notes.jsonl", "2024-3-1.jsonl.bak", "x-y-z.jsonl"}) EXPECT_TRUE(fs::exists(dir() / name)) << name;

  // once a day: an old file that turns up later the same day stays until tomorrow
  write_text(day_file(shifted(-61)), "");
  append(rec("b", 2));
  EXPECT_TRUE(fs::exists(day_file(shifted(-61))));
  // The new date lets the prune run once more. Both old files have aged by a day, to 62 and 61, so
  // both are now over the limit.
  today_ = shifted(1);
  append(rec("c", 3));
  EXPECT_FALSE(fs::exists(day_file(shifted(-61))));
  EXPECT_FALSE(fs::exists(day_file(shifted(-60))));  // 61 days old by now
}

// Files are ordered by their date first, and ts counts only inside a file. The newer file holds
// the smaller ts values here, so a plain sort by ts over all records would fail.
TEST_F(Records, ListingPagesNewestFirstAndCountsEverything) {
  fs::create_directories(dir());
  std::vector<RtRecord> older, newer;
  for (int i = 0; i < 1500; ++i) older.push_back(rec("o" + std::to_string(i), 1000 + i));
  for (int i = 0; i < 1000; ++i) newer.push_back(rec("n" + std::to_string(i), i));  // older ts, newer file
  write_text(day_file(shifted(-1)), lines_of(older));
  write_text(day_file(shifted(0)), lines_of(newer));

  // No limit means 500 and a larger one is held at 2000. The offset runs on across files: the
  // newer file fills positions 0 to 999 with n999 down to n0, so offset 995 starts at n4, takes
  // five records there and five from the older file. Offset 2400 is position 1400 of the older
  // file, o99, with 100 records left.
  struct Case {
    std::optional<uint32_t> limit, offset;
    size_t items;
    const char* first;
  } cases[] = {
      {std::nullopt, std::nullopt, 500, "n999"},  // files newest first, ts largest first inside each
      {5000, std::nullopt, 2000, "n999"},
      {0, std::nullopt, 0, nullptr},
      {10, 995, 10, "n4"},  // across the two files
      {10, 1000, 10, "o1499"},
      {500, 2400, 100, "o99"},
      {500, 2500, 0, nullptr},  // offset past the end
      {500, 4000000000u, 0, nullptr},
  };
  for (auto& c : cases) {
    auto page = list({.limit = c.limit, .offset = c.offset});
    // The total counts all matches before the page is cut out, so it stays 2500 even for a limit
    // of 0 or an offset past the end.
    EXPECT_EQ(page.total, 2500u);
    ASSERT_EQ(page.items.size(), c.items) << (c.limit ? *c.limit : 0) << " " << (c.offset ? *c.offset : 0);
    if (c.first) {
      EXPECT_EQ(page.items[0].id, c.first);
    }
  }
}

TEST_F(Records, FiltersOfTimeAndText) {
  fs::create_directories(dir());
  write_text(day_file(today_), lines_of({
                                   rec("door", 100, "The DOOR", "门"),
                                   rec("same1", 200, "a", "b"),
                                   rec("same2", 200, "c", "d"),
                                   rec("umlaut", 300, "x", "ÄRGER im Büro"),
                                   rec("wrap", 400, "line end", "start of next"),
                                   rec("kelvin", 500, "5 \u212A", "温度"),
                               }));
  // The query is trimmed, the ideographic space included, and compared without regard to case. It
  // is searched in source and translation joined by a line feed. A blank query filters nothing.
  // Time and text must both match: the last case finds 门 only in a record with ts 100, which is
  // before 250.
  struct Case {
    ListQuery q;
    std::vector<std::string> ids;
  } cases[] = {
      {{.from = 200, .to = 300}, {"umlaut", "same1", "same2"}},  // inclusive; equal ts in file order
      {{.query = "door"}, {"door"}},
      {{.query = "  DOOR "}, {"door"}},
      {{.query = "ärger im"}, {"umlaut"}},  // full Unicode case mapping
      {{.query = "BÜRO"}, {"umlaut"}},
      {{.query = "5 k"}, {"kelvin"}},       // the Kelvin sign lowers to an ASCII k
      {{.query = "end\nstart"}, {"wrap"}},  // across source and translation
      {{.query = " \t　"}, {"kelvin", "wrap", "umlaut", "same1", "same2", "door"}},
      {{.query = "nothing"}, {}},
      {{.from = 250, .query = "门"}, {}},
  };
  for (auto& c : cases) {
    auto page = list(c.q);
    EXPECT_EQ(ids(page.items), c.ids) << (c.q.query ? *c.q.query : "(time)");
    EXPECT_EQ(page.total, c.ids.size());
  }
}

// Files are searched from the newest, and the search stops at the first one that holds the id.
// Both copies in today's file go, while the one in yesterday's file stays and is still listed.
TEST_F(Records, DeletingRemovesEveryCopyInTheFirstFileThatHasOne) {
  fs::create_directories(dir());
  write_text(day_file(shifted(-1)), lines_of({rec("dup", 1), rec("x", 2)}));
  // The indented first copy with its carriage return shows that a line is trimmed before it is
  // read. The blank line is there to be dropped when the file is rewritten.
  write_text(day_file(today_), "  " + rt_record_line(rec("dup", 3)) + "\r\n\n" + rt_record_line(rec("y", 4)) +
                                   "\nnot a record\n" + rt_record_line(rec("dup", 5)) + "\n");
  ino_t untouched = inode(day_file(shifted(-1)));

  auto missing = delete_record(store_, "nope");
  ASSERT_TRUE(missing);
  // An id that is nowhere is a success with the value false, not an error.
  EXPECT_FALSE(*missing);
  auto gone = delete_record(store_, "dup");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // the rewritten file keeps its other lines trimmed, unreadable ones too
  EXPECT_EQ(read_text(day_file(today_)), rt_record_line(rec("y", 4)) + "\nnot a record\n");
  EXPECT_EQ(inode(day_file(shifted(-1))), untouched);
  EXPECT_EQ(ids(list().items), (std::vector<std::string>{"y", "x", "dup"}));

  // the last record of a file: an empty day file, still a day of zero bytes
  write_text(day_file(today_), lines_of({rec("y", 4)}));
  ASSERT_TRUE(delete_record(store_, "y"));
  EXPECT_EQ(read_text(day_file(today_)), "");
  auto s = stats();
  EXPECT_EQ(std::tie(s.days, s.bytes, s.count),
            std::make_tuple(2u, uint64_t(lines_of({rec("dup", 1), rec("x", 2)}).size()), 2u));
}

TEST_F(Records, ClearingOneDayOrAll) {
  fs::create_directories(dir());
  write_text(day_file(today_), lines_of({rec("a", 1)}));
  write_text(day_file(shifted(-1)), lines_of({rec("b", 2)}));
  write_text(dir() / "notes.jsonl", "");

  // The text names a file, so anything but a plain date is refused before a path is used,
  // including forms that would lead to another folder or below a file.
  for (auto* bad : {"2024-13-01", "2024-03", "../2024-03-07", "2024-03-07/x"}) {
    auto r = clear_records(store_, std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "日期格式应为 YYYY-MM-DD");
  }
  EXPECT_TRUE(clear_records(store_, std::string("2020-01-01")));  // no such file
  // This text reads as today's date, but the file is named with the padded key 2024-03-07. Nothing
  // matches, so the command succeeds and all three files remain.
  EXPECT_TRUE(clear_records(store_, std::string("2024-3-7")));    // reads, but names no file we write
  EXPECT_EQ(list_day_files(dir()).size(), 3u);

  ASSERT_TRUE(clear_records(store_, day_key(today_)));
  EXPECT_FALSE(fs::exists(day_file(today_)));
  EXPECT_EQ(list_day_files(dir()).size(), 2u);
  // Without a day all listed files go, notes.jsonl among them, although its name is no date.
  ASSERT_TRUE(clear_records(store_, std::nullopt));
  EXPECT_TRUE(list_day_files(dir()).empty());
}

TEST_F(Records, FiguresOfTheWholeStore) {
  auto empty = stats();
  EXPECT_EQ(std::tie(empty.count, empty.days, empty.bytes, empty.oldest, empty.newest),
            std::make_tuple(0u, 0u, 0u, 0, 0));
  EXPECT_EQ(to_reply(empty).dump(), R"({"count":0,"days":0,"bytes":0,"oldest":0,"newest":0})");

  fs::create_directories(dir());
  std::string a = lines_of({rec("a", 50), rec("b", -7)}) + "\n  \nnot a record\n";
  std::string b = lines_of({rec("c", 900)});
  write_text(day_file(today_), a);
  write_text(dir() / "notes.jsonl", b);
  write_text(day_file(shifted(-3)), "");
  // The three readable records give the count, and their ts values the range from -7 to 900. Days
  // counts files, including notes.jsonl and the empty one, and bytes takes whole file sizes, blank
  // and unreadable lines included.
  auto s = stats();
  EXPECT_EQ(std::tie(s.count, s.days, s.bytes, s.oldest, s.newest),
            std::make_tuple(3u, 3u, uint64_t(a.size() + b.size()), int64_t(-7), int64_t(900)));
}

// Without the added line feed the new record would be glued to the half-written one and both would
// be unreadable. The torn text stays in the file and is just not listed.
TEST_F(Records, ATornLastLineIsClosedBeforeTheNextAppend) {
  fs::create_directories(dir());
  std::string torn = rt_record_line(rec("a", 1)) + "\n" + R"({"id":"half","ts":2,"fr)";
  write_text(day_file(today_), torn);
  append(rec("b", 3));
  EXPECT_EQ(read_text(day_file(today_)), torn + "\n" + rt_record_line(rec("b", 3)) + "\n");
  EXPECT_EQ(ids(list().items), (std::vector<std::string>{"b", "a"}));
  append(rec("c", 4));  // a file ending in a line feed gets no blank line
  EXPECT_TRUE(
      read_text(day_file(today_)).ends_with(rt_record_line(rec("b", 3)) + "\n" + rt_record_line(rec("c", 4)) + "\n"));
}

TEST_F(Records, ABadByteHidesOnlyItsLine) {
  fs::create_directories(dir());
  std::string bad = rt_record_line(rec("bad", 2, "cafe"));
  // Four bytes replace four, so the line keeps its JSON form and only the encoding is wrong: in
  // UTF-8, 0xE9 would need two continuation bytes after it, and a quote follows.
  bad.replace(bad.find("cafe"), 4, "caf\xE9");  // Latin-1, not UTF-8
  write_text(day_file(today_), lines_of({rec("a", 1)}) + bad + "\n" + lines_of({rec("b", 3)}));
  write_text(day_file(shifted(-1)), "\xFF\xFE\n");

  EXPECT_EQ(ids(list().items), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(list().total, 2u);
  auto s = stats();
  EXPECT_EQ(std::tie(s.count, s.days), std::make_tuple(2u, 2u));

  // deleting in that file keeps the unreadable line as it was
  ASSERT_TRUE(delete_record(store_, "a"));
  EXPECT_EQ(read_text(day_file(today_)), bad + "\n" + lines_of({rec("b", 3)}));

  // trimming reads the file despite it (it used to be read as empty, so it grew without bound)
  std::vector<RtRecord> many(2049, rec("m", 1));
  write_text(day_file(today_), bad + "\n" + lines_of(many));
  // The test wrote the file behind the store's back. With the cache dropped, the next append has
  // to count from the file again.
  store_.cache.clear();
  append(rec("last", 9));
  append(rec("last2", 9));
  std::string text = read_text(day_file(today_));
  EXPECT_EQ(line_count(text), 2000u);
  // The bad line stood first in the file, so it is among the oldest lines that the trim removes.
  EXPECT_EQ(text.find("caf\xE9"), std::string::npos);
}

TEST_F(Records, ReplacingLeavesNoTemporaryFileAndListsNone) {
  fs::create_directories(dir());
  write_text(day_file(today_), lines_of({rec("a", 1), rec("b", 2)}));
  // The name ends in .jsonl like a day file, so the listing has to leave it out by its prefix. It
  // is still there at the end, beside the day file and nothing else.
  write_text(dir() / ".tmp-2024-03-07.jsonl", lines_of({rec("ghost", 3)}));  // a crash's leftover
  ASSERT_TRUE(delete_record(store_, "a"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tmp-2024-03-07.jsonl", "2024-03-07.jsonl"}));
  EXPECT_EQ(ids(list().items), (std::vector<std::string>{"b"}));
  EXPECT_EQ(stats().days, 1u);
}

// A plain file stands where the folder should be, so the folder cannot be created. Listing,
// figures and deleting fail too and do not pass for an empty store.
TEST_F(Records, AFolderThatCannotBeMadeFailsEveryCommand) {
  write_text(tmp_.path() / "realtime-records", "a file in the way");
  for (auto r : {append_record(store_, rec("a", 1)), clear_records(store_, std::nullopt)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建实时翻译记录目录失败: ")) << r.error();
  }
  EXPECT_FALSE(list_records(store_, {}));
  EXPECT_FALSE(record_stats(store_));
  EXPECT_FALSE(delete_record(store_, "a"));
  // An error from data_dir comes through word for word, without the prefix used for a folder that
  // cannot be made.
  store_.data_dir = []() -> vorelin::Result<fs::path> { return vorelin::err("数据目录不可用"); };
  auto r = append_record(store_, rec("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据目录不可用");
}

// Comparing the written text checks the key order as well as the values. The total of 7 beside one
// item shows that it is passed on and not taken from the page.
TEST(RecordsReply, KeysInOrder) {
  RecordPage page{{rec("a", 1)}, 7};
  EXPECT_EQ(
      to_reply(page).dump(),
      R"({"items":[{"id":"a","ts":1,"from":"en","to":"zh","engine":"cloud","text":"source","translated":"译文"}],"total":7})");
}
