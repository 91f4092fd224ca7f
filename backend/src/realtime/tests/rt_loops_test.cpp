// The drag and resize loops against a scripted pointer and a manual clock:
// which window moves they make and which events the main window gets.
#include <gtest/gtest.h>

#include <deque>

#include "realtime/rt_events.h"
#include "realtime/rt_loops.h"

using namespace realtime;
using vorelin::Json;

namespace {

using platform::PointerState;

// A loop's world: the pointer reads in order (then "unreadable"), every
// move and resize, every event, and a clock that the sleeps advance.
struct World {
  std::deque<std::optional<PointerState>> pointer;
  std::vector<std::pair<int32_t, int32_t>> moves;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<std::pair<std::string, Json>> events;
  int excluded = 0;
  int finished_at = -1;      // how many events were sent when the loop let the window go
  int fail_move_after = -1;  // the move with this index cannot be sent
  std::chrono::steady_clock::time_point clock{};
  LoopIo io;

  World() {
    io.pointer = [this]() -> std::optional<PointerState> {
      if (pointer.empty()) return std::nullopt;
      auto p = pointer.front();
      pointer.pop_front();
      return p;
    };
    io.move = [this](int32_t x, int32_t y) {
      if (fail_move_after >= 0 && int(moves.size()) == fail_move_after) return false;
      moves.emplace_back(x, y);
      return true;
    };
    io.resize = [this](uint32_t w, uint32_t h) {
      sizes.emplace_back(w, h);
      return true;
    };
    io.exclude = [this] { ++excluded; };
    io.emit_main = [this](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); };
    io.now = [this] { return clock; };
    io.sleep = [this](std::chrono::milliseconds ms) { clock += ms; };
    io.finished = [this] { finished_at = int(events.size()); };
  }
  void held(int32_t x, int32_t y) { pointer.push_back(PointerState{x, y, true}); }
  void released(int32_t x, int32_t y) { pointer.push_back(PointerState{x, y, false}); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [n, p] : events) out.push_back(n);
    return out;
  }
};

const LoopStart kFab{RtRect{1000, 500, 44, 44}, 1020, 520};

}  // namespace

TEST(ResizeEdges, FromTheDirection) {
  struct Case {
    std::optional<std::string> dir;
    ResizeEdges edges;
  };
  const Case cases[] = {
      {"TL", {true, false, true, false}}, {"tl", {true, false, true, false}},
      {"br", {false, true, false, true}}, {"t", {false, false, true, false}},
      {"l", {true, false, false, false}}, {"x", {false, true, false, true}},
      {"", {false, true, false, true}},   {std::nullopt, {false, true, false, true}},
      {"lr", {true, true, false, false}},
  };
  for (auto& c : cases) EXPECT_EQ(resize_edges(c.dir), c.edges) << c.dir.value_or("(absent)");
}

TEST(ResizeRect, EdgesFollowWithinTheLimits) {
  const RtRect s{100, 100, 400, 300};  // right edge 500, bottom edge 400
  struct Case {
    const char* dir;
    int64_t dx, dy;
    RtRect want;
  };
  const Case cases[] = {
      {"br", 50, 20, {100, 100, 450, 320}},       {"br", -1000, -1000, {100, 100, 200, 120}},  // held at the minimum
      {"br", 9000, 9000, {100, 100, 8192, 8192}},                                              // and at the maximum
      {"tl", -30, -40, {70, 60, 430, 340}},  // right and bottom edges stay
      {"l", 500, 0, {300, 100, 200, 300}},   // past the right edge: width 200, right edge 500
      {"t", 0, 1000, {100, 280, 400, 120}},  // past the bottom edge: height 120, bottom edge 400
      {"lr", 50, 0, {150, 100, 350, 300}},   // left is applied last and wins
      {"tb", 0, 50, {100, 150, 400, 250}},   // top is applied last and wins
  };
  for (auto& c : cases) {
    EXPECT_EQ(resize_rect(s, resize_edges(std::string(c.dir)), c.dx, c.dy), c.want) << c.dir << " " << c.dx;
  }
}

TEST(FabThreshold, ThreeLogicalPixelsRoundedAwayFromZero) {
  EXPECT_EQ(fab_click_threshold(1.0), 3u);
  EXPECT_EQ(fab_click_threshold(2.0), 6u);
  EXPECT_EQ(fab_click_threshold(1.5), 5u);  // 4.5
  EXPECT_EQ(fab_click_threshold(1.25), 4u);
  EXPECT_EQ(fab_click_threshold(std::nullopt), 3u);
  EXPECT_EQ(fab_click_threshold(0.0), 3u);
}

