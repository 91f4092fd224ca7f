// The command table: every command the pages can call, one row each, with
// its mode, its arguments in the body's order and the function that is its
// body. Rows are kept in name order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/image_stage.h"
#include "app/webp.h"
#include "blueprint/blueprint_commands.h"
#include "app/ghost_drag.h"
#include "app/ghost_drop.h"
#include "app/open_target.h"
#include "app/quick_capture.h"
#include "capture/capture_overlay.h"
#include "capture/ocr_window.h"
#include "capture/region_capture.h"
#include "capture/screenshots.h"
#include "app/global_shortcuts.h"
#include "component/component_download.h"
#include "component/component_store.h"
#include "component/component_unpack.h"
#include "component/update_package.h"
#include "ipc/args.h"
#include "ipc/dispatcher.h"
#include "ipc/flags.h"
#include "realtime/rt_args.h"
#include "realtime/rt_events.h"
#include "realtime/rt_loops.h"
#include "realtime/rt_records.h"
#include "realtime/rt_windows.h"
#include "realtime/window_queries.h"
#include "search/mcp_client.h"
#include "shell/autostart.h"
#include "shell/desktop_notice.h"
#include "shell/env_info.h"
#include "shell/tray.h"
#include "shell/version.h"
#include "store/backups.h"
#include "store/data_dir.h"
#include "store/data_dir_move.h"
#include "store/file_commands.h"
#include "store/file_dialogs.h"
#include "store/path_guard.h"
#include "store/secrets.h"
#include "translate/clipboard.h"
#include "translate/local_client.h"
#include "translate/http_proxy.h"
#include "translate/quick_translate.h"
#include "translate/selection.h"
#include "window/frame_commands.h"
#include "window/aux_window.h"
#include "window/main_frame.h"

