// The echo fake of tests/fakes/echo.mjs as a child process: its origin, and
// the connections and requests it logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace testing_support {

// Starts a node child that logs what it receives to a file in a temporary folder, and reads that
// file back so tests can assert on what reached the wire. The constructor blocks until the child
// prints one JSON line with its origin, and the URL helpers build on that origin. Queries parse
// the log anew on each call, so their results grow as the child writes. The destructor kills the
// child's whole process group and reaps it before the folder goes away.
class EchoFake {
 public:
  EchoFake() {
    platform::SpawnSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"node", std::string(VORELIN_FAKES_DIR) + "/echo.mjs", "--log", log_.string()};
    spec.pipe_stdout = true;
    auto child = platform::spawn_process(spec);
    if (!child) {
      ADD_FAILURE() << "echo fake: " << child.error();
      return;
    }
    // Recorded before the handshake is read, so the destructor also ends a child that started but
    // printed no usable line.
    child_ = *child;
    // Read byte by byte up to the first LF. End of output also ends the loop, and the empty or
    // partial line is then judged by the parse.
    std::string line;
    char c;
    while (::read(child_.out, &c, 1) == 1 && c != '\n') line += c;
    auto info = vorelin::Json::parse(line, nullptr, false);
    if (info.is_discarded() || !info.contains("origin")) {
      ADD_FAILURE() << "echo fake did not start: " << line;
      return;
    }
    origin_ = info["origin"].get<std::string>();
  }
  ~EchoFake() {
    if (child_.pid > 0) {
      platform::kill_group(child_);
      platform::wait_child(child_);
      platform::close_pipes(child_);
    }
  }
  EchoFake(const EchoFake&) = delete;
  EchoFake& operator=(const EchoFake&) = delete;

  const std::string& origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }

  // The logged lines: connections have "event", requests have "method".
  std::vector<vorelin::Json> lines() const {
    std::vector<vorelin::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions: a line caught half-written is skipped and can turn up whole on
      // a later call.
      auto j = vorelin::Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  size_t connections() const {
    size_t n = 0;
    for (auto& l : lines()) n += l.contains("event");
    return n;
  }
  std::vector<vorelin::Json> requests() const {
    std::vector<vorelin::Json> out;
    for (auto& l : lines())
      if (l.contains("method")) out.push_back(l);
    return out;
  }
  // The last request to `path`, waiting briefly for its line to be written.
  vorelin::Json last_request(const std::string& path) const {
    // 100 rounds of 20 ms give about 2 s; after that the caller gets a null Json.
    for (int i = 0; i < 100; ++i) {
      auto all = requests();
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)["path"] == path) return *it;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members initialise in declaration order.
  fs::path log_ = dir_ / "echo.jsonl";
  platform::Child child_;
  std::string origin_;
};

}  // namespace testing_support
