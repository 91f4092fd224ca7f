// The command table: every command the pages can call, one row each, with
// its mode, its arguments in the body's order and the function that is its
// body. Rows are kept in name order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/region_capture.h"
#include "ipc/args.h"
#include "ipc/dispatcher.h"
#include "ipc/flags.h"
#include "realtime/rt_args.h"
#include "shell/version.h"
#include "store/data_dir.h"
#include "window/main_frame.h"

namespace ipc {

namespace {

std::vector<Command> build_table() {
  std::vector<Command> t = {
      sync<&capture::rt_capture>("rt_capture", Req<realtime::RtRect>{"rect"}),
      sync<&capture::rt_capture_quiet>("rt_capture_quiet", AppHandle{}, Req<realtime::RtRect>{"rect"}),
      sync<&shell::zq_app_version>("zq_app_version", AppHandle{}),
      sync<&store::zq_data_dir>("zq_data_dir"),
      sync<&zq_get_quick_capture_logo>("zq_get_quick_capture_logo"),
      sync<&zq_set_close_behavior>("zq_set_close_behavior", Req<bool>{"closeToTray"}, Req<bool>{"closeToTrayAsked"}),
      sync<&zq_set_quick_capture_logo>("zq_set_quick_capture_logo", Req<bool>{"show"}),
      sync<&window::zq_window_ready>("zq_window_ready", CallingWindow{}),
  };
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i - 1].name == t[i].name) {
      std::fprintf(stderr, "duplicate command row: %.*s\n", int(t[i].name.size()), t[i].name.data());
      std::abort();
    }
  }
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace ipc
