// A private home for the tests of files and folders: the base directory,
// HOME (for the pictures folder) and XDG_RUNTIME_DIR (for the drag-out
// folder) all point into one temporary folder while the fixture lives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/events.h"
#include "temp_dir.h"
#include "xdg_config.h"

namespace store_tests {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

class StoreHome : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME");
    save("XDG_RUNTIME_DIR");
    fs::create_directories(home());
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    shell::dropped_paths.clear();
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    shell::dropped_paths.clear();
  }

  fs::path root() const { return t_.path(); }
  fs::path base() const { return t_.base(); }
  fs::path data() const { return t_.data_dir(); }
  fs::path home() const { return t_.path() / "home"; }
  fs::path runtime() const { return t_.path() / "run"; }
  fs::path pictures() const { return home() / "Pictures"; }
  fs::path outside() const { return t_.path() / "outside"; }
  // The data directory, created as the program would on its first call.
  fs::path make_data() const {
    fs::create_directories(data());
    return fs::canonical(data());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  testing_support::TempBase t_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace store_tests
