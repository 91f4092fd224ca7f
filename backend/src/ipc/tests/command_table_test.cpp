// The shell and data commands are all in the table, each with its mode (and
// lane) and its arguments, in the body's order, as the pages call them.
#include <gtest/gtest.h>

#include <algorithm>

#include "ipc/dispatcher.h"

namespace {

// What a test expects of one table entry: the fields of ipc::Command without its body. Rows are
// matched to the table by name, so their order in a list has no effect.
struct Row {
  const char* name;
  ipc::Mode mode;
  std::vector<ipc::ParamInfo> params;  // named arguments; context parameters are left out
  // Last and defaulted, so that sync and async rows can leave it out; expect_rows still compares
  // it.
  ipc::Lane lane = ipc::Lane::NotQueued;
};

using ipc::Lane;
using ipc::Mode;

// Each queued row here names Lane::Files, so a zq_read_text that comes after a zq_append_line
// starts only once the append has ended. The async rows, the three pickers and zq_read_text_file,
// have no such order, neither among themselves nor against the lane.
std::vector<Row> shell_and_data_rows() {
  auto req = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, false}; };
  auto opt = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, true}; };
  // Keys are the names the page sends, not the C++ parameter names: zq_set_close_behavior is
  // expected to take closeToTray and closeToTrayAsked, while its function calls them
  // close_to_tray_value and asked.
  return {
      {"rt_set_running", Mode::Sync, {req("running", "bool")}},
      {"zq_app_version", Mode::Sync, {}},
      {"zq_append_line", Mode::Queued, {req("root", "string"), req("name", "string"), req("line", "string")}, Lane::Files},
      {"zq_backup_archive", Mode::Queued, {req("name", "string")}, Lane::Files},
      {"zq_backup_archive_current", Mode::Queued, {req("name", "string"), req("root", "string")}, Lane::Files},
      {"zq_backup_delete", Mode::Queued, {req("name", "string")}, Lane::Files},
      {"zq_backup_exists", Mode::Queued, {req("name", "string")}, Lane::Files},
      {"zq_backup_get_dir", Mode::Queued, {}, Lane::Files},
      {"zq_backup_read", Mode::Queued, {req("name", "string")}, Lane::Files},
      {"zq_backup_rename", Mode::Queued, {req("oldName", "string"), req("newName", "string")}, Lane::Files},
      {"zq_backup_write", Mode::Queued, {req("name", "string"), req("content", "string")}, Lane::Files},
      {"zq_blueprint_dir", Mode::Queued, {}, Lane::Files},
      {"zq_copy_file", Mode::Queued, {req("root", "string"), req("from", "string"), req("to", "string")}, Lane::Files},
      {"zq_copy_image", Mode::Queued, {req("from", "string"), req("to", "string")}, Lane::Files},
      {"zq_data_dir", Mode::Queued, {}, Lane::Files},
      {"zq_ensure_dir", Mode::Queued, {req("root", "string")}, Lane::Files},
      {"zq_env_info", Mode::Queued, {}, Lane::Files},
      {"zq_export_file", Mode::Queued, {req("path", "string"), req("content", "string")}, Lane::Files},
      {"zq_get_quick_capture_logo", Mode::Sync, {}},
      {"zq_image_dir", Mode::Queued, {}, Lane::Files},
      {"zq_keep_damaged_copy", Mode::Queued, {req("root", "string"), req("name", "string")}, Lane::Files},
      {"zq_list_dir", Mode::Queued, {req("root", "string")}, Lane::Files},
      {"zq_list_files", Mode::Queued, {req("dir", "string")}, Lane::Files},
      {"zq_list_subdir", Mode::Queued, {req("root", "string"), req("sub", "string")}, Lane::Files},
      {"zq_pick_folder", Mode::Async, {opt("defaultDir", "string"), opt("purpose", "string"), opt("title", "string")}},
      {"zq_pick_open_path", Mode::Async, {opt("title", "string")}},
      {"zq_pick_save_path",
       Mode::Async,
       {req("defaultName", "string"), opt("defaultDir", "string"), opt("title", "string")}},
      {"zq_read_binary", Mode::Queued, {req("path", "string")}, Lane::Files},
      {"zq_read_image", Mode::Queued, {req("path", "string")}, Lane::Files},
      {"zq_read_text", Mode::Queued, {req("root", "string"), req("name", "string")}, Lane::Files},
      {"zq_read_text_head",
       Mode::Queued,
       {req("root", "string"), req("name", "string"), req("end", "u64")},
       Lane::Files},
      {"zq_read_text_tail",
       Mode::Queued,
       {req("root", "string"), req("name", "string"), req("maxBytes", "u64")},
       Lane::Files},
      {"zq_read_text_file", Mode::Async, {req("path", "string"), req("maxBytes", "u64")}},
      {"zq_remove_file", Mode::Queued, {req("root", "string"), req("name", "string")}, Lane::Files},
      {"zq_secret_seal", Mode::Queued, {req("plain", "string")}, Lane::Files},
      {"zq_secret_unseal", Mode::Queued, {req("sealed", "string")}, Lane::Files},
      {"zq_set_autostart", Mode::Queued, {req("enabled", "bool")}, Lane::Files},
      {"zq_set_close_behavior", Mode::Sync, {req("closeToTray", "bool"), req("closeToTrayAsked", "bool")}},
      {"zq_set_data_dir", Mode::Queued, {req("newPath", "string")}, Lane::Files},
      {"zq_set_quick_capture_logo", Mode::Sync, {req("show", "bool")}},
      {"zq_truncate_file", Mode::Queued, {req("root", "string"), req("name", "string")}, Lane::Files},
      {"zq_write_atomic", Mode::Queued, {req("root", "string"), req("name", "string"), req("content", "string"), opt("size", "u64")},
       Lane::Files},
      {"zq_write_binary", Mode::Queued, {req("path", "string"), req("data", "string")}, Lane::Files},
      {"zq_write_image", Mode::Queued, {req("path", "string"), req("data", "string")}, Lane::Files},
  };
}

