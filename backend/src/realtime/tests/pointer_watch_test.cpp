// The pointer watch against a scripted pointer: what the main window hears
// and when the watch ends.
#include <gtest/gtest.h>

#include <deque>

#include "realtime/pointer_watch.h"

using namespace realtime;
using platform::PointerState;
using vorelin::Json;

TEST(PointerWatch, SendsThePositionOnlyWhenItMovedAndEndsWhenNoLongerWanted) {
  std::deque<std::optional<PointerState>> reads = {
      PointerState{10, 20}, PointerState{10, 20, true}, std::nullopt, PointerState{10, 20},
      PointerState{11, 20}, PointerState{11, 21},       PointerState{11, 21}};
  std::vector<Json> sent;
  std::vector<std::chrono::milliseconds> sleeps;
  size_t rounds = 0;
  PointerWatchIo io;
  io.pointer = [&]() -> std::optional<PointerState> {
    auto p = reads.front();
    reads.pop_front();
    return p;
  };
  io.emit_main = [&](std::string_view event, const Json& payload) {
    EXPECT_EQ(event, "rt:pointer");
    sent.push_back(payload);
  };
  io.sleep = [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
  io.wanted = [&] { return rounds++ < 7; };
  pointer_watch_loop(io);
  // a held button or an unreadable pointer is no move
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Json::parse(R"({"x":10,"y":20})"));
  EXPECT_EQ(sent[1], Json::parse(R"({"x":11,"y":20})"));
  EXPECT_EQ(sent[2], Json::parse(R"({"x":11,"y":21})"));
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(7, kPointerWatchPoll));
}