TEST(FabDragLoop, ClickWobbleAndDrag) {
  {  // a press without movement: only the click
    World w;
    w.held(1020, 520);
    w.released(1020, 520);
    fab_drag_loop(w.io, kFab, 3);
    EXPECT_EQ(w.names(), std::vector<std::string>{"rt:fab-click"});
    EXPECT_EQ(w.events[0].second.dump(), R"({"moved":0})");
    EXPECT_EQ(w.moves, (std::vector<std::pair<int32_t, int32_t>>{{1000, 500}}));  // stays where it was
    EXPECT_EQ(w.excluded, 1);
    EXPECT_EQ(w.finished_at, 0);  // let go before the click is told
  }
  {  // a 2 px wobble: both, the position where the button was let go
    World w;
    w.held(1022, 519);
    w.released(1021, 521);
    fab_drag_loop(w.io, kFab, 3);
    EXPECT_EQ(w.names(), (std::vector<std::string>{"rt:fab-pos", "rt:fab-click"}));
    EXPECT_EQ(w.events[0].second.dump(), R"({"x":1001,"y":501,"moved":true})");
    EXPECT_EQ(w.events[1].second.dump(), R"({"moved":2})");
    EXPECT_EQ(w.moves.size(), 1u);  // the release poll makes no move
  }
  {  // a drag: only the position
    World w;
    for (int i = 1; i <= 5; ++i) w.held(1020 + 10 * i, 520 - 4 * i);
    w.released(1070, 500);
    fab_drag_loop(w.io, kFab, 3);
    EXPECT_EQ(w.names(), std::vector<std::string>{"rt:fab-pos"});
    EXPECT_EQ(w.events[0].second.dump(), R"({"x":1050,"y":480,"moved":true})");
  }
  {  // exactly at a threshold of 5: both
    World w;
    w.held(1025, 520);
    w.released(1025, 520);
    fab_drag_loop(w.io, kFab, 5);
    EXPECT_EQ(w.names(), (std::vector<std::string>{"rt:fab-pos", "rt:fab-click"}));
  }
}

TEST(OverlayDragLoop, ThrottledRectsAndALastInactiveOne) {
  World w;
  const LoopStart s{RtRect{300, 200, 640, 360}, 620, 380};
  for (int i = 1; i <= 10; ++i) w.held(620 + 10 * i, 380 + 5 * i);  // 16 ms apart
  w.released(720, 430);
  overlay_drag_loop(w.io, s, 2);
  ASSERT_EQ(w.moves.size(), 11u);  // the release poll moves too
  EXPECT_EQ(w.moves.back(), (std::pair<int32_t, int32_t>{400, 250}));
  // at 32, 64, 96, 128, 160 ms: one every other poll, then the last
  ASSERT_EQ(w.events.size(), 6u);
  for (size_t i = 0; i + 1 < w.events.size(); ++i) EXPECT_TRUE(w.events[i].second["active"].get<bool>());
  EXPECT_EQ(w.events.back().second.dump(), R"({"slot":2,"rect":{"x":400,"y":250,"w":640,"h":360},"active":false})");
  EXPECT_EQ(w.excluded, 1);
  EXPECT_EQ(w.finished_at, 5);
}

TEST(OverlayDragLoop, EndsWithTheStartRectWhenNothingMoved) {
  World w;  // the pointer cannot be read at all
  overlay_drag_loop(w.io, LoopStart{RtRect{10, 20, 300, 200}, 50, 50}, 0);
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].second.dump(), R"({"slot":0,"rect":{"x":10,"y":20,"w":300,"h":200},"active":false})");

  World gone;  // the window went away: the first move cannot be sent
  gone.fail_move_after = 0;
  gone.held(60, 60);
  gone.held(70, 70);
  overlay_drag_loop(gone.io, LoopStart{RtRect{10, 20, 300, 200}, 50, 50}, 1);
  EXPECT_EQ(gone.pointer.size(), 1u);  // stopped after the failed move
  EXPECT_EQ(gone.events.back().second["rect"].dump(), R"({"x":10,"y":20,"w":300,"h":200})");
}

TEST(OverlayDragLoop, EndsAfterTheLastAllowedMove) {
  World w;
  for (int i = 0; i < kLoopMaxMoves + 10; ++i) w.held(100, 100);
  overlay_drag_loop(w.io, LoopStart{RtRect{0, 0, 300, 200}, 100, 100}, 0);
  EXPECT_EQ(int(w.moves.size()), kLoopMaxMoves);
  EXPECT_FALSE(w.events.back().second["active"].get<bool>());
}

TEST(OverlayResizeLoop, TopLeftPastTheRightEdgeKeepsTheRightEdge) {
  World w;
  const LoopStart s{RtRect{300, 200, 400, 300}, 300, 200};  // pressed on the top-left corner
  w.held(350, 220);
  w.released(900, 220);  // far past the right edge (700)
  overlay_resize_loop(w.io, s, 3, resize_edges(std::string("tl")));
  ASSERT_EQ(w.sizes.size(), 2u);
  EXPECT_EQ(w.sizes.back(), (std::pair<uint32_t, uint32_t>{200, 280}));
  EXPECT_EQ(w.moves.back(), (std::pair<int32_t, int32_t>{500, 220}));
  EXPECT_EQ(w.excluded, 2);  // after every step
  EXPECT_EQ(w.events.back().second.dump(), R"({"slot":3,"rect":{"x":500,"y":220,"w":200,"h":280},"active":false})");
}

TEST(PaintPayload, KeysInOrderAndNullsForWhatIsAbsent) {
  EXPECT_EQ(paint_payload({}, std::nullopt, std::nullopt).dump(), R"({"units":[],"style":null,"bg":null})");
  RtUnit u{1.5, 2, 30, 40, "你好", "#fff", "#000", 14.5, ""};
  Json bg = Json::parse(R"({"url":"data:x","x":0,"y":0,"w":10,"h":10})");
  EXPECT_EQ(
      paint_payload({u}, "chip", bg).dump(),
      R"({"units":[{"x":1.5,"y":2.0,"w":30.0,"h":40.0,"text":"你好","fg":"#fff","bg":"#000","font_px":14.5,"align":""}],)"
      R"("style":"chip","bg":{"url":"data:x","x":0,"y":0,"w":10,"h":10}})");
}
