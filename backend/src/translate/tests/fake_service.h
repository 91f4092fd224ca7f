// The local translation service's fake (tests/fakes/translate-service)
// installed in a test's data directory: a "runtime" component whose run.py is
// the fake and whose interpreter hands over to the system's python3, and a
// "translate" component with one tier. Its knobs go to control.json in the
// model root; it logs to service.log in the test's folder, outside the data
// directory.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "temp_dir.h"
#include "translate/service.h"

namespace testing_support {

using vorelin::Json;

inline bool process_alive(pid_t pid);

struct FakeService {
  TempBase t;
  fs::path runtime_dir = t.data_dir() / "components" / "runtime" / "1.0.0";
  fs::path model_root = t.data_dir() / "components" / "translate" / "1.0.0";
  fs::path log = t / "service.log";

  explicit FakeService(Json control = Json::object()) {
    write_text(t.data_dir() / "components" / "runtime" / "current.json", R"({"version":"1.0.0"})");
    write_text(t.data_dir() / "components" / "translate" / "current.json", R"({"version":"1.0.0"})");
    fs::create_directories(runtime_dir);
    fs::copy_file(fs::path(VORELIN_FAKES_DIR) / "translate-service" / "run.py", runtime_dir / "run.py");
    fs::path py = runtime_dir / "py" / "bin" / "python3";
    write_text(py, "#!/bin/sh\nexec python3 \"$@\"\n");
    chmod(py.c_str(), 0755);
    write_text(model_root / "tiers" / "base" / "manifest.json", "{}");
    set_control(std::move(control));
  }
  ~FakeService() { translate::stop_translate_service(); }

  void set_control(Json control) {
    control["log"] = log.string();
    write_text(model_root / "control.json", control.dump());
  }

  // The fake's log lines of one kind ("start" or "request").
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    std::istringstream in(read_text(log));
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<Json> requests(const std::string& path) const {
    std::vector<Json> out;
    for (auto& e : events("request"))
      if (e["path"] == path) out.push_back(e);
    return out;
  }

  // The processes still running the fake of this data directory (their
  // command line names its run.py), zombies left out.
  std::vector<pid_t> running() const {
    std::vector<pid_t> out;
    const std::string script = (runtime_dir / "run.py").string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = read_text(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (cmdline.find(script) != std::string::npos && process_alive(pid)) out.push_back(pid);
    }
    return out;
  }

  // The messages of translate.log, without their times.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(t.data_dir() / "logs" / "translate.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
    return out;
  }
};

// Running: kill -0 succeeds and it is not a zombie waiting for its reaper.
inline bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") != 0;
}

// Waits up to 2 s for a process (not our child) to be gone.
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_alive(pid);
}

// Waits up to 2 s for a child of ours to be ready to be reaped, leaving it to
// its owner. A killed process with threads shows as a zombie before its last
// thread is gone, and until then waiting for it finds nothing.
inline bool child_ended(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