namespace ipc {

namespace {

using realtime::RtRect;
using realtime::RtUnit;

// Each row helper takes the body as a template argument and the parameter specs as values, and
// wraps both in a handler that reads the arguments and passes them to the body by position. The
// specs must therefore stand in the order of the body's parameters: keys are not compared with
// parameter names, and two neighbouring strings in the wrong order still compile. For
// zq_update_write_chunk, index 3 becomes the body's first argument; index -1 is refused because it
// is no u32, data is then not read and the body does not run.
std::vector<Command> build_table() {
  // Req refuses a call without its key, while Opt turns a missing key or null into an empty
  // optional: rt_overlay_close gets no slot from {} or {"slot": null}, and 2 from {"slot": 2}. The
  // types decide what a page may send: rt_window_at takes x as i32 and refuses 10.0,
  // zq_capture_region takes x as f64 and accepts both 10 and 10.5. AppHandle, CallingWindow and
  // Managed have no key, so a page cannot supply them. One body may serve two names, as
  // realtime::rt_bar_action does. The vector copies its rows out of the initializer list, so specs
  // must be copyable.
  std::vector<Command> t = {
      // The search server's tool calls wait on a child process, and the
      // component steps on the disk: all of them run on the blocking pool.
      async<&search::mcp_scrape>("mcp_scrape", Req<std::string>{"url"}, Managed<search::McpState>{}),
      async<&search::mcp_search>("mcp_search", Req<std::string>{"query"}, Opt<uint8_t>{"maxResults"},
                                 Managed<search::McpState>{}),
      sync<&realtime::rt_bar_action>("rt_bar_action", AppHandle{}, Req<Json>{"payload"}),
      sync<&realtime::rt_bar_close>("rt_bar_close", AppHandle{}),
      sync<&realtime::rt_bar_edit>("rt_bar_edit", AppHandle{}, Req<bool>{"on"}),
      sync<&realtime::rt_bar_open>("rt_bar_open", AppHandle{}, Req<RtRect>{"rect"}),
      sync<&realtime::rt_bar_payload>("rt_bar_payload", AppHandle{}, Req<Json>{"payload"}),
      sync<&realtime::rt_bar_set_rect>("rt_bar_set_rect", AppHandle{}, Req<RtRect>{"rect"}),
      screen<&capture::rt_capture>("rt_capture", Req<RtRect>{"rect"}),
      screen<&capture::rt_capture_quiet>("rt_capture_quiet", AppHandle{}, Req<RtRect>{"rect"}),
      sync<&realtime::rt_cursor_pos>("rt_cursor_pos"),
      sync<&realtime::rt_fab_begin_drag>("rt_fab_begin_drag", AppHandle{}),
      sync<&realtime::rt_fab_close>("rt_fab_close", AppHandle{}),
      sync<&realtime::rt_fab_open>("rt_fab_open", AppHandle{}, Req<RtRect>{"rect"}),
      sync<&realtime::rt_foreground_app>("rt_foreground_app"),
      sync<&realtime::rt_full_close>("rt_full_close", AppHandle{}),
      sync<&realtime::rt_full_open>("rt_full_open", AppHandle{}, Req<RtRect>{"rect"}),
      sync<&realtime::rt_full_paint>("rt_full_paint", AppHandle{}, Req<std::vector<RtUnit>>{"units"},
                                     Opt<std::string>{"style"}, Opt<Json>{"bg"}),
      sync<&realtime::rt_full_progress>("rt_full_progress", AppHandle{}, Req<Json>{"payload"}),
      sync<&realtime::rt_bar_action>("rt_overlay_action", AppHandle{}, Req<Json>{"payload"}),
      sync<&realtime::rt_overlay_begin_drag>("rt_overlay_begin_drag", AppHandle{}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_begin_resize>("rt_overlay_begin_resize", AppHandle{}, Opt<uint32_t>{"slot"},
                                               Opt<std::string>{"dir"}),
      sync<&realtime::rt_overlay_clear>("rt_overlay_clear", AppHandle{}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_click_through>("rt_overlay_click_through", AppHandle{}, Req<bool>{"ignore"},
                                                Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_close>("rt_overlay_close", AppHandle{}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_close_all>("rt_overlay_close_all", AppHandle{}),
      sync<&realtime::rt_overlay_follow_ask>("rt_overlay_follow_ask", AppHandle{}, Opt<Json>{"ask"},
                                             Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_frames>("rt_overlay_frames", AppHandle{}, Req<bool>{"frames"}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_open>("rt_overlay_open", AppHandle{}, Req<RtRect>{"rect"}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_paint>("rt_overlay_paint", AppHandle{}, Req<std::vector<RtUnit>>{"units"},
                                        Opt<std::string>{"style"}, Opt<Json>{"bg"}, Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_set_rect>("rt_overlay_set_rect", AppHandle{}, Req<RtRect>{"rect"},
                                           Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_toolbar>("rt_overlay_toolbar", AppHandle{}, Req<Json>{"payload"},
                                          Opt<uint32_t>{"slot"}),
      sync<&realtime::rt_overlay_visible>("rt_overlay_visible", AppHandle{}, Req<bool>{"on"}, Opt<uint32_t>{"slot"}),
      screen<&realtime::rt_probe>("rt_probe", Req<RtRect>{"rect"}),
      sync<&realtime::rt_rec_append>("rt_rec_append", Req<realtime::RtRecord>{"entry"}),
      sync<&realtime::rt_rec_clear>("rt_rec_clear", Opt<std::string>{"date"}),
      sync<&realtime::rt_rec_delete>("rt_rec_delete", Req<std::string>{"id"}),
      sync<&realtime::rt_rec_list>("rt_rec_list", Opt<int64_t>{"from"}, Opt<int64_t>{"to"}, Opt<std::string>{"query"},
                                   Opt<uint32_t>{"limit"}, Opt<uint32_t>{"offset"}),
      sync<&realtime::rt_rec_stats>("rt_rec_stats"),
      sync<&realtime::rt_records_close>("rt_records_close", AppHandle{}),
      sync<&realtime::rt_records_open>("rt_records_open", AppHandle{}),
      sync<&realtime::rt_screen_rect>("rt_screen_rect"),
      sync<&realtime::rt_set_recording>("rt_set_recording", AppHandle{}, Req<bool>{"on"}),
      sync<&shell::rt_set_running>("rt_set_running", AppHandle{}, Req<bool>{"running"}),
      sync<&realtime::rt_window_at>("rt_window_at", Req<int32_t>{"x"}, Req<int32_t>{"y"}),
      sync<&realtime::rt_window_shape>("rt_window_shape", CallingWindow{}, Req<std::vector<RtRect>>{"rects"},
                                        Opt<std::vector<RtRect>>{"input"}),
      sync<&realtime::rt_window_state>("rt_window_state", Req<std::string>{"hwnd"}),
      sync<&shell::zq_app_version>("zq_app_version", AppHandle{}),
      sync<&app::zq_apply_global_shortcuts>("zq_apply_global_shortcuts", AppHandle{},
                                            Req<std::map<std::string, std::string>>{"map"}),
      files<&store::zq_append_line>("zq_append_line", Req<std::string>{"root"}, Req<std::string>{"name"},
                                    Req<std::string>{"line"}),
      files<&store::zq_backup_archive>("zq_backup_archive", Req<std::string>{"name"}),
      files<&store::zq_backup_archive_current>("zq_backup_archive_current", Req<std::string>{"name"},
                                               Req<std::string>{"root"}),
      files<&store::zq_backup_delete>("zq_backup_delete", Req<std::string>{"name"}),
      files<&store::zq_backup_exists>("zq_backup_exists", Req<std::string>{"name"}),
      files<&store::zq_backup_get_dir>("zq_backup_get_dir"),
      files<&store::zq_backup_read>("zq_backup_read", Req<std::string>{"name"}),
      files<&store::zq_backup_rename>("zq_backup_rename", Req<std::string>{"oldName"}, Req<std::string>{"newName"}),
      files<&store::zq_backup_write>("zq_backup_write", Req<std::string>{"name"}, Req<std::string>{"content"}),
      files<&store::zq_blueprint_dir>("zq_blueprint_dir"),
      files<&blueprint::zq_blueprint_pack>("zq_blueprint_pack", Req<std::string>{"id"}, Req<std::string>{"outputPath"}),
      files<&blueprint::zq_blueprint_pack_bytes>("zq_blueprint_pack_bytes", Req<std::string>{"id"}),
      files<&blueprint::zq_blueprint_unpack>("zq_blueprint_unpack", Req<std::string>{"zipPath"},
                                             Req<std::string>{"newId"}),
      files<&blueprint::zq_blueprint_unpack_bytes>("zq_blueprint_unpack_bytes", Req<std::string>{"data"},
                                                   Opt<std::string>{"cloudId"}),
      screen<&capture::zq_capture_region>("zq_capture_region", AppHandle{}, CallingWindow{}, Req<double>{"x"},
                                          Req<double>{"y"}, Req<double>{"w"}, Req<double>{"h"}),
      screen<&capture::zq_capture_screen_under_cursor>("zq_capture_screen_under_cursor"),
      sync<&app::zq_clear_quick_capture_image>("zq_clear_quick_capture_image"),
      async<&translate::zq_clipboard_read_text>("zq_clipboard_read_text"),
      sync<&translate::zq_close_quick_translate>("zq_close_quick_translate", AppHandle{}),
      sync<&capture::zq_close_ocr_result_window>("zq_close_ocr_result_window", AppHandle{}),
      sync<&capture::zq_close_overlay>("zq_close_overlay", CallingWindow{}),
      sync<&capture::zq_close_shot_toast>("zq_close_shot_toast", AppHandle{}),
      sync<&realtime::zq_cursor_pos>("zq_cursor_pos", CallingWindow{}),
      async<&component::zq_component_activate>("zq_component_activate", Req<std::string>{"id"},
                                               Req<std::string>{"version"}),
      async<&component::zq_component_begin>("zq_component_begin", Req<std::string>{"id"}, Opt<std::string>{"tier"},
                                            Opt<uint64_t>{"size"}),
      async<&component::zq_component_finish>("zq_component_finish", Req<std::string>{"id"},
                                             Req<std::string>{"expectSha256"}, Opt<std::string>{"tier"}),
      async<&component::zq_component_info>("zq_component_info", Req<std::string>{"id"}, Opt<std::string>{"tier"}),
      async<&component::zq_component_install_file>("zq_component_install_file", Req<std::string>{"id"},
                                                   Req<std::string>{"version"}, Req<std::string>{"zipPath"},
                                                   Req<std::string>{"sha256"}),
      async<&component::zq_component_part_size>("zq_component_part_size", Req<std::string>{"id"},
                                                Opt<std::string>{"tier"}),
      async<&component::zq_component_pick_zip>("zq_component_pick_zip", CallingWindow{}),
      async<&component::zq_component_remove>("zq_component_remove", Req<std::string>{"id"}, Opt<std::string>{"tier"}),
      async<&component::zq_component_remove_part>("zq_component_remove_part", Req<std::string>{"id"},
                                                  Opt<std::string>{"tier"}),
      async<&component::zq_component_unpack>("zq_component_unpack", Req<std::string>{"id"}, Req<std::string>{"version"},
                                             Opt<std::string>{"tier"}),
      async<&component::zq_component_write_chunk>("zq_component_write_chunk", Req<std::string>{"id"},
                                                  Req<Json>{"data"}, Opt<std::string>{"tier"}),
      files<&store::zq_copy_file>("zq_copy_file", Req<std::string>{"root"}, Req<std::string>{"from"},
                                  Req<std::string>{"to"}),
      files<&store::zq_data_dir>("zq_data_dir"),
      // Waits a moment for the desktop's notification service.
      async<&shell::zq_desktop_notice>("zq_desktop_notice", AppHandle{}, Req<std::string>{"text"}),
      // Encoding is work for a core, not for the main loop.
      async<&app::zq_encode_webp>("zq_encode_webp", Req<std::string>{"data"}, Opt<double>{"quality"}),
      async<&app::zq_encode_webp_rgba>("zq_encode_webp_rgba", Req<std::string>{"data"}, Req<uint32_t>{"width"},
                                       Req<uint32_t>{"height"}, Opt<double>{"quality"}),
      sync<&capture::zq_drag_ocr_result_window>("zq_drag_ocr_result_window", CallingWindow{}),
      sync<&translate::zq_drag_quick_translate>("zq_drag_quick_translate", CallingWindow{}),
      files<&store::zq_copy_image>("zq_copy_image", Req<std::string>{"from"}, Req<std::string>{"to"}),
      files<&store::zq_ensure_dir>("zq_ensure_dir", Req<std::string>{"root"}),
      files<&shell::zq_env_info>("zq_env_info", CallingWindow{}),
      files<&store::zq_export_file>("zq_export_file", Req<std::string>{"path"}, Req<std::string>{"content"}),
      sync<&editor::zq_get_ghost_cursor>("zq_get_ghost_cursor"),
      sync<&editor::zq_get_ghost_payload>("zq_get_ghost_payload"),
      sync<&zq_get_quick_capture_logo>("zq_get_quick_capture_logo"),
      sync<&editor::zq_ghost_cancel>("zq_ghost_cancel", AppHandle{}),
      sync<&editor::zq_ghost_drag_start>("zq_ghost_drag_start", AppHandle{}),
      // about 1.3 s of pauses: on the blocking pool
      async<&editor::zq_ghost_drop>("zq_ghost_drop", AppHandle{}),
      sync<&capture::zq_get_ocr_payload>("zq_get_ocr_payload"),
      sync<&capture::zq_get_overlay_purpose>("zq_get_overlay_purpose"),
      sync<&capture::zq_get_shot_toast_payload>("zq_get_shot_toast_payload"),
      sync<&translate::zq_get_quick_translate_payload>("zq_get_quick_translate_payload"),
      sync<&translate::zq_get_quick_translate_result>("zq_get_quick_translate_result"),
      sync<&app::zq_get_quick_capture_image>("zq_get_quick_capture_image"),
      sync<&app::zq_get_quick_capture_payload>("zq_get_quick_capture_payload"),
      async<&translate::zq_http_proxy>("zq_http_proxy", Req<std::string>{"url"}, Req<std::string>{"method"},
                                       Req<std::map<std::string, std::string>>{"headers"}, Opt<std::string>{"body"}),
      files<&store::zq_image_dir>("zq_image_dir"),
      files<&store::zq_keep_damaged_copy>("zq_keep_damaged_copy", Req<std::string>{"root"}, Req<std::string>{"name"}),
      files<&store::zq_list_dir>("zq_list_dir", Req<std::string>{"root"}),
      files<&store::zq_list_files>("zq_list_files", Req<std::string>{"dir"}),
      files<&store::zq_list_subdir>("zq_list_subdir", Req<std::string>{"root"}, Req<std::string>{"sub"}),
      sync<&window::zq_main_window_show>("zq_main_window_show", AppHandle{}),
      sync<&app::zq_pause_global_shortcuts>("zq_pause_global_shortcuts", AppHandle{}, Req<bool>{"paused"}),
      sync<&translate::zq_open_quick_translate>("zq_open_quick_translate", AppHandle{}),
      sync<&capture::zq_open_ocr_result_window>("zq_open_ocr_result_window", AppHandle{}),
      sync<&app::zq_open_quick_capture_with>("zq_open_quick_capture_with", AppHandle{}, Req<std::string>{"text"}),
      sync<&app::zq_open_quick_capture_with_image>("zq_open_quick_capture_with_image", AppHandle{},
                                                   Req<std::string>{"path"}),
      async<&app::zq_open_target>("zq_open_target", Req<std::string>{"kind"}, Req<std::string>{"target"}),
      async<&store::zq_pick_folder>("zq_pick_folder", CallingWindow{}, Opt<std::string>{"defaultDir"},
                                    Opt<std::string>{"purpose"}, Opt<std::string>{"title"}),
      async<&store::zq_pick_open_path>("zq_pick_open_path", CallingWindow{}, Opt<std::string>{"title"}),
      async<&store::zq_pick_save_path>("zq_pick_save_path", CallingWindow{}, Req<std::string>{"defaultName"},
                                       Opt<std::string>{"defaultDir"}, Opt<std::string>{"title"}),
      async<&translate::zq_quick_translate_capture>("zq_quick_translate_capture", AppHandle{}),
      sync<&app::zq_quick_capture_hide>("zq_quick_capture_hide", AppHandle{}),
      files<&store::zq_read_binary>("zq_read_binary", Req<std::string>{"path"}),
      files<&store::zq_read_image>("zq_read_image", Req<std::string>{"path"}),
      files<&store::zq_read_text>("zq_read_text", Req<std::string>{"root"}, Req<std::string>{"name"}),
      files<&store::zq_read_text_head>("zq_read_text_head", Req<std::string>{"root"}, Req<std::string>{"name"},
                                       Req<uint64_t>{"end"}),
      files<&store::zq_read_text_tail>("zq_read_text_tail", Req<std::string>{"root"}, Req<std::string>{"name"},
                                       Req<uint64_t>{"maxBytes"}),
      async<&store::zq_read_text_file>("zq_read_text_file", Req<std::string>{"path"}, Req<uint64_t>{"maxBytes"}),
      // A screenshot is written to the disk before the toast shows it.
      files<&capture::zq_relay_ocr_region>("zq_relay_ocr_region", AppHandle{}, Req<std::string>{"base64"}),
      files<&store::zq_remove_file>("zq_remove_file", Req<std::string>{"root"}, Req<std::string>{"name"}),
      async<&translate::zq_replace_selection_with>("zq_replace_selection_with", Req<std::string>{"text"}),
      sync<&window::zq_resolve_close>("zq_resolve_close", AppHandle{}, Req<std::string>{"action"}),
      async<&translate::zq_restore_clipboard_from_backup>("zq_restore_clipboard_from_backup"),
      async<&search::zq_search_reload>("zq_search_reload", Managed<search::McpState>{}),
      async<&component::zq_search_status>("zq_search_status"),
      files<&store::zq_secret_seal>("zq_secret_seal", Req<std::string>{"plain"}),
      files<&store::zq_secret_unseal>("zq_secret_unseal", Req<std::string>{"sealed"}),
      files<&shell::zq_set_autostart>("zq_set_autostart", Req<bool>{"enabled"}),
      sync<&zq_set_close_behavior>("zq_set_close_behavior", Req<bool>{"closeToTray"}, Req<bool>{"closeToTrayAsked"}),
      files<&store::zq_set_data_dir>("zq_set_data_dir", Req<std::string>{"newPath"}),
      sync<&window::zq_set_pin_mode>("zq_set_pin_mode", CallingWindow{}, Req<bool>{"pinned"}, Opt<double>{"width"},
                                     Opt<double>{"height"}, Opt<double>{"x"}, Opt<double>{"y"}),
      sync<&editor::zq_set_ghost_payload>("zq_set_ghost_payload", Req<std::string>{"json"}),
      sync<&zq_set_quick_capture_logo>("zq_set_quick_capture_logo", Req<bool>{"show"}),
      async<&translate::zq_translate>("zq_translate", Req<std::string>{"text"}, Req<std::string>{"from"},
                                      Req<std::string>{"to"}),
      async<&translate::zq_translate_batch>("zq_translate_batch", Req<std::vector<Json>>{"items"}),
      async<&translate::zq_translate_groups>("zq_translate_groups"),
      async<&translate::zq_translate_prewarm>("zq_translate_prewarm", Req<std::vector<std::string>>{"groups"},
                                              Opt<uint32_t>{"groupIdleMin"}),
      sync<&window::zq_show_ghost_overlay>("zq_show_ghost_overlay", CallingWindow{}),
      sync<&capture::zq_show_overlay>("zq_show_overlay", CallingWindow{}),
      sync<&capture::zq_show_shot_toast>("zq_show_shot_toast", CallingWindow{}),
      async<&capture::zq_shot_toast_record>("zq_shot_toast_record", AppHandle{}, Req<std::string>{"path"}),
      files<&app::zq_stage_image>("zq_stage_image", Req<std::string>{"from"}, Req<std::string>{"original"},
                                  Req<std::string>{"thumb"}, Req<uint32_t>{"maxSide"}, Opt<double>{"quality"}),
      sync<&capture::zq_set_ocr_payload>("zq_set_ocr_payload", AppHandle{}, Req<std::string>{"source"},
                                         Req<std::string>{"nodeName"}, Req<std::string>{"text"}),
      sync<&translate::zq_set_quick_translate_payload>("zq_set_quick_translate_payload", Req<std::string>{"json"}),
      sync<&translate::zq_set_quick_translate_pinned>("zq_set_quick_translate_pinned", AppHandle{},
                                                      Req<bool>{"pinned"}),
      sync<&translate::zq_set_quick_translate_result>("zq_set_quick_translate_result", Req<std::string>{"json"}),
      sync<&app::zq_set_quick_capture_payload>("zq_set_quick_capture_payload", Req<std::string>{"json"}),
      sync<&app::zq_set_quick_capture_columns>("zq_set_quick_capture_columns", Req<std::string>{"columns"}),
      sync<&app::zq_take_quick_capture_prefill>("zq_take_quick_capture_prefill"),
      async<&component::zq_translate_status>("zq_translate_status", Opt<std::string>{"tier"}),
      async<&translate::zq_translate_unload>("zq_translate_unload", Opt<std::string>{"group"}),
      files<&store::zq_truncate_file>("zq_truncate_file", Req<std::string>{"root"}, Req<std::string>{"name"}),
      // The installer's chunks and its check are file work, in the order the
      // page sent them; a successful apply ends the program from there.
      files<&component::zq_update_apply>("zq_update_apply", Opt<std::string>{"sha256"}, Opt<std::string>{"sig"}),
      files<&component::zq_update_discard>("zq_update_discard"),
      files<&component::zq_update_package_size>("zq_update_package_size"),
      files<&component::zq_update_write_chunk>("zq_update_write_chunk", Req<uint32_t>{"index"}, Req<std::string>{"data"}),
      sync<&window::zq_window_close>("zq_window_close", CallingWindow{}),
      sync<&window::zq_window_minimize>("zq_window_minimize", CallingWindow{}),
      sync<&window::zq_window_ready>("zq_window_ready", CallingWindow{}),
      sync<&window::zq_window_start_dragging>("zq_window_start_dragging", CallingWindow{}),
      sync<&window::zq_window_start_resizing>("zq_window_start_resizing", CallingWindow{},
                                              Req<std::string>{"direction"}),
      sync<&window::zq_window_toggle_maximize>("zq_window_toggle_maximize", CallingWindow{}),
      files<&store::zq_write_atomic>("zq_write_atomic", Req<std::string>{"root"}, Req<std::string>{"name"},
                                     Req<std::string>{"content"}, Opt<uint64_t>{"size"}),
      files<&store::zq_write_binary>("zq_write_binary", Req<std::string>{"path"}, Req<std::string>{"data"}),
      files<&store::zq_write_image>("zq_write_image", Req<std::string>{"path"}, Req<std::string>{"data"}),
  };
  // The order of the rows above has no effect on the result, so a new row may stand beside its
  // relatives. Names compare byte by byte: a name that is the beginning of another comes first
  // (rt_capture before rt_capture_quiet), and an underscore sorts before lowercase letters but
  // after capitals and digits. The sort has to come before the loop below, which looks only at
  // neighbours. std::sort does not keep equal elements in their written order, which does no harm
  // here, since two equal names end the program before the table is returned.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  // After the sort equal names stand side by side, so one pass over neighbours finds a repeated
  // name without comparing every pair. For the sorted names a, b, b, step 1 compares a with b and
  // goes on, and step 2 compares b with b and stops. In an unsorted b, a, b the same loop would
  // find nothing. Counting starts at 1 because each step looks back at i - 1; with no row or a
  // single row the body of the loop does not run.
  for (size_t i = 1; i < t.size(); ++i) {
    // Only the name has to be unique, because it is what tells one row from another. The
    // comparison is exact, so names that differ in a single letter's case count as two commands.
    // Mode, lane, parameters and body play no part: two rows with the same body pass when their
    // names differ, while two rows with the same name are refused even when everything else in
    // them is equal. A command with a second form of its arguments therefore needs optional
    // parameters or a name of its own, not a second row.
    if (t[i - 1].name == t[i].name) {
      // The precision given through "%.*s" prints exactly the name's length, so the text need not
      // end in a zero byte. The cast matters: printf expects an int for the star, while size()
      // gives a size_t, and an argument of the wrong type there is undefined behaviour. The
      // message has to be written before the abort, as it is the only hint at which row is meant.
      // It names the command once, since both rows carry the same name; to find them, search the
      // list above for that name.
      std::fprintf(stderr, "duplicate command row: %.*s\n", int(t[i].name.size()), t[i].name.data());
      // Ending the program is deliberately blunt: with two rows of one name, a call could not say
      // which body it means. The rows are fixed when the program is built, so a duplicate does not
      // depend on what a page sends; it stops each run at the first use of the table, before any
      // caller has received it. Only the first repeated name in sorted order is reported, and
      // another one shows on the next run. abort runs no destructors and no exit handlers, so
      // nothing here may count on being cleaned up.
      std::abort();
    }
  }
  // From here on the names are strictly ascending: the sort put them in order and the loop ruled
  // out equals. A caller may rely on that, for example to find a name by halving the range instead
  // of walking through it. A row added after the sort, or a change to a name, would break this
  // without any message, so such steps belong above the sort. The local vector is moved or built
  // in place in the caller, so returning it copies no rows or handlers.
  return t;
}

}  // namespace

// Hands out a view, a pointer and a length, and not a copy: callers own nothing and must not free
// or change a row. Each call returns the same range, so a pointer to a row or an index found
// through one call fits the result of a later one. The view stays valid until the program's static
// objects are destroyed at exit; a thread or exit handler that runs beyond that point must not use
// it any more.
std::span<const Command> command_table() {
  // Built on the first call and kept, so the sort and the duplicate check run once. As a static
  // inside the function, it does not depend on the order in which other source files set up their
  // globals. C++ makes this first call safe across threads: others that arrive meanwhile wait
  // until the table is complete. build_table and whatever it calls must not call command_table,
  // because entering the function again during this initialisation is undefined behaviour. Being
  // const, the vector cannot grow later and move its rows away from under views already handed
  // out.
  static const std::vector<Command> table = build_table();
  // The vector turns into the span by implicit conversion, which takes its address and size and
  // copies no row. This is sound only because the table is static; with an ordinary local variable
  // the view would point at destroyed rows as soon as the function returned.
  return table;
}

}  // namespace ipc
