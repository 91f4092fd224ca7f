// The OCR result window's back end without a display: the payload as the
// page receives it (keys in order, text untouched), the commands' arguments
// as the dispatcher reads them (a bad call stores nothing), the slot read by
// zq_get_ocr_payload, and the decisions that gate showing and closing. The
// window itself is checked end to end.
#include <gtest/gtest.h>

#include <future>

#include "capture/ocr_window.h"
#include "ipc/dispatcher.h"

namespace {

using capture::OcrFocusFacts;
using capture::OcrFocusVerdict;
using capture::OcrPayload;
using vorelin::Json;

// ok starts as false, so the empty Reply returned after a timeout reads as a failed call.
struct Reply {
  bool ok = false;
  Json value;
};

// One page call through the real command table; waits for its reply.
Reply call(const std::string& name, Json args = Json::object()) {
  // The responder's callback shares ownership of the promise, so a reply that comes after the wait
  // below has given up still finds it alive.
  auto done = std::make_shared<std::promise<Reply>>();
  auto fut = done->get_future();
  ipc::Responder responder([done](bool ok, const Json& v) { done->set_value(Reply{ok, v}); });
  ipc::dispatch_in(ipc::command_table(),
                   ipc::CommandCall{host::Window("ocr-result-window"), name, std::move(args), std::move(responder)});
  // The limit turns a command that never answers into a test failure instead of a hang.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no reply";
    return Reply{};
  }
  return fut.get();
}

TEST(OcrPayload, GoesToThePageWithItsThreeKeysInOrderAndTheTextUntouched) {
  // The text holds markup, a line break, quotes and non-ASCII letters. Only what JSON itself
  // requires may be escaped, so the angle brackets and the Chinese text come out as they went in.
  OcrPayload p{"node", "Invoice", "Invoice\n<img src=x onerror=alert(1)>\n\"总计\" 42"};
  EXPECT_EQ(capture::ocr_payload_json(p).dump(),
            R"({"source":"node","nodeName":"Invoice","text":"Invoice\n<img src=x onerror=alert(1)>\n\"总计\" 42"})");
  EXPECT_EQ(capture::ocr_payload_json(OcrPayload{"screenshot", "", ""}).dump(),
            R"({"source":"screenshot","nodeName":"","text":""})");
}

TEST(OcrPayload, TheSlotIsReadWithoutClearingAndNullWhenEmpty) {
  // The slot is global, so it is emptied first in case another test left a payload in it.
  capture::ocr_payload.clear();
  Reply empty = call("zq_get_ocr_payload");
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());

  capture::ocr_payload.set(OcrPayload{"screenshot", "", "第一行\n第二行"});
  // The second round is the real check: it would get null if the first read had emptied the slot.
  for (int i = 0; i < 2; ++i) {
    Reply r = call("zq_get_ocr_payload");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"source":"screenshot","nodeName":"","text":"第一行\n第二行"})");
  }
  capture::ocr_payload.clear();
}