// The real-time windows, their relays and loops, and the window queries: all
// synchronous, arguments in the order they are read.
std::vector<Row> realtime_window_rows() {
  auto req = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, false}; };
  auto opt = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, true}; };
  // These three are shared by many rows, so a change to one here changes what every row using it
  // expects.
  const auto slot = opt("slot", "u32");
  const auto rect = req("rect", "record");
  const auto payload = req("payload", "json");
  // rt_probe is the one row here that is not Sync: it queues in Lane::Screen, so probes run one at
  // a time but beside the file work. Its name is exactly 8 bytes, the shortest that dispatch_in
  // will look up. Argument order counts: rt_overlay_begin_resize takes slot before dir, while
  // rt_overlay_open takes rect before slot.
  return {
      {"rt_bar_action", Mode::Sync, {payload}},
      {"rt_bar_close", Mode::Sync, {}},
      {"rt_bar_edit", Mode::Sync, {req("on", "bool")}},
      {"rt_bar_open", Mode::Sync, {rect}},
      {"rt_bar_payload", Mode::Sync, {payload}},
      {"rt_bar_set_rect", Mode::Sync, {rect}},
      {"rt_cursor_pos", Mode::Sync, {}},
      {"rt_fab_begin_drag", Mode::Sync, {}},
      {"rt_fab_close", Mode::Sync, {}},
      {"rt_fab_open", Mode::Sync, {rect}},
      {"rt_foreground_app", Mode::Sync, {}},
      {"rt_full_close", Mode::Sync, {}},
      {"rt_full_open", Mode::Sync, {rect}},
      {"rt_full_paint", Mode::Sync, {req("units", "record[]"), opt("style", "string"), opt("bg", "json")}},
      {"rt_full_progress", Mode::Sync, {payload}},
      {"rt_overlay_action", Mode::Sync, {payload}},
      {"rt_overlay_begin_drag", Mode::Sync, {slot}},
      {"rt_overlay_begin_resize", Mode::Sync, {slot, opt("dir", "string")}},
      {"rt_overlay_clear", Mode::Sync, {slot}},
      {"rt_overlay_click_through", Mode::Sync, {req("ignore", "bool"), slot}},
      {"rt_overlay_close", Mode::Sync, {slot}},
      {"rt_overlay_close_all", Mode::Sync, {}},
      {"rt_overlay_follow_ask", Mode::Sync, {opt("ask", "json"), slot}},
      {"rt_overlay_frames", Mode::Sync, {req("frames", "bool"), slot}},
      {"rt_overlay_open", Mode::Sync, {rect, slot}},
      {"rt_overlay_paint",
       Mode::Sync,
       {req("units", "record[]"), opt("style", "string"), opt("bg", "json"), slot}},
      {"rt_overlay_set_rect", Mode::Sync, {rect, slot}},
      {"rt_overlay_toolbar", Mode::Sync, {payload, slot}},
      {"rt_overlay_visible", Mode::Sync, {req("on", "bool"), slot}},
      {"rt_probe", Mode::Queued, {rect}, Lane::Screen},
      {"rt_records_close", Mode::Sync, {}},
      {"rt_records_open", Mode::Sync, {}},
      {"rt_screen_rect", Mode::Sync, {}},
      {"rt_set_recording", Mode::Sync, {req("on", "bool")}},
      {"rt_window_at", Mode::Sync, {req("x", "i32"), req("y", "i32")}},
      {"rt_window_shape", Mode::Sync, {req("rects", "record[]"), opt("input", "record[]")}},
      {"rt_window_state", Mode::Sync, {req("hwnd", "string")}},
      {"zq_cursor_pos", Mode::Sync, {}},
  };
}

