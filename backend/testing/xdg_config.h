// The pictures folder comes from the XDG user-dirs file, which GLib reads
// once per process: every test program that includes this points it at an
// empty configuration before any test asks, so that each test's pictures
// folder is its own HOME/Pictures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

class XdgConfig : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorelin-test-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

inline ::testing::Environment* const kXdgConfig = ::testing::AddGlobalTestEnvironment(new XdgConfig);

}  // namespace testing_support
