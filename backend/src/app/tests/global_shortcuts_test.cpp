// Registering the eight global hotkeys over a recording host: the table's
// order, the user's accelerators and the defaults behind blank values, and
// the failures the host reports, in registration order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/global_shortcuts.h"
#include "ipc/dispatcher.h"

namespace {

using Map = std::map<std::string, std::string>;

// A host that records what it was asked and refuses the accelerators it is told to.
struct RecordingHost {
  // Holds the release and every attempted accelerator in call order, so one comparison checks both
  // the sequence and the count.
  std::vector<std::string> log;
  std::set<std::string> taken;
  // The returned callbacks capture this object, so it must outlive the ShortcutHost and stay where
  // it is while they can be called.
  app::ShortcutHost host() {
    return {[this] { log.push_back("unregister"); },
            [this](const std::string& accel, host::ShortcutCallback cb) -> vorelin::Result<void> {
              // An empty callback fails the test but does not stop the run, so the log still fills
              // up.
              EXPECT_TRUE(cb) << accel;
              // Logged before the refusal check, so an accelerator the host turns down still
              // leaves its trace.
              log.push_back(accel);
              if (taken.count(accel)) return vorelin::err("taken: " + accel);
              return {};
            }};
  }
};

// The release comes first because the whole log is compared, not just the accelerators.
const std::vector<std::string> kDefaultsInOrder = {"unregister", "Alt+M",        "Alt+.",  "Alt+,",       "Ctrl+'",
                                                   "Ctrl+/",     "Ctrl+Shift+/", "Ctrl+;", "Ctrl+Shift+'"};

TEST(GlobalShortcuts, RegistersTheEightInTableOrderAfterReleasingAll) {
  RecordingHost h;
  // With an empty map each action has to fall back to its default.
  auto failures = app::register_global_shortcuts(host::App{}, {}, h.host());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(h.log, kDefaultsInOrder);
}

TEST(GlobalShortcuts, TakesTheUsersAcceleratorUnlessBlank) {
  struct Row {
    Map map;
    std::vector<std::string> registered;  // without the leading "unregister"
  };
  // An override takes its action's place in the table and does not move it: Ctrl+Alt+N stays first
  // and F9 last. An action id the table does not know adds no registration, so Alt+Q never shows
  // up. Only a wholly blank value falls back; " F9 " reaches the host with its spaces kept.
  const Row rows[] = {
      {{{"globalOcrCapture", "   "}},
       {"Alt+M", "Alt+.", "Alt+,", "Ctrl+'", "Ctrl+/", "Ctrl+Shift+/", "Ctrl+;", "Ctrl+Shift+'"}},
      {{{"globalOcrCapture", ""}, {"realtime-translate", "\xe3\x80\x80"}},  // an ideographic space is blank too
       {"Alt+M", "Alt+.", "Alt+,", "Ctrl+'", "Ctrl+/", "Ctrl+Shift+/", "Ctrl+;", "Ctrl+Shift+'"}},
      {{{"globalQuickCapture", "Ctrl+Alt+N"}, {"noSuchAction", "Alt+Q"}, {"realtime-translate", " F9 "}},
       {"Ctrl+Alt+N", "Alt+.", "Alt+,", "Ctrl+'", "Ctrl+/", "Ctrl+Shift+/", "Ctrl+;", " F9 "}},
  };
  for (const Row& row : rows) {
    // A fresh host for each row, since the log accumulates across calls.
    RecordingHost h;
    auto failures = app::register_global_shortcuts(host::App{}, row.map, h.host());
    EXPECT_TRUE(failures.empty());
    std::vector<std::string> expected = {"unregister"};
    expected.insert(expected.end(), row.registered.begin(), row.registered.end());
    EXPECT_EQ(h.log, expected);
  }
}

TEST(GlobalShortcuts, ListsTheFailuresInRegistrationOrderAndRegistersTheRest) {
  RecordingHost h;
  // One refusal hits the user's own accelerator and two hit defaults, so both sources have to be
  // reported. The set sorts its entries, so the order expected below can only come from the
  // registration.
  h.taken = {"Alt+NoSuchKey", "Alt+M", "Ctrl+;"};
  auto failures = app::register_global_shortcuts(host::App{}, {{"globalFullScreenShot", "Alt+NoSuchKey"}}, h.host());
  // Must stop here on a wrong count, because the loop indexes three entries.
  ASSERT_EQ(failures.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"globalQuickCapture", "Alt+M"}, {"globalFullScreenShot", "Alt+NoSuchKey"}, {"globalTranslateReplace", "Ctrl+;"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(failures[i].action_id, expected[i].first);
    EXPECT_EQ(failures[i].key, expected[i].second);
    EXPECT_EQ(failures[i].error, std::string("taken: ") + expected[i].second);
  }
  // One release plus eight attempts makes nine, though three of the attempts were refused.
  EXPECT_EQ(h.log.size(), 9u) << "every action is tried";
}

}  // namespace

namespace {

TEST(GlobalShortcuts, TheCommandsAreSyncRowsWithTheirArguments) {
  const std::pair<const char*, ipc::ParamInfo> rows[] = {
      {"zq_apply_global_shortcuts", {"map", "map<string,string>", false}},
      {"zq_pause_global_shortcuts", {"paused", "bool", false}},
  };
  // Kept in a local because the iterators found below point into it.
  auto table = ipc::command_table();
  for (const auto& [name, param] : rows) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ipc::Command& c) { return c.name == name; });
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->mode, ipc::Mode::Sync) << name;
    // Parameters with an empty key are left out of the count; only those the caller passes by name
    // are compared.
    std::vector<ipc::ParamInfo> named;
    for (const auto& p : it->params)
      if (!p.key.empty()) named.push_back(p);
    // Guards the access to the first element below.
    ASSERT_EQ(named.size(), 1u) << name;
    EXPECT_EQ(named[0].key, param.key);
    EXPECT_EQ(named[0].type, param.type);
    EXPECT_FALSE(named[0].optional);
  }
}

}  // namespace