// The drag-out: window work on the main thread; the drop, with its pauses,
// on the blocking pool.
std::vector<Row> ghost_rows() {
  // Only zq_ghost_drop leaves the calling thread; the other six run inside dispatch_in, where a
  // slow body would hold up the calls behind it.
  return {
      {"zq_get_ghost_cursor", Mode::Sync, {}},
      {"zq_get_ghost_payload", Mode::Sync, {}},
      {"zq_ghost_cancel", Mode::Sync, {}},
      {"zq_ghost_drag_start", Mode::Sync, {}},
      {"zq_ghost_drop", Mode::Async, {}},
      {"zq_set_ghost_payload", Mode::Sync, {ipc::ParamInfo{"json", "string", false}}},
      {"zq_show_ghost_overlay", Mode::Sync, {}},
  };
}

// Flattens a parameter list to one string, so that EXPECT_EQ can compare two lists and print both;
// ParamInfo declares no equality operator. Each parameter gives key:type, a question mark if
// optional, and a space, the last one included: a required root and an optional size give
// "root:string size:u64? ". An empty list gives an empty string.
std::string describe(const std::vector<ipc::ParamInfo>& ps) {
  std::string s;
  for (auto& p : ps) s += p.key + ":" + p.type + (p.optional ? "?" : "") + " ";
  return s;
}

// Checks that each row's command is in the program's table with the same mode, lane and named
// parameters in the same order. It walks the rows and not the table, so an entry without a row is
// not looked at.
void expect_rows(const std::vector<Row>& rows) {
  auto table = ipc::command_table();
  for (const auto& row : rows) {
    // A plain search finds the entry wherever it stands; the sorted order that dispatch_in relies
    // on plays no part here.
    auto it = std::find_if(table.begin(), table.end(), [&](const ipc::Command& c) { return c.name == row.name; });
    // This has to be an ASSERT because the iterator is dereferenced right below. It returns from
    // expect_rows, so one missing command leaves the rows after it unchecked, while the EXPECT
    // lines report a mismatch and go on.
    ASSERT_NE(it, table.end()) << row.name << " is missing";
    EXPECT_EQ(it->mode, row.mode) << row.name;
    EXPECT_EQ(it->lane, row.lane) << row.name;
    // Context parameters have an empty key and are dropped, so rt_set_running, declared as ":app
    // running:bool ", is compared as "running:bool ".
    std::vector<ipc::ParamInfo> named;
    for (auto& p : it->params)
      if (!p.key.empty()) named.push_back(p);
    EXPECT_EQ(describe(named), describe(row.params)) << row.name;
  }
}

}  // namespace

TEST(CommandTable, HoldsEveryShellAndDataCommandWithItsArguments) {
  auto rows = shell_and_data_rows();
  // The count guards the list itself, since expect_rows can't tell that a row was deleted. Adding
  // or removing a row means changing this number too.
  ASSERT_EQ(rows.size(), 44u);
  expect_rows(rows);
}