TEST(OcrPayload, ACallWithAMissingOrIllTypedArgumentIsRefusedAndStoresNothing) {
  // This payload is the marker: if a refused call stored even one of its fields, the read at the
  // end would no longer show "kept" twice.
  capture::ocr_payload.set(OcrPayload{"node", "kept", "kept"});
  struct Case {
    Json args;
    const char* fragment;
  };
  // With no arguments at all, the first parameter, source, is the one reported. A null nodeName
  // counts as ill-typed and not as missing, while an empty string passes, since the last case gets
  // as far as complaining about text.
  const Case cases[] = {
      {Json::object(), "missing required key source"},
      {Json{{"source", "node"}, {"text", "t"}}, "missing required key nodeName"},
      {Json{{"source", "node"}, {"nodeName", ""}}, "missing required key text"},
      {Json{{"source", "node"}, {"nodeName", nullptr}, {"text", "t"}}, "invalid args `nodeName`"},
      {Json{{"source", 1}, {"nodeName", ""}, {"text", "t"}}, "invalid args `source`"},
      {Json{{"source", "node"}, {"nodeName", ""}, {"text", Json::array()}}, "invalid args `text`"},
  };
  for (const auto& c : cases) {
    Reply r = call("zq_set_ocr_payload", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    // Asserted before the get below, which throws when the value is not a string.
    ASSERT_TRUE(r.value.is_string()) << c.args.dump();
    EXPECT_NE(r.value.get<std::string>().find(c.fragment), std::string::npos) << r.value.dump();
  }
  EXPECT_EQ(call("zq_get_ocr_payload").value.dump(), R"({"source":"node","nodeName":"kept","text":"kept"})");
  capture::ocr_payload.clear();
}

TEST(OcrWindow, CommandRowsTakeTheirArgumentsInOrder) {
  auto table = ipc::command_table();
  // Flattens a command's parameters into "key:type " pieces, with "? " after an optional one.
  // Parameters with an empty key, such as app and window, come out as ":app " and ":window ". The
  // mode is checked on the way, so every command named below must also be Sync.
  auto params = [&](std::string_view name) {
    for (const auto& c : table)
      if (c.name == name) {
        std::string s;
        for (const auto& p : c.params) s += p.key + ":" + p.type + (p.optional ? "? " : " ");
        EXPECT_EQ(c.mode, ipc::Mode::Sync) << name;
        return s;
      }
    return std::string("missing");
  };
  EXPECT_EQ(params("zq_set_ocr_payload"), ":app source:string nodeName:string text:string ");
  EXPECT_EQ(params("zq_open_ocr_result_window"), ":app ");
  EXPECT_EQ(params("zq_close_ocr_result_window"), ":app ");
  EXPECT_EQ(params("zq_drag_ocr_result_window"), ":window ");
  EXPECT_EQ(params("zq_get_ocr_payload"), "");
}

TEST(OcrWindow, IsShownOnlyByAReadyPageHoldingAResultNotYetClosed) {
  struct Case {
    bool ready, payload, dismissed, shows;
  };
  // Showing takes ready and payload set and dismissed clear. The rows cover both orders of
  // arrival: whichever of the page and the result comes second makes the window showable.
  const Case cases[] = {
      {true, true, false, true},    // a ready page, then the result
      {false, true, false, false},  // the result came first: the page's ready shows it
      {true, false, false, false},  // a new page reports ready before the result: nothing yet
      {true, true, true, false},    // closed already: a late ready (a reloaded page) keeps it closed
      {false, false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::ocr_window_may_show(c.ready, c.payload, c.dismissed), c.shows)
        << c.ready << c.payload << c.dismissed;
}

TEST(OcrWindow, ALossOfFocusClosesOnlyWhenAnotherWindowHasIt) {
  auto facts = [](bool same, bool visible, bool active, bool wm) { return OcrFocusFacts{same, visible, active, wm}; };
  struct Case {
    OcrFocusFacts f;
    OcrFocusVerdict v;
    const char* why;
  };
  // The first row is the one combination that closes. Each later row changes just one of its four
  // facts, so a failure points to the fact that was ignored.
  const Case cases[] = {
      {facts(true, true, false, false), OcrFocusVerdict::Close, "another window is active"},
      {facts(true, true, false, true), OcrFocusVerdict::Wait, "the window manager's move grab"},
      {facts(true, true, true, false), OcrFocusVerdict::Keep, "the focus came back"},
      {facts(true, false, false, false), OcrFocusVerdict::Keep, "already hidden"},
      {facts(false, true, false, false), OcrFocusVerdict::Keep, "shown again since: a stale check"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::ocr_focus_verdict(c.f), c.v) << c.why;

  // Both arguments must be true for the close to count as a drag blur; the two lines below turn
  // off one each.
  EXPECT_TRUE(capture::ocr_close_is_drag_blur(true, true));
  EXPECT_FALSE(capture::ocr_close_is_drag_blur(true, false)) << "× or Escape after the drag";
  EXPECT_FALSE(capture::ocr_close_is_drag_blur(false, true)) << "a press in another window";
}

}  // namespace