TEST(CommandTable, HoldsTheRealTimeWindowCommandsWithTheirArguments) {
  auto rows = realtime_window_rows();
  // The number goes with the list: 37 sync rows and rt_probe.
  ASSERT_EQ(rows.size(), 38u);
  expect_rows(rows);
}

TEST(CommandTable, HoldsTheDragOutCommands) { expect_rows(ghost_rows()); }

// The records store: arguments as the records window and the session send them.
TEST(CommandTable, HoldsTheRecordsCommandsWithTheirArguments) {
  auto req = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, false}; };
  auto opt = [](const char* k, const char* t) { return ipc::ParamInfo{k, t, true}; };
  // Every filter of rt_rec_list is optional, so its expected text is "from:i64? to:i64?
  // query:string? limit:u32? offset:u32? ".
  expect_rows({
      {"rt_rec_append", Mode::Sync, {req("entry", "record")}},
      {"rt_rec_clear", Mode::Sync, {opt("date", "string")}},
      {"rt_rec_delete", Mode::Sync, {req("id", "string")}},
      {"rt_rec_list",
       Mode::Sync,
       {opt("from", "i64"), opt("to", "i64"), opt("query", "string"), opt("limit", "u32"), opt("offset", "u32")}},
      {"rt_rec_stats", Mode::Sync, {}},
  });
}

// expect_rows drops context parameters, so their place is checked here on the full list from the
// table.
TEST(CommandTable, ContextParametersComeWhereTheBodiesTakeThem) {
  auto table = ipc::command_table();
  // An unknown name gives "missing" instead of dereferencing the end iterator, so the comparison
  // fails with readable text and the later checks still run.
  auto params_of = [&](std::string_view name) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ipc::Command& c) { return c.name == name; });
    return it == table.end() ? std::string("missing") : describe(it->params);
  };
  // rt_set_running takes the application handle before `running`.
  EXPECT_EQ(params_of("rt_set_running"), ":app running:bool ");
  // The empty key still leaves its colon and the trailing space, so the expected text is ":app "
  // and not an empty string.
  EXPECT_EQ(params_of("zq_app_version"), ":app ");
  // A file dialog belongs to the window that asked for it.
  EXPECT_EQ(params_of("zq_pick_save_path"), ":window defaultName:string defaultDir:string? title:string? ");
  // This command has no row in the lists of this file, so only its parameters are checked.
  EXPECT_EQ(params_of("zq_component_pick_zip"), ":window ");
}

TEST(CommandTable, HoldsTheHttpRelay) {
  // The braces fill ParamInfo in the order key, type, optional; only body may be left out.
  expect_rows({{"zq_http_proxy",
                Mode::Async,
                {{"url", "string", false},
                 {"method", "string", false},
                 {"headers", "map<string,string>", false},
                 {"body", "string", true}}}});
}

TEST(CommandTable, HoldsTheLocalTranslationCommands) {
  // Async calls may overlap, so a prewarm and an unload sent together can run in either order.
  expect_rows({
      {"zq_translate", Mode::Async, {{"text", "string", false}, {"from", "string", false}, {"to", "string", false}}},
      {"zq_translate_batch", Mode::Async, {{"items", "json[]", false}}},
      {"zq_translate_groups", Mode::Async, {}},
      {"zq_translate_prewarm", Mode::Async, {{"groups", "string[]", false}, {"groupIdleMin", "u32", true}}},
      {"zq_translate_unload", Mode::Async, {{"group", "string", true}}},
  });
}

// The update installer's commands: file work in the files lane, in the order the page sends the chunks.
TEST(CommandTable, HoldsTheUpdateCommands) {
  // In one lane, the chunk writes end before an apply sent after them begins; as async calls they
  // could overlap it. Each row must name the lane, because the default, NotQueued, would not
  // match.
  expect_rows({
      {"zq_update_apply", Mode::Queued, {{"sha256", "string", true}, {"sig", "string", true}}, Lane::Files},
      {"zq_update_discard", Mode::Queued, {}, Lane::Files},
      {"zq_update_package_size", Mode::Queued, {}, Lane::Files},
      {"zq_update_write_chunk", Mode::Queued, {{"index", "u32", false}, {"data", "string", false}}, Lane::Files},
  });
}
